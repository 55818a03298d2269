// Pixel fonts: the file format bit by bit, damaged files, glyph lookup with
// its '?' stand-in, and measuring UTF-8 lines and blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "dotScreen.h"
#include "exportedSymbols.h"
#include "fontFixture.h"
#include "phoneRoot.h"
#include "traceCapture.h"

using namespace fontFixture;

namespace {

// '?' 4x6, 'A' 3x5, 'B' 2x4, 'C' 5x7: distinct widths and heights, so
// every sum below names its glyphs.
std::string questionRange() { return range('?', '?', {block(4, 6)}); }
std::string abcRange() { return range('A', 'C', {block(3, 5), block(2, 4), block(5, 7)}); }

bool load(PhoneRoot& root, pixelFont& font, const std::string& bytes) {
    root.write("/f.dob", bytes);
    return font.LoadFontFromFile("/f.dob");
}

chSize sizeOf(pixelCharGraphy* g) { return g ? g->GetSize() : chSize(-1, -1); }

// A glyph record of w x h pixels in a pattern of its own (seeded by n).
std::string patterned(int w, int h, unsigned n) {
    std::vector<std::string> rows(static_cast<size_t>(h), std::string(static_cast<size_t>(w), '.'));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (((static_cast<unsigned>(x * 7 + y * 13) + n) * 2654435761u >> 29) & 1)
                rows[static_cast<size_t>(y)][static_cast<size_t>(x)] = '#';
    return w * h == 0 ? std::string{static_cast<char>(w), static_cast<char>(h)} : glyph(rows);
}

// The same record's picture when read at once, as pixelCharGraphy does.
std::string eagerPicture(PhoneRoot& root, const std::string& record) {
    root.write("/g.bin", record);
    bitMemoryFile file;
    pixelCharGraphy g;
    if (!file.Open("/g.bin") || !g.LoadFromFile(file))
        return "unreadable";
    return picture(g);
}

// The first range of the list as it is now that holds the code.
pixelCharGraphy* firstHolder(pixelFont& font, uint16_t code) {
    for (auto it = font.m_listGraphySet.begin(); it != font.m_listGraphySet.end(); ++it)
        if (code >= it->m_nFirstCode && code <= it->m_nLastCode && code - it->m_nFirstCode < it->m_arrGraphy.GetSize())
            return it->m_arrGraphy.GetBuffer() + (code - it->m_nFirstCode);
    return nullptr;
}

} // namespace

TEST(PixelFont, GlyphBitsRunOnAcrossRows) {
    PhoneRoot root;
    // 5 x 3 = 15 bits in 2 bytes; row 1 starts at bit 5 of byte 0.
    std::string bytes = range('x', 'x', {std::string("\x05\x03", 2) + "\xA5\x5A"});
    pixelFont font;
    ASSERT_TRUE(load(root, font, bytes));
    pixelCharGraphy* g = font.GetCharGraphy('x');
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->GetSize(), chSize(5, 3));
    // 1010 0101 0101 1010: rows 10100, 10101, 01101 (last bit unused).
    EXPECT_EQ(picture(*g), "#.#..\n#.#.#\n.##.#\n");
}

TEST(PixelFont, RangesAndTheQuestionMarkStandIn) {
    PhoneRoot root;
    pixelFont font;
    // A second range repeats 'B' with another size: the first range wins.
    ASSERT_TRUE(load(root, font, abcRange() + questionRange() + range('B', 'B', {block(9, 9)})));
    EXPECT_EQ(font.m_listGraphySet.size(), 3);
    EXPECT_EQ(font.m_nLineHeight, 6);
    EXPECT_EQ(sizeOf(font.GetCharGraphy('A')), chSize(3, 5));
    EXPECT_EQ(sizeOf(font.GetCharGraphy('B')), chSize(2, 4));
    EXPECT_EQ(sizeOf(font.GetCharGraphy('C')), chSize(5, 7));
    EXPECT_EQ(font.GetCharGraphy('D'), font.GetCharGraphy('?'));
    EXPECT_EQ(font.GetCharGraphy(0x4E2D), font.GetCharGraphy('?'));
    pixelGraphySet& abc = font.m_listGraphySet.front();
    EXPECT_EQ(abc.m_nFirstCode, 'A');
    EXPECT_EQ(abc.m_nLastCode, 'C');
    EXPECT_EQ(abc.m_arrGraphy.GetSize(), 3);
    EXPECT_EQ(abc.FindGraphy('D'), nullptr);
    // A loaded glyph is white on black.
    EXPECT_EQ(picture(*font.GetCharGraphy('B')), "##\n##\n##\n##\n");
}

