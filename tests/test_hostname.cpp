// Host-name resolution through host tasks, with the stand-in network
// service and its host tasks as real processes. Only names of this machine
// are resolved: "localhost" and names in the root's /etc/hosts.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "kivMessage.h"
#include "kivShare.h"
#include "netService.h"
#include "networkServer.h"
#include "phoneRoot.h"
#include "traceCapture.h"

namespace {

uint32_t addrOf(const char* lpszText) {
    in_addr a;
    inet_pton(AF_INET, lpszText, &a);
    return a.s_addr;
}

void setNetwork(int bCable, int nStatus) {
    networkInfo* p = netGetNetworkInfo();
    ASSERT_NE(nullptr, p);
    p->bCableConnected = bCable;
    p->nNetworkStatus = nStatus;
}

struct Entry {
    int id;
    int busy;
    bool operator==(const Entry& o) const { return id == o.id && busy == o.busy; }
};

std::vector<Entry> tableEntries() {
    std::vector<Entry> v;
    hostTaskList* p = getTaskList();
    if (!p)
        return v;
    chGlobalLock lock;
    for (auto it = p->begin(); it != p->end(); ++it)
        v.push_back({it->first, it->second});
    return v;
}

void addEntry(int id, int busy) {
    hostTaskList* p = getTaskList();
    ASSERT_NE(nullptr, p);
    chGlobalLock lock;
    (*p)[id] = busy;
}

// The id of a process that has exited and been reaped.
int deadTaskID() {
    ChildProcess ended;
    if (!ended.startForked([] { return 0; }))
        return -1;
    pid_t pid = ended.pid();
    ended.wait(10000);
    return pid;
}

// Threads that stay alive while the object lives: live task ids.
class LiveTasks {
public:
    explicit LiveTasks(int n) {
        for (int i = 0; i < n; ++i)
            m_threads.emplace_back([this] {
                std::unique_lock<std::mutex> l(m_lock);
                m_ids.push_back(kivGetCurrentTaskID());
                m_changed.notify_all();
                m_changed.wait(l, [this] { return m_bDone; });
            });
        std::unique_lock<std::mutex> l(m_lock);
        m_changed.wait(l, [this, n] { return static_cast<int>(m_ids.size()) == n; });
    }
    ~LiveTasks() {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_bDone = true;
        }
        m_changed.notify_all();
        for (auto& t : m_threads)
            t.join();
    }
    std::vector<int> ids() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_ids;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<int> m_ids;
    bool m_bDone = false;
    std::vector<std::thread> m_threads;
};

// A warning of this file, with its source and line.
bool warned(const TraceCapture& trace, int nLine, const std::string& sText) {
    std::lock_guard<std::mutex> g(trace.mutex);
    for (const auto& r : trace.records)
        if (r.kind == KIV_TRACE_WARNING && r.file == "networkServer" && r.line == nLine && r.text == sText)
            return true;
    return false;
}

// Reports of this library's lookups (the runtime may add notices of its own,
// e.g. under qemu).
size_t lookupReports(const TraceCapture& trace) {
    std::lock_guard<std::mutex> g(trace.mutex);
    size_t n = 0;
    for (const auto& r : trace.records)
        n += r.file == "networkServer" || r.kind == KIV_TRACE_ERROR;
    return n;
}

std::string dump(const TraceCapture& trace) {
    std::lock_guard<std::mutex> g(trace.mutex);
    std::string s;
    for (const auto& r : trace.records)
        s += r.file + "(" + std::to_string(r.line) + "): " + r.text + "\n";
    return s;
}

} // namespace

// A dotted address is its own answer: no table, no message, whatever the
// network state.
TEST(HostName, DottedAddressSendsNothing) {
    PhoneRoot root;
    chMessageQueue fakeService;
    ASSERT_TRUE(fakeService.Create("fakeService"));
    netGetNetworkInfo()->nNetworkTaskID = fakeService.GetTaskID();
    for (int bUp : {0, 1}) {
        setNetwork(bUp, bUp ? 2 : 0);
        TraceCapture trace;
        EXPECT_EQ(addrOf("10.1.2.3"), netGetHostByName("10.1.2.3").s_addr);
        EXPECT_EQ(0u, lookupReports(trace));
    }
    msgMessage msg;
    EXPECT_FALSE(fakeService.WaitMessage(msg, 200));
    EXPECT_EQ(nullptr, chNamedObjectManager::GetSystemManager().FindNamedObject(szHostnameManager));

    TraceCapture trace;
    EXPECT_EQ(INADDR_NONE, netGetHostByName("0.0.0.0").s_addr);
    EXPECT_TRUE(warned(trace, 231, "fail at netGetHostByName(0.0.0.0)"));
    EXPECT_EQ(INADDR_NONE, netGetHostByName(nullptr).s_addr);
}

