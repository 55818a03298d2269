// phonebase-netservice: a stand-in for the phone's network service, for
// workstations and tests. It fills "networkInfo" from a settings file and
// the command line, answers the network messages, and runs host tasks that
// resolve names for netGetHostByNameEx.
//
//   phonebase-netservice [--config FILE] [--daemon] [--pidfile PHONEPATH] [KEY=VALUE...]
//
// Keys (file lines "key = value", '#' starts a comment; the command line
// wins): cable status type error ip netmask gateway dns1 dns2 mac conflict
// autoupgrade, used (addresses, comma-separated, that MSG_NET_IS_IP_USED
// reports as taken), resolver ("system": the root's /etc/hosts, then the
// system resolver; "hosts": the root's /etc/hosts only), lookup-delay (ms a
// host task waits before answering), silent, silent-tasks (1: do not answer).
// Signals: SIGUSR1 toggles silent, SIGUSR2 toggles silent-tasks, SIGHUP
// re-reads the settings, SIGTERM and SIGINT stop.
//
// Without --daemon it prints "ready <task id>" once it answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivMessage.h"
#include "kivShare.h"
#include "kivSocket.h"
#include "networkServer.h"

namespace {

// Set by the signal handler, read by the task threads too: atomics, which
// are lock-free and so safe in a handler.
std::atomic<int> g_bStop{0};
std::atomic<int> g_nToggleSilent{0};
std::atomic<int> g_nToggleTasks{0};
std::atomic<int> g_bReload{0};
static_assert(std::atomic<int>::is_always_lock_free, "flags set in a signal handler");

void onSignal(int nSignal) {
    switch (nSignal) {
    case SIGUSR1: ++g_nToggleSilent; break;
    case SIGUSR2: ++g_nToggleTasks; break;
    case SIGHUP: g_bReload = 1; break;
    default: g_bStop = 1; break;
    }
}

const int kMaxOwnTasks = 8;
const int kPollMs = 100;

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

typedef std::map<std::string, std::string> Settings;

const std::set<std::string> kKeys = {"cable", "status", "type", "error", "ip", "netmask", "gateway",
                                      "dns1", "dns2", "mac", "conflict", "autoupgrade", "used", "resolver",
                                      "lookup-delay", "silent", "silent-tasks"};

// A key the service knows; a misspelt one would be ignored without a word.
bool knownKey(const std::string& sKey, std::string& sError) {
    if (kKeys.count(sKey) != 0)
        return true;
    sError = "unknown key '" + sKey + "' (keys: cable status type error ip netmask gateway dns1 dns2 mac conflict "
             "autoupgrade used resolver lookup-delay silent silent-tasks)";
    return false;
}

// Lines "key = value"; blank lines and '#' comments are skipped. Anything
// else (a line without '=', an unknown key, a binary file) is refused with
// the line it is on.
bool readSettingsFile(const std::string& sPath, Settings& settings, std::string& sError) {
    struct stat st;
    if (stat(sPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        sError = "cannot read " + sPath + ": " + (S_ISDIR(st.st_mode) ? "it is a folder" : strerror(errno));
        return false;
    }
    std::ifstream in(sPath, std::ios::binary);
    if (!in) {
        sError = "cannot read " + sPath + ": " + strerror(errno);
        return false;
    }
    std::string sLine;
    for (int nLine = 1; std::getline(in, sLine); ++nLine) {
        std::string sWhere = sPath + ":" + std::to_string(nLine) + ": ";
        if (sLine.find('\0') != std::string::npos) {
            sError = sWhere + "not a settings file (binary data)";
            return false;
        }
        size_t nHash = sLine.find('#');
        if (nHash != std::string::npos)
            sLine.erase(nHash);
        if (trim(sLine).empty())
            continue;
        size_t nEq = sLine.find('=');
        if (nEq == std::string::npos) {
            sError = sWhere + "not a \"key = value\" line";
            return false;
        }
        std::string sKey = trim(sLine.substr(0, nEq));
        if (!knownKey(sKey, sError)) {
            sError = sWhere + sError;
            return false;
        }
        settings[sKey] = trim(sLine.substr(nEq + 1));
    }
    if (in.bad()) {
        sError = "cannot read " + sPath;
        return false;
    }
    return true;
}

int toInt(const Settings& s, const char* key, int nDefault) {
    auto it = s.find(key);
    if (it == s.end() || it->second.empty())
        return nDefault;
    return static_cast<int>(strtol(it->second.c_str(), NULL, 0));
}

std::string toText(const Settings& s, const char* key, const char* lpszDefault) {
    auto it = s.find(key);
    return it == s.end() ? lpszDefault : it->second;
}

in_addr toAddr(const Settings& s, const char* key, const char* lpszDefault) {
    in_addr addr;
    std::string sText = toText(s, key, lpszDefault);
    if (inet_pton(AF_INET, sText.c_str(), &addr) != 1)
        addr.s_addr = INADDR_NONE;
    return addr;
}

bool parseMAC(const std::string& sText, uint8_t aMAC[6]) {
    unsigned int a[6];
    char c[5];
    if (sscanf(sText.c_str(), "%2x%c%2x%c%2x%c%2x%c%2x%c%2x", &a[0], &c[0], &a[1], &c[1], &a[2], &c[2], &a[3], &c[3],
               &a[4], &c[4], &a[5]) != 11)
        return false;
    for (int i = 0; i < 6; ++i)
        aMAC[i] = static_cast<uint8_t>(a[i]);
    return true;
}

// A name's first IPv4 address in a hosts file ("address name alias...").
bool lookupHostsFile(const char* lpszPhonePath, const char* lpszName, uint32_t& nAddr) {
    char szHost[4096];
    if (!kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)))
        return false;
    std::ifstream in(szHost);
    std::string sLine;
    while (std::getline(in, sLine)) {
        size_t nHash = sLine.find('#');
        if (nHash != std::string::npos)
            sLine.erase(nHash);
        std::istringstream words(sLine);
        std::string sAddr, sWord;
        if (!(words >> sAddr))
            continue;
        in_addr addr;
        if (inet_pton(AF_INET, sAddr.c_str(), &addr) != 1)
            continue;
        while (words >> sWord)
            if (strcasecmp(sWord.c_str(), lpszName) == 0) {
                nAddr = addr.s_addr;
                return true;
            }
    }
    return false;
}

