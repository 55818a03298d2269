// Phrase reader, UTF-8 <-> 16-bit conversion and the GB2312 code page.
// Oracles: known UTF-8 sequences, and glibc's iconv(3) over whole ranges.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kivText.h"
#include "phoneRoot.h"
#include "traceCapture.h"

using KIV_StringHelper::chReferenceStringT;

namespace {

// Elements are 16-bit units, not characters, so a character above U+FFFF takes two of them and
// size() counts both.
typedef std::basic_string<unsigned short> wstr;

// Copies by GetLength() and not up to a NUL, so a wrong length or a stray NUL in a result shows up
// in the comparison.
wstr W(const chReferenceStringT<unsigned short>& s) { return wstr(s, s.GetLength()); }
std::string A(const chReferenceStringT<char>& s) { return std::string(s, s.GetLength()); }

// A heap copy without a NUL after it, so ASan sees any read past the count.
template <typename T>
std::unique_ptr<T[]> exact(const std::basic_string<T>& s) {
    std::unique_ptr<T[]> p(new T[s.size() ? s.size() : 1]);
    std::memcpy(p.get(), s.data(), s.size() * sizeof(T));
    return p;
}

// iconv(3) from one encoding to another, one whole buffer per call.
struct Iconv {
    // iconv_open takes the target encoding first. On failure it returns iconv_t(-1), which is kept
    // here and makes later conversions return false.
    Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (cd != iconv_t(-1))
            iconv_close(cd);
    }
    // False when iconv refuses any of the input.
    bool operator()(const std::string& in, std::string& out) {
        if (cd == iconv_t(-1))
            return false;
        // A call with null buffers puts the descriptor back into its initial state, so input
        // refused in one conversion cannot affect the next one made with the same object.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // Four output bytes per input byte is more than the conversions here need: a two-byte
        // UTF-16 unit grows to three bytes of UTF-8 at most. With too little room iconv would
        // return -1, which would look like refused input.
        out.assign(in.size() * 4 + 16, '\0');
        char* pin = const_cast<char*>(in.data());
        char* pout = &out[0];
        size_t nin = in.size(), nout = out.size();
        size_t r = iconv(cd, &pin, &nin, &pout, &nout);
        // iconv lowers nout by what it wrote, so this trims the buffer to the bytes produced.
        // After a refusal, out still holds whatever was converted before the bad input, so callers
        // must look at the result first.
        out.resize(out.size() - nout);
        // A result other than -1 counts irreversible conversions and is no failure. The check of
        // nin also makes sure that no input is left over.
        return r != size_t(-1) && nin == 0;
    }
    iconv_t cd;
};

// Writes the high byte first whatever the byte order of the host, to match the "UTF-16BE" name
// given to iconv: 0x4E2D becomes 4E 2D. No byte order mark is added.
std::string toUTF16BE(const wstr& w) {
    std::string s;
    for (unsigned short u : w) {
        s += char(u >> 8);
        s += char(u & 0xFF);
    }
    return s;
}

// The casts to uint8_t keep a signed char from being sign-extended: byte 0xAD would otherwise
// become negative and overwrite the high byte in the OR. An odd last byte is dropped.
wstr fromUTF16BE(const std::string& s) {
    wstr w;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        w += static_cast<unsigned short>((uint8_t(s[i]) << 8) | uint8_t(s[i + 1]));
    return w;
}

} // namespace

// ---------------------------------------------------------------------------
// Phrase reader

