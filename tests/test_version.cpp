// Version records and the version file: loading, the two writers, stale
// temporaries, and write faults over a run of saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kivFile.h"
#include "phoneRoot.h"
#include "traceCapture.h"
#include "versionRecord.h"
#include "writeFault.h"

using namespace KIV_FileHelper;

namespace {

// "name=version" of every module, in order.
std::vector<std::string> modulesOf(versionDevice& device) {
    // Builds one string per module so a test can compare names, versions and order in a single
    // check. A module with no name still shows, as "=3.0", and so cannot pass for a missing one.
    std::vector<std::string> a;
    for (auto it = device.begin(); it != device.end(); ++it)
        a.push_back(std::string(it->sName) + "=" + std::string(it->sVersion));
    return a;
}

// Returns void because ASSERT_NE needs a void function. A failed assertion leaves this helper
// alone, and the calling test runs on.
void addModule(versionDevice& device, const char* lpszName, const char* lpszVersion) {
    versionModule* p = device.alloc_insert(device.end());
    // The new element goes in at the end and is filled in place through the returned pointer, so
    // it must not be null.
    ASSERT_NE(p, nullptr);
    p->sName = lpszName;
    p->sVersion = lpszVersion;
}

const char* const kFile = "/mini-boot/version.xml";

} // namespace

TEST(VersionFile, LoadsNamesAndModulesInOrderAndAppends) {
    PhoneRoot root;
    // The last module has no name attribute, and the element called other sits between two
    // modules. Together they show that a nameless module is loaded and that a different element is
    // skipped without upsetting the order.
    root.write(kFile, "<?xml version=\"1.0\"?>\n<rom name=\"T46\" OEM=\"acme\" version=\"1.2.3.4\">\n"
                      "  <module name=\"A\" version=\"1.0\"/>\n  <!-- note -->\n  <other name=\"X\"/>\n"
                      "  <module name=\"B\" version=\"2.0\"/>\n  <module version=\"3.0\"/>\n</rom>\n");
    // Must exist before the load, since the traces checked below are written during it.
    TraceCapture trace;
    localVersion local;
    EXPECT_TRUE(local.LoadFromXMLFile(kFile));
    EXPECT_EQ(std::string(local.sName), "T46");
    EXPECT_EQ(std::string(local.sOEM), "acme");
    EXPECT_EQ(std::string(local.versionDevice::sVersion), "1.2.3.4");
    EXPECT_EQ(modulesOf(local), (std::vector<std::string>{"A=1.0", "B=2.0", "=3.0"}));
    EXPECT_TRUE(trace.contains("Current device=T46::acme version=1.2.3.4"));
    EXPECT_TRUE(trace.contains("    moudle=B ver=2.0"));
    versionModule* pB = local.FindModule("B");
    ASSERT_NE(pB, nullptr);
    // FindModule returns the address of the element in the list, not of a copy. The rewrite test
    // depends on this when it changes a version through the pointer.
    EXPECT_EQ(pB, &*(local.begin() + 1));
    EXPECT_EQ(local.FindModule("C"), nullptr);
    EXPECT_EQ(local.FindModule("b"), nullptr); // exact comparison

    // A second load appends rather than replaces.
    EXPECT_TRUE(local.LoadFromXMLFile(kFile));
    // The three modules of the first load plus the same three again; names already present are not
    // merged.
    EXPECT_EQ(local.size(), 6);
}

TEST(VersionFile, MissingDamagedOrForeignFilesLoadAsNothing) {
    PhoneRoot root;
    // The null entry stands for a file that does not exist and has to come first: root outlives
    // the loop, so once a later entry is written the file stays.
    const char* const aTexts[] = {nullptr, "", "<rom name=\"x\"", "<config><rom name=\"x\"/></config>", "\x01\x02"};
    for (const char* lpszText : aTexts) {
        SCOPED_TRACE(lpszText ? lpszText : "(missing)");
        if (lpszText)
            root.write(kFile, lpszText);
        localVersion local;
        // The name and module set before the load show that a failed load neither clears nor
        // overwrites the record.
        local.sName = "kept";
        addModule(local, "M", "1");
        // True comes back even when nothing was read, so callers cannot learn from the result
        // whether a file was there.
        EXPECT_TRUE(local.LoadFromXMLFile(kFile));
        EXPECT_EQ(std::string(local.sName), "kept");
        EXPECT_EQ(modulesOf(local), std::vector<std::string>{"M=1"});
    }
}

