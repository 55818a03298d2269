// The download manager: stream dispatch, the copies and what they publish,
// the ROM-server role across threads and processes, and the local stream.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "fileStream.h"
#include "kivFile.h"
#include "kivShare.h"
#include "phoneRoot.h"
#include "traceCapture.h"
#include "writeFault.h"

namespace {

std::string objectText(const char* lpszName) {
    int nSize = 0;
    chNamedObjectManager& m = chNamedObjectManager::GetSystemManager();
    chGlobalLock lock;
    const char* p = static_cast<const char*>(m.FindNamedObject(lpszName, &nSize));
    return p ? std::string(p, strnlen(p, nSize)) : std::string("<none>");
}

void setObjectText(const char* lpszName, int nSize, const std::string& text) {
    chNamedObjectManager& m = chNamedObjectManager::GetSystemManager();
    chGlobalLock lock; // released on the failed assertion's return too
    char* p = static_cast<char*>(m.GetNamedObject(lpszName, nSize));
    ASSERT_NE(p, nullptr);
    memset(p, 0, nSize);
    memcpy(p, text.data(), std::min<size_t>(text.size(), nSize - 1));
}

// A stream of n counting bytes that records each request and what
// "romRecvSize" held when it came (the progress of the chunk before).
struct RecordingStream : pipeStream {
    explicit RecordingStream(int nBytes) : nLeft(nBytes) {}
    int ReadStream(void* pBuffer, int nSize, int nCount) override {
        requests.push_back(nSize * nCount);
        published.push_back(objectText(PIPE_OBJ_RECV_SIZE));
        int nItems = std::min(nCount, nLeft / nSize);
        for (int i = 0; i < nItems * nSize; ++i)
            static_cast<unsigned char*>(pBuffer)[i] = static_cast<unsigned char>(nNext++);
        nLeft -= nItems * nSize;
        return nItems;
    }
    void CloseStream() override { nLeft = 0; }
    ~RecordingStream() override { *pDestroyed = true; }
    int nLeft;
    int nNext = 0;
    std::vector<int> requests;
    std::vector<std::string> published;
    bool dummy = false;
    bool* pDestroyed = &dummy;
};

std::string counting(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += static_cast<char>(i);
    return s;
}

} // namespace

TEST(LocalStream, OpensFileURLsAndPlainPaths) {
    PhoneRoot root;
    root.write("/images/a.rom", "0123456789");
    for (const char* text : {"file:///images/a.rom", "/images/a.rom"}) {
        SCOPED_TRACE(text);
        TraceCapture traces;
        fileDownload dl;
        urlInfo url(text);
        ASSERT_TRUE(dl.OpenDownloadStream(url));
        EXPECT_TRUE(traces.contains("Open URL [file://127.0.0.1/images/a.rom] OK"));
        EXPECT_EQ(std::string(dl.GetCurrentURL()), "file://127.0.0.1/images/a.rom");
        chObjArray<unsigned char, false, 256> out;
        ASSERT_TRUE(dl.DownloadToByteArray(out, 4));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.GetBuffer()), 4), "0123");
        dl.CloseDownloadStream();
        EXPECT_EQ(dl.m_pCurrentStream, nullptr);
        EXPECT_EQ(std::string(dl.GetCurrentURL()), "");
    }
}

TEST(LocalStream, MissingFileAndUnknownSchemeOpenNothing) {
    PhoneRoot root;
    TraceCapture traces;
    fileDownload dl;
    urlInfo missing("file:///nothing/here.rom");
    EXPECT_FALSE(dl.OpenDownloadStream(missing));
    EXPECT_TRUE(traces.contains("Open Stream Failed : [path = /nothing/here.rom]"));
    EXPECT_TRUE(traces.contains("Open URL [file://127.0.0.1/nothing/here.rom] Fail"));
    urlInfo other("gopher://127.0.0.1/x");
    EXPECT_FALSE(dl.OpenDownloadStream(other));
    EXPECT_TRUE(traces.contains("Open URL [gopher://127.0.0.1/x] Fail"));
    EXPECT_EQ(dl.m_pCurrentStream, nullptr);
    // Nobody owns the role: nothing is published.
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_STAT), "");
}

