// sscanf with a format from a script: the format checker must refuse or
// bound every conversion, so no format overflows the 1024-byte buffer or
// stores through an argument that was never passed. Input: the format, a
// NUL, then the text scanned.
#include <cstdint>
#include <cstring>
#include <string>

#include "textMethod.h"

namespace {
void quiet(void*, const kivTraceRecord&) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static textRoutine pfnScan = [] {
        kivSetTraceSink(quiet, nullptr);
        chConstTextA name("sscanf");
        return FindMethByName(name);
    }();
    if (pfnScan == nullptr)
        return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nSplit = input.find('\0');
    std::string format = input.substr(0, nSplit);
    std::string text = nSplit == std::string::npos ? std::string() : input.substr(nSplit + 1);
    jsParameter params;
    params.Add(chStringA(text.c_str()));
    params.Add(chStringA(format.c_str()));
    chStringA result = pfnScan(params);
    if (result.GetLength() > 1023)
        __builtin_trap();
    return 0;
}
