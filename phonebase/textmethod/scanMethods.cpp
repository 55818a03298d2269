// sscanf and fscanf over a format that a script wrote.
#include <cstdio>
#include <cstring>

#include "kivFile.h"
#include "kivText.h"
#include "textmethod/builtinMethods.h"
#include "textmethod/methodCheck.h"

using namespace KIV_StringHelper;
using KIV_FileHelper::chFileStdio;

// ---------------------------------------------------------------------------
// sscanf and fscanf. The format comes from a script, so it is checked before
// the C library sees it. Accepted: ordinary characters, white space, "%%",
// conversions suppressed with '*' (any width and length modifier, not %n),
// and exactly one storing conversion, which must store text into the
// buffer: %s, %[...] or %c, with an optional width and no length modifier,
// 'm' flag or "n$" position. Its width is bounded to 1023 (and %s or %[
// without one get 1023), so the 1024-byte buffer cannot overflow. Anything
// else (%n, %d, two storing conversions, none) is refused.

namespace {

const int SCAN_BUFFER = 1024;

// The conversion at p (just after '%'), scanned up to its last character:
// sets bStores, the width (-1 when absent) and the spans around the width.
// False when it is not a conversion the methods accept.
bool scanConversion(const char*& p, chStringA& sOut, bool& bStores) {
    bool bSuppressed = false;
    if (*p == '*') {
        bSuppressed = true;
        ++p;
    }
    const char* pWidth = p;
    long long nWidth = -1;
    while (*p >= '0' && *p <= '9') {
        nWidth = (nWidth < 0 ? 0 : nWidth) * 10 + (*p - '0');
        if (nWidth > 100000)
            nWidth = 100000;
        ++p;
    }
    if (*p == '$')
        return false; // positional arguments name arguments we do not pass
    const char* pAfterWidth = p;
    bool bModifier = false;
    while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 't' ||
           *p == 'm') {
        if (*p == 'm')
            return false; // allocates, and stores a pointer
        bModifier = true;
        ++p;
    }
    char c = *p;
    if (c == 0 || c == 'n')
        return false;
    if (c == '[') {
        ++p;
        if (*p == '^')
            ++p;
        if (*p == ']')
            ++p;
        while (*p && *p != ']')
            ++p;
        if (*p == 0)
            return false;
    } else if (!strchr("diouxXaAeEfFgGscp", c)) {
        return false;
    }
    const char* pEnd = p + 1;
    if (bSuppressed) {
        bStores = false;
        sOut.AppendTextFrom(pWidth - 2, static_cast<int>(pEnd - (pWidth - 2)));
        p = pEnd;
        return true;
    }
    if (bModifier || !(c == 's' || c == 'c' || c == '[') || nWidth == 0)
        return false;
    bStores = true;
    if (nWidth < 0)
        nWidth = c == 'c' ? 1 : SCAN_BUFFER - 1;
    if (nWidth > SCAN_BUFFER - 1)
        nWidth = SCAN_BUFFER - 1;
    sOut << "%" << toString(static_cast<int>(nWidth));
    sOut.AppendTextFrom(pAfterWidth, static_cast<int>(pEnd - pAfterWidth));
    p = pEnd;
    return true;
}

// The format with its one storing conversion bounded; false to refuse it.
bool boundScanFormat(const char* lpszFormat, chStringA& sOut) {
    sOut.Clear();
    int nStoring = 0;
    const char* p = lpszFormat;
    while (*p) {
        if (*p != '%') {
            const char* pRun = p;
            while (*p && *p != '%')
                ++p;
            sOut.AppendTextFrom(pRun, static_cast<int>(p - pRun));
            continue;
        }
        ++p;
        if (*p == '%') {
            sOut << "%%";
            ++p;
            continue;
        }
        bool bStores = false;
        if (!scanConversion(p, sOut, bStores))
            return false;
        if (bStores && ++nStoring > 1)
            return false;
    }
    return nStoring == 1;
}

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

chStringA methodSscanf(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 2))
        return chStringA();
    chStringA sFormat;
    if (!boundScanFormat(objParams[1], sFormat))
        return chStringA();
    char szBuffer[SCAN_BUFFER] = {}; // zeroed: %c stores no NUL
    if (sscanf(objParams[0], sFormat, szBuffer) != 1)
        return chStringA();
    return chStringA(szBuffer);
}

chStringA methodFscanf(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 2))
        return chStringA();
    chStringA sFormat;
    if (!boundScanFormat(objParams[1], sFormat))
        return chStringA();
    // The C library's fscanf over a stream whose bytes come from the
    // runtime's file class: the scan reads exactly what a stream would.
    KIV_FileHelper::chFileStdio file;
    if (!file.Open(objParams[0], KIV_FileHelper::chFileStdio::modeRead))
        return chStringA();
    cookie_io_functions_t io = {};
    io.read = [](void* pCookie, char* pBuffer, size_t nBytes) -> ssize_t {
        int nWant = nBytes > (1u << 30) ? (1 << 30) : static_cast<int>(nBytes);
        return static_cast<KIV_FileHelper::chFileStdio*>(pCookie)->Read(pBuffer, 1, nWant);
    };
    FILE* pStream = fopencookie(&file, "r", io);
    if (pStream == nullptr)
        return chStringA();
    char szBuffer[SCAN_BUFFER] = {};
    if (fscanf(pStream, sFormat, szBuffer) != 1)
        szBuffer[0] = 0;
    fclose(pStream);
    return chStringA(szBuffer);
}

#pragma GCC diagnostic pop
