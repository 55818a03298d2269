// RTP ports and call ids: system-wide counters shared by every process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "kivShare.h"
#include "phoneRoot.h"
#include "rtpCallId.h"
#include "traceCapture.h"

// Checks the counters behind RTP ports and call ids through the values that successive requests
// return. Port tests first set a range with InitRTPPortParam and then draw from it, in one process
// or in several forked ones. The call-id test has to create the counter itself, because
// RequestNewCallID does not. Each test that draws numbers builds its own PhoneRoot first.
TEST(Rtp, CounterNamesAreTheSharedOnes) {
    EXPECT_STREQ("accmulateRTP-Port", accRTPPort);
    EXPECT_STREQ("accmulateCallID", accCallID);
}

TEST(Rtp, PortsStartAtTheFirstAndWrapAfterTheLast) {
    PhoneRoot root;
    ASSERT_TRUE(InitRTPPortParam(10000, 10002));
    std::vector<int> ports;
    for (int i = 0; i < 5; ++i)
        ports.push_back(RequestNewRTPPort());
    // Both ends of the range are handed out: 10000 to 10002 gives three ports, so the fourth draw
    // is 10000 again.
    EXPECT_EQ((std::vector<int>{10000, 10001, 10002, 10000, 10001}), ports);
    // Initialising again starts over.
    ASSERT_TRUE(InitRTPPortParam(20000, 20010));
    EXPECT_EQ(20000, RequestNewRTPPort());
    EXPECT_EQ(20001, RequestNewRTPPort());
}

TEST(Rtp, ABadRangeIsRefused) {
    PhoneRoot root;
    TraceCapture trace;
    EXPECT_FALSE(InitRTPPortParam(10010, 10000));
}

// Processes drawing at the same time never get the same port.
TEST(Rtp, PortsAreDistinctAcrossProcesses) {
    PhoneRoot root;
    const int kChildren = 4, kEach = 50;
    // The range holds more than the 200 ports drawn, so no wrap can cause a legitimate repeat.
    ASSERT_TRUE(InitRTPPortParam(30000, 30000 + kChildren * kEach + 100));
    std::vector<int> fds;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        int p[2];
        ASSERT_EQ(0, pipe(p));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            int aPorts[kEach];
            for (int i = 0; i < kEach; ++i)
                aPorts[i] = RequestNewRTPPort();
            // _exit keeps the child from running the parent's remaining tests or destroying its
            // copy of root.
            _exit(write(p[1], aPorts, sizeof(aPorts)) == static_cast<ssize_t>(sizeof(aPorts)) ? 0 : 1);
        }
        // With the parent's write end closed, a child that dies early gives end of file instead of
        // a read that blocks forever.
        close(p[1]);
        fds.push_back(p[0]);
        pids.push_back(pid);
    }
    std::set<int> seen;
    for (int c = 0; c < kChildren; ++c) {
        int aPorts[kEach];
        size_t nGot = 0;
        while (nGot < sizeof(aPorts)) {
            ssize_t n = read(fds[c], reinterpret_cast<char*>(aPorts) + nGot, sizeof(aPorts) - nGot);
            if (n <= 0)
                break;
            nGot += static_cast<size_t>(n);
        }
        close(fds[c]);
        ASSERT_EQ(sizeof(aPorts), nGot);
        for (int port : aPorts)
            EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";
        int nStatus = 0;
        waitpid(pids[c], &nStatus, 0);
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    }
    EXPECT_EQ(static_cast<size_t>(kChildren * kEach), seen.size());
    EXPECT_EQ(30000, *seen.begin());
    // 200 distinct ports between 30000 and 30199 leave no gap, so no draw was lost.
    EXPECT_EQ(30000 + kChildren * kEach - 1, *seen.rbegin());
}

// The call-id counter belongs to another program: this library only steps it.
TEST(Rtp, CallIdsStepTheOwnersCounter) {
    PhoneRoot root;
    {
        TraceCapture trace;
        EXPECT_EQ(ACC_NOT_CREATED, RequestNewCallID());
    }
    ASSERT_TRUE(accCreateAccumulater(accCallID, 0, 1, 0x7fffffff));
    EXPECT_EQ(1, RequestNewCallID());
    EXPECT_EQ(2, RequestNewCallID());
}
