// Call-history XML from arbitrary bytes, both as a file and as a record
// text: never a crash, the store stays consistent, and a loaded store is
// saved and loads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "callHistory.h"

static void quiet(void*, const kivTraceRecord&) {}

static char s_szRoot[] = "/tmp/fuzz_call_xml.XXXXXX";

// The root's system-wide block and folder go with the process.
static void removeRoot() {
    kivShareRemoveBlock();
    std::error_code ec;
    std::filesystem::remove_all(s_szRoot, ec);
}

static std::string dump(callManager& store) {
    std::string s;
    chObjList_dynamic<callItem*, 16>* lists[] = {&store.m_listMissedCall, &store.m_listOutgoingCall,
                                                 &store.m_listIncomingCall, &store.m_listForwardCall};
    for (auto* list : lists) {
        for (auto it = list->begin(); it != list->end(); ++it)
            s += std::string((*it)->ExportToXMLText()) + '\n';
        s += "--\n";
    }
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_bInit = [] {
        kivSetTraceSink(quiet, nullptr);
        if (!mkdtemp(s_szRoot))
            abort();
        setenv("PHONEBASE_ROOT", s_szRoot, 1);
        atexit(removeRoot);
        setenv("TZ", "UTC0", 1);
        return true;
    }();
    (void)s_bInit;

    std::string text(reinterpret_cast<const char*>(data), size);
    callManager store;
    // As a record text, as AllocCallItem takes it.
    if (callItem* p = store.AllocCallItem(text.c_str())) {
        callItem copy;
        copy.ImportFromXMLText(p->ExportToXMLText());
        // Times are written as text: only what the text can hold survives.
        if (std::string(copy.sDisplayName) != std::string(p->sDisplayName) || copy.eCallType != p->eCallType)
            abort();
        store.FreeCallItem(p);
    }

    if (!kivWriteBinFile("/in.xml", data, static_cast<int>(size)))
        return 0;
    if (store.ImportCallData_xml("/in.xml")) {
        if (store.m_listAllCall.size() != store.size())
            abort();
        if (store.ExportCallData_xml("/out.xml")) {
            callManager again;
            if (!again.ImportCallData_xml("/out.xml"))
                abort();
            callManager third;
            if (!again.ExportCallData_xml("/out2.xml") || !third.ImportCallData_xml("/out2.xml") ||
                dump(third) != dump(again))
                abort();
        }
    }
    return 0;
}
