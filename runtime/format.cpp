// The runtime's bounded formatter and its length estimate, behind
// chVsprintf and the string's Format.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <langinfo.h>
#include <sys/types.h>

#include "_chString.h"
#include "kivBase.h"

// ---------------------------------------------------------------------------
// The formatter and its length estimate. Both read the format through one
// parser (readSpec), so they take every argument the same way: an estimate
// that read a different slot than the formatter would measure the wrong
// texts, or follow a number as a pointer.
//
// The grammar is C's: flags (- + space # 0 ' I), a width (digits or *), a
// precision (. then digits or *), one size (hh h l ll L q j z Z t), the
// conversion. Added for this interface: "I64" is a 64-bit size, 'N' is an
// ignored size, and %S, %ls, %lS, %C, %lc, %lC take 16-bit text and
// characters, written as UTF-8. What the estimate cannot count is refused
// (reported, nothing written): positional arguments, %E, %a, %A, unknown
// conversions, a format ending inside a conversion.

namespace {

const char* const kSource = "_chString";

enum fmtSize { SZ_NONE, SZ_CHAR, SZ_SHORT, SZ_LONG, SZ_LONGLONG, SZ_INTMAX, SZ_SIZE, SZ_PTRDIFF, SZ_LONGDOUBLE };

enum fmtFlag {
    FL_MINUS = 1,
    FL_PLUS = 2,
    FL_SPACE = 4,
    FL_HASH = 8,
    FL_ZERO = 16,
    FL_GROUP = 32,   // '
    FL_DIGITS = 64,  // I: the locale's digits
};

struct fmtSpec {
    unsigned nFlags;
    int nHashes;    // '#' flags given (the estimate counts each)
    int nWidth;     // >= 0
    int nPrecision; // -1: none
    fmtSize eSize;
    bool bI64;
    bool bWide;     // 16-bit text or character
    char cType;
    union {
        long long i;
        unsigned long long u;
        double d;
        long double ld;
        const void* p;
    } v;
};

const int kMaxField = INT_MAX / 4;

int readDecimal(const char*& p) {
    long long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        if (n > kMaxField)
            n = kMaxField;
        ++p;
    }
    return static_cast<int>(n);
}

int clampStar(int n) { return n < -kMaxField ? -kMaxField : (n > kMaxField ? kMaxField : n); }

bool isSizeLetter(char c) {
    return c == 'h' || c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 'Z' || c == 't';
}

enum specResult { SPEC_OK, SPEC_REFUSED };

