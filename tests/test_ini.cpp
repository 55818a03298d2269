// INI documents, profiles and the registry: reading the rules the files
// follow, changing one value without disturbing any other byte, and
// writing atomically, also from several processes at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "kivIni.h"
#include "phoneRoot.h"
#include "traceCapture.h"
#include "writeFault.h"

using namespace KIV_FileHelper;


namespace {

// Comments, blank lines, odd spacing, an unknown line and a duplicate key.
const char* kSetting =
    "; Setting.cfg\n"
    "top = global\n"
    "\n"
    "[http]\n"
    "Useragent = Corvane Phone \n"
    "url=http://host/a?x=1&y=2 ; not a comment\n"
    "# comment\n"
    "this line means nothing\n"
    "dup=first\n"
    "dup=second\n"
    "empty=\n"
    "\n"
    "[ https ]\n"
    "TrustCertificates=1\n";

// Copies the result into a std::string so that EXPECT_EQ compares text and not pointers. The
// default is a text the files do not hold, which keeps a missing key apart from an empty one.
std::string get(const iniFile& f, const char* s, const char* k, const char* d = "<default>") {
    return std::string(f.GetTextValue(s, k, d));
}

} // namespace

TEST(Ini, ReadsByTheFileRules) {
    PhoneRoot root;
    root.write("/corvane/config/Setting/Setting.cfg", kSetting);
    iniFile f("/corvane/config/Setting/Setting.cfg");
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"http", "Useragent", "Corvane Phone"},    // blanks around '=' and at the end go
        {"HTTP", "USERAGENT", "Corvane Phone"},    // names compare without case
        {"http", "url", "http://host/a?x=1&y=2 ; not a comment"}, // '=' and ';' in a value
        {"http", "dup", "first"},                  // the first of two counts
        {"http", "empty", ""},                     // present but empty is not the default
        {"http", "this line means nothing", "<default>"},
        {"http", "comment", "<default>"},
        {"https", "TrustCertificates", "1"},       // the header's name is trimmed
        {"", "top", "global"},                     // keys before any section
        {"http", "top", "<default>"},
        {"https", "url", "<default>"},
        {"nosuch", "url", "<default>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get(f, c.section, c.key), c.expected) << "[" << c.section << "] " << c.key;
    // A null default must come back as an empty text, since a std::string cannot be built from a
    // null pointer.
    EXPECT_EQ(std::string(f.GetTextValue("x", "y", nullptr)), "");
}

TEST(Ini, CrlfAndByteOrderMark) {
    PhoneRoot root;
    // A hex escape swallows every hex digit that follows it. Neither '[' here nor 'g' further down
    // is one, so the mark stays exactly three bytes.
    root.write("/a.ini", "\xEF\xBB\xBF[s]\r\nk = v \r\nlast=no newline");
    iniFile f("/a.ini");
    EXPECT_EQ(get(f, "s", "k"), "v");
    EXPECT_EQ(get(f, "s", "last"), "no newline");
    // Only the value is replaced: the blanks around '=' and the one before the line end survive,
    // giving "k = w ".
    ASSERT_TRUE(f.SetTextValue("s", "k", "w"));
    // The last line has no line end, so one must be added to it before the new key can follow;
    // otherwise both would run together.
    ASSERT_TRUE(f.SetTextValue("s", "new", "1"));
    // A null name saves to the file the document was loaded from.
    ASSERT_TRUE(f.SaveToFile(nullptr));
    // Added lines take the file's CRLF; the BOM stays in front.
    EXPECT_EQ(root.read("/a.ini"), "\xEF\xBB\xBF[s]\r\nk = w \r\nlast=no newline\r\nnew=1\r\n");

    // A key before the first section goes in front, behind the mark.
    ASSERT_TRUE(f.SetTextValue("", "g", "1"));
    // ExportToText shows the document in memory; this change is not saved.
    EXPECT_EQ(std::string(f.ExportToText()),
              "\xEF\xBB\xBFg=1\r\n[s]\r\nk = w \r\nlast=no newline\r\nnew=1\r\n");
    // Both keys are looked up again because the insertion moved all the text behind the mark.
    EXPECT_EQ(get(f, "", "g"), "1");
    EXPECT_EQ(get(f, "s", "k"), "w");
}

