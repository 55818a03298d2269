// A private phone root for one benchmark run, made fresh in /tmp and put in
// force for the process.
#pragma once

#include <cstdlib>
#include <string>

inline std::string makeBenchRoot(const char* lpszName) {
    std::string sTemplate = std::string("/tmp/pbbench_") + lpszName + ".XXXXXX";
    if (mkdtemp(&sTemplate[0]) == nullptr)
        abort();
    setenv("PHONEBASE_ROOT", sTemplate.c_str(), 1);
    return sTemplate;
}