TEST(PhraseReader, TakesTextUpToTheFirstStop) {
    // index is the position in stops of the character that ended the phrase, or -1 at the end of
    // the text; rest is what p points to afterwards, past the stop. The earliest stop in the text
    // wins, not the first one listed: "abc)def," with stops ",)" ends at ')' and gives 1.
    struct Case {
        const char* text;
        const char* stops;
        int index;
        const char* phrase;
        const char* rest;
    } cases[] = {
        {"abc,def)", ",)", 0, "abc", "def)"},
        {"abc)def,", ",)", 1, "abc", "def,"},
        {",x", ",)", 0, "", "x"},
        {" a b ,", ",", 0, " a b ", ""},          // blanks are kept
        {"\xe4\xb8\xad\xe6\x96\x87:v", ":", 0, "\xe4\xb8\xad\xe6\x96\x87", "v"},
        {"no stop here", ",)", -1, "no stop here", ""}, // end: p at the NUL
        {"", ",", -1, "", ""},
        {"abc", "", -1, "abc", ""},
    };
    for (const Case& c : cases) {
        const char* p = c.text;
        // Starts with a text that no case expects, so a call that leaves the phrase untouched
        // fails, also where an empty phrase is expected.
        chReferenceStringT<char> phrase("stale");
        EXPECT_EQ(kivPeekPhraseByCharTokens(p, phrase, c.stops), c.index) << c.text;
        EXPECT_EQ(A(phrase), c.phrase) << c.text;
        EXPECT_STREQ(p, c.rest) << c.text;
        // Comparing with an empty rest would accept a pointer to any empty string, so this checks
        // that p stands on the NUL of this very text.
        if (c.index < 0) {
            EXPECT_EQ(p, c.text + std::strlen(c.text)) << c.text;
        }
    }
}

TEST(PhraseReader, LinesOfATextEndWithTheUnterminatedRest) {
    const char* p = "one\ntwo\n\nlast";
    chReferenceStringT<char> line;
    std::vector<std::string> lines;
    // The call that reaches the end returns -1 and ends the loop, but it has already filled line.
    // The last piece is therefore not in lines and must be taken from line afterwards.
    while (kivPeekPhraseByCharToken(p, line, '\n') == 0)
        lines.push_back(A(line));
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", ""}));
    EXPECT_EQ(A(line), "last");
    EXPECT_EQ(*p, '\0');
    // Called again at the end it stays there.
    EXPECT_EQ(kivPeekPhraseByCharToken(p, line, '\n'), -1);
    EXPECT_TRUE(line.IsEmpty());
}

TEST(PhraseReader, NullArgumentsAreReported) {
    // Must exist before the calls, so that it catches what they report. checked() is given the
    // text of the failed condition, so rewording that condition in the reader breaks this test.
    TraceCapture trace;
    chReferenceStringT<char> phrase("x");
    const char* p = nullptr;
    EXPECT_EQ(kivPeekPhraseByCharTokens(p, phrase, ","), -1);
    EXPECT_TRUE(phrase.IsEmpty());
    const char* q = "a,b";
    EXPECT_EQ(kivPeekPhraseByCharTokens(q, phrase, nullptr), -1);
    EXPECT_STREQ(q, "a,b");
    EXPECT_TRUE(trace.checked("p != NULL && lpszStops != NULL"));
}

// ---------------------------------------------------------------------------
// UTF-8 decoding

