// Version files: any bytes load without harm, and a record saved back and
// loaded again keeps its modules, one per name as the file can hold it
// (the first save writes what XML cannot carry as U+FFFD, which may make
// two names one); from the first reload on it keeps names and versions.
// And any bytes as a record's texts read back as xmlWritableText says,
// which the installer compares images with.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "fuzzSupport.h"
#include "versionRecord.h"

static void prepare(const std::string& root) { std::filesystem::create_directories(root + "/mini-boot"); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024)
        return 0;
    fuzzSupport::phoneRoot("fuzz_versionxml", prepare);
    fuzzSupport::writeInput("/mini-boot/in.xml", data, size);
    localVersion first;
    first.LoadFromXMLFile("/mini-boot/in.xml");
    if (!first.SaveToXMLFile("/mini-boot/out.xml"))
        return 0;
    std::set<std::string> savedNames;
    for (auto it = first.begin(); it != first.end(); ++it)
        savedNames.insert(std::string(KIV_FileHelper::xmlWritableText(it->sName)));
    localVersion second;
    second.LoadFromXMLFile("/mini-boot/out.xml");
    if (static_cast<size_t>(second.size()) != savedNames.size())
        abort();
    if (!second.SaveToXMLFile("/mini-boot/out2.xml"))
        abort();
    localVersion third;
    third.LoadFromXMLFile("/mini-boot/out2.xml");
    if (strcmp(second.sName, third.sName) || strcmp(second.sOEM, third.sOEM) ||
        strcmp(second.versionDevice::sVersion, third.versionDevice::sVersion) || second.size() != third.size())
        abort();
    auto j = third.begin();
    for (auto it = second.begin(); it != second.end(); ++it, ++j) {
        if (strcmp(it->sName, j->sName) != 0 || strcmp(it->sVersion, j->sVersion) != 0)
            abort();
        if (third.FindModule(it->sName) == nullptr)
            abort();
    }
    // The record alone, as the image description is written.
    if (first.versionDevice::SaveToFile("/mini-boot/plain.xml")) {
        localVersion plain;
        plain.LoadFromXMLFile("/mini-boot/plain.xml");
        if (static_cast<size_t>(plain.size()) != savedNames.size())
            abort();
    }
    // The input's bytes as texts of a record.
    versionDevice raw;
    raw.sName = std::string(reinterpret_cast<const char*>(data), size).c_str();
    versionModule* pModule = raw.alloc_insert(raw.end());
    if (pModule == nullptr)
        return 0;
    pModule->sName = "m";
    pModule->sVersion = raw.sName;
    if (raw.SaveToFile("/mini-boot/raw.xml")) {
        localVersion back;
        back.LoadFromXMLFile("/mini-boot/raw.xml");
        const KIV_StringHelper::chStringA sExpected = KIV_FileHelper::xmlWritableText(raw.sName);
        if (strcmp(back.sName, sExpected) != 0 || back.size() != 1 || strcmp(back.begin()->sVersion, sExpected) != 0)
            abort();
    }
    return 0;
}
