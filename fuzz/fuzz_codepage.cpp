// The code page loader and the conversions over a loaded table.
// First byte even: the rest is a table file for LoadCodePageFile.
// First byte odd: the rest is GB2312 text for MBCS2W with the real table,
// and the result goes back through W2MBCS.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzSupport.h"
#include "kivText.h"

namespace {

// The real table, copied into the run's root (which goes with the process).
void copyTable(const std::string& root) {
    std::error_code ec;
    std::filesystem::copy_file(PHONEBASE_RESOURCE_BUILD_DIR "/GB2312.be.codepage", root + "/gb.codepage", ec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSupport::phoneRoot("fuzz_codepage", copyTable);
    static chCodePage gb;
    static bool bLoaded = gb.LoadCodePageFile("/gb.codepage");
    (void)bLoaded;
    if (size < 1)
        return 0;

    const char* text = reinterpret_cast<const char*>(data + 1);
    int n = static_cast<int>(size - 1);
    if ((data[0] & 1) == 0) {
        fuzzSupport::writeInput("/table", data + 1, size - 1);
        chCodePage page;
        if (page.LoadCodePageFile("/table")) {
            // Whatever loaded must convert its own bytes without harm.
            chStringW w = page.MBCS2W(text, n);
            page.W2MBCS(w, w.GetLength());
        }
        return 0;
    }
    chStringW w = gb.MBCS2W(text, n);
    chStringA back = gb.W2MBCS(w, w.GetLength());
    // A text that converts with no replacement comes back byte for byte.
    bool bClean = true;
    for (int i = 0; i < w.GetLength(); ++i)
        bClean = bClean && static_cast<const unsigned short*>(w)[i] != 0xFFFD;
    if (bClean && gb.IsLoaded()) {
        std::string in(text, n);
        in = in.substr(0, in.find('\0'));
        if (in != std::string(back, back.GetLength()))
            abort();
    }
    return 0;
}
