// The installer as the phone runs it: in processes of its own (the boot
// program's text-method call, the tool), over HTTP from real and broken
// servers and over a local pipe, killed at a table of points and resumed
// through its resume script; two installers at once; the tool's build,
// install and progress commands together.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "fileStream.h"
#include "httpPeers.h"
#include "kivXml.h"
#include "phoneRoot.h"
#include "romImages.h"
#include "targetExec.h"
#include "testBytes.h"
#include "versionRecord.h"

namespace fs = std::filesystem;

namespace {

typedef std::vector<std::string> Strings;

const std::string kTool = std::string(PHONEBASE_TEST_BIN_DIR) + "/phonebase";

// The tool with `args` under the root, stdout and stderr into logPath.
pid_t spawnTool(const std::string& root, const Strings& args, const std::string& logPath) {
    Strings argv = {"phonebase", "--root", root};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.logPath = logPath;
    ChildProcess tool;
    return tool.start(TargetCommand(kTool, argv), options) ? tool.release() : -1;
}

// The boot program's way in: the text-method call, in a process of its own.
pid_t spawnInstaller(const PhoneRoot& root, const std::string& url, const std::string& logPath) {
    return spawnTool(root.root, {"expand", "installROMFile(\"" + url + "\", 0)"}, logPath);
}

Strings installed() {
    localVersion local;
    local.LoadFromXMLFile("/mini-boot/version.xml");
    Strings a;
    for (auto it = local.begin(); it != local.end(); ++it)
        a.push_back(std::string(it->sName) + "=" + std::string(it->sVersion));
    return a;
}

pipeTransferState published() {
    pipeTransferState s;
    pipeReadTransferState(s);
    return s;
}

bool waitFor(const std::function<bool()>& ready, int ms) {
    for (int i = 0; i < ms / 10; i++) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// A script that, while "<root>/stall-<tag>" exists, removes it, leaves its
// pid in "<root>/at-<tag>" and waits there to be killed.
std::string stallScript(const std::string& tag) {
    return "#!/bin/sh\necho " + tag + " >> \"$PHONEBASE_ROOT/trace\"\n"
           "if [ -e \"$PHONEBASE_ROOT/stall-" + tag + "\" ]; then\n"
           "  rm -f \"$PHONEBASE_ROOT/stall-" + tag + "\"\n"
           "  echo $$ > \"$PHONEBASE_ROOT/at-" + tag + ".tmp\"\n"
           "  mv \"$PHONEBASE_ROOT/at-" + tag + ".tmp\" \"$PHONEBASE_ROOT/at-" + tag + "\"\n"
           "  exec sleep 30\nfi\n";
}

// Four modules, one a script, each firmware module with both scripts.
RomSpec fourModules() {
    RomSpec spec;
    spec.modules = {
        {"kernel", "2.0", false, false, stallScript("kernel.pre"), randomBytes(40000, 1), stallScript("kernel.post")},
        {"setup", "", false, true, "", stallScript("setup"), ""},
        {"rootfs", "3.0", false, false, stallScript("rootfs.pre"), randomBytes(50000, 2), stallScript("rootfs.post")},
        {"apps", "4.0", false, false, stallScript("apps.pre"), randomBytes(30000, 3), stallScript("apps.post")},
    };
    return spec;
}

const std::vector<Strings> kStates = {{"kernel=1.0", "rootfs=1.0", "apps=1.0"},
                                      {"kernel=2.0", "rootfs=1.0", "apps=1.0"},
                                      {"kernel=2.0", "rootfs=3.0", "apps=1.0"},
                                      {"kernel=2.0", "rootfs=3.0", "apps=4.0"}};

void installOld(const PhoneRoot& root) {
    root.write("/mini-boot/version.xml", romVersionXml("T46", "acme", {{"kernel", "1.0"}, {"rootfs", "1.0"}, {"apps", "1.0"}}));
}

// Writes bytes into the pipe the installer reads, bounded in time: an
// installer that stopped reading must not hang the test.
bool feed(int fd, const std::string& bytes) {
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done < bytes.size()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
    }
    return true;
}

int pipeBacklog(int fd) {
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    waitChild(pid, 10000);
}

} // namespace