// The ranges are the program's to edit: lookups follow the list as it is
// now, never an index of the list as it was loaded.
TEST(PixelFont, LookupsFollowTheRangesAProgramEdits) {
    PhoneRoot root;
    pixelFont font;
    ASSERT_TRUE(load(root, font, abcRange() + questionRange()));

    // A range appended by hand is found.
    pixelGraphySet* pAdded = font.m_listGraphySet.alloc_insert(font.m_listGraphySet.end());
    ASSERT_NE(pAdded, nullptr);
    pAdded->m_nFirstCode = pAdded->m_nLastCode = 0x4E2D;
    ASSERT_TRUE(pAdded->m_arrGraphy.SetArraySize(1));
    ASSERT_TRUE(pAdded->m_arrGraphy.GetBuffer()->CreateMemDC(chSize(7, 7)));
    EXPECT_EQ(font.GetCharGraphy(0x4E2D), pAdded->m_arrGraphy.GetBuffer());

    // A range emptied or replaced in place gives no freed glyph.
    pixelGraphySet& abc = font.m_listGraphySet.front();
    abc.m_arrGraphy.RemoveAll();
    EXPECT_EQ(font.GetCharGraphy('A'), font.GetCharGraphy('?'));
    ASSERT_TRUE(abc.m_arrGraphy.SetArraySize(3));
    ASSERT_TRUE(abc.m_arrGraphy.GetBuffer()[1].CreateMemDC(chSize(8, 2)));
    EXPECT_EQ(sizeOf(font.GetCharGraphy('B')), chSize(8, 2));

    // Erased ranges are gone, and the same number of new ones (the list's
    // nodes reused) answer with their own glyphs.
    font.m_listGraphySet.erase(font.m_listGraphySet.begin());
    EXPECT_EQ(sizeOf(font.GetCharGraphy('?')), chSize(4, 6));
    font.m_listGraphySet.clear();
    TraceCapture trace;
    EXPECT_EQ(font.GetCharGraphy('A'), nullptr);
    EXPECT_TRUE(trace.checked("wWord != 0x003F"));
    for (int i = 0; i < 2; ++i) {
        pixelGraphySet* pSet = font.m_listGraphySet.alloc_insert(font.m_listGraphySet.end());
        pSet->m_nFirstCode = pSet->m_nLastCode = i == 0 ? 'A' : '?';
        ASSERT_TRUE(pSet->m_arrGraphy.SetArraySize(1));
        ASSERT_TRUE(pSet->m_arrGraphy.GetBuffer()->CreateMemDC(chSize(1 + i, 1)));
    }
    EXPECT_EQ(sizeOf(font.GetCharGraphy('A')), chSize(1, 1));
    EXPECT_EQ(sizeOf(font.GetCharGraphy('?')), chSize(2, 1));
    EXPECT_EQ(sizeOf(font.GetCharGraphy('B')), chSize(2, 1));

    // Loading again indexes what was loaded.
    ASSERT_TRUE(load(root, font, abcRange() + questionRange()));
    EXPECT_EQ(sizeOf(font.GetCharGraphy('C')), chSize(5, 7));
}

