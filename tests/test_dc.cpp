// Drawing contexts: clipping of fills, copies and text at every edge,
// overlapping copies, placement by draw type, and contexts without pixels.
// Memory contexts come from the heap, so under ASan any write past a
// context's pixels fails the test.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "dotScreen.h"
#include "fontFixture.h"
#include "phoneRoot.h"
#include "traceCapture.h"

using namespace fontFixture;

namespace {

// A context with every pixel 0 (shown as '.').
struct blankDC : iMemoryDC {
    blankDC(int cx, int cy) : iMemoryDC(chSize(cx, cy)) { FillSolidRect(chRect(0, 0, cx, cy), 0); }
};

// The expected picture of a cx x cy context after drawing a w x h white
// block at (x, y), clipped to clip: worked out pixel by pixel.
std::string expectBlock(int cx, int cy, const chRect& clip, int64_t x, int64_t y, int64_t w, int64_t h) {
    std::string out;
    for (int py = 0; py < cy; ++py) {
        for (int px = 0; px < cx; ++px) {
            bool in = px >= x && px < x + w && py >= y && py < y + h && clip.PtInRect(chPoint(px, py));
            out += in ? '#' : '.';
        }
        out += '\n';
    }
    return out;
}

} // namespace

TEST(DrawingContext, FillIsClipped) {
    const struct {
        chRect clip;
        chRect fill;
    } cases[] = {
        {{0, 0, 6, 5}, {-3, -3, 2, 2}},       // off the top-left corner
        {{0, 0, 6, 5}, {4, 3, 100, 100}},     // off the bottom-right
        {{1, 1, 4, 4}, {0, 0, 6, 5}},         // the clip rectangle limits it
        {{0, 0, 6, 5}, {7, 0, 9, 5}},         // wholly off-screen
        {{0, 0, 6, 5}, {4, 4, 2, 2}},         // negative size
        {{0, 0, 6, 5}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fill.left << "," << c.fill.top << "," << c.fill.right << ","
                                          << c.fill.bottom);
        blankDC dc(6, 5);
        dc.SetClipRect(c.clip);
        dc.FillSolidRect(c.fill, 0xFFFF);
        int64_t w = c.fill.right > c.fill.left ? static_cast<int64_t>(c.fill.right) - c.fill.left : 0;
        int64_t h = c.fill.bottom > c.fill.top ? static_cast<int64_t>(c.fill.bottom) - c.fill.top : 0;
        EXPECT_EQ(picture(dc), expectBlock(6, 5, c.clip, c.fill.left, c.fill.top, w, h));
    }
}

TEST(DrawingContext, CopyIsClippedToSourceAndDestination) {
    // A 10 x 10 source whose pixel value is its position.
    iMemoryDC src(chSize(10, 10));
    for (int i = 0; i < 100; ++i)
        src.m_pBufferData[i] = static_cast<fbPixel>(i + 1);
    blankDC dst(8, 8);
    EXPECT_TRUE(iDC::dcCopyRect(src, chRect(0, 0, 10, 10), dst, chPoint(-5, -5)));
    // The lower-right 5 x 5 of the source lands at (0, 0).
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(dst.m_pBufferData[y * 8 + x], x < 5 && y < 5 ? (y + 5) * 10 + (x + 5) + 1 : 0) << x << "," << y;

    // A source rectangle reaching outside the source copies only what the
    // source holds; the destination's clip limits the rest.
    blankDC clipped(8, 8);
    clipped.SetClipRect(chRect(0, 0, 3, 8));
    iDC::dcCopyRect(src, chRect(8, -2, 14, 2), clipped, chPoint(0, 0));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            int expected = (x < 2 && y >= 2 && y < 4) ? (y - 2) * 10 + 8 + x + 1 : 0;
            EXPECT_EQ(clipped.m_pBufferData[y * 8 + x], expected) << x << "," << y;
        }

    // Points at the ends of the int range copy nothing and wrap nowhere.
    for (chPoint p : {chPoint(INT_MIN, INT_MIN), chPoint(INT_MAX, INT_MAX), chPoint(INT_MAX, 0)}) {
        blankDC far(4, 4);
        iDC::dcCopyRect(src, chRect(0, 0, 10, 10), far, p);
        EXPECT_EQ(picture(far), expectBlock(4, 4, chRect(0, 0, 4, 4), 0, 0, 0, 0));
    }
    blankDC far(4, 4);
    iDC::dcCopyRect(src, chRect(INT_MIN, INT_MIN, INT_MAX, INT_MAX), far, chPoint(0, 0));
    EXPECT_EQ(picture(far), expectBlock(4, 4, chRect(0, 0, 4, 4), 0, 0, 0, 0));
}

TEST(DrawingContext, OverlappingCopyWithinOneContext) {
    for (int dy : {1, -1}) {
        iMemoryDC dc(chSize(4, 6));
        for (int i = 0; i < 24; ++i)
            dc.m_pBufferData[i] = static_cast<fbPixel>(i / 4 + 1); // row number + 1
        iDC::dcCopyRect(dc, chRect(0, 1, 4, 5), dc, chPoint(0, 1 + dy));
        std::vector<int> rows;
        for (int y = 0; y < 6; ++y)
            rows.push_back(dc.m_pBufferData[y * 4]);
        if (dy == 1)
            EXPECT_EQ(rows, (std::vector<int>{1, 2, 2, 3, 4, 5})); // moved down without smearing
        else
            EXPECT_EQ(rows, (std::vector<int>{2, 3, 4, 5, 5, 6}));
    }
}

