// The system-wide block across real processes: the test executable re-runs
// itself as a helper (KIVSHARE_HELPER="mode|arg|..."), so every peer maps the
// block on its own, at its own address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "kivShare.h"
#include "otherUser.h"
#include "phoneRoot.h"
#include "targetExec.h"
#include "traceCapture.h"

namespace {

// ---------------------------------------------------------------------------
// Helper side

std::vector<std::string> splitSpec(const char* lpszSpec) {
    // Cuts the helper's spec at each bar, so "write|mark|8|x" gives four parts. The mode comes
    // first and its arguments follow in the order runHelper reads them. A text argument may hold
    // spaces but no bar.
    std::vector<std::string> parts;
    std::stringstream ss(lpszSpec);
    std::string part;
    while (std::getline(ss, part, '|'))
        parts.push_back(part);
    return parts;
}

void tellParent() {
    if (write(1, "L\n", 2) != 2)
        _exit(3);
}

// Blocks until the parent calls go(). End of file or an error gives something other than 1, and
// the helper then leaves with code 3 instead of starting its work unasked.
void waitForGo() {
    char c;
    if (read(0, &c, 1) != 1)
        _exit(3);
}

// pause() returns after a handled signal, hence the loop. Since this never returns, the caller's
// lock objects are never destroyed and the lock is still held when the process is killed.
[[noreturn]] void sleepForever() {
    for (;;)
        pause();
}

// Runs one mode, and its result becomes the exit code the tests check: 0 for success, 1 for a read
// that does not match, 2 for a failed step, 10 or 11 for created or found, 99 for an unknown mode.
// Missing arguments make at() throw instead of going unnoticed.
int runHelper(const std::vector<std::string>& a) {
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    const std::string& mode = a.at(0);
    if (mode == "hold-global") { // [object name]: lock, maybe create, hold until killed
        chGlobalLock lock;
        if (a.size() > 1) {
            char* p = static_cast<char*>(manager.GetNamedObject(a[1].c_str(), 16));
            if (p)
                strcpy(p, "alive");
        }
        // Sent only after the lock is taken and the object is written, so a parent that has seen
        // the byte can rely on both.
        tellParent();
        sleepForever();
    }
    if (mode == "hold-mutex") { // name
        chMutex mutex;
        if (!mutex.OpenMutex(a.at(1).c_str()) || !mutex.Lock(-1))
            return 2;
        tellParent();
        sleepForever();
    }
    if (mode == "step") { // accumulator, count, output file
        int nCount = atoi(a.at(2).c_str());
        std::vector<int32_t> values;
        // Room is made before the start signal, so the loop below does nothing but draw values and
        // the helpers overlap as much as possible.
        values.reserve(nCount);
        waitForGo();
        for (int i = 0; i < nCount; ++i)
            values.push_back(accExcuteAccumulater(a.at(1).c_str(), 1));
        std::ofstream out(a.at(3), std::ios::binary);
        // The values go out as raw 32-bit integers, which the parent reads back by the same
        // layout: 10000 steps make 40000 bytes.
        out.write(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(int32_t));
        return out ? 0 : 2;
    }
    if (mode == "write") { // name, size, text: exit 10 when created, 11 when found
        bool bCreated = false;
        int nSize = atoi(a.at(2).c_str());
        char* p = static_cast<char*>(manager.GetNamedObject(a.at(1).c_str(), nSize, &bCreated));
        if (!p)
            return 2;
        // Cuts the text to the object's size and keeps the closing zero inside it, so a text that
        // is too long cannot run into the next object.
        snprintf(p, nSize, "%s", a.at(3).c_str());
        return bCreated ? 10 : 11;
    }
    if (mode == "read") { // name, size, text: exit 0 when the object holds it
        int nSize = 0;
        const char* p = static_cast<const char*>(manager.FindNamedObject(a.at(1).c_str(), &nSize));
        // All three must hold: the object exists, its size is exactly the one asked for, and its
        // text up to the first zero is equal. The helper only looks here and never creates the
        // object.
        return p && nSize == atoi(a.at(2).c_str()) && a.at(3) == p ? 0 : 1;
    }
    if (mode == "race") { // name: all first users of a fresh block at once
        waitForGo();
        // Held over both the lookup and the increment. The counter is a plain integer, so without
        // the lock two helpers could read the same value and one count would be lost.
        chGlobalLock lock;
        bool bCreated = false;
        int32_t* p = static_cast<int32_t*>(manager.GetNamedObject(a.at(1).c_str(), 4, &bCreated));
        if (p)
            ++*p;
        lock.Unlock();
        return !p ? 2 : bCreated ? 10 : 11;
    }
    return 99;
}

// Turns the executable into a helper before main runs: the constructor of the static object below
// sees the variable, runs the mode and leaves by _exit, so no test is started in the child.
// Without the variable it does nothing and the tests run as usual.
struct HelperMode {
    HelperMode() {
        if (const char* lpszSpec = getenv("KIVSHARE_HELPER"))
            _exit(runHelper(splitSpec(lpszSpec)));
    }
} s_helperMode;

// ---------------------------------------------------------------------------
// Parent side

// This suite again as a helper process (through the emulator in a cross
// build); its stdout says when it holds its lock, its stdin says go.
struct Helper {
    ChildProcess child;
    int fdIn = -1;

    ~Helper() {
        if (fdIn >= 0)
            close(fdIn);
    }

    void start(const std::string& spec) {
        int in[2];
        ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
        ChildOptions options;
        options.bCaptureStdout = true;
        options.nStdinFd = in[0];
        options.env.push_back({"KIVSHARE_HELPER", spec});
        bool bStarted = child.start(TargetCommand("/proc/self/exe", {"test_share"}), options);
        close(in[0]);
        fdIn = in[1];
        ASSERT_TRUE(bStarted);
    }

    // True when the helper said it holds its lock.
    bool waitReady() {
        std::string sLine;
        return child.readLine(sLine, 20000) && sLine == "L";
    }

    // The byte stays in the pipe until it is read, so this may be called before the helper has
    // reached waitForGo.
    void go() {
        char c = 'g';
        ASSERT_EQ(1, write(fdIn, &c, 1));
    }

    // The exit code, or -1 when it did not end in time (it is killed with
    // the helper).
    int exitCode(int nTimeoutMs = 60000) { return child.wait(nTimeoutMs); }

