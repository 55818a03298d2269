// Language files: 16-bit text on disk, the line grammar (quoted and bare
// keys and values), case-blind lookups and reloading.
#include <gtest/gtest.h>


#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "kivText.h"
#include "phoneRoot.h"
#include "translater.h"

using KIV_StringHelper::chStringA;
using KIV_StringHelper::chStringW;

namespace {

// UTF-8 text as UTF-16LE with a byte-order mark, as a language file.
std::string utf16le(const std::string& utf8, bool bBom = true) {
    chStringW wide = chUTF82W(utf8.c_str(), static_cast<int>(utf8.size()));
    std::string out = bBom ? std::string("\xff\xfe", 2) : std::string();
    const unsigned short* p = wide;
    for (int i = 0; i < wide.GetLength(); ++i) {
        out += static_cast<char>(p[i] & 0xff);
        out += static_cast<char>(p[i] >> 8);
    }
    return out;
}

std::string trans(const chTranslater& t, const char* text) { return t.TransText(text); }

} // namespace

TEST(Translater, LineGrammar) {
    PhoneRoot root;
    const struct {
        const char* file;
        const char* lookup;
        const char* expected;
    } cases[] = {
        {"\"Hello\" = \"Bonjour\"\n", "hello", "Bonjour"},
        {"\"Hello\"=\"Bonjour\"\n", "HELLO", "Bonjour"},
        {"\"Hello\"\t =  Bonjour tout\n", "Hello", "Bonjour tout"},       // bare value: the rest of the line
        {"\"Hello\" = \"Bonjour\" trailing\n", "hello", "Bonjour"},       // after the closing quote: ignored
        {"\"Hello\" = \"Bon\\\"jour\"\n", "hello", "Bon\\"},             // no escapes: a backslash is text
        {"\"Path\" = \"C:\\new\\table\"\n", "path", "C:\\new\\table"},
        {"\"A\\\" = \"B\"\n", "a\\", "B"},                               // not even before a quote
        {"\"Hello\" = \"Bonjour\n", "hello", "Bonjour"},                  // no closing quote: rest of the line
        {"Hello = Bonjour\n", "Hello", "Hello"},                          // bare key keeps its blank
        {"Hello = Bonjour\n", "Hello ", "Bonjour"},
        {"Hello=Bonjour\r\n", "hello", "Bonjour\r"},                      // bare value keeps the CR
        {"\"Hello\" = \"Bonjour\"\r\n", "hello", "Bonjour"},
        {"\"Hello\" Bonjour\n", "Hello", "Hello"},                        // quoted key without '='
        {"\"Hello\" = \n", "Hello", "Hello"},                              // empty value
        {"\"Hello\" = \"\"\n", "Hello", "Hello"},
        {"no equals sign\n", "no equals sign", "no equals sign"},
        {"\"Hello\" = \"Bonjour\"", "Hello", "Hello"},                    // last line without a line feed
        {"\"Hello\" = \"Bonjour\"\n\"HELLO\" = \"Salut\"\n", "hello", "Salut"}, // the later line wins
        {"\"Grüße\" = \"Grüße!\"\n", "GRüßE", "Grüße!"},                  // only ASCII letters fold
        {"\"A\" = \"1\"\n\n\"B\" = \"2\"\n", "b", "2"},
    };
    for (const auto& c : cases) {
        root.write("/lang/fr.txt", utf16le(c.file));
        chTranslater t;
        EXPECT_TRUE(t.LoadLanguage("/lang/fr.txt"));
        EXPECT_EQ(trans(t, c.lookup), c.expected) << c.file;
    }
}

TEST(Translater, LinesWithoutAnEntryAreIgnored) {
    PhoneRoot root;
    root.write("/lang/fr.txt", utf16le("=Bonjour\n\"\" = Bonjour\n\"Hello\" Bonjour\n\"Hello\" = \n"
                                       "\"Hello\" = \"\"\nno equals sign\n\n\"Kept\" = \"Gardé\"\n\"Hello\" = \"Bonjour\""));
    chTranslater t;
    t.LoadLanguage("/lang/fr.txt");
    ASSERT_EQ(t.size(), 1);
    EXPECT_EQ(std::string(t.begin()->first), "KEPT");
    EXPECT_EQ(std::string(t.begin()->second), "Gardé");
}

