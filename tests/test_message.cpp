// Messages between real processes: the test executable re-runs itself with
// "--kivmsg-peer MODE NAME" to act as the receiving program.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <atomic>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <atomic>
#include <climits>
#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <vector>

#include "childProcess.h"
#include "kivMessage.h"
#include "kivShare.h"
#include "kivSocket.h"
#include "../runtime/messageWire.h"
#include "otherUser.h"
#include "peerProgram.h"
#include "phoneRoot.h"
#include "targetExec.h"
#include "traceCapture.h"

namespace {

// The root key in queue addresses: FNV-1a of the root's canonical path.
// The abstract name a queue is bound to (without its leading NUL), as the
// kernel gives it.
std::string queueNameOf(const chMessageQueue& queue) {
    struct sockaddr_un sun;
    socklen_t nLength = sizeof sun;
    memset(&sun, 0, sizeof sun);
    if (getsockname(queue.GetHandle(), reinterpret_cast<struct sockaddr*>(&sun), &nLength) != 0 ||
        nLength <= offsetof(struct sockaddr_un, sun_path) + 1)
        return "";
    return std::string(sun.sun_path + 1, nLength - offsetof(struct sockaddr_un, sun_path) - 1);
}

// ---------------------------------------------------------------------------
// Peer side. Besides the basic ones, messages a peer understands when sent:
enum {
    PEER_ECHO_EXTRA = 4, // posts the extra bytes back to the sender as message 40; replies their count
    PEER_DIE = 5,        // exits without a reply
    PEER_SENDER_PID = 6, // replies the sender's process id as the queue saw it
    PEER_SLOW = 8,       // sleeps wParam ms, then replies lParam
};

// mode "deaf" never reads its queue, "mute" reads and never answers.
[[noreturn]] void runPeer(const std::string& mode, const std::string& name) {
    PeerBasics basics;
    servePeer(
        name == "-" ? nullptr : name.c_str(),
        [&](const msgMessage& msg) -> std::optional<int> {
            if (mode == "mute")
                return std::nullopt;
            int nReply = -2;
            if (basics.handle(msg, nReply))
                return nReply;
            switch (msg.nMessage) {
            case PEER_ECHO_EXTRA:
                msgPostMsgToThreadEx(msg.nSenderTaskID, 40, 0, 0, msg.nExtraBytes, msg.aExtraData);
                nReply = msg.nExtraBytes;
                break;
            case PEER_DIE: _exit(0);
            case PEER_SENDER_PID: nReply = msg.nSenderProcessID; break;
            case PEER_SLOW:
                kivSleep(static_cast<int>(msg.wParam));
                nReply = static_cast<int>(msg.lParam);
                break;
            }
            return nReply;
        },
        mode == "deaf");
}

// Runs before main: a peer never reaches the test runner.
const int s_peerHook = [] {
    std::vector<std::string> args = ownCommandLine();
    if (args.size() == 4 && args[1] == "--kivmsg-peer")
        runPeer(args[2], args[3]);
    return 0;
}();

// ---------------------------------------------------------------------------
// Test side

struct Peer : PeerProgram {
    Peer(const char* mode, const char* name) : PeerProgram({"test_message", "--kivmsg-peer", mode, name}, 10000) {}
};

TEST(Message, FindsAndSendsToAProgramByName) {
    PhoneRoot root;
    Peer peer("echo", "netService");
    ASSERT_GT(peer.taskID, 0);
    EXPECT_EQ(peer.taskID, peer.pid); // the main thread's id is the process id

    EXPECT_EQ(msgGetThreadByName("netService"), peer.taskID);
    EXPECT_EQ(msgGetThreadByName("noSuchProgram"), 0);
    EXPECT_TRUE(FindMessageQueueByTaskID(peer.taskID));
    EXPECT_TRUE(kivIsValidTaskID(peer.taskID));

    EXPECT_EQ(msgSendMsgToThread(peer.taskID, PEER_ADD, 2, 3), 5);
    EXPECT_EQ(msgGetLastResult(), MSG_OK);
    chThreadRemote remote;
    ASSERT_TRUE(remote.CreateRemoteThread(peer.taskID));
    EXPECT_EQ(remote.SendThreadMsg(PEER_ADD, 40, 2), 42);
    EXPECT_EQ(remote.SendThreadMsgEx(PEER_ADD, 0xffffffffu, 0, 0, nullptr, 1000), -1); // a real reply of -1
    EXPECT_EQ(msgGetLastResult(), MSG_OK);
    // The kernel's credentials name the sender.
    EXPECT_EQ(msgSendMsgToThread(peer.taskID, PEER_SENDER_PID, 0, 0), getpid());

    chThreadRemote none;
    EXPECT_FALSE(none.CreateRemoteThread(0));
    EXPECT_FALSE(none.CreateRemoteThread(getpid())); // a live task without a queue
    EXPECT_EQ(none.PostThreadMsg(1, 0, 0), FALSE);
    EXPECT_EQ(msgSendMsgToThread(0, PEER_ADD, 1, 1), MSG_SEND_FAILED);
    EXPECT_EQ(msgGetLastResult(), MSG_NO_QUEUE);
}

TEST(Message, QueueNamesAreChecked) {
    PhoneRoot root;
    // Each bad name with its reason.
    const char* const bad[] = {
        "a/b",        // would leave the registry folder
        ".hidden",    // would hide among the registry's own files
        "two words",  // blanks and controls are refused
        "tab\there",
        "0123456789012345678901234567890123456789012345678901234567890123", // 64 bytes
    };
    for (const char* name : bad) {
        chMessageQueue queue;
        EXPECT_FALSE(queue.Create(name)) << name;
        EXPECT_EQ(msgGetThreadByName(name), 0) << name;
    }
    chMessageQueue longest;
    EXPECT_TRUE(longest.Create("012345678901234567890123456789012345678901234567890123456789012"));
    chMessageQueue second;
    EXPECT_FALSE(second.Create("other")); // one queue per thread
    longest.Destroy();
    EXPECT_TRUE(second.Create("other"));
}

TEST(Message, PostsCarryTheirFieldsInOrder) {
    PhoneRoot root;
    Peer peer("echo", "-"); // anonymous: by task id only
    ASSERT_GT(peer.taskID, 0);
    EXPECT_TRUE(msgPostMsgToThread(peer.taskID, 7, 1, 2));
    EXPECT_TRUE(msgPostMsgToThread(peer.taskID, 8, 3, 4));
    chThreadRemote remote(peer.taskID);
    EXPECT_TRUE(remote.PostThreadMsg(9, 5, 6));
    EXPECT_EQ(msgSendMsgToThread(peer.taskID, PEER_POST_COUNT, 0, 0), 3);
    EXPECT_EQ(msgSendMsgToThread(peer.taskID, PEER_LAST_POST, 0, 0), 90506);
}

TEST(Message, ExtraBytesTravelBothWaysUpToTheBound) {
    PhoneRoot root;
    chMessageQueue own;
    ASSERT_TRUE(own.Create("tester"));
    Peer peer("echo", "echoer");
    ASSERT_GT(peer.taskID, 0);

    std::vector<unsigned char> data(MSG_MAX_EXTRA_BYTES);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 1);
    EXPECT_EQ(msgSendMsgToThreadEx(peer.taskID, PEER_ECHO_EXTRA, 0, 0, MSG_MAX_EXTRA_BYTES, data.data()),
              MSG_MAX_EXTRA_BYTES);
    msgMessage msg;
    ASSERT_TRUE(own.WaitMessage(msg, 5000));
    EXPECT_EQ(msg.nMessage, 40u);
    EXPECT_FALSE(msg.bNeedsReply);
    EXPECT_EQ(msg.nSenderTaskID, peer.taskID);
    EXPECT_EQ(msg.nSenderProcessID, peer.pid);
    ASSERT_EQ(msg.nExtraBytes, MSG_MAX_EXTRA_BYTES);
    EXPECT_EQ(memcmp(msg.aExtraData, data.data(), data.size()), 0);
    EXPECT_FALSE(own.Reply(msg, 1)); // a post has nobody waiting