TEST(Ini, BrokenSectionHeaderEndsTheSectionBeforeIt) {
    PhoneRoot root;
    // The header without ']' opens no section, yet it closes [a]. So j belongs neither to a nor to
    // broken, and reading resumes properly at [b].
    root.write("/a.ini", "[a]\nk=1\n[broken\nj=2\n[b]\nk=3\n");
    iniFile f("/a.ini");
    EXPECT_EQ(get(f, "a", "k"), "1");
    EXPECT_EQ(get(f, "a", "j"), "<default>");
    EXPECT_EQ(get(f, "broken", "j"), "<default>");
    EXPECT_EQ(get(f, "b", "k"), "3");
}

TEST(Ini, SettingChangesOnlyWhatItMust) {
    PhoneRoot root;
    root.write("/s.cfg", kSetting);
    iniFile f("/s.cfg");
    // SetTextValue returns nonzero when the value was taken, and 0 when it was refused.
    EXPECT_NE(f.SetTextValue("HTTP", "useragent", "New UA"), 0);  // existing spelling kept
    EXPECT_NE(f.SetTextValue("http", "dup", "changed"), 0);       // the first one
    EXPECT_NE(f.SetTextValue("http", "empty", "filled"), 0);
    // The new line goes directly behind "empty=", before the blank line that separates the
    // sections, so the layout of the file is kept.
    EXPECT_NE(f.SetTextValue("http", "added", "a=b"), 0);         // after the section's last key
    EXPECT_NE(f.SetTextValue("https", "x", "1"), 0);
    EXPECT_NE(f.SetTextValue("PhoneSetting", "ProductName", "DPH"), 0); // new section at the end
    // Lands after "top" and ahead of [http]. Appended at the end of the file it would become a key
    // of the last section.
    EXPECT_NE(f.SetTextValue("", "top2", "g"), 0);                // global keys stay global
    ASSERT_TRUE(f.SaveToFile(nullptr));
    EXPECT_EQ(root.read("/s.cfg"),
              "; Setting.cfg\n"
              "top = global\n"
              "top2=g\n"
              "\n"
              "[http]\n"
              "Useragent = New UA \n"
              "url=http://host/a?x=1&y=2 ; not a comment\n"
              "# comment\n"
              "this line means nothing\n"
              "dup=changed\n"
              "dup=second\n"
              "empty=filled\n"
              "added=a=b\n"
              "\n"
              "[ https ]\n"
              "TrustCertificates=1\n"
              "x=1\n"
              "[PhoneSetting]\n"
              "ProductName=DPH\n");
    // Loading the saved file shows that the added lines are also read back as they were meant.
    iniFile back("/s.cfg");
    // The line reads "added=a=b"; it is split at the first '=', so the rest of it belongs to the
    // value.
    EXPECT_EQ(get(back, "http", "added"), "a=b");
    EXPECT_EQ(get(back, "phonesetting", "productname"), "DPH");
}

TEST(Ini, UnchangedDocumentSavesByteForByte) {
    // Covers an empty file, bare line breaks, a missing last line end, and CRLF with a control
    // character. In "\x01line" the escape stops at 'l', which is no hex digit.
    const char* texts[] = {kSetting, "", "\n\n", "no newline at end", "[a]\r\nk=v\r\n\tweird\x01line\r\n"};
    PhoneRoot root;
    for (const char* t : texts) {
        root.write("/a.ini", t);
        iniFile f("/a.ini");
        // Saving under another name forces a real write, and the source file cannot pass for the
        // result.
        ASSERT_TRUE(f.SaveToFile("/b.ini"));
        EXPECT_EQ(root.read("/b.ini"), t);
        EXPECT_EQ(std::string(f.ExportToText()), t);
    }
}

