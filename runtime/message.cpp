// Messages between programs over Unix-domain datagram sockets (see
// kivMessage.h for the scheme). In this file:
//   - the phone root's key, queue addresses and liveness probes
//   - the registry folder
//   - the per-thread sockets of senders; post and send
//   - chMessageQueue, the receiving side
//   - task and process checks, chThreadRemote

#include "kivMessage.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "kivSocket.h"
#include "messageWire.h"

using namespace kivmsg_internal;

static const char* const s_szRegistryPhonePath = "/tmp/.kivmsg";

// A sender that waits for a reply looks this often whether the receiving
// queue still exists, so a receiver that dies mid-send ends the wait.
static const int s_nProbeIntervalMs = 200;

// ---------------------------------------------------------------------------
// Root key and addresses

// 16 hex digits keyed with the root's secret (so queue names cannot be
// worked out from outside the root), or of FNV-1a over the canonical host
// path of a root that has no secret.
static void computeRootKey(char szKey[17], bool& bCanonical) {
    char szHost[PATH_MAX];
    char szCanonical[PATH_MAX];
    const char* lpszKeyed = "/";
    // A root that does not exist yet holds no queue; its key is not kept,
    // so it is taken again from the real path once it exists.
    bCanonical = true;
    if (kivHostPathBuf("/", szHost, sizeof(szHost))) {
        bCanonical = realpath(szHost, szCanonical) != NULL;
        lpszKeyed = bCanonical ? szCanonical : szHost;
    }
    uint64_t aSecret[2];
    uint64_t nHash = 14695981039346656037ull;
    if (bCanonical && kivInternal::rootSecret(lpszKeyed, aSecret) > 0) {
        nHash = kivInternal::keyedHash(aSecret, "message queues", strlen("message queues"));
    } else {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(lpszKeyed); *p; ++p) {
            nHash ^= *p;
            nHash *= 1099511628211ull;
        }
    }
    snprintf(szKey, 17, "%016llx", static_cast<unsigned long long>(nHash));
}

// The key of the root in force, worked out again only when the root's
// environment entry changed (see kivInternal::rootEntry).
namespace {
struct threadRootKey {
    const char* pRootEntry;
    bool bKnown;
    char szKey[17];
};
__thread threadRootKey t_rootKey __attribute__((tls_model("initial-exec")));
} // namespace

static const char* rootKey() {
    threadRootKey& k = t_rootKey;
    const char* pEntry = kivInternal::rootEntry();
    if (!k.bKnown || k.pRootEntry != pEntry) {
        bool bCanonical = false;
        computeRootKey(k.szKey, bCanonical);
        k.pRootEntry = pEntry;
        k.bKnown = bCanonical;
    }
    return k.szKey;
}

static void rootKey(char szKey[17]) { memcpy(szKey, rootKey(), 17); }

struct queueAddr {
    struct sockaddr_un sun;
    socklen_t nLength;
};

static queueAddr makeQueueAddr(const char* lpszKey, int nTaskID) {
    queueAddr a;
    memset(&a.sun, 0, sizeof(a.sun));
    a.sun.sun_family = AF_UNIX;
    // Abstract name: a leading NUL, no file, gone with the socket. Anyone
    // may bind one and read the list of them (/proc/net/unix), so a name is
    // a keyed hash of the task: seeing some tells nothing of the next.
    uint64_t nKey = strtoull(lpszKey, NULL, 16);
    uint64_t aKey[2] = {nKey, ~nKey};
    int32_t nTask = nTaskID;
    int n = snprintf(a.sun.sun_path + 1, sizeof(a.sun.sun_path) - 1, "kivmsg.%016llx",
                     static_cast<unsigned long long>(kivInternal::keyedHash(aKey, &nTask, sizeof nTask)));
    a.nLength = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
    return a;
}

static queueAddr currentQueueAddr(int nTaskID) {
    char szKey[17];
    rootKey(szKey);
    return makeQueueAddr(szKey, nTaskID);
}

// ---------------------------------------------------------------------------
// Per-thread sockets of a sender. A child made by fork() must not share
// them with its parent (it would take the parent's replies): a fork handler
// forgets them in the child, so no send asks the kernel for its process id.

namespace {
struct threadSockets {
    int hPost = -1;  // unbound, for posts
    int hReply = -1; // bound to a kernel-chosen name; connected to nConnectedTask
    int hProbe = -1; // connected to a queue only to see whether it exists
    uint32_t nSequence = 0;
    msgResult eLast = MSG_OK;
    // The queue hReply is connected to: its task and root key.
    int nConnectedTask = 0;
    char szConnectedKey[17] = {0};