    // A host name travels with its NUL.
    const char host[] = "provisioning.example";
    EXPECT_EQ(msgSendMsgToThreadEx(peer.taskID, PEER_ECHO_EXTRA, 0, 0, sizeof(host), host), (int)sizeof(host));
    ASSERT_TRUE(own.WaitMessage(msg, 5000));
    EXPECT_STREQ(reinterpret_cast<const char*>(msg.aExtraData), host);

    // One byte over the bound is refused before anything is sent.
    data.push_back(0);
    EXPECT_FALSE(msgPostMsgToThreadEx(peer.taskID, 7, 0, 0, MSG_MAX_EXTRA_BYTES + 1, data.data()));
    EXPECT_EQ(msgGetLastResult(), MSG_TOO_LONG);
    EXPECT_EQ(msgSendMsgToThreadEx(peer.taskID, PEER_ECHO_EXTRA, 0, 0, MSG_MAX_EXTRA_BYTES + 1, data.data()),
              MSG_SEND_FAILED);
    EXPECT_EQ(msgGetLastResult(), MSG_TOO_LONG);
    EXPECT_EQ(msgSendMsgToThread(peer.taskID, PEER_POST_COUNT, 0, 0), 0);
    EXPECT_FALSE(own.WaitMessage(msg, 0));
}