TEST(VersionFile, RewriteChangesOnlyTheRecordAndKeepsTheRest) {
    PhoneRoot root;
    root.write(kFile, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- installed -->\n"
                      "<rom name=\"T46\" OEM=\"acme\" version=\"1\" build=\"77\">"
                      "<module name=\"A\" version=\"1.0\" size=\"9\"/><partition name=\"B\" text=\"keep\"/>"
                      "<module name=\"B\" version=\"2.0\"/></rom>");
    localVersion local;
    // Fills the record and also keeps the parsed document, which the save then edits. That is how
    // the comment, the build and size attributes and the partition survive.
    local.LoadFromXMLFile(kFile);
    local.FindModule("B")->sVersion = "2.1";
    addModule(local, "C", "0.1");
    local.versionDevice::sVersion = "2";
    ASSERT_TRUE(local.SaveToXMLFile(kFile));

    xmlFile doc;
    ASSERT_TRUE(doc.LoadFromFile(kFile));
    xmlElement* pRom = doc.GetRootElement();
    ASSERT_NE(pRom, nullptr);
    EXPECT_EQ(std::string(*pRom->FindAttributeValue("version")), "2");
    EXPECT_EQ(std::string(*pRom->FindAttributeValue("build")), "77");
    // Module A, the partition and module B were in the file; C is new and goes after them.
    ASSERT_EQ(pRom->GetChildElementCount(), 4);
    EXPECT_EQ(std::string(*pRom->GetChildElement(0)->FindAttributeValue("version")), "1.0");
    EXPECT_EQ(std::string(*pRom->GetChildElement(0)->FindAttributeValue("size")), "9");
    // Only module elements stand for modules: the partition named B keeps
    // its attributes.
    EXPECT_EQ(std::string(pRom->GetChildElement(1)->GetNodeName()), "partition");
    EXPECT_EQ(pRom->GetChildElement(1)->FindAttributeValue("version"), nullptr);
    EXPECT_EQ(std::string(*pRom->GetChildElement(2)->FindAttributeValue("version")), "2.1");
    EXPECT_EQ(std::string(pRom->GetChildElement(3)->GetNodeName()), "module");
    EXPECT_EQ(std::string(*pRom->GetChildElement(3)->FindAttributeValue("name")), "C");
    std::string sText = root.read(kFile);
    EXPECT_NE(sText.find("<!-- installed -->"), std::string::npos);
    // Position 0 means the declaration is still the very first text of the file.
    EXPECT_EQ(sText.find("<?xml"), 0u);

    // A module no longer in the record stays in the file.
    localVersion fewer;
    fewer.sName = "T46";
    addModule(fewer, "B", "3");
    // LoadFromXMLFile would also append A, B and C to the record, and then no module would be
    // absent from it. Loading through the base fills the document and leaves the record with B
    // alone.
    ASSERT_TRUE(fewer.xmlFile::LoadFromFile(kFile)); // the document only
    ASSERT_TRUE(fewer.SaveToXMLFile(kFile));
    localVersion again;
    again.LoadFromXMLFile(kFile);
    EXPECT_EQ(modulesOf(again), (std::vector<std::string>{"A=1.0", "B=3", "C=0.1"}));
}

TEST(VersionFile, FreshRecordsAndTheImageDescriptionHaveTheExactForm) {
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    versionDevice device;
    device.sName = "*";
    device.sOEM = "acme";
    device.sVersion = "1.0.0.6";
    ASSERT_TRUE(device.SaveToFile("/tmp/version.xml"));
    EXPECT_EQ(root.read("/tmp/version.xml").find("<?xml"), std::string::npos);
    xmlFile doc;
    ASSERT_TRUE(doc.LoadFromFile("/tmp/version.xml"));
    xmlElement* pRom = doc.GetRootElement();
    ASSERT_NE(pRom, nullptr);
    EXPECT_EQ(std::string(pRom->GetNodeName()), "rom");
    EXPECT_EQ(pRom->GetChildElementCount(), 0);
    std::vector<std::string> aAttributes;
    // Walks the attributes in their stored order, which lookups by name could not check.
    for (const xmlAttribute* a = pRom->GetFirstAttribute(); a; a = a->pNext)
        aAttributes.push_back(std::string(a->sName) + "=" + std::string(a->sValue));
    EXPECT_EQ(aAttributes, (std::vector<std::string>{"name=*", "OEM=acme", "version=1.0.0.6"}));

    addModule(device, "kernel", "2.0");
    addModule(device, "rootfs", "3.1");
    // Saves over the earlier file. Reading back exactly two modules shows that the old content was
    // replaced.
    ASSERT_TRUE(device.SaveToFile("/tmp/version.xml"));
    localVersion back;
    back.LoadFromXMLFile("/tmp/version.xml");
    EXPECT_EQ(modulesOf(back), (std::vector<std::string>{"kernel=2.0", "rootfs=3.1"}));

    // An installed record saved with nothing loaded starts the file.
    localVersion fresh;
    fresh.sName = "T46";
    addModule(fresh, "kernel", "2.0");
    ASSERT_TRUE(pathCreateDirectory("/mini-boot"));
    ASSERT_TRUE(fresh.SaveToXMLFile(kFile));
    localVersion loaded;
    loaded.LoadFromXMLFile(kFile);
    EXPECT_EQ(std::string(loaded.sName), "T46");
    EXPECT_EQ(modulesOf(loaded), std::vector<std::string>{"kernel=2.0"});

    // A well-formed file of another kind is replaced by the record, not
    // given a second root element that could never be saved.
    root.write(kFile, "<config a=\"1\"/>");
    localVersion foreign;
    // Puts the config document into foreign while its record gains nothing, so the save meets a
    // root element that is not rom.
    foreign.LoadFromXMLFile(kFile);
    foreign.sName = "T46";
    ASSERT_TRUE(foreign.SaveToXMLFile(kFile));
    localVersion reread;
    reread.LoadFromXMLFile(kFile);
    EXPECT_EQ(std::string(reread.sName), "T46");
}

