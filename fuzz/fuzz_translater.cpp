// Language files from arbitrary bytes: loading never fails, and every
// stored entry is found again by its key in any letter case.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzSupport.h"
#include "translater.h"

using namespace fuzzSupport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phoneRoot("fuzz_translater");
    writeInput("/lang", data, size);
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
