// The device attributes file and the hardware version text from arbitrary
// bytes: the attribute method answers "1" or nothing, and the version text
// never reads past its bytes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "device/hwVersion.h"
#include "fuzzSupport.h"
#include "phoneDevice.h"
#include "textMethod.h"

using namespace fuzzSupport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phoneRoot("fuzz_device_attribute", [](const std::string& root) {
        std::filesystem::create_directories(root + "/mini-boot/resource");
        std::filesystem::create_directories(root + "/proc");
        FILE* f = fopen((root + "/proc/hwversion").c_str(), "w");
        if (!f || fputs("HWV 0x0085 fuzz\n", f) < 0 || fclose(f) != 0)
            abort();
    });
    // The version text reader sees exactly the input's bytes.
    uint32_t nVersion = 0;
    if (size <= 4096)
        hwVersion::scan(data, static_cast<int>(size), nVersion);

    writeInput("/mini-boot/resource/device-attribute.xml", data, size);
    for (const char* lpszName : {"video", "lcd", "a", "range"}) {
        chStringA s = call_text_method((std::string("devGetDeviceAttribute(") + lpszName + ")").c_str());
        if (!s.IsEmpty() && std::string(s) != "1")
            abort();
    }
    return 0;
}
