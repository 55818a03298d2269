// The contact directory: groups and contacts in memory, the XML and binary
// files, processes sharing one file, and the tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "contact.h"
#include "phoneRoot.h"
#include "targetExec.h"
#include "traceCapture.h"
#include "writeFault.h"

using KIV_FileHelper::xmlElement;
using KIV_FileHelper::xmlFile;
using KIV_FileHelper::XML_NODE_DECLARATION;

namespace {

// Passes the length along, so the copy does not stop at a zero byte inside the string.
std::string S(const chStringA& s) { return std::string(static_cast<const char*>(s), static_cast<size_t>(s.GetLength())); }

// The manager copies the template: g ends with this function, while the returned group belongs to
// the directory and lives until it is freed there.
contactGroup* addGroup(contactManager& dir, const char* name, const char* ring = "", int custom = 1) {
    contactGroup g;
    g.sGroupName = name;
    g.sGroupRing = ring;
    g.bCustomGroup = custom;
    return dir.AllocGroup(&g);
}

// Sets all eleven text fields, with names and numbers that differ, so that two fields swapped by a
// reader or writer show up in describe(). The template's m_pKeeperGroup says which group the copy
// joins.
contactItem* addContact(contactManager& dir, contactGroup* group, const std::string& name) {
    contactItem c;
    c.sLocalRename = name.c_str();
    c.sSIPName = ("sip-" + name).c_str();
    c.sDisplayName = ("Display " + name).c_str();
    c.sServerName = "pbx.example";
    c.sOfficeNumber = "100";
    c.sMobilNumber = "13800000000";
    c.sPrivateNumber = "200";
    c.sOtherNumber = "300";
    c.sRingFile = "ring.wav";
    c.sImagePath = "/phone/img.png";
    c.sE_mail = (name + "@example.com").c_str();
    c.m_pKeeperGroup = group;
    return dir.AllocContact(&c);
}

// Groups in order, each "name:ring:custom[member,member]".
std::string describe(contactManager& dir) {
    std::string s;
    // The manager is both a list of groups and a list of contacts, so begin(), end() and size()
    // need the base named.
    for (auto it = dir.groupList::begin(); it != dir.groupList::end(); ++it) {
        s += S(it->sGroupName) + ":" + S(it->sGroupRing) + ":" + std::to_string(it->bCustomGroup) + "[";
        for (auto m = it->begin(); m != it->end(); ++m) {
            const contactItem& c = **m;
            // The fields stand in the order of the XML attributes and of the binary file. Empty
            // ones stay visible as bare bars: a contact with nothing but the name n gives
            // "n||||||||||,".
            s += S(c.sLocalRename) + "|" + S(c.sSIPName) + "|" + S(c.sDisplayName) + "|" + S(c.sServerName) + "|" +
                 S(c.sOfficeNumber) + "|" + S(c.sMobilNumber) + "|" + S(c.sPrivateNumber) + "|" +
                 S(c.sOtherNumber) + "|" + S(c.sRingFile) + "|" + S(c.sImagePath) + "|" + S(c.sE_mail) + ",";
        }
        s += "]";
    }
    return s;
}

// The invariants of the directory: every contact in exactly one of its
// groups, pointing back at it, and nothing listed that is not owned.
void expectConsistent(contactManager& dir) {
    // Counts the members of all groups for the comparison at the end: an owned contact that no
    // group lists makes the two numbers differ.
    int nMembers = 0;
    for (auto g = dir.groupList::begin(); g != dir.groupList::end(); ++g)
        for (auto m = g->begin(); m != g->end(); ++m) {
            ++nMembers;
            // A failed ASSERT leaves this helper but not the test that called it, so the test's
            // later lines still run. It also needs the helper to return void.
            ASSERT_EQ((*m)->m_pKeeperGroup, &*g);
            // The search goes by address, not by name, so an equal copy elsewhere does not count
            // as owned.
            ASSERT_NE(dir.contactList::find_value_pointer(*m), dir.contactList::end());
        }
    EXPECT_EQ(nMembers, dir.contactList::size());
}

class Contacts : public ::testing::Test {
protected:
    Contacts() {
        std::filesystem::create_directories(root.path("/data"));
        std::filesystem::create_directories(root.path("/shared"));
    }
    // Members are built in this order and destroyed in reverse: the manager comes last and goes
    // first, so it has the phone root and the trace capture for its whole life.
    PhoneRoot root;
    TraceCapture trace;
    contactManager dir;
};

} // namespace

// ---------------------------------------------------------------------------
// The model

TEST_F(Contacts, NewObjectsAreEmpty) {
    contactGroup g;
    // A new group is a custom one by default; the importers show the same 1 when a file does not
    // give the flag.
    EXPECT_EQ(g.bCustomGroup, 1);
    EXPECT_TRUE(g.sGroupName.IsEmpty() && g.sGroupRing.IsEmpty() && g.empty());
    contactItem c;
    EXPECT_EQ(c.m_pKeeperGroup, nullptr);
    EXPECT_TRUE(c.sLocalRename.IsEmpty() && c.sE_mail.IsEmpty());
    EXPECT_EQ(dir.contactList::size(), 0);
    EXPECT_EQ(dir.groupList::size(), 0);
}

TEST_F(Contacts, AllocFindAndFree) {
    contactGroup* friends = addGroup(dir, "Friends", "f.wav", 0);
    contactGroup* work = addGroup(dir, "Work");
    ASSERT_TRUE(friends && work);
    EXPECT_EQ(dir.FindGroup("Work"), work);
    // Names are compared with their case, and below as whole names: "an" does not find "ann".
    EXPECT_EQ(dir.FindGroup("work"), nullptr);
    contactItem* a = addContact(dir, friends, "ann");
    contactItem* b = addContact(dir, friends, "bob");
    contactItem* c = addContact(dir, friends, "cat");
    // Names need not be unique, not even across groups. FindContact returns the first one
    // allocated, so this twin is found once the other is gone.
    contactItem* twin = addContact(dir, work, "ann");
    ASSERT_TRUE(a && b && c && twin);
    EXPECT_EQ(a->m_pKeeperGroup, friends);
    EXPECT_EQ(S(a->sE_mail), "ann@example.com");
    EXPECT_EQ(dir.FindContact("ann"), a); // the first allocated of two
    EXPECT_EQ(dir.FindContact("an"), nullptr);
    EXPECT_EQ(dir.FindContactBySIPName("sip-bob"), nullptr);

    // Takes the contact out of its group as well as out of the list; the remaining members keep
    // their order.
    dir.FreeContact(b);
    EXPECT_EQ(describe(dir).find("bob"), std::string::npos);
    ASSERT_EQ(friends->size(), 2);
    EXPECT_EQ(friends->front(), a);
    EXPECT_EQ(*(friends->begin() + 1), c);

    // A group takes its contacts with it: of the three left, two were in Friends, so the twin in
    // Work is the one that stays and is now found by name.
    dir.FreeGroup(friends);
    EXPECT_EQ(dir.groupList::size(), 1);
    ASSERT_EQ(dir.contactList::size(), 1);
    EXPECT_EQ(dir.FindContact("ann"), twin);
    EXPECT_EQ(twin->m_pKeeperGroup, work);
    expectConsistent(dir);
    EXPECT_EQ(trace.count(), 0u);

    dir.ClearData();
    EXPECT_EQ(dir.contactList::size() + dir.groupList::size(), 0);
    // Clearing an empty directory is allowed and trips no check.
    dir.ClearData();
    EXPECT_EQ(trace.count(), 0u);
}