TEST(Ini, RefusesValuesThatWouldBecomeOtherLines) {
    PhoneRoot root;
    root.write("/a.ini", "[s]\nk=v\n");
    iniFile f("/a.ini");
    // Each text would be read back as something else. Key "a=b" with value "v" would give the line
    // "a=b=v", which is key a with value "b=v"; section "s]\n[t" would give the two headers [s]
    // and [t].
    struct Case {
        const char *section, *key, *value, *why;
    } cases[] = {
        {"s", "k", "v\n[evil]\nx=1", "line break in the value"},
        {"s", "k", "v\r", "carriage return in the value"},
        {"s", "a=b", "v", "'=' in the key"},
        {"s", "", "v", "empty key"},
        {"s", "  ", "v", "blank key"},
        {"s", "[x]", "v", "key reads as a header"},
        {"s", ";k", "v", "key reads as a comment"},
        {"s", "#k", "v", "key reads as a comment"},
        {"s]\n[t", "k", "v", "header break-out"},
        {"s]", "k", "v", "']' in the section"},
        {"s", "k\nx", "v", "line break in the key"},
        {nullptr, "k", "v", "null section"},
        {"s", nullptr, "v", "null key"},
        {"s", "k", nullptr, "null value"},
    };
    TraceCapture trace;
    for (const Case& c : cases)
        EXPECT_EQ(f.SetTextValue(c.section, c.key, c.value), 0) << c.why;
    // All the calls worked on the same document, so this one comparison shows that no refused call
    // left anything behind.
    EXPECT_EQ(std::string(f.ExportToText()), "[s]\nk=v\n");
}

TEST(Ini, MissingAndUnreadableFiles) {
    PhoneRoot root;
    // A missing file is an empty document that a save creates.
    iniFile f("/rundata/config/new.ini");
    EXPECT_EQ(get(f, "s", "k"), "<default>");
    ASSERT_TRUE(f.SetTextValue("s", "k", "v"));
    // Creates the folder for the save. The document was loaded before the folder existed, which is
    // allowed; a registry write into a missing folder is expected to fail in a later test.
    root.write("/rundata/config/.keep", "");
    ASSERT_TRUE(f.SaveToFile(nullptr));
    EXPECT_EQ(root.read("/rundata/config/new.ini"), "[s]\nk=v\n");

    // A folder where the file should be cannot be read: no file to write to.
    root.write("/dir.ini/x", "");
    TraceCapture trace;
    // Starts without a name, and the failed load must not leave one, so a save with a null name
    // has no target and returns false.
    iniFile g;
    EXPECT_FALSE(g.LoadFromFile("/dir.ini"));
    EXPECT_EQ(std::string(g.GetFileName()), "");
    EXPECT_FALSE(g.SaveToFile(nullptr));
}

// A document that holds more lines than the memory left is one that cannot
// be read: the readers give their defaults and a writer leaves the file as
// it is, none ends the process with an uncaught allocation failure.
TEST(Ini, ADocumentLargerThanTheMemoryLeftIsRefused) {
    if (const char* lpszWhy = addressBoundUnavailable())
        GTEST_SKIP() << lpszWhy;
    PhoneRoot root;
    const std::string sHuge = "[s]\nk=v\n" + std::string(8u << 20, '\n'); // a line costs far more than its byte
    root.write("/huge.ini", sHuge);
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] {
        if (!boundAddressSpace(256u << 20))
            return 2;
        iniFile f;
        if (f.LoadFromFile("/huge.ini") || get(f, "s", "k") != "<default>")
            return 3;
        if (std::string(kivGetProfileString("/huge.ini", "s", "k", "d")) != "d" ||
            kivSetRegistryString("/huge.ini", "s", "k", "w") != 0)
            return 4;
        return 0;
    }));
    EXPECT_EQ(child.wait(60000), 0);
    EXPECT_TRUE(root.read("/huge.ini") == sHuge);
}

TEST(Ini, FailedSaveLeavesTheOldFile) {
    PhoneRoot root;
    root.write("/a.ini", kSetting);
    iniFile f("/a.ini");
    // Makes the document differ from the file, so that a save which got through, whole or in part,
    // would show in the last comparison.
    f.SetTextValue("http", "Useragent", "x");
    TraceCapture trace;
    {
        // The inner block destroys the fault before the file is read back.
        WriteFault fault(1);
        EXPECT_FALSE(f.SaveToFile(nullptr));
        // The registry call does its own read and write, so it has to report the failure and spare
        // the old file too.
        EXPECT_EQ(kivSetRegistryString("/a.ini", "http", "Useragent", "y"), 0);
    }
    EXPECT_EQ(root.read("/a.ini"), kSetting);
}

