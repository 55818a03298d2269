/*
 * Finds the library file that holds an address with dladdr, then picks one class's member names
 * out of nm's demangled listing.
 */
#include "exportedSymbols.h"

#include <dlfcn.h>

#include <cstdio>

std::set<std::string> exportedMembers(const void* pInLibrary, const std::string& sClass) {
    std::set<std::string> names;
    Dl_info info;
    if (dladdr(pInLibrary, &info) == 0 || info.dli_fname == nullptr)
        return names;
    std::string command = std::string("nm -DC --defined-only '") + info.dli_fname + "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return names;
    char line[4096];
    const std::string prefix = " " + sClass + "::";
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::string s(line);
        size_t at = s.find(prefix);
        // With class Foo, " T Foo::bar(int)" yields "bar"; the set folds overloads into one name.
        if (at != std::string::npos)
            names.insert(s.substr(at + prefix.size(), s.find('(', at) - at - prefix.size()));
    }
    pclose(p);
    return names;
}