    ~threadSockets() { closeAll(); }
    void closeAll() {
        if (hPost >= 0)
            close(hPost);
        if (hReply >= 0)
            close(hReply);
        if (hProbe >= 0)
            close(hProbe);
        hPost = hReply = hProbe = -1;
        nConnectedTask = 0;
    }
};
thread_local threadSockets t_sockets;

// The calling thread's id, asked of the kernel once per thread.
__thread int t_nTaskID __attribute__((tls_model("initial-exec")));

// This process's id, asked of the kernel once (0 until then).
std::atomic<int> s_nOwnPid{0};

// In a forked child only the forking thread lives on, with copies of its
// parent's sockets and ids: close the copies, forget the ids.
void forgetInChild() {
    t_sockets.closeAll();
    t_nTaskID = 0;
    s_nOwnPid.store(0, std::memory_order_relaxed);
}
std::once_flag s_forkHandler;
} // namespace

static void watchForks() {
    std::call_once(s_forkHandler, [] { pthread_atfork(nullptr, nullptr, forgetInChild); });
}

static int newUnixSocket() { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

static int postSocket() {
    if (t_sockets.hPost < 0) {
        watchForks();
        t_sockets.hPost = newUnixSocket();
    }
    return t_sockets.hPost;
}

// Blocking, with a receive time-out of one probe interval: a send waits for
// its reply in one recv, and looks whether the receiver lives between them.
static int replySocket() {
    if (t_sockets.hReply < 0) {
        watchForks();
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sun;
        memset(&sun, 0, sizeof(sun));
        sun.sun_family = AF_UNIX;
        struct timeval slice = {0, s_nProbeIntervalMs * 1000};
        // Only the family: the kernel binds a unique abstract name.
        int nOn = 1;
        // Credentials on every reply: a queue's name can be taken by anyone
        // once it is free, so who answers is checked like who sends.
        if (fd >= 0 && (bind(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sa_family_t)) < 0 ||
                        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice)) < 0 ||
                        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &nOn, sizeof(nOn)) < 0)) {
            close(fd);
            fd = -1;
        }
        t_sockets.hReply = fd;
        t_sockets.nConnectedTask = 0;
    }
    return t_sockets.hReply;
}

static msgResult setLast(msgResult e) {
    t_sockets.eLast = e;
    return e;
}

// Whether a queue socket is bound at the address (connect sends nothing).
static bool queueAlive(const queueAddr& a) {
    if (t_sockets.hProbe < 0) {
        watchForks();
        t_sockets.hProbe = newUnixSocket();
    }
    if (t_sockets.hProbe < 0)
        return false;
    return connect(t_sockets.hProbe, reinterpret_cast<const struct sockaddr*>(&a.sun), a.nLength) == 0;
}

static msgResult errnoResult(int nError) {
    switch (nError) {
    case ECONNREFUSED:
    case ENOENT:
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE:
        return MSG_NO_QUEUE;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
        return MSG_QUEUE_FULL;
    default:
        return MSG_FAILED;
    }
}

// The inode of the socket that fd is connected to, from the kernel's socket
// diagnostics: 0 once that socket has gone, -1 when it cannot be told.
static long long connectedPeerInode(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    int hDiag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (hDiag < 0)
        return -1;
    struct {
        struct nlmsghdr header;
        struct unix_diag_req request;
    } ask;
    memset(&ask, 0, sizeof(ask));
    ask.header.nlmsg_len = sizeof(ask);
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_ino = static_cast<uint32_t>(st.st_ino);
    ask.request.udiag_show = UDIAG_SHOW_PEER;
    ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u; // any
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    long long nPeer = -1;
    alignas(struct nlmsghdr) unsigned char aAnswer[1024];
    ssize_t n = -1;
    if (sendto(hDiag, &ask, sizeof(ask), 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(ask))) {
        struct pollfd p = {hDiag, POLLIN, 0};
        if (poll(&p, 1, 100) == 1)
            n = recv(hDiag, aAnswer, sizeof(aAnswer), MSG_DONTWAIT);
    }
    close(hDiag);
    if (n <= 0)
        return -1;
    size_t nLeft = static_cast<size_t>(n);
    for (struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(aAnswer); NLMSG_OK(h, nLeft);
         h = NLMSG_NEXT(h, nLeft)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct unix_diag_msg)))
            return -1; // an error: no diagnostics for Unix sockets here
        const struct unix_diag_msg* pMsg = static_cast<const struct unix_diag_msg*>(NLMSG_DATA(h));
        int nAttrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*pMsg)));
        for (const struct rtattr* a = reinterpret_cast<const struct rtattr*>(pMsg + 1); RTA_OK(a, nAttrs);
             a = RTA_NEXT(a, nAttrs))
            if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
                uint32_t nInode;
                memcpy(&nInode, RTA_DATA(a), sizeof(nInode));
                nPeer = nInode;
            }
        break;
    }
    return nPeer;
}

// Whether the queue a reply socket is connected to still exists. A queue
// made again under the same name is another socket, which never got the
// send: where the kernel tells, the connected socket itself is asked.
static bool connectedQueueAlive(int fd, const queueAddr& a) {
    return queueAlive(a) && connectedPeerInode(fd) != 0;
}

// ---------------------------------------------------------------------------
// Post and send