TEST(Message, SendToAProgramThatNeverAnswersEndsWithItsLimit) {
    PhoneRoot root;
    for (const char* mode : {"mute", "deaf"}) { // reads and ignores / never reads
        Peer peer(mode, "silent");
        ASSERT_GT(peer.taskID, 0) << mode;
        chThreadRemote remote;
        ASSERT_TRUE(remote.CreateRemoteThread(peer.taskID));
        chTimeout clock;
        EXPECT_EQ(remote.SendThreadMsgEx(PEER_ADD, 1, 2, 0, nullptr, 300), MSG_SEND_FAILED) << mode;
        int elapsed = clock.GetElapsed();
        EXPECT_EQ(msgGetLastResult(), MSG_TIMEOUT) << mode;
        EXPECT_GE(elapsed, 290) << mode;
        EXPECT_LT(elapsed, 3000) << mode;
    }
}

TEST(Message, LateReplyIsNotTakenForTheNextSend) {
    PhoneRoot root;
    Peer peer("echo", "slow");
    ASSERT_GT(peer.taskID, 0);
    EXPECT_EQ(msgSendMsgToThreadTimeout(peer.taskID, PEER_SLOW, 300, 77, 0, nullptr, 50), MSG_SEND_FAILED);
    EXPECT_EQ(msgGetLastResult(), MSG_TIMEOUT);
    EXPECT_EQ(msgSendMsgToThread(peer.taskID, PEER_ADD, 1, 1), 2);
    // A reply later than several liveness probes is still taken.
    EXPECT_EQ(msgSendMsgToThread(peer.taskID, PEER_SLOW, 700, 78), 78);
}

TEST(Message, DeadProgramFailsAtOnce) {
    PhoneRoot root;
    Peer peer("echo", "doomed");
    ASSERT_GT(peer.taskID, 0);
    int taskID = peer.taskID;
    peer.kill();

    chTimeout clock;
    EXPECT_EQ(msgSendMsgToThread(taskID, PEER_ADD, 1, 2), MSG_SEND_FAILED); // no limit, yet returns
    EXPECT_EQ(msgGetLastResult(), MSG_NO_QUEUE);
    EXPECT_FALSE(msgPostMsgToThread(taskID, 1, 0, 0));
    EXPECT_EQ(msgGetLastResult(), MSG_NO_QUEUE);
    EXPECT_LT(clock.GetElapsed(), 500);

    EXPECT_EQ(msgGetThreadByName("doomed"), 0);
    EXPECT_FALSE(FindMessageQueueByTaskID(taskID));
    EXPECT_FALSE(kivIsValidTaskID(taskID));
    EXPECT_FALSE(kivIsValidProcessID(taskID));
    chThreadRemote remote;
    EXPECT_FALSE(remote.CreateRemoteThread(taskID));
}

TEST(Message, ReceiverDyingDuringASendEndsTheWait) {
    PhoneRoot root;
    Peer peer("echo", "fragile");
    ASSERT_GT(peer.taskID, 0);
    chTimeout clock;
    EXPECT_EQ(msgSendMsgToThread(peer.taskID, PEER_DIE, 0, 0), MSG_SEND_FAILED);
    EXPECT_EQ(msgGetLastResult(), MSG_NO_QUEUE);
    EXPECT_LT(clock.GetElapsed(), 3000);
    EXPECT_TRUE(peer.reaped(5000));
}