class NetService {
public:
    NetService(const std::string& sConfig, const Settings& overrides) : m_sConfig(sConfig), m_overrides(overrides) {}

    bool Start() {
        if (!m_queue.Create("netService")) {
            fprintf(stderr, "phonebase-netservice: cannot create the message queue (is one running already?)\n");
            return false;
        }
        if (netGetNetworkInfo() == NULL) {
            fprintf(stderr, "phonebase-netservice: no system-wide block\n");
            return false;
        }
        Reload();
        return true;
    }

    int TaskID() const { return m_queue.GetTaskID(); }

    // The settings file (when any) under the command line's values.
    void Reload() {
        Settings settings;
        std::string sError;
        if (!m_sConfig.empty() && !readSettingsFile(m_sConfig, settings, sError))
            fprintf(stderr, "phonebase-netservice: %s\n", sError.c_str());
        for (const auto& kv : m_overrides)
            settings[kv.first] = kv.second;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_settings = settings;
            m_bSilent = toInt(settings, "silent", 0) != 0;
            m_bSilentTasks = toInt(settings, "silent-tasks", 0) != 0;
        }
        networkInfo* pInfo = netGetNetworkInfo();
        if (pInfo == NULL)
            return;
        chGlobalLock lock;
        pInfo->nNetworkTaskID = m_queue.GetTaskID();
        uint8_t aMAC[6] = {0x02, 0, 0, 0, 0, 0x01};
        parseMAC(toText(settings, "mac", ""), aMAC);
        memcpy(pInfo->macAddress, aMAC, 6);
        pInfo->nErrorCode = toInt(settings, "error", 0);
        pInfo->nNetworkStatus = toInt(settings, "status", 2);
        pInfo->nNetworkType = toInt(settings, "type", 0);
        pInfo->bCableConnected = toInt(settings, "cable", 1);
        pInfo->bIPConflict = toInt(settings, "conflict", 0);
        pInfo->addrLocalIPv4 = toAddr(settings, "ip", "127.0.0.1");
        pInfo->addrWanNetmask = toAddr(settings, "netmask", "255.0.0.0");
        pInfo->addrWanGateway = toAddr(settings, "gateway", "127.0.0.1");
        pInfo->addrWanPrimaryDNS = toAddr(settings, "dns1", "127.0.0.1");
        pInfo->addrWanSecondaryDNS = toAddr(settings, "dns2", "255.255.255.255");
        pInfo->bAutoUpgrading = toInt(settings, "autoupgrade", 0);
    }

    void Run() {
        while (!g_bStop) {
            ApplySignals();
            msgMessage msg;
            if (!m_queue.WaitMessage(msg, kPollMs))
                continue;
            ApplySignals();
            if (Silent())
                continue;
            switch (msg.nMessage) {
            case MSG_NET_FLUSH_CONFIG:
                Reload();
                break;
            case MSG_NET_IS_IP_USED:
                if (msg.bNeedsReply)
                    m_queue.Reply(msg, IsUsed(static_cast<uint32_t>(msg.wParam)) ? 1 : 0);
                break;
            case MSG_GET_HOST_BY_NAME:
                if (msg.bNeedsReply)
                    m_queue.Reply(msg, StartHostTask());
                break;
            default:
                break;
            }
        }
        Shutdown();
    }