// Members interleaved with another group's and listed out of the list's
// order: freeing the group frees exactly them.
TEST_F(Contacts, FreeGroupFreesItsMembersInAnyOrder) {
    contactGroup* odd = addGroup(dir, "Odd");
    contactGroup* even = addGroup(dir, "Even");
    // Holds pointers into the directory by index, so that all[3] is the contact named "3". They
    // are no longer valid once their group is freed.
    std::vector<contactItem*> all;
    for (int i = 0; i < 9; ++i)
        all.push_back(addContact(dir, i % 2 ? odd : even, std::to_string(i).c_str()));
    for (int i : {3, 1}) { // odd now lists 5 7 3 1
        // AddContact wants a contact without a group, so DeleteContact has to come first and reset
        // the back pointer. From 1 5 7 after taking out 3 the order becomes 1 5 7 3, then 5 7 3 1.
        odd->DeleteContact(all[i]);
        odd->AddContact(all[i]);
    }
    dir.FreeGroup(odd);
    std::string left;
    for (auto it = dir.contactList::begin(); it != dir.contactList::end(); ++it)
        left += S(it->sLocalRename);
    // Contacts of the other group are untouched and in their old order, though the freed ones
    // stood between them.
    EXPECT_EQ(left, "02468");
    expectConsistent(dir);
    dir.FreeGroup(even);
    EXPECT_EQ(dir.contactList::size(), 0);
    EXPECT_EQ(trace.count(), 0u);
}

TEST_F(Contacts, AllocContactChecksItsTemplate) {
    contactGroup* mine = addGroup(dir, "Mine");
    contactItem* a = addContact(dir, mine, "a");
    contactManager other;
    contactGroup* foreign = addGroup(other, "Foreign");

    // A group of another manager: refused, nothing changes.
    contactItem t;
    t.sLocalRename = "x";
    // The pointer is valid and its group is real, but another manager owns it; being non-null is
    // not enough.
    t.m_pKeeperGroup = foreign;
    EXPECT_EQ(dir.AllocContact(&t), nullptr);
    // The trace holds the failed condition as source text, so rewording a check in the manager
    // means changing the string here as well.
    EXPECT_TRUE(trace.checked("groupList::find_value_pointer(pContact->m_pKeeperGroup) != groupList::end()"));
    EXPECT_EQ(dir.contactList::size(), 1);

    // One of our own contacts: reported, and copied all the same.
    trace.clear();
    // Copying an own contact puts the copy at the end of the same group, so the group then has two
    // members with equal fields.
    contactItem* copy = dir.AllocContact(a);
    EXPECT_TRUE(trace.checked("contactList::find_value_pointer(pContact) == contactList::end()"));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, a);
    EXPECT_EQ(mine->size(), 2);
    EXPECT_EQ(*(mine->end() - 1), copy);
    EXPECT_EQ(S(copy->sE_mail), "a@example.com");

    // One foreign template used again and again is never reported; our own
    // contacts given in between still are, every time.
    trace.clear();
    t.m_pKeeperGroup = mine;
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(dir.AllocContact(&t), nullptr);
    EXPECT_FALSE(trace.checked("contactList::find_value_pointer(pContact) == contactList::end()"));
    // Both back() entries are evaluated when the list is built, before the loop, so they name the
    // same contact twice. A check that remembered its last answer, for the template or for an own
    // contact, would go wrong in this alternation.
    for (contactItem* own : {a, copy, &dir.contactList::back(), &dir.contactList::back()}) {
        trace.clear();
        ASSERT_NE(dir.AllocContact(own), nullptr);
        EXPECT_TRUE(trace.checked("contactList::find_value_pointer(pContact) == contactList::end()"));
        trace.clear();
        ASSERT_NE(dir.AllocContact(&t), nullptr);
        EXPECT_FALSE(trace.checked("contactList::find_value_pointer(pContact) == contactList::end()"));
    }
    // Two members from before, three from the first loop, and two for each of the four rounds: 2 +
    // 3 + 8 = 13.
    EXPECT_EQ(mine->size(), 13);
    expectConsistent(dir);
}

TEST_F(Contacts, BrokenPreconditionsAreReportedAndChangeNothing) {
    contactGroup* g = addGroup(dir, "G");
    contactItem* a = addContact(dir, g, "a");
    // Has no group, which is what several of the calls below must refuse.
    contactItem loose;
    contactGroup foreignGroup;
    // Each case pairs a wrong call with the text of the condition it must trip. The calls capture
    // by reference and run later, in the loop.
    struct {
        std::function<void()> call;
        const char* check;
    } cases[] = {
        {[&] { EXPECT_EQ(dir.AllocContact(nullptr), nullptr); },
         "pContact != NULL && pContact->m_pKeeperGroup != NULL"},
        {[&] { EXPECT_EQ(dir.AllocContact(&loose), nullptr); },
         "pContact != NULL && pContact->m_pKeeperGroup != NULL"},
        {[&] { dir.FreeContact(&loose); }, "pContact != NULL && pContact->m_pKeeperGroup != NULL"},
        {[&] { EXPECT_EQ(dir.AllocGroup(nullptr), nullptr); }, "pGroup != NULL"},
        {[&] { dir.FreeGroup(&foreignGroup); }, "itInGroupList != groupList::end()"},
        {[&] { g->AddContact(a); }, "pContact != NULL && pContact->m_pKeeperGroup == NULL"},
        {[&] { g->AddContact(nullptr); }, "pContact != NULL && pContact->m_pKeeperGroup == NULL"},
        {[&] { g->DeleteContact(&loose); }, "pContact != NULL && pContact->m_pKeeperGroup == this"},
        {[&] {
             // Claims the group but is not among its members.
             loose.m_pKeeperGroup = g;
             // Passes the check on the back pointer and so reaches the second one, the search
             // among the members. The pointer is set back to null because the cases share this
             // object.
             g->DeleteContact(&loose);
             loose.m_pKeeperGroup = nullptr;
         },
         "itInGroup != end()"},
        {[&] {
             // Not ours: reported, and its group keeps its members.
             contactItem stray;
             // Lives on the stack: if FreeContact went on after the report, it would free an
             // object that it does not own.
             stray.m_pKeeperGroup = g;
             dir.FreeContact(&stray);
         },
         "itInContactList != contactList::end()"},
        {[&] { EXPECT_FALSE(dir.ImportContactData_bin("")); }, "!textEMPTY(lpszFileName)"},
        {[&] { EXPECT_FALSE(dir.ExportContactData_bin(nullptr)); }, "!textEMPTY(lpszFileName)"},
        {[&] { EXPECT_FALSE(dir.ImportContactData(nullptr)); }, "!textEMPTY(lpszFileName)"},
        {[&] { dir.ExportContactData(""); }, "!textEMPTY(lpszFileName)"},
    };
    std::string before = describe(dir);
    for (auto& c : cases) {
        // Emptied before each call, so that a check found afterwards was tripped by this call.
        trace.clear();
        c.call();
        EXPECT_TRUE(trace.checked(c.check)) << c.check;
        for (const auto& r : trace.records)
            if (r.kind == KIV_TRACE_ERROR) {
                EXPECT_EQ(r.file, "dataContactCall");
            }
        // A refused call must leave groups, members, order and fields as they were, which the
        // description covers in one comparison.
        EXPECT_EQ(describe(dir), before) << c.check;
    }
    expectConsistent(dir);
}

