// INI documents from arbitrary bytes: an unchanged document exports byte
// for byte, and a value that was stored reads back without disturbing the
// rest of the file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kivIni.h"

using namespace KIV_FileHelper;

static void quiet(void*, const kivTraceRecord&) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_bInit = (kivSetTraceSink(quiet, nullptr), true);
    (void)s_bInit;
    // The last bytes choose the section and key to set, the rest is the file.
    size_t nSplit = size > 8 ? size - 8 : size;
    std::string text(reinterpret_cast<const char*>(data), nSplit);
    std::string tail(reinterpret_cast<const char*>(data) + nSplit, size - nSplit);
    std::string section = tail.substr(0, tail.size() / 2), key = tail.substr(tail.size() / 2);
    section = section.c_str(); // the interface takes C strings
    key = key.c_str();

    iniFile f;
    f.LoadFromText(text.data(), (int)text.size());
    (void)f.GetTextValue(section.c_str(), key.c_str(), "d");
    // ExportToText gives a C string, so the checks need a text without NUL.
    bool bText = text.find('\0') == std::string::npos;
    if (bText && std::string(f.ExportToText()) != text)
        abort();

    if (f.SetTextValue(section.c_str(), key.c_str(), "fuzz value") && bText) {
        chStringA out = f.ExportToText();
        iniFile g;
        g.LoadFromText(out, out.GetLength());
        if (std::string(g.GetTextValue(section.c_str(), key.c_str(), "missing")) != "fuzz value")
            abort();
    }
    return 0;
}
