// Call-history commands: list a call file, convert between the XML and the
// binary form. FILE arguments are workstation paths.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "callHistory.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

// XML when the first byte that is not white space opens a tag.
bool looksLikeXml(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    char c = 0;
    while (in.get(c))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return c == '<';
    return false;
}

// Loads either form; false with a message when the file is missing or damaged.
bool load(callManager& store, const std::string& hostPath, std::string& error) {
    if (!fs::is_regular_file(hostPath)) {
        error = "cannot read " + hostPath;
        return false;
    }
    std::string path = pbtool::libraryPath(hostPath);
    bool bXml = looksLikeXml(hostPath);
    if (bXml ? store.ImportCallData_xml(path.c_str()) : store.ImportCallData_bin(path.c_str()))
        return true;
    error = hostPath + (bXml ? ": not a call history XML file" : ": not a call history file, or damaged");
    return false;
}

std::string party(const chStringA& sSIPName, const chStringA& sServerName) {
    std::string s(static_cast<const char*>(sSIPName));
    if (sServerName.GetLength() > 0)
        s += "@" + std::string(static_cast<const char*>(sServerName));
    return s;
}

void printList(const char* lpszKind, chObjList_dynamic<callItem*, 16>& list) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        const callItem& call = **it;
        printf("%s\t%s\t%s\t%s\t%s\t%s\n", lpszKind, static_cast<const char*>(toString(call.timeBegin)),
               static_cast<const char*>(toString(call.timeEnd)), static_cast<const char*>(call.sDisplayName),
               party(call.sSrcSIPName, call.sSrcServerName).c_str(),
               party(call.sDstSIPName, call.sDstServerName).c_str());
    }
}

int cmdList(const std::string& hostPath) {
    callManager store;
    std::string error;
    bool bLoaded = load(store, hostPath, error);
    // A damaged binary file keeps what was read before the damage: show it.
    printList("missed", store.m_listMissedCall);
    printList("outgoing", store.m_listOutgoingCall);
    printList("incoming", store.m_listIncomingCall);
    printList("forward", store.m_listForwardCall);
    if (fflush(stdout) != 0)
        return pbtool::fail("cannot write the output");
    return bLoaded ? 0 : pbtool::fail(error);
}

int cmdConvert(const std::string& hostIn, const std::string& hostOut) {
    callManager store;
    std::string error;
    if (!load(store, hostIn, error))
        return pbtool::fail(error);
    std::string out = pbtool::libraryPath(hostOut);
    bool bXml = fs::path(hostOut).extension() == ".xml";
    if (!(bXml ? store.ExportCallData_xml(out.c_str()) : store.ExportCallData_bin(out.c_str())))
        return pbtool::fail("cannot write " + hostOut);
    printf("%d calls written to %s\n", store.m_listAllCall.size(), hostOut.c_str());
    return 0;
}

int cmdCalls(pbtool::Context& ctx) {
    const auto& a = ctx.args;
    if (a.size() == 2 && a[0] == "list")
        return cmdList(a[1]);
    if (a.size() == 3 && a[0] == "convert")
        return cmdConvert(a[1], a[2]);
    return pbtool::fail("usage: phonebase calls list FILE | calls convert IN OUT (OUT.xml: XML, else binary)");
}

} // namespace

PBTOOL_COMMAND(s_calls, "calls", "list FILE | convert IN OUT", "list or convert a call history file", cmdCalls);