// A document built from the directory is the caller's, dropped on its own
// thread after the manager's lock: it must share no string block with the
// records, whose share counts only that lock guards. Two threads build one
// each from the same group at once.
TEST_F(Contacts, DocumentsBuiltFromTheDirectoryShareNoBlocks) {
    contactGroup* group = addGroup(dir, "g");
    contactItem* a = addContact(dir, group, "a");
    {
        xmlFile doc;
        dir.ExportGroup2XML(*group, doc.AddChildElement("group"));
        // Read while the document is still alive: a count of 1 means that the record is the
        // block's one holder, although the same text is in the document.
        EXPECT_EQ(group->sGroupName.GetReferenceCount(), 1);
        EXPECT_EQ(a->sLocalRename.GetReferenceCount(), 1);
        EXPECT_EQ(a->sE_mail.GetReferenceCount(), 1);
        // Shows that the address did reach the document; without this the counts of 1 would also
        // fit an export that left it out.
        EXPECT_NE(std::string(static_cast<const char*>(doc.ExportToText())).find("a@example.com"), std::string::npos);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                xmlFile doc;
                dir.ExportGroup2XML(*group, doc.AddChildElement("group"));
            }
        });
    for (auto& th : threads)
        th.join();
    // Changing a shared count from two threads without a lock could leave it too high or too low,
    // so it is read again once both have finished.
    EXPECT_EQ(a->sE_mail.GetReferenceCount(), 1);
}

TEST_F(Contacts, ThreadsShareOneManager) {
    contactGroup* g = addGroup(dir, "All");
    std::vector<std::thread> threads;
    std::atomic<int> nFound{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Thread and round make the name unique, so the search must return the very
                // contact this thread just added, whatever the others do meanwhile.
                std::string name = std::to_string(t) + "-" + std::to_string(i);
                contactItem* c = addContact(dir, g, name);
                if (dir.FindContact(name.c_str()) == c)
                    ++nFound;
                if (i % 3 == 0)
                    dir.FreeContact(c);
            }
        });
    for (auto& th : threads)
        th.join();
    // 4 threads with 300 rounds give 1200 hits. Each frees its contact in rounds 0, 3, 6 and so
    // on, 100 times, which leaves 1200 - 400 = 800.
    EXPECT_EQ(nFound.load(), 1200);
    EXPECT_EQ(dir.contactList::size(), 800);
    expectConsistent(dir);
}

// Every file operation and the list operations at once on one manager: the
// exports' documents and the imports' records share string blocks whose
// share counts only the manager's lock guards.
TEST_F(Contacts, ThreadsExportImportAddFindAtOnce) {
    for (int g = 0; g < 3; ++g) {
        contactGroup* group = addGroup(dir, ("g" + std::to_string(g)).c_str());
        for (int i = 0; i < 40; ++i)
            addContact(dir, group, "c" + std::to_string(g) + "-" + std::to_string(i));
    }
    // Both source files are written before the threads start and no job writes to them, so each
    // import finds the same 120 contacts.
    dir.ExportContactData_xml("/data/src.xml");
    ASSERT_TRUE(dir.ExportContactData_bin("/data/src.bin"));
    const std::string before = describe(dir);

    std::atomic<int> nAdded{0};
    // The first two jobs write the same two files in opposite turns: in even rounds one writes
    // b.xml while the other writes a.xml. The import job replaces the whole directory under the
    // others' feet, by turns from the XML and the binary file.
    std::vector<std::function<void(int)>> jobs = {
        [&](int i) { dir.ExportContactData_xml(i % 2 ? "/data/a.xml" : "/data/b.xml"); },
        [&](int i) { dir.ExportContactData_xml(i % 2 ? "/data/b.xml" : "/data/a.xml"); },
        [&](int) { EXPECT_TRUE(dir.ExportContactData_bin("/data/a.bin")); },
        [&](int i) {
            EXPECT_TRUE(i % 2 ? dir.ImportContactData_xml("/data/src.xml") : dir.ImportContactData_bin("/data/src.bin"));
        },
        [&](int i) {
            // A group found here may be gone before the add: the manager
            // checks it under its lock.
            contactItem c;
            c.sLocalRename = ("new-" + std::to_string(i)).c_str();
            // An import may free this group at any moment, so the pointer is handed on but not
            // followed here. An add that comes too late returns null and is not counted.
            c.m_pKeeperGroup = dir.FindGroup("g1");
            if (c.m_pKeeperGroup != nullptr && dir.AllocContact(&c) != nullptr)
                ++nAdded;
        },
        [&](int i) {
            (void)dir.FindContact(("c2-" + std::to_string(i % 40)).c_str());
            // The group is not read through the pointer, since an import in another thread may
            // already have freed it.
            if (contactGroup* g = dir.FindGroup("g0"))
                (void)g;
        },
    };
    std::vector<std::thread> threads;
    for (auto& job : jobs)
        threads.emplace_back([&job] {
            for (int i = 0; i < 30; ++i)
                job(i);
        });
    for (auto& th : threads)
        th.join();
    // A single successful add is enough: how many find their group in time depends on how the
    // threads happen to run.
    EXPECT_GT(nAdded.load(), 0);
    expectConsistent(dir);

    // Every export that ran whole wrote a file that loads back as the
    // directory it saw: the source plus some of the added contacts.
    for (const char* file : {"/data/a.xml", "/data/b.xml"}) {
        contactManager back;
        ASSERT_TRUE(back.ImportContactData_xml(file)) << file;
        expectConsistent(back);
        // The 3 groups of 40 contacts are in any state the exports can see; adds can make it more,
        // so this is a lower bound.
        EXPECT_GE(back.contactList::size(), 120) << file;
    }
    contactManager back;
    ASSERT_TRUE(back.ImportContactData_bin("/data/a.bin"));
    EXPECT_GE(back.contactList::size(), 120);
    // A last import drops what the adds left behind, so the directory has to match the description
    // taken at the start.
    ASSERT_TRUE(dir.ImportContactData_xml("/data/src.xml"));
    EXPECT_EQ(describe(dir), before);
}

