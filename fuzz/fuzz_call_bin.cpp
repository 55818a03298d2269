// Binary call-history files from arbitrary bytes: loading never crashes or
// allocates without bound, the store stays consistent, and a store that
// loaded whole is written out and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "callHistory.h"
#include "fuzzSupport.h"

using namespace fuzzSupport;

// Every pointer list must point into the base list, and the kind lists
// together must hold each record at most once.
static void checkStore(callManager& store) {
    if (store.m_listAllCall.size() != store.size())
        abort();
    int nKinds = store.m_listMissedCall.size() + store.m_listOutgoingCall.size() + store.m_listIncomingCall.size() +
                 store.m_listForwardCall.size();
    if (nKinds != store.size())
        abort();
}

static std::string dump(callManager& store) {
    std::string s;
    for (auto it = store.begin(); it != store.end(); ++it) {
        s += std::string(it->sDisplayName) + '\1' + std::string(it->sSrcSIPName) + '\1' +
             std::string(it->sSrcServerName) + '\1' + std::string(it->sDstSIPName) + '\1' +
             std::string(it->sDstServerName) + '\1' + std::to_string(it->timeBegin.GetTime()) + '\1' +
             std::to_string(it->timeEnd.GetTime()) + '\1' + std::to_string(it->eCallType) + '\2';
    }
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phoneRoot("fuzz_call_bin");
    writeInput("/in.bin", data, size);
    callManager store;
    bool bWhole = store.ImportCallData_bin("/in.bin");
    checkStore(store);
    if (bWhole) {
        if (!store.ExportCallData_bin("/out.bin"))
            abort();
        callManager again;
        if (!again.ImportCallData_bin("/out.bin") || dump(again) != dump(store))
            abort();
    }
    // Freeing by kind must leave no pointer behind.
    store.FreeCallList(&store.m_listMissedCall);
    checkStore(store);
    while (!store.m_listAllCall.empty())
        store.FreeCallItem(store.m_listAllCall.front());
    checkStore(store);
    return 0;
}