// ---------------------------------------------------------------------------

TEST(RomPeers, ABreakInTheThirdBodyKeepsTwoModulesAndTheResumeFinishes) {
    PhoneRoot root;
    setenv("PHONEBASE_TRACE", "2", 1); // the installer's traces are checked
    installOld(root);
    romInstallBootProgram(root.root);
    RomSpec spec = fourModules();
    const std::string image = buildRomImage(spec);
    // The third firmware module's body: after the heads, kernel, setup and
    // rootfs's pre-install script, then halfway into apps's body.
    size_t offset = 44 + 4 * 68;
    for (int i = 0; i < 3; i++)
        offset += spec.modules[i].pre.size() + spec.modules[i].body.size() + spec.modules[i].post.size();
    offset += spec.modules[3].pre.size() + spec.modules[3].body.size() / 2;

    std::string dir = peerTempDir("romcut");
    ASSERT_TRUE(peerWriteFile(dir + "/image.rom", image));
    ASSERT_TRUE(peerWriteFile(dir + "/cut", std::to_string(offset)));
    ScriptPeer server;
    ASSERT_TRUE(server.start("rom_cut_server", {dir + "/image.rom", dir + "/cut"})) << server.error();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/image.rom";

    std::string log = root.path("/installer.log");
    pid_t pid = spawnInstaller(root, url, log);
    EXPECT_EQ(waitChild(pid, 60000), 0);
    pipeTransferState s = published();
    EXPECT_STREQ(s.szStatus, "failed");
    EXPECT_STREQ(s.szError, "invalid rom file body");
    EXPECT_NE(peerReadFile(log).find("Broken at -"), std::string::npos); // "unexpected rom file end" came first
    EXPECT_EQ(installed(), kStates[2]);
    EXPECT_EQ(root.read("/mini-boot/scripts/upgrade-resume.sh"),
              "/mini-boot/bin/idleBox.exx 'installROMFile(\"" + url + "\", 0)'");

    // The server comes back whole; the boot shell runs the resume script.
    ASSERT_TRUE(peerWriteFile(dir + "/cut", ""));
    root.write("/trace", "");
    std::string output;
    EXPECT_EQ(romRunResumeScript(root.root, &output), 0) << output;
    s = published();
    EXPECT_STREQ(s.szStatus, "finished") << output;
    EXPECT_EQ(installed(), kStates[3]);
    EXPECT_FALSE(root.exists("/mini-boot/scripts/upgrade-resume.sh"));
    EXPECT_NE(output.find("Skipping module rootfs for same version 3.0 ..."), std::string::npos);
    // Only what was not done yet ran again (the script module always runs).
    EXPECT_EQ(root.read("/trace"), "setup\napps.pre\napps.post\n");
    peerRemoveTree(dir);
}

