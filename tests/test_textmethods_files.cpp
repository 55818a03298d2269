// The file, XML, INI, scanf and C-library text methods, called through the
// interpreter on real files under a private phone root.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>

#include "kivFile.h"
#include "phoneRoot.h"
#include "textMethod.h"
#include "textTrigger.h"
#include "traceCapture.h"

namespace {

// Feeds script text such as fileReadText(/f.txt, 4, 3) to call_text_method and compares the text
// that comes back. Tests that need files put them into a PhoneRoot with root.write and look at the
// outcome with root.read, so a path in a script and a path given to the helper name the same file.
// Larger groups of calls are tables of Case rows run in order by expectAll. Square brackets around
// a call are plain characters that survive expansion, so an empty result shows as []. TraceCapture
// is added where an empty result alone would not tell why a call was refused.
std::string expand(const std::string& text) {
    chStringA s = call_text_method(text.c_str());
    // The length is passed along so that a NUL inside the result is kept. Building the string from
    // the pointer alone would stop at the first NUL and hide whatever follows it.
    return std::string(static_cast<const char*>(s), static_cast<size_t>(s.GetLength()));
}

struct Case {
    const char* text;
    const char* expected;
};

// Rows run from first to last under the same root, so a row sees what an earlier one wrote; the
// INI table depends on this. EXPECT rather than ASSERT lets the rows after a failed one still run,
// and the script text names the row that failed.
void expectAll(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(expand(cases[i].text), cases[i].expected) << cases[i].text;
}

// ---------------------------------------------------------------------------
// Count checks: every method reports its own condition text and returns
// the empty text without touching a parameter beyond the list.

TEST(TextMethodFiles, WrongCountsReportTheirConditionAndGiveEmpty) {
    PhoneRoot root;
    // The file exists and has content, so an empty result from the fileReadText and fileFindText
    // rows comes from the count check and not from a missing file.
    root.write("/f.txt", "0123456789");
    // Methods with an exact count get one parameter too few or too many. Those with ">=" can only
    // get too few, since further parameters make the element path longer: xmlGetAttribute2(/x.xml,
    // a, b, c) passes 4 where 5 are needed.
    const Case cases[] = {
        {"fileReadText(/f.txt, 0)", "objParams.GetSize() == 3"},
        {"fileFindText(/f.txt, 1, 2, 3)", "objParams.GetSize() == 3"},
        {"xmlGetAttribute(/x.xml, a)", "objParams.GetSize() >= 3"},
        {"xmlGetAttribute2(/x.xml, a, b, c)", "objParams.GetSize() >= 5"},
        {"xmlSetAttribute(/x.xml, a, b)", "objParams.GetSize() >= 4"},
        {"xmlSetAttribute2(/x.xml, a, b, c, d)", "objParams.GetSize() >= 6"},
        {"iniGetString(/a.ini, s, k)", "objParams.GetSize() == 4"},
        {"iniSetString(/a.ini, s, k)", "objParams.GetSize() == 4"},
        {"regGetString(/a.ini)", "objParams.GetSize() == 4"},
        {"regSetString(/a.ini, s, k, v, w)", "objParams.GetSize() == 4"},
        {"sscanf(abc)", "objParams.GetSize() == 2"},
        {"fscanf(/f.txt, \"%s\", x)", "objParams.GetSize() == 2"},
        {"mkfifo()", "objParams.GetSize() == 1"},
        {"sleep(1, 2)", "objParams.GetSize() == 1"},
        {"system()", "objParams.GetSize() == 1"},
        {"findFiles(/, *)", "objParams.GetSize() == 3"},
    };
    for (const Case& c : cases) {
        // A new capture for each row: several rows expect the same condition text, and a record
        // left from an earlier row would satisfy a later one.
        TraceCapture capture;
        EXPECT_EQ(expand(c.text), "") << c.text;
        ASSERT_TRUE(capture.checked(c.expected)) << c.text;
        bool bFromCallMethod = false;
        // One matching record is enough, but it must be an error, come from "callMethod" and carry
        // exactly the condition text. The same words traced from elsewhere do not count.
        for (const auto& r : capture.records)
            bFromCallMethod |= r.kind == KIV_TRACE_ERROR && r.file == "callMethod" && r.text == c.expected;
        EXPECT_TRUE(bFromCallMethod) << c.text;
    }
    EXPECT_FALSE(root.exists("/a.ini")); // the failed iniSetString wrote nothing
}

// ---------------------------------------------------------------------------
// fileReadText, fileFindText and textTrigger

TEST(TextMethodFiles, FileReadTextTakesOffsetAndCount) {
    PhoneRoot root;
    root.write("/f.txt", "0123456789");
    // The explicit length 5 keeps the NUL at index 2 and the "cd" after it. Reading from offset 0
    // then gives "ab", cut at the NUL, while offset 3 starts behind it and gives "cd".
    root.write("/nul.bin", std::string("ab\0cd", 5));
    // The second parameter is the byte offset and the third the largest number of bytes. Offset 4
    // with count 3 takes bytes 4 to 6, "456"; offset 8 with count 100 finds only two bytes left,
    // "89".
    const Case cases[] = {
        {"[fileReadText(/f.txt, 0, -1)]", "[0123456789]"},
        {"[fileReadText(/f.txt, 4, 3)]", "[456]"},
        {"[fileReadText(/f.txt, 0x2, 2)]", "[23]"},
        {"[fileReadText(/f.txt, 8, 100)]", "[89]"},
        {"[fileReadText(/f.txt, 10, 5)]", "[]"},   // at the end
        {"[fileReadText(/f.txt, 50, 5)]", "[]"},   // past the end
        {"[fileReadText(/f.txt, -3, 5)]", "[]"},   // cannot seek there
        {"[fileReadText(/f.txt, 0, 0)]", "[]"},
        {"[fileReadText(/nul.bin, 0, -1)]", "[ab]"},
        {"[fileReadText(/nul.bin, 3, -1)]", "[cd]"},
        {"[fileReadText(/missing, 0, -1)]", "[]"},
        {"[fileReadText(/, 0, -1)]", "[]"},         // a folder
    };
    // The division gives the row count only because cases is still an array here; inside expectAll
    // it is a pointer.
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(TextMethodFiles, FileReadTextMinusOneMeans4096AndHugeCountsAreSafe) {
    PhoneRoot root;
    // 5000 bytes are more than 4096, so a count of -1 is seen to stop early. From offset 100 there
    // are 5000 - 100 = 4900 bytes left, also above 4096, which shows that an explicit count is not
    // held to that limit.
    root.write("/big.txt", std::string(5000, 'a'));
    EXPECT_EQ(expand("fileReadText(/big.txt, 0, -1)").size(), 4096u);
    // A script's count does not become an allocation of that size.
    EXPECT_EQ(expand("fileReadText(/big.txt, 100, 0x7fffffff)").size(), 4900u);
}

TEST(TextMethodFiles, FileFindTextReturnsTheBytesAfterTheKey) {
    PhoneRoot root;
    // The first line takes 11 bytes and the key 8, so the value starts at offset 19 of 29. Count 5
    // gives "1.2.3", and -1 gives the remaining 10 bytes with their newlines.
    root.write("/v.txt", "name=phone\nVersion=1.2.3\nend\n");
    const Case cases[] = {
        {"[fileFindText(/v.txt, \"Version=\", 5)]", "[1.2.3]"},
        {"[fileFindText(/v.txt, \"Version=\", -1)]", "[1.2.3\nend\n]"},
        {"[fileFindText(/v.txt, \"end\n\", 5)]", "[]"},  // key at the very end
        {"[fileFindText(/v.txt, \"Release=\", 5)]", "[]"},
        {"[fileFindText(/v.txt, \"\", 4)]", "[name]"},   // an empty key matches at once
        {"[fileFindText(/missing, \"Version=\", 5)]", "[]"},
    };
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(TextMethodFiles, FileFindTextFindsAKeyAcrossTwoReads) {
    PhoneRoot root;
    // Each offset puts the 8-byte key across the 4096-byte boundary (or just
    // before or after it); the value may also run into the next read.
    for (int nAt : {4088, 4089, 4092, 4095, 4096, 8190}) {
        // At 4088 the key ends exactly at the boundary and its value starts behind it. At 4092 it
        // is split four and four, at 4095 only the "V" lies before the boundary, and 8190 leaves
        // two key bytes before 8192.
        std::string data(static_cast<size_t>(nAt), 'x');
        data += "Version=9.8.7;";
        // The filler guarantees bytes after the value, so a count of 8 can be met in full: six
        // from "9.8.7;" and two of the filler.
        data += std::string(6000, 'y');
        root.write("/s.bin", data);
        EXPECT_EQ(expand("fileFindText(/s.bin, \"Version=\", 5)"), "9.8.7") << nAt;
        EXPECT_EQ(expand("fileFindText(/s.bin, \"Version=\", 8)"), "9.8.7;yy") << nAt;
    }
    // A key that only begins in the last bytes of the file is not found.
    root.write("/t.bin", std::string(4093, 'x') + "Vers");
    // The file has 4097 bytes: "Ver" ends the first 4096 and "s" stands alone behind them. The
    // search must end at the end of the file with a partial match still held.
    EXPECT_EQ(expand("[fileFindText(/t.bin, \"Version=\", 5)]"), "[]");
}

TEST(TextMethodFiles, TriggerTextKeepsOnlyWhatCanStartAMatch) {
    textTrigger trigger;
    const char* bytes = "abcdefXY";
    for (int i = 0; i < 8; ++i)
        trigger.Add(static_cast<unsigned char>(bytes[i]));
    // Without a match, all but the last len - 1 bytes are dropped, because no earlier byte can
    // begin a key that is still to be completed. For "XYZ" that is 2, so "abcdef" goes and "XY"
    // stays.
    EXPECT_EQ(trigger.TriggerText("XYZ", 3), 0);
    ASSERT_EQ(trigger.GetSize(), 2); // "XY" may begin the key
    EXPECT_EQ(trigger[0], 'X');
    trigger.Add('Z');
    trigger.Add('!');
    EXPECT_EQ(trigger.TriggerText("XYZ", 3), 1);
    ASSERT_EQ(trigger.GetSize(), 1); // the array starts right after the key
    EXPECT_EQ(trigger[0], '!');

    textTrigger few;
    few.Add('a');
    EXPECT_EQ(few.TriggerText("abcd", 4), 0);
    EXPECT_EQ(few.GetSize(), 1); // fewer than len - 1 held: none dropped
}

TEST(TextMethodFiles, ReadBytesRefusesACountBelowOne) {
    PhoneRoot root;
    root.write("/f.txt", "0123");
    KIV_FileHelper::chFileStdio file;
    ASSERT_TRUE(file.Open("/f.txt", 0));
    textTrigger trigger;
    // Capturing starts after Open, so the condition looked for below can only come from ReadBytes.
    TraceCapture capture;
    EXPECT_EQ(trigger.ReadBytes(file, 0), 0);
    EXPECT_TRUE(capture.checked("nBytes > 0"));
    // The return value is the number of bytes added by this call, not the total held. Four bytes
    // read in threes give 3, 1 and 0; the refused call before them neither moved the file position
    // nor added anything.
    EXPECT_EQ(trigger.ReadBytes(file, 3), 3);
    EXPECT_EQ(trigger.ReadBytes(file, 3), 1);
    EXPECT_EQ(trigger.ReadBytes(file, 3), 0); // at the end: size unchanged
    EXPECT_EQ(trigger.GetSize(), 4);
}

// ---------------------------------------------------------------------------
// XML attributes

const char* kConfigXml =
    "<?xml version=\"1.0\"?>\n"
    "<config>\n"
    "  <!-- first child is a comment -->\n"
    "  <net ip=\"1\"/>\n"
    "  <list>\n"
    "    <item name=\"a\" v=\"1\"/>\n"
    "    <item name=\"b\" v=\"2\"/>\n"
    "  </list>\n"
    "</config>\n";

TEST(TextMethodFiles, XmlPathsTakeIndexesAndNames) {
    PhoneRoot root;
    root.write("/c.xml", kConfigXml);
    // The parameters between the file and the attribute name are steps down from the document. A
    // plain decimal number counts element children from 0, skipping the comment, so net is 0 and
    // list is 1; "config, 1, 1, v" reaches the second item and gives 2. Spellings such as 01, +0
    // and -1 are taken as element names. In xmlGetAttribute2 the last three parameters are the
    // attribute to compare, the value it must have and the attribute to return, looked up among
    // the children of the element reached.
    const Case cases[] = {
        {"[xmlGetAttribute(/c.xml, config, net, ip)]", "[1]"},
        {"[xmlGetAttribute(/c.xml, config, 0, ip)]", "[1]"},        // first element child
        {"[xmlGetAttribute(/c.xml, 0, 0, ip)]", "[1]"},             // the root by index
        {"[xmlGetAttribute(/c.xml, config, 01, ip)]", "[]"},        // a name, no such element
        {"[xmlGetAttribute(/c.xml, config, +0, ip)]", "[]"},
        {"[xmlGetAttribute(/c.xml, config, -1, ip)]", "[]"},
        {"[xmlGetAttribute(/c.xml, config, 5, ip)]", "[]"},
        {"[xmlGetAttribute(/c.xml, config, 1, 1, v)]", "[2]"},
        {"[xmlGetAttribute(/c.xml, config, net, port)]", "[]"},
        {"[xmlGetAttribute(/c.xml, config, ip)]", "[]"},            // the path names the root only
        {"[xmlGetAttribute(/c.xml, other, net, ip)]", "[]"},
        {"[xmlGetAttribute(/missing.xml, config, net, ip)]", "[]"},
        {"[xmlGetAttribute2(/c.xml, config, list, name, b, v)]", "[2]"},
        {"[xmlGetAttribute2(/c.xml, config, 1, name, a, v)]", "[1]"},
        {"[xmlGetAttribute2(/c.xml, config, list, name, c, v)]", "[]"},
        {"[xmlGetAttribute2(/c.xml, config, net, name, a, v)]", "[]"}, // no children
    };
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(TextMethodFiles, XmlSettersWriteBackOnlyWhenTheElementIsFound) {
    PhoneRoot root;
    root.write("/c.xml", kConfigXml);
    // A setter gives empty text whether or not it changed anything, so success shows only by
    // reading the value back.
    EXPECT_EQ(expand("[xmlSetAttribute(/c.xml, config, net, ip, 10.0.0.2)]"), "[]");
    EXPECT_EQ(expand("xmlGetAttribute(/c.xml, config, net, ip)"), "10.0.0.2");
    // The net element has no mask attribute yet, so this adds one. Reading it back through index 0
    // shows that it went to the existing element.
    EXPECT_EQ(expand("xmlSetAttribute(/c.xml, config, net, mask, 255)"), "");
    EXPECT_EQ(expand("xmlGetAttribute(/c.xml, config, 0, mask)"), "255");
    EXPECT_EQ(expand("xmlSetAttribute2(/c.xml, config, list, name, b, v, 22)"), "");
    EXPECT_EQ(expand("xmlGetAttribute2(/c.xml, config, list, name, b, v)"), "22");
    // The neighbouring item keeps its value, so only the child whose name matched was changed.
    EXPECT_EQ(expand("xmlGetAttribute2(/c.xml, config, list, name, a, v)"), "1");
    // Taken after the successful setters, since the file no longer equals kConfigXml and the
    // failed calls below must be compared with its present bytes.
    std::string before = root.read("/c.xml");
    EXPECT_NE(before.find("<!-- first child is a comment -->"), std::string::npos);

    // Nothing found: the file stays byte for byte.
    expand("xmlSetAttribute(/c.xml, config, nothere, ip, 3)");
    // If 01 were read as index 1, the list element would gain an ip attribute and the comparison
    // below would fail.
    expand("xmlSetAttribute(/c.xml, config, 01, ip, 3)");
    expand("xmlSetAttribute2(/c.xml, config, list, name, zz, v, 3)");
    EXPECT_EQ(root.read("/c.xml"), before);
    // A missing file is not created.
    expand("xmlSetAttribute(/new.xml, config, ip, 3)");
    EXPECT_FALSE(root.exists("/new.xml"));
}

// ---------------------------------------------------------------------------
// INI values and the registry

TEST(TextMethodFiles, IniAndRegistryValues) {
    PhoneRoot root;
    // The order of the rows matters: the first must run before any value is set, and the reads
    // after it need the set to have happened. A set gives 1 when stored and 0 when refused. The
    // registry rows take the same four parameters but use a file of their own, which keeps the
    // exact comparison of a.ini valid.
    const Case cases[] = {
        {"[iniGetString(/cfg/a.ini, net, ip, none)]", "[none]"},   // no file yet
        {"[iniSetString(/cfg/a.ini, net, ip, 10.0.0.1)]", "[1]"},
        {"[iniGetString(/cfg/a.ini, net, ip, none)]", "[10.0.0.1]"},
        {"[iniGetString(/cfg/a.ini, NET, IP, none)]", "[10.0.0.1]"},
        {"[iniGetString(/cfg/a.ini, net, mask, none)]", "[none]"},
        {"[iniSetString(/cfg/a.ini, net, \"[bad\", 1)]", "[0]"},    // would change other lines
        {"[regSetString(/cfg/r.ini, sip, port, 5060)]", "[1]"},
        {"[regGetString(/cfg/r.ini, sip, port, 0)]", "[5060]"},
        {"[regGetString(/cfg/r.ini, sip, user, anon)]", "[anon]"},
    };
    // The folder must exist for the file to be written.
    root.write("/cfg/.keep", "");
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
    // Comparing the whole file shows that the refused key left no trace and that reading with NET
    // and IP added no second section.
    EXPECT_EQ(root.read("/cfg/a.ini"), "[net]\nip=10.0.0.1\n");
}

TEST(TextMethodFiles, IniSetStringReportsZeroWhenTheFileCannotBeWritten) {
    // The result is the text 0, not the empty text that a wrong parameter count gives, so a script
    // can tell the two apart.
    PhoneRoot root;
    // No folder to write into: the value never reaches the file.
    EXPECT_EQ(expand("iniSetString(/no/such/folder/a.ini, s, k, v)"), "0");
    EXPECT_FALSE(root.exists("/no/such/folder/a.ini"));
}

// ---------------------------------------------------------------------------
// sscanf and fscanf

TEST(TextMethodFiles, SscanfAcceptsOneBoundedTextConversion) {
    PhoneRoot root;
    // A format is accepted when exactly one conversion stores text. Conversions with * store
    // nothing and do not count, so "%*d %s" passes while "%*s" alone does not. In "%[]x]" the
    // first ] belongs to the set, so "]x]y" gives "]x]". Among the refused, %d and %n would write
    // an integer into the text buffer, %ls would write wide characters, and %ms would store a
    // pointer to memory it allocates.
    const Case cases[] = {
        {"[sscanf(\"abc def\", \"%s\")]", "[abc]"},
        {"[sscanf(\"key=val ue\", \"key=%s\")]", "[val]"},
        {"[sscanf(\"a b,c\", \"%[^,]\")]", "[a b]"},
        {"[sscanf(\"]x]y\", \"%[]x]\")]", "[]x]]"},
        {"[sscanf(\"12 ab\", \"%*d %s\")]", "[ab]"},
        {"[sscanf(\"12 34 ab\", \"%*ld %*[0-9] %s\")]", "[ab]"},
        {"[sscanf(\"50% off\", \"50%% %s\")]", "[off]"},
        {"[sscanf(\"xyz\", \"%c\")]", "[x]"},
        {"[sscanf(\"xyz\", \"%2c\")]", "[xy]"},
        {"[sscanf(\"abcdef\", \"%3s\")]", "[abc]"},
        {"[sscanf(\"\", \"%s\")]", "[]"},           // nothing converted
        {"[sscanf(\"abc\", \"x%s\")]", "[]"},       // no match
        // Refused: not exactly one conversion that stores text.
        {"[sscanf(\"12\", \"%d\")]", "[]"},
        {"[sscanf(\"ab\", \"%s%n\")]", "[]"},
        {"[sscanf(\"ab\", \"%*s%n\")]", "[]"},
        {"[sscanf(\"a b\", \"%s %s\")]", "[]"},
        {"[sscanf(\"ab\", \"%ls\")]", "[]"},
        {"[sscanf(\"ab\", \"%ms\")]", "[]"},
        {"[sscanf(\"ab\", \"%1$s\")]", "[]"},
        {"[sscanf(\"ab\", \"%0s\")]", "[]"},
        {"[sscanf(\"ab\", \"%[ab\")]", "[]"},
        {"[sscanf(\"ab\", \"%*s\")]", "[]"},
        {"[sscanf(\"ab\", \"ab\")]", "[]"},
        {"[sscanf(\"ab\", \"\")]", "[]"},
        {"[sscanf(\"ab\", \"%\")]", "[]"},
        {"[sscanf(\"ab\", \"%y\")]", "[]"},
        {"[sscanf(\"ab\", \"%p\")]", "[]"},
    };
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(TextMethodFiles, ScanConversionsNeverPassTheBuffer) {
    PhoneRoot root;
    const std::string sLong(3000, 'q');
    // 1023 characters and the closing NUL make 1024 bytes. The formats below have no width, a
    // width above that limit, or one too large for an int, and each must be held to the same 1023.
    const std::string sLimit(1023, 'q');
    for (const char* fmt : {"%s", "%5000s", "%[q]", "%99999999999s", "%4000c"})
        EXPECT_EQ(expand("sscanf(\"" + sLong + "\", \"" + fmt + "\")"), sLimit) << fmt;
    root.write("/long.txt", sLong);
    // 2000 is below the 3000 characters in the file but above the limit, so the limit must win
    // over the format's own width.
    EXPECT_EQ(expand("fscanf(/long.txt, \"%2000s\")"), sLimit);
}

TEST(TextMethodFiles, FscanfReadsAPhonePath) {
    PhoneRoot root;
    root.write("/tmp/version", "Version: 1.2.3\nBuild: 7\n");
    // Matching starts at the first byte of the file and does not search ahead, so "Build:" fails
    // against the "V" of the first line. %s ends at white space, which leaves out the newline
    // after 1.2.3.
    const Case cases[] = {
        {"[fscanf(/tmp/version, \"Version: %s\")]", "[1.2.3]"},
        {"[fscanf(/tmp/version, \"Build: %s\")]", "[]"},     // no match at the start
        {"[fscanf(/tmp/version, \"%d\")]", "[]"},
        {"[fscanf(/tmp/missing, \"%s\")]", "[]"},
    };
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
}

// ---------------------------------------------------------------------------
// mkfifo, sleep, system, findFiles

TEST(TextMethodFiles, MkfifoMakesANamedPipeUnderTheRoot) {
    PhoneRoot root;
    // The placeholder file brings /tmp into being; mkfifo does not create missing folders.
    root.write("/tmp/.keep", "");
    EXPECT_EQ(expand("[mkfifo(/tmp/pipe)]"), "[]");
    struct stat st;
    // The method returns empty text on success and on failure alike, so the pipe is looked up on
    // the host. ASSERT is needed because st holds no values when stat fails.
    ASSERT_EQ(stat(root.path("/tmp/pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(expand("[mkfifo(/tmp/pipe)]"), "[]"); // exists already: still empty
    EXPECT_EQ(expand("[mkfifo(/no/folder/pipe)]"), "[]");
}

TEST(TextMethodFiles, SleepTakesSecondsInHex) {
    PhoneRoot root;
    // The steady clock does not jump when the system time is set, so the measured wait stays
    // meaningful.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(expand("[sleep(0x1)]"), "[]");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // A wait of 1000 ms is expected; 950 leaves room for rounding.
    EXPECT_GE(ms, 950);
    t0 = std::chrono::steady_clock::now();
    // Zero, a negative number and text that is no number must all return without waiting. A single
    // one-second sleep among them would already break the 900 ms limit below.
    EXPECT_EQ(expand("[sleep(0)][sleep(-5)][sleep(zz)]"), "[][][]");
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 900);
}

TEST(TextMethodFiles, SystemRunsTheShellWithTheRoot) {
    PhoneRoot root;
    root.write("/tmp/.keep", "");
    // The quotes are escaped for C++ and again for the script, so the shell receives echo
    // "$PHONEBASE_ROOT" > "$PHONEBASE_ROOT/tmp/out".
    EXPECT_EQ(expand("[system(\"echo \\\"$PHONEBASE_ROOT\\\" > \\\"$PHONEBASE_ROOT/tmp/out\\\"\")]"), "[]");
    // The file is read right after the call, so system must have waited for the shell to finish.
    // The newline comes from echo.
    EXPECT_EQ(root.read("/tmp/out"), root.root + "\n");
    // The exit status is not handed to the script: 3 gives the same empty text as success, and so
    // does an unknown command.
    EXPECT_EQ(expand("[system(\"exit 3\")]"), "[]");
    EXPECT_EQ(expand("[system(\"no-such-command-h9 2>/dev/null\")]"), "[]");
}

TEST(TextMethodFiles, FindFilesListsMatchesEachOnALine) {
    PhoneRoot root;
    // b.txt is written before a.txt, so the expected order a, b is not the order of creation.
    root.write("/data/b.txt", "");
    root.write("/data/a.txt", "");
    root.write("/data/c.log", "");
    root.write("/data/sub/d.txt", "");
    // The last parameter decides whether subfolders are searched: 0 leaves out sub/d.txt and 1
    // includes it. Results are phone paths without the host root, and each line ends in a newline,
    // the last one too.
    const Case cases[] = {
        {"[findFiles(/data, \"*.txt\", 0)]", "[/data/a.txt\n/data/b.txt\n]"},
        {"[findFiles(/data, \"*.txt\", 1)]", "[/data/a.txt\n/data/b.txt\n/data/sub/d.txt\n]"},
        {"[findFiles(/data, \"*.png\", 1)]", "[]"},
        {"[findFiles(/nothing, \"*\", 1)]", "[]"},
    };
    expectAll(cases, sizeof(cases) / sizeof(cases[0]));
}

} // namespace
