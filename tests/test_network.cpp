// Network status, the local clock and the requests to the network service,
// against the stand-in network service running as a real process.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "kivClock.h"
#include "kivMessage.h"
#include "kivShare.h"
#include "netService.h"
#include "networkServer.h"
#include "phoneRoot.h"
#include "traceCapture.h"

namespace {

in_addr addrOf(const char* lpszText) {
    in_addr a;
    inet_pton(AF_INET, lpszText, &a);
    return a;
}

// Polls until cond holds, for at most ms.
template <class F>
bool eventually(F cond, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (cond())
            return true;
        kivSleep(10);
    }
    return cond();
}

} // namespace

TEST(NetworkInfo, CreatedWithItsDefaults) {
    PhoneRoot root;
    networkInfo* p = netGetNetworkInfo();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(p, netGetNetworkInfo());
    EXPECT_EQ(0, p->nNetworkTaskID);
    EXPECT_EQ(-1, netGetNetworkType());
    EXPECT_EQ(0, netGetNetworkSta());
    EXPECT_EQ(0, netIsCableConnected());
    EXPECT_EQ(0, netIsTrustedLocalTime());
    EXPECT_EQ("255.255.255.255", std::string(addr2String(netGetLocalIPv4())));
    EXPECT_EQ(INADDR_NONE, netGetWanSecondaryDNS().s_addr);
    const int32_t* w = reinterpret_cast<const int32_t*>(p);
    EXPECT_EQ(1, w[13]);
    EXPECT_EQ(-1, w[14]);
    EXPECT_EQ(-1, w[15]);
    // The object is the named one that other programs map.
    int nSize = 0;
    EXPECT_EQ(static_cast<void*>(p), chNamedObjectManager::GetSystemManager().FindNamedObject(szSystemNetworkInfo, &nSize));
    EXPECT_EQ(80, nSize);
}

TEST(NetworkInfo, MacText) {
    PhoneRoot root;
    networkInfo* p = netGetNetworkInfo();
    ASSERT_NE(nullptr, p);
    const uint8_t aMAC[6] = {0x02, 0x00, 0x00, 0x0A, 0xBC, 0xDE};
    memcpy(p->macAddress, aMAC, 6);
    EXPECT_STREQ("02:00:00:0a:bc:de", netGetMACText(':'));
    EXPECT_STREQ("02-00-00-0a-bc-de", netGetMACText('-'));
    const char* lpszText = netGetMACText(0);
    EXPECT_STREQ("0200000abcde", lpszText);
    EXPECT_EQ(lpszText, netGetMACText(':')); // one buffer, overwritten
}