private:
    // Signals only bump counters; their effect is applied here, by whichever
    // thread comes first.
    void ApplySignals() {
        if (g_bReload) {
            g_bReload = 0;
            Reload();
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (g_nToggleSilent != m_nSeenSilent) {
            m_bSilent = !m_bSilent;
            m_nSeenSilent = g_nToggleSilent;
        }
        if (g_nToggleTasks != m_nSeenTasks) {
            m_bSilentTasks = !m_bSilentTasks;
            m_nSeenTasks = g_nToggleTasks;
        }
    }

    bool Silent() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_bSilent;
    }

    bool IsUsed(uint32_t nAddr) {
        std::string sUsed;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            sUsed = toText(m_settings, "used", "");
        }
        std::istringstream list(sUsed);
        std::string sOne;
        while (std::getline(list, sOne, ',')) {
            in_addr addr;
            if (inet_pton(AF_INET, trim(sOne).c_str(), &addr) == 1 && addr.s_addr == nAddr)
                return true;
        }
        return false;
    }

    // A new host task, entered in the table as taken (the asker is about to
    // use it); its task id, or 0 when no more can be had.
    int StartHostTask() {
        if (static_cast<int>(m_tasks.size()) >= kMaxOwnTasks)
            return 0;
        auto pTask = std::make_unique<Task>();
        Task* p = pTask.get();
        p->thread = std::thread([this, p] { HostTask(*p); });
        std::unique_lock<std::mutex> wait(p->lock);
        p->ready.wait(wait, [p] { return p->nTaskID != 0; });
        int nTaskID = p->nTaskID;
        wait.unlock();
        m_tasks.push_back(std::move(pTask));
        return nTaskID > 0 ? nTaskID : 0;
    }

    struct Task {
        std::thread thread;
        std::mutex lock;
        std::condition_variable ready;
        int nTaskID = 0; // -1 when the task could not start
    };

    void HostTask(Task& task) {
        chMessageQueue queue;
        bool bOk = queue.Create(NULL);
        if (bOk) {
            chGlobalLock lock;
            hostTaskList* pList = getTaskList();
            bOk = lock.IsLocked() && pList != NULL;
            if (bOk)
                (*pList)[queue.GetTaskID()] = 1;
        }
        {
            std::lock_guard<std::mutex> guard(task.lock);
            task.nTaskID = bOk ? queue.GetTaskID() : -1;
        }
        task.ready.notify_all();
        if (!bOk)
            return;

        while (!g_bStop) {
            msgMessage msg;
            if (!queue.WaitMessage(msg, kPollMs))
                continue;
            if (msg.nMessage != MSG_GET_HOST_BY_NAME || !msg.bNeedsReply)
                continue;
            ApplySignals();
            bool bSilent;
            int nDelay;
            std::string sResolver;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                bSilent = m_bSilentTasks;
                nDelay = toInt(m_settings, "lookup-delay", 0);
                sResolver = toText(m_settings, "resolver", "system");
            }
            if (bSilent)
                continue; // stays marked busy, like a task that hangs
            // The name must end inside the extra bytes.
            const char* lpszName = reinterpret_cast<const char*>(msg.aExtraData);
            bool bName = msg.nExtraBytes > 0 && memchr(msg.aExtraData, 0, static_cast<size_t>(msg.nExtraBytes)) != NULL;
            uint32_t nAddr = INADDR_NONE;
            if (bName && !Resolve(lpszName, sResolver == "hosts", nAddr))
                nAddr = INADDR_NONE;
            if (nDelay > 0)
                kivSleep(nDelay);
            // Idle again before the answer leaves: once the asker has its
            // answer, its next lookup must find this task free.
            {
                chGlobalLock lock;
                hostTaskList* pList = getTaskList();
                if (lock.IsLocked() && pList != NULL) {
                    hostTaskList::iterator it = pList->find_key(queue.GetTaskID());
                    if (it != pList->end())
                        it->second = 0;
                }
            }
            queue.Reply(msg, static_cast<int>(nAddr));
        }
        chGlobalLock lock;
        hostTaskList* pList = getTaskList();
        if (lock.IsLocked() && pList != NULL)
            pList->erase(pList->find_key(queue.GetTaskID()));
    }

    static bool Resolve(const char* lpszName, bool bHostsOnly, uint32_t& nAddr) {
        // The root's own hosts file first; the system resolver only reads the
        // workstation's.
        if (kivPhoneRoot()[0] != '\0' && lookupHostsFile("/etc/hosts", lpszName, nAddr))
            return true;
        if (bHostsOnly)
            return false;
        // The runtime's one IPv4 lookup, as the library makes it.
        chSocketAddr addr;
        if (!addr.SetAddress(lpszName, 0))
            return false;
        nAddr = addr.GetNetworkIP();
        return true;
    }

    void Shutdown() {
        for (auto& pTask : m_tasks)
            if (pTask->thread.joinable())
                pTask->thread.join();
        networkInfo* pInfo = netGetNetworkInfo();
        if (pInfo != NULL) {
            chGlobalLock lock;
            if (pInfo->nNetworkTaskID == m_queue.GetTaskID())
                pInfo->nNetworkTaskID = 0;
        }
        m_queue.Destroy();
    }

    std::string m_sConfig;
    Settings m_overrides;
    chMessageQueue m_queue;
    std::mutex m_lock; // guards the settings and the silent flags
    Settings m_settings;
    bool m_bSilent = false;
    bool m_bSilentTasks = false;
    int m_nSeenSilent = 0;
    int m_nSeenTasks = 0;
    std::vector<std::unique_ptr<Task>> m_tasks;
};