TEST(LocalStream, TracedURLHidesThePassword) {
    PhoneRoot root;
    TraceCapture traces;
    fileDownload dl;
    urlInfo url("gopher://bob:hunter2@127.0.0.1/x");
    EXPECT_FALSE(dl.OpenDownloadStream(url));
    EXPECT_TRUE(traces.contains("Open URL [gopher://bob:***@127.0.0.1/x] Fail"));
    for (const auto& r : traces.records)
        EXPECT_EQ(r.text.find("hunter2"), std::string::npos) << r.text;
}

TEST(FileDownload, ByteArrayTakesAllOrNothing) {
    PhoneRoot root;
    fileDownload dl;
    dl.AttachDownloadStream(new RecordingStream(3));
    chObjArray<unsigned char, false, 256> out;
    out.SetArraySize(2);
    out[0] = 7;
    EXPECT_FALSE(dl.DownloadToByteArray(out, 4));
    EXPECT_EQ(out.GetSize(), 2);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(dl.m_nReceivedBytes, 0);

    fileDownload dl2;
    dl2.AttachDownloadStream(new RecordingStream(5));
    ASSERT_TRUE(dl2.DownloadToByteArray(out, 4));
    EXPECT_EQ(out.GetSize(), 4);
    EXPECT_EQ(out[3], 3);
    EXPECT_EQ(objectText(PIPE_OBJ_RECV_SIZE), "4");
}

TEST(FileDownload, NullReadsInChunksAndPublishesEachTotal) {
    PhoneRoot root;
    fileDownload dl;
    auto* stream = new RecordingStream(20000);
    dl.AttachDownloadStream(stream);
    ASSERT_TRUE(dl.DownloadToNULL(10000));
    EXPECT_EQ(stream->requests, (std::vector<int>{4096, 4096, 1808}));
    EXPECT_EQ(stream->published, (std::vector<std::string>{"", "4096", "8192"}));
    EXPECT_EQ(objectText(PIPE_OBJ_RECV_SIZE), "10000");
    // The count runs on across operations; a short stream fails.
    EXPECT_FALSE(dl.DownloadToNULL(15000));
    EXPECT_EQ(dl.m_nReceivedBytes, 20000);
}

TEST(FileDownload, FileGetsExactlyTheBytes) {
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    fileDownload dl;
    dl.AttachDownloadStream(new RecordingStream(10000));
    ASSERT_TRUE(dl.DownloadToFile("/tmp/piece", 9000));
    EXPECT_TRUE(root.read("/tmp/piece") == counting(9000));
    // The rest, whatever its length.
    EXPECT_EQ(dl.DownloadToFile("/tmp/rest"), 1000);
    EXPECT_EQ(root.read("/tmp/rest").size(), 1000u);
    EXPECT_EQ(objectText(PIPE_OBJ_RECV_SIZE), "10000");
}

TEST(FileDownload, EarlyEndPublishesUnexpectedEnd) {
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    TraceCapture traces;
    fileDownload dl;
    dl.AttachDownloadStream(new RecordingStream(5000));
    EXPECT_FALSE(dl.DownloadToFile("/tmp/piece", 6000));
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_STAT), "failed");
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_INFO), "unexpected rom file end");
    EXPECT_EQ(dl.m_eStatus, PIPE_STATUS_FAILED);
    EXPECT_EQ(dl.m_eError, PIPE_ERROR_UNEXPECTED_END);
    // What came is kept for inspection; the result says it is not whole.
    EXPECT_TRUE(root.read("/tmp/piece") == counting(5000));
    bool bBroken = false;
    for (const auto& r : traces.records)
        bBroken |= r.text.rfind("Broken at -1000 bytes : ", 0) == 0;
    EXPECT_TRUE(bBroken);
}

