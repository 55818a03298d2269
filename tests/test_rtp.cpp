// RTP ports and call ids: system-wide counters shared by every process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "childProcess.h"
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
    ASSERT_TRUE(InitRTPPortParam(30000, 30000 + kChildren * kEach + 100));
    // Each child prints its ports, one a line.
    ChildOptions options;
    options.bCaptureStdout = true;
    ChildProcess children[kChildren];
    for (ChildProcess& child : children)
        ASSERT_TRUE(child.startForked(
            [] {
                std::string text;
                for (int i = 0; i < kEach; ++i)
                    text += std::to_string(RequestNewRTPPort()) + "\n";
                return write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
            },
            options));
    std::set<int> seen;
    for (ChildProcess& child : children) {
        std::istringstream lines(child.readAll(30000));
        int nPorts = 0;
        for (int port; lines >> port; ++nPorts)
            EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";
        EXPECT_EQ(nPorts, kEach);
        EXPECT_EQ(child.wait(30000), 0);
    }
    EXPECT_EQ(static_cast<size_t>(kChildren * kEach), seen.size());
    EXPECT_EQ(30000, *seen.begin());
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
