// Contact directory commands: list a contacts file, convert between the
// XML, binary and vCard forms (chosen by extension).
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "contact.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

// Lists a contacts file or converts it to another form, by way of a contactManager held in memory.
// Both commands fill it through load(), which picks the importer by the file's form and puts the
// reason for a failure into words. cmdList then walks the groups and their contacts and prints
// them as tab-separated lines or JSON, even when the import broke off. cmdConvert demands a
// complete import, picks the exporter by OUT's extension and checks the result. The verb table at
// the end ties both to the contacts command and states how many arguments they may index.
const char* const s_szDetails =
    "The form of each file comes from its extension: .xml (the directory's XML\n"
    "file), .bin (its binary file) or .vcf (vCard 2.1 in GB2312); a file to read\n"
    "with another extension is told by its first bytes. FILE, IN and\n"
    "OUT are workstation paths, relative or absolute, anywhere on the machine:\n"
    "the command hands them to the library relative to the current folder,\n"
    "which the phone root does not remap. Only the library's own fixed paths\n"
    "come from the phone root, such as the GB2312 code page of the vCard form\n"
    "(/phone/resource/GB2312.be.codepage, installed by `phonebase init`).\n"
    "Converting to a .vcf file merges nothing: the card file is written anew.\n"
    "`list` prints tab-separated lines under two header lines: \"group\" lines\n"
    "(name, ring, custom 0/1, contact count), each followed by its \"contact\"\n"
    "lines (local name, SIP name, display name, server, office, mobile, private\n"
    "and other numbers, ring, image, e-mail); --json gives the same as an array\n"
    "of groups, each with its contacts.\n";

// On false, error holds the message, and directory may still hold part of the file: cmdList shows
// that part, cmdConvert refuses it.
bool load(contactManager& directory, const std::string& hostPath, std::string& error) {
    error = pbtool::unreadableFile(hostPath);
    if (!error.empty())
        return false;
    pbtool::fileForm form = pbtool::formOf(hostPath, true);
    std::string path = pbtool::libraryPath(hostPath);
    bool bLoaded = false;
    switch (form) {
    case pbtool::FORM_XML:
        bLoaded = directory.ImportContactData_xml(path.c_str());
        break;
    case pbtool::FORM_BIN:
        bLoaded = directory.ImportContactData_bin(path.c_str());
        break;
    case pbtool::FORM_VCF:
        bLoaded = directory.ImportVCardFile(path.c_str());
        // Only a warning, because ASCII cards still convert, and on stderr so that it never mixes
        // with the list or JSON on stdout.
        if (bLoaded && !g_bGB2312Loaded)
            fprintf(stderr, "phonebase: warning: no GB2312 code page in the phone root, only ASCII is converted\n");
        break;
    default:
        error = hostPath + ": unknown form (use .xml, .bin or .vcf)";
        return false;
    }
    if (!bLoaded)
        error = hostPath + ": not a contacts file of that form, or damaged";
    return bLoaded;
}

// Takes the string by reference, so the pointer it returns does not come from a copy that dies on
// return.
const char* text(const chStringA& s) { return s; }

