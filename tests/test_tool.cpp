// The phonebase tool as an engineer uses it: the dispatcher's help and
// usage, fetch against real and misbehaving servers, objects, aes-decrypt.
// Each runs the real binary in a private phone root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "checksum.h"
#include "childProcess.h"
#include "httpPeers.h"
#include "kivFile.h"
#include "kivShare.h"
#include "phoneRoot.h"
#include "targetExec.h"
#include "transferPeers.h"

namespace {

// Drives the phonebase command line end to end and checks its exit status, its printed text and
// the files it leaves. run() puts --root and the fixture's private PhoneRoot in front of the
// arguments and starts the tool in the root's /work directory, so a bare out.bin in a command is
// the /work/out.bin that a test writes and reads back. ToolFetch adds an nginx peer over a docs
// directory, and its tests start scripted peers for faulty replies. The init and objects tests
// also reach the child through inherited process state and named objects.
class Tool : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(work); }

    // Exit status; out gets stdout and stderr together.
    int run(const std::vector<std::string>& args, std::string& out) {
        std::vector<std::string> argv = {"--root", root.root};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTool(argv, work, out, 120000, true);
    }

    // Must stay declared before work: members are initialised in declaration order, and work's
    // initialiser calls root.path().
    PhoneRoot root;
    std::string work = root.path("/work");
};

// Repeatable text in which lost or doubled blocks show. Index 0 gives 'a', 1 gives 'h', and 13
// gives (91 + 1) % 26 = 14, 'o'. Without i / 13 the text would repeat every 26 bytes; with it the
// period is 169, which divides no power of two, so dropping a block of such a size shifts what
// follows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

} // namespace

// ---------------------------------------------------------------------------
// Dispatcher