// Threads importing different files into one manager while others read
// it under its lock: a reader sees one file's directory whole, never two
// mixed or one half built, whichever reader (strict or document) read it.
TEST_F(Contacts, ThreadsImportingSeeOneWholeDirectory) {
    std::vector<std::string> files, wholes;
    for (int f = 0; f < 3; ++f) {
        contactManager src;
        for (int g = 0; g < 3; ++g) {
            contactGroup* group = addGroup(src, ("f" + std::to_string(f) + "g" + std::to_string(g)).c_str());
            for (int i = 0; i < 20 + 10 * f; ++i)
                addContact(src, group, "c" + std::to_string(i));
        }
        files.push_back("/data/w" + std::to_string(f) + ".xml");
        src.ExportContactData_xml(files.back().c_str());
        wholes.push_back(describe(src));
    }
    // The third file only the document reads: a CDATA section it ignores.
    std::string third = root.read(files[2]);
    third.insert(third.find("<group"), "<![CDATA[x]]>");
    root.write(files[2], third);

    std::atomic<bool> bStop{false};
    std::atomic<int> nSeen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                EXPECT_TRUE(dir.ImportContactData_xml(files[(t + i) % 3].c_str()));
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!bStop) {
                chAutoLock<chCriticalSection> lock(dir.m_csContact);
                std::string now = describe(dir);
                if (now.empty())
                    continue; // before the first import
                EXPECT_NE(std::find(wholes.begin(), wholes.end(), now), wholes.end());
                expectConsistent(dir);
                ++nSeen;
            }
        });
    for (int t = 0; t < 3; ++t)
        threads[t].join();
    bStop = true;
    for (size_t t = 3; t < threads.size(); ++t)
        threads[t].join();
    EXPECT_GT(nSeen.load(), 0);
    EXPECT_NE(std::find(wholes.begin(), wholes.end(), describe(dir)), wholes.end());
}

// ---------------------------------------------------------------------------
// The files' bytes

namespace {

// Takes a host path, unlike root.read. Binary mode keeps the bytes as they are; a file that cannot
// be opened reads as empty.
std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory with what escaping and encoding must get right: markup
// characters, blanks that attributes normalise, Chinese text, empty
// fields, an empty group and a group without custom flag.
void fillTricky(contactManager& dir) {
    contactGroup* work = addGroup(dir, "Work & <Co> \"R&D\"", "/ring/w'a>v.wav", 0);
    addGroup(dir, "");
    contactGroup* cn = addGroup(dir, "\xE5\x90\x8C\xE4\xBA\x8B", "", 1);
    // The returned pointer is the directory's own record, so the assignments below change what the
    // exports will write.
    contactItem* a = addContact(dir, work, "ann\tlee");
    a->sDisplayName = "line1\nline2\r\nend";
    a->sOtherNumber = "";
    contactItem* b = addContact(dir, cn, "\xE5\xBC\xA0\xE4\xB8\x89");
    b->sE_mail = "a&b<c>\"d\"'e'@x";
    b->sImagePath = "";
    addContact(dir, work, "  spaced  ");
}

} // namespace

// Every file form written from one directory, compared with the bytes the
// files had before their writers were rewritten (tests/golden), and the
// XML written both ways: streamed by the export, and built as a document
// with the element operations and saved.
TEST_F(Contacts, FilesKeepTheirBytes) {
    root.write("/phone/resource/GB2312.be.codepage",
               readHostFile(std::string(PHONEBASE_TEST_RESOURCES) + "/GB2312.be.codepage"));
    fillTricky(dir);
    dir.ExportContactData_xml("/data/c.xml");
    ASSERT_TRUE(dir.ExportContactData_bin("/data/c.bin"));
    dir.ExportVCardFile("/data/c.vcf");

    const std::string golden = std::string(PHONEBASE_TEST_SOURCE_DIR) + "/golden/";
    // Writes the directory twice and compares the bytes. The document is built to match the
    // export: the same declaration, the same root element and the groups in list order.
    auto bothWays = [&] {
        dir.ExportContactData_xml("/data/c.xml");
        xmlFile doc;
        auto* decl = doc.AddChildXMLNode(XML_NODE_DECLARATION, "xml");
        decl->GetAttributeValue("version") = "1.0";
        decl->GetAttributeValue("encoding") = "UTF-8";
        xmlElement* data = doc.AddChildElement("contactData");
        for (auto it = dir.groupList::begin(); it != dir.groupList::end(); ++it)
            dir.ExportGroup2XML(*it, data->AddChildElement("group"));
        EXPECT_TRUE(doc.SaveToFile("/data/dom.xml"));
        EXPECT_EQ(root.read("/data/dom.xml"), root.read("/data/c.xml"));
    };
    bothWays();
    for (const char* name : {"c.xml", "c.bin", "c.vcf"}) {
        // With the variable set, the golden files are rewritten first, so the comparison below
        // then passes by itself. Set it after an intended change of format, and look at the
        // difference in the files.
        if (getenv("PHONEBASE_WRITE_GOLDEN") != nullptr)
            std::ofstream(golden + name, std::ios::binary) << root.read(std::string("/data/") + name);
        // The stream above is a temporary, closed at the end of its statement, so a file just
        // rewritten is complete when it is read here.
        EXPECT_EQ(root.read(std::string("/data/") + name), readHostFile(golden + name)) << name;
    }
    contactManager back;
    // Tabs and newlines in attributes have to be written as character references. As plain
    // characters an XML parser turns them into blanks, and "ann\tlee" would come back as "ann
    // lee".
    ASSERT_TRUE(back.ImportContactData_xml("/data/c.xml"));
    EXPECT_EQ(describe(back), describe(dir));

    // What XML 1.0 cannot hold is replaced the same way on both.
    dir.FindContact("ann\tlee")->sRingFile = "\x01\x1F\xFF\xED\xA0\x80\xEF\xBF\xBF\xC3 \xE5\xBC\xA0&\"<>";
    // Compares just the two writers with each other; the golden files hold the directory without
    // this last change.
    bothWays();
}

// ---------------------------------------------------------------------------
// The XML file

namespace {

// Contacts are added by turns to Friends and Work, so the order of the contact list differs from
// the order by group. A test can then see whether groups and members were kept together.
void fill(contactManager& dir) {
    contactGroup* friends = addGroup(dir, "Friends", "friends.wav", 0);
    addGroup(dir, "Empty");
    contactGroup* work = addGroup(dir, "Work & <Co>", "", 1);
    addContact(dir, friends, "ann");
    addContact(dir, work, "bob \"the\" builder");
    addContact(dir, friends, "\xE5\xBC\xA0\xE4\xB8\x89"); // two Chinese characters
    contactItem* sparse = addContact(dir, work, "sparse");
    // Cleared on the stored record, because addContact fills each field; this gives the files a
    // contact with empty texts.
    sparse->sSIPName.Clear();
    sparse->sE_mail.Clear();
}

} // namespace