int usage() {
    fprintf(stderr, "usage: phonebase-netservice [--config FILE] [--daemon] [--pidfile PHONEPATH] [KEY=VALUE...]\n");
    return 2;
}

// Forks into the background; the parent returns only to exit, with the
// child's verdict read from the pipe. Returns the write end in the child.
int daemonise(bool& bParent) {
    int aPipe[2];
    if (pipe(aPipe) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0) {
        bParent = true;
        close(aPipe[1]);
        char c = 0;
        ssize_t n;
        do
            n = read(aPipe[0], &c, 1);
        while (n < 0 && errno == EINTR);
        close(aPipe[0]);
        return n == 1 && c == 'R' ? 0 : 1;
    }
    bParent = false;
    close(aPipe[0]);
    setsid();
    int fdNull = open("/dev/null", O_RDWR);
    if (fdNull >= 0) {
        dup2(fdNull, STDIN_FILENO);
        dup2(fdNull, STDOUT_FILENO);
        close(fdNull);
    }
    // Errors keep going to a log in the root.
    char szLog[4096];
    if (kivHostPathBuf("/tmp/netservice.log", szLog, sizeof(szLog))) {
        int fdLog = open(szLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fdLog >= 0) {
            dup2(fdLog, STDERR_FILENO);
            close(fdLog);
        }
    }
    return aPipe[1];
}

} // namespace

int main(int argc, char** argv) {
    std::string sConfig, sPidFile;
    bool bDaemon = false;
    Settings overrides;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--config" && i + 1 < argc)
            sConfig = argv[++i];
        else if (a == "--pidfile" && i + 1 < argc)
            sPidFile = argv[++i];
        else if (a == "--daemon")
            bDaemon = true;
        else if (a.find('=') != std::string::npos && a[0] != '-')
            overrides[trim(a.substr(0, a.find('=')))] = trim(a.substr(a.find('=') + 1));
        else
            return usage();
    }
    // What the user gave is checked before the service goes to the
    // background, so a wrong setting fails the start instead of a running
    // service that ignores it.
    std::string sError;
    for (const auto& kv : overrides)
        if (!knownKey(kv.first, sError)) {
            fprintf(stderr, "phonebase-netservice: %s\n", sError.c_str());
            return 2;
        }
    Settings checked;
    if (!sConfig.empty() && !readSettingsFile(sConfig, checked, sError)) {
        fprintf(stderr, "phonebase-netservice: %s\n", sError.c_str());
        return 1;
    }

    int fdReady = -1;
    if (bDaemon) {
        bool bParent = false;
        int n = daemonise(bParent);
        if (bParent)
            return n;
        if (n < 0) {
            perror("phonebase-netservice: cannot start in the background");
            return 1;
        }
        fdReady = n;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int nSignal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2})
        sigaction(nSignal, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    NetService service(sConfig, overrides);
    if (!service.Start())
        return 1;
    if (!sPidFile.empty()) {
        std::string sPid = std::to_string(getpid()) + "\n";
        if (!kivReplaceFile(sPidFile.c_str(), sPid.data(), static_cast<int>(sPid.size()))) {
            fprintf(stderr, "phonebase-netservice: cannot write %s\n", sPidFile.c_str());
            return 1;
        }
    }
    if (fdReady >= 0) {
        ssize_t nIgnored = write(fdReady, "R", 1);
        (void)nIgnored;
        close(fdReady);
    } else {
        printf("ready %d\n", service.TaskID());
        fflush(stdout);
    }
    service.Run();
    if (!sPidFile.empty()) {
        char szHost[4096];
        if (kivHostPathBuf(sPidFile.c_str(), szHost, sizeof(szHost)))
            unlink(szHost);
    }
    return 0;
}