int cmdList(pbtool::Context& ctx) {
    const std::string& hostPath = ctx.args[0];
    contactManager directory;
    std::string error;
    bool bLoaded = load(directory, hostPath, error);
    if (!bLoaded && !pbtool::pathExists(hostPath))
        return pbtool::fail(error);
    // A damaged binary file keeps what was read before the damage: show it.
    static const char* const kContactColumns[] = {"local name", "sip name", "display name", "server",
                                                  "office",     "mobile",   "private",      "other",
                                                  "ring",       "image",    "e-mail"};
    if (ctx.bJson) {
        printf("[");
    } else {
        printf("#group\tname\tring\tcustom\tcontacts\n#contact");
        for (const char* c : kContactColumns)
            printf("\t%s", c);
        printf("\n");
    }
    bool bFirstGroup = true;
    // The directory is both a groupList and a contactList, so each call has to name the one it
    // means.
    for (auto itGroup = directory.groupList::begin(); itGroup != directory.groupList::end(); ++itGroup) {
        contactGroup& group = *itGroup;
        if (ctx.bJson)
            printf("%s\n {\"group\": %s, \"ring\": %s, \"custom\": %s, \"contacts\": [", bFirstGroup ? "" : ",",
                   pbtool::jsonText(text(group.sGroupName)).c_str(), pbtool::jsonText(text(group.sGroupRing)).c_str(),
                   group.bCustomGroup ? "true" : "false");
        else
            printf("group\t%s\t%s\t%d\t%d\n", pbtool::shownText(text(group.sGroupName)).c_str(),
                   pbtool::shownText(text(group.sGroupRing)).c_str(),
                   static_cast<int>(group.bCustomGroup), group.size());
        bFirstGroup = false;
        bool bFirst = true;
        for (auto it = group.begin(); it != group.end(); ++it) {
            const contactItem& c = **it;
            // Keep the order of kContactColumns: the JSON loop pairs the two arrays by index up to
            // a fixed 11, so a new column needs an entry in both and a new bound.
            const char* fields[] = {text(c.sLocalRename),  text(c.sSIPName),     text(c.sDisplayName),
                                    text(c.sServerName),   text(c.sOfficeNumber), text(c.sMobilNumber),
                                    text(c.sPrivateNumber), text(c.sOtherNumber), text(c.sRingFile),
                                    text(c.sImagePath),    text(c.sE_mail)};
            if (ctx.bJson) {
                printf("%s\n  {", bFirst ? "" : ",");
                for (size_t i = 0; i < 11; ++i)
                    printf("%s\"%s\": %s", i ? ", " : "", kContactColumns[i], pbtool::jsonText(fields[i]).c_str());
                printf("}");
            } else {
                printf("contact");
                for (const char* f : fields)
                    printf("\t%s", pbtool::shownText(f).c_str());
                printf("\n");
            }
            bFirst = false;
        }
        if (ctx.bJson)
            printf("%s]}", bFirst ? "" : "\n ");
    }
    // With no groups this closes the opening bracket at once and gives []; otherwise the bracket
    // stands on its own line.
    if (ctx.bJson)
        printf("%s]\n", bFirstGroup ? "" : "\n");
    // printf may only fill a buffer, so a full disk can first show up here.
    if (fflush(stdout) != 0)
        return pbtool::fail("cannot write the output");
    // The error of a broken import comes after the partial list, so the command still fails
    // although it printed data.
    return bLoaded ? 0 : pbtool::fail(error);
}

int cmdConvert(pbtool::Context& ctx) {
    const std::string& hostIn = ctx.args[0];
    const std::string& hostOut = ctx.args[1];
    if (std::string sError = pbtool::outputIsInput(hostIn, hostOut); !sError.empty())
        return pbtool::fail(sError);
    pbtool::fileForm formOut = pbtool::formOf(hostOut, false);
    if (formOut == pbtool::FORM_UNKNOWN)
        return pbtool::fail(hostOut + ": unknown form (use .xml, .bin or .vcf)");
    contactManager directory;
    std::string error;
    // A partial import ends the command before OUT is touched, so a damaged IN cannot replace a
    // good OUT with fewer contacts.
    if (!load(directory, hostIn, error))
        return pbtool::fail(error);
    std::string out = pbtool::libraryPath(hostOut);
    // Exports replace the file by renaming a new one over it, so a new
    // inode is the sign that the XML and vCard exports (which report
    // nothing) succeeded.
    struct stat stBefore;
    // stBefore is filled only when OUT already exists; bHadFile keeps the comparison below from
    // reading it otherwise.
    bool bHadFile = stat(hostOut.c_str(), &stBefore) == 0;
    switch (formOut) {
    case pbtool::FORM_BIN:
        if (!directory.ExportContactData_bin(out.c_str()))
            return pbtool::fail("cannot write " + hostOut);
        break;
    case pbtool::FORM_XML:
    // An unknown form has already returned above, so apart from XML only FORM_VCF gets here.
    default:
        if (formOut == pbtool::FORM_XML)
            directory.ExportContactData_xml(out.c_str());
        else
            directory.ExportVCardFile(out.c_str());
        struct stat stAfter;
        // No OUT at all means nothing was written. With an old OUT, inode 51 before and 51 after
        // on the same device is a failure, 51 and then 73 a success.
        if (stat(hostOut.c_str(), &stAfter) != 0 ||
            (bHadFile && stAfter.st_ino == stBefore.st_ino && stAfter.st_dev == stBefore.st_dev))
            return pbtool::fail("cannot write " + hostOut);
        break;
    }
    printf("%d contacts in %d groups written to %s\n", directory.contactList::size(), directory.groupList::size(),
           hostOut.c_str());
    return 0;
}

// The two numbers are the least and most arguments: cmdList reads args[0] and cmdConvert args[0]
// and args[1] without a check of their own.
const pbtool::Subcommand s_verbs[] = {
    {"list", "[--json] FILE", "list the groups and contacts of a contacts file", cmdList, 1, 1, true},
    {"convert", "IN OUT", "convert a contacts file to another form (.xml .bin .vcf)", cmdConvert, 2, 2},
    PBTOOL_SUBCOMMANDS_END,
};

} // namespace

PBTOOL_COMMAND(s_contacts, "contacts", "", "contact directory files as .xml, .bin or .vcf", nullptr, s_verbs,
               s_szDetails);