TEST_F(Contacts, XmlRoundTripKeepsOrderAndFields) {
    fill(dir);
    dir.ExportContactData("/data/contacts.xml");
    std::string text = root.read("/data/contacts.xml");
    // rfind with position 0 can match at the start alone, so this asks whether the text begins
    // with the declaration.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
    EXPECT_NE(text.find("<group sGroupName=\"Friends\" sGroupRing=\"friends.wav\" bCustomGroup=\"0\">"),
              std::string::npos);
    // The pattern stops before the end of the tag, so the test does not depend on whether an empty
    // group closes itself.
    EXPECT_NE(text.find("<group sGroupName=\"Empty\" sGroupRing=\"\" bCustomGroup=\"1\""), std::string::npos);
    // Every attribute, empty ones included, in field order.
    EXPECT_NE(text.find("<contact sLocalRename=\"sparse\" sSIPName=\"\" sDisplayName=\"Display sparse\" "
                        "sServerName=\"pbx.example\" sOfficeNumber=\"100\" sMobilNumber=\"13800000000\" "
                        "sPrivateNumber=\"200\" sOtherNumber=\"300\" sRingFile=\"ring.wav\" "
                        "sImagePath=\"/phone/img.png\" sE_mail=\"\""),
              std::string::npos)
        << text;

    contactManager back;
    ASSERT_TRUE(back.ImportContactData("/data/contacts.xml"));
    EXPECT_EQ(describe(back), describe(dir));
    expectConsistent(back);
}