TEST(DrawingContext, TopLeftByDrawType) {
    const struct {
        unsigned int type;
        chSize size;
        chPoint expected;
    } cases[] = {
        {0x1 | 0x4, {31, 10}, {35, 5}},
        {0x2 | 0x8, {31, 10}, {69, 10}},
        {0x0, {31, 10}, {0, 0}},
        {0x1 | 0x2, {31, 10}, {35, 0}},     // centring wins over the right edge
        {0x4 | 0x8, {31, 10}, {0, 5}},
        {0x1, {95, 10}, {3, 0}},            // dx 5: the extra pixel goes left
        {0x1 | 0x4, {110, 30}, {-5, -5}},   // larger than the rectangle
        {0x2, {110, 30}, {-10, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(iDC::GetTopleftByDrawType(chRect(0, 0, 100, 20), c.size, c.type), c.expected);
    }
}

TEST(DrawingContext, ClipRectStaysInsideTheContext) {
    blankDC dc(6, 5);
    dc.SetClipRect(chRect(-10, 2, 100, 100));
    EXPECT_EQ(dc.m_rcClip, chRect(0, 2, 6, 5));
    dc.SetClipRect(chRect(10, 10, 20, 20));
    EXPECT_TRUE(dc.m_rcClip.IsEmpty());
    dc.ClearClipRect();
    EXPECT_EQ(dc.m_rcClip, chRect(0, 0, 6, 5));
}

TEST(DrawingContext, TextIsClippedAtEveryEdge) {
    PhoneRoot root;
    // 'A' 3 x 4 all set, 'a' 2 x 2 all set, '?' 1 x 3: text "Aa" is 5 wide
    // and 4 high, 'a' bottom-aligned at rows 2..3.
    root.write("/t.dob", range('?', '?', {block(1, 3)}) + range('A', 'A', {block(3, 4)}) +
                             range('a', 'a', {block(2, 2)}));
    pixelFont font;
    ASSERT_TRUE(font.LoadFontFromFile("/t.dob"));
    auto expectText = [](int cx, int cy, const chRect& clip, int x, int y) {
        std::string a = expectBlock(cx, cy, clip, x, y, 3, 4);
        std::string b = expectBlock(cx, cy, clip, static_cast<int64_t>(x) + 3, static_cast<int64_t>(y) + 2, 2, 2);
        for (size_t i = 0; i < a.size(); ++i)
            if (b[i] == '#')
                a[i] = '#';
        return a;
    };
    const chRect full(0, 0, 6, 5), inner(1, 1, 5, 4);
    const struct {
        chRect clip;
        chPoint at;
    } cases[] = {
        {full, {0, 0}},   {full, {-2, 0}},  {full, {4, 0}},  {full, {0, -3}}, {full, {0, 3}},
        {full, {-4, -3}}, {full, {5, 4}},   {full, {6, 0}},  {full, {0, 5}},  {full, {-5, 0}},
        {inner, {0, 0}},  {inner, {2, 1}},  {full, {INT_MIN, INT_MIN}}, {full, {INT_MAX, INT_MAX}},
        {full, {INT_MIN + 1, 0}},           {full, {0, INT_MAX - 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.at.x << "," << c.at.y);
        blankDC dc(6, 5);
        dc.SetClipRect(c.clip);
        EXPECT_TRUE(dc.TextOut("Aa", c.at, font));
        EXPECT_EQ(picture(dc), expectText(6, 5, c.clip, c.at.x, c.at.y));
    }
    // Placed in a rectangle: centred in 9 x 8 puts "Aa" (5 x 4) at (2, 2).
    blankDC dc(9, 8);
    EXPECT_TRUE(dc.DrawLineTextInRect(chRect(0, 0, 9, 8), "Aa", iDC::DT_HCENTER | iDC::DT_VCENTER, font));
    EXPECT_EQ(picture(dc), expectText(9, 8, chRect(0, 0, 9, 8), 2, 2));
    // A line break is drawn with its glyph ('?' here, 1 x 3 bottom-aligned),
    // not as a break.
    blankDC breaks(6, 5);
    breaks.TextOut("\nA", chPoint(0, 0), font);
    EXPECT_EQ(picture(breaks), ".###..\n####..\n####..\n####..\n......\n");
}

TEST(DrawingContext, ContextsWithoutPixels) {
    TraceCapture trace;
    iDC none;
    none.FillSolidRect(chRect(0, 0, 10, 10), 0xFFFF);
    EXPECT_TRUE(trace.checked("m_pBufferData != NULL"));
    iMemoryDC dc;
    EXPECT_FALSE(dc.CreateMemDC(chSize(-1, 5)));
    EXPECT_FALSE(dc.CreateMemDC(chSize(65536, 65536))); // more pixels than an int counts
    EXPECT_EQ(dc.m_pBufferData, nullptr);
    EXPECT_TRUE(dc.CreateMemDC(chSize(0, 16)));          // an empty glyph: no pixels, no failure
    EXPECT_EQ(dc.m_pBufferData, nullptr);
    iDC::dcCopyRect(dc, chRect(0, 0, 10, 10), dc, chPoint(0, 0));
    dc.DestroyMemDC();
    ASSERT_TRUE(dc.CreateMemDC(chSize(2, 2)));
    trace.clear();
    EXPECT_FALSE(dc.CreateMemDC(chSize(4, 4)));
    EXPECT_TRUE(trace.checked("m_pBufferData == NULL"));
    EXPECT_EQ(dc.m_size, chSize(2, 2));
}
