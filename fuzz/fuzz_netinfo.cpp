// What other programs leave for the library to read: the "networkInfo"
// record and the "hostTaskList" table in the system-wide block, and the
// replies to MSG_GET_HOST_BY_NAME and MSG_NET_IS_IP_USED. Two queues of
// this process stand in for the network service and a host task and reply
// what the input says. The readers must stay within what they were given.
//
// Input: 80 bytes of "networkInfo"; a flag byte (bit 0: the record names
// our service queue, bit 1: cable connected and status up); up to four
// table entries of 9 bytes (task id, busy, flag: bit 0 names our host
// task); then the host task's and the service's replies (4 bytes each).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fuzzSupport.h"
#include "kivMessage.h"
#include "kivShare.h"
#include "networkServer.h"

namespace {

struct replier {
    std::atomic<int> nReply{0};
    std::atomic<int> nTaskID{0};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            chMessageQueue queue;
            if (!queue.Create(nullptr))
                abort();
            nTaskID = queue.GetTaskID();
            while (!s_bStop) {
                msgMessage msg;
                if (queue.WaitMessage(msg, 50) && msg.bNeedsReply)
                    queue.Reply(msg, nReply.load());
            }
        });
        while (nTaskID == 0)
            kivSleep(1);
    }

    static std::atomic<bool> s_bStop;
};
std::atomic<bool> replier::s_bStop{false};

replier s_service, s_hostTask;

int32_t readInt(const uint8_t*& p, const uint8_t* pEnd) {
    int32_t v = 0;
    if (pEnd - p >= 4) {
        memcpy(&v, p, 4);
        p += 4;
    }
    return v;
}

void setUp() {
    fuzzSupport::phoneRoot("fuzz_netinfo");
    s_service.start();
    s_hostTask.start();
    atexit([] {
        replier::s_bStop = true;
        s_service.thread.join();
        s_hostTask.thread.join();
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_bReady = (setUp(), true);
    (void)s_bReady;
    if (size < sizeof(networkInfo) + 1)
        return 0;
    const uint8_t* p = data;
    const uint8_t* pEnd = data + size;
    networkInfo* pInfo = netGetNetworkInfo();
    hostTaskList* pList = getTaskList();
    if (pInfo == nullptr || pList == nullptr)
        abort();

    chGlobalLock lock;
    if (!lock.IsLocked())
        abort();
    memcpy(pInfo, p, sizeof(networkInfo));
    p += sizeof(networkInfo);
    uint8_t flags = *p++;
    if (flags & 1)
        pInfo->nNetworkTaskID = s_service.nTaskID;
    if (flags & 2) {
        pInfo->bCableConnected = 1;
        pInfo->nNetworkStatus = 2;
    }
    pList->clear();
    for (int i = 0; i < 4 && pEnd - p >= 9; ++i) {
        int32_t nTask = readInt(p, pEnd);
        int32_t nBusy = readInt(p, pEnd);
        if (*p++ & 1)
            nTask = s_hostTask.nTaskID;
        (*pList)[nTask] = nBusy;
    }
    lock.Unlock();
    s_hostTask.nReply = readInt(p, pEnd);
    s_service.nReply = readInt(p, pEnd);

    netGetNetworkType();
    netGetNetworkSta();
    netGetNetworkErrorCode();
    netIsCableConnected();
    netIsIPConflictting();
    netIsTrustedLocalTime();
    netIsAutoUpgrading();
    netGetLocalTime();
    for (in_addr a : {netGetLocalIPv4(), netGetWanNetmask(), netGetWanGateway(), netGetWanPrimaryDNS(),
                      netGetWanSecondaryDNS()})
        if (addr2String(a).GetLength() > 15)
            abort();
    if (strlen(netGetMACText(':')) != 17 || strlen(netGetMACText(0)) != 12)
        abort();
    netIsIPUsed("192.0.2.1");
    netGetHostByNameEx("host.example", 300, TRUE);
    netGetHostByNameEx("192.0.2.7", 300, TRUE);
    return 0;
}