TEST_F(Contacts, XmlFilesThatLoadOddly) {
    // Expected texts are in describe()'s form: "g::1[]" is a group g without ring, custom 1, no
    // members. A missing flag and one that is no number both give 1, while "7" is kept as 7.
    struct {
        const char* text;
        bool ok;
        const char* expect; // describe() after, or null: unchanged
    } cases[] = {
        {"<contactData/>", true, ""},
        {"<contactData><group sGroupName=\"g\"/></contactData>", true, "g::1[]"},
        {"<contactData><group bCustomGroup=\"7\" sGroupRing=\"r\"/></contactData>", true, ":r:7[]"},
        {"<contactData><group bCustomGroup=\"x\"/></contactData>", true, "::1[]"},
        // Missing attributes leave fields empty; unknown ones are ignored.
        {"<contactData><group sGroupName=\"g\"><contact sLocalRename=\"a\" sE_mail=\"e\" nope=\"1\"/>"
         "<contact/></group></contactData>",
         true, "g::1[a||||||||||e,||||||||||,]"},
        // Text, comments and elements of other names between groups: every
        // element from the first group on is read as a group.
        {"<contactData>\n <x sGroupName=\"before\"/>\n <group sGroupName=\"a\"/><!-- c --> text "
         "<other sGroupName=\"b\"><contact sLocalRename=\"n\"/></other></contactData>",
         true, "a::1[]b::1[n||||||||||,]"},
        // Likewise every element after the first contact is a contact.
        {"<contactData><group sGroupName=\"a\"><junk/><contact sLocalRename=\"n\"/><junk/></group></contactData>",
         true, "a::1[n||||||||||,||||||||||,]"},
        {"<phonebook><group/></phonebook>", false, nullptr},
        {"not xml at all", false, nullptr},
        {"<contactData><group></contactData>", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        // Each case starts from the same one group and contact. A good file must replace them
        // completely, even if it is an empty document, and a bad one must leave them.
        dir.ClearData();
        addContact(dir, addGroup(dir, "old"), "keep");
        std::string before = describe(dir);
        root.write("/data/c.xml", c.text);
        EXPECT_EQ(dir.ImportContactData_xml("/data/c.xml"), c.ok) << c.text;
        // A null expectation stands for a refused file, where the directory must still be as it
        // was before the import.
        EXPECT_EQ(describe(dir), c.expect ? c.expect : before) << c.text;
        expectConsistent(dir);
    }
    dir.ClearData();
    addGroup(dir, "old");
    EXPECT_FALSE(dir.ImportContactData_xml("/data/missing.xml"));
    EXPECT_EQ(describe(dir), "old::1[]");
}

// The document's reading of a file, through the interface's own steps:
// what ImportContactData_xml must give for every file.
bool importThroughDocument(contactManager& dir, const char* path) {
    xmlFile doc;
    if (!doc.LoadFromFile(path))
        return false;
    xmlElement* pContactData = doc.FindChildElement("contactData");
    if (pContactData == nullptr)
        return false;
    dir.ClearData();
    for (xmlElement* g = pContactData->FindChildElement("group"); g != nullptr; g = g->GetNextSiblingElement())
        if (dir.LoadXMLGroup(g) == nullptr)
            break;
    return true;
}

// The import reads plain files without building a document, and leaves
// every other file to the document: either way the result is the
// document's, into a directory that already holds contacts.
TEST_F(Contacts, XmlImportReadsEveryFileAsTheDocumentDoes) {
    const std::string c = "<contact sLocalRename=\"";
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    for (int i = 0; i < 5000; ++i)
        deep += "</a>";
    const std::string texts[] = {
        decl + "<contactData>\n\t<group sGroupName=\"g\" sGroupRing=\"r\" bCustomGroup=\"0\">\n\t\t" + c +
            "a\" sE_mail=\"e\" />\n\t</group>\n</contactData>\n",
        // Entities and character references, named, decimal, hex.
        "<contactData><group sGroupName='&lt;&gt;&amp;&apos;&quot;'>" + c +
            "&#65;&#x42;&#x4a;&#xe9;&#x4E2D;&#x1F600;&#9;&#10;&#13;\"/></group></contactData>",
        // Raw white space in values is turned into spaces; CR LF is one.
        "<contactData><group sGroupName=\"a\tb\nc\r\nd\re\"/></contactData>",
        "<contactData>\r\n<group sGroupName=\"x\"\r\n sGroupRing = 'y' />\r\n</contactData>\r\n",
        // References XML does not allow, unknown and broken entities.
        "<contactData><group sGroupName=\"&#0;|&#1;|&#xD800;|&#xFFFE;|&#x110000;|&#X41;|&#x;|&#;\"/></contactData>",
        "<contactData><group sGroupName=\"&foo; & &amp &#65 &#99999999999;\"/></contactData>",
        "<contactData><group sGroupName=\"a<b\" sGroupRing=\"c>d\"/></contactData>",
        "<contactData><group sGroupName=\"it's\" sGroupRing='say \"hi\"'/></contactData>",
        // Repeated attributes: the first counts. Attributes without space.
        "<contactData><group sGroupName=\"1\" sGroupName=\"2\" bCustomGroup=\" 5x\"/></contactData>",
        "<contactData><group sGroupName=\"1\"sGroupRing=\"2\"/></contactData>",
        "<contactData><group sGroupName=\"1\" / ></contactData>",
        // Declarations: other encodings, a quirk, blanks before it, a BOM.
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><contactData><group sGroupName=\"\xE9\"/></contactData>",
        "<?xml version=\"1.0\" encoding=\"utf-8\" standalone='yes'?><contactData><group sGroupName=\"\xC3\xA9\"/></contactData>",
        "<?xml version=\"1.0\" Rencoding=\"latin1\"?><contactData><group sGroupName=\"\xE9\"/></contactData>",
        "<?xml version=\"1.0\"?><contactData/>",
        "<?xml version=\"1.0\" encoding=\"GB2312\"?><contactData><group sGroupName=\"\xD6\xD0\"/></contactData>",
        " <?xml version=\"1.0\" encoding=\"latin1\"?><contactData/>",
        "\xEF\xBB\xBF<contactData><group sGroupName=\"bom\"/></contactData>",
        std::string("<\0c\0o\0n\0t\0a\0c\0t\0D\0a\0t\0a\0/\0>\0", 28),
        "<?xml-stylesheet href=\"a\"?><contactData/>",
        // Comments, CDATA, doctype, instructions, text.
        "<!-- a --><contactData><!--b--><group sGroupName=\"g\"><!-- c -->" + c + "n\"/></group></contactData><!--d-->",
        "<contactData><!-- a -- b --><group/></contactData>",
        "<contactData><!---><group/>--></contactData>",
        "<contactData><group><![CDATA[x]]>" + c + "n\"/></group></contactData>",
        "<!DOCTYPE contactData><contactData><group/></contactData>",
        "<contactData><?pi x?><group/></contactData>",
        "<contactData><group sGroupName=\"g\">text" + c + "n\"/></group></contactData>",
        "<contactData/>trailing",
        // Structure: names, nesting, ends.
        "<contactData><x/><group sGroupName=\"1\"><y/>" + c + "a\"><contact sLocalRename=\"deep\"/></contact><z " +
            "sLocalRename=\"b\"/></group><other sGroupName=\"2\"/></contactData>",
        "<contactData><group></group ><group/></contactData  >",
        "<contactData><group></grou></contactData>",
        "<contactData><group>",
        "<contactData/><contactData/>",
        "<phonebook><group/></phonebook>",
        "<contactData><gr\xC3\xBCp sGroupName=\"u\"/><group a\xC3\xBC=\"1\"/></contactData>",
        std::string("<contactData><group sGroupName=\"a\0b\"/></contactData>", 46),
        std::string("<contactData/>\0", 15),
        "",
        " \n ",
        "not xml",
        // Nesting far deeper than any directory, in a contact and in a group.
        "<contactData><group>" + c + "deep\">" + deep + "</contact></group></contactData>",
    };
    int nFast = 0;
    for (const std::string& text : texts) {
        root.write("/data/c.xml", text);
        contactManager expected;
        addContact(expected, addGroup(expected, "old"), "keep");
        bool bExpected = importThroughDocument(expected, "/data/c.xml");
        dir.ClearData();
        addContact(dir, addGroup(dir, "old"), "keep");
        EXPECT_EQ(dir.ImportContactData_xml("/data/c.xml"), bExpected) << text;
        EXPECT_EQ(describe(dir), describe(expected)) << text;
        expectConsistent(dir);
        nFast += bExpected;
    }
    EXPECT_GT(nFast, 10);

    // A file past the XML read limit is refused, plain or not.
    dir.ClearData();
    addContact(dir, addGroup(dir, "old"), "keep");
    root.write("/data/c.xml", texts[0]);
    KIV_FileHelper::xmlSetReadLimit(64);
    EXPECT_FALSE(dir.ImportContactData_xml("/data/c.xml"));
    KIV_FileHelper::xmlSetReadLimit(0);
    EXPECT_EQ(describe(dir), "old::1[keep|sip-keep|Display keep|pbx.example|100|13800000000|200|300|ring.wav|/phone/img.png|keep@example.com,]");
    EXPECT_TRUE(trace.contains("xml: \"/data/c.xml\" not read: larger than the XML read limit of 64 bytes "
                               "(xmlSetReadLimit)"));
    // A file of the limit's size exactly is read; one byte over, refused.
    const int nSize = static_cast<int>(texts[0].size());
    KIV_FileHelper::xmlSetReadLimit(nSize - 1);
    EXPECT_FALSE(dir.ImportContactData_xml("/data/c.xml"));
    KIV_FileHelper::xmlSetReadLimit(nSize);
    EXPECT_TRUE(dir.ImportContactData_xml("/data/c.xml"));
    KIV_FileHelper::xmlSetReadLimit(0);
    EXPECT_EQ(describe(dir), "g:r:0[a||||||||||e,]");
}

// A FIFO holds its bytes once: the import opens it once and reads what
// its writer sends, as the document always read it. (A second opening
// would lose the bytes to the first, or wait for a writer that is gone.)
TEST_F(Contacts, XmlImportReadsAFifoOnce) {
    const std::string fifo = root.path("/data/fifo.xml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = "<contactData><group sGroupName=\"piped\"/></contactData>";
    std::atomic<bool> bDone{false};
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(fd);
        }
        // A reader still waiting for a writer after this gets one that
        // sends nothing, so a fault fails the test instead of hanging it.
        for (int i = 0; i < 100 && !bDone; ++i)
            usleep(50 * 1000);
        while (!bDone) {
            int fdLate = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fdLate >= 0)
                close(fdLate);
            usleep(50 * 1000);
        }
    });
    signal(SIGPIPE, SIG_IGN);
    bool bLoaded = dir.ImportContactData_xml("/data/fifo.xml");
    bDone = true;
    writer.join();
    signal(SIGPIPE, SIG_DFL);
    EXPECT_TRUE(bLoaded);
    EXPECT_EQ(describe(dir), "piped::1[]");
}

// A file nested deeper than the memory left can follow is one that cannot
// be read: the import says so and keeps the directory, it never ends the
// process with an uncaught allocation failure.
TEST_F(Contacts, XmlImportOfAFileLargerThanTheMemoryLeftIsRefused) {
    if (const char* lpszWhy = addressBoundUnavailable())
        GTEST_SKIP() << lpszWhy;
    std::string deep = "<contactData>";
    for (int i = 0; i < (16 << 20); ++i)
        deep += "<a>";
    root.write("/data/deep.xml", deep);
    deep.clear();
    deep.shrink_to_fit();
    ChildProcess child;
    ASSERT_TRUE(child.startForked([this] {
        if (!boundAddressSpace(256u << 20))
            return 2;
        return dir.ImportContactData_xml("/data/deep.xml") ? 3 : 0;
    }));
    EXPECT_EQ(child.wait(60000), 0);
}