// Reads the conversion that follows a '%' at p, with its arguments; p ends
// after it. SPEC_REFUSED leaves the arguments in no defined state.
specResult readSpec(const char*& p, va_list* pArgs, fmtSpec& s) {
    // Locals until the end: the struct's fields are written once.
    unsigned nFlags = 0;
    fmtSize eSize = SZ_NONE;
    s.nHashes = 0;
    s.nWidth = 0;
    s.nPrecision = -1;
    s.bI64 = false;
    s.bWide = false;
    s.v.u = 0;
    for (;; ++p) {
        switch (*p) {
        case '-': nFlags |= FL_MINUS; continue;
        case '+': nFlags |= FL_PLUS; continue;
        case ' ': nFlags |= FL_SPACE; continue;
        case '#': nFlags |= FL_HASH; ++s.nHashes; continue;
        case '0': nFlags |= FL_ZERO; continue;
        case '\'': nFlags |= FL_GROUP; continue;
        case 'I':
            if (p[1] == '6' && p[2] == '4')
                break; // the size, read below
            nFlags |= FL_DIGITS;
            continue;
        default: break;
        }
        break;
    }
    if (*p == '*') {
        ++p;
        if (*p >= '0' && *p <= '9')
            return SPEC_REFUSED; // "*n$" or a star followed by digits
        int n = clampStar(va_arg(*pArgs, int));
        if (n < 0) {
            nFlags |= FL_MINUS;
            n = -n;
        }
        s.nWidth = n;
    } else if (*p >= '0' && *p <= '9') {
        s.nWidth = readDecimal(p);
        if (*p == '$')
            return SPEC_REFUSED; // positional
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            if (*p >= '0' && *p <= '9')
                return SPEC_REFUSED;
            int n = clampStar(va_arg(*pArgs, int));
            s.nPrecision = n < 0 ? -1 : n;
        } else {
            s.nPrecision = readDecimal(p);
        }
    }
    if (*p == 'N')
        ++p;
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
        s.bI64 = true;
        eSize = SZ_LONGLONG;
        p += 3;
    } else if (isSizeLetter(*p)) {
        char c = *p++;
        if (c == 'h' && *p == 'h') {
            eSize = SZ_CHAR;
            ++p;
        } else if (c == 'l' && *p == 'l') {
            eSize = SZ_LONGLONG;
            ++p;
        } else {
            eSize = c == 'h' ? SZ_SHORT : c == 'l' ? SZ_LONG : c == 'L' ? SZ_LONGDOUBLE : c == 'q' ? SZ_LONGLONG
                    : c == 'j' ? SZ_INTMAX : c == 't' ? SZ_PTRDIFF : SZ_SIZE;
        }
    }
    char cType = *p;
    if (cType == 0)
        return SPEC_REFUSED;
    ++p;
    s.nFlags = nFlags;
    s.eSize = eSize;
    s.cType = cType;
    switch (cType) {
    case '%':
        return SPEC_OK;
    case 'd': case 'i':
        switch (eSize) {
        case SZ_CHAR: s.v.i = static_cast<signed char>(va_arg(*pArgs, int)); break;
        case SZ_SHORT: s.v.i = static_cast<short>(va_arg(*pArgs, int)); break;
        case SZ_LONG: s.v.i = va_arg(*pArgs, long); break;
        case SZ_LONGLONG: case SZ_LONGDOUBLE: s.v.i = va_arg(*pArgs, long long); break;
        case SZ_INTMAX: s.v.i = va_arg(*pArgs, intmax_t); break;
        case SZ_SIZE: s.v.i = va_arg(*pArgs, ssize_t); break;
        case SZ_PTRDIFF: s.v.i = va_arg(*pArgs, ptrdiff_t); break;
        default: s.v.i = va_arg(*pArgs, int); break;
        }
        return SPEC_OK;
    case 'o': case 'u': case 'x': case 'X':
        switch (eSize) {
        case SZ_CHAR: s.v.u = static_cast<unsigned char>(va_arg(*pArgs, unsigned)); break;
        case SZ_SHORT: s.v.u = static_cast<unsigned short>(va_arg(*pArgs, unsigned)); break;
        case SZ_LONG: s.v.u = va_arg(*pArgs, unsigned long); break;
        case SZ_LONGLONG: case SZ_LONGDOUBLE: s.v.u = va_arg(*pArgs, unsigned long long); break;
        case SZ_INTMAX: s.v.u = va_arg(*pArgs, uintmax_t); break;
        case SZ_SIZE: s.v.u = va_arg(*pArgs, size_t); break;
        case SZ_PTRDIFF: s.v.u = static_cast<size_t>(va_arg(*pArgs, ptrdiff_t)); break;
        default: s.v.u = va_arg(*pArgs, unsigned); break;
        }
        return SPEC_OK;
    case 'e': case 'f': case 'F': case 'g': case 'G':
        if (eSize == SZ_LONGDOUBLE)
            s.v.ld = va_arg(*pArgs, long double);
        else
            s.v.d = va_arg(*pArgs, double);
        return SPEC_OK;
    case 'c': case 'C':
        // 'C' and 'lc' are a 16-bit character, passed as an int.
        s.bWide = (cType == 'C' && eSize != SZ_SHORT) || (cType == 'c' && eSize == SZ_LONG);
        s.v.i = va_arg(*pArgs, int);
        return SPEC_OK;
    case 's': case 'S':
        s.bWide = (cType == 'S' && eSize != SZ_SHORT) || (cType == 's' && eSize == SZ_LONG);
        s.v.p = va_arg(*pArgs, const void*);
        return SPEC_OK;
    case 'p': case 'n':
        s.v.p = va_arg(*pArgs, void*);
        return SPEC_OK;
    default:
        return SPEC_REFUSED; // 'E', 'a', 'A', 'm', or no conversion at all
    }
}