TEST(HostName, CableUnpluggedFailsAtOnce) {
    PhoneRoot root;
    NetServiceProcess service;
    ASSERT_TRUE(service.start({"cable=0"}));
    for (auto state : {std::make_pair(0, 2), std::make_pair(1, 1)}) {
        setNetwork(state.first, state.second);
        TraceCapture trace;
        EXPECT_EQ(INADDR_NONE, netGetHostByName("localhost").s_addr);
        EXPECT_TRUE(warned(trace, 231, "fail at netGetHostByName(localhost)"));
        EXPECT_EQ(1u, lookupReports(trace)); // no direct lookup either
    }
    EXPECT_TRUE(tableEntries().empty());
}

// The first lookup gets a new host task from the service; once the task is
// idle again the next lookup uses it instead of asking for another.
TEST(HostName, HostTasksResolveAndAreReused) {
    PhoneRoot root;
    root.write("/etc/hosts", "# phone's own names\n10.9.8.7   phonehost  alias.phone\n127.0.0.1 localhost\n");
    NetServiceProcess service;
    ASSERT_TRUE(service.start({"resolver=hosts"}));
    TraceCapture trace;
    EXPECT_EQ(addrOf("10.9.8.7"), netGetHostByName("phonehost").s_addr);
    std::vector<Entry> entries;
    for (int i = 0; i < 500; ++i) {
        entries = tableEntries();
        if (entries.size() == 1 && entries[0].busy == 0)
            break;
        kivSleep(10);
    }
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(0, entries[0].busy) << "the host task clears its mark when done";
    int nTask = entries[0].id;

    EXPECT_EQ(addrOf("10.9.8.7"), netGetHostByName("ALIAS.phone").s_addr);
    entries = tableEntries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(nTask, entries[0].id);
    EXPECT_EQ(0u, lookupReports(trace)) << dump(trace);

    // An unknown name fails through the task, without a direct lookup.
    EXPECT_EQ(INADDR_NONE, netGetHostByNameEx("nosuch.phone", 3000, 0).s_addr);
    EXPECT_TRUE(warned(trace, 231, "fail at netGetHostByName(nosuch.phone)"));
    EXPECT_EQ(1u, lookupReports(trace));
}

TEST(HostName, DeadTasksAreRemovedWhileWalking) {
    PhoneRoot root;
    setNetwork(1, 2);
    LiveTasks live(1);
    int nLive = live.ids()[0];
    int nDeadA = deadTaskID(), nDeadB = deadTaskID();
    addEntry(nDeadA, 0);
    addEntry(nDeadB, 1);
    addEntry(nLive, 1);
    TraceCapture trace;
    // No service and the one live task busy: direct lookup.
    EXPECT_EQ(addrOf("127.0.0.1"), netGetHostByName("localhost").s_addr);
    EXPECT_EQ((std::vector<Entry>{{nLive, 1}}), tableEntries());
    EXPECT_TRUE(warned(trace, 223, "Cann't find idle host task, call gethostbyname direct."));
}

// Three busy live tasks: the service is not asked for a fourth.
TEST(HostName, ThreeBusyTasksFallBackToDirectLookup) {
    PhoneRoot root;
    NetServiceProcess service;
    ASSERT_TRUE(service.start({}));
    LiveTasks live(3);
    for (int id : live.ids())
        addEntry(id, 1);
    {
        TraceCapture trace;
        EXPECT_EQ(addrOf("127.0.0.1"), netGetHostByName("localhost").s_addr);
        EXPECT_TRUE(warned(trace, 223, "Cann't find idle host task, call gethostbyname direct."));
        EXPECT_EQ(1u, lookupReports(trace));
    }
    {
        TraceCapture trace;
        EXPECT_EQ(INADDR_NONE, netGetHostByNameEx("localhost", 3000, 1).s_addr);
        EXPECT_TRUE(warned(trace, 231, "fail at netGetHostByName(localhost)"));
        EXPECT_EQ(1u, lookupReports(trace));
    }
    EXPECT_EQ(3u, tableEntries().size());
}

TEST(HostName, NoServiceResolvesDirectlyUnlessForbidden) {
    PhoneRoot root;
    setNetwork(1, 2);
    EXPECT_EQ(addrOf("127.0.0.1"), netGetHostByNameEx("localhost", 3000, 0).s_addr);
    TraceCapture trace;
    EXPECT_EQ(INADDR_NONE, netGetHostByNameEx("localhost", 3000, 1).s_addr);
    EXPECT_TRUE(warned(trace, 231, "fail at netGetHostByName(localhost)"));
}

// A name too long for any message fails without taking a host task: the
// task would never receive it, so nothing would clear its mark.
TEST(HostName, OverlongNameTakesNoHostTask) {
    PhoneRoot root;
    NetServiceProcess service;
    ASSERT_TRUE(service.start({"resolver=hosts"}));
    std::string sName(MSG_MAX_EXTRA_BYTES, 'a');
    TraceCapture trace;
    EXPECT_EQ(INADDR_NONE, netGetHostByNameEx(sName.c_str(), 3000, 0).s_addr);
    EXPECT_TRUE(warned(trace, 231, "fail at netGetHostByName(" + sName + ")"));
    for (const Entry& e : tableEntries())
        EXPECT_EQ(0, e.busy) << "host task " << e.id << " left taken";
}

