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

const char* const s_szHelp =
    "usage: phonebase contacts list FILE\n"
    "       phonebase contacts convert IN OUT\n"
    "\n"
    "The form of each file comes from its extension: .xml (the directory's XML\n"
    "file), .bin (its binary file) or .vcf (vCard 2.1 in GB2312). FILE, IN and\n"
    "OUT are workstation paths, relative or absolute, anywhere on the machine:\n"
    "the command hands them to the library relative to the current folder,\n"
    "which the phone root does not remap. Only the library's own fixed paths\n"
    "come from the phone root, such as the GB2312 code page of the vCard form\n"
    "(/phone/resource/GB2312.be.codepage, installed by `phonebase init`).\n"
    "Converting to a .vcf file merges nothing: the card file is written anew.\n";

enum fileForm { FORM_UNKNOWN, FORM_XML, FORM_BIN, FORM_VCF };

fileForm formOf(const std::string& hostPath) {
    std::string ext = fs::path(hostPath).extension().string();
    for (char& c : ext)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".xml")
        return FORM_XML;
    if (ext == ".bin")
        return FORM_BIN;
    if (ext == ".vcf")
        return FORM_VCF;
    return FORM_UNKNOWN;
}

bool load(contactManager& directory, const std::string& hostPath, std::string& error) {
    fileForm form = formOf(hostPath);
    if (form == FORM_UNKNOWN) {
        error = hostPath + ": unknown form (use .xml, .bin or .vcf)";
        return false;
    }
    if (!fs::is_regular_file(hostPath)) {
        error = "cannot read " + hostPath;
        return false;
    }
    std::string path = pbtool::libraryPath(hostPath);
    bool bLoaded = false;
    switch (form) {
    case FORM_XML:
        bLoaded = directory.ImportContactData_xml(path.c_str());
        break;
    case FORM_BIN:
        bLoaded = directory.ImportContactData_bin(path.c_str());
        break;
    default:
        bLoaded = directory.ImportVCardFile(path.c_str());
        if (bLoaded && !g_bGB2312Loaded)
            fprintf(stderr, "phonebase: warning: no GB2312 code page in the phone root, only ASCII is converted\n");
        break;
    }
    if (!bLoaded)
        error = hostPath + ": not a contacts file of that form, or damaged";
    return bLoaded;
}

const char* text(const chStringA& s) { return s; }

int cmdList(const std::string& hostPath) {
    contactManager directory;
    std::string error;
    bool bLoaded = load(directory, hostPath, error);
    // A damaged binary file keeps what was read before the damage: show it.
    for (auto itGroup = directory.groupList::begin(); itGroup != directory.groupList::end(); ++itGroup) {
        contactGroup& group = *itGroup;
        printf("group\t%s\t%s\t%d\t%d\n", text(group.sGroupName), text(group.sGroupRing),
               static_cast<int>(group.bCustomGroup), group.size());
        for (auto it = group.begin(); it != group.end(); ++it) {
            const contactItem& c = **it;
            printf("contact\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", text(c.sLocalRename), text(c.sSIPName),
                   text(c.sDisplayName), text(c.sServerName), text(c.sOfficeNumber), text(c.sMobilNumber),
                   text(c.sPrivateNumber), text(c.sOtherNumber), text(c.sRingFile), text(c.sImagePath),
                   text(c.sE_mail));
        }
    }
    if (fflush(stdout) != 0)
        return pbtool::fail("cannot write the output");
    return bLoaded ? 0 : pbtool::fail(error);
}

int cmdConvert(const std::string& hostIn, const std::string& hostOut) {
    fileForm formOut = formOf(hostOut);
    if (formOut == FORM_UNKNOWN)
        return pbtool::fail(hostOut + ": unknown form (use .xml, .bin or .vcf)");
    contactManager directory;
    std::string error;
    if (!load(directory, hostIn, error))
        return pbtool::fail(error);
    std::string out = pbtool::libraryPath(hostOut);
    // Exports replace the file by renaming a new one over it, so a new
    // inode is the sign that the XML and vCard exports (which report
    // nothing) succeeded.
    struct stat stBefore;
    bool bHadFile = stat(hostOut.c_str(), &stBefore) == 0;
    switch (formOut) {
    case FORM_BIN:
        if (!directory.ExportContactData_bin(out.c_str()))
            return pbtool::fail("cannot write " + hostOut);
        break;
    case FORM_XML:
    default:
        if (formOut == FORM_XML)
            directory.ExportContactData_xml(out.c_str());
        else
            directory.ExportVCardFile(out.c_str());
        struct stat stAfter;
        if (stat(hostOut.c_str(), &stAfter) != 0 ||
            (bHadFile && stAfter.st_ino == stBefore.st_ino && stAfter.st_dev == stBefore.st_dev))
            return pbtool::fail("cannot write " + hostOut);
        break;
    }
    printf("%d contacts in %d groups written to %s\n", directory.contactList::size(), directory.groupList::size(),
           hostOut.c_str());
    return 0;
}

int cmdContacts(pbtool::Context& ctx) {
    const auto& a = ctx.args;
    if (a.size() == 1 && (a[0] == "help" || a[0] == "--help" || a[0] == "-h")) {
        fputs(s_szHelp, stdout);
        return 0;
    }
    if (a.size() == 2 && a[0] == "list")
        return cmdList(a[1]);
    if (a.size() == 3 && a[0] == "convert")
        return cmdConvert(a[1], a[2]);
    fputs(s_szHelp, stderr);
    return 1;
}

} // namespace

PBTOOL_COMMAND(s_contacts, "contacts", "list FILE | convert IN OUT",
               "list or convert contacts (.xml .bin .vcf; workstation paths; contacts help)", cmdContacts);