// A sender keeps its socket connected to the last queue it sent to: a new
// queue under the same task id, and a forked child, still get their replies.
TEST(Message, SendsReachAQueueMadeAgainAndForkedChildrenUseTheirOwnSockets) {
    PhoneRoot root;
    std::atomic<int> taskID{0};
    std::atomic<int> round{0};
    std::atomic<bool> childReaped{false};
    std::thread receiver([&] {
        for (int nQueue = 0; nQueue < 2; ++nQueue) {
            // The child holds a copy of the first queue's socket, and with it
            // the task's address, until it has exited.
            while (nQueue == 1 && !childReaped)
                kivSleep(1);
            chMessageQueue queue; // the same thread: the same task id each time
            if (!queue.Create(nullptr))
                return;
            taskID = queue.GetTaskID();
            round = nQueue + 1;
            msgMessage msg;
            for (int nServed = 0; nServed < 2 && queue.WaitMessage(msg, 5000);)
                if (msg.bNeedsReply) {
                    queue.Reply(msg, static_cast<int>(msg.wParam) * 10 + nQueue);
                    ++nServed;
                }
        }
    });
    while (round != 1)
        kivSleep(1);
    EXPECT_EQ(msgSendMsgToThread(taskID, 1, 1, 0), 10);
    {
        // The parent's connected socket would take the parent's replies.
        ChildProcess child;
        ASSERT_TRUE(child.startForked([&taskID] {
            return msgSendMsgToThreadTimeout(taskID, 1, 2, 0, 0, nullptr, 3000) == 20 ? 0 : 1;
        }));
        EXPECT_EQ(child.wait(10000), 0);
    }
    childReaped = true;
    while (round != 2)
        kivSleep(1);
    EXPECT_EQ(msgSendMsgToThread(taskID, 1, 3, 0), 31);
    EXPECT_EQ(msgSendMsgToThread(taskID, 1, 4, 0), 41);
    receiver.join();
}

// A queue made again under the task id while a send waits never got that
// send, and cannot answer it: the wait ends as for a receiver that died.
TEST(Message, QueueMadeAgainDuringASendEndsTheWait) {
    // Told apart by the kernel's socket diagnostics (qemu-user has none).
    int hDiag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (hDiag < 0)
        GTEST_SKIP() << "no socket diagnostics: " << strerror(errno);
    close(hDiag);
    PhoneRoot root;
    std::atomic<int> taskID{0};
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        chMessageQueue queue;
        if (!queue.Create("again")) {
            taskID = -1;
            return;
        }
        taskID = queue.GetTaskID();
        msgMessage msg;
        while (!queue.WaitMessage(msg, 5000) && !done) {
        }
        chMessageQueue other; // the same thread: the same task id
        queue.Destroy();
        if (!other.Create("again"))
            return;
        while (!done)
            other.WaitMessage(msg, 100); // reads and never answers
    });
    while (taskID == 0)
        kivSleep(1);
    ASSERT_GT(taskID.load(), 0);
    chTimeout clock;
    EXPECT_EQ(msgSendMsgToThreadTimeout(taskID, 1, 0, 0, 0, nullptr, 4000), MSG_SEND_FAILED);
    EXPECT_EQ(msgGetLastResult(), MSG_NO_QUEUE);
    EXPECT_LT(clock.GetElapsed(), 2000);
    done = true;
    receiver.join();
}

// The sender's task is believed only when it is a thread of the sending
// process, as the kernel names it.
TEST(Message, SenderTaskIsCheckedAgainstItsProcess) {
    PhoneRoot root;
    chMessageQueue own;
    ASSERT_TRUE(own.Create(nullptr));
    std::atomic<int> nThread{0};
    std::atomic<bool> bReceived{false};
    std::thread sender([&] { // lives until its message is read: a task that ended is no sender
        nThread = kivGetCurrentTaskID();
        msgPostMsgToThread(own.GetTaskID(), 1, 0, 0);
        while (!bReceived)
            kivSleep(1);
    });
    msgMessage msg;
    ASSERT_TRUE(own.WaitMessage(msg, 1000));
    bReceived = true;
    sender.join();
    EXPECT_EQ(msg.nSenderTaskID, nThread);
    EXPECT_NE(nThread, getpid());
    // A record that names a task of another process (init's) as its sender.
    kivmsg_internal::record r = {kivmsg_internal::KIND_POST, 0, 1, 2, 0, 0, 0, 0, nullptr};
    unsigned char aRecord[kivmsg_internal::RECORD_HEAD];
    size_t nLength = kivmsg_internal::encodeRecord(r, aRecord);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    std::string sKey = queueNameOf(own);
    ASSERT_FALSE(sKey.empty());
    struct sockaddr_un to;
    memset(&to, 0, sizeof to);
    to.sun_family = AF_UNIX;
    memcpy(to.sun_path + 1, sKey.data(), sKey.size());
    ASSERT_EQ(sendto(fd, aRecord, nLength, 0, reinterpret_cast<struct sockaddr*>(&to),
                     static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + sKey.size())),
              static_cast<ssize_t>(nLength));
    close(fd);
    ASSERT_TRUE(own.WaitMessage(msg, 1000));
    EXPECT_EQ(msg.nMessage, 2u);
    EXPECT_EQ(msg.nSenderTaskID, 0);
    EXPECT_EQ(msg.nSenderProcessID, getpid());
}