TEST(FileDownload, FileThatCannotBeStoredFails) {
    PhoneRoot root;
    root.write("/tmp/old", "old bytes");
    struct Case {
        const char* name;
        const char* path;
        int failWrite; // nth write of the file layer fails, 0 none
    } cases[] = {
        {"target is a folder", "/tmp", 0},
        {"folder missing", "/no/such/folder/piece", 0},
        {"first write fails", "/tmp/old", 1},
        {"later write fails", "/tmp/old", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int sized = 0; sized < 2; ++sized) {
            fileDownload dl;
            dl.AttachDownloadStream(new RecordingStream(3 * 4096));
            bool bOk;
            {
                WriteFault fault(c.failWrite);
                bOk = sized ? dl.DownloadToFile(c.path, 3 * 4096) : dl.DownloadToFile(c.path) != 0;
            }
            EXPECT_FALSE(bOk);
            EXPECT_EQ(objectText(PIPE_OBJ_TRAN_STAT), "failed");
            EXPECT_EQ(objectText(PIPE_OBJ_TRAN_INFO), "fail open local file");
            EXPECT_EQ(root.read("/tmp/old"), "old bytes");
            setObjectText(PIPE_OBJ_TRAN_STAT, PIPE_TRAN_STAT_SIZE, "");
        }
    }
}

// /tmp is everybody's: a link planted at the path must not carry the
// download to the file it names, inside the root or out of it.
TEST(FileDownload, PlantedLinkIsReplacedNotWrittenThrough) {
    PhoneRoot root;
    root.write("/config/victim", "keep me");
    ASSERT_EQ(chmod(root.path("/config/victim").c_str(), 06755), 0); // a mode the download must not take
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    std::string outside = root.root + "-outside";
    {
        FILE* f = fopen(outside.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("keep me", f);
        fclose(f);
    }
    struct Case {
        const char* name;
        std::string target;
        const char* after; // the link target's bytes afterwards
    } cases[] = {
        {"link into the root", root.path("/config/victim"), "keep me"},
        {"link out of the root", outside, "keep me"},
        {"dangling link", root.path("/config/absent"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int sized = 0; sized < 2; ++sized) {
            unlink(root.path("/tmp/piece").c_str());
            ASSERT_EQ(symlink(c.target.c_str(), root.path("/tmp/piece").c_str()), 0);
            fileDownload dl;
            dl.AttachDownloadStream(new RecordingStream(5000));
            bool bOk = sized ? dl.DownloadToFile("/tmp/piece", 5000) : dl.DownloadToFile("/tmp/piece") == 5000;
            EXPECT_TRUE(bOk);
            struct stat st;
            ASSERT_EQ(lstat(root.path("/tmp/piece").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07111, 0u) << std::oct << st.st_mode;
            EXPECT_TRUE(root.read("/tmp/piece") == counting(5000));
            FILE* f = fopen(c.target.c_str(), "r");
            std::string victim;
            if (f != nullptr) {
                char buf[64];
                size_t n = fread(buf, 1, sizeof(buf), f);
                victim.assign(buf, n);
                fclose(f);
            }
            EXPECT_EQ(victim, c.after);
        }
    }
    unlink(outside.c_str());
}

// A pipe planted at the path would take the download, or block its open
// until someone reads it: it is replaced like a link. A child runs the
// download, so a hang shows as a failure and not as a stuck suite.
TEST(FileDownload, PlantedPipeIsReplaced) {
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    ASSERT_EQ(mkfifo(root.path("/tmp/piece").c_str(), 0666), 0);
    ChildProcess child;
    ASSERT_TRUE(child.startForked([] {
        fileDownload dl;
        dl.AttachDownloadStream(new RecordingStream(5000));
        return dl.DownloadToFile("/tmp/piece", 5000) ? 0 : 1;
    }));
    EXPECT_EQ(child.wait(5000), 0);
    struct stat st;
    ASSERT_EQ(lstat(root.path("/tmp/piece").c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)); // reading a pipe would block
    EXPECT_TRUE(root.read("/tmp/piece") == counting(5000));
}

TEST(FileDownload, PreconditionsAreReportedAndNothingLeaks) {
    PhoneRoot root;
    TraceCapture traces;
    fileDownload dl;
    chObjArray<unsigned char, false, 256> out;
    EXPECT_FALSE(dl.DownloadToByteArray(out, 4));
    EXPECT_FALSE(dl.DownloadToNULL(4));
    EXPECT_FALSE(dl.DownloadToFile("/tmp/x", 4));
    EXPECT_EQ(dl.DownloadToFile("/tmp/x"), 0);
    EXPECT_TRUE(traces.checked("m_pCurrentStream != NULL"));
    dl.DetachDownloadStream();

    bool bFirstGone = false;
    auto* first = new RecordingStream(10);
    first->pDestroyed = &bFirstGone;
    dl.AttachDownloadStream(first);
    traces.clear();
    dl.AttachDownloadStream(new RecordingStream(10));
    EXPECT_TRUE(traces.checked("m_pCurrentStream == NULL"));
    EXPECT_TRUE(bFirstGone);

    // A zero-size read is never made.
    auto* counted = new RecordingStream(10);
    fileDownload dl2;
    dl2.AttachDownloadStream(counted);
    EXPECT_FALSE(dl2.DownloadToByteArray(out, 0));
    EXPECT_TRUE(traces.checked("nBytes > 0"));
    EXPECT_TRUE(counted->requests.empty());
    // A negative size fails without emptying the file that is there.
    root.write("/tmp/old", "old bytes");
    traces.clear();
    EXPECT_FALSE(dl2.DownloadToFile("/tmp/old", -1));
    EXPECT_TRUE(traces.checked("nBytes > 0"));
    EXPECT_EQ(root.read("/tmp/old"), "old bytes");
    EXPECT_TRUE(counted->requests.empty());

    // Detached streams are the caller's again.
    dl2.DetachDownloadStream();
    EXPECT_EQ(dl2.m_pCurrentStream, nullptr);
    delete counted;
}

TEST(FileDownload, StatusTexts) {
    PhoneRoot root;
    fileDownload dl;
    const char* statuses[] = {"preparing", "connecting", "downloading", "installing", "finished", "skipped", "failed"};
    for (int i = 0; i < 7; ++i) {
        dl.UpdateStatus(static_cast<PIPE_STATUS_ID>(i), static_cast<PIPE_ERROR_ID>(i));
        EXPECT_EQ(objectText(PIPE_OBJ_TRAN_STAT), statuses[i]);
        EXPECT_EQ(objectText(PIPE_OBJ_TRAN_INFO), pipeErrorText(i));
    }
    dl.UpdateStatus(PIPE_STATUS_FINISHED, PIPE_ERROR_NONE);
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_STAT), "finished");
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_INFO), "");
    dl.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_SERVER_CRASHED);
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_INFO), "server crashed");
    // Values outside a table leave that object as it was.
    dl.UpdateStatus(static_cast<PIPE_STATUS_ID>(7), static_cast<PIPE_ERROR_ID>(-1));
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_STAT), "failed");
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_INFO), "server crashed");
    EXPECT_EQ(dl.m_eStatus, 7);
    dl.UpdateTotalBytes(-5);
    EXPECT_EQ(objectText(PIPE_OBJ_FILE_SIZE), "-5");
    dl.UpdateTotalBytes(INT32_MAX);
    EXPECT_EQ(objectText(PIPE_OBJ_FILE_SIZE), "2147483647");
}