static BOOL postTo(const queueAddr& a, UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes, const void* pData) {
    if (nBytes < 0 || nBytes > MSG_MAX_EXTRA_BYTES) {
        setLast(MSG_TOO_LONG);
        return FALSE;
    }
    record r = {KIND_POST, 0, kivGetCurrentTaskID(), nMessage, wParam, lParam, 0, static_cast<uint32_t>(nBytes),
                static_cast<const unsigned char*>(pData)};
    unsigned char aBuffer[RECORD_HEAD + MSG_MAX_EXTRA_BYTES];
    size_t nLength = encodeRecord(r, aBuffer);
    int fd = postSocket();
    if (nLength == 0 || fd < 0) {
        setLast(nLength == 0 ? MSG_TOO_LONG : MSG_FAILED);
        return FALSE;
    }
    for (;;) {
        ssize_t n = sendto(fd, aBuffer, nLength, MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const struct sockaddr*>(&a.sun), a.nLength);
        if (n == static_cast<ssize_t>(nLength)) {
            setLast(MSG_OK);
            return TRUE;
        }
        if (n < 0 && errno == EINTR)
            continue;
        setLast(n < 0 ? errnoResult(errno) : MSG_FAILED);
        return FALSE;
    }
}

static bool posterMayReach(int nTaskID);

static BOOL postToTask(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes, const void* pData) {
    if (nTaskID <= 0) {
        setLast(MSG_NO_QUEUE);
        return FALSE;
    }
    // A post is not answered: a queue that will drop it is told here, by
    // the rule the queue applies.
    if (!posterMayReach(nTaskID)) {
        kivTrace(2, "post to task %d refused: user %u does not share the phone root", nTaskID,
                 static_cast<unsigned>(geteuid()));
        setLast(MSG_REFUSED);
        return FALSE;
    }
    return postTo(currentQueueAddr(nTaskID), nMessage, wParam, lParam, nBytes, pData);
}

// Senders who share the phone root, as its folder says (see internal.h);
// the folder is looked at only for another user's message.
static bool senderSharesRoot(const struct ucred& cred, const char* lpszRegistry) {
    if (cred.uid == 0)
        return true;
    // The queue's root: its registry folder less the registry's phone path.
    char szRoot[PATH_MAX];
    size_t nLength = strlen(lpszRegistry);
    size_t nTail = strlen(s_szRegistryPhonePath);
    if (nLength < nTail || nLength - nTail >= sizeof(szRoot))
        return false;
    memcpy(szRoot, lpszRegistry, nLength - nTail);
    szRoot[nLength - nTail] = '\0';
    return kivInternal::sharesRoot(kivInternal::rootSharingAt(szRoot[0] ? szRoot : "/"),
                                   static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid));
}

// Whether the process that sent a reply may answer this root's sends: the
// rule of senderSharesRoot, for the root in force. A reply without
// credentials is not taken.
static bool registryPath(char* lpszPath, int nSize);

static bool replierSharesRoot(struct msghdr& mh) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c != NULL; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof(cred));
            // A thread of this very process (the kernel vouches for the
            // pid): no need to ask for our user.
            int nOwnPid = s_nOwnPid.load(std::memory_order_relaxed);
            if (nOwnPid == 0) {
                nOwnPid = static_cast<int>(getpid());
                s_nOwnPid.store(nOwnPid, std::memory_order_relaxed);
            }
            if (cred.pid == nOwnPid || cred.uid == geteuid())
                return true;
            char szRegistry[PATH_MAX];
            return registryPath(szRegistry, sizeof(szRegistry)) && senderSharesRoot(cred, szRegistry);
        }
    return false;
}

// Connects the reply socket to the task's queue unless it already is;
// false (with the result set) when the queue is missing.
static bool connectReply(int fd, int nTaskID, const char* lpszKey, bool bAgain) {
    if (!bAgain && t_sockets.nConnectedTask == nTaskID && memcmp(t_sockets.szConnectedKey, lpszKey, 17) == 0)
        return true;
    t_sockets.nConnectedTask = 0;
    queueAddr a = makeQueueAddr(lpszKey, nTaskID);
    // Connected to the queue: only it can send to this socket now, and a
    // missing queue shows at once.
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&a.sun), a.nLength) < 0) {
        setLast(errnoResult(errno));
        return false;
    }
    t_sockets.nConnectedTask = nTaskID;
    memcpy(t_sockets.szConnectedKey, lpszKey, 17);
    return true;
}