TEST(Message, PostNeverBlocksOnAFullQueue) {
    PhoneRoot root;
    Peer peer("deaf", "busy");
    ASSERT_GT(peer.taskID, 0);
    chTimeout clock;
    int posted = 0;
    bool full = false;
    for (int i = 0; i < 10000 && !full; ++i) {
        if (msgPostMsgToThread(peer.taskID, 1, static_cast<WPARAM>(i), 0))
            ++posted;
        else
            full = true;
    }
    EXPECT_TRUE(full);
    EXPECT_EQ(msgGetLastResult(), MSG_QUEUE_FULL);
    EXPECT_GT(posted, 0);
    EXPECT_LT(clock.GetElapsed(), 2000);
    // A send to the full queue waits for room only within its limit.
    EXPECT_EQ(msgSendMsgToThreadTimeout(peer.taskID, PEER_ADD, 1, 1, 0, nullptr, 200), MSG_SEND_FAILED);
    EXPECT_EQ(msgGetLastResult(), MSG_TIMEOUT);
}

TEST(Message, BroadcastReachesEveryLiveQueueAndSkipsDeadOnes) {
    PhoneRoot root;
    chMessageQueue own;
    ASSERT_TRUE(own.Create(nullptr));
    Peer first("echo", "first");
    Peer second("echo", "-");
    Peer dead("echo", "dead");
    ASSERT_GT(first.taskID, 0);
    ASSERT_GT(second.taskID, 0);
    ASSERT_GT(dead.taskID, 0);
    dead.kill(); // its registry entry stays behind

    EXPECT_EQ(msgBroadpostThreadMsg(0x2006, 0, 0), 3);
    EXPECT_EQ(msgSendMsgToThread(first.taskID, PEER_LAST_POST, 0, 0), 0x2006 * 10000);
    EXPECT_EQ(msgSendMsgToThread(second.taskID, PEER_POST_COUNT, 0, 0), 1);
    msgMessage msg;
    ASSERT_TRUE(own.WaitMessage(msg, 1000));
    EXPECT_EQ(msg.nMessage, 0x2006u);
    EXPECT_EQ(msg.nSenderTaskID, kivGetCurrentTaskID());
}

TEST(Message, NameOfALiveProgramIsRefusedAndFreedByItsDeath) {
    PhoneRoot root;
    Peer peer("echo", "unique");
    ASSERT_GT(peer.taskID, 0);
    Peer twin("echo", "unique");
    EXPECT_EQ(twin.taskID, 0);
    EXPECT_TRUE(twin.reaped(5000));
    chMessageQueue own;
    EXPECT_FALSE(own.Create("unique"));
    peer.kill();
    ASSERT_TRUE(own.Create("unique"));
    EXPECT_EQ(msgGetThreadByName("unique"), own.GetTaskID());
    own.Destroy();
    EXPECT_EQ(msgGetThreadByName("unique"), 0);
}