TEST(PixelFont, DamagedFilesKeepTheWholeRangesBeforeTheDamage) {
    PhoneRoot root;
    const std::string first = abcRange(), second = questionRange();
    const std::string bytes = first + second;
    pixelFont whole;
    ASSERT_TRUE(load(root, whole, bytes));
    // Cut at every length: the ranges wholly inside the cut are kept.
    for (size_t n = 1; n <= bytes.size(); ++n) {
        SCOPED_TRACE(n);
        pixelFont font;
        ASSERT_TRUE(load(root, font, bytes.substr(0, n)));
        int expected = n < first.size() ? 0 : n < bytes.size() ? 1 : 2;
        EXPECT_EQ(font.m_listGraphySet.size(), expected);
        // What is kept draws as the whole file does.
        if (expected > 0) {
            EXPECT_EQ(picture(*font.GetCharGraphy('C')), picture(*whole.GetCharGraphy('C')));
        }
    }

    struct {
        const char* what;
        std::string bytes;
        int ranges;
    } cases[] = {
        // A glyph claiming 255 x 255 pixels with a few bytes after it.
        {"glyph past the end", second + range('a', 'a', {std::string("\xFF\xFF", 2) + "abc"}), 1},
        // 65535 glyphs promised by a record of four bytes.
        {"range past the end", second + range(0x0000, 0xFFFE, {}), 1},
        {"stray byte at the end", second + "\x01", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pixelFont font;
        EXPECT_TRUE(load(root, font, c.bytes));
        EXPECT_EQ(font.m_listGraphySet.size(), c.ranges);
        EXPECT_NE(font.GetCharGraphy('?'), nullptr);
    }
}

// A loaded glyph has its size at once and its pixels from its first use,
// the same pixels as a glyph read at once, in the colours it then has.
TEST(PixelFont, GlyphPixelsAreMadeOnFirstUse) {
    PhoneRoot root;
    const std::pair<int, int> sizes[] = {{5, 3}, {0, 4}, {4, 0}, {1, 1}, {8, 16}, {16, 16}, {255, 3}, {7, 9}, {3, 255}};
    std::vector<std::string> records;
    for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i)
        records.push_back(patterned(sizes[i].first, sizes[i].second, i));
    pixelFont font;
    ASSERT_TRUE(load(root, font, questionRange() + range(0x100, static_cast<uint16_t>(0x100 + records.size() - 1), records)));
    pixelGraphySet& set = font.m_listGraphySet.back();
    ASSERT_EQ(set.m_arrGraphy.GetSize(), static_cast<int>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
        pixelCharGraphy& g = set.m_arrGraphy.GetBuffer()[i];
        EXPECT_EQ(g.GetSize(), chSize(sizes[i].first, sizes[i].second));
        EXPECT_EQ(g.m_pBufferData, nullptr);
    }
    // Measuring needs no pixels.
    EXPECT_EQ(font.GetPixelSizeOfLineText("\xC4\x80\xC4\x84", -1), chSize(5 + 8, 16));
    EXPECT_EQ(set.m_arrGraphy.GetBuffer()[0].m_pBufferData, nullptr);
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        pixelCharGraphy* g = i % 2 ? set.FindGraphy(static_cast<uint16_t>(0x100 + i)) : font.GetCharGraphy(static_cast<uint16_t>(0x100 + i));
        ASSERT_EQ(g, set.m_arrGraphy.GetBuffer() + i);
        EXPECT_EQ(g->m_pBufferData == nullptr, sizes[i].first * sizes[i].second == 0);
        if (g->m_pBufferData != nullptr) {
            EXPECT_EQ(picture(*g), eagerPicture(root, records[i]));
        }
    }

    // Drawing makes only what it draws, white on black as the load would
    // have made it: colours set after the load, before the first use, do
    // not reach the pixels (else the picture would depend on what was
    // drawn first).
    pixelFont other;
    const std::string recB = patterned(3, 4, 7), recC = patterned(4, 3, 8);
    ASSERT_TRUE(load(root, other, range('A', 'C', {block(3, 5), recB, recC}) + questionRange()));
    pixelCharGraphy& b = other.m_listGraphySet.front().m_arrGraphy.GetBuffer()[1];
    pixelCharGraphy& c = other.m_listGraphySet.front().m_arrGraphy.GetBuffer()[2];
    b.m_clrForeground = 0x1234;
    b.m_clrBackground = 0x4321;
    c.m_clrBackground = 0x4321;
    iMemoryDC dc(chSize(12, 8));
    EXPECT_TRUE(dc.TextOut("B", chPoint(0, 0), other));
    EXPECT_EQ(picture(b), eagerPicture(root, recB));
    EXPECT_EQ(picture(*other.m_listGraphySet.front().FindGraphy('C')), eagerPicture(root, recC));
    EXPECT_EQ(other.m_listGraphySet.front().m_arrGraphy.GetBuffer()[0].m_pBufferData, nullptr);
}