TEST_F(Contacts, FailedExportsKeepTheOldFile) {
    fill(dir);
    dir.ExportContactData_xml("/data/c.xml");
    ASSERT_TRUE(dir.ExportContactData_bin("/data/c.bin"));
    std::string oldXml = root.read("/data/c.xml"), oldBin = root.read("/data/c.bin");
    addContact(dir, dir.FindGroup("Friends"), "newcomer");
    for (int nth : {1, 2, 5, 40}) {
        {
            WriteFault fault(nth);
            EXPECT_FALSE(dir.ExportContactData_bin("/data/c.bin")) << nth;
        }
        {
            WriteFault fault(1); // the document goes out in one write
            dir.ExportContactData_xml("/data/c.xml");
        }
        EXPECT_EQ(root.read("/data/c.bin"), oldBin) << nth;
        EXPECT_EQ(root.read("/data/c.xml"), oldXml) << nth;
    }
    // No temporary is left beside the file.
    EXPECT_EQ(root.list("/data"), (std::vector<std::string>{"c.bin", "c.xml"}));
    // A folder where the file should be cannot be written.
    std::filesystem::create_directories(root.path("/data/dir.bin"));
    EXPECT_FALSE(dir.ExportContactData_bin("/data/dir.bin"));
}

// ---------------------------------------------------------------------------
// The binary file