static int sendToTask(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes, const void* pData,
                int nTimeoutMs) {
    if (nTaskID <= 0) {
        setLast(MSG_NO_QUEUE);
        return MSG_SEND_FAILED;
    }
    if (nBytes < 0 || nBytes > MSG_MAX_EXTRA_BYTES) {
        setLast(MSG_TOO_LONG);
        return MSG_SEND_FAILED;
    }
    chTimeout timeout(nTimeoutMs);
    const char* lpszKey = rootKey();
    int fd = replySocket();
    if (fd < 0) {
        setLast(MSG_FAILED);
        return MSG_SEND_FAILED;
    }
    bool bWasConnected = t_sockets.nConnectedTask == nTaskID;
    if (!connectReply(fd, nTaskID, lpszKey, false))
        return MSG_SEND_FAILED;
    uint32_t nSequence = ++t_sockets.nSequence;
    record r = {KIND_SEND, nSequence, kivGetCurrentTaskID(), nMessage, wParam, lParam, 0,
                static_cast<uint32_t>(nBytes), static_cast<const unsigned char*>(pData)};
    unsigned char aBuffer[RECORD_HEAD + MSG_MAX_EXTRA_BYTES];
    size_t nLength = encodeRecord(r, aBuffer);
    if (nLength == 0) {
        setLast(MSG_TOO_LONG);
        return MSG_SEND_FAILED;
    }

    // A full queue may drain within the limit: wait for room.
    for (;;) {
        ssize_t n = send(fd, aBuffer, nLength, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(nLength))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        msgResult e = n < 0 ? errnoResult(errno) : MSG_FAILED;
        if (e == MSG_NO_QUEUE && bWasConnected) {
            // The queue connected to earlier has gone; a new one may hold
            // its name now.
            bWasConnected = false;
            if (!connectReply(fd, nTaskID, lpszKey, true))
                return MSG_SEND_FAILED;
            continue;
        }
        if (e != MSG_QUEUE_FULL) {
            if (e == MSG_NO_QUEUE)
                t_sockets.nConnectedTask = 0;
            setLast(e);
            return MSG_SEND_FAILED;
        }
        int nLeft = timeout.GetRemaining();
        if (nLeft == 0) {
            setLast(MSG_TIMEOUT);
            return MSG_SEND_FAILED;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int nSlice = nLeft < 0 || nLeft > s_nProbeIntervalMs ? s_nProbeIntervalMs : nLeft;
        if (poll(&p, 1, nSlice) == 0 && !queueAlive(makeQueueAddr(lpszKey, nTaskID))) {
            setLast(MSG_NO_QUEUE);
            return MSG_SEND_FAILED;
        }
    }

    // Wait for the reply: one blocking recv of at most a probe interval
    // (the socket's receive time-out), or a poll when less time is left;
    // between slices, look whether the receiver still exists. Replies to
    // earlier sends that timed out are recognised by their sequence and
    // dropped.
    unsigned char aReply[RECORD_HEAD + 1];
    for (;;) {
        int nLeft = timeout.GetRemaining();
        if (nLeft == 0) {
            setLast(MSG_TIMEOUT);
            return MSG_SEND_FAILED;
        }
        bool bShort = nLeft > 0 && nLeft < s_nProbeIntervalMs;
        if (bShort) {
            struct pollfd p = {fd, POLLIN, 0};
            int w = poll(&p, 1, nLeft);
            if (w < 0 && errno != EINTR) {
                setLast(MSG_FAILED);
                return MSG_SEND_FAILED;
            }
            if (w == 0)
                continue; // the limit is reached: the loop says so
        }
        struct iovec iov = {aReply, sizeof(aReply)};
        union {
            struct cmsghdr align;
            char aSpace[CMSG_SPACE(sizeof(struct ucred))];
        } control;
        struct msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control.aSpace;
        mh.msg_controllen = sizeof(control.aSpace);
        ssize_t n = recvmsg(fd, &mh, (bShort ? MSG_DONTWAIT : 0) | MSG_CMSG_CLOEXEC);
        if (n >= 0) {
            record reply;
            if (decodeRecord(aReply, static_cast<size_t>(n), reply) &&
                (reply.nKind == KIND_REPLY || reply.nKind == KIND_REFUSED) && reply.nSequence == nSequence &&
                replierSharesRoot(mh)) {
                if (reply.nKind == KIND_REFUSED) {
                    kivTrace(2, "send to task %d refused: user %u does not share the phone root", nTaskID,
                             static_cast<unsigned>(geteuid()));
                    setLast(MSG_REFUSED);
                    return MSG_SEND_FAILED;
                }
                setLast(MSG_OK);
                return reply.nResult;
            }
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            t_sockets.nConnectedTask = 0;
            setLast(errnoResult(errno));
            return MSG_SEND_FAILED;
        }
        if (!bShort && !connectedQueueAlive(fd, makeQueueAddr(lpszKey, nTaskID))) {
            t_sockets.nConnectedTask = 0;
            setLast(MSG_NO_QUEUE);
            return MSG_SEND_FAILED;
        }
    }
}

// ---------------------------------------------------------------------------
// Registry: empty files "<task id>.<name>" in one folder.

static bool validName(const char* lpszName) {
    size_t n = strlen(lpszName);
    if (n < 1 || n > MSG_MAX_NAME || lpszName[0] == '.')
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(lpszName); *p; ++p)
        if (*p <= 0x20 || *p == 0x7f || *p == '/')
            return false;
    return true;
}

