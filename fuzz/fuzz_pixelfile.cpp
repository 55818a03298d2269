// Pixel files on a small virtual frame buffer: bytes 0..7 are the point
// (x, y) and bytes 8..23 a rectangle to fill; the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "dotScreen.h"
#include "fuzzSupport.h"
#include "kivDevice.h"
#include "kivVirtualPhone.h"

namespace {

void makeScreen(const std::string& root) {
    FILE* f = fopen((root + KIV_VIRTUAL_PHONE_MARKER).c_str(), "w");
    if (!f || fclose(f) != 0)
        abort();
    char error[256];
    if (!kivVirtualSetupDevices(root.c_str(), 40, 30, error, sizeof(error)))
        abort();
}

int32_t word(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return static_cast<int32_t>(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSupport::phoneRoot("fuzz_pixelfile", makeScreen);
    // Opened once: every open is a recorded driver request.
    static fbDevice s_screen("/dev/fb/0");
    if (!s_screen.IsOpen())
        abort();
    if (size < 24)
        return 0;
    fuzzSupport::writeInput("/p.pix", data + 24, size - 24);
    s_screen.BitbltPixelFile("/p.pix", word(data), word(data + 4));
    s_screen.FillRect(static_cast<fbPixel>(size), chRect(word(data + 8), word(data + 12), word(data + 16), word(data + 20)));
    // AddressSanitizer does not watch a mapping: an overrun would land in
    // the rest of its last page, which stays zero unless written.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s_screen.m_pPixels);
    size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t i = static_cast<size_t>(s_screen.m_nStride) * 2 * static_cast<size_t>(s_screen.m_nHeight); i % nPage != 0; ++i)
        if (p[i] != 0)
            abort();
    return 0;
}