TEST(Translater, EncodingsOfTheFile) {
    PhoneRoot root;
    const std::string line = "\"Call\" = \"Appel \xe2\x98\x8e\"\n"; // U+260E
    std::string be = utf16le(line, false);
    for (size_t i = 0; i + 1 < be.size(); i += 2)
        std::swap(be[i], be[i + 1]);
    for (const std::string& bytes : {utf16le(line), utf16le(line, false), std::string("\xfe\xff", 2) + be}) {
        root.write("/lang/x.txt", bytes);
        chTranslater t;
        t.LoadLanguage("/lang/x.txt");
        EXPECT_EQ(trans(t, "call"), "Appel \xe2\x98\x8e");
    }
    // A NUL unit ends the text, here within a run of ASCII units that the
    // decoder takes many at a time: the line it cuts is not loaded.
    const std::string cut = "\"Call\" = \"Appel\"\n\"Stop\" = \"Arr" + std::string(1, '\0') + "et\"\n\"Go\" = \"Va\"\n";
    std::string cutLe("\xff\xfe", 2), cutBe("\xfe\xff", 2);
    for (char c : cut) {
        cutLe += std::string{c, '\0'};
        cutBe += std::string{'\0', c};
    }
    for (const std::string& bytes : {cutLe, cutBe}) {
        root.write("/lang/x.txt", bytes);
        chTranslater t;
        t.LoadLanguage("/lang/x.txt");
        EXPECT_EQ(t.size(), 1);
        EXPECT_EQ(trans(t, "call"), "Appel");
        EXPECT_EQ(trans(t, "go"), "go");
    }
}

TEST(Translater, ReloadReplacesAndMissingFileEmpties) {
    PhoneRoot root;
    root.write("/lang/a.txt", utf16le("\"One\" = \"Un\"\n\"Two\" = \"Deux\"\n"));
    root.write("/lang/b.txt", utf16le("\"One\" = \"Eins\"\n"));
    chTranslater t;
    ASSERT_TRUE(t.LoadLanguage("/lang/a.txt"));
    EXPECT_EQ(t.size(), 2);
    // The translation is the stored text, valid until the next load.
    const char* un = t.TransText("ONE");
    EXPECT_STREQ(un, "Un");
    EXPECT_EQ(t.TransText("one"), un);

    ASSERT_TRUE(t.LoadLanguage("/lang/b.txt"));
    EXPECT_EQ(trans(t, "one"), "Eins");
    EXPECT_EQ(trans(t, "two"), "two");
    EXPECT_TRUE(t.LoadLanguage("/lang/missing.txt"));
    EXPECT_EQ(t.size(), 0);
    EXPECT_EQ(trans(t, "one"), "one");

    const char* empty = "";
    EXPECT_EQ(t.TransText(empty), empty);
    EXPECT_EQ(t.TransText(nullptr), nullptr);
    const char* text = "untranslated";
    EXPECT_EQ(t.TransText(text), text);
}

// Many entries in any order: the list ends sorted by key as the lookups
// expect, one entry a key, the last line of a key winning.
TEST(Translater, ManyEntriesEndSortedWithTheLastOfAKey) {
    PhoneRoot root;
    std::string text;
    for (int i = 499; i >= 0; --i)
        text += "\"k" + std::to_string(i * 7 % 500) + "\" = \"v" + std::to_string(i) + "\"\n";
    text += "\"K3\" = \"last\"\nk3= bare\n\"k3\" = \"final\"\n";
    root.write("/lang/big.txt", utf16le(text));
    chTranslater t;
    ASSERT_TRUE(t.LoadLanguage("/lang/big.txt"));
    EXPECT_EQ(t.size(), 500);
    std::string previous;
    for (auto it = t.begin(); it != t.end(); ++it) {
        std::string key = static_cast<const char*>(it->first);
        EXPECT_LT(previous, key);
        previous = key;
    }
    EXPECT_EQ(trans(t, "k3"), "final");
    EXPECT_EQ(trans(t, "K7"), "v1");
    EXPECT_EQ(trans(t, "k499"), "v357");
}

