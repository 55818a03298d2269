// The runtime's core: the trace sink behind every check and trace, the
// character classes, the bounded formatter and its length estimate.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "_chString.h"
#include "kivBase.h"

const char szNULL[4] = {0, 0, 0, 0};
const unsigned short wszNULL[2] = {0, 0};

// ---------------------------------------------------------------------------
// Trace sink

namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
kivTraceSinkFn g_pfnSink = nullptr;
void* g_pSinkContext = nullptr;

int readTraceLevel() {
    const char* s = getenv("PHONEBASE_TRACE");
    if (s == nullptr || *s == 0)
        return 2;
    char* end = nullptr;
    long n = strtol(s, &end, 10);
    if (end == s)
        return 2;
    return static_cast<int>(n < 0 ? 0 : (n > 99 ? 99 : n));
}

void stderrSink(const kivTraceRecord& r) {
    switch (r.nKind) {
    case KIV_TRACE_ERROR:
        fprintf(stderr, "check failed: %s(%d): %s\n", r.lpszFile ? r.lpszFile : "?", r.nLine, r.lpszText);
        break;
    case KIV_TRACE_WARNING:
        fprintf(stderr, "warning: %s(%d): %s\n", r.lpszFile ? r.lpszFile : "?", r.nLine, r.lpszText);
        break;
    default: {
        if (r.nLevel > kivTraceLevel())
            return;
        size_t n = strlen(r.lpszText);
        fprintf(stderr, "%s%s", r.lpszText, (n > 0 && r.lpszText[n - 1] == '\n') ? "" : "\n");
        break;
    }
    }
}

void deliver(const kivTraceRecord& r) {
    int savedErrno = errno; // reporting must not disturb the caller's errno
    {
        std::lock_guard<std::mutex> g(sinkMutex());
        if (g_pfnSink)
            g_pfnSink(g_pSinkContext, r);
        else
            stderrSink(r);
    }
    errno = savedErrno;
}

void deliverFormatted(int nKind, int nLevel, const char* lpszFormat, va_list args) {
    char buffer[2048];
    int n = chVsprintf(buffer, sizeof buffer, lpszFormat, args);
    if (n < 0)
        buffer[0] = 0;
    kivTraceRecord r{nKind, nLevel, nullptr, 0, buffer};
    deliver(r);
}

} // namespace

void kivSetTraceSink(kivTraceSinkFn pfnSink, void* pContext) {
    std::lock_guard<std::mutex> g(sinkMutex());
    g_pfnSink = pfnSink;
    g_pSinkContext = pContext;
}

int kivTraceLevel() {
    static const int nLevel = readTraceLevel();
    return nLevel;
}

bool kivErrorMessage(bool bCondition, const char* lpszFile, int nLine, const char* lpszText) {
    if (!bCondition) {
        kivTraceRecord r{KIV_TRACE_ERROR, 0, lpszFile, nLine, lpszText ? lpszText : ""};
        deliver(r);
    }
    return bCondition;
}

bool kivWarningMessage(bool bCondition, const char* lpszFile, int nLine, const char* lpszText) {
    if (!bCondition) {
        kivTraceRecord r{KIV_TRACE_WARNING, 0, lpszFile, nLine, lpszText ? lpszText : ""};
        deliver(r);
    }
    return bCondition;
}

void kivTraceV(int nLevel, const char* lpszFormat, va_list args) {
    deliverFormatted(KIV_TRACE_TRACE, nLevel, lpszFormat, args);
}

void kivTrace(int nLevel, const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    deliverFormatted(KIV_TRACE_TRACE, nLevel, lpszFormat, args);
    va_end(args);
}