// However many sizes a font has (the kept sizes are packed by their
// count, and beyond 256 kept whole), every glyph finds its own bitmap.
TEST(PixelFont, EveryGlyphFindsItsBitmapWhateverTheSizes) {
    PhoneRoot root;
    for (int nSizes : {1, 2, 3, 5, 17, 300}) {
        SCOPED_TRACE(nSizes);
        std::vector<std::string> records;
        for (int i = 0; i < 300; ++i) {
            int n = i % nSizes;
            records.push_back(patterned(1 + n % 250, 1 + n / 250, static_cast<unsigned>(i)));
        }
        pixelFont font;
        ASSERT_TRUE(load(root, font, questionRange() + range(0x3000, 0x3000 + 299, records)));
        for (int i = 299; i >= 0; i -= 7) {
            SCOPED_TRACE(i);
            EXPECT_EQ(picture(*font.GetCharGraphy(static_cast<uint16_t>(0x3000 + i))), eagerPicture(root, records[static_cast<size_t>(i)]));
        }
    }
}

// Glyphs a program changes before their first use are left as it made
// them, and the glyphs after them still find their own bitmaps.
TEST(PixelFont, GlyphsAProgramChangesKeepTheirNeighbours) {
    PhoneRoot root;
    std::vector<std::string> records;
    for (unsigned i = 0; i < 70; ++i) // more than one checkpoint of glyphs
        records.push_back(patterned(3 + static_cast<int>(i % 5), 4 + static_cast<int>(i % 3), i));
    pixelFont font;
    ASSERT_TRUE(load(root, font, questionRange() + range(0x200, 0x200 + 69, records)));
    pixelCharGraphy* glyphs = font.m_listGraphySet.back().m_arrGraphy.GetBuffer();
    glyphs[0].DestroyMemDC();                        // gone: stays without pixels
    glyphs[1].DestroyMemDC();
    ASSERT_TRUE(glyphs[1].CreateMemDC(chSize(2, 2))); // the program's own
    glyphs[1].FillSolidRect(chRect(0, 0, 2, 2), 0x0F0F);
    glyphs[65].m_size = chSize(1, 1);                // resized by hand: not filled
    EXPECT_EQ(font.GetCharGraphy(0x200)->m_pBufferData, nullptr);
    EXPECT_EQ(picture(*font.GetCharGraphy(0x201)), "oo\noo\n");
    EXPECT_EQ(font.GetCharGraphy(0x241)->m_pBufferData, nullptr);
    for (unsigned i = 2; i < 70; ++i) {
        if (i == 65)
            continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(picture(*font.GetCharGraphy(static_cast<uint16_t>(0x200 + i))), eagerPicture(root, records[i]));
    }
}