// Queues of one root are invisible from another, and a root far longer
// than a socket path allows still works.
TEST(Message, RootsDoNotMeetAndLongRootsWork) {
    PhoneRoot rootA;
    std::string deep = rootA.root;
    while (deep.size() < 300)
        deep += "/very-long-folder-name";
    std::string oldRoot = getenv("PHONEBASE_ROOT");
    setenv("PHONEBASE_ROOT", deep.c_str(), 1);

    int taskID = 0;
    std::thread receiver([&] {
        chMessageQueue queue;
        if (!queue.Create("deep"))
            return;
        taskID = queue.GetTaskID();
        msgMessage msg;
        while (queue.WaitMessage(msg, 5000) && msg.nMessage != 99)
            queue.Reply(msg, static_cast<int>(msg.wParam * 2));
    });
    chTimeout wait(5000);
    while (msgGetThreadByName("deep") == 0 && !wait.IsExpired())
        kivSleep(5);
    int found = msgGetThreadByName("deep");
    EXPECT_NE(found, 0);
    EXPECT_NE(found, getpid()); // a thread's own id
    EXPECT_EQ(msgSendMsgToThread(found, 1, 21, 0), 42);

    {
        PhoneRoot rootB;
        EXPECT_EQ(msgGetThreadByName("deep"), 0);
        EXPECT_FALSE(FindMessageQueueByTaskID(found));
        EXPECT_FALSE(msgPostMsgToThread(found, 1, 0, 0));
    }
    setenv("PHONEBASE_ROOT", deep.c_str(), 1);
    EXPECT_TRUE(msgPostMsgToThread(found, 99, 0, 0));
    receiver.join();
    EXPECT_EQ(found, taskID);
    setenv("PHONEBASE_ROOT", oldRoot.c_str(), 1);
}

// Another user cannot talk to a queue; needs root to become that user.
TEST(Message, MessagesOfOtherUsersAreDropped) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to post as another user";
    PhoneRoot root;
    chMessageQueue own;
    ASSERT_TRUE(own.Create("guarded"));
    int taskID = own.GetTaskID();
    ChildProcess child;
    ASSERT_TRUE(child.startForked([taskID] {
        if (setuid(65534) != 0)
            return 2;
        // The post is refused where it is made, not taken and then dropped
        // in silence; so is a broadcast.
        bool bRefused = !msgPostMsgToThread(taskID, 5, 0, 0) && msgGetLastResult() == MSG_REFUSED;
        bool bBroadcastRefused = msgBroadpostThreadMsg(5, 0, 0) == 0 && msgGetLastResult() == MSG_REFUSED;
        return bRefused && bBroadcastRefused ? 0 : 1;
    }));
    ASSERT_EQ(child.wait(10000), 0);
    msgMessage msg;
    EXPECT_FALSE(own.WaitMessage(msg, 200));
    EXPECT_TRUE(msgPostMsgToThread(taskID, 6, 0, 0));
    ASSERT_TRUE(own.WaitMessage(msg, 1000));
    EXPECT_EQ(msg.nMessage, 6u);
}

// The users who share the root talk: its group, once the root folder is
// group-writable; others stay out.
TEST(Message, UsersWhoShareTheRootTalk) {
    if (!otherUsersAvailable())
        GTEST_SKIP() << "switching users needs root";
    PhoneRoot root;
    ASSERT_EQ(0, chown(root.root.c_str(), 0, kTestGroup));
    ASSERT_EQ(0, chmod(root.root.c_str(), 0770));
    chMessageQueue own;
    ASSERT_TRUE(own.Create("guarded"));
    int taskID = own.GetTaskID();
    std::thread server([&] {
        msgMessage msg;
        while (own.WaitMessage(msg, 5000) && msg.nMessage != 99)
            if (msg.bNeedsReply)
                own.Reply(msg, static_cast<int>(msg.wParam) + 1);
    });
    EXPECT_EQ(0, runAsUser(kTestUserA, kTestGroup, {}, [&] {
        return msgSendMsgToThreadTimeout(taskID, 7, 41, 0, 0, nullptr, 3000) == 42 ? 0 : 1;
    }));
    // An outsider's send is refused at once, even without a time limit;
    // its post too.
    EXPECT_EQ(0, runAsUser(kTestOutsider, kTestOutsiderGroup, {}, [&] {
        alarm(10); // a wait for ever fails the test instead
        int r = msgSendMsgToThread(taskID, 7, 41, 0);
        if (r != MSG_SEND_FAILED || msgGetLastResult() != MSG_REFUSED)
            return 1;
        if (msgPostMsgToThread(taskID, 7, 0, 0) || msgGetLastResult() != MSG_REFUSED)
            return 2;
        return 0;
    }));
    // A member's post still arrives.
    EXPECT_EQ(0, runAsUser(kTestUserA, kTestGroup, {}, [&] { return msgPostMsgToThread(taskID, 8, 0, 0) ? 0 : 1; }));
    // A member registers a queue of its own beside root's.
    EXPECT_EQ(0, runAsUser(kTestUserA, kTestGroup, {}, [] {
        chMessageQueue q;
        return q.Create("memberQueue") ? 0 : 1;
    }));
    msgPostMsgToThread(taskID, 99, 0, 0);
    server.join();
}

