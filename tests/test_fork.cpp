// Children of fork that go on using the library while another thread of
// their parent was inside it: a process-wide lock that thread held must
// not stay taken in the child. Each case parks a parent thread on a slow
// path under the lock (a pipe nobody writes, a program that keeps the
// global lock, a sink that waits), forks, and has the child take the same
// path within a bounded wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "fileStream.h"
#include "http_client.h"
#include "kivBase.h"
#include "kivClock.h"
#include "kivMessage.h"
#include "kivShare.h"
#include "net/http_log.h"
#include "phoneDevice.h"
#include "phoneRoot.h"
#include "targetExec.h"

namespace {

const int kChildMs = 10000; // a child that is not done by then waits for good

void pause(int nMs) { std::this_thread::sleep_for(std::chrono::milliseconds(nMs)); }

// A pipe end that a test keeps: the read end blocks until it writes.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe(fd)); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void post() { EXPECT_EQ(1, write(fd[1], "x", 1)); }
    bool take() {
        char c;
        return read(fd[0], &c, 1) == 1;
    }
};

// Opens a FIFO for writing once some thread has it open for reading (its
// open then returns): -1 when nobody did within the limit.
int writerOnceRead(const std::string& sFifo, int nTimeoutMs) {
    for (int i = 0; i < nTimeoutMs / 5; ++i) {
        int fd = open(sFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        pause(5);
    }
    return -1;
}

} // namespace

// The clock offset file is read under the offset cache's lock; here it is a
// pipe whose writer keeps it open, so the reading thread stays in the read.
TEST(LocksAcrossFork, ClockOffsetReadOnAPipe) {
    PhoneRoot root;
    root.write("/rundata/keep", "");
    std::string sOffset = root.path(KIV_CLOCK_OFFSET_FILE);
    std::string sFifo = root.path("/rundata/fifo");
    ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
    ASSERT_EQ(0, link(sFifo.c_str(), sOffset.c_str()));
    std::thread reader([] { kivTime(); });
    int fd = writerOnceRead(sFifo, kChildMs);
    ASSERT_GE(fd, 0);
    // The reader is in its read; the child finds an offset of a day.
    root.write("/rundata/offset", "86400000000\n");
    ASSERT_EQ(0, rename(root.path("/rundata/offset").c_str(), sOffset.c_str()));
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] {
        int64_t nAhead = kivTime() - static_cast<int64_t>(time(nullptr));
        return nAhead > 86000 && nAhead < 86800 ? 0 : 1;
    }));
    int nStatus = child.wait(kChildMs);
    child.kill(); // a stuck child keeps a copy of the writer
    EXPECT_EQ(2, write(fd, "0\n", 2));
    close(fd);
    reader.join();
    EXPECT_EQ(0, nStatus);
}

// The root's secret is read under the known secrets' lock; here a pipe
// stands in its place, and the reading thread waits in its open.
TEST(LocksAcrossFork, RootSecretOpenOnAPipe) {
    PhoneRoot root;
    std::string sSecret = root.path("/.kivrt-secret");
    std::string sFifo = root.path("/fifo");
    ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
    ASSERT_EQ(0, link(sFifo.c_str(), sSecret.c_str()));
    std::thread sender([] { msgGetThreadByName("nobody"); });
    pause(300); // the thread gets to the open (it returns only once written)
    // The child finds no secret and makes one.
    ASSERT_EQ(0, unlink(sSecret.c_str()));
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] { return msgGetThreadByName("nobody") == 0 ? 0 : 1; }));
    int nStatus = child.wait(kChildMs);
    int fd = writerOnceRead(sFifo, kChildMs);
    EXPECT_GE(fd, 0);
    sender.join();
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(0, nStatus);
}

// The hardware version file is read once per root; here a pipe stands in
// its place, and the reading thread waits in its open.
TEST(LocksAcrossFork, HardwareVersionReadOnAPipe) {
    PhoneRoot root;
    root.write("/proc/keep", "");
    std::string sFile = root.path("/proc/hwversion");
    std::string sFifo = root.path("/proc/fifo");
    ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
    ASSERT_EQ(0, link(sFifo.c_str(), sFile.c_str()));
    std::thread reader([] { dev_get_hardware_version(); });
    pause(300); // the thread gets to the open
    ASSERT_EQ(0, unlink(sFile.c_str()));
    root.write("/proc/hwversion", "HWV 0x0085 board\n");
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] { return dev_get_hardware_version() == 0x0105u ? 0 : 1; }));
    int nStatus = child.wait(kChildMs);
    int fd = writerOnceRead(sFifo, kChildMs);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_EQ(17, write(fd, "HWV 0x0085 board\n", 17));
        close(fd);
    }
    reader.join();
    EXPECT_EQ(0x0105u, dev_get_hardware_version());
    EXPECT_EQ(0, nStatus);
}

