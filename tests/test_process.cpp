// Programs the runtime starts: no shell between the caller and the
// program, output appended to a log, exit statuses, and program files that
// run exactly what was written to them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <linux/fuse.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "kivBase.h"
#include "kivFile.h"
#include "kivProcess.h"
#include "phoneRoot.h"
#include "traceCapture.h"
#include "writeFault.h"

namespace {

void writeScript(const PhoneRoot& root, const std::string& phonePath, const std::string& body) {
    root.write(phonePath, "#!/bin/sh\n" + body);
    chmod(root.path(phonePath).c_str(), 0700);
}

} // namespace

TEST(RunProgram, ArgumentsReachTheProgramWholeAndNoShellReadsThePath) {
    PhoneRoot root;
    // A path a shell would split and act on.
    const std::string sOdd = "/bin dir/a b;touch $(echo pwned)`id`";
    writeScript(root, sOdd, "printf '[%s]' \"$#\" \"$1\" \"$2\"; echo \"$PHONEBASE_ROOT\"; echo err >&2; exit 3\n");
    const char* const aArgs[] = {"one two", "$(id)'\"", nullptr};
    EXPECT_EQ(kivRunProgram(sOdd.c_str(), aArgs, "/log.txt"), 3);
    EXPECT_EQ(root.read("/log.txt"), "[2][one two][$(id)'\"]" + root.root + "\nerr\n");
    EXPECT_FALSE(root.exists("/bin dir/pwned"));
    EXPECT_FALSE(access("pwned", F_OK) == 0);

    // The log is appended to.
    EXPECT_EQ(kivRunProgram(sOdd.c_str(), nullptr, "/log.txt"), 3);
    EXPECT_NE(root.read("/log.txt").find("err\n[0][][]"), std::string::npos);
}

