// Language files from arbitrary bytes: loading never fails, and every
// stored entry is found again by its key in any letter case.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "translater.h"

static void quiet(void*, const kivTraceRecord&) {}

static bool setUp() {
    kivSetTraceSink(quiet, nullptr);
    char szRoot[] = "/tmp/fuzz_translater.XXXXXX";
    if (mkdtemp(szRoot) == nullptr)
        abort();
    setenv("PHONEBASE_ROOT", szRoot, 1);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_bInit = setUp();
    (void)s_bInit;
    {
        std::ofstream out(std::string(getenv("PHONEBASE_ROOT")) + "/lang", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    chTranslater t;
    if (!t.LoadLanguage("/lang"))
        abort();
    for (auto it = t.begin(); it != t.end(); ++it) {
        if (it->first.IsEmpty() || it->second.IsEmpty())
            abort();
        std::string lower(static_cast<const char*>(it->first));
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (std::string(t.TransText(lower.c_str())) != static_cast<const char*>(it->second))
            abort();
    }
    t.TransText("anything");
    return 0;
}