// The keypad's node is looked for once it is asked for; here a pipe stands
// as the first input node, and the looking thread waits in its open.
TEST(LocksAcrossFork, KeypadLookedForOnAPipe) {
    PhoneRoot root;
    root.write("/dev/input/keep", "");
    std::string sNode = root.path("/dev/input/keypad0");
    std::string sFifo = root.path("/dev/input/fifo");
    ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
    ASSERT_EQ(0, link(sFifo.c_str(), sNode.c_str()));
    std::thread finder([] { get_devCorvaneKeyboard(); });
    pause(300); // the thread gets to the open
    ASSERT_EQ(0, unlink(sNode.c_str()));
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] { return get_devCorvaneKeyboard()->IsOpened() ? 1 : 0; }));
    int nStatus = child.wait(kChildMs);
    int fd = writerOnceRead(sFifo, kChildMs);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    finder.join();
    EXPECT_EQ(0, nStatus);
}

// The mixer is opened at its first use in a root; here a pipe stands as
// its node, and the opening thread waits in its open.
TEST(LocksAcrossFork, MixerOpenedOnAPipe) {
    PhoneRoot root;
    root.write("/dev/keep", "");
    std::string sNode = root.path("/dev/mixer");
    std::string sFifo = root.path("/dev/fifo");
    ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
    ASSERT_EQ(0, link(sFifo.c_str(), sNode.c_str()));
    std::thread opener([] { get_mixerDevice(); });
    pause(300); // the thread gets to the open
    ASSERT_EQ(0, unlink(sNode.c_str()));
    root.write("/dev/mixer", "");
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] { return get_mixerDevice()->IsOpened() ? 0 : 1; }));
    int nStatus = child.wait(kChildMs);
    int fd = writerOnceRead(sFifo, kChildMs);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    opener.join();
    EXPECT_TRUE(get_mixerDevice()->IsOpened());
    EXPECT_EQ(0, nStatus);
}

// get_deviceInfo waits for the global named-object lock under its own
// lock; here another program keeps the global lock until told.
TEST(LocksAcrossFork, DeviceInfoWhileAnotherProgramHoldsTheGlobalLock) {
    PhoneRoot root;
    Pipe held, letGo;
    ChildProcess holder;
    ASSERT_TRUE(holder.startForked([&] {
        chGlobalLock lock;
        held.post();
        letGo.take();
        return lock.IsLocked() ? 0 : 1;
    }));
    ASSERT_TRUE(held.take());
    std::thread asker([] { get_deviceInfo(); });
    pause(300); // the thread gets to the global lock
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] { return get_deviceInfo() != nullptr ? 0 : 1; }));
    letGo.post();
    int nStatus = child.wait(kChildMs);
    asker.join();
    EXPECT_EQ(0, holder.wait(kChildMs));
    EXPECT_EQ(0, nStatus);
}

namespace {

Pipe* s_pParked = nullptr;
std::atomic<bool> s_bInSink{false};

// Waits in the sink until the test lets it go.
void parkingSink(void*, int, const char*) {
    s_bInSink = true;
    s_pParked->take();
}

std::atomic<int> s_nChildLines{0};
void countingSink(void*, int, const char*) { ++s_nChildLines; }

} // namespace

// The HTTP clients' debug lines go out under the log's lock; here the sink
// (syslog, for the phone) takes its time.
TEST(LocksAcrossFork, HttpLogWhileAnotherThreadWritesALine) {
    Pipe parked;
    s_pParked = &parked;
    int nSavedLevel = APDebugLevel;
    APDebugLevel = 5;
    httpLogSetSink(parkingSink, nullptr);
    std::thread writer([] { autop_err(1, "parked", nullptr); });
    while (!s_bInSink)
        pause(1);
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] {
        httpLogSetSink(countingSink, nullptr);
        autop_err(2, "child", nullptr);
        return s_nChildLines == 1 ? 0 : 1;
    }));
    int nStatus = child.wait(kChildMs);
    parked.post();
    writer.join();
    httpLogSetSink(nullptr, nullptr);
    APDebugLevel = nSavedLevel;
    EXPECT_EQ(0, nStatus);
}

