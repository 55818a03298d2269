// The file layer: phone-root mapping, atomic replacement under write faults,
// item streams (byte form, cuts, damaged lengths), lines, whole-file helpers
// and folder listing. Every test runs in its own phone root.
#define _FILE_OFFSET_BITS 64 // readdir on 32-bit ARM, as in the runtime

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string>
#include <thread>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "kivFile.h"
#include "phoneRoot.h"
#include "traceCapture.h"
#include "writeFault.h"

using namespace KIV_FileHelper;
using KIV_StringHelper::chReferenceStringT;
using KIV_StringHelper::chStringA;
using KIV_StringHelper::fmtString;

namespace {

// Maps a phone path through a fixed buffer. A refused mapping gives "<fail>" and not an empty
// string, because "" is itself a valid result: the empty path maps to it.
std::string hostOf(const char* lpszPhone) {
    char szHost[4096];
    if (!kivHostPathBuf(lpszPhone, szHost, sizeof(szHost)))
        return "<fail>";
    return szHost;
}

// Copies the entries into plain strings so that gtest can compare and print them. The order is
// left as found, because the order is part of what the listing test checks.
std::vector<std::string> listOf(const chObjList_dynamic<chReferenceStringT<char>, 16>& list) {
    std::vector<std::string> a;
    for (auto it = list.begin(); it != list.end(); ++it)
        a.push_back((const char*)*it);
    return a;
}

} // namespace

// ---------------------------------------------------------------------------
// Phone root

TEST(PhoneRootMap, MapsAbsolutePathsUnderTheRoot) {
    PhoneRoot root;
    struct {
        const char* phone;
        std::string host;
    } cases[] = {
        {"/a/b", root.root + "/a/b"},
        {"/", root.root + "/"},
        {"/a/b/", root.root + "/a/b/"},
        {"/a/./b//c", root.root + "/a/b/c"},
        // The phone's "/" has no parent: ".." never leaves the root.
        {"/../etc/passwd", root.root + "/etc/passwd"},
        {"/a/../../../x", root.root + "/x"},
        {"rel/x", "rel/x"}, // relative paths stay relative
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostOf(c.phone), c.host) << c.phone;
    EXPECT_STREQ(kivPhoneRoot(), root.root.c_str());
}

TEST(PhoneRootMap, NoRootMeansTheHostPathAndBoundsAreKept) {
    PhoneRoot root;
    // The variable is changed while the process runs and the very next call must see it, so the
    // root may not be remembered from an earlier call. With no root the path passes through
    // untouched, and even ".." is not folded.
    unsetenv("PHONEBASE_ROOT");
    EXPECT_STREQ(kivPhoneRoot(), "");
    EXPECT_EQ(hostOf("/etc/../x"), "/etc/../x");
    setenv("PHONEBASE_ROOT", (root.root + "//").c_str(), 1);
    EXPECT_EQ(hostOf("/a"), root.root + "/a"); // trailing slashes of the root dropped

    // The buffer starts with text in it to show that a failed call empties it. "/a/long/path" has
    // 12 characters and cannot fit in 8 bytes, whatever the root.
    char szSmall[8] = "garbage";
    EXPECT_FALSE(kivHostPathBuf("/a/long/path", szSmall, sizeof(szSmall)));
    EXPECT_STREQ(szSmall, "");
    EXPECT_FALSE(kivHostPathBuf(nullptr, szSmall, sizeof(szSmall)));
    EXPECT_FALSE(kivHostPathBuf("/a", nullptr, 10));
}

// ---------------------------------------------------------------------------
// Atomic replacement