// Parses an entry name; false for anything that is not "<digits>.<name>".
static bool parseEntry(const char* lpszEntry, int& nTaskID, const char*& lpszName) {
    const char* p = lpszEntry;
    int64_t nValue = 0;
    if (*p < '1' || *p > '9')
        return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        nValue = nValue * 10 + (*p - '0');
        if (nValue > INT32_MAX)
            return false;
    }
    if (*p != '.')
        return false;
    nTaskID = static_cast<int>(nValue);
    lpszName = p + 1;
    return true;
}

static bool registryPath(char* lpszPath, int nSize) {
    return kivHostPathBuf(s_szRegistryPhonePath, lpszPath, nSize);
}

// "<folder>/<name>" into szPath; false when it does not fit.
static bool joinPath(char (&szPath)[PATH_MAX], const char* lpszFolder, const char* lpszName) {
    int n = snprintf(szPath, sizeof(szPath), "%s/%s", lpszFolder, lpszName);
    return n > 0 && n < static_cast<int>(sizeof(szPath));
}

// Makes the registry folder and those above it. The registry itself gets
// the root's group and shared mode, so every user who shares the root can
// register queues and clear the entries of dead ones.
static bool makeRegistry(const char* lpszPath) {
    char szPath[PATH_MAX];
    int n = snprintf(szPath, sizeof(szPath), "%s", lpszPath);
    if (n <= 0 || n >= static_cast<int>(sizeof(szPath)))
        return false;
    for (char* p = szPath + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(szPath, 0755) < 0 && errno != EEXIST)
            return false;
        *p = '/';
    }
    if (mkdir(szPath, 0700) == 0) {
        int fd = open(szPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            kivInternal::shareCreatedFile(fd, kivInternal::currentRootSharing(), 0700);
            close(fd);
        }
        return true;
    }
    return errno == EEXIST;
}

// Holds the registry's flock while it lives (short: a scan and probes).
namespace {
struct registryLock {
    int fd;
    explicit registryLock(const char* lpszRegistry) {
        char szLock[PATH_MAX];
        // Read-only is enough for flock, so another user's lock file serves.
        fd = joinPath(szLock, lpszRegistry, ".lock") ? open(szLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
        if (fd >= 0)
            while (flock(fd, LOCK_EX) < 0 && errno == EINTR) {
            }
    }
    ~registryLock() {
        if (fd >= 0)
            close(fd);
    }
};
} // namespace

// Calls fn(taskID, name, entry) for each entry until it returns false.
template <typename Fn>
static void forEachEntry(const char* lpszRegistry, Fn fn) {
    DIR* pDir = opendir(lpszRegistry);
    if (pDir == NULL)
        return;
    while (struct dirent* pEntry = readdir(pDir)) {
        int nTaskID = 0;
        const char* lpszName = NULL;
        if (!parseEntry(pEntry->d_name, nTaskID, lpszName))
            continue;
        if (!fn(nTaskID, lpszName, pEntry->d_name))
            break;
    }
    closedir(pDir);
}

// Whether this process shares the root in force, by the rule the queues
// apply (root, the root's owner, its group or everyone as its folder
// says). Only a process of another user pays for looking at the folder.
static bool posterSharesRoot() {
    return geteuid() == 0 || kivInternal::thisProcessSharesRoot(kivInternal::currentRootSharing());
}

// Whether the registry entry (a file its queue's creator made) is ours: a
// queue takes its own user's messages whatever the root says.
static bool ownEntry(const char* lpszRegistry, const char* lpszEntry) {
    char szPath[PATH_MAX];
    struct stat st;
    return joinPath(szPath, lpszRegistry, lpszEntry) && lstat(szPath, &st) == 0 && st.st_uid == geteuid();
}

static bool posterMayReach(int nTaskID) {
    if (posterSharesRoot())
        return true;
    char szRegistry[PATH_MAX];
    bool bOwn = false;
    if (registryPath(szRegistry, sizeof(szRegistry)))
        forEachEntry(szRegistry, [&](int nEntryTask, const char*, const char* lpszEntry) {
            if (nEntryTask != nTaskID)
                return true;
            bOwn = ownEntry(szRegistry, lpszEntry);
            return false;
        });
    return bOwn;
}

int msgGetThreadByName(const char* lpszName) {
    if (lpszName == NULL || !validName(lpszName))
        return 0;
    char szRegistry[PATH_MAX];
    if (!registryPath(szRegistry, sizeof(szRegistry)))
        return 0;
    char szKey[17];
    rootKey(szKey);
    int nFound = 0;
    forEachEntry(szRegistry, [&](int nTaskID, const char* lpszEntryName, const char*) {
        if (strcmp(lpszEntryName, lpszName) != 0 || !queueAlive(makeQueueAddr(szKey, nTaskID)))
            return true;
        nFound = nTaskID;
        return false;
    });
    return nFound;
}

int msgBroadpostThreadMsg(UINT nMessage, WPARAM wParam, LPARAM lParam) {
    char szRegistry[PATH_MAX];
    if (!registryPath(szRegistry, sizeof(szRegistry)))
        return 0;
    char szKey[17];
    rootKey(szKey);
    int nPosted = 0;
    int nRefused = 0;
    bool bShares = posterSharesRoot();
    // Dead queues refuse the datagram at once; they are skipped, as are
    // those that would drop ours.
    forEachEntry(szRegistry, [&](int nTaskID, const char*, const char* lpszEntry) {
        if (!bShares && !ownEntry(szRegistry, lpszEntry))
            ++nRefused;
        else if (postTo(makeQueueAddr(szKey, nTaskID), nMessage, wParam, lParam, 0, NULL))
            ++nPosted;
        return true;
    });
    setLast(nPosted > 0 ? MSG_OK : nRefused > 0 || !bShares ? MSG_REFUSED : MSG_NO_QUEUE);
    return nPosted;
}

// ---------------------------------------------------------------------------
// The receiving side

chMessageQueue::chMessageQueue() : m_hSocket(-1), m_nTaskID(0), m_nUser(0) {
    m_szEntry[0] = '\0';
    m_szRegistry[0] = '\0';
}

chMessageQueue::~chMessageQueue() { Destroy(); }

bool chMessageQueue::Create(const char* lpszName) {
    Destroy();
    if (lpszName == NULL)
        lpszName = "";
    if (lpszName[0] != '\0' && !validName(lpszName)) {
        kivTrace(2, "invalid queue name %s", lpszName);
        return false;
    }
    if (!registryPath(m_szRegistry, sizeof(m_szRegistry)) || !makeRegistry(m_szRegistry)) {
        kivTrace(2, "no message registry at %s", m_szRegistry);
        m_szRegistry[0] = '\0';
        return false;
    }
    int nTaskID = kivGetCurrentTaskID();
    char szKey[17];
    rootKey(szKey);
    queueAddr a = makeQueueAddr(szKey, nTaskID);
    // Blocking: WaitMessage without a limit is one receive.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int nOn = 1;
    // Binding the task's own name also refuses a second queue of this thread.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &nOn, sizeof(nOn)) < 0 ||
        bind(fd, reinterpret_cast<const struct sockaddr*>(&a.sun), a.nLength) < 0) {
        kivTrace(2, "cannot create the queue of task %d: %s", nTaskID, strerror(errno));
        close(fd);
        return false;
    }

