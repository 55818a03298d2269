/*
 * Checks a reference-counted, copy-on-write string for 8-bit and 16-bit text, its printf-style
 * formatting and the free text helpers beside it. The first tests compare text pointers,
 * capacities and reference counts to see when blocks are shared, split or kept. The formatting
 * tests set the length estimate and the finished text against fixed values or against the C
 * library's own output. Where an argument breaks a rule, a TraceCapture created beforehand records
 * the failed check, and the test looks it up by the text of its condition. Locale and environment
 * are process-wide, so the test that changes them restores them on leaving.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "_chString.h"
#include "phoneRoot.h"
#include "traceCapture.h"

using namespace KIV_StringHelper;

TEST(String, EmptyStringOwnsNoBlockAndNeverNull) {
    chStringA s;
    // The pointer itself is compared: an empty string points at the shared szNULL text, which is
    // why its capacity is 0.
    EXPECT_EQ(static_cast<const char*>(s), szNULL);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.GetAllocLength(), 0);
}

TEST(String, CopyTextFromCases) {
    // A count of -1 means up to the NUL. A positive count is an upper limit, so "a\0b" with 3
    // yields "a" and length 1, and a null text gives an empty string whatever the count.
    struct Case { const char* text; int n; const char* expect; int length; } cases[] = {
        {"abc", 2, "ab", 2},
        {"a\0b", 3, "a", 1},
        {nullptr, 5, "", 0},
        {"x", 0, "", 0},
        {"hello", -1, "hello", 5},
        {"", -1, "", 0},
    };
    for (const auto& c : cases) {
        // The target starts with a longer text, so characters left over from it would show.
        chStringA s("previous text that is long");
        s.CopyTextFrom(c.text, c.n);
        EXPECT_STREQ(s, c.expect) << c.expect;
        EXPECT_EQ(s.GetLength(), c.length) << c.expect;
    }
}

TEST(String, ShorterCopyIntoPrivateBlockLeavesNoOldText) {
    chStringA s("abcdefgh");
    s.CopyTextFrom("a\0bcd", 4);
    EXPECT_STREQ(s, "a");
    EXPECT_EQ(s.GetLength(), 1);
    // The copy stops after "a", and the old 'b' and 'c' behind it must be gone: both positions
    // read as 0.
    EXPECT_EQ(s[1], 0);
    EXPECT_EQ(s[2], 0);
}

TEST(String, SelfAssignmentAndOwnTextChangeNothing) {
    chStringA a("value");
    const char* before = a;
    a = a;
    a.CopyTextFrom(a, -1);
    // The same pointer as before shows that neither self-assignment nor copying its own text
    // replaced the block.
    EXPECT_EQ(static_cast<const char*>(a), before);
    EXPECT_STREQ(a, "value");
}

TEST(String, CopyOnWrite) {
    chStringA a("shared");
    chStringA b = a;
    // A copy shares the block, which raises the count to 2.
    EXPECT_EQ(static_cast<const char*>(a), static_cast<const char*>(b));
    EXPECT_EQ(a.GetReferenceCount(), 2);
    // Writing to b gives it a block of its own first. Both counts then fall to 1 and a keeps its
    // text.
    b += '!';
    EXPECT_STREQ(a, "shared");
    EXPECT_STREQ(b, "shared!");
    EXPECT_EQ(a.GetReferenceCount(), 1);
    EXPECT_EQ(b.GetReferenceCount(), 1);
    chStringA c = a;
    // A change in place has to split from the shared block as well, or a would turn upper case
    // too.
    c.MakeUpper();
    EXPECT_STREQ(a, "shared");
    EXPECT_STREQ(c, "SHARED");
}

TEST(String, CapacityGrowsInSteps) {
    chStringA s;
    for (int i = 1; i <= 16; ++i) {
        s += 'x';
        // Capacity counts characters without the NUL and grows in steps of 16: the 1st to the 16th
        // character fit in 16, and the 17th needs 32.
        EXPECT_EQ(s.GetAllocLength(), 16) << i;
    }
    s += 'y';
    EXPECT_EQ(s.GetAllocLength(), 32);
    EXPECT_EQ(s.GetLength(), 17);
    // Appending a NUL character leaves the length alone, so the count keeps matching the text.
    s += '\0';
    EXPECT_EQ(s.GetLength(), 17);
    chStringA t("0123456789abcdefg"); // 17 characters
    EXPECT_EQ(t.GetAllocLength(), 32);
}

TEST(String, AppendsChainAndAcceptOwnText) {
    chStringA s("ab");
    s << "cd" << chStringA("ef");
    EXPECT_STREQ(s, "abcdef");
    // The source lies inside the block being written: the 2 characters from offset 2 are "cd",
    // which makes 8 in all.
    s.AppendTextFrom(static_cast<const char*>(s) + 2, 2); // from inside its own block
    EXPECT_STREQ(s, "abcdefcd");
    chStringA same = s;
    same.AppendFromObject(same); // appending a string to itself does nothing
    EXPECT_STREQ(same, "abcdefcd");
    s.AppendTextFrom("xyz", 0);
    s.AppendTextFrom(nullptr, 3);
    EXPECT_STREQ(s, "abcdefcd");
    s.AppendTextFrom("x\0yz", 4); // stops at the NUL
    EXPECT_STREQ(s, "abcdefcdx");
    EXPECT_EQ(s.GetLength(), 9);
}

TEST(String, GetBufferCountsOnce) {
    chStringA s;
    char* p = s.GetBuffer(40);
    ASSERT_NE(p, nullptr);
    // A request for 40 is rounded up to the next step of 16, which is 48.
    EXPECT_EQ(s.GetAllocLength(), 48);
    strcpy(p, "written");
    // The text was written through the raw pointer, so the length must be counted from the block
    // afterwards.
    EXPECT_EQ(s.GetLength(), 7);
    // filled to the brim without a NUL: the count stays inside the block
    p = s.GetBuffer(16);
    // One byte more than the capacity also overwrites the place of the NUL, so a plain search for
    // the end would leave the block.
    memset(p, 'z', static_cast<size_t>(s.GetAllocLength()) + 1);
    EXPECT_EQ(s.GetLength(), s.GetAllocLength());
    TraceCapture trace;
    // -1 is the one negative length the check accepts; -5 fails it.
    s.GetBuffer(-5);
    EXPECT_TRUE(trace.checked("nMinLength >= 0 || nMinLength == -1"));
}

TEST(String, ClearKeepsPrivateCapacityAndReleasesShared) {
    chStringA a("some text here");
    int cap = a.GetAllocLength();
    a.Clear();
    EXPECT_TRUE(a.IsEmpty());
    // A block with no other owner is kept, so filling the string again up to that capacity needs
    // no new one.
    EXPECT_EQ(a.GetAllocLength(), cap);
    chStringA b("shared text");
    chStringA c = b;
    c.Clear();
    // With a shared block, Clear lets go of its share and points at the common empty text; b still
    // has its characters.
    EXPECT_EQ(static_cast<const char*>(c), szNULL);
    EXPECT_STREQ(b, "shared text");
}

TEST(String, Format) {
    EXPECT_STREQ(fmtString("%.4X", 10), "000A");
    EXPECT_STREQ(fmtString("%d-%s-%c", 42, "x", 'y'), "42-x-y");
    // 2.25 lies exactly between 2.2 and 2.3 and rounds to the even digit. Width 5 then puts two
    // blanks before "2.2".
    EXPECT_STREQ(fmtString("%5.1f|%%", 2.25), "  2.2|%");
    chStringA s("abc");
    // Both arguments point into the string's own text, so the result must be complete before that
    // text is overwritten or released.
    s.Format("%s%s%s", static_cast<const char*>(s), static_cast<const char*>(s), "!");
    EXPECT_STREQ(s, "abcabc!");
    EXPECT_EQ(s.GetLength(), 7);
    std::string big(5000, 'q');
    EXPECT_EQ(fmtString("[%s]", big.c_str()).GetLength(), 5002);
}

// Builds the va_list that chGetFormattedLength takes, so the tests can pass plain arguments.
static int estimate(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = chGetFormattedLength(fmt, args);
    va_end(args);
    return n;
}

TEST(String, FormattedLengthEstimate) {
    // A null text is counted as the 6 characters of "(null)".
    EXPECT_EQ(estimate("%s", static_cast<const char*>(nullptr)), 6);
    EXPECT_EQ(estimate("ab%%c"), 4);
    EXPECT_EQ(estimate("%d"), 32);
    // Width and precision add up: 40 + 20 = 60. A plain integer counts as 32, and '#' adds 2 for a
    // prefix such as "0x".
    EXPECT_EQ(estimate("%40.20d", 1), 60);
    EXPECT_EQ(estimate("%#x", 1), 34);
    EXPECT_EQ(estimate("%c", 'a'), 2);
    EXPECT_EQ(estimate("%s", ""), 1);
    EXPECT_EQ(estimate("%.2s", "abcdef"), 2);
    EXPECT_EQ(estimate("%10s", "abc"), 10);
    EXPECT_EQ(estimate("%f", 1.0), 317); // the sign, 309 digits, the point and 6 more of -DBL_MAX
    EXPECT_EQ(estimate("%g", 1.0), 128);
    // The width of 5 from the argument list is below the 32 assumed for an integer, so 32 stands.
    // With the literal '|' and the 4 characters of "abcd" that makes 37. The '*' consumes an
    // argument of its own, without which "%s" would be handed the wrong one.
    EXPECT_EQ(estimate("%*d|%s", 5, 1, "abcd"), 32 + 1 + 4);
    EXPECT_EQ(estimate("%n", nullptr), 0);
    TraceCapture trace;
    // The I64 size prefix is still counted like another integer, but it is reported through a
    // failed check.
    EXPECT_EQ(estimate("%I64d", 1LL), 32);
    EXPECT_TRUE(trace.checked("FALSE"));
}

TEST(String, StarWidthAndPrecisionAreNotCutShort) {
    // Each '*' value takes part in the estimate, so the text comes out whole.
    struct Case { chStringA got; const char* expect; } cases[] = {
        {fmtString("%.*s|", 3, "abcdef"), "abc|"},
        {fmtString("%*d|", 40, 5), "                                       5|"},
        {fmtString("%*s|", 10, "ab"), "        ab|"},
        {fmtString("%*s|", -10, "ab"), "ab        |"},
        {fmtString("%.*s|", -1, "abcdef"), "abcdef|"}, // negative: no precision
        {fmtString("%5c|", 'x'), "    x|"},
        {fmtString("%-*c|", 4, 'y'), "y   |"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.got, c.expect);
        // Comparing the stored length as well catches a wrong count behind a text that looks
        // right.
        EXPECT_EQ(c.got.GetLength(), static_cast<int>(strlen(c.expect)));
    }
    EXPECT_EQ(estimate("%.0s", "abc"), 0);
    EXPECT_EQ(estimate("%.*s", 3, "abcdef"), 3);
    EXPECT_EQ(estimate("%*s", 20, "ab"), 20);
    // Here the width exceeds the 32 for an integer and takes its place: 50 + 1 + 4.
    EXPECT_EQ(estimate("%*d|%s", 50, 1, "abcd"), 50 + 1 + 4);
    // a view that ends without a NUL is read no further than the precision
    const char piece[3] = {'a', 'b', 'c'};
    EXPECT_STREQ(fmtString("%.*s", 3, piece), "abc");
}

TEST(String, UpperCaseFIsTheFixedPointConversion) {
    TraceCapture trace;
    EXPECT_EQ(estimate("%F", 2.5), 317);
    // The text and the number after "%F" come out right only if it consumed exactly one double.
    EXPECT_STREQ(fmtString("%F|%s|%d", 2.5, "abc", 7), "2.500000|abc|7");
    EXPECT_EQ(trace.count(), 0u);
}

static chStringA formatV(const char* fmt, ...) {
    // Starting from "old" makes it visible whether a failed format empties the string or leaves it
    // as it was.
    chStringA s("old");
    va_list args;
    va_start(args, fmt);
    s.FormatV(fmt, args);
    va_end(args);
    return s;
}

TEST(String, NullFormatIsReported) {
    TraceCapture trace;
    EXPECT_STREQ(formatV(nullptr), "");
    EXPECT_TRUE(trace.checked("lpszFormat != NULL"));
    // The null format ends the call at the first check, so the later check on the finished size
    // must not appear.
    EXPECT_FALSE(trace.checked("nActualSize <= nMaxLen && nActualSize >= 0"));
}

// The C library's own text for one item, for comparison.
static std::string libraryText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static std::string libraryText(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The count from vsnprintf becomes the string's length, so texts asked for here must fit the
    // buffer. The longest, "%Lf" of -LDBL_MAX where long double is the 80-bit x87 type, takes a
    // sign, 4933 digits, a point and 6 more: 4941 bytes.
    char buf[8192];
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return n < 0 ? std::string("<error>") : std::string(buf, static_cast<size_t>(n));
}

TEST(String, FormatMatchesTheCLibraryForEveryFlag) {
    // Every flag combination with widths and precisions, on integers, texts
    // and characters: the text is the C library's, never cut by the estimate.
    const char* aFlags[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#", "'", "I", "'-0"};
    const char* aWidths[] = {"", "1", "7", "40"};
    const char* aPrecisions[] = {"", ".", ".0", ".3", ".40"};
    const char aIntTypes[] = {'d', 'i', 'o', 'u', 'x', 'X'};
    const long long aValues[] = {0, 1, -1, 42, -1234567, 2147483647LL, -2147483648LL};
    int nCases = 0;
    for (const char* f : aFlags)
        for (const char* w : aWidths)
            for (const char* p : aPrecisions) {
                for (char t : aIntTypes)
                    for (long long v : aValues) {
                        std::string sInt = std::string("<%") + f + w + p + t + ">";
                        std::string sLong = std::string("<%") + f + w + p + "ll" + t + ">";
                        std::string sShort = std::string("<%") + f + w + p + "hh" + t + ">";
                        int n = static_cast<int>(v);
                        EXPECT_EQ(std::string(fmtString(sInt.c_str(), n)), libraryText(sInt.c_str(), n)) << sInt;
                        // Multiplying by 1000003 pushes the larger values beyond 32 bits:
                        // 2147483647 becomes about 2.1e15, which still fits a long long.
                        EXPECT_EQ(std::string(fmtString(sLong.c_str(), v * 1000003LL)),
                                  libraryText(sLong.c_str(), v * 1000003LL))
                            << sLong;
                        // The whole int is passed, and "hh" reduces it to one byte: -1234567
                        // prints as 121 with "%hhd".
                        EXPECT_EQ(std::string(fmtString(sShort.c_str(), n)), libraryText(sShort.c_str(), n))
                            << sShort;
                        nCases += 3;
                    }
                std::string sText = std::string("<%") + f + w + p + "s>";
                EXPECT_EQ(std::string(fmtString(sText.c_str(), "phone")), libraryText(sText.c_str(), "phone")) << sText;
                // A precision matters for a null text too, since the C library may print less than
                // "(null)"; its own output decides.
                EXPECT_EQ(std::string(fmtString(sText.c_str(), static_cast<const char*>(nullptr))),
                          libraryText(sText.c_str(), static_cast<const char*>(nullptr)))
                    << sText;
                // The precision is left out for characters, so these formats vary in flags and
                // width.
                std::string sChar = std::string("<%") + f + w + "c>";
                EXPECT_EQ(std::string(fmtString(sChar.c_str(), 'q')), libraryText(sChar.c_str(), 'q')) << sChar;
                for (const char* fl : {"e", "f", "g", "G", "F", "Lf"}) {
                    std::string sFloat = std::string("<%") + f + w + p + fl + ">";
                    // 'L' reads a long double from the argument list, so the value passed must
                    // have that type; a double there would be undefined.
                    if (fl[0] == 'L')
                        EXPECT_EQ(std::string(fmtString(sFloat.c_str(), -1234.5678L)),
                                  libraryText(sFloat.c_str(), -1234.5678L))
                            << sFloat;
                    else
                        EXPECT_EQ(std::string(fmtString(sFloat.c_str(), -1234.5678)),
                                  libraryText(sFloat.c_str(), -1234.5678))
                            << sFloat;
                }
            }
    // 14 flags, 4 widths, 5 precisions, 6 types, 7 values and 3 sizes give 35280 integer cases.
    // The bound fails if the tables shrink so far that the loops no longer cover much.
    EXPECT_GT(nCases, 10000);
}

// Formats the compiler's checker does not know: 16-bit texts, "I64", "%5%".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

TEST(String, FormatIsNeverCutAtTheLongestValues) {
    // These rows go for the longest output of each conversion: the largest magnitudes, 200 digits
    // after the point, and precisions of 40 that exceed the usual 32 for an integer. The last row
    // mixes sizes, so an argument taken with the wrong width would spoil those after it.
    struct Case { chStringA got; std::string expect; } cases[] = {
        {fmtString("%f", -DBL_MAX), libraryText("%f", -DBL_MAX)},
        {fmtString("%Lf", -LDBL_MAX), libraryText("%Lf", -LDBL_MAX)},
        {fmtString("%.200e|%.200g", -DBL_MIN, -DBL_MIN), libraryText("%.200e|%.200g", -DBL_MIN, -DBL_MIN)},
        {fmtString("%#.0f|%#g", 1e300, 1e-5), libraryText("%#.0f|%#g", 1e300, 1e-5)},
        {fmtString("%+.40d|%#.40o", -5, 8u), libraryText("%+.40d|%#.40o", -5, 8u)},
        {fmtString("% .32p|%+.31p", static_cast<void*>(&cases), static_cast<void*>(&cases)),
         libraryText("% .32p|%+.31p", static_cast<void*>(&cases), static_cast<void*>(&cases))},
        {fmtString("%lld|%llo", LLONG_MIN, ULLONG_MAX), libraryText("%lld|%llo", LLONG_MIN, ULLONG_MAX)},
        {fmtString("%zu|%jd|%td|%p|%5%", SIZE_MAX, INTMAX_MIN, PTRDIFF_MIN, static_cast<void*>(&cases)),
         libraryText("%zu|%jd|%td|%p|%5%", SIZE_MAX, INTMAX_MIN, PTRDIFF_MIN, static_cast<void*>(&cases))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.got), c.expect);
        EXPECT_EQ(c.got.GetLength(), static_cast<int>(c.expect.size()));
    }
    int nAt = -1;
    EXPECT_STREQ(fmtString("abc%n|%d", &nAt, 5), "abc|5");
    // "%n" adds no text but stores the characters written so far, which are the 3 of "abc".
    EXPECT_EQ(nAt, 3);
}

TEST(String, GroupingAndLocaleDigitFlagsTakeTheirOwnArguments) {
    // The estimate once read "box" from 1234567's slot and crashed.
    EXPECT_STREQ(fmtString("%'d items in %s", 1234567, "box"), "1234567 items in box");
    // Without a locale set, these flags leave the digits as they are, but each conversion must
    // still consume its one argument. Width 5 puts three blanks before 12.
    EXPECT_STREQ(fmtString("%Id|%'I5u|%s", 7, 12u, "end"), "7|   12|end");
    EXPECT_STREQ(fmtString("%'.2f %s", 1234.5, "kg"), "1234.50 kg");
}

// Locales with several bytes per grouping mark or digit, built for the test.
TEST(String, GroupingInWideLocalesIsCountedWhole) {
    PhoneRoot dir;
    std::string sLocales = dir.root;
    for (const char* name : {"fr_FR", "fa_IR"}) {
        std::string sCommand = "localedef -i " + std::string(name) + " -f UTF-8 '" + sLocales + "/" + name +
                               ".UTF-8' >/dev/null 2>&1";
        if (std::system(sCommand.c_str()) > 1) // 1: warnings only
            GTEST_SKIP() << "localedef cannot build " << name;
    }
    // LOCPATH makes the C library look for the locales just built in the test's own directory.
    setenv("LOCPATH", sLocales.c_str(), 1);
    // The destructor runs on every way out, including a skip or a failed ASSERT, so later tests
    // again find the "C" locale and no LOCPATH.
    struct Restore {
        ~Restore() {
            setlocale(LC_ALL, "C");
            unsetenv("LOCPATH");
        }
    } restore;
    if (setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr)
        GTEST_SKIP() << "no fr_FR locale";
    EXPECT_EQ(std::string(fmtString("%'d items in %s", 1234567, "box")),
              libraryText("%'d items in %s", 1234567, "box"));
    // The largest double has 309 digits, so grouping by threes puts in 102 marks, each of which
    // may take several bytes.
    EXPECT_EQ(std::string(fmtString("%'f|%'lld", DBL_MAX, LLONG_MIN)), libraryText("%'f|%'lld", DBL_MAX, LLONG_MIN));
    // A precision of 30 keeps "%g" in fixed notation for this value, so the marks apply to it as
    // well.
    EXPECT_EQ(std::string(fmtString("%'.30g", 1e29)), libraryText("%'.30g", 1e29));
    ASSERT_TRUE(setlocale(LC_ALL, "fa_IR.UTF-8") != nullptr);
    // These locale digits take two bytes each in UTF-8, so the 10 digits of INT_MIN need 20 bytes
    // besides the sign.
    EXPECT_EQ(std::string(fmtString("%Id|%I'lld|%I.3f", INT_MIN, LLONG_MIN, 2.5)),
              libraryText("%Id|%I'lld|%I.3f", INT_MIN, LLONG_MIN, 2.5));
}

TEST(String, FormatRefusesWhatItCannotCount) {
    // Reported, empty, and no later argument is read as something else.
    const char* aRefused[] = {"%1$d", "%*1$d", "%.*1$d", "%E", "%a", "%A", "%m", "%y", "50%", "%5", "%hq", "%5*d"};
    for (const char* f : aRefused) {
        TraceCapture trace;
        chStringA s("old");
        s.Format(f, 1, 2, "x");
        EXPECT_STREQ(s, "") << f;
        EXPECT_EQ(s.GetLength(), 0);
        EXPECT_TRUE(trace.checked("FALSE")) << f;
        // The estimate signals refusal with -1. Format turns that into an empty string, and
        // chSprintf empties its buffer and passes the -1 on.
        EXPECT_EQ(estimate(f, 1, 2, "x"), -1) << f;
        char buf[32] = "old";
        EXPECT_EQ(chSprintf(buf, f, 1, 2, "x"), -1) << f;
        EXPECT_STREQ(buf, "") << f;
    }
}

TEST(String, I64IsReportedAndFormattedAs64Bits) {
    TraceCapture trace;
    // 1 << 40 doesn't fit 32 bits, so its digits prove the full width was read. The final "ok"
    // shows that both numbers were consumed at the right size.
    EXPECT_STREQ(fmtString("%I64d|%I64x|%s", 1LL << 40, 255LL, "ok"), "1099511627776|ff|ok");
    EXPECT_TRUE(trace.checked("FALSE"));
}

TEST(String, SixteenBitTextsAreWrittenAsUtf8) {
    const unsigned short wAscii[] = {'a', 'b', 'c', 0};
    const unsigned short wHan[] = {0x4E2D, 0x6587, 0}; // two 3-byte characters
    // The pair joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes 4 bytes in UTF-8.
    const unsigned short wPair[] = {'x', 0xD83D, 0xDE00, 'y', 0}; // U+1F600 between x and y
    // A low surrogate with no high one before it has no character of its own; it comes out as
    // U+FFFD, the bytes EF BF BD.
    const unsigned short wLone[] = {0xDC00, 'z', 0};
    // Width and precision count bytes of the UTF-8 result. Two 3-byte characters make 6, so width
    // 8 adds two blanks, and a precision of 5 has room for just the first. An 'h' before S or C
    // selects narrow text.
    struct Case { chStringA got; const char* expect; } cases[] = {
        {fmtString("%S|%ls|%lS", wAscii, wAscii, wAscii), "abc|abc|abc"},
        {fmtString("[%S]", wHan), "[\xE4\xB8\xAD\xE6\x96\x87]"},
        {fmtString("[%.5S]", wHan), "[\xE4\xB8\xAD]"}, // a precision in bytes never splits a character
        {fmtString("[%8S][%-8S]", wHan, wHan), "[  \xE4\xB8\xAD\xE6\x96\x87][\xE4\xB8\xAD\xE6\x96\x87  ]"},
        {fmtString("%S", wPair), "x\xF0\x9F\x98\x80y"},
        {fmtString("%S", wLone), "\xEF\xBF\xBDz"},
        {fmtString("%S|%.3S", static_cast<const unsigned short*>(nullptr), static_cast<const unsigned short*>(nullptr)),
         "(null)|"},
        {fmtString("%hS|%hs", "narrow", "too"), "narrow|too"},
        {fmtString("%C%lc%C%3C", 0x4E2D, 'a', 0xD800, 'b'), "\xE4\xB8\xAD" "a\xEF\xBF\xBD  b"},
        {fmtString("%hC%c", 'n', 'm'), "nm"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.got, c.expect);
        EXPECT_EQ(c.got.GetLength(), static_cast<int>(strlen(c.expect)));
    }
    EXPECT_EQ(estimate("%S", wAscii), 6); // the doubled length
    // Two units doubled would be 4, but their UTF-8 form needs 6, so the larger number must win.
    // In the next row 4 units doubled give 8, which covers the 6 bytes needed.
    EXPECT_EQ(estimate("%S", wHan), 6);
    EXPECT_EQ(estimate("%S", wPair), 8);
    EXPECT_EQ(estimate("%C", 0x4E2D), 3);
}

TEST(String, SixteenBitTextIsNotReadPastItsEnd) {
    // The text ends at a page edge: reading 32-bit units ran into the next page.
    long nPage = sysconf(_SC_PAGESIZE);
    char* p = static_cast<char*>(mmap(nullptr, static_cast<size_t>(nPage) * 2, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    // The second page allows no access, so a read beyond the first one ends the process at once.
    ASSERT_EQ(mprotect(p + nPage, static_cast<size_t>(nPage), PROT_NONE), 0);
    // Three units before the edge leave the NUL as the last readable one; reading one unit further
    // would fault.
    unsigned short* w = reinterpret_cast<unsigned short*>(p + nPage) - 3;
    w[0] = 'o';
    w[1] = 'k';
    w[2] = 0;
    EXPECT_STREQ(fmtString("<%S>", w), "<ok>");
    char buf[16];
    EXPECT_EQ(chSprintf(buf, "%ls", w), 2);
    EXPECT_STREQ(buf, "ok");
    munmap(p, static_cast<size_t>(nPage) * 2);
}
#pragma GCC diagnostic pop

TEST(String, CompareAndEquality) {
    chStringA a("abc"), b("abcd"), c("abc"), u("ABC");
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a == c);
    EXPECT_TRUE(a == "abc");
    EXPECT_TRUE("abc" == a);
    EXPECT_TRUE(a < b);
    // 'A' is 0x41 and 'a' is 0x61, so upper case sorts first.
    EXPECT_TRUE(u < a); // by byte value, with case
    EXPECT_GT(a.Compare("ABC"), 0);
    chStringA hi("\xE4\xB8\xAD");
    // 0xE4 is 228 unsigned and sorts after 'a' with 97. As a signed char it would be -28 and the
    // order would turn round.
    EXPECT_TRUE(a < hi); // bytes compare unsigned on every platform
    TraceCapture trace;
    // A null text is reported and then compares as smaller than the string.
    EXPECT_GT(a.Compare(nullptr), 0);
    EXPECT_TRUE(trace.checked("lpszText != NULL"));
}

TEST(String, RemoveAt) {
    // A count beyond the end is cut: from index 4, 10 becomes the 2 that are left. An index equal
    // to the length is valid and removes nothing, as does a count of 0 or -1.
    struct Case { const char* text; int index; int count; const char* expect; } cases[] = {
        {"abcdef", 1, 2, "adef"},
        {"abcdef", 4, 10, "abcd"},
        {"abcdef", 0, 6, ""},
        {"abcdef", 6, 3, "abcdef"},
        {"abcdef", 2, 0, "abcdef"},
        {"abcdef", 2, -1, "abcdef"},
    };
    for (const auto& c : cases) {
        chStringA s(c.text);
        // The second string shares the block, so RemoveAt must split off before it moves
        // characters; the last check in the loop proves it.
        chStringA keep = s;
        s.RemoveAt(c.index, c.count);
        EXPECT_STREQ(s, c.expect) << c.text << " " << c.index << " " << c.count;
        EXPECT_EQ(s.GetLength(), static_cast<int>(strlen(c.expect)));
        EXPECT_STREQ(keep, c.text);
    }
    TraceCapture trace;
    chStringA s("abc");
    // Index -1 lies before the text, and 4 lies one beyond the permitted end of 3. All three calls
    // are reported and change nothing.
    s.RemoveAt(-1, 2);
    s.RemoveAt(4, 1);
    s.RemoveAt(1000000, 1);
    EXPECT_STREQ(s, "abc");
    EXPECT_TRUE(trace.checked("iIndex >= 0 && iIndex <= GetLength()"));
}

TEST(String, Trim) {
    struct Case { const char* text; const char* left; const char* right; const char* both; } cases[] = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {" \t\r\n", "", "", ""},
        {"x", "x", "x", "x"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        // Each direction gets its own copy, since trimming changes the string. The row of blanks
        // alone tests that both ends stop at an empty text.
        chStringA l(c.text), r(c.text), b(c.text);
        l.TrimLeftWhiteSpace();
        r.TrimRightWhiteSpace();
        b.TrimBothWhiteSpace();
        EXPECT_STREQ(l, c.left);
        EXPECT_STREQ(r, c.right);
        EXPECT_STREQ(b, c.both);
        EXPECT_EQ(b.GetLength(), static_cast<int>(strlen(c.both)));
    }
}

TEST(String, RightLetters) {
    chStringA s("abcdef");
    EXPECT_STREQ(s.RightLetters(2), "ef");
    EXPECT_STREQ(s.RightLetters(0), "");
    // Asking for the full length shares the existing block and copies no characters.
    chStringA whole = s.RightLetters(6);
    EXPECT_EQ(static_cast<const char*>(whole), static_cast<const char*>(s)); // shares
    TraceCapture trace;
    // A count above the length is reported and then treated as the full length.
    EXPECT_STREQ(s.RightLetters(99), "abcdef");
    EXPECT_TRUE(trace.checked("nCount >= 0 && nCount <= GetLength()"));
}

TEST(String, ReplaceAndUpper) {
    chStringA s("a-b-c");
    s.Replace('-', '+');
    EXPECT_STREQ(s, "a+b+c");
    TraceCapture trace;
    // Putting in a NUL would end the text early while the length stayed, so the call is refused
    // and the text is kept.
    s.Replace('+', '\0');
    EXPECT_STREQ(s, "a+b+c");
    EXPECT_TRUE(trace.checked("chNew != '\\0'"));
    // Bytes from 0x80 up belong to multi-byte characters. Changing one of them by itself would
    // break the UTF-8 sequence.
    chStringA u("mixed Case \xE4\xB8\xAD\xC3\xA9z");
    u.MakeUpper();
    EXPECT_STREQ(u, "MIXED CASE \xE4\xB8\xAD\xC3\xA9Z"); // UTF-8 bytes untouched
}

TEST(String, NumberParsing) {
    // "0x" selects base 16, but a leading 0 doesn't mean octal: "017" is 17. Values out of range
    // stop at the 32-bit limits, and "0x" without digits gives 0.
    struct Case { const char* text; int value; } cases[] = {
        {"0x1F", 31}, {"0X1f", 31}, {"017", 17}, {"abc", 0}, {"-12", -12},
        {"  42z", 42}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}, {"0x", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(txtToi(c.text), c.value) << c.text;
    EXPECT_EQ(chAtoi("ff", 16), 255);
    int v = -1;
    const char* text = "123abc";
    // The return value points to the first character not used, here the 'a' after three digits.
    EXPECT_EQ(chStrtol(text, &v, 10), text + 3);
    EXPECT_EQ(v, 123);
    const char* none = "xyz";
    EXPECT_EQ(chStrtol(none, &v, 10), none); // no digits: nothing converted
    EXPECT_EQ(v, 0);
    TraceCapture trace;
    EXPECT_EQ(chAtoi("z", 36), 35); // refused by the check, converted anyway
    EXPECT_TRUE(trace.checked("lpszText != NULL && ibase >= 2 && ibase < 36"));
    // Base 1 has no usable digits, so the result is 0.
    EXPECT_EQ(chAtoi("5", 1), 0);
}

TEST(String, FreeHelpers) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // The count excludes the NUL: 4 characters fill places 0 to 3 and the NUL goes to place 4.
    // Place 5 keeps its 'x', since unlike strncpy the rest is not padded.
    chStrncpy(buf, "abcdefghij", 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], 'x');
    EXPECT_EQ(chStrlen("abc"), 3);
    const unsigned short w[] = {'a', 0x4E2D, 0};
    // The length counts 16-bit units, not bytes.
    EXPECT_EQ(chStrlen(w), 2);
    const char* t = "Hello World";
    EXPECT_TRUE(chIsBeginText(t, "Hello"));
    EXPECT_FALSE(chIsBeginText(t, "hello"));
    // The template argument false turns off case sensitivity. chFind below ignores case by
    // default.
    EXPECT_TRUE(chIsBeginText<false>(t, "hello"));
    EXPECT_EQ(chFind(t, "WORLD"), t + 6);
    EXPECT_EQ(chFind(t, "xyz"), nullptr);
    EXPECT_EQ(chSkipWhiteSpace("  x") [0], 'x');
    const char* ws = "ab  ";
    // The second argument points just past the text. Going back over the two blanks ends right
    // after the 'b'.
    EXPECT_EQ(chResverSkipWhiteSpace(ws, ws + 4), ws + 2);
    const char* end = "";
    // Stepping forward from the NUL stays there, and stepping back from the start gives null, so
    // neither leaves the text.
    EXPECT_EQ(chStrinc(end), end);
    const char* h = "abc";
    EXPECT_EQ(chStrdec(h, h), nullptr);
    EXPECT_EQ(chStrdec(h, h + 2), h + 1);
    // The byte is taken as unsigned; sign extension would give a far larger number.
    EXPECT_EQ(chWord("\xE4"), 0xE4u);
    char move[] = "abcdef";
    // Source and target overlap by three characters. A plain forward copy would read what it had
    // just written and repeat the 'a'.
    CopyObjects(move + 1, move, 4);
    EXPECT_STREQ(move, "aabcdf");
    EXPECT_EQ((uCTextHelper<char, true>::chStrcmp("a", "b")), -1);
    // The third characters differ, but the count of 2 stops before them.
    EXPECT_EQ((uCTextHelper<char, false>::chStrncmp("ABx", "aby", 2)), 0);
}

TEST(String, NullArgumentsAreReportedNotFollowed) {
    TraceCapture trace;
    EXPECT_EQ(chStrlen<char>(nullptr), 0);
    chStrncpy<char>(nullptr, "a", 1);
    chStrcpy<char>(nullptr, nullptr);
    EXPECT_EQ(chStrinc<char>(nullptr), nullptr);
    EXPECT_EQ(chWord<char>(nullptr), 0u);
    EXPECT_FALSE((chIsBeginText<true, char>(nullptr, "a")));
    // An empty search text is refused like a null one and finds nothing.
    EXPECT_EQ(chFind<char>("abc", ""), nullptr);
    CopyObjects<char>(nullptr, "a", 1);
    EXPECT_TRUE(trace.checked("lpszText != NULL"));
    EXPECT_TRUE(trace.checked("lpszSrc != NULL && lpszDes != NULL && nCount >= 0"));
    EXPECT_TRUE(trace.checked("lpszSrc != NULL && lpszDes != NULL"));
    EXPECT_TRUE(trace.checked("szThis != NULL"));
    EXPECT_TRUE(trace.checked("szText != NULL"));
    EXPECT_TRUE(trace.checked("lpszText != NULL && !textEMPTY(lpszSubText)"));
    EXPECT_TRUE(trace.checked("pDest != NULL && pSrc != NULL && nCount >= 0"));
    // Each record must name the same source, which shows that no call passed its null on to code
    // elsewhere.
    for (const auto& r : trace.records)
        EXPECT_EQ(r.file, "_chString");
}

TEST(String, ConstText) {
    // The view covers 3 characters of a longer text with no NUL behind them, so comparing and
    // copying must go by its length.
    chConstTextA a("abcdef", 3), b("abc");
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.GetLength(), 3);
    chConstTextA c("abd", 3);
    EXPECT_FALSE(a == c);
    chStringA s(a);
    EXPECT_STREQ(s, "abc");
    chConstTextA empty;
    EXPECT_EQ(static_cast<const char*>(empty), szNULL);
}

TEST(String, WideString) {
    const unsigned short w[] = {'h', 'i', 0x4E2D, 0};
    chStringW s(w);
    // The length is in 16-bit units, so the Han character counts as one although it takes 3 bytes
    // in UTF-8.
    EXPECT_EQ(s.GetLength(), 3);
    chStringW t = s;
    EXPECT_EQ(static_cast<const unsigned short*>(t)[2], 0x4E2D);
    chStringW e;
    EXPECT_EQ(static_cast<const unsigned short*>(e), wszNULL);
}

TEST(String, TextConversions) {
    EXPECT_STREQ(toString(-7), "-7");
    int n = 0;
    EXPECT_TRUE(chConstTextA("123") >> n);
    EXPECT_EQ(n, 123);
    // Text without a number makes >> return false, which tells it apart from a real 0.
    EXPECT_FALSE(chStringA("x") >> n);
    // The view ends after "45", so the conversion works from those two characters and not from the
    // letters behind them.
    EXPECT_TRUE(chConstTextA("45xyz", 2) >> n);
    EXPECT_EQ(n, 45);
    chStringA s;
    EXPECT_TRUE(chConstTextA("text") >> s);
    EXPECT_STREQ(s, "text");
}
