// vCard import and export of the contact directory, in GB2312.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contact.h"
#include "phoneRoot.h"
#include "targetExec.h"
#include "traceCapture.h"
#include "writeFault.h"
#include "childProcess.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Both literals spell the same two characters: six bytes in UTF-8, three for each character, and
// four in GB2312, two for each. Contacts hold the first form and card files the second. The length
// test cuts two-byte pieces out of the GB2312 text at offsets 0 and 2, so its two-byte layout
// matters there.
const char* kZhangSan = "\xE5\xBC\xA0\xE4\xB8\x89"; // two Chinese characters in UTF-8
const char* kZhangSanGB = "\xD5\xC5\xC8\xFD";       // and in GB2312

// Copies by the stored length instead of stopping at a NUL, so a stray NUL inside a field would
// show up in a comparison.
std::string S(const chStringA& s) { return std::string(static_cast<const char*>(s), static_cast<size_t>(s.GetLength())); }

// Takes a host path, not one below the phone root. A file that can't be opened gives an empty
// string, not an error.
std::string readHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Groups in order, each "name[contact{fields},...]"; fields the card carries.
std::string describe(contactManager& dir) {
    // The order of groups and members is part of the result, so comparing two descriptions also
    // compares their order.
    std::string s;
    for (auto g = dir.groupList::begin(); g != dir.groupList::end(); ++g) {
        s += S(g->sGroupName) + "[";
        for (auto m = g->begin(); m != g->end(); ++m) {
            // A group's elements point to contacts, hence the double dereference.
            const contactItem& c = **m;
            // Ten values with nine bars between them, so a contact with nothing but a name prints
            // as name{|||||||||}. The mobile number is the fifth value: 55 there prints as
            // {||||55|||||}.
            s += S(c.sLocalRename) + "{" + S(c.sSIPName) + "|" + S(c.sDisplayName) + "|" + S(c.sServerName) + "|" +
                 S(c.sOfficeNumber) + "|" + S(c.sMobilNumber) + "|" + S(c.sPrivateNumber) + "|" + S(c.sOtherNumber) +
                 "|" + S(c.sRingFile) + "|" + S(c.sImagePath) + "|" + S(c.sE_mail) + "}";
        }
        s += "]";
    }
    return s;
}

// Returns the directory's own contact, so tests can fill in further fields through the pointer
// after the call.
contactItem* add(contactManager& dir, const char* group, const char* name) {
    contactGroup* g = dir.FindGroup(group);
    // The first contact of a group creates it; later ones share it. Groups therefore appear in
    // describe() in the order in which tests first name them.
    if (g == nullptr) {
        contactGroup t;
        t.sGroupName = group;
        g = dir.AllocGroup(&t);
    }
    // A local template that AllocContact reads. The keeper group has to be set before the call:
    // nothing here adds the contact to the group's member list, yet describe() finds it there.
    contactItem c;
    c.sLocalRename = name;
    c.m_pKeeperGroup = g;
    return dir.AllocContact(&c);
}

// Members are built in the order of their declaration and destroyed in reverse, so the phone root
// exists before the directory and outlives it. The constructor body runs after that and can
// already write into the root.
class VCard : public ::testing::Test {
protected:
    // Import and export convert text through this code page, which they look for under the phone
    // root. The /data folder is made here because some tests export before anything has been
    // written to it.
    VCard() {
        root.write("/phone/resource/GB2312.be.codepage",
                   readHost(std::string(PHONEBASE_TEST_RESOURCES) + "/GB2312.be.codepage"));
        fs::create_directories(root.path("/data"));
    }
    // Imports a card file's text into dir.
    bool importText(const std::string& text) {
        // Replaces the card file of an earlier call, so one test can import several texts in turn.
        root.write("/data/in.vcf", text);
        return dir.ImportVCardFile("/data/in.vcf");
    }
    PhoneRoot root;
    TraceCapture trace;
    contactManager dir;
};

} // namespace