// --- 16-bit text as UTF-8: pairs make one 4-byte character, a lone
// surrogate U+FFFD, as chW2UTF8 does.

int utf8Of(unsigned nCode, char* pOut) {
    if (nCode < 0x80) {
        pOut[0] = static_cast<char>(nCode);
        return 1;
    }
    if (nCode < 0x800) {
        pOut[0] = static_cast<char>(0xC0 | (nCode >> 6));
        pOut[1] = static_cast<char>(0x80 | (nCode & 0x3F));
        return 2;
    }
    if (nCode < 0x10000) {
        pOut[0] = static_cast<char>(0xE0 | (nCode >> 12));
        pOut[1] = static_cast<char>(0x80 | ((nCode >> 6) & 0x3F));
        pOut[2] = static_cast<char>(0x80 | (nCode & 0x3F));
        return 3;
    }
    pOut[0] = static_cast<char>(0xF0 | (nCode >> 18));
    pOut[1] = static_cast<char>(0x80 | ((nCode >> 12) & 0x3F));
    pOut[2] = static_cast<char>(0x80 | ((nCode >> 6) & 0x3F));
    pOut[3] = static_cast<char>(0x80 | (nCode & 0x3F));
    return 4;
}

// The code point at w (NUL-terminated), its length in units in nUnits.
unsigned codeAt(const unsigned short* w, int& nUnits) {
    unsigned c = w[0];
    nUnits = 1;
    if (c >= 0xD800 && c <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
        nUnits = 2;
        return 0x10000 + ((c - 0xD800) << 10) + (w[1] - 0xDC00);
    }
    return (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c;
}

inline int utf8Length(unsigned nCode) { return nCode < 0x80 ? 1 : nCode < 0x800 ? 2 : nCode < 0x10000 ? 3 : 4; }

// The UTF-8 bytes of a 16-bit text that fit in nMaxBytes (-1: all), whole
// characters only; nUnitsSeen gets the units read.
long long wideBytes(const unsigned short* w, int nMaxBytes, long long& nUnitsSeen) {
    long long nBytes = 0;
    nUnitsSeen = 0;
    while (*w) {
        int nUnits;
        int n = utf8Length(codeAt(w, nUnits));
        if (nMaxBytes >= 0 && nBytes + n > nMaxBytes)
            break;
        nBytes += n;
        nUnitsSeen += nUnits;
        w += nUnits;
    }
    return nBytes;
}

// --- The estimate

long long maxLL(long long a, long long b) { return a > b ? a : b; }

// Bytes that the locale may put in place of one digit, a grouping mark and
// the decimal point. Read only for the items that need them.
struct localeBounds {
    long long nDigit, nGroup, nPoint;
};

localeBounds boundsOf(const fmtSpec& s) {
    localeBounds b = {1, 0, 1};
    if (s.nFlags & FL_DIGITS)
        b.nDigit = static_cast<long long>(MB_CUR_MAX);
    if (s.nFlags & FL_GROUP)
        b.nGroup = static_cast<long long>(strlen(nl_langinfo(THOUSEP)));
    b.nPoint = static_cast<long long>(strlen(nl_langinfo(RADIXCHAR)));
    if (b.nPoint < 1)
        b.nPoint = 1;
    return b;
}

// An upper bound of the item's length. Where the counts of the string's
// own rules fall short of what the C library writes (a sign beside a
// precision's digits, grouping marks, the longest doubles), the larger
// count wins, so the text is never cut.
long long itemEstimate(const fmtSpec& s) {
    long long nWidth = s.nWidth;
    long long nPrec = s.nPrecision < 0 ? 0 : s.nPrecision;
    long long nItem = 2LL * s.nHashes;
    switch (s.cType) {
    case '%':
        return 1;
    case 'c': case 'C':
        return nItem + maxLL(s.bWide ? 3 : 2, nWidth);
    case 's': case 'S': {
        long long nLength;
        if (s.v.p == nullptr) {
            nLength = 6;
        } else if (s.bWide) {
            long long nUnits = 0;
            long long nBytes = wideBytes(static_cast<const unsigned short*>(s.v.p), s.nPrecision, nUnits);
            nLength = maxLL((nUnits < 1 ? 1 : nUnits) * 2, nBytes);
        } else {
            // bounded by the precision: the text need not end in a NUL
            const char* t = static_cast<const char*>(s.v.p);
            size_t n = s.nPrecision >= 0 ? strnlen(t, static_cast<size_t>(s.nPrecision)) : strlen(t);
            nLength = n < 1 ? 1 : static_cast<long long>(n);
        }
        if (s.nPrecision >= 0 && nLength > s.nPrecision)
            nLength = s.nPrecision;
        return nItem + maxLL(nLength, nWidth);
    }
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
        nItem += maxLL(32, nWidth + nPrec);
        if (!(s.nFlags & (FL_GROUP | FL_DIGITS)) && s.nPrecision < 31 && nWidth <= 32)
            return nItem; // 22 octal digits, a sign and a prefix fit in 32
        localeBounds b = boundsOf(s);
        long long nDigits = maxLL(nPrec, 22);
        return maxLL(nItem, maxLL(nWidth, 2 + nDigits * (b.nDigit + b.nGroup)));
    }
    case 'e': case 'f': case 'F': case 'g': case 'G': {
        bool bFixed = s.cType == 'f' || s.cType == 'F';
        if (bFixed)
            nItem += maxLL(maxLL(128, nPrec + 312), nWidth);
        else
            nItem += maxLL(128, nWidth + nPrec);
        localeBounds b = boundsOf(s);
        long long nFraction = s.nPrecision < 0 ? 6 : s.nPrecision;
        long long nWhole = s.eSize == SZ_LONGDOUBLE ? LDBL_MAX_10_EXP + 1 : DBL_MAX_10_EXP + 1;
        long long nBody;
        if (bFixed)
            nBody = 1 + nWhole * (b.nDigit + b.nGroup) + b.nPoint + nFraction * b.nDigit;
        else if (s.cType == 'e')
            nBody = 1 + (1 + nFraction + 5) * b.nDigit + b.nPoint + 1;
        else // %g: significant digits, up to four leading zeros, an exponent
            nBody = 1 + (maxLL(nFraction, 1) + 5 + 5) * (b.nDigit + b.nGroup) + b.nPoint + 2;
        return maxLL(nItem, maxLL(nWidth, nBody));
    }
    case 'p': // as %#lx, with a sign when asked: "+0x" and the digits
        return maxLL(nItem + maxLL(32, nWidth + nPrec), maxLL(nWidth, 3 + maxLL(nPrec, 16)));
    default: // 'n'
        return nItem;
    }
}