TEST(NetworkInfo, TimeZoneTexts) {
    struct {
        const char* text;
        int seconds;
    } cases[] = {
        {"+8", 28800}, {"-5", -18000}, {"-3:30", -12600}, {"5:45", 20700}, {"+5:45", 20700},
        {"-0:30", -1800}, {"abc", 0}, {"", 0}, {" 9", 32400}, {"8:", 28800}, // "%d:%d" needs both numbers
        {"99999999999", INT_MAX},                                              // saturates, no overflow
        {"-99999999999:0", INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.seconds, GetTZOffsetByText(c.text)) << '"' << c.text << '"';
    EXPECT_EQ(0, GetTZOffsetByText(nullptr));
}

// 2010-01-01 00:00:00 UTC.
static const int64_t k2010 = 1262304000;

TEST(LocalTime, SettingTheClockKeepsUtcAndTheWorkstationClock) {
    PhoneRoot root;
    root.write("/rundata/config/system.ini", "[LocalTime]\nstrTimeName = +8\n");
    chMessageQueue listener;
    ASSERT_TRUE(listener.Create("timeListener"));

    int64_t nReal = static_cast<int64_t>(time(nullptr));
    ASSERT_TRUE(netSetLocalTime(2010, 1, 1, 8, 0, 0));
    EXPECT_NEAR(static_cast<double>(k2010), static_cast<double>(kivTime()), 5);
    EXPECT_NEAR(static_cast<double>(k2010 + 8 * 3600), static_cast<double>(netGetLocalTime()), 5);
    EXPECT_EQ(28800, netGetNetworkInfo()->nTimeZoneSeconds);
    EXPECT_EQ(0, netGetNetworkInfo()->nTimeAdjustSeconds);
    EXPECT_EQ(1, netIsTrustedLocalTime());
    EXPECT_NEAR(static_cast<double>(nReal), static_cast<double>(time(nullptr)), 5) << "the workstation clock moved";
    EXPECT_TRUE(root.exists(KIV_CLOCK_OFFSET_FILE));

    msgMessage msg;
    ASSERT_TRUE(listener.WaitMessage(msg, 2000));
    EXPECT_EQ(static_cast<UINT>(MSG_LOCAL_TIME_CHANGED), msg.nMessage);
    EXPECT_EQ(0u, msg.wParam);

    // Another process of the root sees the same clock.
    ChildProcess other;
    ASSERT_TRUE(other.startForked([] {
        int64_t d = kivTime() - k2010;
        return d >= -5 && d <= 5 ? 0 : 1;
    }));
    EXPECT_EQ(other.wait(10000), 0);

    // The adjustment field is added to local time.
    netGetNetworkInfo()->nTimeAdjustSeconds = 60;
    EXPECT_NEAR(static_cast<double>(k2010 + 8 * 3600 + 60), static_cast<double>(netGetLocalTime()), 5);
}

TEST(LocalTime, ZoneComesFromTheSettings) {
    struct {
        const char* ini; // null: no file
        int zone;
    } cases[] = {{"[LocalTime]\nstrTimeName=-3:30\n", -12600}, {nullptr, 28800}, {"[Other]\nx=1\n", 28800}};
    for (const auto& c : cases) {
        PhoneRoot root;
        if (c.ini)
            root.write("/rundata/config/system.ini", c.ini);
        ASSERT_TRUE(netSetLocalTime(2010, 1, 1, 0, 0, 0));
        EXPECT_EQ(c.zone, netGetNetworkInfo()->nTimeZoneSeconds);
        EXPECT_NEAR(static_cast<double>(k2010 - c.zone), static_cast<double>(kivTime()), 5);
        EXPECT_NEAR(static_cast<double>(k2010), static_cast<double>(netGetLocalTime()), 5);
    }
}

TEST(LocalTime, ClockSeamSurvivesADamagedOffsetFile) {
    PhoneRoot root;
    root.write(KIV_CLOCK_OFFSET_FILE, "soon\n");
    TraceCapture trace;
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(kivTime()), 5);
    EXPECT_TRUE(trace.contains("the clock offset file is damaged; using the real clock"));
    timeval tv = {static_cast<time_t>(k2010), 250000};
    ASSERT_TRUE(kivSetSystemTime(tv));
    timeval now;
    ASSERT_TRUE(kivGetTimeOfDay(now));
    EXPECT_NEAR(static_cast<double>(k2010), static_cast<double>(now.tv_sec), 5);
    EXPECT_TRUE(kivClockIsVirtual());
}

TEST(NetworkService, ReadersShowWhatTheServicePublishes) {
    PhoneRoot root;
    NetServiceProcess service;
    ASSERT_TRUE(service.start({"ip=192.168.1.20", "netmask=255.255.255.0", "gateway=192.168.1.1", "dns1=192.168.1.2",
                               "dns2=192.168.1.3", "mac=02:00:00:0a:bc:de", "type=1", "error=7", "conflict=1",
                               "autoupgrade=1"}));
    EXPECT_EQ(service.taskID(), netGetNetworkInfo()->nNetworkTaskID);
    EXPECT_EQ(addrOf("192.168.1.20").s_addr, netGetLocalIPv4().s_addr);
    EXPECT_EQ(addrOf("255.255.255.0").s_addr, netGetWanNetmask().s_addr);
    EXPECT_EQ(addrOf("192.168.1.1").s_addr, netGetWanGateway().s_addr);
    EXPECT_EQ(addrOf("192.168.1.2").s_addr, netGetWanPrimaryDNS().s_addr);
    EXPECT_EQ(addrOf("192.168.1.3").s_addr, netGetWanSecondaryDNS().s_addr);
    EXPECT_STREQ("02:00:00:0a:bc:de", netGetMACText(':'));
    EXPECT_EQ(1, netGetNetworkType());
    EXPECT_EQ(2, netGetNetworkSta());
    EXPECT_EQ(7, netGetNetworkErrorCode());
    EXPECT_EQ(1, netIsCableConnected());
    EXPECT_EQ(1, netIsIPConflictting());
    EXPECT_EQ(1, netIsAutoUpgrading());
    EXPECT_TRUE(service.stop());
    EXPECT_EQ(0, netGetNetworkInfo()->nNetworkTaskID);
}