TEST_F(VCard, ExportWritesFourteenLinesACard) {
    contactItem* c = add(dir, "Friends", kZhangSan);
    c->sSIPName = "1001";
    c->sDisplayName = "Zhang";
    c->sServerName = "pbx.example";
    c->sOfficeNumber = "1";
    c->sMobilNumber = "2";
    c->sPrivateNumber = "3";
    c->sOtherNumber = "4";
    c->sRingFile = "ring.wav";
    c->sImagePath = "/phone/face.png"; // not exchanged
    c->sE_mail = "z@example.com";
    add(dir, "", "empty");
    dir.ExportVCardFile("/data/out.vcf");
    // The private number 3 (HOME) comes before the mobile number 2 (CELL), unlike the order in
    // describe(). Empty fields still write their line, which is why the second card also has
    // fourteen.
    EXPECT_EQ(root.read("/data/out.vcf"), std::string("BEGIN:VCARD\r\n"
                                                      "VERSION:2.1\r\n"
                                                      "FN:") + kZhangSanGB +
                                              "\r\n"
                                              "TEL;SIP;VOICE:1001\r\n"
                                              "DISPLAYNAME:Zhang\r\n"
                                              "SERVERNAME:pbx.example\r\n"
                                              "TEL;WORK;VOICE:1\r\n"
                                              "TEL;HOME;VOICE:3\r\n"
                                              "TEL;CELL;VOICE:2\r\n"
                                              "TEL;OTHER;VOICE:4\r\n"
                                              "RINGFILE:ring.wav\r\n"
                                              "EMAIL;PREF;INTERNET:z@example.com\r\n"
                                              "GROUPNAME:Friends\r\n"
                                              "END:VCARD\r\n"
                                              "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:empty\r\nTEL;SIP;VOICE:\r\n"
                                              "DISPLAYNAME:\r\nSERVERNAME:\r\nTEL;WORK;VOICE:\r\nTEL;HOME;VOICE:\r\n"
                                              "TEL;CELL;VOICE:\r\nTEL;OTHER;VOICE:\r\nRINGFILE:\r\n"
                                              "EMAIL;PREF;INTERNET:\r\nGROUPNAME:\r\nEND:VCARD\r\n");
    EXPECT_EQ(g_bGB2312Loaded, 1);

    contactManager back;
    ASSERT_TRUE(back.ImportVCardFile("/data/out.vcf"));
    // The card carries no image path, so it must be cleared in the source before the two
    // directories can compare equal.
    c->sImagePath.Clear();
    EXPECT_EQ(describe(back), describe(dir));
}

TEST_F(VCard, ImportMergesByNameAndGroup) {
    add(dir, "Work", "first");
    contactItem* bob = add(dir, "Work", "bob");
    bob->sImagePath = "/phone/bob.png";
    bob->sE_mail = "old@example.com";
    add(dir, "Work", "last");
    ASSERT_TRUE(importText("BEGIN:VCARD\r\nFN:bob\r\nTEL;SIP;VOICE:7\r\nGROUPNAME:Home\r\nEND:VCARD\r\n"
                           "BEGIN:VCARD\r\nFN:new\r\nEND:VCARD\r\n"));
    // Updated in place, every field the card left out emptied, moved to
    // the card's group; a card without a group joins the group named "".
    EXPECT_EQ(dir.FindContact("bob"), bob);
    // The move to another group leaves bob at index 1 of the contact list, between first and last;
    // only the group membership changes.
    EXPECT_EQ(&*(dir.contactList::begin() + 1), bob);
    // The old e-mail and image path are both gone, though the card mentions neither: an update
    // replaces the whole set of fields.
    EXPECT_EQ(describe(dir), "Work[first{|||||||||}last{|||||||||}]Home[bob{7|||||||||}][new{|||||||||}]");
    // Into an existing group, at the end of its members.
    ASSERT_TRUE(importText("BEGIN:VCARD\r\nFN:first\r\nGROUPNAME:Home\r\nEND:VCARD\r\n"));
    // The contact named first leaves Work and lands behind bob. The nameless group keeps its place
    // because no new group was needed.
    EXPECT_EQ(describe(dir), "Work[last{|||||||||}]Home[bob{7|||||||||}first{|||||||||}][new{|||||||||}]");
    // Merging, moving and creating contacts are normal results and leave no trace message.
    EXPECT_EQ(trace.count(), 0u);
}

