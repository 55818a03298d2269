// Call-history XML from arbitrary bytes, both as a file and as a record
// text: never a crash, the store stays consistent, and a loaded store is
// saved and loads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "callHistory.h"
#include "fuzzSupport.h"

using namespace fuzzSupport;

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
    phoneRoot("fuzz_call_xml", [](const std::string&) { setenv("TZ", "UTC0", 1); });

    std::string text(reinterpret_cast<const char*>(data), size);
    callManager store;
    // As a record text, as AllocCallItem takes it.
    if (callItem* p = store.AllocCallItem(text.c_str())) {
        // Times are written as text: only what the text can hold survives,
        // and the first save writes what XML cannot carry as U+FFFD; from
        // the first reload on nothing changes.
        callItem copy;
        copy.ImportFromXMLText(p->ExportToXMLText());
        callItem again;
        again.ImportFromXMLText(copy.ExportToXMLText());
        if (std::string(again.sDisplayName) != std::string(copy.sDisplayName) || again.eCallType != copy.eCallType ||
            copy.eCallType != p->eCallType || std::string(again.ExportToXMLText()) != std::string(copy.ExportToXMLText()))
            abort();
        store.FreeCallItem(p);
    }

    writeInput("/in.xml", data, size);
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