// Glyph storage a program moves between ranges (CutFromObject) carries its
// glyphs: each is drawn with its own bitmap, or, moved in from another
// font, with none; never with the bitmap of the code it now stands for.
TEST(PixelFont, GlyphStorageMovedBetweenRangesKeepsItsGlyphs) {
    PhoneRoot root;
    std::vector<std::string> recs;
    for (unsigned i = 0; i < 6; ++i)
        recs.push_back(patterned(5, 4, 40 + i));
    const std::string bytes = range('A', 'B', {recs[0], recs[1]}) + range('C', 'D', {recs[2], recs[3]}) +
                              range('E', 'F', {recs[4], recs[5]}) + questionRange();
    pixelFont font;
    ASSERT_TRUE(load(root, font, bytes));
    auto it = font.m_listGraphySet.begin();
    pixelGraphySet& ab = *it++;
    pixelGraphySet& cd = *it++;
    pixelGraphySet& ef = *it;
    chObjArray<pixelCharGraphy, true, 4> held;
    held.CutFromObject(ab.m_arrGraphy); // swapped: A, B show what C, D did
    ab.m_arrGraphy.CutFromObject(cd.m_arrGraphy);
    cd.m_arrGraphy.CutFromObject(held);
    pixelGraphySet* pMine = font.m_listGraphySet.alloc_insert(font.m_listGraphySet.begin());
    pMine->m_nFirstCode = 'X';
    pMine->m_nLastCode = 'Y';
    pMine->m_arrGraphy.CutFromObject(ef.m_arrGraphy); // into a range of its own
    EXPECT_EQ(picture(*font.GetCharGraphy('A')), eagerPicture(root, recs[2]));
    EXPECT_EQ(picture(*ab.FindGraphy('B')), eagerPicture(root, recs[3]));
    EXPECT_EQ(picture(*font.GetCharGraphy('D')), eagerPicture(root, recs[1]));
    EXPECT_EQ(picture(*font.GetCharGraphy('X')), eagerPicture(root, recs[4]));
    EXPECT_EQ(picture(*font.GetCharGraphy('Y')), eagerPicture(root, recs[5]));

    // Moved to another font of the same layout: drawn with no bitmap of
    // the other font's.
    pixelFont other;
    ASSERT_TRUE(load(root, other, bytes));
    other.m_listGraphySet.front().m_arrGraphy.CutFromObject(cd.m_arrGraphy);
    pixelCharGraphy* pC = other.GetCharGraphy('A');
    EXPECT_TRUE(pC->m_pBufferData == nullptr || picture(*pC) == eagerPicture(root, recs[2])) << picture(*pC);
    EXPECT_EQ(picture(*other.GetCharGraphy('C')), eagerPicture(root, recs[2]));
}

// Whatever order and overlap the ranges have, a code's glyph is the first
// range's that holds it, also after a program erases, adds or rereads
// ranges while keeping their number.
TEST(PixelFont, LookupsFindTheFirstHolderAfterEditsThatKeepTheCount) {
    PhoneRoot root;
    const std::string layouts[] = {
        abcRange() + questionRange() + range('D', 'F', {block(1, 1), block(1, 2), block(1, 3)}),
        range('D', 'F', {block(1, 1), block(1, 2), block(1, 3)}) + questionRange() + abcRange(),
        abcRange() + range('B', 'E', {block(9, 1), block(9, 2), block(9, 3), block(9, 4)}) + questionRange(),
    };
    auto allAgree = [](pixelFont& font) {
        for (uint16_t c = 0x20; c < 0x80; ++c)
            if (pixelCharGraphy* p = firstHolder(font, c); p != nullptr && font.GetCharGraphy(c) != p)
                return false;
        return true;
    };
    for (const std::string& bytes : layouts) {
        SCOPED_TRACE(&bytes - layouts);
        pixelFont font;
        ASSERT_TRUE(load(root, font, bytes));
        EXPECT_TRUE(allAgree(font));

        // The last range erased, a new one in front that holds 'B'.
        font.m_listGraphySet.erase(font.m_listGraphySet.end() - 1);
        pixelGraphySet* pFront = font.m_listGraphySet.alloc_insert(font.m_listGraphySet.begin());
        pFront->m_nFirstCode = pFront->m_nLastCode = 'B';
        ASSERT_TRUE(pFront->m_arrGraphy.SetArraySize(1));
        ASSERT_TRUE(pFront->m_arrGraphy.GetBuffer()->CreateMemDC(chSize(6, 1)));
        EXPECT_EQ(sizeOf(font.GetCharGraphy('B')), chSize(6, 1));
        EXPECT_TRUE(allAgree(font));

        // The front range (a loaded one's node reused) moved to the end.
        ASSERT_TRUE(load(root, font, bytes));
        font.m_listGraphySet.erase(font.m_listGraphySet.begin());
        pixelGraphySet* pBack = font.m_listGraphySet.alloc_insert(font.m_listGraphySet.end());
        root.write("/r.bin", range('A', 'F', {block(2, 2), block(2, 2), block(2, 2), block(2, 2), block(2, 2), block(2, 2)}));
        bitMemoryFile file;
        ASSERT_TRUE(file.Open("/r.bin"));
        ASSERT_TRUE(pBack->LoadFromFile(file));
        EXPECT_TRUE(allAgree(font));

        // A loaded range reread in place with other codes.
        ASSERT_TRUE(load(root, font, bytes));
        root.write("/q.bin", range('?', 'C', {block(3, 3), block(3, 3), block(3, 3), block(3, 3), block(3, 3)}));
        ASSERT_TRUE(file.Open("/q.bin"));
        ASSERT_TRUE(font.m_listGraphySet.front().LoadFromFile(file));
        EXPECT_EQ(sizeOf(font.GetCharGraphy('@')), chSize(3, 3));
        EXPECT_TRUE(allAgree(font));
    }
}