TEST_F(Tool, HelpAndUsageComeFromTheCommandTable) {
    std::string out;
    ASSERT_EQ(run({"help"}, out), 0);
    EXPECT_NE(out.find("\n  contacts convert IN OUT "), std::string::npos) << out;
    EXPECT_NE(out.find("\n  md5 FILE "), std::string::npos) << out;

    ASSERT_EQ(run({"help", "calls"}, out), 0);
    EXPECT_EQ(out.rfind("usage: phonebase calls list [--json] FILE\n       phonebase calls convert IN OUT\n", 0), 0u) << out;
    for (std::vector<std::string> asked : {std::vector<std::string>{"calls", "--help"}, {"calls", "convert", "-h"}}) {
        std::string viaFlag;
        ASSERT_EQ(run(asked, viaFlag), 0);
        EXPECT_EQ(viaFlag, out);
    }

    // Wrong arguments: the same usage line, exit 2, whatever the command.
    struct Case {
        std::vector<std::string> args;
        const char* usage;
    } cases[] = {
        {{"md5"}, "usage: phonebase md5 FILE\n"},
        {{"md5", "a", "b"}, "usage: phonebase md5 FILE\n"},
        {{"contacts", "list"}, "usage: phonebase contacts list [--json] FILE\n"},
        {{"certs", "list", "extra"}, "usage: phonebase certs list [--json]\n"},
        {{"net", "stop", "now"}, "usage: phonebase net stop\n"},
        {{"fetch"}, "usage: phonebase fetch [-o OUT|-o -] [-s] [-L] [--fail] [--cacert FILE] [-u USER:PASS] [--timeout SECONDS] URL [OUT]\n"},
        {{"help", "md5", "extra"}, "usage: phonebase help [COMMAND]\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args, out), 2) << c.args[0];
        EXPECT_EQ(out, c.usage);
    }
    EXPECT_EQ(run({"calls", "frobnicate"}, out), 2);
    EXPECT_EQ(out.rfind("usage: phonebase calls list [--json] FILE\n", 0), 0u) << out;
    EXPECT_EQ(run({"nosuch"}, out), 2);
    EXPECT_EQ(out, "phonebase: unknown command 'nosuch' (phonebase help lists them)\n");
}

// Contacts and calls tell a file's form the same way: the extension, else
// the first bytes of a file to read.
TEST_F(Tool, FileFormsByExtensionThenContent) {
    // Neither input name has an extension, so the forms have to come from the XML declaration here
    // and from BEGIN:VCARD below. The outputs calls.bin and cards.xml are named by extension.
    root.write("/work/calls", "<?xml version=\"1.0\"?>\n<callData/>\n");
    root.write("/work/cards", "BEGIN:VCARD\r\nFN:ann\r\nTEL;SIP;VOICE:7\r\nEND:VCARD\r\n");
    std::string out;
    EXPECT_EQ(run({"calls", "convert", "calls", "calls.bin"}, out), 0) << out;
    EXPECT_EQ(run({"contacts", "convert", "cards", "cards.xml"}, out), 0) << out;
    EXPECT_NE(root.read("/work/cards.xml").find("ann"), std::string::npos);
    // The input is the calls.bin just written, so its form is known. calls.out has an unknown
    // extension and is to be written, not read, so no first bytes can decide for it and the
    // message names it.
    EXPECT_EQ(run({"calls", "convert", "calls.bin", "calls.out"}, out), 1);
    EXPECT_EQ(out, "phonebase: calls.out: unknown form (use .xml or .bin)\n");
}

// ---------------------------------------------------------------------------
// fetch

class ToolFetch : public Tool {
protected:
    // A skip returns from here before docs is set, and TearDown relies on that. out.bin starts
    // with old contents in each fetch test, so a success has to replace it and a failure has to
    // keep it.
    void SetUp() override {
        Tool::SetUp();
        if (peerBinary("nginx").empty() || peerBinary("python3").empty())
            GTEST_SKIP() << "nginx or python3 not installed";
        docs = peerTempDir("tool-docs");
        peerWriteFile(docs + "/big.bin", pattern(200000));
        ASSERT_TRUE(nginx.start(docs)) << nginx.error();
        root.write("/work/out.bin", "old contents");
    }
    // Runs after a skipped or failed SetUp too; an empty docs means that no directory was made.
    void TearDown() override {
        if (!docs.empty())
            peerRemoveTree(docs);
    }
    std::string url(int port, const std::string& path, const std::string& user = "") {
        return "http://" + user + "127.0.0.1:" + std::to_string(port) + path;
    }

    std::string docs;
    NginxPeer nginx;
};

TEST_F(ToolFetch, SavesWhatArrivedAndSaysHowMuch) {
    std::string out;
    ASSERT_EQ(run({"fetch", url(nginx.port(), "/big.bin"), "out.bin"}, out), 0) << out;
    EXPECT_EQ(root.read("/work/out.bin"), pattern(200000));
    EXPECT_NE(out.find("saved 200000 bytes to out.bin\n"), std::string::npos) << out;

    // No length, or a negative one: the body runs to the close, and the
    // tool says that it read it so.
    for (const char* mode : {"no-length", "negative-length"}) {
        // A new peer for each mode, as the script takes its behaviour from the start arguments.
        ScriptPeer peer;
        ASSERT_TRUE(peer.start("http_misbehave", {mode})) << peer.error();
        ASSERT_EQ(run({"fetch", url(peer.port(), "/x"), "out.bin"}, out), 0) << mode << out;
        std::string body = root.read("/work/out.bin");
        EXPECT_TRUE(body == "body without length" || body == "body after a negative length") << body;
        // The size is taken from the saved file, so the printed count is checked against what is
        // really on disk.
        EXPECT_NE(out.find("saved " + std::to_string(body.size()) +
                           " bytes to out.bin (the server announced no length: read until it closed)"),
                  std::string::npos)
            << out;
    }
}

// A failed download leaves OUT as it was, leaves no temporary beside it,
// no line shows the URL's password, and the exit status tells the failure.
TEST_F(ToolFetch, FailuresKeepTheOldFileAndTheSecret) {
    ScriptPeer shortBody, moved;
    ASSERT_TRUE(shortBody.start("http_misbehave", {"short-body"})) << shortBody.error();
    ASSERT_TRUE(moved.start("http_misbehave", {"301"})) << moved.error();
    int refused = peerFreePort();
    struct Case {
        std::string url;
        std::string message;
        int status;
    } cases[] = {
        {url(nginx.port(), "/missing", "alice:hush-7781@"), ": the server answered 404\n", 22},
        {url(refused, "/big.bin", "alice:hush-7781@"),
         ": connection refused by 127.0.0.1:" + std::to_string(refused) + "\n", 7},
        {url(shortBody.port(), "/x", "alice:hush-7781@"), ": the server sent 100 of 1000 bytes\n", 18},
        {url(shortBody.port(), "/x", "alice:hush%2d7781@"), ": the server sent 100 of 1000 bytes\n", 18},
        {url(moved.port(), "/x", "alice:hush-7781@"), ": the server answered 301, a redirect (-L follows it)\n", 1},
        // A name reserved never to resolve, and TLS spoken to a plain HTTP server.
        {"http://alice:hush-7781@nosuch.invalid/x", ": cannot resolve the host nosuch.invalid\n", 6},
        {"https://alice:hush-7781@127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin",
         ": the TLS handshake with 127.0.0.1:" + std::to_string(nginx.port()) + " failed\n", 35},
    };
    // A resolver without an answer gives up quickly.
    setenv("RES_OPTIONS", "timeout:2 attempts:1", 1);
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run({"fetch", c.url, "out.bin"}, out), c.status) << c.url << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("hush"), std::string::npos) << out;
        EXPECT_NE(out.find("alice:***@"), std::string::npos) << out;
        EXPECT_EQ(root.read("/work/out.bin"), "old contents");
    }
    EXPECT_EQ(root.list("/work"), std::vector<std::string>{"out.bin"});
}