    char szEntry[sizeof(m_szEntry)];
    if (snprintf(szEntry, sizeof(szEntry), "%d.%s", nTaskID, lpszName) >= static_cast<int>(sizeof(szEntry))) {
        close(fd);
        return false;
    }
    bool bTaken = false;
    {
        registryLock lock(m_szRegistry);
        // Remove entries of dead queues (and any stale one of this task id);
        // a live queue of the same name refuses this one.
        forEachEntry(m_szRegistry, [&](int nEntryTask, const char* lpszEntryName, const char* lpszEntry) {
            bool bAlive = nEntryTask != nTaskID && queueAlive(makeQueueAddr(szKey, nEntryTask));
            if (!bAlive) {
                char szPath[PATH_MAX];
                if (joinPath(szPath, m_szRegistry, lpszEntry))
                    unlink(szPath);
            } else if (lpszName[0] != '\0' && strcmp(lpszEntryName, lpszName) == 0) {
                bTaken = true;
            }
            return true;
        });
        if (!bTaken) {
            char szPath[PATH_MAX];
            int hEntry = joinPath(szPath, m_szRegistry, szEntry)
                             ? open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                             : -1;
            if (hEntry < 0) {
                kivTrace(2, "cannot register %s: %s", szPath, strerror(errno));
                bTaken = true;
            } else {
                close(hEntry);
            }
        }
    }
    if (bTaken) {
        kivTrace(2, "queue name %s is taken", lpszName);
        close(fd);
        m_szRegistry[0] = '\0';
        return false;
    }
    m_hSocket = fd;
    m_nTaskID = nTaskID;
    m_nUser = static_cast<uint32_t>(geteuid());
    memcpy(m_szEntry, szEntry, sizeof(m_szEntry));
    return true;
}

void chMessageQueue::Destroy() {
    if (m_hSocket < 0)
        return;
    if (m_szEntry[0] != '\0' && m_szRegistry[0] != '\0') {
        registryLock lock(m_szRegistry);
        char szPath[PATH_MAX];
        if (joinPath(szPath, m_szRegistry, m_szEntry))
            unlink(szPath);
    }
    close(m_hSocket);
    m_hSocket = -1;
    m_nTaskID = 0;
    m_szEntry[0] = '\0';
    m_szRegistry[0] = '\0';
}