TEST(PixelFont, InvertedRangeHoldsNothingAndLoadingGoesOn) {
    PhoneRoot root;
    TraceCapture trace;
    pixelFont font;
    ASSERT_TRUE(load(root, font, range('C', 'A', {}) + questionRange()));
    EXPECT_TRUE(trace.checked("nSize > 0"));
    ASSERT_EQ(font.m_listGraphySet.size(), 2);
    EXPECT_EQ(font.m_listGraphySet.front().m_arrGraphy.GetSize(), 0);
    EXPECT_EQ(sizeOf(font.GetCharGraphy('A')), chSize(4, 6)); // as '?'
}

TEST(PixelFont, MissingFileKeepsTheFont) {
    PhoneRoot root;
    pixelFont font;
    ASSERT_TRUE(load(root, font, abcRange() + questionRange()));
    TraceCapture trace;
    EXPECT_FALSE(font.LoadFontFromFile("/none.dob"));
    EXPECT_TRUE(trace.contains("Can't open font file : /none.dob"));
    root.write("/empty.dob", "");
    EXPECT_FALSE(font.LoadFontFromFile("/empty.dob"));
    EXPECT_EQ(sizeOf(font.GetCharGraphy('A')), chSize(3, 5));
}

TEST(PixelFont, FontWithoutQuestionMarkNeverLoops) {
    PhoneRoot root;
    pixelFont font;
    ASSERT_TRUE(load(root, font, abcRange()));
    EXPECT_EQ(font.m_nLineHeight, 7); // the tallest glyph stands in
    TraceCapture trace;
    EXPECT_EQ(font.GetCharGraphy('?'), nullptr);
    EXPECT_EQ(font.GetCharGraphy('Z'), nullptr);
    EXPECT_TRUE(trace.checked("wWord != 0x003F"));
    // Missing glyphs are skipped when measuring and drawing.
    EXPECT_EQ(font.GetPixelSizeOfLineText("AZB", -1), chSize(5, 7));
    iMemoryDC dc(chSize(8, 8));
    dc.FillSolidRect(chRect(0, 0, 8, 8), 0x1234);
    EXPECT_TRUE(dc.TextOut("ZA", chPoint(0, 0), font));
    EXPECT_EQ(dc.m_pBufferData[2 * 8 + 0], 0xFFFF); // 'A' at x 0, bottom-aligned on 7
}

TEST(PixelFont, MeasuringLinesAndBlocks) {
    PhoneRoot root;
    pixelFont font;
    ASSERT_TRUE(load(root, font, abcRange() + questionRange() + range(0x4E2D, 0x4E2D, {block(16, 16)})));
    const struct {
        const char* text;
        int count;
        chSize line;
        chSize block;
    } cases[] = {
        {"", -1, {0, 6}, {0, 6}},
        {"AB\nC", -1, {10, 7}, {5, 6 + 7}},     // lines AB (5 x 6) and C (5 x 7)
        {"A\n", -1, {3, 6}, {3, 6 + 6}},        // one more, empty line
        {"A\r\nB", -1, {5, 6}, {3, 12}},
        {"ABC", 1, {3, 6}, {3, 6}},
        {"ABC", 0, {0, 6}, {0, 6}},
        {"\xE4\xB8\xAD" "A", 1, {16, 16}, {16, 16}}, // U+4E2D is one character
        {"\xF0\x9F\x98\x80", -1, {4, 6}, {4, 6}},   // beyond the basic plane: '?'
        {"\xFF" "A", -1, {7, 6}, {7, 6}},           // malformed byte: U+FFFD, shown as '?'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(font.GetPixelSizeOfLineText(c.text, c.count), c.line);
        EXPECT_EQ(font.GetPixelSizeOfBlockText(c.text, c.count), c.block);
    }
    TraceCapture trace;
    EXPECT_EQ(font.GetPixelSizeOfLineText(nullptr, -1), chSize(0, 6));
    EXPECT_TRUE(trace.checked("lpszText != NULL"));
}