// Of two contacts or groups of one name, the first allocated is the one a
// card finds, whether it was there before the import or the import made it.
TEST_F(VCard, ImportFindsTheFirstOfAName) {
    add(dir, "A", "twin")->sE_mail = "a@x";
    contactItem* second = add(dir, "B", "twin");
    second->sE_mail = "b@x";
    contactGroup t;
    t.sGroupName = "G";
    contactGroup* g1 = dir.AllocGroup(&t);
    dir.AllocGroup(&t);
    // The first and last cards both update the twin that began in group A. The two "fresh" cards
    // show the same rule within one import: the first creates the contact and the second
    // overwrites its number 1 with 2.
    ASSERT_TRUE(importText("BEGIN:VCARD\r\nFN:twin\r\nGROUPNAME:G\r\nEND:VCARD\r\n"
                           "BEGIN:VCARD\r\nFN:fresh\r\nTEL;SIP;VOICE:1\r\nGROUPNAME:N\r\nEND:VCARD\r\n"
                           "BEGIN:VCARD\r\nFN:fresh\r\nTEL;SIP;VOICE:2\r\nGROUPNAME:N\r\nEND:VCARD\r\n"
                           "BEGIN:VCARD\r\nFN:twin\r\nTEL;SIP;VOICE:3\r\nGROUPNAME:G\r\nEND:VCARD\r\n"));
    // A is left empty but not removed, B's twin keeps its e-mail, and the second G gets nothing.
    EXPECT_EQ(describe(dir), "A[]B[twin{|||||||||b@x}]G[twin{3|||||||||}]G[]N[fresh{2|||||||||}]");
    // Two cards put the same contact into this group, yet it is listed once.
    EXPECT_EQ(g1->size(), 1);
    EXPECT_EQ(dir.FindContact("twin")->m_pKeeperGroup, g1);
}

TEST_F(VCard, CardsThatImportOddly) {
    struct {
        std::string text;
        const char* expect;
    } cases[] = {
        // The whole value, trimmed: the export's own values read back.
        {"BEGIN:VCARD\r\nFN: two  words \r\nTEL;CELL;VOICE:+86 10 12345678\r\nEND:VCARD\r\n",
         "[two  words{||||+86 10 12345678|||||}]"},
        {"BEGIN:VCARD\r\nFN:a\r\nTEL;SIP;VOICE:1\r\nTEL;SIP;VOICE:2\r\nEND:VCARD\r\n", "[a{1|||||||||}]"},
        // "END:VCARD" in any case ends the card; property names keep theirs.
        {"BEGIN:VCARD\r\nFN:a\r\nend:vcard\r\nGROUPNAME:g\r\n", "[a{|||||||||}]"},
        {"BEGIN:VCARD\r\nfn:lower\r\nFN:upper\r\nEND:VCARD\r\n", "[upper{|||||||||}]"},
        {"BEGIN:VCARD\r\nFN:one\r\nEND:VCARD\r\nBEGIN:VCARD\r\nTEL;SIP;VOICE:9\r\nEND:VCARD\r\n"
         "BEGIN:VCARD\r\nFN:three\r\nEND:VCARD\r\n",
         "[one{|||||||||}three{|||||||||}]"},
        // Cut by the end of the file, line feeds alone, blanks after the
        // colon and at the end (a blank at the start folds the line).
        {"BEGIN:VCARD\nFN:cut\nTEL;CELL;VOICE:\t 55 \nGROUPNAME:g", "g[cut{||||55|||||}]"},
        {"BEGIN:VCARD\r\nFN:\r\nFN:   \r\nTEL;SIP;VOICE:1\r\nEND:VCARD\r\n", ""},
        {"BEGIN:VCARD\r\nX-UNKNOWN:1\r\nFN :space\r\nFN;X-UNKNOWN=1:ok\r\nEND:VCARD", "[ok{|||||||||}]"},
        {"", ""},
        {"\r\n\r\n\r\n", ""},
        {"FN:nobegin\r\n", "[nobegin{|||||||||}]"},
        // Bytes that are not GB2312 become replacement characters.
        {"FN:\xFF\x80x\r\n", "[\xEF\xBF\xBD\xEF\xBF\xBDx{|||||||||}]"},
        {"FN:a\0hidden\r\nTEL;SIP;VOICE:after\r\n"s, "[a{after|||||||||}]"}, // a NUL ends the line's text
        // A quoted-printable NUL after UTF-8, short and beyond the bound.
        {"FN;QUOTED-PRINTABLE:=C3=80=00x\r\n", "[\xC3\x80{|||||||||}]"},
        {"FN;QUOTED-PRINTABLE:=C3=80=00" + std::string(1100, 'x') + "\r\n", "[\xC3\x80{|||||||||}]"},
    };
    for (const auto& c : cases) {
        dir.ClearData();
        EXPECT_TRUE(importText(c.text)) << c.text;
        EXPECT_EQ(describe(dir), c.expect) << c.text;
    }
}

