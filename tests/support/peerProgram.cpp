/*
 * Serves a message queue in a re-run copy of the current binary, and starts and reaps that copy
 * from the test. servePeer() prints its task id once the queue exists; the PeerProgram constructor
 * reads that line from the pipe into taskID, which stays 0 if none arrives.
 */
#include "peerProgram.h"

#include <cstdio>
#include <cstdlib>

#include "targetExec.h"

std::vector<std::string> ownCommandLine() {
    std::vector<std::string> args;
    FILE* pFile = fopen("/proc/self/cmdline", "rb");
    if (!pFile)
        return args;
    std::string arg;
    int c;
    while ((c = fgetc(pFile)) != EOF) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += static_cast<char>(c);
        }
    }
    fclose(pFile);
    return args;
}

bool PeerBasics::handle(const msgMessage& msg, int& nReply) {
    if (!msg.bNeedsReply) {
        ++nPosts;
        // Message 5 with wParam 2 and lParam 3 is stored as 50203.
        nLastPost = static_cast<int>(msg.nMessage * 10000 + msg.wParam * 100 + msg.lParam);
        return true;
    }
    switch (msg.nMessage) {
    case PEER_ADD: nReply = static_cast<int>(msg.wParam + msg.lParam); return true;
    case PEER_POST_COUNT: nReply = nPosts; return true;
    case PEER_LAST_POST: nReply = nLastPost; return true;
    }
    return false;
}

void servePeer(const char* name, const PeerHandler& handler, bool bDeaf) {
    chMessageQueue queue;
    if (!queue.Create(name)) {
        printf("0\n");
        fflush(stdout);
        _exit(3);
    }
    printf("%d\n", queue.GetTaskID());
    // Stdout is a pipe here and so fully buffered; without the flush the test would wait until its
    // timeout.
    fflush(stdout);
    if (bDeaf)
        for (;;)
            pause();
    msgMessage msg;
    while (queue.WaitMessage(msg, -1)) {
        std::optional<int> reply = handler(msg);
        if (msg.bNeedsReply && reply)
            queue.Reply(msg, *reply);
    }
    _exit(0);
}

PeerProgram::PeerProgram(const std::vector<std::string>& args, int startTimeoutMs) {
    ChildOptions options;
    options.bCaptureStdout = true;
    if (!process.start(TargetCommand("/proc/self/exe", args), options))
        return;
    pid = process.pid();
    std::string line;
    if (process.readLine(line, startTimeoutMs))
        taskID = atoi(line.c_str());
}

bool PeerProgram::reaped(int timeoutMs) {
    // A result of -1 alone does not prove the peer is still alive, so running() decides.
    if (process.wait(timeoutMs) == -1 && process.running())
        return false;
    pid = -1;
    return true;
}
