// Address texts: the dotted-quad check and "a.b.c.d:port" parsing. A text
// the check accepts must mean the same address to inet_pton, and a parsed
// address must print back in canonical form and parse to itself.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* p = text.c_str(); // stops at an embedded NUL, as a C caller would
    if (sockIsValidIPv4(p)) {
        struct in_addr in;
        if (inet_pton(AF_INET, p, &in) != 1)
            abort();
    }
    chSocketAddr a(0u, 1);
    if (a.FromText(p)) {
        char printed[22];
        if (a.ToText(printed, sizeof(printed)) < 0)
            abort();
        chSocketAddr b(0u, 1);
        if (!b.FromText(printed) || !(a == b))
            abort();
    }
    return 0;
}