namespace {

// Forks children one after another while `busy` keeps taking a lock (the
// lock is then taken at many of the forks); each child runs `body`. The
// children that were not done within the bound.
int stuckChildren(const std::function<void()>& busy, const std::function<int()>& body) {
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop)
            busy();
    });
    int nStuck = 0;
    for (int i = 0; i < 40; ++i) {
        ChildProcess child;
        if (!child.startForked(body) || child.wait(2000) != 0)
            ++nStuck;
    }
    stop = true;
    worker.join();
    return nStuck;
}

} // namespace

// The ROM-server roles of the download managers, asked by a thread that
// holds one, while children forked meanwhile let their copies go.
TEST(LocksAcrossFork, RomServerRolesWhileAnotherThreadAsks) {
    PhoneRoot root;
    fileDownload server;
    ASSERT_TRUE(server.OpenRomServer());
    EXPECT_EQ(0, stuckChildren([&] { server.OpenRomServer(); },
                               [&] {
                                   server.CloseRomServer();
                                   return 0;
                               }));
}

// ---------------------------------------------------------------------------
// Locks first taken while a fork is under way. A fork runs only the fork
// handlers there were when it began, so a handler added at a lock's first
// use misses it, and the lock taken meanwhile stays taken in the child.

namespace {

#if defined(__SANITIZE_ADDRESS__)
// This sanitizer's allocator takes no lock around fork: a child forked
// while another thread allocates waits for good in malloc.
const int kChurners = 0;
#else
const int kChurners = 3;
#endif

std::atomic<int> s_nFreshStage{0}; // 1: the fork began; 1 + n: n threads are at work
std::atomic<bool> s_bChildLine{false};

void heldSink(void*, int, const char*) {
    ++s_nFreshStage;
    pause(60000); // keeps the log's lock until the process ends
}
void childSink(void*, int, const char*) { s_bChildLine = true; }

// Takes and gives back blocks of the runtime's allocator, which goes to
// its shared pool every few dozen blocks.
void churnBlocks(int nRounds) {
    for (int r = 0; r < nRounds; ++r) {
        std::vector<chStringA> strings(3000);
        for (size_t i = 0; i < strings.size(); ++i)
            strings[i].Format("%zu-%d ................................", i, r);
    }
}

// In a fresh copy of this suite, where neither the allocator nor the HTTP
// log was used yet: the fork begins (our handler, the last added, runs
// first and holds it), then threads take their first blocks and the log's
// lock; the child must take both within a bound. Exits 0 when it did.
int forkWhileLocksAreFirstTaken() {
    pthread_atfork(
        [] {
            if (s_nFreshStage != 0)
                return;
            s_nFreshStage = 1;
            while (s_nFreshStage < 1 + 1 + kChurners)
                pause(1);
            pause(20);
        },
        nullptr, nullptr);
    APDebugLevel = 5;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([] {
        while (s_nFreshStage == 0)
            pause(1);
        httpLogSetSink(heldSink, nullptr);
        autop_err(1, "held", nullptr);
    });
    for (int t = 0; t < kChurners; ++t)
        threads.emplace_back([&] {
            while (s_nFreshStage == 0)
                pause(1);
            churnBlocks(1);
            ++s_nFreshStage;
            while (!stop)
                churnBlocks(1);
        });
    pid_t pid = fork();
    if (pid == 0) {
        churnBlocks(2);
        httpLogSetSink(childSink, nullptr);
        autop_err(2, "child", nullptr);
        _exit(s_bChildLine ? 0 : 1);
    }
    int nStatus = waitChild(pid, kChildMs);
    if (nStatus == -1)
        kill(pid, SIGKILL);
    stop = true;
    threads[0].detach(); // waits in its sink until the exit
    for (size_t i = 1; i < threads.size(); ++i)
        threads[i].join();
    return nStatus;
}

struct FreshMode {
    FreshMode() {
        if (getenv("KIVFORK_FRESH") != nullptr)
            _exit(forkWhileLocksAreFirstTaken());
    }
} s_freshMode;

} // namespace

TEST(LocksAcrossFork, LocksFirstTakenWhileAForkBegins) {
    for (int i = 0; i < 4; ++i) {
        ChildOptions options;
        options.env.push_back({"KIVFORK_FRESH", "1"});
        ChildProcess fresh;
        ASSERT_TRUE(fresh.start(TargetCommand("/proc/self/exe", {"test_fork"}), options));
        EXPECT_EQ(0, fresh.wait(3 * kChildMs)) << "run " << i;
    }
}
