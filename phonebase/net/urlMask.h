#pragma once
// A URL's password hidden for messages and traces: "user:***@host". Header
// only, so the tool (which sees none of libphonebase's hidden symbols) masks
// exactly as the library does.

#include <string>

namespace urlMask {

// The typed password of a URL text: from the first ':' of the user info to
// the last '@' of the authority, which ends at the first '/', '?' or '#'
// (a raw '/' cannot be in a password). The text need not parse, so a URL
// the library refuses is shown without its password too. False when the
// text holds no password.
inline bool passwordSpan(const std::string& text, size_t& nBegin, size_t& nEnd) {
    size_t nScheme = text.find("://");
    size_t nStart = nScheme == std::string::npos ? 0 : nScheme + 3;
    size_t nAuthorityEnd = text.find_first_of("/?#", nStart);
    if (nAuthorityEnd == std::string::npos)
        nAuthorityEnd = text.size();
    size_t nAt = text.rfind('@', nAuthorityEnd == 0 ? 0 : nAuthorityEnd - 1);
    if (nAt == std::string::npos || nAt < nStart || nAt >= nAuthorityEnd)
        return false;
    size_t nColon = text.find(':', nStart);
    if (nColon >= nAt || nColon + 1 == nAt)
        return false;
    nBegin = nColon + 1;
    nEnd = nAt;
    return true;
}

inline std::string maskedURL(std::string text) {
    size_t nBegin = 0, nEnd = 0;
    if (passwordSpan(text, nBegin, nEnd))
        text.replace(nBegin, nEnd - nBegin, "***");
    return text;
}

} // namespace urlMask