// --- The formatter

struct outText {
    char* pBuffer;
    size_t nRoom;   // bytes that may be written, the NUL excluded
    size_t nTotal;  // bytes the whole text takes

    void put(const char* p, size_t n) {
        if (nTotal < nRoom)
            memcpy(pBuffer + nTotal, p, n < nRoom - nTotal ? n : nRoom - nTotal);
        nTotal += n;
    }
    void repeat(char c, size_t n) {
        if (nTotal < nRoom)
            memset(pBuffer + nTotal, c, n < nRoom - nTotal ? n : nRoom - nTotal);
        nTotal += n;
    }
    // The C library writes the item itself (floats, %p, the locale's digits).
    void putLibrary(const char* lpszSpec, const fmtSpec& s) {
        char* pAt = nTotal < nRoom ? pBuffer + nTotal : nullptr;
        size_t nLeft = nTotal < nRoom ? nRoom - nTotal + 1 : 0;
        char szByte[1];
        if (pAt == nullptr) {
            pAt = szByte;
            nLeft = 1;
        }
        int n;
        switch (s.cType) {
        case 'd': case 'i':
            n = snprintf(pAt, nLeft, lpszSpec, s.v.i);
            break;
        case 'o': case 'u': case 'x': case 'X':
            n = snprintf(pAt, nLeft, lpszSpec, s.v.u);
            break;
        case 'p':
            n = snprintf(pAt, nLeft, lpszSpec, s.v.p);
            break;
        default:
            n = s.eSize == SZ_LONGDOUBLE ? snprintf(pAt, nLeft, lpszSpec, s.v.ld)
                                         : snprintf(pAt, nLeft, lpszSpec, s.v.d);
            break;
        }
        if (n > 0)
            nTotal += static_cast<size_t>(n);
    }
};

