// Messages between programs.
//
// A program that receives messages creates a chMessageQueue: a named (or
// anonymous) queue owned by one thread, whose task id is that thread's id.
// Others find it by name (msgGetThreadByName) or by task id and post to it
// (never waits: a full or dead queue makes the post fail) or send to it
// (waits for the reply within a time limit). Broadcast posts to every
// registered queue.
//
// How it is built: each queue is a Unix-domain datagram socket in the
// abstract namespace, named "kivmsg.<hash of the phone root>.<task id>",
// so queues of different phone roots never meet, the name is short
// whatever the root's length (a socket path is limited to 108 bytes), and
// the name vanishes with the socket when its program dies: a post or send
// to a dead queue fails at once with ECONNREFUSED. The registry of queues
// is a folder of empty files "<task id>.<name>" at the phone path
// "/tmp/.kivmsg", changed under an flock of "/tmp/.kivmsg/.lock";
// entries of dead queues are skipped and removed when a queue registers.
// Senders are checked with the kernel's credentials: a queue accepts
// messages from the users who share the phone root, as the system-wide
// block does (kivShare.h): its own user, root, the root folder's owner, the
// folder's group when it is group-writable (by the sender's group or the
// user database), everyone when it is writable by others. The registry
// folder is created with the same group and mode.
//
// No lock is held while a send waits for its reply. Datagrams queue in the
// kernel (net.unix.max_dgram_qlen of them, 10 by default), which bounds
// how many posts a busy queue can hold.
#pragma once

#include "kivBase.h"

// The largest extra data of an Ex message; a longer one is refused.
#define MSG_MAX_EXTRA_BYTES 4096
// The longest queue name (bytes, without the NUL). Names are 1..63 bytes
// of printable ASCII or UTF-8, without '/' and not starting with '.'.
#define MSG_MAX_NAME 63

// Outcome of the calling thread's last post or send (msgGetLastResult).
enum msgResult {
    MSG_OK = 0,
    MSG_NO_QUEUE = 1,   // no such task, its queue is gone, or it died during a send
    MSG_TIMEOUT = 2,    // the time limit ran out before the reply
    MSG_QUEUE_FULL = 3, // a post found the queue full
    MSG_TOO_LONG = 4,   // extra data over MSG_MAX_EXTRA_BYTES
    MSG_FAILED = 5,     // a system error
    MSG_REFUSED = 6,    // the queue takes no messages of this user (who does not share the root)
};

// The result a send returns when no reply came (see msgGetLastResult).
#define MSG_SEND_FAILED (-1)

// One received message. Plain data, filled by chMessageQueue::WaitMessage.
struct msgMessage {
    UINT nMessage;
    WPARAM wParam;
    LPARAM lParam;
    int32_t nSenderTaskID;    // the sender's thread; 0 when it could not be confirmed
    int32_t nSenderProcessID; // from the kernel's credentials
    int32_t nExtraBytes;
    unsigned char aExtraData[MSG_MAX_EXTRA_BYTES];

    // Set for a send: the sender waits for Reply.
    bool bNeedsReply;
    // Where the reply goes; opaque to callers.
    uint32_t nSequence;
    uint32_t nReplyAddrLength;
    unsigned char aReplyAddr[112];
};

// The receiving side. The creating thread's id is the task id; one queue
// per thread. WaitMessage is for one thread at a time; Reply may be called
// from any thread. Destroying the queue unregisters it; senders waiting on
// it then fail.
class KIV_API chMessageQueue {
public:
    chMessageQueue();
    ~chMessageQueue();
    chMessageQueue(const chMessageQueue&) = delete;
    chMessageQueue& operator=(const chMessageQueue&) = delete;

    // Registers the queue under lpszName (null or "": anonymous, found by
    // task id only). Fails when the name is invalid, a live queue already
    // has the name, or this thread already has a queue.
    bool Create(const char* lpszName);
    void Destroy();
    bool IsValid() const { return m_hSocket >= 0; }
    int GetTaskID() const { return m_nTaskID; }
    // The descriptor that becomes readable when a message waits, for a
    // program's own select loop.
    int GetHandle() const { return m_hSocket; }

    // Waits at most nTimeoutMs (-1: no limit) for the next message; false
    // on time-out or when the queue is not open. Malformed datagrams and
    // those of other users are dropped.
    bool WaitMessage(msgMessage& msg, int nTimeoutMs);
    // Answers a sent message; false for a posted one or when the sender no
    // longer waits.
    bool Reply(const msgMessage& msg, int nResult);

private:
    int m_hSocket;
    int32_t m_nTaskID;
    uint32_t m_nUser; // the effective user that created it, whose messages pass at once
    char m_szEntry[96];   // registry file name ("<task id>.<name>"), "" when not registered
    char m_szRegistry[4096]; // host path of the registry folder, fixed at Create
};

// The task id of the live queue registered under lpszName; 0 if none.
KIV_API int msgGetThreadByName(const char* lpszName);
// Post: queues the message and returns at once; nonzero when queued.
KIV_API BOOL msgPostMsgToThread(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam);
KIV_API BOOL msgPostMsgToThreadEx(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes,
                                  const void* pData);
// Send: waits for the reply without a time limit while the receiving queue
// lives (a receiver that dies or closes its queue ends the wait at once).
// Returns the reply, or MSG_SEND_FAILED (see msgGetLastResult).
KIV_API int msgSendMsgToThread(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam);
KIV_API int msgSendMsgToThreadEx(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes,
                                 const void* pData);
// The same with a time limit in milliseconds (-1: none).
KIV_API int msgSendMsgToThreadTimeout(int nTaskID, UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes,
                                      const void* pData, int nTimeoutMs);
// Posts to every live registered queue; returns how many took it.
KIV_API int msgBroadpostThreadMsg(UINT nMessage, WPARAM wParam, LPARAM lParam);
// The outcome of this thread's last post or send.
KIV_API msgResult msgGetLastResult();

// True when a live queue has this task id.
KIV_API bool FindMessageQueueByTaskID(int nTaskID);
// True when the id names a live thread (task) / a live process; a process
// that has exited but not been reaped counts as dead.
KIV_API bool kivIsValidTaskID(int nTaskID);
KIV_API bool kivIsValidProcessID(int nProcessID);
// The calling thread's task id.
KIV_API int kivGetCurrentTaskID();
// The calling process's id.
KIV_API int kivGetCurrentProcessID();
// Sleeps nMilliseconds, resumed after signals.
KIV_API void kivSleep(int nMilliseconds);

// A handle on another program's queue by task id. A plain value: it owns
// nothing, and stays usable (sends then fail) after the queue is gone.
class KIV_API chThreadRemote {
public:
    chThreadRemote() : m_nTaskID(0) {}
    explicit chThreadRemote(int nTaskID) : m_nTaskID(nTaskID) {}

    // Points the handle at nTaskID; false (and no target) for 0 or a task
    // without a live queue.
    bool CreateRemoteThread(int nTaskID);
    int GetTaskID() const { return m_nTaskID; }

    BOOL PostThreadMsg(UINT nMessage, WPARAM wParam, LPARAM lParam);
    BOOL PostThreadMsgEx(UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes, const void* pData);
    // Waits for the reply without limit while the queue lives.
    int SendThreadMsg(UINT nMessage, WPARAM wParam, LPARAM lParam);
    // Waits at most nTimeoutMs (-1: no limit); MSG_SEND_FAILED without a reply.
    int SendThreadMsgEx(UINT nMessage, WPARAM wParam, LPARAM lParam, int nBytes, const void* pData,
                        int nTimeoutMs);

private:
    int32_t m_nTaskID;
};