TEST(Ini, ProfileReaders) {
    PhoneRoot root;
    // "hex" and "HEX" are one name, as names compare without case, so asking for hex finds the
    // first line: 0x1F = 31.
    root.write("/p.ini",
               "[n]\ndec=42\nneg=-7\nhex=0x1F\nHEX=0XfF\nlead=017\ntrail=12abc\n"
               "text=abc\nempty=\nbig=99999999999\nsmall=-99999999999\nplus=+5\n");
    // A leading zero does not mean octal: 017 gives 17, not 15. Reading stops at the first
    // character that is no digit, so 12abc gives 12. Values outside the int range are clamped, and
    // a text without a number gives the default.
    struct Case {
        const char* key;
        int expected;
    } cases[] = {
        {"dec", 42}, {"neg", -7}, {"hex", 31}, {"lead", 17}, {"trail", 12}, {"plus", 5},
        {"text", -1}, {"empty", -1}, {"missing", -1},
        {"big", 2147483647}, {"small", -2147483647 - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kivGetProfileInt("/p.ini", "n", c.key, -1), c.expected) << c.key;
    // A missing file behaves like a missing key: the caller's default comes back.
    EXPECT_EQ(kivGetProfileInt("/nofile.ini", "n", "dec", 9), 9);
    EXPECT_EQ(std::string(kivGetProfileString("/p.ini", "N", "DEC", "d")), "42");
    EXPECT_EQ(std::string(kivGetProfileString("/nofile.ini", "n", "dec", "d")), "d");
    EXPECT_EQ(std::string(kivGetRegistryString("/p.ini", "n", "text", "d")), "abc");
}

TEST(Ini, RegistryStoresAndRewritesAtomically) {
    PhoneRoot root;
    root.write("/rundata/config/system.ini", "; system\n[LocalTime]\nstrTimeName=+8\n");
    EXPECT_EQ(std::string(kivGetRegistryString("/rundata/config/system.ini", "LocalTime", "strTimeName", "+0")), "+8");
    EXPECT_NE(kivSetRegistryString("/rundata/config/system.ini", "LocalTime", "strTimeName", "-5"), 0);
    // Only the value has changed; the comment line in front is still there.
    EXPECT_EQ(root.read("/rundata/config/system.ini"), "; system\n[LocalTime]\nstrTimeName=-5\n");
    TraceCapture trace;
    // Two ways to fail, both answered with 0: a folder that does not exist, and a key with a line
    // break, which SetTextValue refuses as well.
    EXPECT_EQ(kivSetRegistryString("/no/folder/x.ini", "a", "b", "c"), 0);
    EXPECT_EQ(kivSetRegistryString("/rundata/config/system.ini", "a", "b\nc", "c"), 0);
}

// Registry writers in several processes and threads, each setting its own
// keys: the lock around read-modify-write must keep every value.
TEST(Ini, ConcurrentRegistryWritersLoseNothing) {
    PhoneRoot root;
    root.write("/reg/store.ini", "[s]\n");
    const int kProcesses = 4, kThreads = 2, kKeys = 25;
    ChildProcess children[kProcesses];
    for (int p = 0; p < kProcesses; p++) {
        ASSERT_TRUE(children[p].startForked([p] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; t++)
                threads.emplace_back([p, t] {
                    for (int k = 0; k < kKeys; k++) {
                        std::string key = "p" + std::to_string(p) + "t" + std::to_string(t) + "k" + std::to_string(k);
                        if (!kivSetRegistryString("/reg/store.ini", "s", key.c_str(), key.c_str()))
                            _exit(1);
                    }
                });
            for (auto& th : threads)
                th.join();
            return 0;
        }));
    }
    for (ChildProcess& child : children)
        EXPECT_EQ(child.wait(60000), 0);
    iniFile f("/reg/store.ini");
    for (int p = 0; p < kProcesses; p++)
        for (int t = 0; t < kThreads; t++)
            for (int k = 0; k < kKeys; k++) {
                std::string key = "p" + std::to_string(p) + "t" + std::to_string(t) + "k" + std::to_string(k);
                EXPECT_EQ(get(f, "s", key.c_str()), key);
            }
}