TEST(UTF8Word, DecodesKnownSequencesAndReplacesMalformedOnes) {
    // length is the number of bytes the caller has to step over. For malformed input it covers the
    // bytes that could still begin a valid character: E4 B8 before 'A' counts 2, while E0 80
    // counts 1, because 80 may not follow E0. In C3 C3 A9 the length of 1 lets the next call
    // decode C3 A9.
    struct Case {
        const char* bytes;
        unsigned code;
        int length;
        const char* why;
    } cases[] = {
        {"A", 0x41, 1, "ASCII"},
        {"", 0, 0, "end of text"},
        {"\xc3\xa9", 0xE9, 2, "two bytes"},
        {"\xe4\xb8\xad", 0x4E2D, 3, "three bytes"},
        {"\xf0\x9f\x98\x80", 0x1F600, 4, "four bytes"},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, "last code point"},
        {"\xef\xbf\xbf", 0xFFFF, 3, "last of the basic plane"},
        {"\x80", 0xFFFD, 1, "stray continuation byte"},
        {"\xc0\x80", 0xFFFD, 1, "overlong NUL"},
        {"\xc1\xbf", 0xFFFD, 1, "overlong two-byte"},
        {"\xe0\x80\x80", 0xFFFD, 1, "overlong three-byte"},
        {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, "overlong four-byte"},
        {"\xed\xa0\x80", 0xFFFD, 1, "surrogate"},
        {"\xf4\x90\x80\x80", 0xFFFD, 1, "beyond U+10FFFF"},
        {"\xf5\x80\x80\x80", 0xFFFD, 1, "never a lead byte"},
        {"\xff", 0xFFFD, 1, "never a lead byte"},
        {"\xe4\xb8", 0xFFFD, 2, "cut by the NUL"},
        {"\xe4\xb8" "A", 0xFFFD, 2, "cut by ASCII, which stays"},
        {"\xf0\x9f\x98", 0xFFFD, 3, "four-byte cut after three"},
        {"\xc3\xc3\xa9", 0xFFFD, 1, "lead followed by lead"},
    };
    for (const Case& c : cases) {
        // No case expects -7, so a length that was never written is noticed, even where 0 is
        // expected.
        int n = -7;
        EXPECT_EQ(chUTF8Word(c.bytes, &n), c.code) << c.why;
        EXPECT_EQ(n, c.length) << c.why;
    }
}

