// The interpreter on arbitrary text: expansion with a method that echoes its
// parameters, and the parameter parser on its own. Every built-in method is
// swapped for the echo first: fuzzed text must never reach system(), the
// file writers or the message senders.
#include <cstdint>
#include <cstring>
#include <string>

#include "textMethod.h"

namespace {

chStringA echoAll(jsParameter& params) {
    chStringA out;
    for (int i = 0; i < params.GetSize(); ++i)
        out << params[i] << ",";
    return out;
}

RoutineMethod s_fuzzTable[] = {
    {chConstTextA("echo"), "LPCSTR ...", echoAll},
    {chConstTextA(), nullptr, nullptr},
};

void quiet(void*, const kivTraceRecord&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        kivSetTraceSink(quiet, nullptr);
        for (RoutineMethod& slot : s_RoutineTable)
            if (slot.m_pfnRoutine)
                slot.m_pfnRoutine = echoAll;
        return AppendRoutineTable(s_fuzzTable);
    }();
    (void)ready;
    std::string text(reinterpret_cast<const char*>(data), size); // NUL-terminated copy
    chStringA out = call_text_method(text.c_str());
    (void)out.GetLength();
    const char* p = text.c_str();
    jsParameter params(p);
    for (int i = 0; i < params.GetSize(); ++i)
        (void)params[i].GetLength();
    return 0;
}
