// Password files from arbitrary bytes: loading never fails, lookups and
// changes work on whatever loaded, and a saved table loads back pair for
// pair.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "password.h"

static void quiet(void*, const kivTraceRecord&) {}

// A private phone root for the run, so the files never land elsewhere.
static bool setUp() {
    kivSetTraceSink(quiet, nullptr);
    char szRoot[] = "/tmp/fuzz_password.XXXXXX";
    if (mkdtemp(szRoot) == nullptr)
        abort();
    setenv("PHONEBASE_ROOT", szRoot, 1);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_bInit = setUp();
    (void)s_bInit;
    {
        std::ofstream out(std::string(getenv("PHONEBASE_ROOT")) + "/pw", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    filePassword table("/pw");
    const char* lpszFirst = table.empty() ? "nobody" : static_cast<const char*>(table.begin()->first);
    table.IsRightUserPassword(lpszFirst, "password");
    table.SetUserPassword(lpszFirst, "new password");
    if (!table.IsRightUserPassword(lpszFirst, "new password") && strchr(lpszFirst, ':') == nullptr)
        abort();
    if (!table.SaveToFile("/pw2"))
        abort();
    filePassword again("/pw2");
    if (again.size() != table.size())
        abort();
    for (auto a = table.begin(), b = again.begin(); a != table.end(); ++a, ++b)
        if (a->first != b->first || a->second != b->second)
            abort();
    return 0;
}