namespace {

// A text as the binary file holds it: its length in four bytes, lowest first, then the characters
// without a terminator. "G" becomes 01 00 00 00 47.
std::string item(const std::string& text) {
    uint32_t n = static_cast<uint32_t>(text.size());
    std::string s = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
    return s + text;
}
// A number takes four bytes, lowest first; the cast to unsigned makes -1 four bytes of ff.
// item("") and item(0) give the same four zero bytes.
std::string item(int32_t v) {
    uint32_t n = static_cast<uint32_t>(v);
    return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

} // namespace

TEST_F(Contacts, BinaryFileBytes) {
    contactGroup* g = addGroup(dir, "G", "r", 0);
    addGroup(dir, "E");
    contactItem c;
    c.sLocalRename = "n";
    c.sE_mail = "e";
    c.m_pKeeperGroup = g;
    dir.AllocContact(&c);
    ASSERT_TRUE(dir.ExportContactData_bin("/data/c.bin"));
    // The flag, the number of groups, then for each group its name, ring, custom flag and member
    // count, followed directly by the members.
    std::string expect = item("contact.file.bin.1") + item(2) + item("G") + item("r") + item(0) + item(1) + item("n");
    // A contact is eleven texts: the name before this loop, nine empty ones here and the e-mail
    // after it.
    for (int i = 0; i < 9; ++i)
        expect += item("");
    expect += item("e") + item("E") + item("") + item(1) + item(0); // an empty group: three fields and 0
    EXPECT_EQ(root.read("/data/c.bin"), expect);
    EXPECT_STREQ(szContactFileFlag, "contact.file.bin.1");

    contactManager back;
    ASSERT_TRUE(back.ImportContactData_bin("/data/c.bin"));
    EXPECT_EQ(describe(back), describe(dir));
}

TEST_F(Contacts, BinaryRoundTripAndRefusedFiles) {
    fill(dir);
    ASSERT_TRUE(dir.ExportContactData_bin("/data/c.bin"));
    contactManager back;
    ASSERT_TRUE(back.ImportContactData_bin("/data/c.bin"));
    EXPECT_EQ(describe(back), describe(dir));
    expectConsistent(back);

    // Refused before anything changes.
    std::string before = describe(back);
    // The flag is checked before the old data is dropped. The cases are another kind of file,
    // bytes that are no item, an empty file, and the flag without its last character.
    for (std::string bytes : {item("callhistory.file.bin.1") + item(0), std::string("junk"), std::string(),
                              item("contact.file.bin.") + item(0)}) {
        root.write("/data/bad.bin", bytes);
        EXPECT_FALSE(back.ImportContactData_bin("/data/bad.bin"));
        EXPECT_EQ(describe(back), before);
    }
    EXPECT_FALSE(back.ImportContactData_bin("/data/missing.bin"));
    EXPECT_EQ(describe(back), before);
}

TEST_F(Contacts, BinaryFileCutAnywhereKeepsAWholePrefix) {
    // Three groups with three contacts each; contact i goes to group i % 3, so c2, c5 and c8 are
    // in g2.
    contactGroup* g[3] = {addGroup(dir, "g0"), addGroup(dir, "g1"), addGroup(dir, "g2")};
    for (int i = 0; i < 9; ++i)
        addContact(dir, g[i % 3], "c" + std::to_string(i));
    ASSERT_TRUE(dir.ExportContactData_bin("/data/c.bin"));
    std::string whole = root.read("/data/c.bin");
    std::string full = describe(dir);
    // The search includes the length in front of the name, which gives the byte where the third
    // group begins.
    size_t thirdGroup = whole.find(item("g2"));
    ASSERT_NE(thirdGroup, std::string::npos);
    // Stops one short of the full size, so each file lacks at least its last byte and the import
    // has to return false.
    for (size_t n = 0; n < whole.size(); ++n) {
        root.write("/data/cut.bin", whole.substr(0, n));
        contactManager back;
        ASSERT_FALSE(back.ImportContactData_bin("/data/cut.bin")) << n;
        expectConsistent(back);
        std::string got = describe(back);
        // What was read is the file's beginning: whole groups, then the
        // last group with the members read before the cut.
        if (!got.empty()) {
            // A group cut short describes like the full one up to the missing members, but its
            // closing bracket comes too early. Without that bracket the text must be the beginning
            // of the full description.
            std::string prefix = got.substr(0, got.size() - 1); // without the last "]"
            EXPECT_EQ(full.compare(0, prefix.size(), prefix), 0) << n << ": " << got;
        }
        // The third group's three fields take 14 bytes, then its count.
        if (n >= thirdGroup + 14) {
            EXPECT_EQ(back.groupList::size(), 3) << n;
        } else if (n >= thirdGroup) { // cut inside its fields: the group is dropped again
            // The name takes 4 + 2 bytes, the empty ring 4 and the flag 4, together 14. Cut before
            // that, the group is incomplete and must not stay behind half filled; g0 and g1 are
            // whole.
            EXPECT_EQ(got, full.substr(0, full.find("g2:"))) << n;
        }
    }
}

TEST_F(Contacts, BinaryCountsBeyondTheFileAreDamage) {
    std::string head = item("contact.file.bin.1");
    std::string group = item("g") + item("") + item(1);
    // groups is how many remain after the damage. A bad group count is refused before any group is
    // read, although one follows in the file; a bad member count comes after the group's own
    // fields, so that group stays.
    struct {
        std::string bytes;
        int groups;
    } cases[] = {
        {head + item(0x7fffffff) + group + item(0), 0},
        {head + item(-1), 0},
        {head + item(1) + group + item(0x7fffffff), 1},
        {head + item(1) + group + item(-5), 1},
        {head + item(2) + group + item(0), 1},
        // A text length beyond the file.
        {head + item(1) + item(0x7ffffff0), 0},
    };
    for (const auto& c : cases) {
        root.write("/data/huge.bin", c.bytes);
        contactManager back;
        EXPECT_FALSE(back.ImportContactData_bin("/data/huge.bin"));
        EXPECT_EQ(back.groupList::size(), c.groups);
        EXPECT_EQ(back.contactList::size(), 0);
    }
}

// ---------------------------------------------------------------------------
// Processes sharing one file

namespace {

// Each helper writes directories of its own size whose every contact names
// that size, and checks that every directory it reads is whole.
int runHelper(int id, int rounds) {
    contactManager d;
    // Helpers 0 to 3 write 3, 8, 13 and 18 contacts. As the sizes differ and each contact is named
    // after its size, a file mixed from two writers cannot pass the check on reading.
    int nOwn = 3 + 5 * id;
    for (int r = 0; r < rounds; ++r) {
        // The format changes after two rounds and the role after one. Helper 0 writes the binary
        // file, reads it, writes the XML file, reads it, and starts again.
        bool bXml = (r / 2) % 2 == 1;
        const char* path = bXml ? "/shared/c.xml" : "/shared/c.bin";
        // Helpers with even and odd ids take opposite roles in the same round, so writers and
        // readers meet on the same file.
        if ((r + id) % 2 == 0) {
            d.ClearData();
            contactGroup* groups[3] = {addGroup(d, "a"), addGroup(d, "b"), addGroup(d, "c")};
            for (int i = 0; i < nOwn; ++i)
                addContact(d, groups[i % 3], std::to_string(nOwn));
            if (bXml)
                d.ExportContactData_xml(path);
            else if (!d.ExportContactData_bin(path))
                return 2;
        } else {
            if (!(bXml ? d.ImportContactData_xml(path) : d.ImportContactData_bin(path)))
                return 3;
            int n = d.contactList::size();
            for (auto it = d.contactList::begin(); it != d.contactList::end(); ++it)
                if (atoi(it->sLocalRename) != n || it->m_pKeeperGroup == nullptr)
                    return 4;
            // The seed files hold no groups at all, so a reader that comes before the first writer
            // may see zero contacts without the three groups.
            if (d.groupList::size() != 3 && n != 0)
                return 5;
        }
    }
    return 0;
}

// The program starts itself again as a helper. This global's constructor runs before main, so a
// process started as a helper does its rounds and exits without running the tests.
struct HelperHook {
    HelperHook() {
        int id = 0, rounds = 0;
        // The result becomes the exit code, which the parent expects to be 0. _exit ends the
        // process without running the destructors of global objects.
        if (helperRequested("CONTACTS_HELPER", id, rounds))
            _exit(runHelper(id, rounds));
    }
} s_helperHook;

} // namespace

TEST_F(Contacts, ProcessesSharingOneFileSeeWholeFiles) {
    contactManager seed;
    // Both files must exist before the first helper starts: an import that finds no file fails and
    // would end that helper with code 3.
    ASSERT_TRUE(seed.ExportContactData_bin("/shared/c.bin"));
    seed.ExportContactData_xml("/shared/c.xml");
    std::vector<pid_t> pids;
    // All four are started before the first is waited for; waiting inside this loop would run them
    // one after another and nothing would be shared.
    for (int id = 0; id < 4; ++id)
        pids.push_back(startHelper("test_contacts", "CONTACTS_HELPER", id, 200));
    for (pid_t pid : pids)
        EXPECT_EQ(waitChild(pid, 180000), 0);
}

// ---------------------------------------------------------------------------
// The tool

namespace {

int runTool(const std::string& rootDir, const std::string& cwd, const std::vector<std::string>& args,
            std::string& out) {
    std::vector<std::string> argv = {"--root", rootDir};
    argv.insert(argv.end(), args.begin(), args.end());
    // The leading :: reaches the helper from the header; without it the name would mean this
    // function itself.
    return ::runTool(argv, cwd, out, 180000);
}

} // namespace

TEST_F(Contacts, ToolConvertsAndListsWorkstationFiles) {
    fill(dir);
    // Files outside the phone root, named relative and absolute.
    std::string work = (std::filesystem::temp_directory_path() / "pbwork.XXXXXX").string();
    ASSERT_NE(mkdtemp(work.data()), nullptr);
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{work};
    dir.ExportContactData_xml("/data/c.xml");
    std::filesystem::copy_file(root.path("/data/c.xml"), work + "/c.xml");

    std::string out;
    ASSERT_EQ(runTool(root.root, work, {"contacts", "convert", "c.xml", work + "/c.bin"}, out), 0) << out;
    EXPECT_EQ(out, "4 contacts in 3 groups written to " + work + "/c.bin\n");
    contactManager back;
    std::filesystem::create_directories(root.path("/copy"));
    std::filesystem::copy_file(work + "/c.bin", root.path("/copy/c.bin"));
    ASSERT_TRUE(back.ImportContactData_bin("/copy/c.bin"));
    EXPECT_EQ(describe(back), describe(dir));

    std::string listed;
    ASSERT_EQ(runTool(root.root, work, {"contacts", "list", "c.bin"}, listed), 0);
    EXPECT_EQ(listed.rfind("#group\tname\tring\tcustom\tcontacts\n#contact\tlocal name\tsip name\tdisplay name\tserver\t"
                           "office\tmobile\tprivate\tother\tring\timage\te-mail\n"
                           "group\tFriends\tfriends.wav\t0\t2\ncontact\tann\tsip-ann\tDisplay ann\tpbx.example\t100\t"
                           "13800000000\t200\t300\tring.wav\t/phone/img.png\tann@example.com\n",
                           0),
              0u)
        << listed;
    std::string fromXml;
    ASSERT_EQ(runTool(root.root, work, {"contacts", "list", work + "/c.xml"}, fromXml), 0);
    EXPECT_EQ(fromXml, listed);
    ASSERT_EQ(runTool(root.root, work, {"contacts", "list", "--json", "c.bin"}, listed), 0);
    EXPECT_EQ(listed.rfind("[\n {\"group\": \"Friends\", \"ring\": \"friends.wav\", \"custom\": false, \"contacts\": [\n"
                           "  {\"local name\": \"ann\", \"sip name\": \"sip-ann\", \"display name\": \"Display ann\", "
                           "\"server\": \"pbx.example\", \"office\": \"100\", \"mobile\": \"13800000000\", "
                           "\"private\": \"200\", \"other\": \"300\", \"ring\": \"ring.wav\", "
                           "\"image\": \"/phone/img.png\", \"e-mail\": \"ann@example.com\"},\n",
                           0),
              0u)
        << listed;

    std::ofstream(work + "/bad.bin") << "nonsense";
    EXPECT_NE(runTool(root.root, work, {"contacts", "list", "bad.bin"}, out), 0);
    EXPECT_NE(runTool(root.root, work, {"contacts", "list", "missing.xml"}, out), 0);
    EXPECT_NE(runTool(root.root, work, {"contacts", "convert", "c.xml", "c.txt"}, out), 0);
    EXPECT_NE(runTool(root.root, work, {"contacts", "convert", "c.xml", work + "/nofolder/c.xml"}, out), 0);
    ASSERT_EQ(runTool(root.root, work, {"contacts", "help"}, out), 0);
    EXPECT_NE(out.find("workstation paths"), std::string::npos);
}