TEST(UTF8Word, CountedFormNeverReadsPastTheCount) {
    std::string s = "\xf0\x9f\x98\x80";
    auto p = exact(s);
    // With 1, 2 or 3 bytes of a four-byte character the count cuts it off. What is there is a
    // valid beginning, so it is consumed whole as one U+FFFD and n equals the count.
    for (int nBytes = 1; nBytes < 4; ++nBytes) {
        int n = 0;
        EXPECT_EQ(chUTF8Word(p.get(), nBytes, &n), 0xFFFDu) << nBytes;
        EXPECT_EQ(n, nBytes) << nBytes;
    }
    int n = 0;
    EXPECT_EQ(chUTF8Word(p.get(), 4, &n), 0x1F600u);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(chUTF8Word(p.get(), 0, &n), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(chUTF8Word(nullptr, &n), 0u);
    EXPECT_EQ(n, 0);
}

// ---------------------------------------------------------------------------
// UTF-8 <-> 16-bit

TEST(UTF8Convert, KnownTextsBothWays) {
    const char* utf8 = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z";
    // U+1F600 becomes a surrogate pair: 1F600 - 10000 = F600, whose upper bits 3D give D83D and
    // whose low ten bits 200 give DE00.
    const wstr wide = {'a', 0xE9, 0x4E2D, 0xD83D, 0xDE00, 'z'};
    EXPECT_EQ(W(chUTF82W(utf8)), wide);
    EXPECT_EQ(A(chW2UTF8(wide.c_str())), utf8);
    EXPECT_EQ(chUTF82W("").GetLength(), 0);
    EXPECT_EQ(chUTF82W(nullptr).GetLength(), 0);
    EXPECT_EQ(chW2UTF8(nullptr).GetLength(), 0);
}

TEST(UTF8Convert, MalformedInputBecomesReplacementCharacters) {
    // A bad byte is replaced on its own; the good characters around it stay.
    EXPECT_EQ(W(chUTF82W("x\x80y\xe4\xb8z\xff")), (wstr{'x', 0xFFFD, 'y', 0xFFFD, 'z', 0xFFFD}));
    // Lone surrogates, and a high one at the very end of a counted text.
    const wstr lone = {0xDC00, 'a', 0xD800, 'b', 0xD83D};
    auto p = exact(lone);
    // Each unpaired half turns into EF BF BD, which is U+FFFD in UTF-8. The literals are split
    // because a hex escape takes in the hex digits after it, so "\xbda" would not be BD followed
    // by 'a'.
    EXPECT_EQ(A(chW2UTF8(p.get(), int(lone.size()))), "\xef\xbf\xbd" "a\xef\xbf\xbd" "b\xef\xbf\xbd");
    // A pair split by the count is two halves: the first stands alone.
    const wstr pair = {0xD83D, 0xDE00};
    auto q = exact(pair);
    EXPECT_EQ(A(chW2UTF8(q.get(), 1)), "\xef\xbf\xbd");
}

TEST(UTF8Convert, CountedTextsStopAtTheCountOrANul) {
    std::string s = "ab\xe4\xb8\xad";
    auto p = exact(s);
    EXPECT_EQ(W(chUTF82W(p.get(), 2)), (wstr{'a', 'b'}));
    EXPECT_EQ(W(chUTF82W(p.get(), 4)), (wstr{'a', 'b', 0xFFFD})); // character cut by the count
    EXPECT_EQ(W(chUTF82W(p.get(), 5)), (wstr{'a', 'b', 0x4E2D}));
    // The NUL lies inside the count and still ends the text, so 'b' is not converted.
    EXPECT_EQ(W(chUTF82W("a\0b", 3)), (wstr{'a'}));
    EXPECT_EQ(chUTF82W(p.get(), 0).GetLength(), 0);
}

// Every scalar value, both ways, against iconv.
TEST(UTF8Convert, AgreesWithIconvOverEveryCodePoint) {
    wstr wide;
    // Starts at 1 because a NUL would end the conversion under test early. Surrogates are left out
    // because they are no characters on their own and iconv would refuse the whole buffer.
    for (unsigned cp = 1; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        if (cp < 0x10000) {
            wide += static_cast<unsigned short>(cp);
        } else {
            wide += static_cast<unsigned short>(0xD800 + ((cp - 0x10000) >> 10));
            wide += static_cast<unsigned short>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    std::string utf8;
    // Fatal on failure, since utf8 would then hold only part of the expected text and the
    // comparisons below would mean nothing.
    ASSERT_TRUE(Iconv("UTF-8", "UTF-16BE")(toUTF16BE(wide), utf8));
    EXPECT_EQ(A(chW2UTF8(wide.c_str(), int(wide.size()))), utf8);
    EXPECT_EQ(W(chUTF82W(utf8.c_str(), int(utf8.size()))), wide);
}

// ---------------------------------------------------------------------------
// Code page

namespace {

// A path as the phone sees it. PhoneRoot places it under a directory on the host, so the tests
// write and load the file by the same name.
const char* kCodePagePath = "/phone/resource/GB2312.be.codepage";

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string generatedTable() {
    // Read once and kept for later calls. A missing file reads as an empty string, which the size
    // check in SetUp reports.
    static std::string table = readFile(std::string(PHONEBASE_TEST_RESOURCES) + "/GB2312.be.codepage");
    return table;
}

// The common reflected CRC-32, one bit at a time, starting from all ones and inverted at the end.
// 0u - (crc & 1u) is a mask of all ones when the low bit is set and zero otherwise, so the
// polynomial is applied without a branch.
uint32_t crc32(const std::string& s, size_t from) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = from; i < s.size(); ++i) {
        crc ^= uint8_t(s[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Rewrites the checksum, so a test can damage the content alone.
void reseal(std::string& table) {
    // The sum covers the bytes after the 16-byte header and is stored in header bytes 12 to 15,
    // high byte first. Changes to the header alone do not alter it.
    uint32_t crc = crc32(table, 16);
    for (int i = 0; i < 4; ++i)
        table[12 + i] = char(crc >> (24 - 8 * i));
}

// Each test gets its own root and page, with the generated table written and loaded. The fatal
// checks in SetUp keep a test body from running on a page that did not load.
struct CodePage : ::testing::Test {
    void SetUp() override {
        ASSERT_GT(generatedTable().size(), 16u) << "the resources target writes the table";
        root.write(kCodePagePath, generatedTable());
        ASSERT_TRUE(page.LoadCodePageFile(kCodePagePath));
    }
    PhoneRoot root;
    chCodePage page;
};

} // namespace

// Every pair of the table's range, both ways, against iconv(3).
TEST_F(CodePage, RoundTripsEveryPairAsIconvDoes) {
    EXPECT_TRUE(page.IsLoaded());
    Iconv toUTF16("UTF-16BE", "GB2312");
    int nMapped = 0;
    for (unsigned lead = 0xA1; lead <= 0xFE; ++lead)
        for (unsigned trail = 0xA1; trail <= 0xFE; ++trail) {
            std::string pair = {char(lead), char(trail)};
            std::string utf16;
            // A pair counts as known only if iconv accepts it and gives exactly one 16-bit unit.
            bool bKnown = toUTF16(pair, utf16) && utf16.size() == 2;
            wstr w = W(page.MBCS2W(pair.c_str()));
            // Makes w[0] below valid, and also shows that an unmapped pair gives one replacement
            // and not one per byte.
            ASSERT_EQ(w.size(), 1u);
            if (!bKnown) {
                EXPECT_EQ(w[0], 0xFFFD) << std::hex << lead << trail;
                continue;
            }
            ++nMapped;
            ASSERT_EQ(w, fromUTF16BE(utf16)) << std::hex << lead << trail;
            // Requiring the same pair back means that no two pairs may share a unit. Of the 94 *
            // 94 = 8836 pairs tried, the 1391 without a mapping never get here.
            EXPECT_EQ(A(page.W2MBCS(w.c_str())), pair) << std::hex << lead << trail;
        }
    EXPECT_EQ(nMapped, 7445); // every character of GB2312
}

// Every unit of the basic plane to GB2312: the pair iconv gives, or '?'.
TEST_F(CodePage, MapsTheBasicPlaneAsIconvDoes) {
    Iconv toGB("GB2312", "UTF-16BE");
    // Starts above ASCII, which maps to itself. Surrogates are skipped because a lone one is no
    // character.
    for (unsigned u = 0x80; u <= 0xFFFF; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF)
            continue;
        wstr one = {static_cast<unsigned short>(u)};
        std::string expected;
        if (!toGB(toUTF16BE(one), expected))
            expected = "?";
        ASSERT_EQ(A(page.W2MBCS(one.c_str())), expected) << std::hex << u;
    }
}

TEST_F(CodePage, ReplacesWhatIsNotGB2312) {
    // ASCII passes; a pair without mapping is one U+FFFD; a high byte that
    // starts no pair is one U+FFFD and never takes the ASCII byte after it.
    std::string mb = "A\xb0\xa1" "\xa2\xa1" "\x80" "B" "\xb0" "C" "\xff\xff";
    // Byte by byte: B0 A1 is U+554A, A2 A1 is a pair without mapping, 80 starts no pair, and B0
    // before 'C' is replaced alone. FF lies above the last lead byte FE, so the two FF are
    // replaced separately.
    EXPECT_EQ(W(page.MBCS2W(mb.c_str())), (wstr{'A', 0x554A, 0xFFFD, 0xFFFD, 'B', 0xFFFD, 'C', 0xFFFD, 0xFFFD}));
    // A lead byte cut by the count is read no further.
    std::string cut = "\xb0\xa1\xb0";
    auto p = exact(cut);
    EXPECT_EQ(W(page.MBCS2W(p.get(), 3)), (wstr{0x554A, 0xFFFD}));
    // Unmapped units, a surrogate pair (one character) and a lone surrogate.
    const wstr w = {0x20AC, 'x', 0xD83D, 0xDE00, 0xDC00, 0x554A};
    auto q = exact(w);
    EXPECT_EQ(A(page.W2MBCS(q.get(), int(w.size()))), "?x??\xb0\xa1");
    const wstr high = {'a', 0xD83D};
    auto r = exact(high);
    EXPECT_EQ(A(page.W2MBCS(r.get(), 2)), "a?");
    EXPECT_EQ(page.MBCS2W(nullptr).GetLength(), 0);
    EXPECT_EQ(page.W2MBCS(nullptr).GetLength(), 0);
}

TEST(CodePageEmpty, PassesAsciiAndReplacesTheRest) {
    chCodePage page;
    EXPECT_FALSE(page.IsLoaded());
    // Even without a table B0 A1 is taken as one pair and gives a single U+FFFD; the second one
    // stands for 80.
    EXPECT_EQ(W(page.MBCS2W("ab\xb0\xa1\x80")), (wstr{'a', 'b', 0xFFFD, 0xFFFD}));
    const wstr w = {'a', 0x554A, 0};
    EXPECT_EQ(A(page.W2MBCS(w.c_str())), "a?");
}

TEST_F(CodePage, DamagedFilesAreRefusedAndLeaveThePageEmpty) {
    const std::string good = generatedTable();
    // Applies a change to a fresh copy of the good table, so damage does not add up from case to
    // case.
    auto damaged = [&](auto change) {
        std::string t = good;
        change(t);
        return t;
    };
    // The cases rely on the file layout: version in byte 5, range from byte 6, count ending in
    // byte 11, checksum in 12 to 15, two-byte entries from 16, high byte first. Where content or
    // range is changed on purpose the file is resealed, so that the checksum is not what refuses
    // it; "entry flipped" is left unsealed to test the checksum itself.
    struct Case {
        const char* why;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"header only", good.substr(0, 16)},
        {"truncated by one byte", good.substr(0, good.size() - 1)},
        {"one byte too many", good + '\0'},
        {"bad magic", damaged([](std::string& t) { t[0] = 'X'; })},
        {"future version", damaged([](std::string& t) { t[5] = 2; })},
        {"entry flipped", damaged([](std::string& t) { t[100] ^= 1; })},
        {"range reversed", damaged([](std::string& t) { std::swap(t[6], t[7]); reseal(t); })},
        {"range below the pair bytes", damaged([](std::string& t) { t[8] = char(0x40); reseal(t); })},
        {"count mismatch", damaged([](std::string& t) { t[11] ^= 1; })},
        {"entry maps to ASCII", damaged([](std::string& t) { t[16] = 0; t[17] = 'A'; reseal(t); })},
        {"entry maps to a surrogate", damaged([](std::string& t) { t[16] = char(0xD8); reseal(t); })},
        {"huge", std::string(1 << 20, 'K')},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(page.LoadCodePageFile(kCodePagePath)) << c.why; // loaded before each case
        root.write(kCodePagePath, c.bytes);
        // Created after the good load, so the count of one below covers the refusal alone.
        TraceCapture trace;
        EXPECT_FALSE(page.LoadCodePageFile(kCodePagePath)) << c.why;
        EXPECT_FALSE(page.IsLoaded()) << c.why;
        // The loaded page maps this pair to U+554A, so U+FFFD proves that the old table is gone
        // and not merely flagged as unloaded.
        EXPECT_EQ(W(page.MBCS2W("\xb0\xa1")), wstr{0xFFFD}) << c.why;
        EXPECT_EQ(trace.count(), 1u) << c.why;
        // The next round begins with a load that must succeed, so the good file has to be back in
        // place.
        root.write(kCodePagePath, good);
    }
}

TEST_F(CodePage, MissingFileAndPathsOutsideTheRoot) {
    TraceCapture trace;
    EXPECT_FALSE(page.LoadCodePageFile("/phone/resource/none.codepage"));
    EXPECT_FALSE(page.IsLoaded());
    EXPECT_TRUE(trace.contains("Code page /phone/resource/none.codepage refused: cannot open"));
    // The phone path is resolved under the root: the same file, loaded by
    // its phone path, works; its host path is not a phone path.
    EXPECT_TRUE(page.LoadCodePageFile(kCodePagePath));
    EXPECT_FALSE(page.LoadCodePageFile(root.path(kCodePagePath).c_str()));
}