// The list's strings are ordinary strings of their own: each key and value
// a private block whose capacity past the text holds NULs, which a caller
// may grow, share, cut and free one by one while the rest stay intact.
TEST(Translater, LoadedStringsAreEditableOneByOne) {
    PhoneRoot root;
    std::string text;
    const std::string lengths[] = {"a", std::string(15, 'b'), std::string(16, 'c'), std::string(17, 'd'),
                                   std::string(300, 'e')};
    for (int i = 0; i < 200; ++i)
        text += "\"k" + std::to_string(i) + lengths[i % 5] + "\" = \"" + lengths[(i + 2) % 5] + "\"\n";
    root.write("/lang/edit.txt", utf16le(text));
    chTranslater t;
    ASSERT_TRUE(t.LoadLanguage("/lang/edit.txt"));
    ASSERT_EQ(t.size(), 200);
    for (auto it = t.begin(); it != t.end(); ++it)
        for (const chStringA* s : {&it->first, &it->second}) {
            ASSERT_EQ(s->GetReferenceCount(), 1);
            int n = s->GetLength();
            ASSERT_EQ(s->GetAllocLength(), (n + 15) / 16 * 16);
            const char* p = *s;
            for (int k = n; k <= s->GetAllocLength(); ++k)
                ASSERT_EQ(p[k], 0) << p;
        }
    std::map<std::string, std::string> expected; // upper-cased key: what TransText gives
    std::vector<std::pair<chStringA, std::string>> kept;
    int i = 0;
    for (auto it = t.begin(); it != t.end(); ++i) {
        std::string key(it->first), value(it->second);
        if (i % 4 == 0) {
            it = t.erase(it); // both strings freed with the node
            expected[key] = key;
            continue;
        }
        if (i % 4 == 1) {
            it->second += std::string(40, 'x').c_str(); // grown past its block
            value += std::string(40, 'x');
        } else if (i % 4 == 2) {
            kept.emplace_back(it->second, value); // shared, then the list's copy changed
        }
        it->second.MakeUpper();
        for (char& c : value)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        expected[key] = value;
        ++it;
    }
    EXPECT_EQ(t.size(), 150);
    for (const auto& e : expected)
        EXPECT_EQ(trans(t, e.first.c_str()), e.second);
    for (const auto& k : kept) {
        EXPECT_EQ(k.first.GetReferenceCount(), 1);
        EXPECT_EQ(std::string(k.first), k.second);
    }
    t.clear();
    for (const auto& k : kept)
        EXPECT_EQ(std::string(k.first), k.second);
}

// Bytes that are no 16-bit text, odd lengths and lone surrogates load
// without harm.
TEST(Translater, DamagedFilesLoad) {
    PhoneRoot root;
    for (const std::string& bytes : {std::string("\xff\xfe\x00\xd8\x22\x00=\x00\n\x00", 10), std::string("\xff", 1),
                                     std::string(), std::string("\x00\x00\"\x00", 4),
                                     std::string("\xff\xfe", 2) + std::string(9999, 'A') + "\n"}) {
        root.write("/lang/bad.txt", bytes);
        chTranslater t;
        EXPECT_TRUE(t.LoadLanguage("/lang/bad.txt"));
        EXPECT_EQ(trans(t, "x"), "x");
    }
}