TEST(FileDownload, ObjectsOfAnotherSizeAreNeverWritten) {
    PhoneRoot root;
    setObjectText(PIPE_OBJ_TRAN_STAT, 8, "mine");
    setObjectText(PIPE_OBJ_SERVER_ID, 4, "0");
    TraceCapture traces;
    fileDownload dl;
    EXPECT_EQ(dl.m_pTranStat, nullptr);
    EXPECT_EQ(dl.m_pServerID, nullptr);
    EXPECT_NE(dl.m_pTranInfo, nullptr);
    dl.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_CONNECT_SERVER);
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_STAT), "mine");
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_INFO), "fail connect to server");
    // The role is not the id: a foreign object under its name blocks no
    // install, and the role still excludes a second holder.
    EXPECT_TRUE(dl.OpenRomServer());
    fileDownload second;
    EXPECT_FALSE(second.OpenRomServer());
    pipeTransferState state;
    ASSERT_TRUE(pipeReadTransferState(state));
    EXPECT_TRUE(state.bServerAlive);
}

TEST(RomServer, TakenReleasedAndRefusedWhileTheOwnerLives) {
    PhoneRoot root;
    fileDownload owner;
    owner.UpdateTotalBytes(500);
    ASSERT_TRUE(owner.OpenRomServer());
    EXPECT_EQ(owner.m_nServerID, getpid());
    EXPECT_EQ(objectText(PIPE_OBJ_SERVER_ID), std::to_string(getpid()));
    EXPECT_EQ(objectText(PIPE_OBJ_FILE_SIZE), "1");
    EXPECT_EQ(objectText(PIPE_OBJ_RECV_SIZE), "0");
    EXPECT_TRUE(owner.OpenRomServer()); // already its own

    fileDownload second;
    owner.UpdateStatus(PIPE_STATUS_PREPARING, PIPE_ERROR_NONE);
    EXPECT_FALSE(second.OpenRomServer());
    EXPECT_EQ(second.m_nServerID, 0);
    EXPECT_EQ(second.m_eStatus, PIPE_STATUS_FAILED);
    EXPECT_EQ(second.m_eError, PIPE_ERROR_ANOTHER_INSTANCE);
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_STAT), "preparing"); // kept in the object only

    pipeTransferState state;
    ASSERT_TRUE(pipeReadTransferState(state));
    EXPECT_EQ(state.nServerID, getpid());
    EXPECT_TRUE(state.bServerAlive);

    owner.CloseRomServer();
    EXPECT_EQ(objectText(PIPE_OBJ_SERVER_ID), "0");
    EXPECT_TRUE(second.OpenRomServer());
    {
        fileDownload third;
        EXPECT_FALSE(third.OpenRomServer());
    }
    EXPECT_EQ(objectText(PIPE_OBJ_SERVER_ID), std::to_string(getpid())); // third never owned it
}