TEST(RomPeers, AnInstallerKilledAnywhereIsResumedToTheEnd) {
    if (!robustMutexesRecover())
        GTEST_SKIP() << "a killed holder's lock is not recovered under this emulator";
    // A script module after the last firmware module: killed while it runs,
    // the last record and the image's version must already be saved, in one
    // replacement with it.
    RomSpec spec = fourModules();
    spec.modules.push_back({"finish", "", false, true, "", stallScript("finish"), ""});
    const std::string image = buildRomImage(spec);
    const size_t nHeads = 44 + 5 * 68;

    // The table: byte points in the heads and across the module data (the
    // installer blocked on a pipe that has delivered exactly that much), and
    // every script of the image while it runs.
    struct Point {
        size_t bytes;    // 0: a script point
        std::string tag; // the script
    };
    std::vector<Point> points;
    std::mt19937 gen(20261225);
    for (int i = 0; i < 5; i++)
        points.push_back({std::uniform_int_distribution<size_t>(1, nHeads - 1)(gen), ""});
    for (int i = 0; i < 12; i++)
        points.push_back({std::uniform_int_distribution<size_t>(nHeads, image.size() - 1)(gen), ""});
    for (const char* tag : {"kernel.pre", "kernel.post", "setup", "rootfs.pre", "rootfs.post", "apps.pre", "apps.post",
                            "finish"})
        points.push_back({0, tag});
    ASSERT_GE(points.size(), 20u);

    std::set<size_t> reached; // the states the kills left, to show the table spreads
    std::map<size_t, int> perState;
    int nResumed = 0, nRerun = 0, nFinished = 0, nSkipped = 0;
    for (const Point& point : points) {
        SCOPED_TRACE(point.bytes ? "byte " + std::to_string(point.bytes) : "script " + point.tag);
        PhoneRoot root;
        installOld(root);
        romInstallBootProgram(root.root);
        std::string log = root.path("/installer.log");
        pid_t pid;
        if (point.bytes) {
            ASSERT_EQ(mkfifo(root.path("/img.rom").c_str(), 0600), 0);
            int fd = open(root.path("/img.rom").c_str(), O_RDWR | O_NONBLOCK);
            ASSERT_GE(fd, 0);
            pid = spawnInstaller(root, "file:///img.rom", log);
            ASSERT_TRUE(feed(fd, image.substr(0, point.bytes)));
            EXPECT_TRUE(waitFor([&] { return pipeBacklog(fd) == 0; }, 20000));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            killAndReap(pid);
            close(fd);
        } else {
            root.write("/stall-" + point.tag, "");
            root.write("/img.rom", image);
            pid = spawnInstaller(root, "file:///img.rom", log);
            ASSERT_TRUE(waitFor([&] { return root.exists("/at-" + point.tag); }, 30000)) << peerReadFile(log);
            killAndReap(pid);
            // Its script still runs, yet the dead installer holds nothing.
            EXPECT_FALSE(published().bServerAlive);
            kill(std::stoi(root.read("/at-" + point.tag)), SIGKILL);
        }

        // What a power cut would leave: a whole version file at a module
        // boundary, and the role held by a dead process.
        if (root.exists("/mini-boot/version.xml")) {
            KIV_FileHelper::xmlFile doc;
            EXPECT_TRUE(doc.LoadFromFile("/mini-boot/version.xml"));
        }
        auto state = std::find(kStates.begin(), kStates.end(), installed());
        EXPECT_NE(state, kStates.end());
        reached.insert(static_cast<size_t>(state - kStates.begin()));
        perState[static_cast<size_t>(state - kStates.begin())]++;
        {
            // Every module recorded means the image's version is too.
            localVersion local;
            local.LoadFromXMLFile("/mini-boot/version.xml");
            EXPECT_EQ(std::string(local.versionDevice::sVersion), state == kStates.end() - 1 ? "2.0.0.1" : "1.0");
        }
        EXPECT_FALSE(root.exists("/tmp/kernel") && state != kStates.begin()) << "a done module's body stayed";
        pipeTransferState s = published();
        EXPECT_EQ(s.nServerID, pid);
        EXPECT_FALSE(s.bServerAlive);

        // The whole image is back at the address; the boot shell resumes
        // (an installer killed before it wrote its resume script installed
        // nothing, and is simply run again).
        std::string tmp = root.path("/img.rom.new");
        ASSERT_TRUE(peerWriteFile(tmp, image));
        ASSERT_EQ(rename(tmp.c_str(), root.path("/img.rom").c_str()), 0);
        std::string output;
        if (root.exists("/mini-boot/scripts/upgrade-resume.sh")) {
            EXPECT_EQ(romRunResumeScript(root.root, &output), 0);
            nResumed++;
        } else {
            EXPECT_EQ(waitChild(spawnInstaller(root, "file:///img.rom", log), 60000), 0);
            output = peerReadFile(log);
            nRerun++;
        }
        s = published();
        // Killed after everything was recorded (in the last script module):
        // nothing is left to install.
        EXPECT_STREQ(s.szStatus, state == kStates.end() - 1 ? "skipped" : "finished") << output;
        (std::string(s.szStatus) == "skipped" ? nSkipped : nFinished)++;
        EXPECT_EQ(installed(), kStates[3]);
        EXPECT_FALSE(root.exists("/mini-boot/scripts/upgrade-resume.sh"));
        for (const std::string& sName : root.list("/mini-boot"))
            EXPECT_NE(sName[0], '.') << sName; // a killed save's temporary is gone
    }
    EXPECT_EQ(reached.size(), 4u); // killed before the first, second and third module was recorded, and after all
    // The table's figures, for the record.
    std::string figures = std::to_string(points.size()) + " points; left at";
    for (const auto& e : perState)
        figures += " state " + std::to_string(e.first) + ": " + std::to_string(e.second);
    figures += "; resumed by the script " + std::to_string(nResumed) + ", run again " + std::to_string(nRerun) +
               "; then finished " + std::to_string(nFinished) + ", skipped (all done) " + std::to_string(nSkipped);
    RecordProperty("kill_table", figures);
    printf("kill table: %s\n", figures.c_str());
}