// Pads to the width around nLength bytes written by body().
template <typename Body>
void padded(outText& o, const fmtSpec& s, size_t nLength, Body body) {
    size_t nPad = static_cast<size_t>(s.nWidth) > nLength ? static_cast<size_t>(s.nWidth) - nLength : 0;
    if (!(s.nFlags & FL_MINUS))
        o.repeat(' ', nPad);
    body();
    if (s.nFlags & FL_MINUS)
        o.repeat(' ', nPad);
}

// The spec again for the C library, widths and precisions as numbers.
void librarySpec(const fmtSpec& s, char (&szSpec)[48]) {
    char* q = szSpec;
    *q++ = '%';
    if (s.nFlags & FL_MINUS) *q++ = '-';
    if (s.nFlags & FL_PLUS) *q++ = '+';
    if (s.nFlags & FL_SPACE) *q++ = ' ';
    if (s.nFlags & FL_HASH) *q++ = '#';
    if (s.nFlags & FL_ZERO) *q++ = '0';
    if (s.nFlags & FL_GROUP) *q++ = '\'';
    if (s.nFlags & FL_DIGITS) *q++ = 'I';
    if (s.nWidth > 0)
        q += sprintf(q, "%d", s.nWidth);
    if (s.nPrecision >= 0)
        q += sprintf(q, ".%d", s.nPrecision);
    switch (s.cType) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        *q++ = 'l';
        *q++ = 'l';
        break;
    case 'p':
        break;
    default:
        if (s.eSize == SZ_LONGDOUBLE)
            *q++ = 'L';
        break;
    }
    *q++ = s.cType;
    *q = 0;
}

