// Password files from arbitrary bytes: loading never fails, lookups and
// changes work on whatever loaded, and a saved table loads back pair for
// pair.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "password.h"

using namespace fuzzSupport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phoneRoot("fuzz_password");
    writeInput("/pw", data, size);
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