TEST(RomServer, DeadOwnerIsTakenOver) {
    PhoneRoot root;
    ChildProcess owner;
    ASSERT_TRUE(owner.startForked([] {
        fileDownload dl;
        _exit(dl.OpenRomServer() ? 0 : 1); // dies owning the role
        return 1;
    }));
    pid_t child = owner.pid();
    ASSERT_EQ(owner.wait(10000), 0);
    EXPECT_EQ(objectText(PIPE_OBJ_SERVER_ID), std::to_string(child));
    setObjectText(PIPE_OBJ_RECV_SIZE, PIPE_RECV_SIZE_SIZE, "777");

    pipeTransferState state;
    ASSERT_TRUE(pipeReadTransferState(state));
    EXPECT_EQ(state.nServerID, child);
    EXPECT_FALSE(state.bServerAlive);

    fileDownload next;
    ASSERT_TRUE(next.OpenRomServer());
    EXPECT_EQ(objectText(PIPE_OBJ_SERVER_ID), std::to_string(getpid()));
    EXPECT_EQ(objectText(PIPE_OBJ_FILE_SIZE), "1");
    EXPECT_EQ(objectText(PIPE_OBJ_RECV_SIZE), "0");
}

// Whatever another process left in the id object, a text that names no
// live process does not keep the role from the next installer.
TEST(RomServer, IdsOfNoProcessAreTakenOver) {
    PhoneRoot root;
    // Live processes that do not hold the role: this one and its parent (a
    // pid reused after the installer that left it died).
    const std::string self = std::to_string(getpid()), parent = std::to_string(getppid());
    for (const char* text : {"-1", "-7", "junk", "99999999999", "", self.c_str(), parent.c_str()}) {
        SCOPED_TRACE(text);
        setObjectText(PIPE_OBJ_SERVER_ID, PIPE_SERVER_ID_SIZE, text);
        fileDownload dl;
        EXPECT_TRUE(dl.OpenRomServer());
        EXPECT_EQ(objectText(PIPE_OBJ_SERVER_ID), std::to_string(getpid()));
    }
}