// A user with no access to the root cannot take the names its programs
// will use before they do: the names that can be worked out from the
// root's path (the block's in /dev/shm, the queues' abstract socket names
// of the tasks to come) are no longer the ones used; those are keyed with
// the root's secret, which only users who share the root may read.
TEST(Message, NamesOfTheRootCannotBeTakenFirst) {
    if (!otherUsersAvailable())
        GTEST_SKIP() << "switching users needs root";
    PhoneRoot root;
    ASSERT_EQ(0, chmod(root.root.c_str(), 0755)); // anyone may look, only its owner writes
    char* lpszReal = realpath(root.root.c_str(), nullptr);
    std::string sReal = lpszReal;
    free(lpszReal);
    uint64_t nHash = 14695981039346656037ull;
    for (unsigned char c : sReal)
        nHash = (nHash ^ c) * 1099511628211ull;
    char szPlain[20];
    snprintf(szPlain, sizeof szPlain, "%016llx", static_cast<unsigned long long>(nHash));
    char szBlock[48];
    snprintf(szBlock, sizeof szBlock, "/kivrt-%u-%s", static_cast<unsigned>(sizeof(void*) * 8), szPlain);
    const int nFirstTask = kivGetCurrentTaskID();
    int aReady[2], aDone[2];
    ASSERT_EQ(0, pipe(aReady));
    ASSERT_EQ(0, pipe(aDone));
    pid_t squatter = fork();
    if (squatter == 0) {
        close(aReady[0]);
        close(aDone[1]); // a parent that dies ends the wait below
        if (setgid(kTestOutsiderGroup) != 0 || setuid(kTestOutsider) != 0)
            _exit(90);
        char c = 'y';
        int fd = shm_open(szBlock, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ftruncate(fd, 4096) != 0)
            c = 'b';
        // The abstract names of the next tasks, as they once were.
        std::vector<int> held;
        for (int nTask = nFirstTask; nTask < nFirstTask + 400; ++nTask) {
            std::string sName = std::string("kivmsg.") + szPlain + "." + std::to_string(nTask);
            int s = socket(AF_UNIX, SOCK_DGRAM, 0);
            struct sockaddr_un sun;
            memset(&sun, 0, sizeof sun);
            sun.sun_family = AF_UNIX;
            memcpy(sun.sun_path + 1, sName.data(), sName.size());
            if (bind(s, reinterpret_cast<struct sockaddr*>(&sun),
                     static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + sName.size())) != 0)
                c = 's';
            held.push_back(s);
        }
        if (write(aReady[1], &c, 1) != 1 || read(aDone[0], &c, 1) != 1)
            _exit(2);
        _exit(0);
    }
    close(aReady[1]);
    close(aDone[0]);
    char c = 0;
    ASSERT_EQ(1, read(aReady[0], &c, 1));
    EXPECT_EQ('y', c);

    // The programs of the root, coming after, still have their block and
    // their queues.
    TraceCapture trace;
    char* p = static_cast<char*>(chNamedObjectManager::GetSystemManager().GetNamedObject("squatted", 8));
    ASSERT_NE(nullptr, p);
    strcpy(p, "mine");
    std::thread server([] {
        chMessageQueue queue;
        if (!queue.Create("beside-squatter"))
            return;
        msgMessage msg;
        if (queue.WaitMessage(msg, 5000) && msg.bNeedsReply)
            queue.Reply(msg, 7);
    });
    int nTask = 0;
    for (int i = 0; i < 500 && (nTask = msgGetThreadByName("beside-squatter")) <= 0; ++i)
        kivSleep(2);
    EXPECT_GT(nTask, 0);
    EXPECT_EQ(7, msgSendMsgToThreadTimeout(nTask, 1, 0, 0, 0, nullptr, 3000));
    server.join();
    // Nothing reported but, under qemu-user, that it lacks robust locks.
    for (const auto& r : trace.records)
        EXPECT_NE(std::string::npos, r.text.find("no robust locks")) << r.text;
    ASSERT_EQ(1, write(aDone[1], "x", 1));
    EXPECT_EQ(0, waitChild(squatter, 10000));
    close(aReady[0]);
    close(aDone[1]);
    shm_unlink(szBlock);

    // The secret is its owner's alone here, as the root folder says.
    struct stat st;
    ASSERT_EQ(0, stat((root.root + "/.kivrt-secret").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string sSecret = root.root + "/.kivrt-secret";
    EXPECT_EQ(0, runAsUser(kTestOutsider, kTestOutsiderGroup, {},
                           [&] { return open(sSecret.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }));
}

// Once a queue is gone anyone can bind its name: a reply from a user who
// does not share the root is not taken for the answer.
TEST(Message, ReplyFromAUserWhoDoesNotShareTheRootIsNotTaken) {
    if (!otherUsersAvailable())
        GTEST_SKIP() << "switching users needs root";
    PhoneRoot root;
    ASSERT_EQ(0, chmod(root.root.c_str(), 0755)); // its owner's alone
    int taskID = 0;
    std::string sName;
    {
        chMessageQueue gone;
        ASSERT_TRUE(gone.Create("gone"));
        taskID = gone.GetTaskID();
        sName = queueNameOf(gone);
    }
    ASSERT_FALSE(sName.empty());
    std::atomic<int> result{0};
    std::thread sender([&] {
        kivSleep(300); // the impostor binds the name first
        result = msgSendMsgToThreadTimeout(taskID, 7, 41, 0, 0, nullptr, 1500);
    });
    EXPECT_EQ(0, runAsUser(kTestOutsider, kTestOutsiderGroup, {}, [&] {
        using namespace kivmsg_internal;
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un sun;
        memset(&sun, 0, sizeof(sun));
        sun.sun_family = AF_UNIX;
        memcpy(sun.sun_path + 1, sName.data(), sName.size());
        socklen_t nLength = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + sName.size());
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&sun), nLength) != 0)
            return 1;
        struct timeval wait = {3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        unsigned char aIn[RECORD_HEAD + 64];
        struct sockaddr_un from;
        socklen_t nFrom = sizeof(from);
        ssize_t n = recvfrom(fd, aIn, sizeof(aIn), 0, reinterpret_cast<struct sockaddr*>(&from), &nFrom);
        record r;
        if (n < 0 || !decodeRecord(aIn, static_cast<size_t>(n), r))
            return 2;
        record forged = {KIND_REPLY, r.nSequence, 0, r.nMessage, 0, 0, 666, 0, nullptr};
        unsigned char aOut[RECORD_HEAD];
        size_t m = encodeRecord(forged, aOut);
        return sendto(fd, aOut, m, 0, reinterpret_cast<struct sockaddr*>(&from), nFrom) == static_cast<ssize_t>(m)
                   ? 0
                   : 3;
    }));
    sender.join();
    EXPECT_EQ(MSG_SEND_FAILED, result.load());
}

