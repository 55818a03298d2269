// The ROM installer in this process, over file:// images in a private
// phone root: the module loop and its scripts, the decisions, damaged
// images, pieces under /tmp, write faults, the resume command and the
// text methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "rom/romResume.h"
#include "childProcess.h"
#include "fileStream.h"
#include "kivFile.h"
#include "phoneRoot.h"
#include "romImages.h"
#include "romParser.h"
#include "romPlan.h"
#include "textMethod.h"
#include "traceCapture.h"
#include "writeFault.h"

namespace fs = std::filesystem;

namespace {

typedef std::vector<std::string> Strings;

struct Outcome {
    bool ok = false;
    std::string status, error;
};

// Installs the image at /img.rom (written first when given) as
// installROMFile does, and reads what was published.
Outcome install(const PhoneRoot& root, const std::string* pImage, int bForce = 0,
                const char* lpszURL = "file:///img.rom") {
    if (pImage)
        root.write("/img.rom", *pImage);
    Outcome o;
    {
        romParser parser;
        EXPECT_TRUE(parser.objDownload.OpenRomServer());
        urlInfo url(lpszURL);
        EXPECT_TRUE(parser.objDownload.OpenDownloadStream(url));
        o.ok = parser.ParserRomFile(bForce);
    }
    pipeTransferState state;
    pipeReadTransferState(state);
    o.status = state.szStatus;
    o.error = state.szError;
    return o;
}

Outcome install(const PhoneRoot& root, const RomSpec& spec, int bForce = 0) {
    std::string image = buildRomImage(spec);
    return install(root, &image, bForce);
}

// "name=version" of the installed modules.
Strings installed() {
    localVersion local;
    local.LoadFromXMLFile("/mini-boot/version.xml");
    Strings a;
    for (auto it = local.begin(); it != local.end(); ++it)
        a.push_back(std::string(it->sName) + "=" + std::string(it->sVersion));
    return a;
}

Strings lines(const std::string& text) {
    Strings a;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos)
            j = text.size();
        a.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return a;
}

// Every file under the root but /tmp and the image, with its bytes.
std::set<std::string> filesOutsideTmp(const PhoneRoot& root) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root.root)) {
        std::string rel = e.path().string().substr(root.root.size());
        // The root's secret is the runtime's, made on the first shared use.
        if (rel.rfind("/tmp", 0) == 0 || rel == "/img.rom" || rel == "/.kivrt-secret" || e.is_directory())
            continue;
        files.insert(rel + ":" + root.read(rel));
    }
    return files;
}

// A post-install script that "flashes" the module's body: copies it to
// /flash/<name>, as a real one writes it to its partition.
std::string flashScript(const std::string& name) {
    return "#!/bin/sh\nmkdir -p \"$PHONEBASE_ROOT/flash\"\ncp \"$PHONEBASE_ROOT/tmp/" + name +
           "\" \"$PHONEBASE_ROOT/flash/" + name + "\"\n";
}

// The files left under /tmp.
Strings tmpFiles(const PhoneRoot& root) { return root.list("/tmp"); }

// Three firmware modules with scripts whose traces show the order.
RomSpec threeModules() {
    RomSpec spec;
    spec.modules = {
        {"kernel", "2.0", false, false, romTraceScript("kernel.pre"), romTraceScript("kernel.body"),
         romTraceScript("kernel.post")},
        {"rootfs", "3.0", false, false, "", std::string(10000, 'r'), flashScript("rootfs")},
        {"apps", "4.0", false, false, romTraceScript("apps.pre"), "apps-body", romTraceScript("apps.post")},
    };
    return spec;
}

void installedAs(const PhoneRoot& root, const std::vector<std::pair<std::string, std::string>>& modules,
                 const std::string& device = "T46", const std::string& oem = "acme") {
    root.write("/mini-boot/version.xml", romVersionXml(device, oem, modules));
}

} // namespace

// ---------------------------------------------------------------------------
// The module loop