    void killNow() { child.kill(); }
};

// Fits only the modes that end by themselves, such as read and write. Modes that wait for go() or
// hold a lock would run into the timeout and give -1.
int runHelperToEnd(const std::string& spec) {
    Helper h;
    h.start(spec);
    return h.exitCode();
}

// A private root whose block is removed at the end, so no state leaks.
class Share : public testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the test's root is still in force and it
    // is that root's block that goes.
    void TearDown() override { kivShareRemoveBlock(); }
    chNamedObjectManager& manager() { return chNamedObjectManager::GetSystemManager(); }
    PhoneRoot root;
};

// Maps the current root's block as a foreign process would, to damage it.
struct RawBlock {
    // Opens the block by its name, past the manager and its checks. O_CREAT may leave an empty
    // block, which map() cannot map, so the tests let a helper write a real block first.
    explicit RawBlock() {
        char szName[64];
        EXPECT_TRUE(kivShareBlockName(szName, sizeof szName));
        name = szName;
        fd = shm_open(szName, O_RDWR | O_CREAT, 0600);
        EXPECT_GE(fd, 0);
    }
    ~RawBlock() {
        if (p)
            munmap(p, size);
        if (fd >= 0)
            close(fd);
    }
    // The length is taken from the block as it is now and kept for munmap, which needs the same
    // length even if the block was shrunk in between. The mapping is shared, so what is written
    // through it is seen by every process that maps the block.
    kivShareBlockHead* map() {
        struct stat st;
        fstat(fd, &st);
        size = st.st_size;
        p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        return p == MAP_FAILED ? nullptr : static_cast<kivShareBlockHead*>(p);
    }
    std::string name;
    int fd = -1;
    void* p = nullptr;
    size_t size = 0;
};

// Whether the kernel frees a dead holder's lock (qemu-user does not).
bool robustLocksWork() {
    // Process number 0 asks about the calling thread. Only whether the system knows the call
    // matters; the head and the length it returns are not used.
    void* pHead = nullptr;
    size_t nLength = 0;
    return syscall(SYS_get_robust_list, 0, &pHead, &nLength) == 0;
}

// Looks for a part of a report, for messages that end in values a test does not want to fix, such
// as the bytes left. The mutex is held for the whole search because other threads may add records.
bool anyReportContains(const TraceCapture& trace, const std::string& text) {
    std::lock_guard<std::mutex> g(trace.mutex);
    for (const auto& r : trace.records)
        if (r.text.find(text) != std::string::npos)
            return true;
    return false;
}

// Reports other than the once-per-process notice that the system has no
// robust locks (qemu-user), which the first mapping of a block may add.
size_t reportsBesidesRobustNotice(const TraceCapture& trace) {
    std::lock_guard<std::mutex> g(trace.mutex);
    size_t n = 0;
    for (const auto& r : trace.records)
        if (r.text.find("no robust locks on this system") == std::string::npos)
            n++;
    return n;
}

// ---------------------------------------------------------------------------
// Named objects

TEST_F(Share, ObjectIsSharedBetweenProcesses) {
    bool bCreated = false;
    char* p = static_cast<char*>(manager().GetNamedObject("romTranStat", 32, &bCreated));
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(bCreated);
    EXPECT_EQ(std::string(32, '\0'), std::string(p, 32)); // zero-filled
    strcpy(p, "connecting");

    EXPECT_EQ(0, runHelperToEnd("read|romTranStat|32|connecting"));
    // Code 10 means this helper made romTranInfo, and 11 on the next line means it found the
    // object the parent had made. The parent then reads the first by name and the second through
    // the pointer it already had.
    EXPECT_EQ(10, runHelperToEnd("write|romTranInfo|256|server crashed"));
    EXPECT_EQ(11, runHelperToEnd("write|romTranStat|32|failed"));

    int nSize = 0;
    const char* pInfo = static_cast<const char*>(manager().FindNamedObject("romTranInfo", &nSize));
    ASSERT_NE(nullptr, pInfo);
    EXPECT_EQ(256, nSize);
    EXPECT_STREQ("server crashed", pInfo);
    EXPECT_STREQ("failed", p);

    // Found again: the same bytes, not created.
    EXPECT_EQ(p, manager().GetNamedObject("romTranStat", 32, &bCreated));
    EXPECT_FALSE(bCreated);
    EXPECT_EQ(nullptr, manager().FindNamedObject("romFileSize", &nSize));
    // The failed search has set the size to 0; it still held 256 from the search for romTranInfo.
    EXPECT_EQ(0, nSize);
}

