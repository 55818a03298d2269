// Volume tables from arbitrary bytes, as the resource file and as a list
// text: every table that is read holds a number, and every mapping stays
// within its table, whatever the numbers and their order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzzSupport.h"
#include "phoneDevice.h"

using namespace fuzzSupport;

static void checkMapping(volumeMaper& m, int bOutput) {
    const volumeTable& t = m.getTable(bOutput);
    if (t.GetSize() < 1)
        abort();
    int nLow = *std::min_element(t.GetBuffer(), t.GetBuffer() + t.GetSize());
    int nHigh = *std::max_element(t.GetBuffer(), t.GetBuffer() + t.GetSize());
    int64_t nTop = static_cast<int64_t>(t.GetSize() - 1) * 10;
    for (int p : {-1, 0, 5, 10, 45, 99, 100, 101, INT32_MAX, INT32_MIN}) {
        int v = m.percent_2_volume(bOutput, p);
        if (v < nLow || v > nHigh)
            abort();
    }
    for (int v : {nLow, nHigh, nLow + 1, nHigh - 1, 0, INT32_MAX, INT32_MIN, t.GetBuffer()[0]}) {
        int p = m.volume_2_percent(bOutput, v);
        if (p < 0 || (p > nTop && nTop <= INT32_MAX))
            abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phoneRoot("fuzz_volume_tables", [](const std::string& root) {
        std::filesystem::create_directories(root + "/phone/resource");
        std::filesystem::create_directories(root + "/proc");
        FILE* f = fopen((root + "/proc/hwversion").c_str(), "w");
        if (!f || fputs("HWV 0x0085 fuzz\n", f) < 0 || fclose(f) != 0)
            abort();
    });
    writeInput("/phone/resource/volumeSet.ini", data, size);
    volumeMaper m;
    deviceInfo* pInfo = get_deviceInfo();
    for (int c = 0; c < 3; ++c) {
        pInfo->m_nOutputChannel = c;
        pInfo->m_nInputChannel = c;
        checkMapping(m, 1);
        checkMapping(m, 0);
    }
    // The bytes as one list text; an empty result is reported, not used.
    std::string text(reinterpret_cast<const char*>(data), size);
    volumeTable tab;
    m.parse_volume_text(tab, text.c_str());
    return 0;
}
