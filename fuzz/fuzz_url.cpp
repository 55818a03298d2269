// Address parsing: any text parses without fault, and the canonical text of
// a valid record is a fixed point (parsing it gives the same text again).
// Records whose canonical form cannot carry them are left out: local files
// whose path does not start with "/" ("file://x"); an empty query before a
// fragment holding "?" (the empty query is omitted, so the "?" starts one
// when read back); and an empty user with a user-info part (the
// credentials are omitted, so a pin is dropped and an "@" in the host
// starts a user-info when read back). A record's password is hidden
// whole in its masked text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/urlMask.h"
#include "urlInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* p = text.c_str(); // stops at an embedded NUL, as a C caller would
    urlInfo url(p);
    url.GetURLPort();
    url.IsURLFile();
    chStringA once = url.toString();
    if (once.IsEmpty())
        return 0;
    if (!url.m_strUser.IsEmpty() && !url.m_strPin.IsEmpty()) {
        std::string sText = static_cast<const char*>(once);
        size_t nBegin = 0, nEnd = 0;
        size_t nPin = strlen(url.m_strScheme) + 3 + strlen(url.m_strUser) + 1;
        if (!urlMask::passwordSpan(sText, nBegin, nEnd) || nBegin > nPin ||
            nEnd < nPin + strlen(url.m_strPin))
            abort();
    }
    if (strcmp(url.m_strScheme, "file") == 0 && static_cast<const char*>(url.m_strPath)[0] != '/')
        return 0;
    if (url.m_strQuery.IsEmpty() && strchr(url.m_strFragment, '?') != nullptr)
        return 0;
    if (url.m_strUser.IsEmpty() && (!url.m_strPin.IsEmpty() || strchr(url.m_strHost, '@') != nullptr))
        return 0;
    urlInfo again(once);
    if (!again.IsValidURL() || strcmp(again.toString(), once) != 0)
        abort();
    return 0;
}