void putInteger(outText& o, const fmtSpec& s) {
    if (s.nFlags & (FL_GROUP | FL_DIGITS)) {
        char szSpec[48];
        librarySpec(s, szSpec);
        o.putLibrary(szSpec, s);
        return;
    }
    bool bSigned = s.cType == 'd' || s.cType == 'i';
    unsigned long long nMag = s.v.u;
    bool bNegative = false;
    if (bSigned && s.v.i < 0) {
        bNegative = true;
        nMag = 0ULL - s.v.u;
    }
    unsigned nBase = s.cType == 'o' ? 8 : (s.cType == 'x' || s.cType == 'X') ? 16 : 10;
    const char* lpszDigits = s.cType == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char aDigits[24];
    char* pEnd = aDigits + sizeof aDigits;
    char* pDigits = pEnd;
    if (!(nMag == 0 && s.nPrecision == 0)) {
        // constant divisors: the compiler multiplies instead of dividing
        if (nBase == 10) {
            if (nMag <= 0xFFFFFFFFull) {
                for (uint32_t n = static_cast<uint32_t>(nMag);; n /= 10) {
                    *--pDigits = static_cast<char>('0' + n % 10);
                    if (n < 10)
                        break;
                }
            } else {
                for (unsigned long long n = nMag;; n /= 10) {
                    *--pDigits = static_cast<char>('0' + n % 10);
                    if (n < 10)
                        break;
                }
            }
        } else {
            unsigned nShift = nBase == 16 ? 4 : 3;
            unsigned long long n = nMag;
            do {
                *--pDigits = lpszDigits[n & (nBase - 1)];
                n >>= nShift;
            } while (n);
        }
    }
    int nDigits = static_cast<int>(pEnd - pDigits);
    long long nZeros = s.nPrecision > nDigits ? s.nPrecision - nDigits : 0;
    if (s.cType == 'o' && (s.nFlags & FL_HASH) && nZeros == 0 && (nDigits == 0 || pDigits[0] != '0'))
        nZeros = 1;
    char szPrefix[3];
    size_t nPrefix = 0;
    if (bSigned) {
        if (bNegative)
            szPrefix[nPrefix++] = '-';
        else if (s.nFlags & FL_PLUS)
            szPrefix[nPrefix++] = '+';
        else if (s.nFlags & FL_SPACE)
            szPrefix[nPrefix++] = ' ';
    } else if (nBase == 16 && (s.nFlags & FL_HASH) && nMag != 0) {
        szPrefix[nPrefix++] = '0';
        szPrefix[nPrefix++] = s.cType;
    }
    size_t nLength = nPrefix + static_cast<size_t>(nZeros) + static_cast<size_t>(nDigits);
    if ((s.nFlags & FL_ZERO) && !(s.nFlags & FL_MINUS) && s.nPrecision < 0 &&
        static_cast<size_t>(s.nWidth) > nLength) {
        nZeros += static_cast<long long>(s.nWidth - nLength);
        nLength = static_cast<size_t>(s.nWidth);
    }
    padded(o, s, nLength, [&] {
        o.put(szPrefix, nPrefix);
        o.repeat('0', static_cast<size_t>(nZeros));
        o.put(pDigits, static_cast<size_t>(nDigits));
    });
}

void putWideText(outText& o, const fmtSpec& s, const unsigned short* w) {
    long long nUnits = 0;
    long long nBytes = wideBytes(w, s.nPrecision, nUnits);
    padded(o, s, static_cast<size_t>(nBytes), [&] {
        char aChar[4];
        for (const unsigned short* q = w; q < w + nUnits;) {
            int nUsed;
            o.put(aChar, static_cast<size_t>(utf8Of(codeAt(q, nUsed), aChar)));
            q += nUsed;
        }
    });
}

void putItem(outText& o, const fmtSpec& s) {
    switch (s.cType) {
    case '%':
        o.put("%", 1);
        return;
    case 'c': case 'C': {
        char aChar[4];
        size_t n = 1;
        if (s.bWide) {
            unsigned nUnit = static_cast<unsigned short>(s.v.i);
            n = static_cast<size_t>(utf8Of(nUnit >= 0xD800 && nUnit <= 0xDFFF ? 0xFFFD : nUnit, aChar));
        } else {
            aChar[0] = static_cast<char>(static_cast<unsigned char>(s.v.i));
        }
        padded(o, s, n, [&] { o.put(aChar, n); });
        return;
    }
    case 's': case 'S': {
        if (s.v.p == nullptr) {
            // as the C library: "(null)" unless the precision leaves no room for it
            size_t n = s.nPrecision < 0 || s.nPrecision >= 6 ? 6 : 0;
            padded(o, s, n, [&] { o.put("(null)", n); });
        } else if (s.bWide) {
            putWideText(o, s, static_cast<const unsigned short*>(s.v.p));
        } else {
            const char* t = static_cast<const char*>(s.v.p);
            size_t n = s.nPrecision >= 0 ? strnlen(t, static_cast<size_t>(s.nPrecision)) : strlen(t);
            padded(o, s, n, [&] { o.put(t, n); });
        }
        return;
    }
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        putInteger(o, s);
        return;
    case 'n': {
        void* p = const_cast<void*>(s.v.p);
        if (p == nullptr)
            return;
        long long n = static_cast<long long>(o.nTotal);
        switch (s.eSize) {
        case SZ_CHAR: *static_cast<signed char*>(p) = static_cast<signed char>(n); break;
        case SZ_SHORT: *static_cast<short*>(p) = static_cast<short>(n); break;
        case SZ_LONG: *static_cast<long*>(p) = static_cast<long>(n); break;
        case SZ_LONGLONG: case SZ_LONGDOUBLE: *static_cast<long long*>(p) = n; break;
        case SZ_INTMAX: *static_cast<intmax_t*>(p) = n; break;
        case SZ_SIZE: *static_cast<size_t*>(p) = static_cast<size_t>(n); break;
        case SZ_PTRDIFF: *static_cast<ptrdiff_t*>(p) = static_cast<ptrdiff_t>(n); break;
        default: *static_cast<int*>(p) = static_cast<int>(n); break;
        }
        return;
    }
    default: { // floats and %p
        char szSpec[48];
        librarySpec(s, szSpec);
        o.putLibrary(szSpec, s);
        return;
    }
    }
}