TEST(RomPeers, ASecondInstallerChangesNothing) {
    PhoneRoot root;
    installOld(root);
    RomSpec spec = fourModules();
    root.write("/img.rom", buildRomImage(spec));
    root.write("/stall-rootfs.pre", "");
    std::string log = root.path("/first.log");
    pid_t first = spawnInstaller(root, "file:///img.rom", log);
    ASSERT_TRUE(waitFor([&] { return root.exists("/at-rootfs.pre"); }, 30000)) << peerReadFile(log);

    const pipeTransferState before = published();
    const std::string sVersions = root.read("/mini-boot/version.xml");
    const std::string sResume = root.read("/mini-boot/scripts/upgrade-resume.sh");
    std::string out = root.path("/second.log");
    int rc = waitChild(spawnTool(root.root, {"rom", "install", "file:///img.rom", "--force"}, out), 30000);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(peerReadFile(out).find("another instance exist"), std::string::npos) << peerReadFile(out);
    const pipeTransferState after = published();
    EXPECT_EQ(after.nServerID, first);
    EXPECT_STREQ(after.szStatus, before.szStatus);
    EXPECT_EQ(after.nRecvSize, before.nRecvSize);
    EXPECT_EQ(root.read("/mini-boot/version.xml"), sVersions);
    EXPECT_EQ(root.read("/mini-boot/scripts/upgrade-resume.sh"), sResume);
    // Nor does a reset take the block from under it (a new block's role
    // would let a second installer in beside it).
    std::string resetOut;
    EXPECT_EQ(runTool({"--root", root.root, "reset"}, "", resetOut, 30000, true), 1) << resetOut;
    EXPECT_NE(resetOut.find("install"), std::string::npos) << resetOut;
    EXPECT_TRUE(published().bServerAlive);

    // The first goes on when its script ends: killed, so rootfs is not
    // installed and the upgrade ends "failed", to be resumed.
    kill(std::stoi(root.read("/at-rootfs.pre")), SIGKILL);
    EXPECT_EQ(waitChild(first, 60000), 0);
    EXPECT_STREQ(published().szStatus, "failed");
    EXPECT_STREQ(published().szError, "install script failed");
    EXPECT_EQ(installed(), kStates[1]);
    EXPECT_TRUE(root.exists("/mini-boot/scripts/upgrade-resume.sh"));
}