// A host task that never answers: the time limit holds and both warnings
// are given; the task stays marked busy.
TEST(HostName, SilentHostTaskTimesOut) {
    PhoneRoot root;
    NetServiceProcess service;
    ASSERT_TRUE(service.start({"silent-tasks=1"}));
    TraceCapture trace;
    EXPECT_EQ(INADDR_NONE, netGetHostByNameEx("localhost", 300, 0).s_addr);
    EXPECT_TRUE(warned(trace, 216, "MSG_GET_HOST_BY_NAME timeout at localhost"));
    EXPECT_TRUE(warned(trace, 231, "fail at netGetHostByName(localhost)"));
    std::vector<Entry> entries = tableEntries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(1, entries[0].busy);
}

// A service that does not answer cannot hold the caller past its limit.
TEST(HostName, SilentServiceFallsBackWithinTheLimit) {
    PhoneRoot root;
    NetServiceProcess service;
    ASSERT_TRUE(service.start({"silent=1"}));
    TraceCapture trace;
    EXPECT_EQ(addrOf("127.0.0.1"), netGetHostByNameEx("localhost", 300, 0).s_addr);
    EXPECT_TRUE(warned(trace, 223, "Cann't find idle host task, call gethostbyname direct."));
    // Told to answer again, it hands out a task.
    service.signal(SIGUSR1);
    bool bServed = false;
    for (int i = 0; i < 50 && !bServed; ++i) {
        netGetHostByNameEx("localhost", 300, 1);
        bServed = !tableEntries().empty();
    }
    EXPECT_TRUE(bServed);
}

// Lookups from three processes at once each get an answer: with no more
// askers than the task limit, none is left without a task.
TEST(HostName, ConcurrentLookupsFromProcesses) {
    PhoneRoot root;
    root.write("/etc/hosts", "10.0.0.42 shared.phone\n");
    NetServiceProcess service;
    ASSERT_TRUE(service.start({"resolver=hosts", "lookup-delay=50"}));
    ChildProcess children[3];
    for (ChildProcess& child : children)
        ASSERT_TRUE(child.startForked([] {
            int nBad = 0;
            for (int i = 0; i < 5; ++i)
                if (netGetHostByNameEx("shared.phone", 5000, 1).s_addr != addrOf("10.0.0.42"))
                    ++nBad;
            return nBad;
        }));
    for (ChildProcess& child : children)
        EXPECT_EQ(child.wait(60000), 0) << "lookups that failed in one process";
}

// The two requests as they arrive: the service is asked with 0, 0 and no
// extra bytes; the host task gets 0, 0 and the name with its NUL, and its
// reply is the address.
TEST(HostName, RequestsCarryTheNameAndItsNul) {
    PhoneRoot root;
    setNetwork(1, 2);
    struct Seen {
        UINT nMessage;
        WPARAM wParam;
        LPARAM lParam;
        std::string sExtra;
    };
    Seen service = {}, task = {};
    std::atomic<int> nServiceID{0}, nTaskID{0};
    auto serve = [](const char* lpszName, std::atomic<int>& nID, Seen& seen, std::function<int()> reply) {
        chMessageQueue queue;
        nID = queue.Create(lpszName) ? queue.GetTaskID() : -1;
        msgMessage msg;
        if (nID < 0 || !queue.WaitMessage(msg, 5000))
            return;
        seen = {msg.nMessage, msg.wParam, msg.lParam,
                std::string(reinterpret_cast<const char*>(msg.aExtraData), static_cast<size_t>(msg.nExtraBytes))};
        if (msg.bNeedsReply)
            queue.Reply(msg, reply());
    };
    std::thread hostTask(serve, "fakeHostTask", std::ref(nTaskID), std::ref(task),
                         [] { return static_cast<int>(addrOf("10.4.5.6")); });
    std::thread netService(serve, "fakeNetService", std::ref(nServiceID), std::ref(service),
                           [&] { return nTaskID.load(); });
    while (nServiceID == 0 || nTaskID == 0)
        kivSleep(5);
    ASSERT_GT(nServiceID.load(), 0);
    ASSERT_GT(nTaskID.load(), 0);
    netGetNetworkInfo()->nNetworkTaskID = nServiceID;

    EXPECT_EQ(addrOf("10.4.5.6"), netGetHostByNameEx("sip.phone", 3000, 1).s_addr);
    netService.join();
    hostTask.join();
    EXPECT_EQ(static_cast<UINT>(MSG_GET_HOST_BY_NAME), service.nMessage);
    EXPECT_EQ(0u, service.wParam);
    EXPECT_EQ(0u, service.lParam);
    EXPECT_EQ("", service.sExtra);
    EXPECT_EQ(static_cast<UINT>(MSG_GET_HOST_BY_NAME), task.nMessage);
    EXPECT_EQ(0u, task.wParam);
    EXPECT_EQ(0u, task.lParam);
    EXPECT_EQ(std::string("sip.phone", 10), task.sExtra);
}