TEST(RomInstall, StoresRunsAndRecordsEveryModuleInOrder) {
    PhoneRoot root;
    installedAs(root, {});
    TraceCapture trace;
    RomSpec spec = threeModules();
    spec.modules.insert(spec.modules.begin() + 1, {"setup", "", false, true, "", romTraceScript("setup"), ""});
    Outcome o = install(root, spec);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.status, "finished");
    EXPECT_EQ(o.error, "");
    // A firmware body is stored, never run; a script module's body runs.
    EXPECT_EQ(lines(root.read("/trace")),
              (Strings{"kernel.pre", "kernel.post", "setup", "apps.pre", "apps.post"}));
    EXPECT_TRUE(root.read("/flash/rootfs") == std::string(10000, 'r'));
    // /tmp is RAM on the phone: every piece is gone once its module is done.
    EXPECT_EQ(tmpFiles(root), Strings{"version.xml"});
    EXPECT_EQ(installed(), (Strings{"kernel=2.0", "rootfs=3.0", "apps=4.0"})); // scripts are never recorded
    localVersion local;
    local.LoadFromXMLFile("/mini-boot/version.xml");
    EXPECT_EQ(std::string(local.versionDevice::sVersion), "2.0.0.1");

    localVersion image;
    image.LoadFromXMLFile("/tmp/version.xml");
    EXPECT_EQ(image.size(), 4);
    EXPECT_EQ(root.read("/firmware/.rom.log").rfind("upgrading to 2.0.0.1 ....\n", 0), 0u);
    EXPECT_FALSE(root.exists("/mini-boot/scripts/upgrade-resume.sh"));
    for (const char* t : {"New device=T46::acme ver=2.0.0.1 force=0", "    moudle=kernel ver=2.0 force=0",
                          "    script=setup", "Upgrading module rootfs to 3.0 ...", "Excuting /tmp/setup ..."})
        EXPECT_TRUE(trace.contains(t)) << t;

    pipeTransferState state;
    pipeReadTransferState(state);
    EXPECT_EQ(state.nFileSize, static_cast<int32_t>(buildRomImage(spec).size()));
    EXPECT_EQ(state.nRecvSize, state.nFileSize);
}

TEST(RomInstall, ProtocolFiveReadsADottedVersion) {
    PhoneRoot root;
    installedAs(root, {});
    RomSpec spec;
    spec.protocol = 5;
    spec.version = "1.2.3.250";
    spec.modules = {{"kernel", "2.0", false, false, "", "k", ""}};
    EXPECT_TRUE(install(root, spec).ok);
    localVersion local;
    local.LoadFromXMLFile("/mini-boot/version.xml");
    EXPECT_EQ(std::string(local.versionDevice::sVersion), "1.2.3.250");
}