TEST_F(ToolFetch, Https) {
    if (peerBinary("openssl").empty())
        GTEST_SKIP() << "openssl not installed";
    std::string certs = peerTempDir("tool-certs");
    std::string error;
    ASSERT_TRUE(makeTestCertificates(certs, error)) << error;
    TlsFiles tls{certs + "/server.pem", certs + "/server.key"};
    NginxPeer secure;
    ASSERT_TRUE(secure.start(docs, &tls)) << secure.error();
    std::string out;
    std::string base = "https://localhost:" + std::to_string(secure.port());
    // Not trusted yet: a status of its own, and a hint; --cacert trusts
    // a CA for one run without touching the phone's store.
    EXPECT_EQ(run({"fetch", base + "/big.bin", "out.bin"}, out), 60) << out;
    EXPECT_NE(out.find(": the certificate of localhost:" + std::to_string(secure.port()) + " is not trusted"),
              std::string::npos)
        << out;
    ASSERT_EQ(run({"fetch", "--cacert", certs + "/ca.pem", "-o", "out.bin", base + "/big.bin"}, out), 0) << out;
    EXPECT_EQ(root.read("/work/out.bin"), pattern(200000));
    ASSERT_EQ(run({"certs", "install", certs + "/ca.pem"}, out), 0) << out;

    ASSERT_EQ(run({"fetch", base + "/big.bin", "out.bin"}, out), 0) << out;
    EXPECT_EQ(root.read("/work/out.bin"), pattern(200000));
    EXPECT_NE(out.find("saved 200000 bytes to out.bin\n"), std::string::npos) << out;

    // The size line counts every byte; failures end the connection (a
    // leak fails the exit status under the sanitizers) and keep OUT.
    root.write("/work/out.bin", "old contents");
    struct Case {
        const char* mode;
        const char* message;
        int status;
    } cases[] = {
        {"short-body", "the server sent 100 of 1000 bytes", 18},
        {"404", "the server answered 404", 22},
        {"no-length", "the server announced no length", 1},
    };
    {
        // A redirect over TLS, followed with -L.
        ScriptPeer moved;
        ASSERT_TRUE(moved.start("https_misbehave", {"301:" + base + "/big.bin", tls.cert, tls.key})) << moved.error();
        std::string from = "https://localhost:" + std::to_string(moved.port()) + "/x";
        ASSERT_EQ(run({"fetch", "-L", from, "-o", "moved.bin"}, out), 0) << out;
        EXPECT_EQ(root.read("/work/moved.bin"), pattern(200000));
    }
    for (const Case& c : cases) {
        ScriptPeer peer;
        ASSERT_TRUE(peer.start("https_misbehave", {c.mode, tls.cert, tls.key})) << peer.error();
        std::string target = "https://localhost:" + std::to_string(peer.port()) + "/x";
        EXPECT_EQ(run({"fetch", target, "out.bin"}, out), c.status) << c.mode << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(root.read("/work/out.bin"), "old contents");
    }
    peerRemoveTree(certs);
}

