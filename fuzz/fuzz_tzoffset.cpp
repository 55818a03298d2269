// Time-zone texts from the settings file: any bytes give some offset,
// never undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>

#include "networkServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string sText(reinterpret_cast<const char*>(data), size);
    int nOffset = GetTZOffsetByText(sText.c_str());
    (void)nOffset;
    return 0;
}