TEST(RunProgram, StatusesOfEveryEnding) {
    PhoneRoot root;
    writeScript(root, "/ok", "exit 0\n");
    writeScript(root, "/killed", "kill -9 $$\n");
    root.write("/noexec", "#!/bin/sh\nexit 0\n");
    root.write("/nohashbang", "exit 4\n");
    chmod(root.path("/nohashbang").c_str(), 0700);
    chmod(root.path("/noexec").c_str(), 0600);
    struct {
        const char* path;
        int status;
    } cases[] = {
        {"/ok", 0},
        {"/killed", 128 + 9},
        {"/nohashbang", 4},
        {"/noexec", KIV_RUN_FAILED},
        {"/missing", KIV_RUN_FAILED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kivRunProgram(c.path, nullptr, nullptr), c.status) << c.path;
    // An output that cannot be opened runs nothing.
    writeScript(root, "/mark", "touch \"$PHONEBASE_ROOT/marked\"\n");
    EXPECT_EQ(kivRunProgram("/mark", nullptr, "/no/such/folder/log"), KIV_RUN_FAILED);
    EXPECT_FALSE(root.exists("/marked"));

    EXPECT_TRUE(kivAddExecutePermission("/noexec"));
    EXPECT_EQ(kivRunProgram("/noexec", nullptr, nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(root.path("/noexec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(kivAddExecutePermission("/missing"));
}

// A caller's SIGCHLD handler that reaps every child it can (a daemon's).
static void reapEveryChild(int) {
    int nSavedErrno = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = nSavedErrno;
}

// A program past its time limit is killed and gives 128 + 9, traced; one
// that ends in time gives its status at once, not at the limit; both
// whatever the caller's SIGCHLD disposition, a handler that reaps too.
TEST(RunProgram, AProgramPastItsTimeLimitIsKilled) {
    PhoneRoot root;
    writeScript(root, "/forever", "exec sleep 30\n");
    writeScript(root, "/slow", "sleep 0.2; exit 5\n");
    struct sigaction saved;
    sigaction(SIGCHLD, nullptr, &saved);
    for (int nDisposition : {0, 1, 2}) {
        struct sigaction chld = {};
        chld.sa_handler = nDisposition == 0 ? SIG_DFL : nDisposition == 1 ? SIG_IGN : reapEveryChild;
        chld.sa_flags = SA_RESTART;
        ASSERT_EQ(sigaction(SIGCHLD, &chld, nullptr), 0);
        TraceCapture trace;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kivRunProgramWithin("/forever", nullptr, nullptr, 300), 128 + 9) << nDisposition;
        auto spent = std::chrono::steady_clock::now() - start;
        EXPECT_GE(spent, std::chrono::milliseconds(300));
        EXPECT_LT(spent, std::chrono::seconds(10));
        EXPECT_TRUE(trace.contains("kivRunProgram: \"" + root.path("/forever") + "\" still ran after 300 ms: killed"));
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(kivRunProgramWithin("/slow", nullptr, nullptr, 20000), 5) << nDisposition;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(kivRunProgramWithin("/missing", nullptr, nullptr, 1000), KIV_RUN_FAILED);
    }
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

namespace {

// A file system whose server takes each request and never answers: a
// process that asks it waits where even SIGKILL cannot end it, as one in a
// stuck driver does, until the server goes (its device closed). Needs root
// and FUSE; Usable() is false without them.
class stuckFileSystem {
public:
    stuckFileSystem() {
        char szDir[] = "/tmp/stuckfs.XXXXXX";
        if (getuid() != 0 || mkdtemp(szDir) == nullptr)
            return;
        m_sDir = szDir;
        m_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        std::string sOptions = "fd=" + std::to_string(m_fd) + ",rootmode=40000,user_id=0,group_id=0";
        if (m_fd < 0 || mount("stuckfs", szDir, "fuse", MS_NOSUID | MS_NODEV, sOptions.c_str()) != 0)
            return;
        m_bMounted = true;
        m_server = std::thread([this] { serve(); });
    }
    ~stuckFileSystem() { release(); }
    bool Usable() const { return m_bMounted; }
    std::string path(const char* lpszName) const { return m_sDir + "/" + lpszName; }
    // Ends the server: whoever waits on it gets an error at once.
    void release() {
        m_bStop = true;
        if (m_server.joinable())
            m_server.join();
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        if (m_bMounted)
            umount2(m_sDir.c_str(), MNT_DETACH);
        m_bMounted = false;
        if (!m_sDir.empty())
            rmdir(m_sDir.c_str());
        m_sDir.clear();
    }

private:
    // Answers the kernel's opening request only.
    void serve() {
        std::vector<char> buffer(1 << 20);
        while (!m_bStop) {
            struct pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = read(m_fd, buffer.data(), buffer.size());
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
                continue;
            fuse_in_header in;
            memcpy(&in, buffer.data(), sizeof in);
            if (in.opcode != FUSE_INIT)
                continue;
            struct {
                fuse_out_header h;
                fuse_init_out init;
            } reply;
            memset(&reply, 0, sizeof reply);
            reply.h.len = sizeof reply;
            reply.h.unique = in.unique;
            reply.init.major = FUSE_KERNEL_VERSION;
            reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
            reply.init.max_write = 4096;
            ssize_t nIgnored = write(m_fd, &reply, sizeof reply);
            (void)nIgnored;
        }
    }
    std::string m_sDir;
    int m_fd = -1;
    bool m_bMounted = false;
    std::atomic<bool> m_bStop{false};
    std::thread m_server;
};

} // namespace

// A program that SIGKILL cannot end yet (stuck in a driver) keeps its
// caller only a little past the limit: 128 + 9, traced.
TEST(RunProgram, AProgramKilledButStuckReleasesItsCaller) {
    stuckFileSystem stuck;
    if (!stuck.Usable())
        GTEST_SKIP() << "needs root and FUSE";
    PhoneRoot root;
    writeScript(root, "/stuck", "exec cat " + stuck.path("record") + "\n");
    TraceCapture trace;
    auto start = std::chrono::steady_clock::now();
    std::future<int> status =
        std::async(std::launch::async, [] { return kivRunProgramWithin("/stuck", nullptr, nullptr, 300); });
    bool bReturned = status.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    auto spent = std::chrono::steady_clock::now() - start;
    stuck.release();
    EXPECT_TRUE(bReturned);
    EXPECT_EQ(status.get(), 128 + 9);
    EXPECT_LT(spent, std::chrono::seconds(20));
    EXPECT_TRUE(
        trace.contains("kivRunProgram: \"" + root.path("/stuck") + "\" has not ended 3000 ms after it was killed"));
}

// A caller that ignores SIGCHLD (a daemon), or asks for no zombies, has its
// children reaped by the kernel; the program's status still arrives, and
// the caller's disposition is left as it was.
TEST(RunProgram, StatusWhateverTheCallersSigchld) {
    PhoneRoot root;
    writeScript(root, "/three", "exit 3\n");
    writeScript(root, "/killed", "kill -9 $$\n");
    writeScript(root, "/slow", "sleep 0.2; exit 5\n");
    struct sigaction saved;
    sigaction(SIGCHLD, nullptr, &saved);
    for (int nFlags : {0, SA_NOCLDWAIT}) {
        struct sigaction ignore = {};
        ignore.sa_handler = nFlags ? SIG_DFL : SIG_IGN;
        ignore.sa_flags = nFlags;
        ASSERT_EQ(sigaction(SIGCHLD, &ignore, nullptr), 0);
        EXPECT_EQ(kivRunProgram("/three", nullptr, nullptr), 3) << nFlags;
        EXPECT_EQ(kivRunProgram("/killed", nullptr, nullptr), 128 + 9) << nFlags;
        EXPECT_EQ(kivRunProgram("/slow", nullptr, nullptr), 5) << nFlags;
        EXPECT_EQ(kivRunProgram("/missing", nullptr, nullptr), KIV_RUN_FAILED) << nFlags;
        struct sigaction now;
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ(now.sa_handler, ignore.sa_handler);
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, nFlags);
    }
    sigaction(SIGCHLD, &saved, nullptr);
    // No process of the runs is left behind.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A command line goes to the shell whole, as system(3) hands it over; its
// status arrives whatever the caller's SIGCHLD, and the caller ignores
// SIGINT and SIGQUIT only while it runs.
TEST(RunShell, RunsTheLineThroughTheShellAndCollectsItsStatus) {
    PhoneRoot root;
    EXPECT_EQ(kivRunShell("echo \"$0 $#\" > \"$PHONEBASE_ROOT/out\"; exit 7"), 7);
    EXPECT_EQ(root.read("/out"), "sh 0\n");
    EXPECT_EQ(kivRunShell("kill -9 $$"), 128 + 9);
    EXPECT_EQ(kivRunShell(""), 0);
    // The caller ignores SIGINT meanwhile; the command has the caller's
    // disposition from before (the default, unless a runner ignores it).
    struct sigaction before;
    sigaction(SIGINT, nullptr, &before);
    std::string sKillCaller = "kill -INT " + std::to_string(getpid()) + " && exit 6";
    EXPECT_EQ(kivRunShell(sKillCaller.c_str()), 6);
    EXPECT_EQ(kivRunShell("grep SigIgn /proc/self/status > \"$PHONEBASE_ROOT/ign\"; kill -INT $$; exit 0"),
              before.sa_handler == SIG_IGN ? 0 : 128 + SIGINT);
    unsigned long long nIgnored = 0;
    ASSERT_EQ(sscanf(root.read("/ign").c_str(), "SigIgn: %llx", &nIgnored), 1);
    EXPECT_EQ((nIgnored & (1ull << (SIGINT - 1))) != 0, before.sa_handler == SIG_IGN);

    struct sigaction saved;
    sigaction(SIGCHLD, nullptr, &saved);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, nullptr), 0);
    EXPECT_EQ(kivRunShell("exit 3"), 3);
    sigaction(SIGCHLD, &saved, nullptr);

    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before.sa_handler);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// Commands from several threads at once: each gets its own status, and the
// caller's SIGINT comes back when the last one ends.
TEST(RunShell, CommandsFromSeveralThreads) {
    struct sigaction before;
    sigaction(SIGINT, nullptr, &before);
    std::vector<std::thread> threads;
    std::atomic<int> nWrong{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([i, &nWrong] {
            for (int n = 0; n < 5; ++n) {
                std::string sLine = "sleep 0.0" + std::to_string(n) + "; exit " + std::to_string(10 + i);
                if (kivRunShell(sLine.c_str()) != 10 + i)
                    ++nWrong;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(nWrong.load(), 0);
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before.sa_handler);
}

TEST(ProgramFile, APlantedLinkIsRemovedNeverWrittenThrough) {
    PhoneRoot root;
    root.write("/etc/target", "precious");
    root.write("/tmp/keep", "");
    ASSERT_EQ(symlink(root.path("/etc/target").c_str(), root.path("/tmp/piece").c_str()), 0);
    chProgramFile file;
    ASSERT_TRUE(file.Create("/tmp/piece"));
    const std::string sBody = "#!/bin/sh\necho ran \"$#\"\n";
    ASSERT_TRUE(file.Write(sBody.data(), static_cast<int>(sBody.size())));
    ASSERT_TRUE(file.Finish());
    EXPECT_EQ(root.read("/etc/target"), "precious");
    chProgramFile plain; // no "#!": read by the shell from the open file
    ASSERT_TRUE(plain.Create("/tmp/plain"));
    ASSERT_TRUE(plain.Write("echo plain \"$1\"\n", 16));
    ASSERT_TRUE(plain.Finish());
    const char* const aOne[] = {"a b", nullptr};
    EXPECT_EQ(plain.Run(aOne, "/tmp/plainlog"), 0);
    EXPECT_EQ(root.read("/tmp/plainlog"), "plain a b\n");
    struct stat st;
    ASSERT_EQ(lstat(root.path("/tmp/piece").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const char* const aArgs[] = {"x", nullptr};
    EXPECT_EQ(file.Run(aArgs, "/tmp/log"), 0);
    EXPECT_EQ(root.read("/tmp/log"), "ran 1\n");
}

TEST(ProgramFile, WhatRunsIsWhatWasWrittenWhateverLiesAtThePathLater) {
    PhoneRoot root;
    root.write("/tmp/keep", "");
    chProgramFile file;
    ASSERT_TRUE(file.Create("/tmp/piece"));
    const std::string sBody = "#!/bin/sh\necho mine\n";
    ASSERT_TRUE(file.Write(sBody.data(), static_cast<int>(sBody.size())));
    ASSERT_TRUE(file.Finish());
    // Swapped after writing: the open file still runs.
    writeScript(root, "/tmp/other", "echo swapped\n");
    ASSERT_EQ(rename(root.path("/tmp/other").c_str(), root.path("/tmp/piece").c_str()), 0);
    EXPECT_EQ(file.Run(nullptr, "/tmp/log"), 0);
    EXPECT_EQ(root.read("/tmp/log"), "mine\n");

    // Swapped while writing: refused at Finish.
    chProgramFile second;
    ASSERT_TRUE(second.Create("/tmp/piece2"));
    ASSERT_TRUE(second.Write(sBody.data(), static_cast<int>(sBody.size())));
    writeScript(root, "/tmp/other", "echo swapped\n");
    ASSERT_EQ(rename(root.path("/tmp/other").c_str(), root.path("/tmp/piece2").c_str()), 0);
    EXPECT_FALSE(second.Finish());

    // A folder at the path cannot be cleared.
    ASSERT_TRUE(pathCreateDirectory("/tmp/dir/x"));
    chProgramFile third;
    EXPECT_FALSE(third.Create("/tmp/dir"));
}

// Room set aside is no part of the file: its size and what runs are what
// was written, whether the writes fill the room or stop short of it.
TEST(ProgramFile, ReservedRoomNeverShowsInTheFile) {
    PhoneRoot root;
    root.write("/tmp/keep", "");
    const std::string sBody = "#!/bin/sh\necho short\n";
    for (int nRoom : {0, static_cast<int>(sBody.size()), 1 << 20}) {
        chProgramFile file;
        ASSERT_TRUE(file.Create("/tmp/piece"));
        errno = EINTR;
        file.Reserve(nRoom);
        EXPECT_EQ(errno, EINTR) << nRoom;
        ASSERT_TRUE(file.Write(sBody.data(), static_cast<int>(sBody.size())));
        ASSERT_TRUE(file.Finish());
        file.Reserve(nRoom); // read-only now: nothing happens
        EXPECT_EQ(root.read("/tmp/piece"), sBody) << nRoom;
        unlink(root.path("/tmp/log").c_str());
        EXPECT_EQ(file.Run(nullptr, "/tmp/log"), 0);
        EXPECT_EQ(root.read("/tmp/log"), "short\n");
    }
    chProgramFile closed;
    closed.Reserve(4096);
    EXPECT_FALSE(closed.IsOpen());
}

TEST(ProgramFile, AFailedWriteFailsTheFile) {
    PhoneRoot root;
    root.write("/tmp/keep", "");
    chProgramFile file;
    ASSERT_TRUE(file.Create("/tmp/piece"));
    ASSERT_TRUE(file.Write("#!/bin/sh\n", 10));
    {
        WriteFault fault(1);
        EXPECT_FALSE(file.Write("exit 0\n", 7));
    }
    EXPECT_FALSE(file.Write("exit 0\n", 7));
    EXPECT_FALSE(file.Finish());
}

TEST(ProgramFile, RunsIntoItsLogWhenTheCallerHasNoStandardOutput) {
    // A daemon's stdout and stderr are closed, so the files opened next
    // take descriptors 1 and 2: the program file, then the log.
    PhoneRoot root;
    root.write("/tmp/keep", "");
    ChildProcess daemon;
    ASSERT_TRUE(daemon.startForked([] {
        close(1);
        close(2);
        if (kivRunProgram("/tmp/missing", nullptr, "/tmp/log") != KIV_RUN_FAILED)
            return 12;
        chProgramFile file;
        const std::string sBody = "#!/bin/sh\necho out\necho err >&2\n";
        if (!file.Create("/tmp/piece") || !file.Write(sBody.data(), static_cast<int>(sBody.size())) ||
            !file.Finish())
            return 10;
        int nFirst = file.Run(nullptr, "/tmp/log");
        int nSecond = kivRunProgram("/tmp/piece", nullptr, "/tmp/log");
        return nFirst == 0 && nSecond == 0 ? 0 : 11;
    }));
    EXPECT_EQ(daemon.wait(30000), 0);
    EXPECT_EQ(root.read("/tmp/log"), "out\nerr\nout\nerr\n");
}

// A child forked while another thread of its parent was reporting (the
// sink's lock held) reports in turn instead of waiting for good.
TEST(ForkedChild, ReportsWhileItsParentWasReporting) {
    static std::atomic<bool> s_bInside{false};
    kivSetTraceSink(
        [](void*, const kivTraceRecord&) {
            s_bInside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        },
        nullptr);
    std::thread reporter([] { kivErrorMessage(false, "test", 1, "parent"); });
    while (!s_bInside)
        std::this_thread::yield();
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] {
        kivErrorMessage(false, "test", 2, "child");
        return 0;
    }));
    EXPECT_EQ(child.wait(5000), 0);
    reporter.join();
    kivSetTraceSink(nullptr, nullptr);
}