// Whether thread nTaskID belongs to process nProcessID: a main thread by
// its id, another one by a null signal to that thread of that process
// (EPERM: it exists, and belongs to another user).
//
// A pair found true is believed again for a moment without asking: a task
// id is handed out again only after the kernel has gone through all the
// others, which takes far longer than that.
static bool taskOfProcess(int nTaskID, int nProcessID) {
    if (nTaskID == nProcessID)
        return true;
    struct knownTask {
        int nTaskID, nProcessID;
        int64_t nUntilMs;
    };
    static thread_local knownTask s_aKnown[4];
    static thread_local unsigned s_nNext;
    const int64_t kBelievedMs = 100;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    int64_t nNowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    for (const knownTask& k : s_aKnown)
        if (k.nTaskID == nTaskID && k.nProcessID == nProcessID && nNowMs < k.nUntilMs)
            return true;
    if (syscall(SYS_tgkill, nProcessID, nTaskID, 0) != 0 && errno != EPERM)
        return false;
    s_aKnown[s_nNext++ % 4] = {nTaskID, nProcessID, nNowMs + kBelievedMs};
    return true;
}

// A reply, or a refusal, to a send from the queue's socket.
static bool answerSend(int hSocket, int nTaskID, const struct sockaddr_un& to, socklen_t nToLength, int nKind,
                       const record& asked, int nResult) {
    record r = {static_cast<uint16_t>(nKind), asked.nSequence, nTaskID, asked.nMessage, 0, 0, nResult, 0, NULL};
    unsigned char aBuffer[RECORD_HEAD];
    size_t nLength = encodeRecord(r, aBuffer);
    for (;;) {
        ssize_t n = sendto(hSocket, aBuffer, nLength, MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const struct sockaddr*>(&to), nToLength);
        if (n == static_cast<ssize_t>(nLength))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool chMessageQueue::WaitMessage(msgMessage& msg, int nTimeoutMs) {
    if (m_hSocket < 0)
        return false;
    chTimeout timeout(nTimeoutMs);
    // One byte more than the largest record, so an over-long one shows.
    unsigned char aBuffer[RECORD_HEAD + MSG_MAX_EXTRA_BYTES + 1];
    for (;;) {
        struct sockaddr_un from;
        union {
            struct cmsghdr header;
            char aSpace[CMSG_SPACE(sizeof(struct ucred))];
        } control;
        struct iovec iov = {aBuffer, sizeof(aBuffer)};
        struct msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_name = &from;
        mh.msg_namelen = sizeof(from);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = &control;
        mh.msg_controllen = sizeof(control);
        // Without a limit one blocking receive; with one, try first and
        // then wait in poll.
        ssize_t n = recvmsg(m_hSocket, &mh, (nTimeoutMs < 0 ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            struct pollfd p = {m_hSocket, POLLIN, 0};
            int w = poll(&p, 1, timeout.GetRemaining());
            if (w == 0)
                return false;
            if (w < 0 && errno != EINTR)
                return false;
            continue;
        }
        const struct ucred* pCred = NULL;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct ucred)))
                pCred = reinterpret_cast<const struct ucred*>(CMSG_DATA(c));
        record r;
        if (pCred == NULL || (mh.msg_flags & MSG_TRUNC) || !decodeRecord(aBuffer, static_cast<size_t>(n), r) ||
            r.nKind == KIND_REPLY || r.nKind == KIND_REFUSED) {
            kivTrace(3, "queue %d dropped a malformed datagram", m_nTaskID);
            continue;
        }
        if (pCred->uid != m_nUser && !senderSharesRoot(*pCred, m_szRegistry)) {
            kivTrace(3, "queue %d refused a message of user %u, who does not share the phone root", m_nTaskID,
                     static_cast<unsigned>(pCred->uid));
            // A sender waits for an answer: it gets the refusal at once.
            if (r.nKind == KIND_SEND && mh.msg_namelen > sizeof(sa_family_t))
                answerSend(m_hSocket, m_nTaskID, from, mh.msg_namelen, KIND_REFUSED, r, 0);
            continue;
        }
        if (r.nKind == KIND_SEND && mh.msg_namelen <= sizeof(sa_family_t))
            continue; // nowhere to reply to
        msg.nMessage = r.nMessage;
        msg.wParam = r.wParam;
        msg.lParam = r.lParam;
        msg.nSenderProcessID = pCred->pid;
        msg.nSenderTaskID = r.nSenderTaskID > 0 && taskOfProcess(r.nSenderTaskID, pCred->pid) ? r.nSenderTaskID : 0;
        msg.nExtraBytes = static_cast<int32_t>(r.nExtraBytes);
        if (r.nExtraBytes > 0)
            memcpy(msg.aExtraData, r.pExtra, r.nExtraBytes);
        msg.bNeedsReply = r.nKind == KIND_SEND;
        msg.nSequence = r.nSequence;
        msg.nReplyAddrLength = 0;
        if (msg.bNeedsReply) {
            msg.nReplyAddrLength = mh.msg_namelen;
            memcpy(msg.aReplyAddr, &from, mh.msg_namelen);
        }
        return true;
    }
}

