#pragma once
// A URL's password hidden for messages and traces: "user:***@host". Header
// only, so the tool (which sees none of libphonebase's hidden symbols) masks
// exactly as the library does.

#include <string>

namespace urlMask {

// The typed password of a URL text: from the first ':' of the user info to
// the last '@' of the authority (which ends at the first '/', '?' or '#').
// The text need not parse: when the authority holds no '@', a raw '/' may
// be in the password, and the last '@' before any '?' or '#' ends it (a
// '@' later in a path then hides too much, never too little). The URL
// record ends the authority at the first '/' only, so a '?' or '#' may be
// in its user or password too: failing the above, the last '@' before the
// first '/' ends it. "://" starts the authority only where no '/', '?' or '#'
// comes before it, as the record reads a scheme. False when the text holds
// no password.
inline bool passwordSpan(const std::string& text, size_t& nBegin, size_t& nEnd) {
    size_t nScheme = text.find("://");
    if (nScheme != std::string::npos && text.find_first_of("/?#") < nScheme)
        nScheme = std::string::npos;
    size_t nStart = nScheme == std::string::npos ? 0 : nScheme + 3;
    size_t nSlash = text.find_first_of("/?#", nStart);
    size_t nQuery = text.find_first_of("?#", nStart);
    size_t nRecordEnd = text.find('/', nStart);
    size_t nColon = text.find(':', nStart);
    if (nColon == std::string::npos || nColon > nRecordEnd)
        return false;
    auto lastAt = [&](size_t nLimit) {
        size_t nAt = nLimit == std::string::npos ? text.rfind('@') : text.rfind('@', nLimit == 0 ? 0 : nLimit - 1);
        return nAt != std::string::npos && nAt > nColon && nAt < nLimit ? nAt : std::string::npos;
    };
    size_t nAt = lastAt(nSlash);
    if (nAt == std::string::npos)
        nAt = lastAt(nQuery);
    if (nAt == std::string::npos)
        nAt = lastAt(nRecordEnd);
    if (nAt == std::string::npos || nColon + 1 == nAt)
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
