// The message and shared-text methods between real processes, and the
// methods through the phonebase tool on a virtual phone. The suite re-runs
// itself with "--h9-peer NAME" to act as the receiving program.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "kivMessage.h"
#include "kivShare.h"
#include "peerProgram.h"
#include "phoneRoot.h"
#include "targetExec.h"
#include "textMethod.h"
#include "traceCapture.h"

namespace {

std::string expand(const std::string& text) {
    chStringA s = call_text_method(text.c_str());
    return std::string(static_cast<const char*>(s), static_cast<size_t>(s.GetLength()));
}

// ---------------------------------------------------------------------------
// The receiving program. Besides the basic ones, sent messages it answers:
enum {
    PEER_EXTRA = 4,      // replies the extra byte count, and keeps the bytes
    PEER_LAST_EXTRA = 5, // replies the last extra bytes' count, 1000 more when they end in a NUL
};

[[noreturn]] void runPeer(const std::string& name) {
    PeerBasics basics;
    int nLastExtra = 0;
    bool bLastNul = false;
    servePeer(name.c_str(), [&](const msgMessage& msg) -> std::optional<int> {
        if (msg.nExtraBytes > 0) {
            nLastExtra = msg.nExtraBytes;
            bLastNul = msg.aExtraData[msg.nExtraBytes - 1] == 0;
            // What arrived, for the test to read back.
            char szHost[4096];
            if (kivHostPathBuf("/tmp/peer-extra", szHost, sizeof(szHost))) {
                FILE* pFile = fopen(szHost, "wb");
                if (pFile) {
                    fwrite(msg.aExtraData, 1, static_cast<size_t>(msg.nExtraBytes), pFile);
                    fclose(pFile);
                }
            }
        }
        int nReply = -2;
        if (basics.handle(msg, nReply))
            return nReply;
        switch (msg.nMessage) {
        case PEER_EXTRA: nReply = msg.nExtraBytes; break;
        case PEER_LAST_EXTRA: nReply = nLastExtra + (bLastNul ? 1000 : 0); break;
        }
        return nReply;
    });
}

// Runs before main: a peer never reaches the test runner.
const int s_peerHook = [] {
    std::vector<std::string> args = ownCommandLine();
    if (args.size() == 3 && args[1] == "--h9-peer")
        runPeer(args[2]);
    return 0;
}();

// A receiving program under the current root.
struct Peer : PeerProgram {
    explicit Peer(const char* name) : PeerProgram({"test_textmethods_ipc", "--h9-peer", name}, 20000) {}
};

// ---------------------------------------------------------------------------
// Messages

TEST(TextMethodIpc, MissingProgramsGiveTheStatedResults) {
    PhoneRoot root;
    struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"[msgSendMessage(noSuchProgram, 1, 2, 3)]", "[-1]"},
        {"[msgSendMessageEx(noSuchProgram, 1, 2, 3, text)]", "[-1]"},
        {"[msgPostMessageEx(noSuchProgram, 1, 2, 3, text)]", "[0]"},
        {"[msgPostMessage(noSuchProgram, 1, 2, 3)]", "[]"},
        {"[msgBroadcastPostMessage(1, 2, 3)]", "[]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand(c.text), c.expected) << c.text;
}

TEST(TextMethodIpc, SendAndPostReachTheNamedProgram) {
    PhoneRoot root;
    Peer peer("h9peer");
    ASSERT_GT(peer.taskID, 0);
    EXPECT_EQ(expand("[msgSendMessage(h9peer, 1, 2, 3)]"), "[5]");
    EXPECT_EQ(expand("msgSendMessage(h9peer, 0x1, 0x10, 2)"), "18"); // numbers may be hex
    EXPECT_EQ(expand("[msgPostMessage(h9peer, 7, 8, 9)]"), "[]");
    EXPECT_EQ(expand("msgSendMessage(h9peer, 2, 0, 0)"), "1"); // a send after a post sees it
    EXPECT_EQ(expand("msgSendMessage(h9peer, 3, 0, 0)"), "70809");
    EXPECT_EQ(expand("[msgBroadcastPostMessage(6, 1, 2)]"), "[]");
    EXPECT_EQ(expand("msgSendMessage(h9peer, 3, 0, 0)"), "60102");
}

TEST(TextMethodIpc, ExtraTextTravelsWithItsNul) {
    PhoneRoot root;
    Peer peer("h9peer");
    ASSERT_GT(peer.taskID, 0);
    EXPECT_EQ(expand("msgSendMessageEx(h9peer, 4, 0, 0, \"hello\")"), "6");
    EXPECT_EQ(root.read("/tmp/peer-extra"), std::string("hello\0", 6));
    EXPECT_EQ(expand("msgPostMessageEx(h9peer, 9, 0, 0, \"ab\")"), "1");
    EXPECT_EQ(expand("msgSendMessage(h9peer, 5, 0, 0)"), "1003");
    EXPECT_EQ(root.read("/tmp/peer-extra"), std::string("ab\0", 3));
    // Over the runtime's limit: refused, not cut.
    std::string sHuge(MSG_MAX_EXTRA_BYTES, 'z');
    EXPECT_EQ(expand("msgPostMessageEx(h9peer, 9, 0, 0, \"" + sHuge + "\")"), "0");
    EXPECT_EQ(expand("msgSendMessageEx(h9peer, 4, 0, 0, \"" + sHuge + "\")"), "-1");
}

TEST(TextMethodIpc, WrongCountsReportTheirConditionAndGiveEmpty) {
    PhoneRoot root;
    struct {
        const char* text;
        const char* condition;
    } cases[] = {
        {"msgPostMessage(a, 1, 2)", "objParams.GetSize() == 4"},
        {"msgSendMessage(a, 1, 2, 3, 4)", "objParams.GetSize() == 4"},
        {"msgBroadcastPostMessage(1, 2)", "objParams.GetSize() == 3"},
        {"msgPostMessageEx(a, 1, 2, 3)", "objParams.GetSize() == 5"},
        {"msgSendMessageEx(a, 1, 2, 3)", "objParams.GetSize() == 5"},
        {"readShareText()", "objParams.GetSize() == 1"},
        {"writeShareText(obj, v)", "objParams.GetSize() == 3"},
    };
    for (const auto& c : cases) {
        TraceCapture capture;
        EXPECT_EQ(expand(c.text), "") << c.text;
        EXPECT_TRUE(capture.checked(c.condition)) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Shared texts

TEST(TextMethodIpc, SharedTextsAreCutToTheirLength) {
    PhoneRoot root;
    EXPECT_EQ(expand("[writeShareText(h9obj, abcdef, 4)]"), "[]");
    EXPECT_EQ(expand("[readShareText(h9obj)]"), "[abc]");
    EXPECT_EQ(expand("[readShareText(h9missing)]"), "[]");
    // Rewriting with the same length replaces the whole text.
    expand("writeShareText(h9obj, x, 4)");
    EXPECT_EQ(expand("readShareText(h9obj)"), "x");
    // Seen by every process of the root.
    int nSize = 0;
    const char* p = static_cast<const char*>(chNamedObjectManager::GetSystemManager().FindNamedObject("h9obj", &nSize));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(nSize, 4);
    EXPECT_STREQ(p, "x");
}

TEST(TextMethodIpc, WriteShareTextStaysWithinAnExistingSmallerObject) {
    PhoneRoot root;
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    char* pSmall = static_cast<char*>(manager.GetNamedObject("h9small", 4));
    char* pNext = static_cast<char*>(manager.GetNamedObject("h9next", 64));
    ASSERT_NE(pSmall, nullptr);
    ASSERT_NE(pNext, nullptr);
    memset(pNext, 'N', 64);
    expand("writeShareText(h9small, abcdefghijklmnopqrstuvwxyz, 64)");
    EXPECT_EQ(expand("readShareText(h9small)"), "abc");
    EXPECT_EQ(std::string(pNext, 64), std::string(64, 'N'));
    // A larger object and a smaller maxLength: bounded by the maxLength.
    expand("writeShareText(h9next, abcdefgh, 3)");
    EXPECT_EQ(expand("readShareText(h9next)"), "ab");
}

TEST(TextMethodIpc, ReadShareTextStopsAtTheObjectsEnd) {
    PhoneRoot root;
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    char* pFull = static_cast<char*>(manager.GetNamedObject("h9full", 4));
    char* pAfter = static_cast<char*>(manager.GetNamedObject("h9after", 8));
    ASSERT_NE(pFull, nullptr);
    ASSERT_NE(pAfter, nullptr);
    memcpy(pFull, "wxyz", 4); // no NUL: filled to the end by another program
    memset(pAfter, 'A', 8);
    EXPECT_EQ(expand("readShareText(h9full)"), "wxyz");
}

TEST(TextMethodIpc, WriteShareTextRefusesAMaxLengthBelowOne) {
    PhoneRoot root;
    TraceCapture capture;
    EXPECT_EQ(expand("[writeShareText(h9zero, abc, 0)][readShareText(h9zero)]"), "[][]");
    EXPECT_EQ(expand("[writeShareText(h9neg, abc, -8)][readShareText(h9neg)]"), "[][]");
    EXPECT_EQ(chNamedObjectManager::GetSystemManager().FindNamedObject("h9zero"), nullptr);
}

// ---------------------------------------------------------------------------
// The tool on a virtual phone

// Runs the tool with the arguments; its stdout and exit status.
std::string runTool(const std::vector<std::string>& args, int& nStatus) {
    std::string out;
    nStatus = ::runTool(args, "", out);
    return out;
}

TEST(TextMethodIpc, TheToolRunsTheMethodsOnAVirtualPhone) {
    PhoneRoot root;
    int nStatus = -1;
    runTool({"--root", root.root, "init"}, nStatus);
    ASSERT_EQ(nStatus, 0);
    Peer peer("h9peer");
    ASSERT_GT(peer.taskID, 0);

    std::string out = runTool({"--root", root.root, "expand",
                               "a[sleep(0)] b[system(\"echo from-shell; test -n \\\"$PHONEBASE_ROOT\\\" && "
                               "echo x > \\\"$PHONEBASE_ROOT/tmp/sys\\\"\")] "
                               "c[iniSetString(/rundata/config/demo.ini, boot, mode, fast)] "
                               "d[iniGetString(/rundata/config/demo.ini, boot, mode, slow)] "
                               "e[writeShareText(h9tool, \"shared text\", 32)][readShareText(h9tool)] "
                               "f[msgSendMessage(h9peer, 1, 20, 22)]"},
                              nStatus);
    EXPECT_EQ(nStatus, 0);
    EXPECT_EQ(out, "from-shell\na[] b[] c[1] d[fast] e[][shared text] f[42]\n");
    EXPECT_EQ(root.read("/tmp/sys"), "x\n");
    EXPECT_EQ(root.read("/rundata/config/demo.ini"), "[boot]\nmode=fast\n");

    // A second process of the same root sees the shared text the tool wrote.
    EXPECT_EQ(expand("readShareText(h9tool)"), "shared text");
    out = runTool({"--root", root.root, "expand", "readShareText(h9tool)"}, nStatus);
    EXPECT_EQ(out, "shared text\n");
}

} // namespace
