// A receiving program for the message suites: the suite's own binary re-run
// with a marker argument, serving a message queue in a process of its own.
// The peer prints its task id on a line once its queue exists.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "childProcess.h"
#include "kivMessage.h"

// Sent messages every peer answers; suites number their own from 4.
enum {
    PEER_ADD = 1,        // replies wParam + lParam
    PEER_POST_COUNT = 2, // replies the number of posts received
    PEER_LAST_POST = 3,  // replies message * 10000 + wParam * 100 + lParam of the last post
};

// ---------------------------------------------------------------------------
// Peer side

// This process's arguments, argv[0] first (read before main, where argv is
// not at hand).
std::vector<std::string> ownCommandLine();

// Posts counted and the basic sends answered. handle() is true when it took
// the message (a post, or one of the sends above, with nReply set).
struct PeerBasics {
    int nPosts = 0;
    int nLastPost = 0;
    bool handle(const msgMessage& msg, int& nReply);
};

// Gives the reply for a sent message; nullopt leaves it unanswered. Posts
// go through it too (the reply is ignored).
using PeerHandler = std::function<std::optional<int>(const msgMessage& msg)>;

// Creates the queue `name` (nullptr: unnamed), prints its task id ("0" and
// exit 3 when it cannot), then serves it until the queue ends. A deaf peer
// never reads its queue.
[[noreturn]] void servePeer(const char* name, const PeerHandler& handler, bool bDeaf = false);

// ---------------------------------------------------------------------------
// Test side

// A peer started from a test; killed and reaped when the object goes.
struct PeerProgram {
    ChildProcess process;
    pid_t pid = -1;
    int taskID = 0; // 0 when the peer did not come up within the wait

    // args: argv[0], the marker, the peer's own arguments.
    PeerProgram(const std::vector<std::string>& args, int startTimeoutMs);
    PeerProgram(const PeerProgram&) = delete;
    PeerProgram& operator=(const PeerProgram&) = delete;

    void kill() {
        process.kill();
        pid = -1;
    }
    // Waits for a peer that exits on its own.
    bool reaped(int timeoutMs);
};