TEST(VersionFile, SaveRemovesOnlyTemporariesThatNoWriterHolds) {
    PhoneRoot root;
    // Temporaries carry their writer's process id, but a live writer holds
    // its temporary: one that nobody holds is a leftover, a killed
    // writer's (2147483000 is beyond any pid_max) or a writer's cut by a
    // power cut, whose id names another process after the boot (the
    // parent is alive).
    root.write("/mini-boot/.version.xml.2147483000-Ab3xYz", "<rom");
    root.write("/mini-boot/.version.xml." + std::to_string(getppid()) + "-Ab3xYz", "<rom");
    // The three names from here on each miss one part of the pattern: this one has no process id
    // and dash, the next belongs to another file, and the last lacks the leading dot.
    root.write("/mini-boot/.version.xml.toolong1", "x");             // not one of ours
    root.write("/mini-boot/.other.xml.2147483000-Ab3xYz", "x");
    root.write("/mini-boot/version.xml.Ab3xYz", "x");
    chFileStdio live;
    // Opening for writing creates a temporary beside the target, named with this process's id. It
    // has to be open before the save below, which does the cleaning up.
    ASSERT_TRUE(live.Open(kFile, chFileStdio::modeWrite));
    localVersion local;
    local.sName = "T46";
    ASSERT_TRUE(local.SaveToXMLFile(kFile));
    const std::string sLive = ".version.xml." + std::to_string(getpid()) + "-";
    std::vector<std::string> aLeft = root.list("/mini-boot");
    auto it = std::find_if(aLeft.begin(), aLeft.end(),
                           [&](const std::string& s) { return s.compare(0, sLive.size(), sLive) == 0; });
    ASSERT_NE(it, aLeft.end()) << "the live writer's temporary went";
    // The random end of the live name cannot be predicted, so the entry is found by its prefix and
    // taken out before the exact comparison.
    aLeft.erase(it);
    std::vector<std::string> aExpected{".other.xml.2147483000-Ab3xYz", ".version.xml.toolong1", "version.xml",
                                       "version.xml.Ab3xYz"};
    std::sort(aExpected.begin(), aExpected.end());
    EXPECT_EQ(aLeft, aExpected);
    // Comes after the listing, because live has to hold its temporary while the save runs and the
    // folder is read.
    live.Discard();
}

TEST(VersionFile, EveryFailedWriteOfARunOfSavesLeavesTheLastGoodFile) {
    // The installer's pattern: one save after each module. Whichever write
    // fails, the file is the one of the last save that reported success,
    // the failed save says so, and no temporary is left.
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/mini-boot"));
    const int nSaves = 5;
    bool bSweptPastTheEnd = false;
    // Moves the fault one write later each round and stops once all five saves succeed, when the
    // fault lies past the last write. The limit of 15 rounds keeps the loop finite.
    for (int nth = 1; nth <= 3 * nSaves && !bSweptPastTheEnd; nth++) {
        SCOPED_TRACE(nth);
        // Each round starts again from a good file with no modules, so the module count at the end
        // depends on that round alone.
        root.write(kFile, "<rom name=\"T46\" OEM=\"acme\" version=\"1\"/>");
        std::string sLastGood = root.read(kFile);
        localVersion local;
        local.LoadFromXMLFile(kFile);
        int nOk = 0;
        {
            // The inner block ends the fault before the checks and the reload that follow.
            WriteFault fault(nth);
            for (int i = 0; i < nSaves; i++) {
                // The module stays in the record even if its save fails, so a later successful
                // save would write it too.
                addModule(local, ("m" + std::to_string(i)).c_str(), "1");
                if (local.SaveToXMLFile(kFile)) {
                    nOk++;
                    sLastGood = root.read(kFile);
                } else {
                    EXPECT_EQ(root.read(kFile), sLastGood);
                }
            }
        }
        bSweptPastTheEnd = nOk == nSaves;
        EXPECT_EQ(root.read(kFile), sLastGood);
        EXPECT_EQ(root.list("/mini-boot"), std::vector<std::string>{"version.xml"});
        localVersion reread;
        reread.LoadFromXMLFile(kFile);
        // Equal only if no save succeeds after a failed one. If m0 were saved, m1 failed and m2
        // were then saved, the file would hold three modules against an nOk of 2.
        EXPECT_EQ(reread.size(), nOk);
    }
    // Fails if the limit was reached first, which would mean that some writes of the run were
    // never made to fail.
    EXPECT_TRUE(bSweptPastTheEnd);
}