TEST(Message, TaskAndProcessChecks) {
    EXPECT_TRUE(kivIsValidProcessID(getpid()));
    EXPECT_TRUE(kivIsValidTaskID(kivGetCurrentTaskID()));
    EXPECT_FALSE(kivIsValidProcessID(0));
    EXPECT_FALSE(kivIsValidProcessID(-5));
    EXPECT_FALSE(kivIsValidTaskID(0));

    std::atomic<int> threadID{0};
    std::thread t([&] { threadID = kivGetCurrentTaskID(); kivSleep(200); });
    while (threadID == 0)
        kivSleep(1);
    EXPECT_TRUE(kivIsValidTaskID(threadID));
    EXPECT_FALSE(kivIsValidProcessID(threadID)); // a thread is no process
    t.join();

    ChildProcess child;
    ASSERT_TRUE(child.startForked([] { return 0; }));
    pid_t nChild = child.pid();
    kivSleep(100); // exited, not reaped: a zombie is dead
    EXPECT_FALSE(kivIsValidProcessID(nChild));
    EXPECT_EQ(child.wait(5000), 0);
    EXPECT_FALSE(kivIsValidProcessID(nChild));

    chTimeout clock;
    kivSleep(120);
    EXPECT_GE(clock.GetElapsed(), 120);
}

} // namespace