void tracePrintf(const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    deliverFormatted(KIV_TRACE_PRINT, 3, lpszFormat, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Characters: see kivBase.h for why no byte is a lead or trail byte.

bool chIsLeadbyte(char) { return false; }
bool chIsTrailbyte(const char*, const char*) { return false; }
bool chIsWhiteSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool chIsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool chIsDigit(int c) { return c >= '0' && c <= '9'; }
int chUpper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
int chLower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

int chVsprintf(char* lpszBuffer, int nSize, const char* lpszFormat, va_list args) {
    if (lpszBuffer == nullptr || nSize < 1 || lpszFormat == nullptr)
        return -1;
    int n = vsnprintf(lpszBuffer, static_cast<size_t>(nSize), lpszFormat, args);
    if (n < 0) {
        lpszBuffer[0] = 0;
        return -1;
    }
    return n < nSize ? n : nSize - 1;
}

// ---------------------------------------------------------------------------
// The formatter's estimate. It must take every argument exactly as the
// formatter will, or the estimates of later items would read the wrong ones.

namespace {

const char* kFile = "_chString";

long long addClamped(long long a, long long b) {
    long long s = a + b;
    return s > INT_MAX / 2 ? INT_MAX / 2 : s;
}

// The value of a '*' width or precision, within readDecimal's bound.
int starValue(int n) {
    if (n < -(INT_MAX / 4))
        return -(INT_MAX / 4);
    return n > INT_MAX / 4 ? INT_MAX / 4 : n;
}

int readDecimal(const char*& p) {
    long long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        if (n > INT_MAX / 4)
            n = INT_MAX / 4;
        ++p;
    }
    return static_cast<int>(n);
}

} // namespace

int KIV_StringHelper::chGetFormattedLength(const char* lpszFormat, va_list args) {
    using namespace KIV_StringHelper;
    if (!kivErrorMessage(lpszFormat != NULL, kFile, __LINE__, "lpszFormat != NULL"))
        return 0;
    long long nTotal = 0;
    for (const char* p = lpszFormat; *p; ) {
        if (*p != '%') {
            if (chIsLeadbyte(*p) && p[1]) {
                nTotal = addClamped(nTotal, 2);
                p += 2;
            } else {
                nTotal = addClamped(nTotal, 1);
                ++p;
            }
            continue;
        }
        ++p;
        if (*p == '%') {
            nTotal = addClamped(nTotal, 1);
            ++p;
            continue;
        }
        long long nItem = 0;
        // A '*' width or precision enters the estimate with its value: left
        // out, "%*d" or "%.*s" would be cut short of the text it asks for.
        // A negative width means '-' and its size; a negative precision none.
        int nWidth = 0;
        // flags
        for (;; ++p) {
            if (*p == '#')
                nItem += 2;
            else if (*p == '*')
                nWidth = starValue(va_arg(args, int));
            else if (*p != '-' && *p != '+' && *p != '0' && *p != ' ')
                break;
        }
        if (*p >= '0' && *p <= '9')
            nWidth = readDecimal(p);
        if (nWidth < 0)
            nWidth = -nWidth;
        kivErrorMessage(nWidth >= 0, kFile, __LINE__, "nWidth >= 0");
        int nPrecision = 0;
        bool bPrecision = false;
        if (*p == '.') {
            ++p;
            bPrecision = true;
            if (*p == '*') {
                nPrecision = starValue(va_arg(args, int));
                ++p;
                if (nPrecision < 0) {
                    nPrecision = 0;
                    bPrecision = false;
                }
            } else {
                nPrecision = readDecimal(p);
            }
            kivErrorMessage(nPrecision >= 0, kFile, __LINE__, "nPrecision >= 0");
        }
        // size prefixes
        enum { SIZE_NONE, SIZE_SHORT, SIZE_LONG, SIZE_LONGLONG, SIZE_I64, SIZE_PTR, SIZE_LONGDOUBLE } eSize = SIZE_NONE;
        for (bool bMore = true; bMore;) {
            switch (*p) {
            case 'I':
                if (p[1] == '6' && p[2] == '4') {
                    kivErrorMessage(false, kFile, __LINE__, "FALSE");
                    eSize = SIZE_I64;
                    p += 3;
                } else {
                    bMore = false;
                }
                break;
            case 'h': eSize = SIZE_SHORT; ++p; break;
            case 'l': eSize = (eSize == SIZE_LONG) ? SIZE_LONGLONG : SIZE_LONG; ++p; break;
            case 'q': eSize = SIZE_LONGLONG; ++p; break;
            case 'z': case 'j': case 't': eSize = SIZE_PTR; ++p; break;
            case 'L': eSize = SIZE_LONGDOUBLE; ++p; break;
            // 'F' is no prefix to the C library's formatter but the upper-case
            // 'f': skipping it would leave its double for the next item.
            case 'N': ++p; break;
            default: bMore = false; break;
            }
        }
        char cType = *p;
        if (cType == 0)
            break;
        ++p;
        switch (cType) {
        case 'c':
        case 'C':
            (void)va_arg(args, int);
            nItem += std::max(2, nWidth); // a padded character is not cut
            break;
        case 's':
        case 'S': {
            bool bWide = (cType == 'S' && eSize != SIZE_SHORT) || (cType == 's' && eSize == SIZE_LONG);
            long long nLength;
            if (bWide) {
                const unsigned short* w = va_arg(args, const unsigned short*);
                if (w == nullptr) {
                    nLength = 6;
                } else {
                    int n = 0;
                    while ((!bPrecision || n < nPrecision) && w[n])
                        ++n;
                    nLength = (n < 1 ? 1 : n) * 2LL;
                }
            } else {
                const char* s = va_arg(args, const char*);
                if (s == nullptr) {
                    nLength = 6;
                } else {
                    // bounded by the precision: the text need not end in a NUL
                    size_t n = bPrecision ? strnlen(s, static_cast<size_t>(nPrecision)) : strlen(s);
                    nLength = n < 1 ? 1 : static_cast<long long>(n);
                }
            }
            if (bPrecision && nLength > nPrecision)
                nLength = nPrecision;
            if (nLength < nWidth)
                nLength = nWidth;
            nItem += nLength;
            break;
        }
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
            if (eSize == SIZE_I64 || eSize == SIZE_LONGLONG)
                (void)va_arg(args, long long);
            else if (eSize == SIZE_LONG)
                (void)va_arg(args, long);
            else if (eSize == SIZE_PTR)
                (void)va_arg(args, size_t);
            else
                (void)va_arg(args, int);
            nItem += std::max<long long>(32, static_cast<long long>(nWidth) + nPrecision);
            break;
        case 'e': case 'g': case 'G': case 'E': case 'f': case 'F': case 'a': case 'A':
            if (eSize == SIZE_LONGDOUBLE)
                (void)va_arg(args, long double);
            else
                (void)va_arg(args, double);
            // 'f' counts its width too, or a wide field would be cut.
            if (cType == 'f' || cType == 'F')
                nItem += std::max<long long>(std::max<long long>(128, nPrecision + 312LL), nWidth);
            else if (cType == 'e' || cType == 'g' || cType == 'G')
                nItem += std::max<long long>(128, static_cast<long long>(nWidth) + nPrecision);
            else
                kivErrorMessage(false, kFile, __LINE__, "FALSE"); // 'E', 'a': no estimate
            break;
        case 'p':
            (void)va_arg(args, void*);
            nItem += std::max<long long>(32, static_cast<long long>(nWidth) + nPrecision);
            break;
        case 'n':
            (void)va_arg(args, void*);
            break;
        default:
            kivErrorMessage(false, kFile, __LINE__, "FALSE");
            break;
        }
        nTotal = addClamped(nTotal, nItem);
    }
    return static_cast<int>(nTotal);
}