bool chMessageQueue::Reply(const msgMessage& msg, int nResult) {
    if (m_hSocket < 0 || !msg.bNeedsReply || msg.nReplyAddrLength <= sizeof(sa_family_t) ||
        msg.nReplyAddrLength > sizeof(struct sockaddr_un))
        return false;
    struct sockaddr_un to;
    memcpy(&to, msg.aReplyAddr, msg.nReplyAddrLength);
    record asked = {KIND_SEND, msg.nSequence, 0, msg.nMessage, 0, 0, 0, 0, NULL};
    return answerSend(m_hSocket, m_nTaskID, to, msg.nReplyAddrLength, KIND_REPLY, asked, nResult);
}

// ---------------------------------------------------------------------------
// Exported forms

BOOL msgPostMsgToThread(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam) {
    return postToTask(nTaskID, nMessage, wParam, lParam, 0, NULL);
}

BOOL msgPostMsgToThreadEx(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes, const void* pData) {
    return postToTask(nTaskID, nMessage, wParam, lParam, nBytes, pData);
}

int msgSendMsgToThread(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam) {
    return sendToTask(nTaskID, nMessage, wParam, lParam, 0, NULL, -1);
}

int msgSendMsgToThreadEx(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes, const void* pData) {
    return sendToTask(nTaskID, nMessage, wParam, lParam, nBytes, pData, -1);
}

int msgSendMsgToThreadTimeout(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes,
                              const void* pData, int nTimeoutMs) {
    return sendToTask(nTaskID, nMessage, wParam, lParam, nBytes, pData, nTimeoutMs);
}

msgResult msgGetLastResult() { return t_sockets.eLast; }

bool FindMessageQueueByTaskID(int nTaskID) {
    return nTaskID > 0 && queueAlive(currentQueueAddr(nTaskID));
}

// ---------------------------------------------------------------------------
// Tasks, processes, sleeping

// Reads State and Tgid of /proc/<id>/status; false when there is no such task.
static bool readTaskStatus(int nID, char& cState, int& nTgid) {
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/proc/%d/status", nID);
    FILE* pFile = fopen(szPath, "re");
    if (pFile == NULL)
        return false;
    cState = '?';
    nTgid = -1;
    char szLine[256];
    while (fgets(szLine, sizeof(szLine), pFile)) {
        if (strncmp(szLine, "State:", 6) == 0)
            sscanf(szLine + 6, " %c", &cState);
        else if (strncmp(szLine, "Tgid:", 5) == 0)
            sscanf(szLine + 5, " %d", &nTgid);
    }
    fclose(pFile);
    return true;
}

static bool procMounted() { return access("/proc/self/status", F_OK) == 0; }

bool kivIsValidTaskID(int nTaskID) {
    if (nTaskID <= 0)
        return false;
    char cState;
    int nTgid;
    if (readTaskStatus(nTaskID, cState, nTgid))
        return cState != 'Z' && cState != 'X';
    if (procMounted())
        return false;
    return kill(nTaskID, 0) == 0 || errno == EPERM;
}

bool kivIsValidProcessID(int nProcessID) {
    if (nProcessID <= 0)
        return false;
    char cState;
    int nTgid;
    if (readTaskStatus(nProcessID, cState, nTgid))
        return nTgid == nProcessID && cState != 'Z' && cState != 'X';
    if (procMounted())
        return false;
    return kill(nProcessID, 0) == 0 || errno == EPERM;
}

int kivGetCurrentTaskID() {
    int nTaskID = t_nTaskID;
    if (nTaskID == 0) {
        watchForks();
        t_nTaskID = nTaskID = static_cast<int>(syscall(SYS_gettid));
    }
    return nTaskID;
}

int kivGetCurrentProcessID() { return static_cast<int>(getpid()); }

// ---------------------------------------------------------------------------
// chThreadRemote

bool chThreadRemote::CreateRemoteThread(int nTaskID) {
    m_nTaskID = 0;
    if (!FindMessageQueueByTaskID(nTaskID))
        return false;
    m_nTaskID = nTaskID;
    return true;
}

BOOL chThreadRemote::PostThreadMsg(UINT nMessage, WPARAM wParam, LPARAM lParam) {
    return postToTask(m_nTaskID, nMessage, wParam, lParam, 0, NULL);
}

BOOL chThreadRemote::PostThreadMsgEx(UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes, const void* pData) {
    return postToTask(m_nTaskID, nMessage, wParam, lParam, nBytes, pData);
}

int chThreadRemote::SendThreadMsg(UINT nMessage, WPARAM wParam, LPARAM lParam) {
    return sendToTask(m_nTaskID, nMessage, wParam, lParam, 0, NULL, -1);
}

int chThreadRemote::SendThreadMsgEx(UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes, const void* pData,
                                    int nTimeoutMs) {
    return sendToTask(m_nTaskID, nMessage, wParam, lParam, nBytes, pData, nTimeoutMs);
}