TEST_F(Share, BadRequestsAreRefusedAndReported) {
    // Gives the two size cases something to clash with: an object keeps the size it was made with,
    // so 81 and 16 are both refused, the smaller one too.
    ASSERT_NE(nullptr, manager().GetNamedObject("networkInfo", 80));
    // The two sides of the name limit: 31 characters are accepted and 32 are refused, not cut
    // short.
    const std::string s31(31, 'n'), s32(32, 'n');
    const struct {
        const char* name;
        int size;
        std::string report; // "" when accepted
    } cases[] = {
        {s31.c_str(), 8, ""},
        {s32.c_str(), 8, "named object name longer than 31 characters: " + s32},
        {"", 8, "named object name is empty"},
        {nullptr, 8, "named object name is empty"},
        {"networkInfo", 81, "named object networkInfo: size 81 does not match its size 80"},
        {"networkInfo", 16, "named object networkInfo: size 16 does not match its size 80"},
        {"empty", 0, "named object empty: size 0 is below 1"},
        {"negative", -4, "named object negative: size -4 is below 1"},
        {"huge", INT_MAX, "named object space full: huge needs 2147483647 bytes, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        // A new capture for each case, so a report from an earlier one cannot satisfy this one,
        // and the accepted case can demand that there is no report.
        TraceCapture trace;
        void* p = manager().GetNamedObject(c.name, c.size);
        if (c.report.empty()) {
            EXPECT_NE(nullptr, p);
            EXPECT_EQ(0u, trace.count());
        } else {
            EXPECT_EQ(nullptr, p);
            EXPECT_TRUE(anyReportContains(trace, c.report));
        }
    }
    // Searching checks the name's length as well, and reports it in the same words as creating
    // does.
    TraceCapture trace;
    EXPECT_EQ(nullptr, manager().FindNamedObject(s32.c_str()));
    EXPECT_TRUE(trace.contains("named object name longer than 31 characters: " + s32));
}

TEST_F(Share, FullTableAndFullSpaceNeverOverflow) {
    // Fill the table with objects that each carry their own pattern.
    const int nObjects = chNamedObjectManager::MAX_OBJECTS;
    const int nBig = chNamedObjectManager::OBJECT_SPACE / nObjects; // fills the space exactly
    std::vector<unsigned char*> objects;
    for (int i = 0; i < nObjects; ++i) {
        std::string name = "obj" + std::to_string(i);
        auto* p = static_cast<unsigned char*>(manager().GetNamedObject(name.c_str(), nBig));
        ASSERT_NE(nullptr, p) << name;
        // With 256 objects each pattern from 0 to 255 is used once, so a write that strays into a
        // neighbour changes bytes the check below will notice.
        memset(p, i & 0xFF, nBig);
        objects.push_back(p);
    }
    {
        TraceCapture trace;
        // The space is used up too if it divides evenly by the number of objects, yet the report
        // expected is the one about the table: that limit is tested first.
        EXPECT_EQ(nullptr, manager().GetNamedObject("one-too-many", 1));
        EXPECT_TRUE(trace.contains("named object table full (256 objects): one-too-many"));
    }
    // Checked only after every object has been written and one more has been refused. Checking
    // inside the first loop would miss damage done by later objects.
    for (int i = 0; i < nObjects; ++i)
        ASSERT_EQ(std::string(nBig, static_cast<char>(i & 0xFF)),
                  std::string(reinterpret_cast<char*>(objects[i]), nBig)) << i;
    EXPECT_EQ(nObjects, manager().GetNamedObjectCount());
}

TEST_F(Share, FullSpaceIsRefused) {
    const int nSpace = chNamedObjectManager::OBJECT_SPACE;
    // Leaves exactly 16 bytes, so 17 must be refused and 16 must still fit. The refused request
    // must not use up any of the space.
    auto* pFirst = static_cast<unsigned char*>(manager().GetNamedObject("first", nSpace - 16));
    ASSERT_NE(nullptr, pFirst);
    memset(pFirst, 0xA5, nSpace - 16);
    TraceCapture trace;
    EXPECT_EQ(nullptr, manager().GetNamedObject("second", 17));
    EXPECT_TRUE(trace.contains("named object space full: second needs 17 bytes, 16 left"));
    auto* pLast = static_cast<unsigned char*>(manager().GetNamedObject("last", 16));
    ASSERT_NE(nullptr, pLast);
    // The last object starts right behind the first, with no gap or header between them, and ends
    // at the very end of the space.
    EXPECT_EQ(pFirst + nSpace - 16, pLast);
    memset(pLast, 0x5A, 16);
    // The last byte of the first object: its size is nSpace - 16, so its highest index is nSpace -
    // 17. Filling the neighbour must not have touched it.
    EXPECT_EQ(0xA5, pFirst[nSpace - 17]);
}

TEST_F(Share, ObjectsAreListedInCreationOrder) {
    manager().GetNamedObject("romServerID", 12);
    char* p = static_cast<char*>(manager().GetNamedObject("romRecvSize", 12));
    strcpy(p, "1024");
    ASSERT_EQ(2, manager().GetNamedObjectCount());
    chNamedObjectInfo info;
    // Positions count from 0 in the order of creation. With two objects, 0 and 1 are valid, and
    // both 2 and -1 must be refused.
    ASSERT_TRUE(manager().GetNamedObjectAt(1, info));
    EXPECT_STREQ("romRecvSize", info.szName);
    EXPECT_EQ(12, info.nSize);
    EXPECT_STREQ("1024", static_cast<const char*>(info.pData));
    EXPECT_TRUE(manager().GetNamedObjectAt(0, info));
    EXPECT_STREQ("romServerID", info.szName);
    EXPECT_FALSE(manager().GetNamedObjectAt(2, info));
    EXPECT_FALSE(manager().GetNamedObjectAt(-1, info));
}

TEST_F(Share, RootsNeverMeetAndRemovalStartsAfresh) {
    ASSERT_NE(nullptr, manager().GetNamedObject("inFirstRoot", 4));
    {
        // Puts another root in force until the end of this scope. The same calls then work on
        // another block, so removing that one must leave the first root's object in place.
        PhoneRoot other;
        EXPECT_EQ(nullptr, chNamedObjectManager::GetSystemManager().FindNamedObject("inFirstRoot"));
        EXPECT_NE(nullptr, chNamedObjectManager::GetSystemManager().GetNamedObject("inOtherRoot", 4));
        EXPECT_TRUE(kivShareRemoveBlock());
    }
    EXPECT_NE(nullptr, manager().FindNamedObject("inFirstRoot"));
    EXPECT_EQ(nullptr, manager().FindNamedObject("inOtherRoot"));

    // The same folder spelt another way is the same root.
    char szName[64], szOther[64];
    ASSERT_TRUE(kivShareBlockName(szName, sizeof szName));
    // Adds "/.//" to the path, which names the same folder. The block's name must come from the
    // folder and not from the text, or two programs that spell the root differently would not
    // share anything.
    setenv("PHONEBASE_ROOT", (root.root + "/.//").c_str(), 1);
    ASSERT_TRUE(kivShareBlockName(szOther, sizeof szOther));
    EXPECT_STREQ(szName, szOther);
    EXPECT_NE(nullptr, manager().FindNamedObject("inFirstRoot"));
    setenv("PHONEBASE_ROOT", root.root.c_str(), 1);

    EXPECT_TRUE(kivShareRemoveBlock());
    EXPECT_FALSE(kivShareRemoveBlock()); // nothing left to remove
    // The search works on a new, empty block, so what was in the removed one is gone.
    EXPECT_EQ(nullptr, manager().FindNamedObject("inFirstRoot"));
}

// A power cut while the root's secret was made leaves the maker's
// temporary, and nobody makes the secret twice: the next maker removes it.
TEST_F(Share, SecretMakerCutBeforeItsTemporaryWentLeavesNothing) {
    const std::string sSecret = root.root + "/.kivrt-secret";
    struct stat st;
    ASSERT_NE(0, stat(sSecret.c_str(), &st)) << "the secret was made before the test";
    // Process 1 lives: after a boot the id in the name means nothing.
    const std::string sLeftover = sSecret + ".1-Ab12Cd";
    std::ofstream(sLeftover) << "0123456789abcdef";
    char szName[64];
    ASSERT_TRUE(kivShareBlockName(szName, sizeof szName));
    EXPECT_EQ(0, stat(sSecret.c_str(), &st));
    EXPECT_NE(0, stat(sLeftover.c_str(), &st)) << "the cut maker's temporary stayed";
}

// ---------------------------------------------------------------------------
// Creating and opening the block

TEST_F(Share, FirstProcessesRacingCreateTheBlockOnce) {
    const int nHelpers = 8;
    // Sized once and never grown: a copied Helper would have the same pid and descriptors as the
    // first, and both destructors would close and kill them.
    std::vector<Helper> helpers(nHelpers);
    for (auto& h : helpers)
        h.start("race|race");
    // Sent only when all helpers have been started. This process has not used the block so far, so
    // the helpers really compete to create it.
    for (auto& h : helpers)
        h.go();
    int nCreated = 0;
    for (auto& h : helpers) {
        int code = h.exitCode();
        EXPECT_TRUE(code == 10 || code == 11) << code;
        nCreated += code == 10;
    }
    EXPECT_EQ(1, nCreated);
    const int32_t* p = static_cast<const int32_t*>(manager().FindNamedObject("race"));
    ASSERT_NE(nullptr, p);
    // Eight helpers each added 1 to an object that starts at zero. A block set up twice, or a lost
    // increment, would give less than 8.
    EXPECT_EQ(nHelpers, *p);
}

TEST_F(Share, BlockOfAnotherLayoutIsRefused) {
    // A block made by a helper, then altered before this process maps it.
    ASSERT_EQ(10, runHelperToEnd("write|mark|8|x"));
    // Each case changes the header of a good block in one way and gives the start of the report it
    // must cause. The shrinking case is the last one, since the bytes it cuts off cannot be put
    // back and the block is removed only after the loop.
    const struct {
        uint32_t magic, version;
        bool shrink; // to 4096 bytes
        std::string report;
    } cases[] = {
        {KIV_SHARE_MAGIC, 2, false, "layout version 2 ("},
        {0x12345678, KIV_SHARE_VERSION, false, "not a block of this runtime (magic 12345678, "},
        {KIV_SHARE_MAGIC, 7, true, "layout version 7 (4096 bytes), this runtime needs version 1 ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        {
            RawBlock raw;
            kivShareBlockHead* head = raw.map();
            ASSERT_NE(nullptr, head);
            // Kept so the header can be put back and the helper can show that the refusal changed
            // nothing else in the block.
            uint32_t magic = head->nMagic, version = head->nVersion;
            head->nMagic = c.magic;
            head->nVersion = c.version;
            if (c.shrink) {
                ASSERT_EQ(0, ftruncate(raw.fd, 4096));
            }
            TraceCapture trace;
            chNamedObjectManager& m = chNamedObjectManager::GetSystemManager();
            // Asked anew in every case: the second must be refused for its own reason, so an
            // earlier refusal must not simply be remembered.
            EXPECT_FALSE(m.IsValid());
            EXPECT_EQ(nullptr, m.GetNamedObject("mark", 8));
            EXPECT_TRUE(anyReportContains(trace, "shared block " + raw.name + ": " + c.report));
            // The global lock cannot be taken either while the block is refused.
            EXPECT_FALSE(chNamedObjectManager::GetGlobalMutex().Lock(0));
            if (c.shrink)
                continue; // no way back: the next case starts from a new block
            head->nMagic = magic;
            head->nVersion = version;
        }
        // Code 0 means the object is still there with its 8 bytes and its text, so the refused
        // block was neither set up again nor cleared.
        EXPECT_EQ(0, runHelperToEnd("read|mark|8|x")); // the block was left alone
    }
    // After removal the next user starts afresh.
    kivShareRemoveBlock();
    EXPECT_TRUE(manager().IsValid());
    EXPECT_EQ(nullptr, manager().FindNamedObject("mark"));
}

TEST_F(Share, CreatorThatDiedHalfWayIsTakenOver) {
    ASSERT_EQ(10, runHelperToEnd("write|mark|8|x"));
    pid_t dead = -1;
    {
        ChildProcess gone;
        ASSERT_TRUE(gone.startForked([] { return 0; }));
        dead = gone.pid();
        ASSERT_EQ(0, gone.wait(10000));
    }
    {
        RawBlock raw;
        kivShareBlockHead* head = raw.map();
        ASSERT_NE(nullptr, head);
        head->nMagic = 0; // half-written
        head->nInitState = static_cast<uint32_t>(dead);
    }
    TraceCapture trace;
    bool bCreated = false;
    EXPECT_NE(nullptr, manager().GetNamedObject("mark", 8, &bCreated));
    EXPECT_TRUE(bCreated); // initialised afresh
    for (const auto& r : trace.records) // no check fails (qemu may warn about robust locks)
        EXPECT_NE(r.kind, KIV_TRACE_ERROR) << r.text;
}

// A thread maps the root while another process is still creating its block,
// and the process forks meanwhile: the child maps the root too, rather than
// waiting for good on the lock the mapping thread held at the fork.
TEST_F(Share, AChildForkedWhileAThreadMapsTheRootMapsItToo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "this sanitizer's allocator takes no lock around fork";
#endif
    ASSERT_EQ(10, runHelperToEnd("write|mark|8|x"));
    ChildProcess creator; // still creating the block, as far as anyone can tell
    ASSERT_TRUE(creator.startForked([] {
        pause();
        return 0;
    }));
    {
        RawBlock raw;
        kivShareBlockHead* head = raw.map();
        ASSERT_NE(nullptr, head);
        head->nMagic = 0;
        head->nInitState = static_cast<uint32_t>(creator.pid());
    }
    std::thread mapper([this] { manager().GetNamedObject("mark", 8); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // it waits for the creator
    std::thread ender([&creator] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        creator.kill(); // the block is taken over now
    });
    ChildProcess child;
    bool bStarted = child.startForked([this] { return manager().GetNamedObject("mark", 8) != nullptr ? 0 : 1; });
    int nStatus = bStarted ? child.wait(10000) : -2;
    mapper.join();
    ender.join();
    EXPECT_EQ(0, nStatus) << "-1: the child still waited after 10 s";
}

// ---------------------------------------------------------------------------
// Locks

TEST_F(Share, HolderKilledWithGlobalLockFreesIt) {
    if (!robustLocksWork())
        GTEST_SKIP() << "no robust futex list on this system (qemu-user); the phone's kernel has one";
    Helper h;
    h.start("hold-global|held");
    ASSERT_TRUE(h.waitReady());
    chMutex& global = chNamedObjectManager::GetGlobalMutex();
    // Tries at once and then with a short wait. Both must fail while the helper lives, and the
    // second must come back when its time is up.
    EXPECT_FALSE(global.Lock(0));
    EXPECT_FALSE(global.Lock(50));
    h.killNow();

    TraceCapture trace;
    // The kernel hands over the dead holder's lock, so this succeeds, and the recovery is reported
    // once. The object table can be used right away while the lock is held.
    ASSERT_TRUE(global.Lock(10000));
    EXPECT_TRUE(trace.contains("global named-object lock: its holder died; lock recovered"));
    // The table it guarded is whole: the holder's object, and new ones.
    const char* p = static_cast<const char*>(manager().FindNamedObject("held"));
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("alive", p);
    EXPECT_NE(nullptr, manager().GetNamedObject("after", 4));
    global.Unlock();

    // From here on the lock must behave like any other: taking it again gives no second report
    // about the dead holder.
    trace.clear();
    EXPECT_EQ(0, runHelperToEnd("read|held|16|alive"));
    ASSERT_TRUE(global.Lock(10000));
    global.Unlock();
    EXPECT_EQ(0u, trace.count());
}

TEST_F(Share, HolderKilledWithNamedMutexFreesIt) {
    if (!robustLocksWork())
        GTEST_SKIP() << "no robust futex list on this system (qemu-user); the phone's kernel has one";
    Helper h;
    h.start("hold-mutex|contactManager");
    ASSERT_TRUE(h.waitReady());
    chMutex mutex;
    ASSERT_TRUE(mutex.OpenMutex("contactManager"));
    // The holder is another process, so the handle opened here by name must refer to the same
    // lock, both without waiting and with a short wait.
    EXPECT_FALSE(mutex.Lock(0));
    EXPECT_FALSE(mutex.Lock(50));
    chMutex other; // another name is another lock
    ASSERT_TRUE(other.OpenMutex("callManager"));
    EXPECT_TRUE(other.Lock(0));
    other.Unlock();
    h.killNow();

    TraceCapture trace;
    ASSERT_TRUE(mutex.Lock(10000));
    EXPECT_TRUE(trace.contains("named mutex contactManager: its holder died; lock recovered"));
    mutex.Unlock();
    {
        chTempMutex temp("contactManager");
        EXPECT_TRUE(temp.IsLocked());
    }
    EXPECT_TRUE(mutex.Lock(0)); // released by the guard
    mutex.Unlock();
}

TEST_F(Share, NamedMutexExcludesOtherThreadsAndRecurses) {
    chTempMutex temp("callManager");
    ASSERT_TRUE(temp.IsLocked());
    // A second object for the same name. That it can lock shows that the recursion goes by thread
    // and name, not by the chMutex used. Its Unlock gives back only its own level, so the lock
    // stays with temp.
    chMutex again;
    ASSERT_TRUE(again.OpenMutex("callManager"));
    EXPECT_TRUE(again.Lock(0)); // the holding thread may lock again
    again.Unlock();
    // Starts as true so that the check below passes only if the thread really ran and was refused.
    // The join comes before the check, so the two threads never touch the flag at once.
    bool bOtherGot = true;
    std::thread([&] {
        chMutex m;
        m.OpenMutex("callManager");
        bOtherGot = m.Lock(20);
    }).join();
    EXPECT_FALSE(bOtherGot);
    temp.Unlock();
    EXPECT_FALSE(temp.IsLocked());
    std::thread([&] {
        chMutex m;
        m.OpenMutex("callManager");
        bOtherGot = m.Lock(1000);
        // The thread gives the lock back before it ends, so no lock is left with a thread that is
        // gone.
        if (bOtherGot)
            m.Unlock();
    }).join();
    EXPECT_TRUE(bOtherGot);
}

TEST_F(Share, MutexNamesAndStatesAreChecked) {
    TraceCapture trace;
    chMutex m;
    EXPECT_FALSE(m.OpenMutex(std::string(32, 'm').c_str()));
    EXPECT_TRUE(trace.contains("mutex name longer than 31 characters: " + std::string(32, 'm')));
    EXPECT_FALSE(m.Lock(0)); // a failed open leaves it closed, not the global lock
    EXPECT_TRUE(trace.checked("chMutex is open"));

    // Fills the table with 64 names. Each chMutex is gone after its round, yet its name keeps its
    // place. The name refused above has used up none, or the last round would fail.
    for (int i = 0; i < chNamedObjectManager::MAX_MUTEXES; ++i) {
        chMutex each;
        ASSERT_TRUE(each.OpenMutex(("m" + std::to_string(i)).c_str()));
    }
    trace.clear();
    EXPECT_FALSE(m.OpenMutex("oneMore"));
    EXPECT_TRUE(trace.contains("named mutex table full (64 mutexes): oneMore"));
    // The object whose opening failed can be used again, and a full table stops only new names.
    EXPECT_TRUE(m.OpenMutex("m7")); // existing names still open
    EXPECT_TRUE(m.Lock(0));
    m.Unlock();
    m.CloseMutex();
    EXPECT_FALSE(m.Lock(0));
}

TEST_F(Share, GlobalLockGuardCopesWithAFailedLock) {
    Helper h;
    h.start("hold-global");
    ASSERT_TRUE(h.waitReady());
    TraceCapture trace;
    {
        // Both guards fail while the helper holds the lock, one at once and one after its wait.
        // Their destructors run at the end of this scope and must not release what they never got;
        // the check for "unlock failed" comes after that for this reason.
        chGlobalLock tried(0), waited(50);
        EXPECT_FALSE(tried.IsLocked());
        EXPECT_FALSE(waited.IsLocked());
        waited.Unlock(); // nothing to release
    }
    EXPECT_FALSE(anyReportContains(trace, "unlock failed"));
    h.killNow();
    {
        // The first root's lock is not taken again after the kill, so this test does not need
        // robust locks and can run under the emulator as well.
        PhoneRoot other; // a root of its own: its lock is free
        chGlobalLock lock;
        EXPECT_TRUE(lock.IsLocked());
        lock.Unlock();
        EXPECT_FALSE(lock.IsLocked());
        kivShareRemoveBlock();
    }
    EXPECT_EQ(0u, reportsBesidesRobustNotice(trace));
}

// The global lock is released in the root it was taken in, even when
// PHONEBASE_ROOT changed while it was held.
TEST_F(Share, GlobalLockIsReleasedInTheRootItWasTakenIn) {
    TraceCapture trace;
    chMutex& global = chNamedObjectManager::GetGlobalMutex();
    // Two levels in the first root, then one in the other root. The three unlocks below must undo
    // them in reverse: first the other root's level, then the two of the first root.
    ASSERT_TRUE(global.Lock(-1));
    ASSERT_TRUE(global.Lock(0)); // recursion
    {
        PhoneRoot other;
        ASSERT_TRUE(global.Lock(0)); // the other root's lock, innermost
        bool bOtherRootHeld = false;
        // Asked from another thread, because this one could simply lock again and would learn
        // nothing.
        std::thread([&] { bOtherRootHeld = !global.Lock(0); }).join();
        EXPECT_TRUE(bOtherRootHeld); // held by this thread
        global.Unlock();
        global.Unlock();
        global.Unlock(); // both of the first root, while the other is in force
        bool bOtherGot = false;
        // The first of the three unlocks must have freed this root's lock, although all three were
        // called on the same object.
        std::thread([&] {
            bOtherGot = global.Lock(0);
            if (bOtherGot)
                global.Unlock();
        }).join();
        EXPECT_TRUE(bOtherGot);
        kivShareRemoveBlock();
    }
    bool bFirstGot = false;
    // The first root is in force again here. If one of its two levels had been missed, or taken
    // from the other root, this thread would be refused.
    std::thread([&] {
        bFirstGot = global.Lock(0);
        if (bFirstGot)
            global.Unlock();
    }).join();
    EXPECT_TRUE(bFirstGot);
    EXPECT_FALSE(anyReportContains(trace, "unlock failed"));
}

// Threads that find and create objects at once agree on every object, and
// a name found once is found again without the lock.
TEST_F(Share, ThreadsFindingAndCreatingObjectsAgree) {
    const int kThreads = 8, kNames = 24;
    std::vector<std::vector<void*>> seen(kThreads, std::vector<void*>(kNames));
    std::atomic<int> disagreements{0}; // a flag in seen[] would be overwritten
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (int i = 0; i < kNames; ++i) {
                    // Each thread starts at another name: thread 3 begins with shared3 and comes
                    // round to shared0 after shared23. So threads create some names while others
                    // are already searching for them.
                    std::string name = "shared" + std::to_string((i + t) % kNames);
                    void* p = manager().GetNamedObject(name.c_str(), 8);
                    void* q = manager().FindNamedObject(name.c_str());
                    if (p == nullptr || p != q)
                        ++disagreements;
                    // Each thread writes only to its own row, so this needs no lock; the rows are
                    // compared after all threads have been joined.
                    seen[t][(i + t) % kNames] = p;
                }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(disagreements, 0);
    // Exactly 24 objects: no name was entered twice, however the threads met.
    EXPECT_EQ(manager().GetNamedObjectCount(), kNames);
    for (int i = 0; i < kNames; ++i)
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_NE(seen[t][i], nullptr);
            EXPECT_EQ(seen[t][i], seen[0][i]);
        }
    TraceCapture trace;
    EXPECT_EQ(nullptr, manager().GetNamedObject("shared0", 16)); // the size still counts
    EXPECT_TRUE(anyReportContains(trace, "named object shared0: size 16 does not match its size 8"));
}

// The root is kept per thread and looked up again whenever the environment
// changed: every kind of change is seen, by this thread and by others.
TEST_F(Share, RootFollowsEveryChangeOfTheEnvironment) {
    std::string sFirst = root.root;
    EXPECT_EQ(sFirst, kivPhoneRoot());
    ASSERT_NE(nullptr, manager().GetNamedObject("inFirst", 4));
    std::string sSeenByThread;
    // Starts a new thread for each question, so the answer cannot come from a root that an earlier
    // thread had kept. The join makes the string ready to read.
    auto rootInThread = [&] { std::thread([&] { sSeenByThread = kivPhoneRoot(); }).join(); return sSeenByThread; };
    EXPECT_EQ(sFirst, rootInThread());

    setenv("PHONEBASE_ROOT", (sFirst + "/.").c_str(), 1); // another text, same folder
    // The root is returned just as it was written, while the block is still found by the folder it
    // names.
    EXPECT_EQ(sFirst + "/.", kivPhoneRoot());
    EXPECT_NE(nullptr, manager().FindNamedObject("inFirst"));
    unsetenv("PHONEBASE_ROOT");
    EXPECT_STREQ("", kivPhoneRoot());
    EXPECT_EQ("", rootInThread());
    setenv("PB_TEST_OTHER_VARIABLE", "1", 1); // the environment grows while the root is unset
    setenv("PHONEBASE_ROOT", sFirst.c_str(), 1);
    EXPECT_EQ(sFirst, kivPhoneRoot());
    EXPECT_EQ(sFirst, rootInThread());
    unsetenv("PB_TEST_OTHER_VARIABLE"); // entries before the root's move down
    EXPECT_EQ(sFirst, kivPhoneRoot());
    EXPECT_NE(nullptr, manager().FindNamedObject("inFirst"));
    {
        PhoneRoot other;
        EXPECT_EQ(other.root, kivPhoneRoot());
        EXPECT_EQ(nullptr, manager().FindNamedObject("inFirst"));
        kivShareRemoveBlock();
    }
    // The scope's end has put the first root back, and this too must be noticed without any call
    // to say so.
    EXPECT_EQ(sFirst, kivPhoneRoot());
}

// ---------------------------------------------------------------------------
// Users of one root

std::string blockFile() {
    // On Linux a shared memory object appears as a file in /dev/shm. The block's name already
    // starts with a slash, so the two parts are simply joined.
    char szName[64];
    EXPECT_TRUE(kivShareBlockName(szName, sizeof szName));
    return std::string("/dev/shm") + szName;
}

TEST_F(Share, OneBlockForEveryUserWhoSharesTheRoot) {
    if (!otherUsersAvailable())
        GTEST_SKIP() << "switching users needs root";
    ASSERT_EQ(0, chown(root.root.c_str(), 0, kTestGroup));
    // Full access for the owner and the group and none for others. The block must follow this, so
    // members of the group get in and the outsider does not.
    ASSERT_EQ(0, chmod(root.root.c_str(), 0770));
    // A member of the root's group makes the block (this process has not
    // mapped it yet), an object and a counter.
    ASSERT_EQ(0, runAsUser(kTestUserA, kTestGroup, {}, [] {
        char* p = static_cast<char*>(chNamedObjectManager::GetSystemManager().GetNamedObject("fromA", 16));
        if (p == nullptr)
            return 2;
        strcpy(p, "hello");
        return accCreateAccumulater("accmulateRTP-Port", 9999, 10000, 10010) ? 0 : 3;
    }));
    // Another member, by a supplementary group, draws from the same counter;
    // a user outside the group is kept out. (Both before this process maps
    // the block, so each child opens it itself.)
    EXPECT_EQ(0, runAsUser(kTestUserB, kTestOutsiderGroup, {kTestGroup},
                           [] { return accExcuteAccumulater("accmulateRTP-Port", 1) == 10000 ? 0 : 1; }));
    EXPECT_EQ(0, runAsUser(kTestOutsider, kTestOutsiderGroup, {}, [] {
        // The outsider must be refused with a report, not given a block of his own without a word.
        TraceCapture refused;
        return !chNamedObjectManager::GetSystemManager().IsValid() && refused.count() > 0 ? 0 : 1;
    }));
    struct stat st;
    ASSERT_EQ(0, stat(blockFile().c_str(), &st));
    // The block belongs to the user who made it, but its group is the folder's. The mode is the
    // folder's without the execute bits: 0770 becomes 0660.
    EXPECT_EQ(kTestUserA, st.st_uid);
    EXPECT_EQ(kTestGroup, st.st_gid); // the root folder's group and mode
    EXPECT_EQ(0660u, st.st_mode & 0777);

    TraceCapture trace;
    const char* p = static_cast<const char*>(manager().FindNamedObject("fromA"));
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("hello", p);
    // The third step in the sequence of three users: the counter was set to 9999, user B drew
    // 10000, and this process gets 10001.
    EXPECT_EQ(10001, accExcuteAccumulater("accmulateRTP-Port", 1));
    EXPECT_EQ(0u, reportsBesidesRobustNotice(trace));
}

TEST_F(Share, RootSharedAfterItsSecretWasMadeLetsItsGroupIn) {
    if (!otherUsersAvailable())
        GTEST_SKIP() << "switching users needs root";
    // The owner's programs run while the root is still its own (the secret
    // is made then); then it is shared, as the README shows, and the machine
    // restarts (no block).
    ASSERT_EQ(0, chmod(root.root.c_str(), 0700));
    ASSERT_EQ(0, runAsUser(0, 0, {}, [] {
        bool bValid = chNamedObjectManager::GetSystemManager().IsValid();
        return bValid && kivShareRemoveBlock() ? 0 : 1;
    }));
    ASSERT_EQ(0, chown(root.root.c_str(), 0, kTestGroup));
    ASSERT_EQ(0, chmod(root.root.c_str(), 02770));
    // The owner's next program; then a program of a member of the group
    // (a fresh one: a fork would inherit what this process read).
    EXPECT_TRUE(manager().IsValid());
    const TargetCommand self("/proc/self/exe", {"test_share"}); // through qemu-user in a cross build
    EXPECT_EQ(10, runAsUser(kTestUserA, kTestGroup, {}, [&self] {
        setenv("KIVSHARE_HELPER", "write|fromA|16|hello", 1);
        self.exec();
        return 95;
    }));
    struct stat st;
    ASSERT_EQ(0, stat((root.root + "/.kivrt-secret").c_str(), &st));
    EXPECT_EQ(kTestGroup, st.st_gid);
    EXPECT_EQ(0660u, st.st_mode & 0777);
    EXPECT_NE(nullptr, manager().FindNamedObject("fromA"));
}

TEST_F(Share, RootWritableByOthersIsSharedByEveryone) {
    if (!otherUsersAvailable())
        GTEST_SKIP() << "switching users needs root";
    ASSERT_EQ(0, chmod(root.root.c_str(), 0777));
    EXPECT_EQ(0, runAsUser(kTestOutsider, kTestOutsiderGroup, {},
                           [] { return accCreateAccumulater("accmulateCallID", 0, 0, 100) ? 0 : 1; }));
    struct stat st;
    ASSERT_EQ(0, stat(blockFile().c_str(), &st));
    // The same rule as for the group: a folder open to all with 0777 gives a block with 0666, so
    // root can use the counter that the outsider made.
    EXPECT_EQ(0666u, st.st_mode & 0777);
    EXPECT_EQ(1, accExcuteAccumulater("accmulateCallID", 1));
}

TEST_F(Share, BlockOfAUserWhoDoesNotShareTheRootIsRefused) {
    if (!otherUsersAvailable())
        GTEST_SKIP() << "switching users needs root";
    // The root is root's alone (0700); an outsider plants a block under its name.
    ASSERT_EQ(0, chmod(root.root.c_str(), 0700));
    std::string sName = blockFile().substr(strlen("/dev/shm"));
    ASSERT_EQ(0, runAsUser(kTestOutsider, kTestOutsiderGroup, {}, [&] {
        int fd = shm_open(sName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        return fd >= 0 && ftruncate(fd, 4096) == 0 ? 0 : 1;
    }));
    TraceCapture trace;
    EXPECT_FALSE(manager().IsValid());
    // Said once, whatever the calls, with the owner and the root's rule.
    EXPECT_EQ(nullptr, manager().GetNamedObject("x", 4));
    EXPECT_FALSE(accCreateAccumulater("accmulateCallID", 0, 0, 100));
    EXPECT_FALSE(manager().IsValid());
    EXPECT_EQ(1u, reportsBesidesRobustNotice(trace));
    char szCanonical[PATH_MAX];
    ASSERT_NE(nullptr, realpath(root.root.c_str(), szCanonical));
    EXPECT_TRUE(anyReportContains(trace, "shared block " + sName + ": belongs to user " +
                                             std::to_string(kTestOutsider) + ", who does not share the phone root " +
                                             szCanonical + " (owner 0, group 0, writable by its owner: only its "
                                             "owner and root share it)"));
    shm_unlink(sName.c_str());
    EXPECT_TRUE(manager().IsValid());
    struct stat st;
    ASSERT_EQ(0, stat(blockFile().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777); // nobody else shares this root
}

TEST(CriticalSection, RecursesAndExcludes) {
    chCriticalSection cs;
    cs.Lock();
    // Locked twice by the same thread, so the other thread may enter only after the second Unlock
    // below.
    cs.Lock();
    int nShared = 0;
    std::thread t([&] {
        cs.Lock();
        nShared = 2;
        cs.Unlock();
    });
    nShared = 1;
    cs.Unlock();
    // Gives the other thread time to get in, should a single Unlock have been enough. The value
    // would then be 2 and not 1.
    usleep(20000);
    EXPECT_EQ(1, nShared); // still held once
    cs.Unlock();
    t.join();
    EXPECT_EQ(2, nShared);
}

// ---------------------------------------------------------------------------
// Accumulators

TEST_F(Share, AccumulatorStepsAndWraps) {
    // The start value is one below the lowest, so the first step of 1 gives the lowest value
    // itself.
    ASSERT_TRUE(accCreateAccumulater("accmulateRTP-Port", 9999, 10000, 10002));
    const struct {
        int step, expected;
    } steps[] = {
        {1, 10000}, {1, 10001}, {1, 10002}, {1, 10000}, // past the highest: the lowest
        {0, 10000},                                     // 0 reads
        {-1, 10002},                                    // below the lowest: the highest
        {5, 10001},                                     // modulo the range of 3
        {-7, 10000},
    };
    // The cases depend on their order, since each starts from the value before it. From 10002,
    // whose offset is 2, step 5 gives 7, modulo 3 that is 1, so 10001. From there step -7 gives
    // -6, modulo 3 that is 0, so 10000.
    for (const auto& s : steps)
        EXPECT_EQ(s.expected, accExcuteAccumulater("accmulateRTP-Port", s.step)) << s.step;

    // Re-creating resets; the whole int range wraps without overflow.
    ASSERT_TRUE(accCreateAccumulater("accmulateRTP-Port", 9, 10, 20));
    EXPECT_EQ(10, accExcuteAccumulater("accmulateRTP-Port", 1));
    // The range holds 2 to the power of 32 values, a count that does not fit in 32 bits, so the
    // arithmetic must be done in a wider type.
    ASSERT_TRUE(accCreateAccumulater("wide", INT_MAX - 1, INT_MIN, INT_MAX));
    EXPECT_EQ(INT_MAX, accExcuteAccumulater("wide", 1));
    EXPECT_EQ(INT_MIN, accExcuteAccumulater("wide", 1));
    EXPECT_EQ(INT_MAX, accExcuteAccumulater("wide", -1));
    // A range of one value: every step ends on 5, also the first one, which starts from 0 outside
    // the range.
    ASSERT_TRUE(accCreateAccumulater("single", 0, 5, 5));
    EXPECT_EQ(5, accExcuteAccumulater("single", 1));
    EXPECT_EQ(5, accExcuteAccumulater("single", 3));
}

TEST_F(Share, AccumulatorRefusals) {
    TraceCapture trace;
    EXPECT_EQ(ACC_NOT_CREATED, accExcuteAccumulater("accmulateCallID", 1));
    EXPECT_TRUE(trace.contains("accumulator accmulateCallID was never created"));
    // A range whose lowest value is above its highest has no values to step through, so it is
    // refused at creation.
    EXPECT_FALSE(accCreateAccumulater("bad", 0, 5, 4));
    EXPECT_TRUE(trace.contains("accumulator bad: lowest value 5 above highest 4"));
    EXPECT_FALSE(accCreateAccumulater(std::string(32, 'a').c_str(), 0, 0, 9));
    EXPECT_TRUE(trace.contains("accumulator name longer than 31 characters: " + std::string(32, 'a')));

    // All 64 places must still be free here, so neither the refused creations nor the step on an
    // unknown name has used one up.
    for (int i = 0; i < chNamedObjectManager::MAX_ACCUMULATORS; ++i)
        ASSERT_TRUE(accCreateAccumulater(("a" + std::to_string(i)).c_str(), 0, 0, 9));
    trace.clear();
    EXPECT_FALSE(accCreateAccumulater("oneMore", 0, 0, 9));
    EXPECT_TRUE(trace.contains("accumulator table full (64 accumulators): oneMore"));
    // A full table does not stop a name that is already in it from being set again: a3 is put to
    // 4, and the next step gives 5.
    EXPECT_TRUE(accCreateAccumulater("a3", 4, 0, 9)); // re-creating still works
    EXPECT_EQ(5, accExcuteAccumulater("a3", 1));
}

TEST_F(Share, EightProcessesGetDistinctValuesNoneSkipped) {
    const int nHelpers = 8, nSteps = 10000;
    // The start value 0 lies just below the range, so the first value drawn is 1. The upper limit
    // is far beyond the 80000 draws, so nothing wraps.
    ASSERT_TRUE(accCreateAccumulater("accmulateCallID", 0, 1, INT_MAX));
    std::vector<Helper> helpers(nHelpers);
    // Each helper writes to its own file in the test's root, so no output gets mixed.
    for (int i = 0; i < nHelpers; ++i)
        helpers[i].start("step|accmulateCallID|" + std::to_string(nSteps) + "|" +
                         root.path("/values" + std::to_string(i)));
    for (auto& h : helpers)
        h.go();
    std::vector<int32_t> all;
    for (int i = 0; i < nHelpers; ++i) {
        // A helper writes its file before it ends, so the file is read only after its exit code is
        // in.
        ASSERT_EQ(0, helpers[i].exitCode()) << i;
        std::ifstream in(root.path("/values" + std::to_string(i)), std::ios::binary);
        std::vector<int32_t> values(nSteps);
        in.read(reinterpret_cast<char*>(values.data()), nSteps * sizeof(int32_t));
        ASSERT_EQ(static_cast<std::streamsize>(nSteps * sizeof(int32_t)), in.gcount());
        // Each process sees its own values rising.
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << i;
        all.insert(all.end(), values.begin(), values.end());
    }
    std::sort(all.begin(), all.end());
    // There are 80000 values, the smallest is 1, the largest is 80000 and none occurs twice.
    // Together this leaves no room for a gap, so each number was given out exactly once.
    ASSERT_EQ(static_cast<size_t>(nHelpers * nSteps), all.size());
    EXPECT_EQ(1, all.front());
    EXPECT_EQ(nHelpers * nSteps, all.back());
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end())); // no duplicate
    // Step 0 reads without moving the counter, which must stand at the last value drawn, 80000.
    EXPECT_EQ(nHelpers * nSteps, accExcuteAccumulater("accmulateCallID", 0));
}

} // namespace
