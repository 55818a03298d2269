// chTime and the clipped 2-D block copy.

// chTime counts to 2106, beyond a 32-bit time_t; the interface carries no
// time_t, so this file alone may use the 64-bit one.
#define _TIME_BITS 64
#include "kivTypes.h"
#include "kivClock.h"

#include <cstring>
#include <ctime>

// ---------------------------------------------------------------------------
// chTime

chTime::chTime(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond, int nDST) : m_uTime(0) {
    if (nYear < 1970 || nYear > 2106 || nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > 31 || nHour < 0 ||
        nHour > 23 || nMinute < 0 || nMinute > 59 || nSecond < 0 || nSecond > 60)
        return;
    struct tm tmLocal;
    memset(&tmLocal, 0, sizeof(tmLocal));
    tmLocal.tm_year = nYear - 1900;
    tmLocal.tm_mon = nMonth - 1;
    tmLocal.tm_mday = nDay;
    tmLocal.tm_hour = nHour;
    tmLocal.tm_min = nMinute;
    tmLocal.tm_sec = nSecond;
    tmLocal.tm_isdst = nDST < 0 ? -1 : nDST > 0 ? 1 : 0;
    time_t t = mktime(&tmLocal);
    // mktime gives -1 for a moment it cannot represent (also 1969-12-31
    // 23:59:59 UTC, which is out of range here anyway).
    if (t == (time_t)-1)
        return;
    int64_t nSeconds = (int64_t)t;
    if (nSeconds < 0 || nSeconds > (int64_t)UINT32_MAX)
        return;
    m_uTime = (uint32_t)nSeconds;
}

chTime chTime::GetCurrentTime() {
    int64_t nNow = static_cast<int64_t>(kivTime()); // the phone's clock, set or not
    if (nNow < 0)
        nNow = 0;
    return chTime((uint32_t)nNow);
}

static KIV_StringHelper::chStringA formatTime(uint32_t uTime, const char* lpszFormat, bool bLocal) {
    KIV_StringHelper::chStringA sText;
    if (lpszFormat == NULL || lpszFormat[0] == '\0')
        return sText;
    time_t t = (time_t)uTime;
    struct tm tmParts;
    if ((bLocal ? localtime_r(&t, &tmParts) : gmtime_r(&t, &tmParts)) == NULL)
        return sText;
    char szBuffer[1024];
    size_t n = strftime(szBuffer, sizeof(szBuffer), lpszFormat, &tmParts);
    if (n > 0)
        sText.CopyTextFrom(szBuffer, (int)n);
    return sText;
}

KIV_StringHelper::chStringA chTime::Format(const char* lpszFormat) const {
    return formatTime(m_uTime, lpszFormat, true);
}

KIV_StringHelper::chStringA chTime::FormatGmt(const char* lpszFormat) const {
    return formatTime(m_uTime, lpszFormat, false);
}

// ---------------------------------------------------------------------------
// 2-D copy

bool kivMemcpy2D(void* pDst, int nDstPitch, const chSize& dstSize, const chPoint& dstPoint, const void* pSrc,
                 int nSrcPitch, const chSize& srcSize) {
    if (pDst == NULL || pSrc == NULL || dstSize.cx < 0 || dstSize.cy < 0 || srcSize.cx < 0 || srcSize.cy < 0 ||
        nDstPitch < dstSize.cx || nSrcPitch < srcSize.cx)
        return false;
    // 64-bit arithmetic: a point near INT_MIN or INT_MAX must not wrap into
    // the destination.
    int64_t nLeft = dstPoint.x, nTop = dstPoint.y;
    int64_t nRight = nLeft + srcSize.cx, nBottom = nTop + srcSize.cy;
    int64_t nClipLeft = nLeft < 0 ? 0 : nLeft;
    int64_t nClipTop = nTop < 0 ? 0 : nTop;
    int64_t nClipRight = nRight > dstSize.cx ? dstSize.cx : nRight;
    int64_t nClipBottom = nBottom > dstSize.cy ? dstSize.cy : nBottom;
    if (nClipRight <= nClipLeft || nClipBottom <= nClipTop)
        return true;

    size_t nRowBytes = (size_t)(nClipRight - nClipLeft);
    int64_t nRows = nClipBottom - nClipTop;
    unsigned char* pDstRow = (unsigned char*)pDst + (size_t)nClipTop * (size_t)nDstPitch + (size_t)nClipLeft;
    const unsigned char* pSrcRow = (const unsigned char*)pSrc + (size_t)(nClipTop - nTop) * (size_t)nSrcPitch +
                                   (size_t)(nClipLeft - nLeft);
    if ((uintptr_t)pDstRow > (uintptr_t)pSrcRow) {
        // The destination may lie below the source in one buffer: go
        // bottom-up so no source row is overwritten before it is read.
        for (int64_t i = nRows - 1; i >= 0; i--)
            memmove(pDstRow + (size_t)i * (size_t)nDstPitch, pSrcRow + (size_t)i * (size_t)nSrcPitch, nRowBytes);
    } else {
        for (int64_t i = 0; i < nRows; i++)
            memmove(pDstRow + (size_t)i * (size_t)nDstPitch, pSrcRow + (size_t)i * (size_t)nSrcPitch, nRowBytes);
    }
    return true;
}