// What other phones and address books write.
TEST_F(VCard, ReadsOtherWritersCards) {
    struct {
        std::string text;
        std::string expect;
    } cases[] = {
        // vCard 2.1: parameters in any order, TYPE=, untyped and fax numbers
        // as the other number, a group prefix.
        {"BEGIN:VCARD\r\nVERSION:2.1\r\nFN:a\r\nTEL;VOICE;SIP:1\r\nTEL;CELL:2\r\nTEL;TYPE=work:3\r\n"
         "TEL;VOICE;HOME:4\r\nitem1.EMAIL;INTERNET:e@x\r\nEND:VCARD\r\n",
         "[a{1|||3|2|4||||e@x}]"},
        {"BEGIN:VCARD\r\nFN:b\r\nTEL;TYPE=\"cell,voice\":2\r\nTEL;WORK;FAX:5\r\nTEL:6\r\nEND:VCARD\r\n",
         "[b{||||2||5|||}]"},
        // UTF-8: CHARSET=, vCard 3.0 and 4.0, a byte order mark, and a 2.1
        // value that cannot be GB2312.
        {"BEGIN:VCARD\r\nFN;CHARSET=UTF-8:"s + kZhangSan + "\r\nEND:VCARD\r\n", "["s + kZhangSan + "{|||||||||}]"},
        {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:"s + kZhangSan + "\r\nEND:VCARD\r\n", "["s + kZhangSan + "{|||||||||}]"},
        {"BEGIN:VCARD\r\nVERSION:4.0\r\nFN:"s + kZhangSan + "\r\nTEL;VALUE=uri;TYPE=cell:tel:+86-1\r\nEND:VCARD\r\n",
         "["s + kZhangSan + "{||||+86-1|||||}]"},
        {"\xEF\xBB\xBF" "BEGIN:VCARD\r\nFN:"s + kZhangSan + "\r\nEND:VCARD\r\n", "["s + kZhangSan + "{|||||||||}]"},
        {"BEGIN:VCARD\r\nFN:"s + kZhangSan + "\r\nEND:VCARD\r\n", "["s + kZhangSan + "{|||||||||}]"},
        {"BEGIN:VCARD\r\nFN:"s + kZhangSanGB + "\r\nEND:VCARD\r\n", "["s + kZhangSan + "{|||||||||}]"},
        // A UTF-8 file is UTF-8 throughout: "赵丽" alone could be GB2312 bytes.
        {"BEGIN:VCARD\r\nFN:"s + kZhangSan + "\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:\xE8\xB5\xB5\xE4\xB8\xBD\r\nEND:VCARD\r\n",
         "["s + kZhangSan + "{|||||||||}\xE8\xB5\xB5\xE4\xB8\xBD{|||||||||}]"},
        // Quoted-printable, with a soft line break; folded lines.
        {"BEGIN:VCARD\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=E5=BC=A0=\r\n=E4=B8=89 =3D\r\n"
         "DISPLAYNAME;QUOTED-PRINTABLE:=D5=C5\r\nEND:VCARD\r\n",
         "["s + kZhangSan + " ={|" + std::string(kZhangSan, 3) + "||||||||}]"},
        {"BEGIN:VCARD\r\nFN:Alice\r\n  Smith\r\nEMAIL;PREF;INTERNET:a@exa\r\n\tmple.com\r\nEND:VCARD\r\n",
         "[Alice Smith{|||||||||a@example.com}]"},
        // vCard 3.0 escapes; a 2.1 value keeps its backslashes.
        {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Smith\\, Alice\\\\\r\nEND:VCARD\r\n", "[Smith, Alice\\{|||||||||}]"},
        {"BEGIN:VCARD\r\nFN:a\\,b\r\nEND:VCARD\r\n", "[a\\,b{|||||||||}]"},
        // N when FN is missing: family name first for Chinese names.
        {"BEGIN:VCARD\r\nN:Smith;Alice;B.;Dr.;\r\nEND:VCARD\r\n", "[Dr. Alice B. Smith{|||||||||}]"},
        {"BEGIN:VCARD\r\nVERSION:3.0\r\nN:"s + std::string(kZhangSan, 3) + ";" + std::string(kZhangSan + 3) + ";;;\r\nEND:VCARD\r\n",
         "["s + kZhangSan + "{|||||||||}]"},
        {"BEGIN:VCARD\r\nN:Smith;Alice\r\nFN:Al\r\nEND:VCARD\r\n", "[Al{|||||||||}]"},
        {"BEGIN:VCARD\r\nN:;;;;\r\nEND:VCARD\r\n", ""},
    };
    for (const auto& c : cases) {
        dir.ClearData();
        EXPECT_TRUE(importText(c.text)) << c.text;
        EXPECT_EQ(describe(dir), c.expect) << c.text;
    }
}

// python3-vobject writes and reads the same cards: 2,000 cards with Chinese
// names each way, and its copy of our export reads back into the same
// directory.
TEST_F(VCard, RoundTripsWithVobject) {
    const std::string python = "/usr/bin/python3";
    const std::string script = std::string(PHONEBASE_TEST_SOURCE_DIR) + "/scripts/vcard_peer.py";
    auto run = [&](const std::vector<std::string>& argv) {
        ChildProcess child;
        return child.start(argv) ? child.wait(120000) : -1;
    };
    auto peer = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {python, script});
        return run(args);
    };
    if (access(python.c_str(), X_OK) != 0 || run({python, "-c", "import vobject"}) != 0)
        GTEST_SKIP() << "python3-vobject is not installed (tools/setup-deps.sh)";
    // Each card's fields as the peer lists them.
    auto rows = [&](contactManager& d) {
        std::string s;
        for (auto c = d.contactList::begin(); c != d.contactList::end(); ++c)
            s += S(c->sLocalRename) + "\t" + S(c->sSIPName) + "\t" + S(c->sOfficeNumber) + "\t" +
                 S(c->sPrivateNumber) + "\t" + S(c->sMobilNumber) + "\t" + S(c->sOtherNumber) + "\t" +
                 S(c->sE_mail) + "\t" + (c->m_pKeeperGroup ? S(c->m_pKeeperGroup->sGroupName) : "") + "\n";
        return s;
    };

    ASSERT_EQ(peer({"write", "2000", root.path("/data/peer.vcf"), root.path("/data/peer.tsv")}), 0);
    ASSERT_TRUE(dir.ImportVCardFile("/data/peer.vcf"));
    EXPECT_EQ(dir.contactList::size(), 2000);
    EXPECT_EQ(rows(dir), root.read("/data/peer.tsv"));

    dir.ExportVCardFile("/data/ours.vcf");
    ASSERT_EQ(peer({"read", root.path("/data/ours.vcf"), root.path("/data/ours.tsv"), root.path("/data/again.vcf")}), 0);
    EXPECT_EQ(root.read("/data/ours.tsv"), rows(dir));
    contactManager again;
    ASSERT_TRUE(again.ImportVCardFile("/data/again.vcf"));
    EXPECT_EQ(describe(again), describe(dir));
    EXPECT_EQ(trace.count(), 0u);
}