// A server that goes silent: 28 once a wait ran out, OUT untouched.
TEST_F(ToolFetch, SilenceTimesOut) {
    ScriptPeer stall;
    ASSERT_TRUE(stall.start("http_misbehave", {"stall-body"})) << stall.error();
    std::string out;
    EXPECT_EQ(run({"fetch", "--timeout", "1", url(stall.port(), "/x"), "out.bin"}, out), 28) << out;
    EXPECT_NE(out.find(": the server sent nothing for 1 s after "), std::string::npos) << out;
    EXPECT_EQ(root.read("/work/out.bin"), "old contents");
    EXPECT_EQ(run({"fetch", "--timeout", "0", url(stall.port(), "/x")}, out), 2) << out;
}

// -L follows redirects, up to a limit; credentials go only to the same host.
TEST_F(ToolFetch, RedirectsWithL) {
    ScriptPeer toNginx, loop;
    std::string target = "http://localhost:" + std::to_string(nginx.port()) + "/big.bin";
    ASSERT_TRUE(toNginx.start("http_misbehave", {"301:" + target})) << toNginx.error();
    ASSERT_TRUE(loop.start("http_misbehave", {"301"})) << loop.error();
    std::string out;
    ASSERT_EQ(run({"fetch", "-L", url(toNginx.port(), "/x", "alice:hush-7781@"), "out.bin"}, out), 0) << out;
    EXPECT_EQ(root.read("/work/out.bin"), pattern(200000));
    EXPECT_NE(nginx.accessLog().find("GET /big.bin"), std::string::npos);
    EXPECT_EQ(run({"fetch", "-L", url(loop.port(), "/x"), "out.bin"}, out), 47) << out;
    EXPECT_NE(out.find(": more than 10 redirects\n"), std::string::npos) << out;
}