TEST(PixelFont, MemoryFileReads) {
    PhoneRoot root;
    root.write("/m.bin", "abcdef");
    bitMemoryFile file;
    {
        TraceCapture trace;
        EXPECT_EQ(file.Read(1), nullptr);
        EXPECT_TRUE(trace.checked("m_pReadPoint != NULL"));
    }
    ASSERT_TRUE(file.Open("/m.bin"));
    unsigned char* start = file.Read(0);
    EXPECT_EQ(file.Read(0), start);
    EXPECT_EQ(file.Read(4), start);
    EXPECT_EQ(file.Read(3), nullptr); // two left: not moved
    EXPECT_EQ(file.Read(2), start + 4);
    EXPECT_EQ(file.Read(1), nullptr);
    file.Close();
    EXPECT_EQ(file.m_pReadPoint, nullptr);
    root.write("/e.bin", "");
    EXPECT_FALSE(file.Open("/e.bin"));
}

TEST(PixelFont, WordScanners) {
    const unsigned short abc1[] = {'a', 'b', 'c', '1', 0};
    const unsigned short d12a[] = {'1', '2', 'a', 0};
    const unsigned short wide[] = {0x4E2D, 'a', 0};
    EXPECT_EQ(GetEnglishWordFromText(abc1), 3);
    EXPECT_EQ(GetDigitWordFromText(d12a), 2);
    EXPECT_EQ(GetEnglishWordFromText(d12a), 0);
    EXPECT_EQ(GetEnglishWordFromText(wide), 0);
}

// The virtual phone's font holds ASCII and GB2312, 16 rows high.
TEST(PixelFont, BuiltFontCoversAsciiAndGb2312) {
    pixelFont font;
    ASSERT_TRUE(font.LoadFontFromFile(PHONEBASE_TEST_RESOURCES "/simpFont.dob"));
    EXPECT_EQ(font.m_nLineHeight, 16);
    pixelCharGraphy* question = font.GetCharGraphy('?');
    EXPECT_EQ(sizeOf(font.GetCharGraphy('H')), chSize(8, 16));
    EXPECT_EQ(sizeOf(font.GetCharGraphy(0x4F60)), chSize(16, 16)); // 你
    EXPECT_EQ(sizeOf(font.GetCharGraphy(0x9F44)), chSize(16, 16)); // 齄, the last GB2312 character
    EXPECT_NE(font.GetCharGraphy(0x4F60), question);
    EXPECT_EQ(font.GetCharGraphy(0x0E01), question); // Thai: not in the font
    EXPECT_EQ(font.GetPixelSizeOfLineText("Hello \xE4\xBD\xA0\xE5\xA5\xBD", -1), chSize(6 * 8 + 2 * 16, 16));
}