TEST(RomPeers, ToolBuildsInstallsOverHttpAndAnotherProcessFollows) {
    PhoneRoot root;
    std::string out;
    ASSERT_EQ(runTool({"--root", root.root, "init"}, "", out), 0) << out;

    std::string src = peerTempDir("romsrc");
    ASSERT_TRUE(peerWriteFile(src + "/kernel.pre", "#!/bin/sh\necho flashing kernel\nsleep 1\n"));
    ASSERT_TRUE(peerWriteFile(src + "/kernel.bin", randomBytes(2 << 20, 4)));
    ASSERT_TRUE(peerWriteFile(src + "/rootfs.bin", randomBytes(100000, 5)));
    ASSERT_TRUE(peerWriteFile(src + "/rootfs.post", "#!/bin/sh\necho rootfs done\n"));
    ASSERT_TRUE(peerWriteFile(src + "/image.txt", "# any T-series phone\nprotocol 1.0.0.6\ndevice *\noem *\n"
                                                  "version 2.1.0.7\n\nmodule kernel\nversion 2.1\npre kernel.pre\n"
                                                  "body kernel.bin\n\nmodule rootfs\nversion 3.4\nbody rootfs.bin\n"
                                                  "post rootfs.post\n"));
    std::string docs = peerTempDir("romdocs");
    ASSERT_EQ(runTool({"--root", root.root, "rom", "build", src + "/image.txt", docs + "/image.rom"}, "", out), 0) << out;
    EXPECT_NE(out.find("2 modules"), std::string::npos);
    NginxPeer nginx;
    ASSERT_TRUE(nginx.start(docs)) << nginx.error();
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/image.rom";

    ASSERT_EQ(runTool({"--root", root.root, "rom", "inspect", url}, "", out), 0);
    EXPECT_NE(out.find("kernel"), std::string::npos);
    EXPECT_NE(out.find("install"), std::string::npos);

    std::string watchLog = root.path("/progress.log");
    pid_t watcher = spawnTool(root.root, {"rom", "progress", "--wait"}, watchLog);
    std::string installLog = root.path("/install.log");
    pid_t installer = spawnTool(root.root, {"rom", "install", url}, installLog);
    EXPECT_EQ(waitChild(installer, 60000), 0) << peerReadFile(installLog);
    EXPECT_EQ(waitChild(watcher, 60000), 0) << peerReadFile(watchLog);
    std::string watched = peerReadFile(watchLog);
    EXPECT_NE(watched.find("installing"), std::string::npos) << watched;
    EXPECT_NE(watched.find("finished\n"), std::string::npos) << watched;
    EXPECT_NE(peerReadFile(installLog).find("finished"), std::string::npos);
    EXPECT_EQ(installed(), (Strings{"kernel=2.1", "rootfs=3.4"}));
    EXPECT_NE(root.read("/firmware/.rom.log").find("flashing kernel\nrootfs done\n"), std::string::npos);

    // Installed now: the same image is skipped (exit 2), and a missing one
    // fails with the published text.
    EXPECT_EQ(runTool({"--root", root.root, "rom", "install", url}, "", out), 2);
    EXPECT_EQ(runTool({"--root", root.root, "rom", "install", url + ".missing"}, "", out), 1);
    peerRemoveTree(src);
    peerRemoveTree(docs);
}

TEST(RomPeers, ToolProgressShowsNoEarlierInstallAsItsOwn) {
    PhoneRoot root;
    std::string out;
    // Not "finished" (0): a code of its own.
    EXPECT_EQ(runTool({"--root", root.root, "rom", "progress"}, "", out, 30000, true), 3) << out;
    EXPECT_EQ(out, "no install has run\n");

    // An install that finished; --wait then sees none start and says so,
    // never its outcome.
    installOld(root);
    RomSpec spec;
    spec.modules = {{"kernel", "2.0", false, false, "", "k", ""}};
    root.write("/img.rom", buildRomImage(spec));
    ASSERT_EQ(runTool({"--root", root.root, "rom", "install", "file:///img.rom"}, "", out), 0) << out;
    EXPECT_EQ(runTool({"--root", root.root, "rom", "progress", "--wait=1"}, "", out, 60000, true), 1) << out;
    EXPECT_NE(out.find("no install started within 1 s"), std::string::npos) << out;
    EXPECT_EQ(out.find("finished"), std::string::npos) << out;
}