TEST_F(VCard, LongValuesAreCutAtTheBound) {
    // 1023 bytes at most, never half a double-byte character.
    std::string ascii(5000, 'a');
    // 600 double-byte characters make 1200 bytes, more than the bound. The two characters
    // alternate, so a cut at an odd byte would show as a wrong character.
    std::string pairs;
    for (int i = 0; i < 600; ++i)
        pairs += std::string(kZhangSanGB + 2 * (i % 2), 2);
    // The expected value: 511 characters are 1022 bytes, and byte 1023 would be half of the next
    // one. The bound counts GB2312 bytes, since the same text takes 1533 bytes in UTF-8.
    std::string zhang;
    for (int i = 0; i < 511; ++i)
        zhang += i % 2 ? "\xE4\xB8\x89" : "\xE5\xBC\xA0";
    ASSERT_TRUE(importText("FN:" + ascii + "\r\nTEL;SIP;VOICE:" + pairs + "\r\nDISPLAYNAME:x" + pairs + "\r\n"));
    contactItem* c = dir.FindContact(ascii.substr(0, 1023).c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(S(c->sSIPName), zhang);
    // After one ASCII byte, 511 pairs still fit in 1023 bytes.
    EXPECT_EQ(S(c->sDisplayName), "x" + zhang);

    // A line of a megabyte, and a file with no line end at all.
    ASSERT_TRUE(importText("FN:" + std::string(1 << 20, 'b')));
    EXPECT_NE(dir.FindContact(std::string(1023, 'b').c_str()), nullptr);
}

TEST_F(VCard, LineBreaksInValuesCannotForgeLines) {
    contactItem* c = add(dir, "g", "name");
    c->sDisplayName = "a\r\nGROUPNAME:evil\r\nEND:VCARD";
    dir.ExportVCardFile("/data/out.vcf");
    std::string text = root.read("/data/out.vcf");
    EXPECT_NE(text.find("DISPLAYNAME:a  GROUPNAME:evil  END:VCARD\r\n"), std::string::npos) << text;
    contactManager back;
    ASSERT_TRUE(back.ImportVCardFile("/data/out.vcf"));
    EXPECT_EQ(describe(back), "g[name{|a  GROUPNAME:evil  END:VCARD||||||||}]");
}

TEST_F(VCard, MissingFilesAndFailedWrites) {
    add(dir, "g", "keep");
    std::string before = describe(dir);
    EXPECT_FALSE(dir.ImportVCardFile("/data/missing.vcf"));
    EXPECT_FALSE(dir.ImportVCardFile(nullptr));
    EXPECT_EQ(describe(dir), before);

    dir.ExportVCardFile("/data/out.vcf");
    std::string old = root.read("/data/out.vcf");
    add(dir, "g", "more");
    {
        WriteFault fault(1);
        dir.ExportVCardFile("/data/out.vcf");
    }
    EXPECT_EQ(root.read("/data/out.vcf"), old);
    EXPECT_EQ(root.list("/data"), std::vector<std::string>{"out.vcf"}); // no temporary left
    dir.ExportVCardFile("/nofolder/out.vcf"); // reported by a trace, no crash
}

// A card file larger than the memory left is one that cannot be read: the
// import says so, it never ends the process with an uncaught allocation
// failure.
TEST_F(VCard, AFileLargerThanTheMemoryLeftIsRefused) {
    if (const char* lpszWhy = addressBoundUnavailable())
        GTEST_SKIP() << lpszWhy;
    root.write("/data/huge.vcf", "BEGIN:VCARD\r\nFN:a\r\nEND:VCARD\r\n");
    ASSERT_EQ(0, truncate(root.path("/data/huge.vcf").c_str(), 1L << 30)); // sparse
    ChildProcess child;
    ASSERT_TRUE(child.startForked([this] {
        if (!boundAddressSpace(256u << 20))
            return 2;
        return dir.ImportVCardFile("/data/huge.vcf") ? 3 : 0;
    }));
    EXPECT_EQ(child.wait(60000), 0);

    // One card whose name is folded over more lines than the memory left
    // holds, read on its own.
    std::string folded = "BEGIN:VCARD\r\nFN:a";
    for (int i = 0; i < (10 << 20); ++i)
        folded += "\r\n x";
    folded += "\r\nEND:VCARD\r\n";
    root.write("/data/folded.vcf", folded);
    folded.clear();
    folded.shrink_to_fit();
    ChildProcess one;
    ASSERT_TRUE(one.startForked([this] {
        KIV_FileHelper::chFileStdio file;
        if (!file.Open("/data/folded.vcf", KIV_FileHelper::chFileStdio::modeRead) || !boundAddressSpace(16u << 20))
            return 2;
        return dir.ImportContactFromVCard(file) ? 3 : 0;
    }));
    EXPECT_EQ(one.wait(60000), 0);
}

TEST_F(VCard, CodePageLoadIsRetriedAfterAFailure) {
    // The page and its flag are globals that outlive a test, so both are reset here. With the flag
    // still at 1 from an earlier test, the missing file would go unnoticed.
    pageGB2312.Unload();
    g_bGB2312Loaded = 0;
    fs::remove(root.path("/phone/resource/GB2312.be.codepage"));
    add(dir, "g", kZhangSan);
    dir.ExportVCardFile("/data/a.vcf");
    EXPECT_EQ(g_bGB2312Loaded, 0);
    // Without the page the export still writes the card, with one question mark for each of the
    // two characters.
    EXPECT_NE(root.read("/data/a.vcf").find("FN:??\r\n"), std::string::npos);

    root.write("/phone/resource/GB2312.be.codepage",
               readHost(std::string(PHONEBASE_TEST_RESOURCES) + "/GB2312.be.codepage"));
    dir.ExportVCardFile("/data/b.vcf");
    // The failure was not remembered: the next export tries again and finds the file.
    EXPECT_EQ(g_bGB2312Loaded, 1);
    EXPECT_NE(root.read("/data/b.vcf").find(std::string("FN:") + kZhangSanGB + "\r\n"), std::string::npos);
}

// Done when a card file written by the tool reads back into the same
// directory.
TEST_F(VCard, ToolRoundTripThroughCardFile) {
    for (int i = 0; i < 20; ++i) {
        contactItem* c = add(dir, i % 3 ? "Friends" : kZhangSan, (std::string(kZhangSan) + std::to_string(i)).c_str());
        c->sSIPName = std::to_string(1000 + i).c_str();
        c->sE_mail = ("u" + std::to_string(i) + "@example.com").c_str();
    }
    dir.ExportContactData_xml("/data/dir.xml");

    // The tool runs in the phone root's data folder, given relative paths.
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"--root", root.root};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        return runTool(argv, root.path("/data"), out);
    };
    ASSERT_EQ(run({"contacts", "convert", "dir.xml", "cards.vcf"}), 0);
    ASSERT_EQ(run({"contacts", "convert", "cards.vcf", root.path("/data/back.bin")}), 0);

    contactManager fromCards;
    ASSERT_TRUE(fromCards.ImportVCardFile("/data/cards.vcf"));
    EXPECT_EQ(describe(fromCards), describe(dir));
    contactManager fromBin;
    ASSERT_TRUE(fromBin.ImportContactData_bin("/data/back.bin"));
    EXPECT_EQ(describe(fromBin), describe(dir));
}