TEST(RomInstall, DecisionsOnNamesVersionsAndForce) {
    struct Case {
        const char* what;
        std::string device, oem; // of the image
        uint32_t romFlags;
        int bForce;
        bool installedFile; // T46/acme with kernel 2.0, rootfs 1.0, apps 4.0
        const char* status;
        const char* error;
        Strings trace; // scripts that ran
    };
    const Strings all = {"kernel.pre", "kernel.post", "apps.pre", "apps.post"};
    const Strings rootfsOnly = {};
    const Case cases[] = {
        {"only the newer module", "T46", "acme", 0, 0, true, "finished", "", rootfsOnly},
        {"device differs", "T48", "acme", 0, 0, true, "failed", "invalid device name in rom file", {}},
        {"OEM differs under a device wildcard", "*", "other", 0, 0, true, "failed",
         "invalid device name in rom file", {}},
        {"both wildcards", "*any", "*", 0, 0, true, "finished", "", rootfsOnly},
        {"ROM force flag: names and versions ignored", "T48", "x", 1, 0, true, "finished", "", all},
        {"caller's force", "T48", "x", 0, 1, true, "finished", "", all},
        {"no version file: names do not match", "T46", "acme", 0, 0, false, "failed",
         "invalid device name in rom file", {}},
        {"no version file, forced: everything", "T46", "acme", 0, 1, false, "finished", "", all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PhoneRoot root;
        if (c.installedFile)
            installedAs(root, {{"kernel", "2.0"}, {"rootfs", "1.0"}, {"apps", "4.0"}});
        RomSpec spec = threeModules();
        spec.device = c.device;
        spec.oem = c.oem;
        spec.flags = c.romFlags;
        Outcome o = install(root, spec, c.bForce);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(lines(root.read("/trace")), c.trace);
        if (std::string(c.status) == "finished") {
            EXPECT_TRUE(root.read("/flash/rootfs") == std::string(10000, 'r'));
            localVersion local;
            local.LoadFromXMLFile("/mini-boot/version.xml");
            // A wildcard is not recorded as the device's name.
            EXPECT_EQ(std::string(local.sName), c.device[0] == '*' ? (c.installedFile ? "T46" : "") : c.device);
        }
    }
}

TEST(RomInstall, SkippedModulesAreDroppedFromTheStreamBeforeTheNextOne) {
    PhoneRoot root;
    installedAs(root, {{"kernel", "1.0"}, {"rootfs", "3.0"}, {"apps", "4.0"}});
    TraceCapture trace;
    Outcome o = install(root, threeModules());
    EXPECT_EQ(o.status, "finished");
    EXPECT_TRUE(trace.contains("Skipping module rootfs for same version 3.0 ..."));
    EXPECT_EQ(lines(root.read("/trace")), (Strings{"kernel.pre", "kernel.post"}));
    EXPECT_FALSE(root.exists("/tmp/rootfs"));
    EXPECT_FALSE(root.exists("/tmp/apps"));

    // A module's own force flag installs it again; only apps is then read.
    RomSpec spec = threeModules();
    spec.modules[2].force = true;
    root.write("/trace", "");
    EXPECT_EQ(install(root, spec).status, "finished");
    EXPECT_EQ(lines(root.read("/trace")), (Strings{"apps.pre", "apps.post"}));

    // An image that ends inside the skipped module's bytes fails before
    // anything of the next one is stored.
    std::string image = buildRomImage(spec);
    image.resize(image.size() - spec.modules[2].pre.size() - spec.modules[2].body.size() -
                 spec.modules[2].post.size() - 100);
    root.write("/trace", "");
    kivRemoveFile("/tmp/apps");
    Outcome o2 = install(root, &image);
    EXPECT_EQ(o2.status, "failed");
    EXPECT_EQ(o2.error, "invalid rom file body");
    EXPECT_FALSE(root.exists("/tmp/apps"));
    EXPECT_EQ(root.read("/trace"), "");
    EXPECT_TRUE(root.exists("/mini-boot/scripts/upgrade-resume.sh"));
}

TEST(RomInstall, ASecondModuleOfOneNameFindsTheFirstOnesRecord) {
    PhoneRoot root;
    installedAs(root, {{"kernel", "1.0"}});
    RomSpec spec;
    spec.modules = {{"kernel", "2.0", false, false, romTraceScript("first"), "k", ""},
                    {"kernel", "2.0", false, false, romTraceScript("second"), "k", ""}};
    EXPECT_EQ(install(root, spec).status, "finished");
    EXPECT_EQ(lines(root.read("/trace")), Strings{"first"});
    EXPECT_EQ(installed(), Strings{"kernel=2.0"});
}

// The plan (and so rom inspect, and the save that carries the image's
// version) says what the loop does: a second module of one name that the
// first one's record makes current is skipped. Whatever write fails, the
// module and the image's version are recorded together.
TEST(RomInstall, TheLastRecordOfAnImageWithARepeatedNameCarriesItsVersion) {
    PhoneRoot root;
    RomSpec spec;
    spec.modules = {{"kernel", "2.0", false, false, "", "k", ""}, {"kernel", "2.0", false, false, "", "k", ""}};
    const std::string image = buildRomImage(spec);
    {
        installedAs(root, {{"kernel", "1.0"}});
        romParser parser;
        root.write("/img.rom", image);
        urlInfo url("file:///img.rom");
        ASSERT_TRUE(parser.objDownload.OpenDownloadStream(url));
        ASSERT_TRUE(parser.LoadROMVersionToFile("/tmp/version.xml"));
        localVersion local;
        local.LoadFromXMLFile("/mini-boot/version.xml");
        romPlan plan = romMakePlan(parser.objNewVersion, parser.bRomForce, local, 0);
        ASSERT_EQ(plan.nModules, 2);
        EXPECT_EQ(plan.aActions[0], ROM_ACTION_INSTALL);
        EXPECT_EQ(plan.aActions[1], ROM_ACTION_SKIP);
    }
    bool bDone = false;
    for (int nth = 1; nth < 100 && !bDone; nth++) {
        SCOPED_TRACE(nth);
        installedAs(root, {{"kernel", "1.0"}});
        root.write("/img.rom", image);
        {
            WriteFault fault(nth);
            bDone = install(root, nullptr).ok;
        }
        localVersion local;
        local.LoadFromXMLFile("/mini-boot/version.xml");
        EXPECT_EQ(std::string(local.versionDevice::sVersion), installed() == Strings{"kernel=2.0"} ? "2.0.0.1" : "1.0");
    }
    EXPECT_TRUE(bDone);
}

// A version file that lists a module twice (edited by hand, or left by an
// older installer): the new version must survive the save and be found.
TEST(RomInstall, AModuleListedTwiceInTheVersionFileIsRecordedOnce) {
    PhoneRoot root;
    installedAs(root, {{"kernel", "1.0"}, {"rootfs", "3.0"}, {"kernel", "1.0"}});
    RomSpec spec;
    spec.modules = {{"kernel", "2.0", false, false, "", "k", ""}};
    EXPECT_EQ(install(root, spec).status, "finished");
    EXPECT_EQ(installed(), (Strings{"kernel=2.0", "rootfs=3.0"}));
    EXPECT_EQ(install(root, spec).status, "skipped");
}

TEST(RomInstall, NothingNewIsSkippedAndTheResumeScriptGoes) {
    PhoneRoot root;
    installedAs(root, {{"kernel", "2.0"}, {"rootfs", "3.0"}, {"apps", "4.0"}});
    root.write("/mini-boot/scripts/upgrade-resume.sh", "old");
    RomSpec spec = threeModules();
    spec.modules.push_back({"setup", "", false, true, "", romTraceScript("setup"), ""}); // not considered
    Outcome o = install(root, spec);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.status, "skipped");
    EXPECT_FALSE(root.exists("/mini-boot/scripts/upgrade-resume.sh"));
    EXPECT_FALSE(root.exists("/trace"));
}