void reportRefused(int nLine) { kivErrorMessage(false, kSource, nLine, "FALSE"); }

// One walk of the format: writes into o when given, sums the estimate into
// *pnEstimate when given. False, reported, for a refused format.
bool walkFormat(const char* lpszFormat, va_list args, outText* o, long long* pnEstimate) {
    va_list walk;
    va_copy(walk, args);
    long long nTotal = 0;
    bool bRefused = false;
    for (const char* p = lpszFormat; *p;) {
        if (*p != '%') {
            // no byte is a lead byte in this runtime: one per character
            const char* q = strchr(p, '%');
            size_t n = q ? static_cast<size_t>(q - p) : strlen(p);
            if (o)
                o->put(p, n);
            nTotal += static_cast<long long>(n);
            p += n;
        } else {
            ++p;
            fmtSpec s;
            if (readSpec(p, &walk, s) != SPEC_OK) {
                bRefused = true;
                break;
            }
            if (o)
                putItem(*o, s);
            if (pnEstimate) {
                if (s.bI64)
                    kivErrorMessage(false, kSource, __LINE__, "FALSE"); // not a size of the C library
                nTotal += itemEstimate(s);
            }
        }
        if (nTotal > INT_MAX / 2)
            nTotal = INT_MAX / 2;
    }
    va_end(walk);
    if (bRefused) {
        reportRefused(__LINE__);
        return false;
    }
    if (pnEstimate)
        *pnEstimate = nTotal;
    return true;
}

} // namespace

int chVsprintf(char* lpszBuffer, int nSize, const char* lpszFormat, va_list args) {
    if (lpszBuffer == nullptr || nSize < 1 || lpszFormat == nullptr)
        return -1;
    outText o = {lpszBuffer, static_cast<size_t>(nSize) - 1, 0};
    if (!walkFormat(lpszFormat, args, &o, nullptr)) {
        lpszBuffer[0] = 0;
        return -1;
    }
    size_t n = o.nTotal < o.nRoom ? o.nTotal : o.nRoom;
    lpszBuffer[n] = 0;
    return static_cast<int>(n);
}

int KIV_StringHelper::chGetFormattedLength(const char* lpszFormat, va_list args) {
    if (!kivErrorMessage(lpszFormat != NULL, kSource, __LINE__, "lpszFormat != NULL"))
        return 0;
    long long nEstimate = 0;
    return walkFormat(lpszFormat, args, nullptr, &nEstimate) ? static_cast<int>(nEstimate) : -1;
}

int KIV_StringHelper::chFormatAndEstimate(char* lpszBuffer, int nSize, const char* lpszFormat, va_list args,
                                          int* pnEstimate) {
    *pnEstimate = 0;
    if (!kivErrorMessage(lpszFormat != NULL, kSource, __LINE__, "lpszFormat != NULL"))
        return 0;
    outText o = {lpszBuffer, static_cast<size_t>(nSize) - 1, 0};
    long long nEstimate = 0;
    if (!walkFormat(lpszFormat, args, &o, &nEstimate)) {
        *pnEstimate = -1;
        return -1;
    }
    *pnEstimate = static_cast<int>(nEstimate);
    return o.nTotal > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(o.nTotal);
}
