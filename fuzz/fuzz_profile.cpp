// The profile and registry readers on any file: the first line of the
// input names the section and the key (split at the first tab), the rest
// is the file. The readers agree with each other and with an INI document
// loaded from the same bytes, and the number reader with the text.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzSupport.h"
#include "kivIni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSupport::phoneRoot("fuzz_profile");
    std::string head, file;
    fuzzSupport::splitFirstLine(data, size, head, file);
    size_t nTab = head.find('\t');
    std::string section = head.substr(0, nTab);
    std::string key = nTab == std::string::npos ? "" : head.substr(nTab + 1);
    section = section.c_str();
    key = key.c_str();
    fuzzSupport::writeInput("/setting.cfg", reinterpret_cast<const uint8_t*>(file.data()), file.size());

    chStringA profile = kivGetProfileString("/setting.cfg", section.c_str(), key.c_str(), "\x01missing");
    chStringA registry = kivGetRegistryString("/setting.cfg", section.c_str(), key.c_str(), "\x01missing");
    if (!(profile == registry))
        abort();
    if (file.find('\0') == std::string::npos) {
        KIV_FileHelper::iniFile doc;
        doc.LoadFromText(file.data(), static_cast<int>(file.size()));
        if (!(doc.GetTextValue(section.c_str(), key.c_str(), "\x01missing") == profile))
            abort();
    }
    int n = kivGetProfileInt("/setting.cfg", section.c_str(), key.c_str(), INT_MIN + 7);
    if (profile == "\x01missing" && n != INT_MIN + 7)
        abort();
    // A plain decimal value in the int range reads as itself.
    const char* p = profile;
    char* pEnd = nullptr;
    errno = 0;
    long long v = strtoll(p, &pEnd, 10);
    if (*p >= '0' && *p <= '9' && (p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) && errno == 0 && v <= INT_MAX &&
        static_cast<int>(v) != n)
        abort();
    return 0;
}