TEST(RomInstall, TheCheckScriptMayRefuseButNotAForcedImage) {
    PhoneRoot root;
    installedAs(root, {});
    RomSpec spec = threeModules();
    spec.device = "*";
    spec.oem = "*";
    root.write("/phone/scripts/check-new-rom.sh", romTraceScript("check", 1));
    chmod(root.path("/phone/scripts/check-new-rom.sh").c_str(), 0755);
    Outcome o = install(root, spec);
    EXPECT_EQ(o.status, "skipped");
    EXPECT_EQ(lines(root.read("/trace")), Strings{"check"});
    EXPECT_TRUE(installed().empty());

    root.write("/trace", "");
    EXPECT_EQ(install(root, spec, 1).status, "finished");
    EXPECT_EQ(lines(root.read("/trace")).front(), "kernel.pre"); // not run when forced

    root.write("/phone/scripts/check-new-rom.sh", romTraceScript("check", 0));
    root.write("/trace", "");
    spec.flags = 1;
    EXPECT_EQ(install(root, spec).status, "finished");
    EXPECT_EQ(lines(root.read("/trace")).front(), "check");
}

TEST(RomInstall, OnlyTheFirstScriptModuleRunMayStopTheUpgrade) {
    for (bool bFirstFails : {true, false}) {
        SCOPED_TRACE(bFirstFails);
        PhoneRoot root;
        installedAs(root, {});
        RomSpec spec;
        spec.device = spec.oem = "*";
        spec.modules = {
            {"check", "", false, true, romTraceScript("check.pre"), romTraceScript("check", bFirstFails ? 1 : 0),
             romTraceScript("check.post")},
            {"kernel", "2.0", false, false, "", "k", ""},
            {"late", "", false, true, "", romTraceScript("late", 1), ""},
            {"rootfs", "3.0", false, false, "", "r", ""},
        };
        Outcome o = install(root, spec);
        if (bFirstFails) {
            EXPECT_EQ(o.status, "skipped");
            EXPECT_EQ(lines(root.read("/trace")), (Strings{"check.pre", "check"}));
            EXPECT_TRUE(installed().empty());
            EXPECT_FALSE(root.exists("/mini-boot/scripts/upgrade-resume.sh"));
        } else {
            EXPECT_EQ(o.status, "finished");
            EXPECT_EQ(lines(root.read("/trace")), (Strings{"check.pre", "check", "check.post", "late"}));
            EXPECT_EQ(installed(), (Strings{"kernel=2.0", "rootfs=3.0"}));
        }
    }
}

