// The text of "/proc/hwversion" and the version word's bit exchange.
// Private to the library (and its fuzz target): header-only.
#pragma once

#include <cstdint>
#include <cstring>

namespace hwVersion {

// "HWV 0x<hex> <word>": the hex number, when the text has it. The word is
// not needed, so it is not stored anywhere. A number past 32 bits reads
// as 0xFFFFFFFF, as the system's scanner gives on the phone.
inline bool scan(const unsigned char* p, int n, uint32_t& nVersion) {
    int i = 0;
    auto skipBlanks = [&] {
        while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r')))
            ++i;
    };
    skipBlanks();
    if (n - i < 3 || memcmp(p + i, "HWV", 3) != 0)
        return false;
    i += 3;
    skipBlanks();
    if (n - i < 2 || p[i] != '0' || p[i + 1] != 'x')
        return false;
    i += 2;
    skipBlanks();
    if (i < n && p[i] == '+')
        ++i;
    if (i + 1 < n && p[i] == '0' && (p[i + 1] == 'x' || p[i + 1] == 'X'))
        i += 2;
    uint64_t nValue = 0;
    int nDigits = 0;
    for (; i < n; ++i, ++nDigits) {
        int c = p[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            break;
        if (nValue <= 0xFFFFFFFFull)
            nValue = nValue * 16 + static_cast<uint64_t>(d);
    }
    if (nDigits == 0)
        return false;
    nVersion = nValue > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(nValue);
    return true;
}

inline uint32_t exchangeBits7And8(uint32_t v) {
    uint32_t nBit7 = (v >> 7) & 1;
    uint32_t nBit8 = (v >> 8) & 1;
    return (v & ~0x180u) | (nBit7 << 8) | (nBit8 << 7);
}

} // namespace hwVersion
