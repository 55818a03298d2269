// The call history's time text reader on any text: a text it accepts
// gives a time whose own text reads back as the same time.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "callHistory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The texts are local time: pin the zone so the round trip is exact.
    static bool s_bZone = (setenv("TZ", "UTC0", 1), tzset(), true);
    (void)s_bZone;
    std::string text(reinterpret_cast<const char*>(data), size);
    chStringA sText(text.c_str());
    chTime t(12345u);
    if (!(sText >> t)) {
        if (t.GetTime() != 12345u) // a refused text leaves the time alone
            abort();
        return 0;
    }
    chTime back(1u);
    if (!(toString(t) >> back) || back.GetTime() != t.GetTime())
        abort();
    return 0;
}
