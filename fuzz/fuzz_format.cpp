// The formatter and its length estimate: for any format, both read the same
// arguments, refuse the same formats, and the text is never longer than the
// estimate (so FormatV never cuts it).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "_chString.h"

namespace {

// Every argument but the doubles is this buffer: a text, a 16-bit text and
// a number alike.
alignas(16) unsigned short s_aText[64] = {'a', 0x4E2D, 0xD800, 'b', 0};

int estimateOf(const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    int n = KIV_StringHelper::chGetFormattedLength(lpszFormat, args);
    va_end(args);
    return n;
}

int formatInto(char* lpszBuffer, int nSize, const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    int n = chVsprintf(lpszBuffer, nSize, lpszFormat, args);
    va_end(args);
    return n;
}

chStringA formatString(const char* lpszFormat, ...) {
    chStringA s;
    va_list args;
    va_start(args, lpszFormat);
    s.FormatV(lpszFormat, args);
    va_end(args);
    return s;
}

} // namespace

// Doubles first, so the floating-point registers that %f and the like read
// hold the same values in each of the calls compared.
#define ARGS8 p, p, p, p, p, p, p, p
#define ARGS24 -1.5, 2e300, 3.25, -0.0, 1e-310, 6.0, 7.5, 8e8, ARGS8, ARGS8, ARGS8

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200)
        return 0;
    std::string sFormat(reinterpret_cast<const char*>(data), size);
    sFormat.resize(strlen(sFormat.c_str()));
    // At most 3 arguments a conversion and 24 given; no '*' (its value would
    // be an address), no %n (it would change the text the others read), no
    // widths or precisions that ask for megabytes.
    int nPercent = 0, nDigits = 0;
    for (char c : sFormat) {
        nPercent += c == '%';
        if (c == '*' || c == 'n' || nPercent > 8)
            return 0;
        nDigits = (c >= '0' && c <= '9') ? nDigits + 1 : 0;
        if (nDigits > 4)
            return 0;
    }
    const char* f = sFormat.c_str();
    const void* p = s_aText;
    static char aFull[1 << 20];
    int nEstimate = estimateOf(f, ARGS24);
    int nFull = formatInto(aFull, sizeof aFull, f, ARGS24);
    if (nEstimate < 0) {
        if (nFull != -1 || aFull[0] != 0)
            abort(); // refused by one, not by the other
        if (!formatString(f, ARGS24).IsEmpty())
            abort();
        return 0;
    }
    if (nFull < 0 || nFull > nEstimate)
        abort(); // the text would be cut
    chStringA s = formatString(f, ARGS24);
    if (s.GetLength() != nFull || memcmp(static_cast<const char*>(s), aFull, static_cast<size_t>(nFull)) != 0)
        abort();
    // A short buffer holds the text's beginning, terminated.
    char aShort[8];
    int nShort = formatInto(aShort, sizeof aShort, f, ARGS24);
    if (nShort != (nFull < 7 ? nFull : 7) || memcmp(aShort, aFull, static_cast<size_t>(nShort)) != 0 ||
        aShort[nShort] != 0)
        abort();
    return 0;
}