TEST(RomInstall, AFailedInstallScriptLeavesItsModuleForTheNextBoot) {
    struct Case {
        const char* what;
        int preStatus, postStatus;
        const char* logLine;
        Strings trace;
    } cases[] = {
        {"pre-install script", 3, 0, "module rootfs: pre-install script /tmp/rootfs.pre failed with exit status 3\n",
         {"kernel.pre", "kernel.post", "rootfs.pre"}},
        {"post-install script", 0, 4,
         "module rootfs: post-install script /tmp/rootfs.post failed with exit status 4\n",
         {"kernel.pre", "kernel.post", "rootfs.pre", "rootfs.post"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PhoneRoot root;
        installedAs(root, {{"kernel", "1.0"}, {"rootfs", "1.0"}, {"apps", "1.0"}});
        RomSpec spec = threeModules();
        spec.modules[1].pre = romTraceScript("rootfs.pre", c.preStatus);
        spec.modules[1].post = romTraceScript("rootfs.post", c.postStatus);
        Outcome o = install(root, spec);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.status, "failed");
        EXPECT_EQ(o.error, "install script failed");
        EXPECT_EQ(lines(root.read("/trace")), c.trace);
        EXPECT_EQ(installed(), (Strings{"kernel=2.0", "rootfs=1.0", "apps=1.0"}));
        EXPECT_NE(root.read("/firmware/.rom.log").find(c.logLine), std::string::npos) << root.read("/firmware/.rom.log");
        EXPECT_TRUE(root.exists("/mini-boot/scripts/upgrade-resume.sh"));
        EXPECT_EQ(tmpFiles(root), Strings{"version.xml"}); // the failed module's pieces went too

        // The next boot tries rootfs again, and only what is not done.
        root.write("/trace", "");
        EXPECT_EQ(install(root, threeModules()).status, "finished");
        EXPECT_EQ(lines(root.read("/trace")), (Strings{"apps.pre", "apps.post"}));
        EXPECT_EQ(installed(), (Strings{"kernel=2.0", "rootfs=3.0", "apps=4.0"}));
    }
}

TEST(RomInstall, TextsTheVersionFileCannotHoldMatchThemselvesNextTime) {
    // A control byte, GB2312 bytes and a lone continuation byte: the file
    // holds U+FFFD for each, and the image must still find its record.
    const std::string odd[] = {"v\x01" "1", "\xB0\xE6\xB1\xBE" "2", "x\x80"};
    PhoneRoot root;
    installedAs(root, {}, "T\x02" "46", "\xC4\xFA");
    RomSpec spec;
    spec.device = "T\x02" "46";
    spec.oem = "\xC4\xFA";
    for (int i = 0; i < 3; i++)
        spec.modules.push_back({"m" + std::to_string(i) + odd[i], odd[i], false, false, "", "b", ""});
    EXPECT_EQ(install(root, spec).status, "finished");
    EXPECT_EQ(installed().size(), 3u);
    EXPECT_EQ(install(root, spec).status, "skipped");
    EXPECT_EQ(installed().size(), 3u); // no second record of any
    // A new version of one of them is still new.
    spec.modules[1].version = "\xB0\xE6\xB1\xBE" "3";
    EXPECT_EQ(install(root, spec).status, "finished");
    EXPECT_EQ(install(root, spec).status, "skipped");
}

TEST(RomInstall, ExcuteFileRunsOnePathWithoutAShellIntoTheLog) {
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/firmware"));
    const std::string sOdd = "/tmp/a b;touch $(echo pwned)";
    root.write(sOdd, "#!/bin/sh\necho ran \"$#\"\n");
    chmod(root.path(sOdd).c_str(), 0600);
    root.write("/tmp/fails", "#!/bin/sh\nexit 3\n");
    romParser parser;
    EXPECT_TRUE(parser.ExcuteFile(sOdd.c_str()));
    EXPECT_EQ(root.read("/firmware/.rom.log"), "ran 0\n");
    EXPECT_FALSE(root.exists("/tmp/pwned"));
    EXPECT_FALSE(parser.ExcuteFile("/tmp/fails"));
    EXPECT_FALSE(parser.ExcuteFile("/tmp/missing"));
    EXPECT_FALSE(parser.ExcuteFile(nullptr));
}

// ---------------------------------------------------------------------------
// Damaged images

TEST(RomInstall, DamagedHeadsAreRefusedAndWriteNothingOutsideTmp) {
    RomSpec good = threeModules();
    const std::string image = buildRomImage(good);
    auto patched = [&](size_t offset, uint32_t value) {
        std::string s = image;
        romPatchBE32(s, offset, value);
        return s;
    };
    auto named = [&](const std::string& name) {
        RomSpec spec = good;
        spec.modules[1].name = name;
        return buildRomImage(spec);
    };
    std::string p7 = image;
    p7[3] = 7;
    std::string p105 = image;
    p105[0] = 2;
    struct Case {
        const char* what;
        std::string image;
        const char* error;
    } cases[] = {
        {"protocol 1.0.0.7", p7, "invalid rom protocol version"},
        {"protocol 2.0.0.6", p105, "invalid rom protocol version"},
        {"block count 101", patched(romBlockCountOffset(6), 101), "invalid rom file head"},
        {"block count -1", patched(romBlockCountOffset(6), 0xFFFFFFFF), "invalid rom file head"},
        {"block count past the heads", patched(romBlockCountOffset(6), 4), "invalid rom file head"},
        {"body of 4 GiB - 1", patched(romModuleFieldOffset(6, 1, 60), 0xFFFFFFFF), "invalid rom file head"},
        {"body of 2 GiB", patched(romModuleFieldOffset(6, 1, 60), 0x80000000), "invalid rom file head"},
        {"sizes adding past 2 GiB", patched(romModuleFieldOffset(6, 0, 56), 0x7FFFFFF0), "invalid rom file head"},
        {"empty name", named(""), "invalid rom file head"},
        {"name .", named("."), "invalid rom file head"},
        {"name ..", named(".."), "invalid rom file head"},
        {"name a/b", named("a/b"), "invalid rom file head"},
        {"name /etc", named("/etc"), "invalid rom file head"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PhoneRoot root;
        installedAs(root, {{"kernel", "1.0"}});
        auto before = filesOutsideTmp(root);
        Outcome o = install(root, &c.image);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.status, "failed");
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(filesOutsideTmp(root), before);
        EXPECT_FALSE(root.exists("/trace"));
    }
}

TEST(RomInstall, BlockCountsZeroAndAHundredAreAccepted) {
    for (int n : {0, 100}) {
        SCOPED_TRACE(n);
        PhoneRoot root;
        installedAs(root, {});
        RomSpec spec;
        spec.flags = 1;
        for (int i = 0; i < n; i++)
            spec.modules.push_back({"m" + std::to_string(i), "1", false, false, "", std::to_string(i), ""});
        Outcome o = install(root, spec);
        EXPECT_EQ(o.status, "finished");
        EXPECT_EQ(installed().size(), static_cast<size_t>(n));
    }
}

TEST(RomInstall, EveryTruncationIsRefusedAndRecordsOnlyWholeModules) {
    // Two modules with every piece; the cut is at each byte in turn.
    RomSpec spec;
    spec.device = spec.oem = "*";
    spec.modules = {{"a", "2", false, false, "#!/bin/sh\n", "AAAA", "#!/bin/sh\n"},
                    {"b", "3", false, false, "#!/bin/sh\n", "BBBB", "#!/bin/sh\n"}};
    const std::string image = buildRomImage(spec);
    const size_t nHeads = 44 + 2 * 68;
    const size_t nEndOfA = nHeads + 10 + 4 + 10;
    PhoneRoot root;
    for (size_t cut = 0; cut < image.size(); cut++) {
        SCOPED_TRACE(cut);
        installedAs(root, {{"a", "1"}, {"b", "1"}});
        kivRemoveFile("/mini-boot/scripts/upgrade-resume.sh");
        auto before = filesOutsideTmp(root);
        std::string part = image.substr(0, cut);
        Outcome o = install(root, &part);
        EXPECT_EQ(o.status, "failed");
        if (cut < nHeads) {
            EXPECT_EQ(o.error, "invalid rom file head");
            EXPECT_EQ(filesOutsideTmp(root), before);
        } else {
            EXPECT_EQ(o.error, "invalid rom file body");
            EXPECT_EQ(installed(), cut < nEndOfA ? (Strings{"a=1", "b=1"}) : (Strings{"a=2", "b=1"}));
            EXPECT_TRUE(root.exists("/mini-boot/scripts/upgrade-resume.sh"));
        }
        for (const std::string& name : tmpFiles(root))
            EXPECT_EQ(name, "version.xml"); // no piece, whole or partial, stays
    }
}

// ---------------------------------------------------------------------------
// Pieces under /tmp

TEST(RomInstall, PlantedLinksAndStalePiecesNeverRun) {
    PhoneRoot root;
    installedAs(root, {});
    // A link planted where a body goes, and a stale pre-install script of an
    // earlier image where this image's pre-install script will be cut off.
    root.write("/etc/shadow", "precious");
    root.write("/tmp/kernel.pre", romTraceScript("stale"));
    chmod(root.path("/tmp/kernel.pre").c_str(), 0755);
    ASSERT_EQ(symlink(root.path("/etc/shadow").c_str(), root.path("/tmp/rootfs").c_str()), 0);
    ASSERT_EQ(symlink(root.path("/etc/shadow").c_str(), root.path("/tmp/version.xml").c_str()), 0);
    RomSpec spec = threeModules();
    spec.device = spec.oem = "*";
    spec.modules.erase(spec.modules.begin());
    spec.modules.push_back({"kernel", "2.0", false, false, romTraceScript("kernel.pre"), "k", ""});
    std::string image = buildRomImage(spec);
    image.resize(image.size() - 3); // inside kernel's pre-install script
    Outcome o = install(root, &image);
    EXPECT_EQ(o.error, "invalid rom file body");
    EXPECT_EQ(root.read("/etc/shadow"), "precious");
    EXPECT_TRUE(root.read("/flash/rootfs") == std::string(10000, 'r')); // flashed from the fresh file
    struct stat st;
    EXPECT_NE(lstat(root.path("/tmp/rootfs").c_str(), &st), 0); // the link went with the piece
    ASSERT_EQ(lstat(root.path("/tmp/version.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(lines(root.read("/trace")), (Strings{"apps.pre", "apps.post"})); // "stale" never ran
    EXPECT_EQ(installed(), (Strings{"rootfs=3.0", "apps=4.0"}));
}

TEST(RomInstall, EveryFailedWriteLeavesAWholeVersionFileAndAReportedFailure) {
    PhoneRoot root;
    RomSpec spec = threeModules();
    spec.device = spec.oem = "*";
    const std::string image = buildRomImage(spec);
    const std::vector<Strings> states = {
        {}, {"kernel=2.0"}, {"kernel=2.0", "rootfs=3.0"}, {"kernel=2.0", "rootfs=3.0", "apps=4.0"}};
    bool bPastTheEnd = false;
    for (int nth = 1; nth < 200 && !bPastTheEnd; nth++) {
        SCOPED_TRACE(nth);
        installedAs(root, {});
        kivRemoveFile("/mini-boot/scripts/upgrade-resume.sh");
        root.write("/img.rom", image);
        Outcome o;
        {
            WriteFault fault(nth);
            o = install(root, nullptr);
        }
        bPastTheEnd = o.ok;
        Strings now = installed();
        EXPECT_NE(std::find(states.begin(), states.end(), now), states.end());
        // Every module recorded means the image's version is too: they
        // are saved in one replacement.
        localVersion local;
        local.LoadFromXMLFile("/mini-boot/version.xml");
        if (now == states.back())
            EXPECT_EQ(std::string(local.versionDevice::sVersion), "2.0.0.1");
        else
            EXPECT_EQ(std::string(local.versionDevice::sVersion), "1.0");
        if (o.ok) {
            EXPECT_EQ(now, states.back());
            EXPECT_EQ(o.status, "finished");
        } else {
            EXPECT_EQ(o.status, "failed");
            EXPECT_TRUE(o.error == "invalid rom file body" || o.error == "fail open local file") << o.error;
        }
        for (const std::string& sName : root.list("/mini-boot"))
            EXPECT_NE(sName[0], '.') << sName; // no temporary left
    }
    EXPECT_TRUE(bPastTheEnd);
}

// ---------------------------------------------------------------------------
// The resume command and the text methods

TEST(RomResume, TheCommandCarriesAnyURLToTheCallUnchanged) {
    PhoneRoot root;
    // The stand-in boot program prints the one argument it got.
    root.write("/mini-boot/bin/idleBox.exx", "#!/bin/sh\n[ $# -eq 1 ] || exit 9\nprintf '%s' \"$1\"\n");
    chmod(root.path("/mini-boot/bin/idleBox.exx").c_str(), 0755);
    const char* const aURLs[] = {
        "http://127.0.0.1:8080/image.rom",
        "http://h/a,b)c(d.rom",
        "http://u:p'w@h/it's $(touch pwned) `touch pwned2` ${HOME};x|y&z\\n",
        "http://h/a b\nc\td\\e",
        "ftp://h/%22q%22",
    };
    for (const char* lpszURL : aURLs) {
        for (int bForce : {0, 1}) {
            SCOPED_TRACE(lpszURL);
            chStringA sCommand = romParserInternal::ResumeCommand(lpszURL, bForce);
            EXPECT_EQ(std::string(sCommand).find('\n'), std::string::npos); // one line
            root.write("/mini-boot/scripts/upgrade-resume.sh", std::string(sCommand));
            std::string sArgument;
            ASSERT_EQ(romRunResumeScript(root.root, &sArgument), 0);
            const char* p = sArgument.c_str();
            chConstTextA name;
            p = PeekMethodName(p, name);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(std::string(name.m_lpszText, name.m_nLength), "installROMFile");
            jsParameter params(p);
            ASSERT_EQ(params.GetSize(), 2);
            EXPECT_EQ(std::string(params[0]), lpszURL);
            EXPECT_EQ(std::string(params[1]), std::to_string(bForce));
            EXPECT_EQ(*p, '\0');
        }
    }
    EXPECT_FALSE(root.exists("/pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_TRUE(romParserInternal::ResumeCommand("http://h/\"x", 0).IsEmpty());
}

TEST(RomResume, TheScriptIsPrivateAndAFailedUpgradeKeepsIt) {
    PhoneRoot root;
    installedAs(root, {});
    RomSpec spec = threeModules();
    spec.device = spec.oem = "*";
    std::string image = buildRomImage(spec);
    image.resize(image.size() - 5);
    EXPECT_EQ(install(root, &image).error, "invalid rom file body");
    struct stat st;
    ASSERT_EQ(stat(root.path("/mini-boot/scripts/upgrade-resume.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(root.read("/mini-boot/scripts/upgrade-resume.sh"),
              "/mini-boot/bin/idleBox.exx 'installROMFile(\"file://127.0.0.1/img.rom\", 0)'");
}

TEST(RomMethods, InstallFailuresArePublishedAndPasswordsNeverTraced) {
    PhoneRoot root;
    TraceCapture trace;
    fileDownload publisher;
    publisher.UpdateStatus(PIPE_STATUS_FINISHED, PIPE_ERROR_NONE); // an earlier run's end

    EXPECT_EQ(std::string(call_text_method("installROMFile(\"\", 0)")), "");
    pipeTransferState state;
    pipeReadTransferState(state);
    EXPECT_STREQ(state.szStatus, "finished"); // nothing started

    EXPECT_EQ(std::string(call_text_method("installROMFile(\"file:///missing.rom\", 0)")), "");
    pipeReadTransferState(state);
    EXPECT_STREQ(state.szStatus, "failed");
    EXPECT_STREQ(state.szError, "fail connect to server");
    EXPECT_EQ(state.nServerID, 0); // given up

    call_text_method("installROMFile(\"http://user:s3cret@127.0.0.1:1/x.rom\", 1)");
    pipeReadTransferState(state);
    EXPECT_STREQ(state.szError, "fail connect to server");
    for (const auto& r : trace.records)
        EXPECT_EQ(r.text.find("s3cret"), std::string::npos) << r.text;

    // A double quote cannot reach the resume script: refused at the start.
    call_text_method("installROMFile(\"file:///a\\\"b.rom\", 0)");
    pipeReadTransferState(state);
    EXPECT_STREQ(state.szStatus, "failed");
    EXPECT_STREQ(state.szError, "fail open rom file");
    EXPECT_FALSE(root.exists("/mini-boot/scripts/upgrade-resume.sh"));
}

TEST(RomMethods, GetROMServerNamesOnlyALiveOwner) {
    PhoneRoot root;
    EXPECT_EQ(std::string(call_text_method("getROMServer()")), "0");
    {
        fileDownload owner;
        ASSERT_TRUE(owner.OpenRomServer());
        EXPECT_EQ(std::string(call_text_method("getROMServer()")), std::to_string(getpid()));
        // While this process holds the role, an install changes nothing.
        installedAs(root, {});
        RomSpec spec = threeModules();
        root.write("/img.rom", buildRomImage(spec));
        owner.UpdateStatus(PIPE_STATUS_DOWNLOADING, PIPE_ERROR_NONE);
        call_text_method("installROMFile(\"file:///img.rom\", 1)");
        pipeTransferState state;
        pipeReadTransferState(state);
        EXPECT_STREQ(state.szStatus, "downloading");
        EXPECT_TRUE(installed().empty());
    }
    EXPECT_EQ(std::string(call_text_method("getROMServer()")), "0");
    // A dead owner's id counts as nobody.
    ChildProcess gone;
    ASSERT_TRUE(gone.startForked([] { return 0; }));
    pid_t pid = gone.pid();
    ASSERT_EQ(gone.wait(10000), 0);
    call_text_method(("writeShareText(romServerID, " + std::to_string(pid) + ", 12)").c_str());
    EXPECT_EQ(std::string(call_text_method("getROMServer()")), "0");
}