TEST(NetworkService, FlushMakesItRereadItsSettings) {
    PhoneRoot root;
    root.write("/net.conf", "ip = 10.0.0.1\n");
    NetServiceProcess service;
    ASSERT_TRUE(service.start({"--config", root.path("/net.conf")}));
    EXPECT_EQ(addrOf("10.0.0.1").s_addr, netGetLocalIPv4().s_addr);
    root.write("/net.conf", "ip = 10.0.0.2 # renumbered\n");
    EXPECT_TRUE(netFlushNetworkConfig());
    EXPECT_TRUE(eventually([] { return netGetLocalIPv4().s_addr == addrOf("10.0.0.2").s_addr; }));
}

TEST(NetworkService, IsIPUsedAsksTheService) {
    PhoneRoot root;
    NetServiceProcess service;
    ASSERT_TRUE(service.start({"used=10.0.0.7, 10.0.0.9"}));
    EXPECT_TRUE(netIsIPUsed("10.0.0.7"));
    EXPECT_TRUE(netIsIPUsed("10.0.0.9"));
    EXPECT_FALSE(netIsIPUsed("10.0.0.8"));
    EXPECT_FALSE(netIsIPUsed(nullptr));
}

TEST(NetworkService, MissingServiceFailsAtOnce) {
    PhoneRoot root;
    NetServiceProcess service;
    ASSERT_TRUE(service.start({}));
    int nTaskID = service.taskID();
    kill(service.pid(), SIGKILL); // dies without clearing its task id
    service.stop();
    ASSERT_EQ(nTaskID, netGetNetworkInfo()->nNetworkTaskID);
    EXPECT_FALSE(netFlushNetworkConfig());
    EXPECT_FALSE(netIsIPUsed("10.0.0.7"));
    EXPECT_EQ(MSG_NO_QUEUE, msgGetLastResult());
}

// The messages as the service receives them: the flush is posted with 0, 0;
// the address question is sent with the address and 500, and only a reply
// of 1 means "used".
TEST(NetworkService, RequestsCarryTheirParameters) {
    PhoneRoot root;
    struct Seen {
        UINT nMessage;
        WPARAM wParam;
        LPARAM lParam;
        bool bNeedsReply;
    };
    std::vector<Seen> seen;
    std::atomic<int> nTaskID{0};
    std::thread fake([&] {
        chMessageQueue queue;
        if (!queue.Create("fakeNetService")) {
            nTaskID = -1;
            return;
        }
        nTaskID = queue.GetTaskID();
        int aReplies[] = {1, 2, 0};
        for (int nSends = 0; nSends < 3;) {
            msgMessage msg;
            if (!queue.WaitMessage(msg, 5000))
                return;
            seen.push_back({msg.nMessage, msg.wParam, msg.lParam, msg.bNeedsReply});
            if (msg.bNeedsReply)
                queue.Reply(msg, aReplies[nSends++]);
        }
    });
    ASSERT_TRUE(eventually([&] { return nTaskID != 0; }));
    ASSERT_GT(nTaskID.load(), 0);
    netGetNetworkInfo()->nNetworkTaskID = nTaskID;

    EXPECT_TRUE(netFlushNetworkConfig());
    EXPECT_TRUE(netIsIPUsed("10.0.0.7"));
    EXPECT_FALSE(netIsIPUsed("10.0.0.8")); // reply 2
    EXPECT_FALSE(netIsIPUsed("10.0.0.9")); // reply 0
    fake.join();

    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ(static_cast<UINT>(MSG_NET_FLUSH_CONFIG), seen[0].nMessage);
    EXPECT_FALSE(seen[0].bNeedsReply);
    EXPECT_EQ(0u, seen[0].wParam);
    EXPECT_EQ(0u, seen[0].lParam);
    const char* aAddrs[] = {"10.0.0.7", "10.0.0.8", "10.0.0.9"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<UINT>(MSG_NET_IS_IP_USED), seen[i + 1].nMessage);
        EXPECT_TRUE(seen[i + 1].bNeedsReply);
        EXPECT_EQ(static_cast<WPARAM>(addrOf(aAddrs[i]).s_addr), seen[i + 1].wParam);
        EXPECT_EQ(500u, seen[i + 1].lParam);
    }
}