// A new file gets 0666 less the umask, from the kernel: the umask is never
// changed to be read, since another thread may be creating a file meanwhile.
TEST(ReplaceFile, NewFilesTakeTheUmaskWhichNeverChanges) {
    PhoneRoot root;
    root.write("/cfg/keep", "x");
    // Set before the watcher starts, so the watcher meets no value but 027 unless the file layer
    // changes it.
    mode_t nOld = umask(027);
    std::atomic<bool> bStop{false}, bChanged{false};
    std::thread watcher([&] {
        // The umask as the kernel reports it, without changing it.
        while (!bStop.load()) {
            FILE* f = fopen("/proc/self/status", "re");
            char szLine[128];
            while (f && fgets(szLine, sizeof szLine, f))
                if (strncmp(szLine, "Umask:", 6) == 0 && strtol(szLine + 6, nullptr, 8) != 027)
                    bChanged = true;
            if (f)
                fclose(f);
        }
    });
    // Four names are reused over 200 passes. The "new" file is removed first, so each
    // kivReplaceFile has no old mode to copy and must work out a fresh one. The "w" files are not
    // removed, so from the fifth pass on the stream replaces an existing file.
    for (int i = 0; i < 200; i++) {
        std::string sPath = "/cfg/new" + std::to_string(i % 4);
        kivRemoveFile(sPath.c_str());
        ASSERT_TRUE(kivReplaceFile(sPath.c_str(), "n", 1));
        chFileStdio file;
        ASSERT_TRUE(file.Open(("/cfg/w" + std::to_string(i % 4)).c_str(), chFileStdio::modeWrite));
        ASSERT_TRUE(file.Close());
    }
    // The watcher must be stopped and joined before the old umask comes back, or it would take
    // that restoring call for a change made by the file layer.
    bStop = true;
    watcher.join();
    umask(nOld);
    EXPECT_FALSE(bChanged.load());
    struct stat st;
    ASSERT_EQ(stat(root.path("/cfg/new0").c_str(), &st), 0);
    // 0666 with the bits of 027 cleared is 0640: the group loses write, and others lose
    // everything.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ReplaceFile, ReplacesWholeKeepsModeAndLeavesNoTemporary) {
    PhoneRoot root;
    root.write("/cfg/a.txt", "old");
    chmod(root.path("/cfg/a.txt").c_str(), 0640);
    ASSERT_TRUE(kivReplaceFile("/cfg/a.txt", "new text", 8));
    EXPECT_EQ(root.read("/cfg/a.txt"), "new text");
    struct stat st;
    ASSERT_EQ(stat(root.path("/cfg/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(root.list("/cfg"), std::vector<std::string>{"a.txt"});

    // A link is followed: the link stays, its target gets the new text.
    root.write("/tmp/real.conf", "old");
    ASSERT_EQ(symlink(root.path("/tmp/real.conf").c_str(), root.path("/cfg/link.conf").c_str()), 0);
    ASSERT_TRUE(kivReplaceFile("/cfg/link.conf", "via link", 8));
    {
        chFileStdio file;
        ASSERT_TRUE(file.Open("/cfg/link.conf", chFileStdio::modeWrite));
        file.WriteString("via file");
        ASSERT_TRUE(file.Close());
    }
    ASSERT_EQ(lstat(root.path("/cfg/link.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(root.read("/tmp/real.conf"), "via file");
    EXPECT_EQ(root.list("/tmp"), std::vector<std::string>{"real.conf"});

    ASSERT_TRUE(kivWriteBinFile("/cfg/empty", "", 0));
    EXPECT_TRUE(root.exists("/cfg/empty"));
    EXPECT_EQ(root.read("/cfg/empty"), "");
    EXPECT_FALSE(kivReplaceFile("/missing/folder/x", "a", 1));
}

// Writers killed mid-write leave their temporaries; the next write of the
// same file removes them (and only theirs), and so does the walk that
// `phonebase init` runs over a whole root.
TEST(ReplaceFile, StaleTemporariesOfKilledWritersGo) {
    PhoneRoot root;
    root.write("/d/sub/c.xml", "old");
    auto killedWriter = [](const char* lpszPath) {
        ChildProcess child;
        child.startForked([lpszPath] {
            chFileStdio file;
            if (file.Open(lpszPath, chFileStdio::modeWrite))
                file.WriteString("half a file");
            raise(SIGKILL);
            return 1;
        });
        pid_t pid = child.pid();
        EXPECT_EQ(child.wait(10000), 128 + SIGKILL);
        return pid;
    };
    for (int i = 0; i < 3; ++i)
        killedWriter("/d/a.txt");
    killedWriter("/d/sub/c.xml");
    // Each killed writer's open removed its predecessor's leftover.
    EXPECT_EQ(root.list("/d").size(), 2u);
    // Not stale: files that only look alike.
    const std::vector<std::string> kept = {".a.txt.backup", ".a.txt.99x-abcdef", ".b.txt.2-abcdef"};
    for (const auto& name : kept)
        root.write("/d/" + name, "x");
    // Stale though the ids in their names live: after a power cut and a
    // boot, a cut writer's id names another process (process 1 lives as
    // long as the system), or the same program writing again.
    const std::string prefix = ".a.txt." + std::to_string(getpid()) + "-";
    root.write("/d/.a.txt.1-Ab12Cd", "x");
    root.write("/d/" + prefix + "Zz99zz", "x");
    // Not stale: a live writer's, one of our own, which holds it.
    chFileStdio live;
    ASSERT_TRUE(live.Open("/d/a.txt", chFileStdio::modeWrite));
    live.WriteString("live");

    ASSERT_TRUE(kivReplaceFile("/d/a.txt", "new", 3));
    std::vector<std::string> expected = kept;
    expected.push_back("a.txt");
    expected.push_back("sub");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> left = root.list("/d"), liveTemp;
    for (const std::string& name : left)
        if (name.compare(0, prefix.size(), prefix) == 0)
            liveTemp.push_back(name);
    ASSERT_EQ(liveTemp.size(), 1u) << "the live writer's temporary went, or the leftover with our id stayed";
    EXPECT_NE(liveTemp[0], prefix + "Zz99zz");
    left.erase(std::find(left.begin(), left.end(), liveTemp[0]));
    EXPECT_EQ(left, expected);
    EXPECT_EQ(root.read("/d/a.txt"), "new");
    ASSERT_TRUE(live.Close());
    EXPECT_EQ(root.read("/d/a.txt"), "live");
    EXPECT_EQ(root.list("/d"), expected);

    // The walk finds the leftovers of every file: the killed writers of
    // /d/sub/c.xml and /d/a.txt, and the one of /d/b.txt, whose id names
    // a process that holds nothing.
    EXPECT_EQ(root.list("/d/sub").size(), 2u);
    killedWriter("/d/a.txt");
    EXPECT_EQ(kivRemoveStaleTemporaries("/"), 3);
    EXPECT_EQ(root.list("/d/sub"), std::vector<std::string>{"c.xml"});
    expected.erase(std::find(expected.begin(), expected.end(), ".b.txt.2-abcdef"));
    EXPECT_EQ(root.list("/d"), expected);
    EXPECT_EQ(root.read("/d/sub/c.xml"), "old");
    EXPECT_EQ(kivRemoveStaleTemporaries("/"), 0);
}

// In this process from now on, flock fails as on a file system that keeps
// no locks (an NFS mount whose lock service is away).
static bool takeAwayLocks() {
    struct sock_filter aCode[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof aCode / sizeof aCode[0]), aCode};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Without locks a writer still writes, and the next write tells leftovers
// by the process ids in their names: a live writer's temporary stays.
TEST(ReplaceFile, WithoutLocksWritersWriteAndLiveWritersKeepTheirTemporaries) {
    PhoneRoot root;
    root.write("/d/a.txt", "old");
    ChildProcess gone;
    ASSERT_TRUE(gone.startForked([] { return 0; }));
    pid_t nGone = gone.pid();
    ASSERT_EQ(gone.wait(10000), 0);
    root.write("/d/.a.txt." + std::to_string(nGone) + "-Ab12Cd", "x");
    root.write("/d/.a.txt.1-Ab12Cd", "x"); // process 1 lives: it may be writing
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] {
        if (!takeAwayLocks() || flock(0, LOCK_SH) == 0 || errno != ENOLCK)
            return 77;
        chFileStdio live;
        if (!live.Open("/d/a.txt", chFileStdio::modeWrite) || !live.WriteString("live"))
            return 2;
        if (!kivReplaceFile("/d/a.txt", "new", 3))
            return 3;
        return live.Close() ? 0 : 4;
    }));
    int status = child.wait(10000);
    if (status == 77)
        GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(status, 0) << "a write failed without locks";
    EXPECT_EQ(root.read("/d/a.txt"), "live");
    EXPECT_EQ(root.list("/d"), (std::vector<std::string>{".a.txt.1-Ab12Cd", "a.txt"}));
}

// A writer in another process-id namespace names its temporary by a
// process id that means nothing here: while it writes, the next write of
// the same file must leave its temporary alone.
TEST(ReplaceFile, LiveWriterInAnotherPidNamespaceKeepsItsTemporary) {
    PhoneRoot root;
    root.write("/d/a.txt", "old");
    // A process id free here, to be the writer's id in its namespace.
    pid_t nFree = 20000;
    while (nFree < 30000 && !(kill(nFree + 1, 0) != 0 && errno == ESRCH))
        ++nFree;
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    ChildProcess child;
    ASSERT_TRUE(child.startForked([&] {
        close(ready[0]);
        close(go[1]);
        if (unshare(CLONE_NEWPID) != 0)
            _exit(77);
        auto waitFor = [](pid_t pid) {
            int status = 0;
            return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 2;
        };
        pid_t init = fork();
        if (init == 0) { // process 1 of the new namespace
            int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
            std::string sLast = std::to_string(nFree);
            if (fd < 0 || write(fd, sLast.data(), sLast.size()) != static_cast<ssize_t>(sLast.size()))
                _exit(77);
            close(fd);
            pid_t writer = fork();
            if (writer == 0) {
                chFileStdio file;
                if (getpid() != nFree + 1 || !file.Open("/d/a.txt", chFileStdio::modeWrite) || !file.WriteString("theirs"))
                    _exit(3);
                char c = 0;
                if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1)
                    _exit(4);
                _exit(file.Close() ? 0 : 5);
            }
            _exit(waitFor(writer));
        }
        return waitFor(init);
    }));
    close(ready[1]);
    close(go[0]);
    char c = 0;
    bool bReady = read(ready[0], &c, 1) == 1;
    if (bReady) {
        ASSERT_TRUE(kivReplaceFile("/d/a.txt", "ours", 4));
        EXPECT_EQ(root.list("/d").size(), 2u) << "the live writer's temporary went";
        EXPECT_EQ(write(go[1], "g", 1), 1);
    }
    close(go[1]);
    close(ready[0]);
    int status = child.wait(30000);
    if (status == 77)
        GTEST_SKIP() << "no new process-id namespace here";
    ASSERT_TRUE(bReady);
    EXPECT_EQ(status, 0) << "the writer's commit failed";
    EXPECT_EQ(root.read("/d/a.txt"), "theirs");
}

TEST(ReplaceFile, FailedWriteKeepsTheOldFile) {
    PhoneRoot root;
    root.write("/cfg/a.txt", "old");
    {
        WriteFault fault(1);
        EXPECT_FALSE(kivReplaceFile("/cfg/a.txt", "new", 3));
        EXPECT_FALSE(kivWriteBinFile("/cfg/a.txt", "new", 3));
    }
    EXPECT_EQ(root.read("/cfg/a.txt"), "old");
    EXPECT_EQ(root.list("/cfg"), std::vector<std::string>{"a.txt"});
}

// ---------------------------------------------------------------------------
// Writing through chFileStdio

namespace {

// A writer like the phone-data exports: many items, checked at the end.
bool writeRecords(const char* lpszPath, int nRecords) {
    // The items are not checked one by one: a failed stream stays failed, so one comparison with
    // the null stream after the loop covers them all. On that early return the destructor runs on
    // a failed stream and must not put the partial file in place. A failure in the tail shows up
    // in the result of Close.
    chFileStdio file;
    if (!file.Open(lpszPath, chFileStdio::modeWrite))
        return false;
    file << "records.v1" << nRecords;
    for (int i = 0; i < nRecords; i++)
        file << fmtString("name %d", i) << i * 7;
    if (file == chFileStdio::nullStream())
        return false;
    file.WriteString("tail\n");
    return file.Close();
}

} // namespace

TEST(FileWrite, EveryFailedWriteLeavesTheFileWhollyOldOrWhollyNew) {
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/data"));
    ASSERT_TRUE(writeRecords("/data/r.bin", 3));
    const std::string sOld = root.read("/data/r.bin");
    ASSERT_TRUE(writeRecords("/data/new.bin", 20));
    const std::string sNew = root.read("/data/new.bin");

    // 2 + 2 * 20 + 1 items; each item is one or two writes.
    for (int nth = 1; nth <= 90; nth++) {
        ASSERT_TRUE(kivWriteBinFile("/data/r.bin", sOld.data(), static_cast<int>(sOld.size())));
        bool bOk;
        {
            WriteFault fault(nth);
            bOk = writeRecords("/data/r.bin", 20);
        }
        std::string sNow = root.read("/data/r.bin");
        EXPECT_EQ(sNow, bOk ? sNew : sOld) << "write " << nth;
        EXPECT_EQ(root.list("/data"), (std::vector<std::string>{"new.bin", "r.bin"})) << nth;
    }
}

TEST(FileWrite, DestructorCommitsDiscardDropsAndDevicesAreWrittenInPlace) {
    PhoneRoot root;
    root.write("/d/a", "old");
    {
        chFileStdio file;
        ASSERT_TRUE(file.Open("/d/a", chFileStdio::modeWrite));
        file.WriteString("new");
        EXPECT_EQ(root.read("/d/a"), "old"); // nothing visible before the close
    }
    EXPECT_EQ(root.read("/d/a"), "new");
    {
        chFileStdio file;
        ASSERT_TRUE(file.Open("/d/a", chFileStdio::modeWrite));
        file.WriteString("half");
        file.Discard();
    }
    EXPECT_EQ(root.read("/d/a"), "new");
    EXPECT_EQ(root.list("/d"), std::vector<std::string>{"a"});

    // A FIFO stands for a device node: never replaced by a regular file.
    ASSERT_EQ(mkfifo(root.path("/d/fifo").c_str(), 0600), 0);
    int fd = open(root.path("/d/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    {
        chFileStdio file;
        ASSERT_TRUE(file.Open("/d/fifo", chFileStdio::modeWrite));
        EXPECT_EQ(file.Write("xyz", 1, 3), 3);
        EXPECT_TRUE(file.Close());
    }
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 3);
    close(fd);
    struct stat st;
    ASSERT_EQ(lstat(root.path("/d/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(FileOpen, RefusesWhatCannotBeOpened) {
    PhoneRoot root;
    // Captures the trace so the test can see that mode 7 was turned down by the mode check. The
    // text looked for is the condition as it is spelt in the source, so rewording that condition
    // means changing it here as well.
    TraceCapture trace;
    ASSERT_TRUE(pathCreateDirectory("/f"));
    chFileStdio file;
    EXPECT_FALSE(file.Open("/f/missing", chFileStdio::modeRead));
    EXPECT_FALSE(file.Open("/f", chFileStdio::modeRead)); // a folder
    EXPECT_FALSE(file.Open("/nofolder/x", chFileStdio::modeWrite));
    EXPECT_FALSE(file.Open("", chFileStdio::modeRead));
    EXPECT_FALSE(file.Open(nullptr, chFileStdio::modeRead));
    EXPECT_FALSE(file.Open("/f/x", 7));
    EXPECT_TRUE(trace.checked("nMode == modeRead || nMode == modeWrite"));
    // The null stream is one shared object that stands for failure, so it has to refuse Open. The
    // check that /f/x does not exist covers this call as well as the one with the bad mode.
    EXPECT_FALSE(chFileStdio::nullStream().Open("/f/x", chFileStdio::modeWrite));
    EXPECT_FALSE(root.exists("/f/x"));
    // Equality with the null stream asks whether a stream is unusable, so it holds for a file that
    // was never opened as well as for one that failed.
    EXPECT_TRUE(file == chFileStdio::nullStream()); // never opened
}

// ---------------------------------------------------------------------------
// Item streams

TEST(FileItems, ByteFormIsLengthPrefixedLittleEndian) {
    PhoneRoot root;
    {
        chFileStdio file;
        ASSERT_TRUE(file.Open("/s.bin", chFileStdio::modeWrite));
        chStringA s("xyz");
        // A null text is written like an empty one, as a length of 0 with no bytes after it, so a
        // reader cannot tell the two apart. -2 goes out as fe ff ff ff.
        file << "ab" << -2 << s << "" << (const char*)nullptr;
        EXPECT_FALSE(file == chFileStdio::nullStream());
    }
    // The length is passed explicitly because the bytes contain NULs, at which a plain literal
    // would end. The sum follows the items: 4 + 2 for "ab", 4 for the number, 4 + 3 for "xyz" and
    // 4 for each empty text, 25 in all.
    const std::string sExpect("\x02\0\0\0ab"
                              "\xfe\xff\xff\xff"
                              "\x03\0\0\0xyz"
                              "\0\0\0\0"
                              "\0\0\0\0",
                              4 + 2 + 4 + 4 + 3 + 4 + 4);
    EXPECT_EQ(root.read("/s.bin"), sExpect);
}

TEST(FileItems, RoundTripOfTextsAndInts) {
    PhoneRoot root;
    const std::string sLong(100000, 'q');
    const int aInts[] = {0, 1, -1, INT_MIN, INT_MAX};
    {
        chFileStdio file;
        ASSERT_TRUE(file.Open("/s.bin", chFileStdio::modeWrite));
        file << "contact.file.bin.1" << "" << "\xe4\xb8\xad\xe6\x96\x87" << sLong.c_str();
        for (int n : aInts)
            file << n;
        ASSERT_TRUE(file.Close());
    }
    chFileStdio file;
    ASSERT_TRUE(file.Open("/s.bin", chFileStdio::modeRead));
    // The first two texts start out filled, so the empty item read into b has to clear it and not
    // just leave it alone.
    chStringA a("stale"), b("stale"), c, d;
    file >> a >> b >> c >> d;
    EXPECT_STREQ(a, "contact.file.bin.1");
    EXPECT_STREQ(b, "");
    EXPECT_STREQ(c, "\xe4\xb8\xad\xe6\x96\x87");
    EXPECT_EQ(std::string((const char*)d), sLong);
    for (int n : aInts) {
        int v = 12345;
        EXPECT_FALSE((file >> v) == chFileStdio::nullStream());
        EXPECT_EQ(v, n);
    }
    // The end is reported as soon as the last item has been taken, with no failed read needed
    // first. A loop that tests IsEOF before each read depends on this.
    EXPECT_TRUE(file.IsEOF());
    int nMore = 0;
    EXPECT_TRUE((file >> nMore) == chFileStdio::nullStream());
}

TEST(FileItems, AStreamCutAnywhereReadsBackAsFailure) {
    PhoneRoot root;
    {
        chFileStdio file;
        ASSERT_TRUE(file.Open("/full.bin", chFileStdio::modeWrite));
        file << "tag" << 2 << "first" << 10 << "second" << 20;
        ASSERT_TRUE(file.Close());
    }
    // The items take 7, 4, 9, 4, 10 and 4 bytes, 38 in all, so the cuts run from 0 to 37. A cut at
    // 7 fails the first number and all later reads must stay failed; a cut at 34 spoils only the
    // last number. The full length is left out because it would succeed.
    const std::string sFull = root.read("/full.bin");
    for (size_t nCut = 0; nCut < sFull.size(); nCut++) {
        ASSERT_TRUE(kivWriteBinFile("/cut.bin", sFull.data(), (int)nCut));
        chFileStdio file;
        ASSERT_TRUE(file.Open("/cut.bin", chFileStdio::modeRead));
        chStringA sTag, s1, s2;
        int n = 0, a = 0, b = 0;
        file >> sTag >> n >> s1 >> a >> s2 >> b;
        EXPECT_TRUE(file == chFileStdio::nullStream()) << "cut at " << nCut;
        // A failed stream also counts as being at its end, so a loop that runs until IsEOF stops
        // on damaged data.
        EXPECT_TRUE(file.IsEOF()) << nCut;
    }
}

TEST(FileItems, DamagedLengthsFailWithoutAllocatingAndFailureSticks) {
    PhoneRoot root;
    // The hex escapes stand in literals of their own because an escape takes every hex digit that
    // follows, and "abc" would be swallowed. The four lengths are 0x7fffffff, one that is negative
    // as a signed int, 4 where 3 bytes follow, and a header with 2 of its 4 bytes.
    struct {
        const char* why;
        std::string bytes;
    } cases[] = {
        {"length far past the end", std::string("\xff\xff\xff\x7f" "abc", 7)},
        {"length with the top bit set", std::string("\x00\x00\x00\x80" "abc", 7)},
        {"length one past the end", std::string("\x04\0\0\0abc", 7)},
        {"header cut short", std::string("\x03\0", 2)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(kivWriteBinFile("/bad.bin", c.bytes.data(), (int)c.bytes.size()));
        chFileStdio file;
        ASSERT_TRUE(file.Open("/bad.bin", chFileStdio::modeRead));
        chStringA s;
        EXPECT_TRUE((file >> s) == chFileStdio::nullStream()) << c.why;
        // A read after a failure fails even where bytes would be there.
        ASSERT_TRUE(file.Seek(0, chFileStdio::seekBegin));
        int n = 0;
        EXPECT_TRUE((file >> n) == chFileStdio::nullStream()) << c.why;
        // In the first three cases four bytes are there to be read after the Seek; "one past the
        // end", for example, would give 4. An n still at 0 shows that going back does not clear
        // the failure and that a failed read leaves the target alone.
        EXPECT_EQ(n, 0) << c.why;
    }
    // The null stream stays failed whatever is done to it.
    int n = 5;
    chStringA s("keep");
    chFileStdio::nullStream() << "x" << 1;
    chFileStdio::nullStream() >> s >> n;
    EXPECT_EQ(n, 5);
    EXPECT_STREQ(s, "keep");
    EXPECT_TRUE(chFileStdio::nullStream() == chFileStdio::nullStream());
}

// ---------------------------------------------------------------------------
// Reading

TEST(FileRead, LinesItemsSeekAndSize) {
    PhoneRoot root;
    root.write("/t.txt", "one\r\n\ntwo\nlast");
    chFileStdio file;
    ASSERT_TRUE(file.Open("/t.txt", chFileStdio::modeRead));
    // The lines take 5, 1, 4 and 4 bytes with their line feeds, which makes 14.
    EXPECT_EQ(file.GetSize(), 14);
    std::vector<std::string> aLines;
    chStringA sLine;
    // The delimiter is consumed but not stored, while the "\r" before it is kept as text. The last
    // line has no line feed and still counts as a line.
    while (!file.IsEOF() && file.ReadString(sLine, 10))
        aLines.push_back((const char*)sLine);
    EXPECT_EQ(aLines, (std::vector<std::string>{"one\r", "", "two", "last"}));
    EXPECT_FALSE(file.ReadString(sLine));
    EXPECT_STREQ(sLine, "");

    // Whole items only, like fread.
    ASSERT_TRUE(file.Seek(0, chFileStdio::seekBegin));
    char buf[16] = {};
    EXPECT_EQ(file.Read(buf, 4, 3), 3);
    // Three items of 4 bytes make 12, which leaves 2 of the 14 bytes: less than one item, so the
    // next Read returns 0.
    EXPECT_EQ(file.Tell(), 12);
    EXPECT_EQ(file.Read(buf, 4, 3), 0); // 3 bytes left, not a whole item
    // Four bytes before the end is offset 10, the start of "last". The delimiter ':' does not
    // occur there, so the read runs to the end of the file and still succeeds.
    ASSERT_TRUE(file.Seek(-4, chFileStdio::seekEnd));
    EXPECT_TRUE(file.ReadString(sLine, ':'));
    EXPECT_STREQ(sLine, "last");
    EXPECT_FALSE(file.Seek(0, 9));
    EXPECT_EQ(file.Write("x", 1, 1), 0); // opened for reading
}

TEST(FileRead, ReadObjArrayRefusesCountsBeyondTheFile) {
    PhoneRoot root;
    root.write("/b.bin", std::string("\x01\x02\x03\x04\x05", 5));
    chFileStdio file;
    ASSERT_TRUE(file.Open("/b.bin", chFileStdio::modeRead));
    chFileBytes a;
    ASSERT_TRUE(file.ReadObjArray(a, 3));
    ASSERT_EQ(a.GetSize(), 3);
    EXPECT_EQ(a[2], 3);
    // A refused count empties the array but does not move the position: 2 bytes are still left for
    // the following calls, and the last one reads 4 and 5.
    EXPECT_FALSE(file.ReadObjArray(a, INT_MAX)); // refused before allocating
    EXPECT_EQ(a.GetSize(), 0);
    EXPECT_FALSE(file.ReadObjArray(a, 3));       // 2 left
    EXPECT_TRUE(file.ReadObjArray(a, 2));
    EXPECT_EQ(a[1], 5);
}

TEST(FileRead, DumpBinFileReadsFilesOfUnknownSize) {
    PhoneRoot root;
    root.write("/bin/x", std::string("a\0b", 3));
    chFileBytes a;
    ASSERT_TRUE(kivDumpBinFile("/bin/x", a));
    ASSERT_EQ(a.GetSize(), 3);
    EXPECT_EQ(a[1], 0);
    EXPECT_FALSE(kivDumpBinFile("/bin/missing", a));
    EXPECT_EQ(a.GetSize(), 0);
    EXPECT_FALSE(kivDumpBinFile("/bin", a));
    // /proc files report size 0 yet hold text. Without a root the phone
    // path is the host path (PhoneRoot restores the variable).
    unsetenv("PHONEBASE_ROOT");
    // The size cannot be trusted to say how much there is, so the helper has to read until the
    // data ends.
    ASSERT_TRUE(kivDumpBinFile("/proc/self/stat", a));
    EXPECT_GT(a.GetSize(), 10);
}

TEST(FileRead, DumpTextFileWDecodesTheAcceptedForms) {
    PhoneRoot root;
    // The byte pair 2d 4e is U+4E2D in little endian, and 4e 2d is the same character in big
    // endian. In the last case ef bb and bf 61 become the units 0xBBEF and 0x61BF. The literals
    // are split where a letter would otherwise join the hex escape before it.
    struct {
        const char* why;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"LE with BOM", std::string("\xff\xfe" "A\0\x2d\x4e", 6), u"A\u4e2d"},
        {"BE with BOM", std::string("\xfe\xff\0A\x4e\x2d", 6), u"A\u4e2d"},
        {"LE without BOM", std::string("h\0i\0", 4), u"hi"},
        {"odd last byte dropped", std::string("h\0i\0!", 5), u"hi"},
        {"BOM only", std::string("\xff\xfe", 2), u""},
        {"single byte", std::string("\xff", 1), u""},
        {"empty file", std::string(), u""},
        {"NUL unit ends the text", std::string("a\0\0\0b\0", 6), u"a"},
        // Not a 16-bit BOM: read as LE units, harmlessly.
        {"UTF-8 BOM", std::string("\xef\xbb\xbf" "a", 4), u"\ubbef\u61bf"},
    };
    for (const auto& c : cases) {
        root.write("/w.txt", c.bytes);
        chReferenceStringT<unsigned short> s;
        ASSERT_TRUE(kivDumpTextFileW("/w.txt", s)) << c.why;
        std::u16string got;
        // Stops at the first zero unit, so even an empty result must point at a terminated text.
        for (const unsigned short* p = s; *p; p++)
            got += (char16_t)*p;
        EXPECT_EQ(got, c.text) << c.why;
    }
    chReferenceStringT<unsigned short> s;
    // A missing file is a failure, whereas an empty file above is a success with empty text.
    EXPECT_FALSE(kivDumpTextFileW("/none.txt", s));
}

// ---------------------------------------------------------------------------
// Paths and folders

TEST(FilePaths, ReplaceExternOnly) {
    // The new extension may come with or without its dot, and an empty one takes the old dot away
    // too. A dot that begins the file name is part of the name, so ".hidden" gains an extension
    // and loses nothing.
    struct {
        const char* path;
        const char* ext;
        const char* expect;
    } cases[] = {
        {"/data/call.xml", ".bin", "/data/call.bin"},
        {"/data/call", ".bin", "/data/call.bin"},
        {"/data/call.tar.gz", ".bin", "/data/call.tar.bin"},
        {"/da.ta/call", ".bin", "/da.ta/call.bin"}, // a dot in a folder is not an extension
        {"/data/.hidden", ".bin", "/data/.hidden.bin"},
        {"/data/call.xml", "bin", "/data/call.bin"},
        {"/data/call.xml", "", "/data/call"},
        {"call.xml", ".bin", "call.bin"},
    };
    for (const auto& c : cases) {
        // The static form returns the new path and the member form changes its own object. Both go
        // through the same cases so that they cannot drift apart.
        EXPECT_STREQ(chPathNameA::ReplaceExternOnly(c.path, c.ext), c.expect) << c.path;
        chPathNameA p(c.path);
        p.ReplaceExternOnly(c.ext);
        EXPECT_STREQ(p, c.expect) << c.path;
    }
}

TEST(FilePaths, CreateDirectoryAndExist) {
    PhoneRoot root;
    EXPECT_FALSE(pathFileExist("/a"));
    // Creates all missing levels in one call and accepts a trailing slash. Calling it again for a
    // folder that exists is a success, but a regular file in the middle of the path is not.
    EXPECT_TRUE(pathCreateDirectory("/a/b/c/"));
    EXPECT_TRUE(pathCreateDirectory("/a/b/c")); // already there
    EXPECT_TRUE(pathFileExist("/a/b/c"));
    root.write("/a/file", "x");
    EXPECT_TRUE(pathFileExist("/a/file"));
    EXPECT_FALSE(pathCreateDirectory("/a/file/sub")); // a file in the way
    EXPECT_FALSE(pathCreateDirectory(""));
    EXPECT_FALSE(pathFileExist(nullptr));
}

TEST(FilePaths, FindFileListsPhonePathsInSortedOrder) {
    PhoneRoot root;
    for (const char* p : {"/d/b.xml", "/d/a.xml", "/d/c.txt", "/d/sub/z.xml", "/d/sub/deep/y.xml", "/d/A.xml"})
        root.write(p, "x");
    // A link back to its own ancestor. Following it would list the same files again under
    // /d/sub/loop, so the recursive case would no longer match its list.
    ASSERT_EQ(symlink(root.path("/d").c_str(), root.path("/d/sub/loop").c_str()), 0);

    // The order is by byte value, so "A.xml" comes before "a.xml" and "deep/y.xml" before "z.xml".
    // Folders are not listed even for "*", a null filter means the same as "*", and the slash in
    // "/d/" is not doubled in the results.
    struct {
        const char* folder;
        const char* filter;
        int recursion;
        std::vector<std::string> expect;
    } cases[] = {
        {"/d", "*.xml", 0, {"/d/A.xml", "/d/a.xml", "/d/b.xml"}},
        {"/d/", "*.xml", 1, {"/d/A.xml", "/d/a.xml", "/d/b.xml", "/d/sub/deep/y.xml", "/d/sub/z.xml"}},
        {"/d", "*", 0, {"/d/A.xml", "/d/a.xml", "/d/b.xml", "/d/c.txt"}},
        {"/d", nullptr, 0, {"/d/A.xml", "/d/a.xml", "/d/b.xml", "/d/c.txt"}},
        {"/d/sub", "*.txt", 1, {}},
        {"/missing", "*", 1, {}},
    };
    for (const auto& c : cases) {
        chObjList_dynamic<chReferenceStringT<char>, 16> list;
        // The return value is non-zero exactly when something was found. A missing folder
        // therefore looks the same as a folder without a match.
        int r = kivFindFile(c.folder, c.filter, list, c.recursion);
        EXPECT_EQ(r != 0, !c.expect.empty()) << c.folder << " " << (c.filter ? c.filter : "null");
        EXPECT_EQ(listOf(list), c.expect) << c.folder << " " << (c.filter ? c.filter : "null");
    }
}

// A folder's regular files by name: no folders, links, pipes or sockets.
TEST(FilePaths, ListFilesNamesOnlyRegularFilesInByteOrder) {
    PhoneRoot root;
    for (const char* p : {"/d/b.pem", "/d/.hidden", "/d/A.pem", "/d/sub/z.pem"})
        root.write(p, "x");
    ASSERT_EQ(symlink("b.pem", root.path("/d/link.0").c_str()), 0);
    ASSERT_TRUE(kivMakeFifo("/d/fifo", 0600));
    struct stat st;
    ASSERT_EQ(lstat(root.path("/d/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(kivMakeFifo("/d/fifo", 0600)); // something is there
    EXPECT_FALSE(kivMakeFifo("/missing/fifo", 0600));

    chObjList_dynamic<chReferenceStringT<char>, 16> list;
    ASSERT_TRUE(kivListFiles("/d", list));
    EXPECT_EQ(listOf(list), (std::vector<std::string>{".hidden", "A.pem", "b.pem"}));
    chObjList_dynamic<chReferenceStringT<char>, 16> none;
    EXPECT_FALSE(kivListFiles("/missing", none));
    EXPECT_TRUE(listOf(none).empty());
}

// A link is replaced in one step, whatever was at its path, and leaves no
// temporary; a failed replacement keeps what was there.
TEST(FilePaths, ReplaceLinkSwapsWhateverIsThere) {
    PhoneRoot root;
    root.write("/c/a.pem", "a");
    root.write("/c/b.pem", "b");
    root.write("/c/h.0", "a plain file");
    char szTarget[64];
    for (const char* target : {"a.pem", "b.pem"}) {
        ASSERT_TRUE(kivReplaceLink("/c/h.0", target));
        ssize_t n = readlink(root.path("/c/h.0").c_str(), szTarget, sizeof(szTarget));
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(szTarget, static_cast<size_t>(n)), target);
        EXPECT_EQ(root.list("/c"), (std::vector<std::string>{"a.pem", "b.pem", "h.0"}));
    }
    EXPECT_EQ(root.read("/c/h.0"), "b");
    // A killed writer's temporary goes at the next replacement.
    ASSERT_EQ(symlink("a.pem", root.path("/c/.h.0.new").c_str()), 0);
    ASSERT_TRUE(kivReplaceLink("/c/h.0", "a.pem"));
    EXPECT_EQ(root.list("/c"), (std::vector<std::string>{"a.pem", "b.pem", "h.0"}));
    // A folder at the path cannot be replaced by a link.
    root.write("/c/dir/x", "x");
    EXPECT_FALSE(kivReplaceLink("/c/dir", "a.pem"));
    EXPECT_TRUE(root.exists("/c/dir/x"));
    EXPECT_EQ(root.list("/c"), (std::vector<std::string>{"a.pem", "b.pem", "dir", "h.0"}));
    EXPECT_FALSE(kivReplaceLink("/missing/h.0", "a.pem"));
}

// Both removals (the flushed one and the scratch one) answer alike: a file
// or a link goes (never a link's target), nothing there is success, a
// folder stays and is a failure.
TEST(FilePaths, RemoveFileAndRemoveScratchFile) {
    for (auto remove : {kivRemoveFile, kivRemoveScratchFile}) {
        PhoneRoot root;
        root.write("/c/a", "a");
        root.write("/c/target", "kept");
        root.write("/c/dir/x", "x");
        ASSERT_EQ(symlink(root.path("/c/target").c_str(), root.path("/c/link").c_str()), 0);
        EXPECT_TRUE(remove("/c/a"));
        EXPECT_TRUE(remove("/c/link"));
        EXPECT_TRUE(remove("/c/a"));
        EXPECT_TRUE(remove("/missing/a"));
        EXPECT_FALSE(remove("/c/dir"));
        EXPECT_FALSE(remove(""));
        EXPECT_EQ(root.list("/c"), (std::vector<std::string>{"dir", "target"}));
        EXPECT_EQ(root.read("/c/target"), "kept");
    }
}

// Writers of one link at once (threads here, programs alike) each replace
// it: none takes another's temporary away, and none is left.
TEST(FilePaths, ReplaceLinkFromSeveralThreads) {
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/c"));
    std::atomic<int> nFailed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([i, &nFailed] {
            std::string sTarget = "t" + std::to_string(i) + ".pem";
            for (int n = 0; n < 200; ++n)
                if (!kivReplaceLink("/c/h.0", sTarget.c_str()))
                    ++nFailed;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(nFailed.load(), 0);
    EXPECT_EQ(root.list("/c"), (std::vector<std::string>{"h.0"}));
    // A temporary link of a writer that is gone goes at the next one.
    ASSERT_EQ(symlink("t0.pem", root.path("/c/.h.0.999999999-abcdef").c_str()), 0);
    ASSERT_TRUE(kivReplaceLink("/c/h.0", "t1.pem"));
    EXPECT_EQ(root.list("/c"), (std::vector<std::string>{"h.0"}));
}

// Reads go through the file's own buffer: items and lines that cross its
// edge, a file that grows after it was opened, and a pipe whose writer
// pauses inside an item all read back exactly.
TEST(FileRead, BufferedReadsAcrossEdgesGrowthAndPipes) {
    PhoneRoot root;
    {
        chFileStdio out;
        ASSERT_TRUE(out.Open("/items.bin", chFileStdio::modeWrite));
        for (int i = 0; i < 5000; ++i) {
            std::string text(static_cast<size_t>(i % 41), static_cast<char>('a' + i % 26));
            out << text.c_str() << i;
        }
        out << std::string(40000, 'L').c_str();
        ASSERT_TRUE(out.Close());
    }
    chFileStdio in;
    ASSERT_TRUE(in.Open("/items.bin", chFileStdio::modeRead));
    for (int i = 0; i < 5000; ++i) {
        chStringA text;
        int n = -1;
        ASSERT_NE(in >> text >> n, chFileStdio::nullStream()) << i;
        ASSERT_EQ(text.GetLength(), i % 41) << i;
        ASSERT_EQ(n, i);
    }
    chStringA big;
    ASSERT_NE(in >> big, chFileStdio::nullStream());
    EXPECT_EQ(big.GetLength(), 40000);
    EXPECT_TRUE(in.IsEOF());

    // Lines longer than the buffer, then a file appended to after Open.
    root.write("/lines.txt", std::string(40000, 'x') + "\nshort\n");
    chFileStdio lines;
    ASSERT_TRUE(lines.Open("/lines.txt", chFileStdio::modeRead));
    chStringA line;
    ASSERT_TRUE(lines.ReadString(line));
    // The length is set by the read, not left to be counted by the first
    // GetLength (the block's header is the interface's).
    EXPECT_EQ((reinterpret_cast<const KIV_StringHelper::chStringDataT<char>*>(static_cast<const char*>(line)) - 1)
                  ->m_nDataLength,
              40000);
    EXPECT_EQ(line.GetLength(), 40000);
    ASSERT_TRUE(lines.ReadString(line));
    EXPECT_STREQ(line, "short");
    {
        int fd = open(root.path("/lines.txt").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "grown\n", 6), 6);
        close(fd);
    }
    ASSERT_TRUE(lines.ReadString(line));
    EXPECT_STREQ(line, "grown");

    // A NUL byte ends the text of a line that spans buffers; a shared line
    // is never written over; the last line needs no line feed.
    std::string sNulLine = std::string(20000, 'a') + '\0' + std::string(30000, 'b');
    root.write("/nul.txt", sNulLine + "\n" + std::string(70000, 'c') + "\nend");
    chFileStdio nul;
    ASSERT_TRUE(nul.Open("/nul.txt", chFileStdio::modeRead));
    ASSERT_TRUE(nul.ReadString(line));
    EXPECT_EQ(line.GetLength(), 20000);
    chStringA kept = line;
    ASSERT_TRUE(nul.ReadString(line));
    EXPECT_EQ(line.GetLength(), 70000);
    EXPECT_EQ(std::string(line), std::string(70000, 'c'));
    EXPECT_EQ(std::string(kept), std::string(20000, 'a'));
    ASSERT_TRUE(nul.ReadString(line));
    EXPECT_STREQ(line, "end");
    EXPECT_FALSE(nul.ReadString(line));
    EXPECT_STREQ(line, "");

    // A pipe: the writer stops in the middle of a text item.
    std::string fifo = root.path("/pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess writer;
    ASSERT_TRUE(writer.startForked([&fifo] {
        int fd = open(fifo.c_str(), O_WRONLY);
        const unsigned char head[] = {5, 0, 0, 0, 'h', 'e'};
        (void)!write(fd, head, sizeof head);
        usleep(100 * 1000);
        (void)!write(fd, "llo", 3);
        close(fd);
        return 0;
    }));
    chFileStdio pipe;
    ASSERT_TRUE(pipe.Open("/pipe", chFileStdio::modeRead));
    chStringA word;
    EXPECT_NE(pipe >> word, chFileStdio::nullStream());
    EXPECT_STREQ(word, "hello");
    EXPECT_EQ(writer.wait(10000), 0);
}

// A read larger than the buffer bypasses it; a short Seek back afterwards
// must read the file again, not the bytes the buffer held before.
TEST(FileRead, SeekBackAfterAReadPastTheBuffer) {
    PhoneRoot root;
    // The second term of the pattern breaks the 256-byte cycle of i * 7: offset 0 holds 0, but
    // offset 256 holds 1. A byte served from the wrong place in the file is thus likely to differ
    // from the expected one.
    std::string bytes(70000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    root.write("/big.bin", bytes);
    chFileStdio file;
    ASSERT_TRUE(file.Open("/big.bin", chFileStdio::modeRead));
    std::vector<char> buf(40000);
    ASSERT_EQ(file.Read(buf.data(), 1, 10), 10);       // fills the buffer
    ASSERT_EQ(file.Read(buf.data(), 1, 40000), 40000); // empties it, then reads past it
    // 10 + 40000: the position counts the bytes handed to the caller, whichever way they were
    // read.
    ASSERT_EQ(file.Tell(), 40010);
    for (int nBack : {1, 100, 16000}) {
        int nAt = 40010 - nBack;
        ASSERT_TRUE(file.Seek(nAt, chFileStdio::seekBegin)) << nBack;
        char got[8] = {};
        ASSERT_EQ(file.Read(got, 1, 1), 1) << nBack;
        EXPECT_EQ(got[0], bytes[static_cast<size_t>(nAt)]) << nBack;
        // These moves count from the caller's position, not from how far the file has been read
        // ahead. With nBack at 100 the byte at 39910 was read, -1 returns to 39910, and +99 leads
        // to 40009, the last byte of the big read.
        ASSERT_TRUE(file.Seek(-1, chFileStdio::seekCurrent));
        ASSERT_TRUE(file.Seek(nBack - 1, chFileStdio::seekCurrent));
        ASSERT_EQ(file.Read(got, 1, 1), 1);
        EXPECT_EQ(got[0], bytes[40009]) << nBack;
        // Puts the position back to 40010 so that each distance is tried from the same place.
        ASSERT_TRUE(file.Seek(40010, chFileStdio::seekBegin));
    }
}