// -o - writes the body alone to stdout; -s leaves out the progress and the
// saved line; file:// reads a phone path through the download manager.
TEST_F(ToolFetch, StdoutSilenceAndTheDownloadManager) {
    std::string out;
    std::vector<std::string> argv = {"--root", root.root, "fetch", "-s", "-o", "-", url(nginx.port(), "/big.bin")};
    ASSERT_EQ(runTool(argv, work, out, 120000, false), 0);
    EXPECT_TRUE(out == pattern(200000)) << out.size();
    ASSERT_EQ(run({"fetch", "-s", url(nginx.port(), "/big.bin")}, out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(root.read("/work/big.bin"), pattern(200000));

    root.write("/image.rom", pattern(70000));
    ASSERT_EQ(run({"fetch", "file:///image.rom", "-o", "got.rom"}, out), 0) << out;
    EXPECT_EQ(root.read("/work/got.rom"), pattern(70000));
    EXPECT_NE(out.find("saved 70000 bytes to got.rom\n"), std::string::npos) << out;
    EXPECT_EQ(run({"fetch", "file:///missing.rom", "-o", "got.rom"}, out), 1) << out;
    EXPECT_EQ(out, "phonebase: file:///missing.rom: cannot read /missing.rom in the phone root\n");
    EXPECT_EQ(root.read("/work/got.rom"), pattern(70000));
    EXPECT_EQ(run({"fetch", "gopher://x/y"}, out), 2) << out;
    EXPECT_EQ(run({"fetch", "-o"}, out), 2) << out;
}

// ftp and tftp go through the download manager's streams.
TEST_F(ToolFetch, FtpAndTftp) {
    std::string out;
    FtpdPeer ftp;
    if (ftp.start(docs)) {
        std::string target = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/big.bin";
        ASSERT_EQ(run({"fetch", "-o", "ftp.bin", target}, out), 0) << out;
        EXPECT_EQ(root.read("/work/ftp.bin"), pattern(200000));
        EXPECT_NE(out.find("saved 200000 bytes to ftp.bin\n"), std::string::npos) << out;
    }
    TftpdPeer tftp;
    if (tftp.start(docs)) {
        std::string target = "tftp://127.0.0.1:" + std::to_string(tftp.port()) + "/big.bin";
        ASSERT_EQ(run({"fetch", target}, out), 0) << out;
        EXPECT_EQ(root.read("/work/big.bin"), pattern(200000));
    } else {
        GTEST_SKIP() << "tftpd-hpa: " << tftp.error();
    }
}

// Ctrl-C in the middle of a download: the temporary goes, OUT stays.
TEST_F(ToolFetch, InterruptRemovesTheTemporary) {
    ScriptPeer stall;
    ASSERT_TRUE(stall.start("http_misbehave", {"stall-body"})) << stall.error();
    TargetCommand command(std::string(PHONEBASE_TEST_BIN_DIR) + "/phonebase",
                          {"phonebase", "--root", root.root, "fetch", url(stall.port(), "/x"), "out.bin"});
    ChildOptions options;
    options.cwd = work;
    options.bNullStdin = true;
    ChildProcess tool;
    ASSERT_TRUE(tool.start(command, options));
    // The temporary exists before the request goes out; the server then
    // sends 100 bytes and stalls.
    bool bSeen = false;
    for (int i = 0; i < 400 && !bSeen; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(work))
            if (entry.path().filename().string().rfind(".out.bin.", 0) == 0)
                bSeen = true;
        if (!bSeen)
            usleep(25000);
    }
    ASSERT_TRUE(bSeen);
    usleep(300000);
    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait(10000), 128 + SIGINT);
    EXPECT_EQ(root.list("/work"), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(root.read("/work/out.bin"), "old contents");
}

// ---------------------------------------------------------------------------
// init

// init makes a phone of a missing or empty folder, or refreshes one; a
// folder with other files only with --force, and then the user's files
// stay, temporaries that look stale included.
TEST_F(Tool, InitTakesOnlyAPhoneOrAnEmptyFolderUnlessForced) {
    const std::string gone = ".report.2147483000-abcdef"; // a writer id no process has
    auto tool = [&](const std::string& dir, std::vector<std::string> args, std::string& out) {
        args.insert(args.begin(), {"--root", dir});
        return runTool(args, work, out, 120000, true);
    };
    std::string out;
    for (const std::string& dir : {root.path("/missing"), root.path("/empty")}) {
        std::filesystem::create_directories(root.path("/empty"));
        EXPECT_EQ(tool(dir, {"init"}, out), 0) << out;
        EXPECT_TRUE(std::filesystem::exists(dir + "/.virtual-phone"));
        // A phone's stale temporary goes at the next init.
        root.write(dir.substr(root.root.size()) + "/rundata/config/.system.ini.2147483000-abcdef", "x");
        EXPECT_EQ(tool(dir, {"init"}, out), 0) << out;
        EXPECT_EQ(out.find("removed 1 stale temporary file\n") != std::string::npos, true) << out;
        EXPECT_FALSE(std::filesystem::exists(dir + "/rundata/config/.system.ini.2147483000-abcdef"));
    }

    root.write("/user/docs/" + gone, "draft");
    root.write("/user/notes.txt", "notes");
    EXPECT_EQ(tool(root.path("/user"), {"init"}, out), 1) << out;
    EXPECT_NE(out.find("is not a virtual phone and holds other files"), std::string::npos) << out;
    EXPECT_NE(out.find("init --force"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(root.path("/user/phone")));
    EXPECT_EQ(tool(root.path("/user"), {"init", "--force"}, out), 0) << out;
    EXPECT_EQ(tool(root.path("/user"), {"init"}, out), 0) << out; // a phone now
    EXPECT_EQ(root.read("/user/docs/" + gone), "draft");
    EXPECT_EQ(root.read("/user/notes.txt"), "notes");
    EXPECT_TRUE(std::filesystem::exists(root.path("/user/.virtual-phone")));
    EXPECT_EQ(tool(root.path("/user"), {"init", "--forced"}, out), 2) << out;
}

// The files init replaces: a temporary that another writer holds stays,
// whatever its name; one that nobody holds goes.
TEST_F(Tool, InitRemovesOnlyTemporariesThatNoWriterHolds) {
    std::string out;
    ASSERT_EQ(run({"init", "--force"}, out), 0) << out;
    const std::string live = "/..virtual-phone." + std::to_string(getpid()) + "-Live01";
    const std::vector<std::string> held = {live, "/..virtual-phone.Held01"};
    std::vector<int> locks;
    for (const std::string& name : held) {
        root.write(name, "a writer's");
        int fd = open(root.path(name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        locks.push_back(fd);
    }
    root.write("/..virtual-phone.Left01", "a killed tool's");
    root.write("/..virtual-phone." + std::to_string(getpid()) + "-Left02", "a cut writer's");
    EXPECT_EQ(run({"init"}, out), 0) << out;
    for (int fd : locks)
        close(fd);
    std::vector<std::string> temps;
    for (const auto& entry : std::filesystem::directory_iterator(root.root))
        if (entry.path().filename().string().rfind("..virtual-phone.", 0) == 0)
            temps.push_back("/" + entry.path().filename().string());
    std::sort(temps.begin(), temps.end());
    EXPECT_EQ(temps, (std::vector<std::string>{live, "/..virtual-phone.Held01"}));
    EXPECT_EQ(root.read("/.virtual-phone"), "phonebase virtual phone\n");
}

TEST_F(Tool, InitThatFailsKeepsEachResourceWhole) {
    // A resource bigger than the file size limit: the write fails part way
    // (EFBIG, the signal ignored), as on a full disk.
    std::string resources = root.path("/resources");
    std::filesystem::create_directories(resources);
    root.write("/resources/codepage.bin", pattern(64 * 1024));
    root.write("/phone/resource/codepage.bin", "old resource");
    std::string out;
    {
        setenv("PHONEBASE_RESOURCES", resources.c_str(), 1);
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit small = saved;
        small.rlim_cur = 4096;
        auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        int status = run({"init", "--force"}, out);
        setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, oldHandler);
        unsetenv("PHONEBASE_RESOURCES");
        EXPECT_EQ(status, 1) << out;
    }
    EXPECT_EQ(root.read("/phone/resource/codepage.bin"), "old resource");
    EXPECT_EQ(root.list("/phone/resource"), std::vector<std::string>{"codepage.bin"});
    EXPECT_FALSE(std::filesystem::exists(root.path("/.virtual-phone")));

    // Without the limit, the new resource and the marker arrive whole.
    setenv("PHONEBASE_RESOURCES", resources.c_str(), 1);
    int status = run({"init", "--force"}, out);
    unsetenv("PHONEBASE_RESOURCES");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(root.read("/phone/resource/codepage.bin"), pattern(64 * 1024));
    EXPECT_EQ(root.read("/.virtual-phone"), "phonebase virtual phone\n");
}

// ---------------------------------------------------------------------------
// objects

TEST_F(Tool, ObjectsShowsBinaryObjectsAsHex) {
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    ASSERT_TRUE(manager.IsValid());
    struct Case {
        const char* name;
        std::string bytes;
        const char* shown;
    } cases[] = {
        {"h9text", std::string("hello w\xc3\xb6rld\0\0\0", 15), "\"hello w\xc3\xb6rld\""},
        {"h9int", std::string("\xc8\0\0\0", 4), "c8 00 00 00"},
        {"h9ctl", std::string("ab\x01\0", 4), "61 62 01 00"},
        {"h9cut", std::string("ab\xe4\xb8", 4), "61 62 e4 b8"},
    };
    for (const Case& c : cases) {
        void* p = manager.GetNamedObject(c.name, static_cast<int>(c.bytes.size()));
        ASSERT_NE(p, nullptr);
        memcpy(p, c.bytes.data(), c.bytes.size());
    }
    std::string out;
    ASSERT_EQ(run({"objects", "--json"}, out), 0) << out;
    EXPECT_NE(out.find("{\"name\": \"h9text\", \"size\": 15, \"hex\": \"68656c6c6f2077c3b6726c64000000\", "
                       "\"text\": \"hello w\xc3\xb6rld\"}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"name\": \"h9cut\", \"size\": 4, \"hex\": \"6162e4b8\"}"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("[\n {", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "}\n]\n");
    ASSERT_EQ(run({"objects"}, out), 0) << out;
    EXPECT_EQ(out.rfind("NAME                       SIZE  VALUE\n", 0), 0u) << out;
    for (const Case& c : cases) {
        size_t line = out.find(std::string(c.name) + " ");
        ASSERT_NE(line, std::string::npos) << out;
        std::string text = out.substr(line, out.find('\n', line) - line);
        EXPECT_EQ(text.substr(text.size() - strlen(c.shown)), c.shown) << text;
    }
    kivShareRemoveBlock();
}

// ---------------------------------------------------------------------------
// aes-decrypt

// Decrypted in blocks, the file comes out as a decryption of it whole:
// sizes around the block edge, the last block padded with spaces.
TEST_F(Tool, AesDecryptStreamsToTheSameResult) {
    // The same 16 bytes as key below, in the form the command line takes; the two must change
    // together.
    const std::string keyHex = "000102030405060708090a0b0c0d0e0f";
    const unsigned char key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const size_t kChunk = 4u << 20;
    // Empty input, one 16-byte AES block and a byte, exactly one chunk of 4194304 bytes, a chunk
    // with a short tail, and two chunks less a byte, whose last AES block holds 15 bytes.
    for (size_t size : {size_t(0), size_t(17), kChunk, kChunk + 17, 2 * kChunk - 1}) {
        // The pattern stands in as ciphertext. It need not decrypt to anything readable, since
        // only the agreement of the two decryptions counts.
        std::string plain = pattern(size);
        root.write("/work/in.bin", plain);
        std::string out;
        ASSERT_EQ(run({"aes-decrypt", keyHex, "in.bin", "out.bin"}, out), 0) << size << out;

        KIV_FileHelper::chFileBytes whole;
        ASSERT_TRUE(whole.SetArraySize(static_cast<int>(size)));
        // memcpy needs valid pointers even for a count of 0, and an empty array need not have a
        // buffer.
        if (size > 0)
            memcpy(whole.GetBuffer(), plain.data(), size);
        aesCrypt(key).decrypt(whole);
        // The size is read back after decrypt, since padding the last block can make the result
        // longer than the input.
        std::string expected(reinterpret_cast<const char*>(whole.GetBuffer()), static_cast<size_t>(whole.GetSize()));
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(root.read("/work/out.bin") == expected) << size;
    }

    // A bad key or a missing input leaves OUT alone.
    root.write("/work/out.bin", "old contents");
    std::string out;
    // in.bin is still there from the last pass of the loop, so the two-byte key is the only thing
    // wrong here; the next run has a good key and only lacks its input.
    EXPECT_EQ(run({"aes-decrypt", "00ff", "in.bin", "out.bin"}, out), 1);
    EXPECT_EQ(run({"aes-decrypt", keyHex, "missing.bin", "out.bin"}, out), 1);
    EXPECT_EQ(root.read("/work/out.bin"), "old contents");
}
