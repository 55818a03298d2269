// Version files: any bytes load without harm, and a record saved back and
// loaded again keeps its module list; from the first reload on (the first
// save writes what XML cannot carry as U+FFFD) it keeps its names too
// (versions too where module names are unique: the rewrite updates the
// first module element of a name, so duplicates collapse as the format
// says). And any bytes as a record's texts read back as xmlWritableText
// says, which the installer compares images with.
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
    localVersion second;
    second.LoadFromXMLFile("/mini-boot/out.xml");
    if (first.size() > second.size())
        abort();
    if (!second.SaveToXMLFile("/mini-boot/out2.xml"))
        abort();
    localVersion third;
    third.LoadFromXMLFile("/mini-boot/out2.xml");
    if (strcmp(second.sName, third.sName) || strcmp(second.sOEM, third.sOEM) ||
        strcmp(second.versionDevice::sVersion, third.versionDevice::sVersion) || second.size() > third.size())
        abort();
    std::set<std::string> names;
    bool bUnique = true;
    for (auto it = second.begin(); it != second.end(); ++it)
        bUnique = names.insert(std::string(it->sName)).second && bUnique;
    auto j = third.begin();
    for (auto it = second.begin(); it != second.end(); ++it, ++j) {
        if (strcmp(it->sName, j->sName) != 0)
            abort();
        if (bUnique && strcmp(it->sVersion, j->sVersion) != 0)
            abort();
        if (third.FindModule(it->sName) == nullptr)
            abort();
    }
    // The record alone, as the image description is written.
    if (first.versionDevice::SaveToFile("/mini-boot/plain.xml")) {
        localVersion plain;
        plain.LoadFromXMLFile("/mini-boot/plain.xml");
        if (plain.size() != first.size())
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