TEST(RomPeers, ToolBuildsOnlyWhatTheHeadDeclares) {
    PhoneRoot root;
    std::string out;
    // A piece whose bytes differ from the size it had when the head was
    // made (here a file whose size reads 0): the image would be damaged.
    std::string src = peerTempDir("romgrow");
    ASSERT_TRUE(peerWriteFile(src + "/image.txt", "device *\noem *\nversion 1\nmodule k\nversion 1\n"
                                                  "body /proc/self/status\n"));
    ASSERT_TRUE(peerWriteFile(src + "/out.rom", "previous"));
    EXPECT_EQ(runTool({"--root", root.root, "rom", "build", src + "/image.txt", src + "/out.rom"}, "", out, 30000,
                      true),
              1)
        << out;
    EXPECT_EQ(peerReadFile(src + "/out.rom"), "previous");
    peerRemoveTree(src);
}

TEST(RomPeers, ToolShowsNoPasswordOfABadURL) {
    PhoneRoot root;
    std::string out;
    for (const char* cmd : {"install", "inspect"})
        for (const char* url : {"ftp://admin:s3cret@", "http://admin:s3cret@:99/x", "ftp://u:s3/cret@h/x"}) {
            SCOPED_TRACE(std::string(cmd) + " " + url);
            EXPECT_EQ(runTool({"--root", root.root, "rom", cmd, url}, "", out, 30000, true), 1);
            EXPECT_EQ(out.find("s3"), std::string::npos) << out;
        }
}

TEST(RomPeers, ToolInspectShowsAnImagesTextsWithoutTheirControlBytes) {
    // Texts of an image are anybody's: a carriage return or an escape
    // sequence could redraw what the table says is installed.
    PhoneRoot root;
    RomSpec spec;
    spec.device = "\x1b]0;x\x07";
    spec.modules = {{"kernel\r\x1b[2Kboot", "2.0\n", false, false, "", "k", ""}};
    std::string dir = peerTempDir("rominspect");
    ASSERT_TRUE(peerWriteFile(dir + "/image.rom", buildRomImage(spec)));
    std::string out;
    EXPECT_EQ(runTool({"--root", root.root, "rom", "inspect", dir + "/image.rom"}, "", out, 30000, true), 0) << out;
    EXPECT_EQ(out.find_first_of("\r\x1b\x07"), std::string::npos) << out;
    EXPECT_NE(out.find("kernel??[2Kboot"), std::string::npos) << out;
    peerRemoveTree(dir);
}

