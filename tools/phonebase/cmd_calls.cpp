// Call-history commands: list a call file, convert between the XML and the
// binary form. FILE arguments are workstation paths; the form is told as
// for contacts files (pbtool::formOf).
#include <cstdio>
#include <filesystem>
#include <string>

#include "callHistory.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

// Loads either form; false with a message when the file is missing or damaged.
bool load(callManager& store, const std::string& hostPath, std::string& error) {
    // An empty string means the file can be read; anything else is already the finished message
    // for the user.
    error = pbtool::unreadableFile(hostPath);
    if (!error.empty())
        return false;
    pbtool::fileForm form = pbtool::formOf(hostPath, true);
    if (form != pbtool::FORM_XML && form != pbtool::FORM_BIN) {
        error = hostPath + ": unknown form (use .xml or .bin)";
        return false;
    }
    std::string path = pbtool::libraryPath(hostPath);
    bool bXml = form == pbtool::FORM_XML;
    // The importer fills the store as it goes, so after a failure the store may hold part of the
    // calls. cmdList shows that part; cmdConvert gives up.
    if (bXml ? store.ImportCallData_xml(path.c_str()) : store.ImportCallData_bin(path.c_str()))
        return true;
    error = hostPath + (bXml ? ": not a call history XML file" : ": not a call history file, or damaged");
    return false;
}

// Joins name and server as "100@pbx"; with an empty server the name stands alone, as "100".
std::string party(const chStringA& sSIPName, const chStringA& sServerName) {
    std::string s(static_cast<const char*>(sSIPName));
    if (sServerName.GetLength() > 0)
        s += "@" + std::string(static_cast<const char*>(sServerName));
    return s;
}

// Prints one of the store's lists. bFirst belongs to the caller and is passed through all four
// calls, so the JSON commas are right across list borders, even when the first lists are empty.
void printList(const char* lpszKind, chObjList_dynamic<callItem*, 16>& list, bool bJson, bool& bFirst) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        const callItem& call = **it;
        // The order here must match kNames and the heading printed by cmdList, since fields are
        // paired with them by position only. Each value is copied into a std::string at once, so
        // nothing points into a temporary afterwards.
        std::string fields[] = {lpszKind,
                                static_cast<const char*>(toString(call.timeBegin)),
                                static_cast<const char*>(toString(call.timeEnd)),
                                static_cast<const char*>(call.sDisplayName),
                                party(call.sSrcSIPName, call.sSrcServerName),
                                party(call.sDstSIPName, call.sDstServerName)};
        if (bJson) {
            static const char* const kNames[] = {"kind", "begin", "end", "name", "from", "to"};
            // The separator goes before an object rather than after it, because at this point
            // nobody knows whether another call follows, perhaps in a later list.
            printf("%s {", bFirst ? "" : ",\n");
            for (size_t i = 0; i < 6; ++i)
                printf("%s\"%s\": %s", i ? ", " : "", kNames[i], pbtool::jsonText(fields[i]).c_str());
            printf("}");
        } else {
            // Only the text form goes through shownText; in the JSON form jsonText supplies the
            // quotes, which is why the format above has none around the value.
            for (std::string& f : fields)
                f = pbtool::shownText(f.c_str());
            printf("%s\t%s\t%s\t%s\t%s\t%s\n", fields[0].c_str(), fields[1].c_str(), fields[2].c_str(),
                   fields[3].c_str(), fields[4].c_str(), fields[5].c_str());
        }
        bFirst = false;
    }
}

int cmdList(pbtool::Context& ctx) {
    const std::string& hostPath = ctx.args[0];
    callManager store;
    std::string error;
    bool bLoaded = load(store, hostPath, error);
    // Only a path that does not exist ends here. For an existing file that failed to load, the
    // listing still runs with whatever the store holds, and the error is reported at the end
    // through the return value.
    if (!bLoaded && !pbtool::pathExists(hostPath))
        return pbtool::fail(error);
    // A damaged binary file keeps what was read before the damage: show it.
    bool bFirst = true;
    if (ctx.bJson)
        printf("[\n");
    else
        printf("#kind\tbegin\tend\tname\tfrom\tto\n");
    printList("missed", store.m_listMissedCall, ctx.bJson, bFirst);
    printList("outgoing", store.m_listOutgoingCall, ctx.bJson, bFirst);
    printList("incoming", store.m_listIncomingCall, ctx.bJson, bFirst);
    printList("forward", store.m_listForwardCall, ctx.bJson, bFirst);
    // The last object leaves its line open, so a newline comes before the bracket. With no calls
    // the opening "[" has already ended its line, and the output is "[" and "]" on two lines.
    if (ctx.bJson)
        printf("%s]\n", bFirst ? "" : "\n");
    // Output to a pipe or file is buffered, so a failed write may surface only at this flush.
    if (fflush(stdout) != 0)
        return pbtool::fail("cannot write the output");
    return bLoaded ? 0 : pbtool::fail(error);
}

int cmdConvert(pbtool::Context& ctx) {
    const std::string& hostIn = ctx.args[0];
    const std::string& hostOut = ctx.args[1];
    // Checked before anything is opened, so a conversion cannot overwrite its own source.
    if (std::string sError = pbtool::outputIsInput(hostIn, hostOut); !sError.empty())
        return pbtool::fail(sError);
    pbtool::fileForm formOut = pbtool::formOf(hostOut, false);
    if (formOut != pbtool::FORM_XML && formOut != pbtool::FORM_BIN)
        return pbtool::fail(hostOut + ": unknown form (use .xml or .bin)");
    callManager store;
    std::string error;
    // Unlike cmdList, a partial load is refused here: a damaged input would otherwise become a
    // sound-looking file with calls missing.
    if (!load(store, hostIn, error))
        return pbtool::fail(error);
    std::string out = pbtool::libraryPath(hostOut);
    bool bXml = formOut == pbtool::FORM_XML;
    if (!(bXml ? store.ExportCallData_xml(out.c_str()) : store.ExportCallData_bin(out.c_str())))
        return pbtool::fail("cannot write " + hostOut);
    printf("%d calls written to %s\n", store.m_listAllCall.size(), hostOut.c_str());
    return 0;
}

// The two numbers on each row agree with what its handler reads: list uses args[0], convert
// args[0] and args[1]. The handlers index args without checking its size, so change both together.
const pbtool::Subcommand s_verbs[] = {
    {"list", "[--json] FILE", "list the calls of a call history file", cmdList, 1, 1, true},
    {"convert", "IN OUT", "convert a call history file to another form (.xml .bin)", cmdConvert, 2, 2},
    PBTOOL_SUBCOMMANDS_END,
};

} // namespace

PBTOOL_COMMAND(s_calls, "calls", "", "call history files as .xml or .bin", nullptr, s_verbs);