// Files larger than one read: keys that share long beginnings (one parting
// from them at each step), keys that are beginnings of others, bytes above
// ASCII, repeated keys in any case (the last line wins), and a surrogate
// pair cut by the 64 KiB read at the file's byte 65536. The list must hold
// exactly the expected entries, in byte order of the upper-cased keys.
TEST(Translater, LargeFilesMatchTheirEntries) {
    PhoneRoot root;
    const std::string shapes[] = {"Please enter the ", "Please enter the number of the ", "P", "\xc3\xa9t\xc3\xa9 ",
                                  "\xe2\x98\x8e call ", "a very long key that goes on past several windows of eight "};
    std::map<std::string, std::string> expected;
    std::string text;
    auto add = [&](const std::string& key, const std::string& value) {
        text += "\"" + key + "\" = \"" + value + "\"\n";
        std::string upper = key;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        expected[upper] = value;
    };
    for (int i = 0; i < 3000; ++i) {
        const std::string& shape = shapes[i % 6];
        add(shape + std::to_string(i * 7919 % 1000), "v" + std::to_string(i));
        if (i % 10 == 0)
            add(shape.substr(0, (shape.size() + 1) / 2), "prefix " + std::to_string(i));
    }
    // Keys that share ever longer beginnings, one parting at every seventh
    // byte, so the sort finds what they share in stretches of every size.
    const std::string shared(300, 'k');
    for (int i = 0; i < 40; ++i)
        add(shared + std::to_string(i), "long " + std::to_string(i));
    for (size_t k = 1; k < shared.size(); k += 7)
        add(shared.substr(0, k) + "Z", "parts " + std::to_string(k));
    // A pair of surrogates (U+1F600) across the first read's end: after the
    // byte-order mark, unit u is at bytes 2 + 2u, so the pair is units
    // 32766 and 32767 of the text.
    const std::string open = "\"pad\" = \"";
    std::string head(32766 - open.size(), 'x');
    std::string first = open + head + "\xf0\x9f\x98\x80\"\n";
    expected["PAD"] = head + "\xf0\x9f\x98\x80";
    add("Hello", "Bonjour");
    add("HELLO", "Salut");
    root.write("/lang/big.txt", utf16le(first + text));
    chTranslater t;
    ASSERT_TRUE(t.LoadLanguage("/lang/big.txt"));
    ASSERT_EQ(t.size(), static_cast<int>(expected.size()));
    auto want = expected.begin();
    for (auto it = t.begin(); it != t.end(); ++it, ++want) {
        ASSERT_EQ(std::string(it->first), want->first);
        EXPECT_TRUE(std::string(it->second) == want->second) << want->first; // values too long to show
    }
    EXPECT_EQ(trans(t, "hello"), "Salut");
}

// A loaded translater read by several threads at once, while other threads
// load translaters of their own from the same file.
TEST(Translater, ThreadsLookUpAndLoad) {
    PhoneRoot root;
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "\"Key " + std::to_string(i) + "\" = \"Value " + std::to_string(i) + "\"\n";
    root.write("/lang/fr.txt", utf16le(text));
    chTranslater shared;
    ASSERT_TRUE(shared.LoadLanguage("/lang/fr.txt"));
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int n = 0; n < 8; ++n)
        threads.emplace_back([&, n] {
            chTranslater own;
            for (int round = 0; round < 20; ++round) {
                if (n % 2 == 0) {
                    own.LoadLanguage("/lang/fr.txt");
                    failures[n] += own.size() != 2000;
                }
                const chTranslater& t = n % 2 == 0 ? own : shared;
                std::string key = "key " + std::to_string((round * 97 + n) % 2000);
                failures[n] += trans(t, key.c_str()) != "Value " + key.substr(4);
            }
        });
    for (auto& th : threads)
        th.join();
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(failures[n], 0) << "thread " << n;
}

// A file too large for the memory left loads as an unreadable one does: no
// exception escapes, the translator is left empty. (A child with a bounded
// address space; the sanitizers and emulators reserve more than such a
// bound leaves.)
TEST(Translater, AFileTooLargeForTheMemoryLeftLeavesItEmpty) {
    if (const char* lpszWhy = addressBoundUnavailable())
        GTEST_SKIP() << lpszWhy;
    PhoneRoot root;
    std::string text;
    char line[32];
    for (int i = 0; i < 1500000; ++i)
        text.append(line, static_cast<size_t>(snprintf(line, sizeof(line), "k%07d=v\n", i)));
    root.write("/lang/big.txt", utf16le(text));
    text = std::string();
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] {
        // Room for the file's text, not for the index of its lines too.
        if (!boundAddressSpace(36u << 20))
            return 2;
        chTranslater t;
        bool bLoaded = t.LoadLanguage("/lang/big.txt");
        return bLoaded && t.size() == 0 ? 0 : 1;
    }));
    EXPECT_EQ(child.wait(60000), 0);
}