TEST(RomPeers, ToolInspectSaysWhatAnInstallDoes) {
    PhoneRoot root;
    installOld(root);
    std::string dir = peerTempDir("romplan");
    auto inspect = [&](const RomSpec& spec, std::string& out) {
        EXPECT_TRUE(peerWriteFile(dir + "/image.rom", buildRomImage(spec)));
        return runTool({"--root", root.root, "rom", "inspect", dir + "/image.rom"}, "", out, 30000, true);
    };
    RomSpec spec;
    spec.modules = {{"setup", "", false, true, "", "#!/bin/sh\n", ""},
                    {"kernel", "2.0", false, false, "", "k", ""},
                    {"rootfs", "1.0", false, false, "", "r", ""}};
    std::string out;
    EXPECT_EQ(inspect(spec, out), 0) << out;
    EXPECT_NE(out.find("outcome   install"), std::string::npos) << out;
    EXPECT_NE(out.find("run\n"), std::string::npos) << out;
    EXPECT_NE(out.find("install (installed 1.0)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("skip (same version)\n"), std::string::npos) << out;

    // Refused or skipped as a whole: no row says it installs or runs.
    RomSpec other = spec;
    other.device = "T48";
    RomSpec same = spec;
    same.modules[1].version = "1.0";
    for (const RomSpec* pSpec : {&other, &same}) {
        EXPECT_EQ(inspect(*pSpec, out), 0) << out;
        EXPECT_NE(out.find(pSpec == &other ? "outcome   refused" : "outcome   skipped"), std::string::npos) << out;
        EXPECT_EQ(out.find("run\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("  install"), std::string::npos) << out;
    }

    // An image cut short is said to be so.
    std::string image = buildRomImage(spec);
    ASSERT_TRUE(peerWriteFile(dir + "/short.rom", image.substr(0, image.size() - 1)));
    EXPECT_EQ(runTool({"--root", root.root, "rom", "inspect", dir + "/short.rom"}, "", out, 30000, true), 1) << out;
    EXPECT_NE(out.find("before the modules it declares"), std::string::npos) << out;
    peerRemoveTree(dir);
}

TEST(RomPeers, ToolManifestsTakeTrailingCommentsAndOneModuleOfAName) {
    PhoneRoot root;
    std::string dir = peerTempDir("rommanifest");
    ASSERT_TRUE(peerWriteFile(dir + "/k.bin", "k"));
    ASSERT_TRUE(peerWriteFile(dir + "/image.txt", "protocol 1.0.0.6   # or 1.0.0.5\ndevice   T46 # c\noem acme\t# x\n"
                                                  "version 2#no comment\nmodule kernel # one file name\n"
                                                  "version 2.1\nbody k.bin   # the body\n"));
    std::string out;
    ASSERT_EQ(runTool({"--root", root.root, "rom", "build", dir + "/image.txt", dir + "/image.rom"}, "", out, 30000,
                      true),
              0)
        << out;
    ASSERT_EQ(runTool({"--root", root.root, "rom", "inspect", dir + "/image.rom"}, "", out, 30000, true), 0) << out;
    EXPECT_NE(out.find("device    T46\noem       acme\nversion   2#no comment\n"), std::string::npos) << out;

    ASSERT_TRUE(peerWriteFile(dir + "/twice.txt", "device *\noem *\nversion 1\nmodule k\nversion 1\nbody k.bin\n"
                                                  "module k\nversion 2\nbody k.bin\n"));
    EXPECT_EQ(runTool({"--root", root.root, "rom", "build", dir + "/twice.txt", dir + "/twice.rom"}, "", out, 30000,
                      true),
              1)
        << out;
    EXPECT_NE(out.find("twice.txt:7: a second module named \"k\""), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir + "/twice.rom"));
    peerRemoveTree(dir);
}

TEST(RomPeers, ToolInstallSaysWhyItSkippedOrRefused) {
    PhoneRoot root;
    std::string out;
    ASSERT_EQ(runTool({"--root", root.root, "init"}, "", out), 0) << out;
    RomSpec spec;
    spec.modules = {{"kernel", "2.0", false, false, "", "k", ""},
                    {"check", "", false, true, "", "#!/bin/sh\nexit 1\n", ""},
                    {"rootfs", "3.0", false, false, "", "r", ""}};
    root.write("/img.rom", buildRomImage(spec));
    // A fresh phone has no version file: the message says what it needs.
    EXPECT_EQ(runTool({"--root", root.root, "rom", "install", "file:///img.rom"}, "", out, 30000, true), 1) << out;
    EXPECT_NE(out.find("no version file"), std::string::npos) << out;
    EXPECT_NE(out.find("--force"), std::string::npos) << out;

    // The first script module stops it after kernel was installed.
    installOld(root);
    EXPECT_EQ(runTool({"--root", root.root, "rom", "install", "file:///img.rom"}, "", out, 30000, true), 2) << out;
    EXPECT_EQ(out.find("nothing to install"), std::string::npos) << out;
    EXPECT_NE(out.find("first script module stopped it after 1 module(s)"), std::string::npos) << out;
    EXPECT_EQ(installed(), (Strings{"kernel=2.0", "rootfs=1.0", "apps=1.0"}));
}
