// Small value types of the runtime: time, geometry, byte order and the
// clipped 2-D block copy that drawing uses.
#pragma once

#include "kivBase.h"
#include "_chString.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// chTime: seconds since 1970-01-01 00:00:00 UTC as an unsigned 32-bit count
// (good until 2106), stored as its 4 bytes in host order; files keep those
// bytes as they are. Default-constructed it is 0, the epoch.
class KIV_API chTime {
public:
    chTime() : m_uTime(0) {}
    explicit chTime(uint32_t uSeconds) : m_uTime(uSeconds) {}
    // A local time of the process's time zone (TZ); nDST as mktime's
    // tm_isdst: -1 lets the zone decide, 0 standard time, 1 summer time.
    // Out-of-range fields, or a moment outside the 32-bit range, give 0.
    chTime(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond, int nDST = -1);

    static chTime GetCurrentTime();
    uint32_t GetTime() const { return m_uTime; }

    // strftime patterns, in local time and in UTC; empty when the pattern
    // is null or the text would exceed 1023 bytes.
    KIV_StringHelper::chStringA Format(const char* lpszFormat) const;
    KIV_StringHelper::chStringA FormatGmt(const char* lpszFormat) const;

    bool operator==(const chTime& other) const { return m_uTime == other.m_uTime; }
    bool operator!=(const chTime& other) const { return m_uTime != other.m_uTime; }
    bool operator<(const chTime& other) const { return m_uTime < other.m_uTime; }

private:
    uint32_t m_uTime;
};
static_assert(sizeof(chTime) == 4, "chTime is 4 bytes in files");

// ---------------------------------------------------------------------------
// Geometry. A rectangle includes left and top and excludes right and bottom.

struct chPoint {
    int x;
    int y;
    chPoint() : x(0), y(0) {}
    chPoint(int nX, int nY) : x(nX), y(nY) {}
    bool operator==(const chPoint& o) const { return x == o.x && y == o.y; }
    bool operator!=(const chPoint& o) const { return !(*this == o); }
};

struct chSize {
    int cx;
    int cy;
    chSize() : cx(0), cy(0) {}
    chSize(int nCX, int nCY) : cx(nCX), cy(nCY) {}
    bool operator==(const chSize& o) const { return cx == o.cx && cy == o.cy; }
    bool operator!=(const chSize& o) const { return !(*this == o); }
};

struct chRect {
    int left;
    int top;
    int right;
    int bottom;
    chRect() : left(0), top(0), right(0), bottom(0) {}
    chRect(int nLeft, int nTop, int nRight, int nBottom) : left(nLeft), top(nTop), right(nRight), bottom(nBottom) {}
    chRect(const chPoint& pt, const chSize& size)
        : left(pt.x), top(pt.y), right(pt.x + size.cx), bottom(pt.y + size.cy) {}

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    chSize Size() const { return chSize(Width(), Height()); }
    chPoint TopLeft() const { return chPoint(left, top); }
    // Empty when it holds no pixel (also when inverted).
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool PtInRect(const chPoint& pt) const { return pt.x >= left && pt.x < right && pt.y >= top && pt.y < bottom; }
    void OffsetRect(int dx, int dy) {
        left += dx;
        right += dx;
        top += dy;
        bottom += dy;
    }
    // The overlap of this and other; (0, 0, 0, 0) when they do not overlap.
    chRect Intersect(const chRect& other) const {
        chRect r(left > other.left ? left : other.left, top > other.top ? top : other.top,
                 right < other.right ? right : other.right, bottom < other.bottom ? bottom : other.bottom);
        return r.IsEmpty() ? chRect() : r;
    }
    // this := the overlap of a and b; true when not empty.
    bool IntersectRect(const chRect& a, const chRect& b) {
        *this = a.Intersect(b);
        return !IsEmpty();
    }
    bool operator==(const chRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    bool operator!=(const chRect& o) const { return !(*this == o); }
};

// ---------------------------------------------------------------------------
// Byte order: host to big-endian and back (the same swap).

inline uint16_t chHost2BE(uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap16(v);
#else
    return v;
#endif
}
inline uint32_t chHost2BE(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}
inline int16_t chHost2BE(int16_t v) { return (int16_t)chHost2BE((uint16_t)v); }
inline int32_t chHost2BE(int32_t v) { return (int32_t)chHost2BE((uint32_t)v); }
template <typename T> inline T chBE2Host(T v) { return chHost2BE(v); }

// ---------------------------------------------------------------------------
// Copies a block of srcSize.cx bytes by srcSize.cy rows (rows nSrcPitch bytes
// apart) into a destination of dstSize.cx bytes by dstSize.cy rows (rows
// nDstPitch apart), its top-left at dstPoint (x in bytes, y in rows). The
// block is clipped to the destination: no byte outside it is written,
// whatever the point. Rows may overlap (copied as memmove does, bottom-up
// when the destination lies below the source). False for null pointers,
// negative sizes or a pitch smaller than its row; true otherwise, also when
// nothing is visible.
KIV_API bool kivMemcpy2D(void* pDst, int nDstPitch, const chSize& dstSize, const chPoint& dstPoint,
                         const void* pSrc, int nSrcPitch, const chSize& srcSize);