TEST(RomServer, LiveOwnerInAnotherProcessKeepsIt) {
    PhoneRoot root;
    int toChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ChildProcess child;
    ChildOptions capture;
    capture.bCaptureStdout = true;
    ASSERT_TRUE(child.startForked(
        [&toChild] {
            fileDownload dl;
            bool bOwner = dl.OpenRomServer();
            dl.UpdateStatus(PIPE_STATUS_DOWNLOADING, PIPE_ERROR_NONE);
            dl.UpdateReceivedBytes(500);
            (void)!write(1, bOwner ? "y\n" : "n\n", 2);
            char c;
            (void)!read(toChild[0], &c, 1); // hold the role until told
            return 0;
        },
        capture));
    close(toChild[0]);
    std::string sLine;
    ASSERT_TRUE(child.readLine(sLine, 10000));
    ASSERT_EQ(sLine, "y");
    fileDownload mine;
    EXPECT_FALSE(mine.OpenRomServer());
    EXPECT_EQ(mine.m_eError, PIPE_ERROR_ANOTHER_INSTANCE);
    // This program's own download, cut short, publishes nothing over the
    // holder's progress.
    root.write("/short", "0123456789");
    urlInfo url("file:///short");
    ASSERT_TRUE(mine.OpenDownloadStream(url));
    EXPECT_FALSE(mine.DownloadToFile("/tmp-copy", 20));
    EXPECT_EQ(mine.m_eStatus, PIPE_STATUS_FAILED);
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_STAT), "downloading");
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_INFO), "");
    EXPECT_EQ(objectText(PIPE_OBJ_RECV_SIZE), "500");
    mine.UpdateTotalBytes(3);
    EXPECT_EQ(objectText(PIPE_OBJ_FILE_SIZE), "1");
    (void)!write(toChild[1], "x", 1);
    EXPECT_EQ(child.wait(10000), 0);
    // The owner gave it back on its way out.
    EXPECT_EQ(objectText(PIPE_OBJ_SERVER_ID), "0");
    EXPECT_TRUE(mine.OpenRomServer());
    close(toChild[1]);
}

// A fork of the holder (a helper the program starts without exec) neither
// holds the role nor keeps it from the next holder once the holder lets go.
TEST(RomServer, ForkOfTheOwnerHoldsNothing) {
    PhoneRoot root;
    fileDownload owner;
    ASSERT_TRUE(owner.OpenRomServer());
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    ChildProcess child;
    ASSERT_TRUE(child.startForked([&] {
        char c = 'r';
        (void)!write(ready[1], &c, 1);
        (void)!read(go[0], &c, 1);
        owner.UpdateReceivedBytes(4242); // not its role: must not publish
        owner.CloseRomServer();          // nor clear the successor's id
        fileDownload mine;
        return mine.OpenRomServer() ? 1 : 0; // the parent's successor holds it
    }));
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    owner.CloseRomServer();
    fileDownload next;
    EXPECT_TRUE(next.OpenRomServer());
    next.UpdateReceivedBytes(7);
    (void)!write(go[1], "x", 1);
    EXPECT_EQ(child.wait(10000), 0);
    EXPECT_EQ(objectText(PIPE_OBJ_RECV_SIZE), "7");
    EXPECT_EQ(objectText(PIPE_OBJ_SERVER_ID), std::to_string(getpid()));
    for (int fd : {go[0], go[1], ready[0], ready[1]})
        close(fd);
}

TEST(RomServer, OneOwnerAmongManyThreads) {
    PhoneRoot root;
    const int kThreads = 8;
    std::atomic<int> owners{0};
    std::atomic<int> refused{0};
    std::atomic<int> owner{-1};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<fileDownload*> downloads;
    for (int i = 0; i < kThreads; ++i)
        downloads.push_back(new fileDownload);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            if (downloads[i]->OpenRomServer()) {
                ++owners;
                owner = i;
            } else {
                ++refused;
            }
            downloads[i]->UpdateReceivedBytes(i);
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(owners, 1);
    EXPECT_EQ(refused, kThreads - 1);
    EXPECT_EQ(objectText(PIPE_OBJ_RECV_SIZE), std::to_string(owner.load())); // only the owner publishes
    for (auto* d : downloads)
        delete d;
    EXPECT_EQ(objectText(PIPE_OBJ_SERVER_ID), "0");
}

TEST(RomServer, OwnerPublishesAFailedOpen) {
    PhoneRoot root;
    fileDownload dl;
    dl.UpdateStatus(PIPE_STATUS_FINISHED, PIPE_ERROR_NONE); // a previous run's result
    ASSERT_TRUE(dl.OpenRomServer());
    urlInfo url("file:///missing.rom");
    EXPECT_FALSE(dl.OpenDownloadStream(url));
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_STAT), "failed");
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_INFO), "fail connect to server");

    root.write("/ok.rom", "x");
    urlInfo ok("file:///ok.rom");
    EXPECT_TRUE(dl.OpenDownloadStream(ok));
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_STAT), "connecting");
    EXPECT_EQ(objectText(PIPE_OBJ_TRAN_INFO), "");
}
