// Value types: chTime's count and local-time fields, rectangles, byte order,
// and the clipped 2-D copy (no byte outside the destination, ever).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kivTypes.h"

namespace {

// Sets TZ for one test and restores it.
struct ZoneScope {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. bHad
    // keeps a TZ that was set but empty apart from one that was not set. tzset makes the C library
    // take up the new zone.
    explicit ZoneScope(const char* lpszZone) {
        if (const char* p = getenv("TZ")) {
            sOld = p;
            bHad = true;
        }
        setenv("TZ", lpszZone, 1);
        tzset();
    }
    // Needs tzset again after the variable is restored, or later tests could still run in this
    // zone.
    ~ZoneScope() {
        if (bHad)
            setenv("TZ", sOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string sOld;
    bool bHad = false;
};

} // namespace

TEST(Time, CountsUtcSecondsFromLocalFields) {
    static_assert(sizeof(chTime) == 4, "4 bytes in files");
    EXPECT_EQ(chTime().GetTime(), 0u);
    {
        ZoneScope utc("UTC0");
        chTime t(2020, 1, 1, 0, 0, 0, -1);
        // 2020-01-01 is 18262 days after the epoch: 50 * 365 plus 12 leap days, times 86400
        // seconds.
        EXPECT_EQ(t.GetTime(), 1577836800u);
        EXPECT_STREQ(t.Format("%Y-%m-%d %H:%M:%S"), "2020-01-01 00:00:00");
        // A 32-bit signed time_t ends in 2038 and cannot hold these dates. 06:28:15 is count
        // 4294967295, the last that fits; a second later gives 0, the same value as refused
        // fields.
        if (sizeof(time_t) > 4) {
            EXPECT_EQ(chTime(2106, 2, 7, 6, 28, 15).GetTime(), UINT32_MAX);
            EXPECT_EQ(chTime(2106, 2, 7, 6, 28, 16).GetTime(), 0u); // past the 32-bit count
            EXPECT_STREQ(chTime(UINT32_MAX).FormatGmt("%Y"), "2106");
        }
    }
    {
        // One hour east of UTC: local midnight is 23:00 UTC the day before.
        ZoneScope east("XYZ-1");
        // POSIX zone strings count hours west of UTC, so the minus sign puts this zone to the
        // east.
        chTime t(2020, 1, 1, 0, 0, 0, -1);
        EXPECT_EQ(t.GetTime(), 1577836800u - 3600u);
        EXPECT_STREQ(t.Format("%Y-%m-%d %H:%M:%S"), "2020-01-01 00:00:00");
        EXPECT_STREQ(t.FormatGmt("%Y-%m-%d %H:%M:%S"), "2019-12-31 23:00:00");
    }
}

TEST(Time, RefusesFieldsOutOfRange) {
    ZoneScope utc("UTC0");
    // Year, month, day, hour, minute, second. Rows after the first break one field each, and the
    // count must be 0 instead of a date rolled over into the next month or day.
    const int aBad[][6] = {
        {1969, 12, 31, 23, 59, 59}, // before the epoch
        {2020, 0, 1, 0, 0, 0},      {2020, 13, 1, 0, 0, 0}, {2020, 1, 0, 0, 0, 0},
        {2020, 1, 32, 0, 0, 0},     {2020, 1, 1, 24, 0, 0}, {2020, 1, 1, 0, 60, 0},
        {2020, 1, 1, 0, 0, 61},     {-5, 1, 1, 0, 0, 0},
    };
    for (const auto& f : aBad)
        EXPECT_EQ(chTime(f[0], f[1], f[2], f[3], f[4], f[5], -1).GetTime(), 0u) << f[0] << "-" << f[1] << "-" << f[2];
    EXPECT_STREQ(chTime(5).Format(nullptr), "");
    EXPECT_STREQ(chTime(5).Format(""), "");
    EXPECT_GT(chTime::GetCurrentTime().GetTime(), 1577836800u);
}

TEST(Geometry, RectHelpers) {
    struct {
        // Where nothing overlaps, the result must equal a default rectangle, not an empty one at
        // some position. For the touching pair, left is max(0, 10) = 10 and right is min(10, 20) =
        // 10, which leaves no width.
        chRect a, b, overlap;
    } cases[] = {
        {{0, 0, 10, 10}, {5, 5, 20, 20}, {5, 5, 10, 10}},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, {}},       // touching edges do not overlap
        {{0, 0, 10, 10}, {-5, -5, 3, 100}, {0, 0, 3, 10}},
        {{0, 0, 10, 10}, {8, 2, 4, 6}, {}},          // inverted
        {{2, 3, 4, 5}, {0, 0, 100, 100}, {2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.Intersect(c.b), c.overlap);
        EXPECT_EQ(c.b.Intersect(c.a), c.overlap);
        chRect r;
        EXPECT_EQ(r.IntersectRect(c.a, c.b), !c.overlap.IsEmpty());
    }
    chRect r(1, 2, 11, 7);
    EXPECT_EQ(r.Width(), 10);
    EXPECT_EQ(r.Height(), 5);
    EXPECT_FALSE(r.IsEmpty());
    EXPECT_TRUE(chRect(3, 3, 3, 9).IsEmpty());
    EXPECT_TRUE(r.PtInRect(chPoint(1, 2)));
    EXPECT_FALSE(r.PtInRect(chPoint(11, 2))); // right edge excluded
    // Moves (1, 2, 11, 7) to (0, 0, 10, 5), which is also what the point and size constructor
    // makes of a 10 by 5 rectangle.
    r.OffsetRect(-1, -2);
    EXPECT_EQ(r, chRect(chPoint(0, 0), chSize(10, 5)));
}

TEST(Geometry, Host2BEGivesBigEndianBytes) {
    uint16_t u16 = chHost2BE((uint16_t)0x1234);
    uint32_t u32 = chHost2BE((uint32_t)0x12345678u);
    // Looking at the bytes in memory makes the checks hold on little-endian and big-endian hosts
    // alike.
    unsigned char b[4];
    memcpy(b, &u16, 2);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    memcpy(b, &u32, 4);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[3], 0x78);
    EXPECT_EQ(chBE2Host(chHost2BE(-2)), -2);
    EXPECT_EQ(chHost2BE((int16_t)1), (int16_t)chHost2BE((uint16_t)1));
}

// The destination: 10 bytes by 6 rows inside rows of 12 bytes, with guard
// bytes around the buffer. Only the 10 x 6 area may change.
TEST(Copy2D, ClipsToTheDestinationWhateverThePoint) {
    const int W = 10, H = 6, PITCH = 12, GUARD = 64;
    // The source has 4 used bytes in rows of 5. The fifth of each row, values 5, 10 and 15, must
    // not reach the destination.
    const int SW = 4, SH = 3, SPITCH = 5;
    unsigned char aSrc[SPITCH * SH];
    for (int i = 0; i < SPITCH * SH; i++)
        aSrc[i] = (unsigned char)(i + 1);

    // Points inside, across each edge, just past each edge, and at the ends of int, where adding
    // the source size to the point in int would overflow.
    const chPoint aPoints[] = {
        {0, 0},       {3, 2},       {8, 4},      {-2, -1},    {-3, 5},          {-4, 0},
        {10, 0},      {0, 6},       {0, -3},     {9, -2},     {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX},
        {INT_MAX - 1, 0}, {INT_MIN + 1, 2}, {6, 3},
    };
    for (const chPoint& pt : aPoints) {
        std::vector<unsigned char> aBuf(GUARD + PITCH * H + GUARD, 0xee);
        unsigned char* pDst = aBuf.data() + GUARD;
        // Succeeds even when the clipped area is empty.
        ASSERT_TRUE(kivMemcpy2D(pDst, PITCH, chSize(W, H), pt, aSrc, SPITCH, chSize(SW, SH)));
        for (int i = 0; i < (int)aBuf.size(); i++) {
            int nOff = i - GUARD;
            unsigned char nExpect = 0xee;
            if (nOff >= 0 && nOff < PITCH * H) {
                // 64 bits, because subtracting INT_MIN from a small int would overflow. For point
                // (8, 4), offset 69 is x = 9, y = 5, so sx = 1, sy = 1 and the byte is aSrc[6] =
                // 7.
                int64_t x = nOff % PITCH, y = nOff / PITCH;
                int64_t sx = x - pt.x, sy = y - pt.y;
                if (x < W && sx >= 0 && sx < SW && sy >= 0 && sy < SH)
                    nExpect = aSrc[sy * SPITCH + sx];
            }
            ASSERT_EQ(aBuf[i], nExpect) << "point (" << pt.x << ", " << pt.y << ") byte " << nOff;
        }
    }
}

TEST(Copy2D, RefusesBadArgumentsAndHandlesOverlap) {
    unsigned char aBuf[16];
    memset(aBuf, 7, sizeof(aBuf));
    unsigned char aSrc[4] = {1, 2, 3, 4};
    EXPECT_FALSE(kivMemcpy2D(nullptr, 4, chSize(4, 4), chPoint(), aSrc, 4, chSize(4, 1)));
    EXPECT_FALSE(kivMemcpy2D(aBuf, 4, chSize(4, 4), chPoint(), nullptr, 4, chSize(4, 1)));
    EXPECT_FALSE(kivMemcpy2D(aBuf, 3, chSize(4, 4), chPoint(), aSrc, 4, chSize(4, 1))); // pitch < row
    EXPECT_FALSE(kivMemcpy2D(aBuf, 4, chSize(4, 4), chPoint(), aSrc, 2, chSize(4, 1)));
    EXPECT_FALSE(kivMemcpy2D(aBuf, 4, chSize(-1, 4), chPoint(), aSrc, 4, chSize(4, 1)));
    EXPECT_FALSE(kivMemcpy2D(aBuf, 4, chSize(4, 4), chPoint(), aSrc, 4, chSize(4, -1)));
    // A refused call must not have written anything before it returned.
    for (unsigned char b : aBuf)
        ASSERT_EQ(b, 7);

    // Within one buffer of 4 rows "abcd" ... "mnop".
    struct {
        // Each case needs its own copy order. One row down has to start at the bottom, or "abcd"
        // would fill all the rows; one row up has to start at the top. One byte right overlaps
        // within a row, where a plain forward copy would turn "abcd" into "aaaa".
        const char* why;
        int srcRow;
        chPoint to;
        chSize size;
        const char* expect;
    } cases[] = {
        {"one row down", 0, {0, 1}, {4, 3}, "abcdabcdefghijkl"},
        {"one row up", 1, {0, 0}, {4, 3}, "efghijklmnopmnop"},
        {"one byte right", 0, {1, 0}, {3, 4}, "aabceefgiijkmmno"},
    };
    for (const auto& c : cases) {
        // The 17th byte is the terminator, outside the 4 x 4 area, so the result can be compared
        // as a string.
        char s[17] = "abcdefghijklmnop";
        ASSERT_TRUE(kivMemcpy2D(s, 4, chSize(4, 4), c.to, s + c.srcRow * 4, 4, c.size));
        EXPECT_STREQ(s, c.expect) << c.why;
    }
}
