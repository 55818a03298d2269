// The code page loader and the conversions over a loaded table.
// First byte even: the rest is a table file for LoadCodePageFile.
// First byte odd: the rest is GB2312 text for MBCS2W with the real table,
// and the result goes back through W2MBCS.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "kivText.h"

namespace {

std::string tempFile() {
    char path[] = "/tmp/fuzz_codepage.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        abort();
    close(fd);
    return path;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Host paths: no phone root while fuzzing.
    static bool bInit = (unsetenv("PHONEBASE_ROOT"), true);
    static std::string path = tempFile();
    static chCodePage gb;
    static bool bLoaded = gb.LoadCodePageFile(PHONEBASE_RESOURCE_BUILD_DIR "/GB2312.be.codepage");
    (void)bInit;
    (void)bLoaded;
    if (size < 1)
        return 0;

    const char* text = reinterpret_cast<const char*>(data + 1);
    int n = static_cast<int>(size - 1);
    if ((data[0] & 1) == 0) {
        writeFile(path, data + 1, size - 1);
        chCodePage page;
        if (page.LoadCodePageFile(path.c_str())) {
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