// A loaded font is only read: threads measure and draw with it at once,
// each on its own context.
TEST(PixelFont, ThreadsShareOneFont) {
    PhoneRoot root;
    pixelFont font;
    ASSERT_TRUE(load(root, font, abcRange() + questionRange()));
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&font, &bad, t] {
            iMemoryDC dc(chSize(40, 10));
            for (int i = 0; i < 2000; ++i) {
                dc.TextOut("ABC?Z", chPoint(i % 7 - 3, 0), font);
                if (font.GetPixelSizeOfLineText("ABCZ", -1) != chSize(14, 7) || font.GetCharGraphy('Z') != font.GetCharGraphy('?'))
                    ++bad[static_cast<size_t>(t)];
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// Threads that draw and measure with a freshly loaded font make each
// glyph's pixels once, and every thread sees them whole.
TEST(PixelFont, ThreadsMakeEachGlyphOnce) {
    PhoneRoot root;
    std::vector<std::string> records;
    for (unsigned i = 0; i < 96; ++i)
        records.push_back(patterned(8 + static_cast<int>(i % 9), 16, i));
    const std::string bytes = questionRange() + range(0x4E00, 0x4E00 + 95, records);
    std::vector<std::string> expected;
    for (const auto& r : records)
        expected.push_back(eagerPicture(root, r));
    std::string text;
    for (unsigned i = 0; i < 96; ++i) {
        unsigned c = 0x4E00 + i;
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    for (int round = 0; round < 20; ++round) {
        pixelFont font;
        ASSERT_TRUE(load(root, font, bytes));
        std::atomic<int> ready{0};
        std::vector<std::vector<const fbPixel*>> seen(4, std::vector<const fbPixel*>(96));
        std::vector<int> bad(4, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < 4) {
                }
                iMemoryDC dc(chSize(1600, 16));
                if (t % 2)
                    dc.TextOut(text.c_str(), chPoint(0, 0), font);
                if (font.GetPixelSizeOfLineText(text.c_str(), -1).cy != 16)
                    ++bad[static_cast<size_t>(t)];
                for (unsigned k = 0; k < 96; ++k) {
                    unsigned i = (k + static_cast<unsigned>(t) * 24) % 96;
                    pixelCharGraphy* g = t == 2 ? font.m_listGraphySet.back().FindGraphy(static_cast<uint16_t>(0x4E00 + i))
                                                : font.GetCharGraphy(static_cast<uint16_t>(0x4E00 + i));
                    seen[static_cast<size_t>(t)][i] = g->m_pBufferData;
                    if (picture(*g) != expected[i])
                        ++bad[static_cast<size_t>(t)];
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(bad, std::vector<int>(4, 0));
        for (int t = 1; t < 4; ++t)
            EXPECT_EQ(seen[static_cast<size_t>(t)], seen[0]);
    }
}

// A child forked while another thread makes a glyph's pixels draws every
// glyph itself: nothing it needs stays taken by a thread it does not have.
TEST(PixelFont, ChildForkedWhileGlyphsAreMadeDrawsThemAll) {
#if defined(__SANITIZE_ADDRESS__)
    // Its allocator keeps a lock of its own across fork: a child forked
    // while another thread allocates waits for it.
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe";
#endif
    PhoneRoot root;
    std::vector<std::string> records;
    for (unsigned i = 0; i < 256; ++i)
        records.push_back(patterned(255, 128, i));
    root.write("/big.dob", questionRange() + range(0x5000, 0x5000 + 255, records));
    for (int round = 0; round < 6; ++round) {
        pixelFont font;
        ASSERT_TRUE(font.LoadFontFromFile("/big.dob"));
        std::atomic<bool> started{false};
        std::thread maker([&] {
            for (unsigned i = 0; i < 256; ++i) {
                font.GetCharGraphy(static_cast<uint16_t>(0x5000 + i));
                started = true;
            }
        });
        while (!started) {
        }
        ChildProcess child;
        ASSERT_TRUE(child.startForked([&font] {
            for (unsigned i = 0; i < 256; ++i)
                if (font.GetCharGraphy(static_cast<uint16_t>(0x5000 + i))->m_pBufferData == nullptr)
                    return 1;
            return 0;
        }));
        int status = child.wait(20000);
        maker.join();
        ASSERT_EQ(status, 0) << "round " << round << " (-1: the child still waits)";
    }
}

TEST(PixelFont, ExportsOnlyTheInterfaceMembers) {
    const void* pInLibrary = reinterpret_cast<const void*>(&GetDigitWordFromText);
    std::set<std::string> names = exportedMembers(pInLibrary, "pixelFont");
    if (names.empty())
        GTEST_SKIP() << "nm cannot read the library here";
    EXPECT_EQ(names, (std::set<std::string>{"pixelFont", "~pixelFont", "LoadFontFromFile", "GetCharGraphy",
                                            "GetPixelSizeOfLineText", "GetPixelSizeOfBlockText"}));
}
