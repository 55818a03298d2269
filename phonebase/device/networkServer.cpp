// Network status and the local clock; host-name resolution through the
// network service's host tasks.
//
// What is where: the networkInfo view and its readers; the MAC text; local
// time, time-zone texts and setting the clock; the two requests to the
// network service; the host-task table and netGetHostByNameEx.
#include "networkServer.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "kivClock.h"
#include "kivIni.h"
#include "kivMessage.h"
#include "kivShare.h"
#include "kivSocket.h"

PHONEBASE_API const char* szSystemNetworkInfo = "networkInfo";
PHONEBASE_API const char* szHostnameManager = "hostTaskList";

namespace {

const char* const kSource = "networkServer";

// Fills a freshly created object with the defaults every program expects.
void writeDefaults(networkInfo& info) {
    memset(&info, 0, sizeof(info));
    info.nNetworkType = -1;
    info.addrLocalIPv4.s_addr = INADDR_NONE;
    info.addrWanNetmask.s_addr = INADDR_NONE;
    info.addrWanGateway.s_addr = INADDR_NONE;
    info.addrWanPrimaryDNS.s_addr = INADDR_NONE;
    info.addrWanSecondaryDNS.s_addr = INADDR_NONE;
    info.aReserved52[0] = 1;
    info.aReserved52[1] = -1;
    info.aReserved52[2] = -1;
}

// The readers' view when there is no block: the creation defaults.
const networkInfo& defaultInfo() {
    static const networkInfo s_info = [] {
        networkInfo info;
        writeDefaults(info);
        return info;
    }();
    return s_info;
}

// The kept pointer, with the block it belongs to: on a workstation a process
// may move between phone roots, and a pointer into another root's block
// would meet nobody. Entries are never freed, since another thread may still
// read one (one small record per root a process uses).
struct InfoPointer {
    chNamedObjectManager* pManager;
    networkInfo* pInfo;
    InfoPointer* pOlder; // the records of roots used before
};
std::atomic<InfoPointer*> s_infoPointer{nullptr};


const networkInfo& info() {
    networkInfo* p = netGetNetworkInfo();
    return p != NULL ? *p : defaultInfo();
}

// Mirrors sscanf's "%d": blanks, an optional sign, digits. Saturates instead
// of overflowing, so a wild text gives a wild offset, never undefined behaviour.
bool scanInt(const char*& p, int64_t& nValue) {
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r'))
        ++q;
    bool bNegative = false;
    if (*q == '+' || *q == '-')
        bNegative = *q++ == '-';
    if (*q < '0' || *q > '9')
        return false;
    int64_t n = 0;
    for (; *q >= '0' && *q <= '9'; ++q)
        if (n < INT_MAX)
            n = n * 10 + (*q - '0');
    if (n > INT_MAX)
        n = INT_MAX;
    nValue = bNegative ? -n : n;
    p = q;
    return true;
}

// "%d:%d" from p; false unless both numbers are there.
bool scanHoursMinutes(const char* p, int64_t& nHours, int64_t& nMinutes) {
    if (!scanInt(p, nHours) || *p != ':')
        return false;
    ++p;
    return scanInt(p, nMinutes);
}

int clampToInt(int64_t n) {
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

in_addr makeAddr(uint32_t nNetworkOrder) {
    in_addr addr;
    addr.s_addr = nNetworkOrder;
    return addr;
}

void warn(int nLine, const chStringA& sText) { kivWarningMessage(false, kSource, nLine, sText); }

// The system resolver on the caller's thread, through the runtime: one
// IPv4 lookup. nAddr in network order.
bool resolveDirect(const char* lpszName, uint32_t& nAddr) {
    chSocketAddr addr;
    if (!addr.SetAddress(lpszName, 0))
        return false;
    nAddr = addr.GetNetworkIP();
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// networkInfo

networkInfo* netGetNetworkInfo() {
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    if (!manager.IsValid())
        return NULL;
    for (InfoPointer* p = s_infoPointer.load(std::memory_order_acquire); p != NULL; p = p->pOlder)
        if (p->pManager == &manager)
            return p->pInfo;

    networkInfo* pInfo = NULL;
    {
        chGlobalLock lock;
        if (!lock.IsLocked())
            return NULL;
        bool bCreated = false;
        pInfo = static_cast<networkInfo*>(
            manager.GetNamedObject(szSystemNetworkInfo, static_cast<int>(sizeof(networkInfo)), &bCreated));
        if (pInfo == NULL)
            return NULL;
        if (bCreated)
            writeDefaults(*pInfo);
    }
    InfoPointer* pNew = new (std::nothrow) InfoPointer{&manager, pInfo, NULL};
    if (pNew != NULL) {
        InfoPointer* pOld = s_infoPointer.load(std::memory_order_acquire);
        do
            pNew->pOlder = pOld;
        while (!s_infoPointer.compare_exchange_weak(pOld, pNew, std::memory_order_acq_rel));
    }
    return pInfo;
}

int netGetNetworkType() { return info().nNetworkType; }
int netGetNetworkSta() { return info().nNetworkStatus; }
int netGetNetworkErrorCode() { return info().nErrorCode; }
BOOL netIsCableConnected() { return info().bCableConnected; }
BOOL netIsIPConflictting() { return info().bIPConflict; }
in_addr netGetLocalIPv4() { return info().addrLocalIPv4; }
in_addr netGetWanNetmask() { return info().addrWanNetmask; }
in_addr netGetWanGateway() { return info().addrWanGateway; }
in_addr netGetWanPrimaryDNS() { return info().addrWanPrimaryDNS; }
in_addr netGetWanSecondaryDNS() { return info().addrWanSecondaryDNS; }
BOOL netIsTrustedLocalTime() { return info().bTrustedLocalTime; }
BOOL netIsAutoUpgrading() { return info().bAutoUpgrading; }

chStringA addr2String(const in_addr& addr) {
    char szText[INET_ADDRSTRLEN];
    // inet_ntop: the same text as inet_ntoa, without its shared static buffer.
    if (inet_ntop(AF_INET, &addr, szText, sizeof(szText)) == NULL)
        szText[0] = '\0';
    return chStringA(szText);
}

const char* netGetMACText(char separator) {
    static char s_szMACText[32];
    const uint8_t* m = info().macAddress;
    if (separator == 0)
        snprintf(s_szMACText, sizeof(s_szMACText), "%.2x%.2x%.2x%.2x%.2x%.2x", m[0], m[1], m[2], m[3], m[4], m[5]);
    else
        snprintf(s_szMACText, sizeof(s_szMACText), "%.2x%c%.2x%c%.2x%c%.2x%c%.2x%c%.2x", m[0], separator, m[1],
                 separator, m[2], separator, m[3], separator, m[4], separator, m[5]);
    return s_szMACText;
}

// ---------------------------------------------------------------------------
// Local time

int GetTZOffsetByText(const char* lpszText) {
    if (lpszText == NULL)
        return 0;
    int64_t nHours = 0;
    int64_t nMinutes = 0;
    if (lpszText[0] == '-' && scanHoursMinutes(lpszText + 1, nHours, nMinutes))
        return clampToInt(-(nHours * 3600 + nMinutes * 60));
    if (scanHoursMinutes(lpszText, nHours, nMinutes))
        return clampToInt(nHours * 3600 + nMinutes * 60);
    const char* p = lpszText;
    if (scanInt(p, nHours))
        return clampToInt(nHours * 3600);
    return 0;
}

time_t netGetLocalTime() {
    const networkInfo& i = info();
    return static_cast<time_t>(kivTime() + i.nTimeZoneSeconds + i.nTimeAdjustSeconds);
}

BOOL netSetLocalTime(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond) {
    timeval now;
    if (!kivGetTimeOfDay(now))
        return FALSE;

    networkInfo* pInfo = netGetNetworkInfo();
    chStringA sZone = kivGetRegistryString("/rundata/config/system.ini", "LocalTime", "strTimeName", "+8");
    int nZoneSeconds = GetTZOffsetByText(sZone);
    if (pInfo != NULL) {
        pInfo->nTimeZoneSeconds = nZoneSeconds;
        pInfo->nTimeAdjustSeconds = 0;
    }

    // The clock keeps UTC, so the wall-clock time is converted as UTC
    // whatever TZ this process has; fields out of range are normalised.
    int64_t nTmYear = static_cast<int64_t>(nYear) - 1900;
    if (nTmYear < INT_MIN || nTmYear > INT_MAX)
        return FALSE;
    struct tm wall;
    memset(&wall, 0, sizeof(wall));
    wall.tm_year = static_cast<int>(nTmYear);
    wall.tm_mon = nMonth == INT_MIN ? INT_MIN : nMonth - 1;
    wall.tm_mday = nDay;
    wall.tm_hour = nHour;
    wall.tm_min = nMinute;
    wall.tm_sec = nSecond;
    wall.tm_isdst = 0;
    errno = 0;
    time_t nWall = timegm(&wall);
    if (nWall == static_cast<time_t>(-1) && errno != 0)
        return FALSE;
    int64_t nClock = static_cast<int64_t>(nWall) - nZoneSeconds;
    timeval clock;
    clock.tv_sec = static_cast<decltype(clock.tv_sec)>(nClock);
    if (static_cast<int64_t>(clock.tv_sec) != nClock)
        return FALSE; // beyond a 32-bit time_t
    clock.tv_usec = now.tv_usec;
    if (!kivSetSystemTime(clock))
        return FALSE;

    if (pInfo != NULL)
        pInfo->bTrustedLocalTime = 1;
    msgBroadpostThreadMsg(MSG_LOCAL_TIME_CHANGED, 0, 0);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Requests to the network service

BOOL netFlushNetworkConfig() {
    chThreadRemote service(info().nNetworkTaskID);
    return service.PostThreadMsg(MSG_NET_FLUSH_CONFIG, 0, 0);
}

BOOL netIsIPUsed(const char* lpszIP) {
    if (lpszIP == NULL)
        return FALSE;
    chThreadRemote service(info().nNetworkTaskID);
    return service.SendThreadMsg(MSG_NET_IS_IP_USED, static_cast<WPARAM>(inet_addr(lpszIP)), 500) == 1;
}

// ---------------------------------------------------------------------------
// Host tasks

hostTaskList* getTaskList() {
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    if (!manager.IsValid())
        return NULL;
    chGlobalLock lock;
    if (!lock.IsLocked())
        return NULL;
    bool bCreated = false;
    void* pObject = manager.GetNamedObject(szHostnameManager, static_cast<int>(sizeof(hostTaskList)), &bCreated);
    if (pObject == NULL)
        return NULL;
    hostTaskList* pList = bCreated ? new (pObject) hostTaskList() : static_cast<hostTaskList*>(pObject);
    // The pool's address is this process's own.
    pList->set_pPool(manager.GetSharePool());
    return pList;
}

in_addr netGetHostByNameEx(const char* lpszName, int nTimeoutMs, BOOL bNoDirect) {
    uint32_t nResult = INADDR_NONE;
    const char* lpszShown = lpszName != NULL ? lpszName : "";

    if (lpszName == NULL) {
        // nothing to resolve
    } else if (sockIsValidIPv4(lpszName)) {
        nResult = inet_addr(lpszName);
        if (nResult == 0)
            nResult = INADDR_NONE;
    } else if (strlen(lpszName) + 1 > MSG_MAX_EXTRA_BYTES) {
        // No message can carry the name, so a host task taken for it would
        // never hear of it and stay marked busy for good. It is far beyond
        // any host name (253 bytes, RFC 1035) and resolves to nothing.
    } else if (info().bCableConnected != 0 && info().nNetworkStatus == 2) {
        int nChosen = 0;
        int nEntries = 0;
        hostTaskList* pList = getTaskList();
        if (pList != NULL) {
            chGlobalLock lock;
            if (lock.IsLocked()) {
                for (hostTaskList::iterator it = pList->begin(); it != pList->end();) {
                    if (!kivIsValidTaskID(it->first)) {
                        it = pList->erase(it);
                        continue;
                    }
                    if (it->second == 0) {
                        it->second = 1;
                        nChosen = it->first;
                        break;
                    }
                    ++it;
                }
                nEntries = pList->size();
            }
        }

        if (nChosen == 0 && nEntries < 3) {
            int nService = info().nNetworkTaskID;
            if (FindMessageQueueByTaskID(nService)) {
                // Bounded like the lookup itself, so a stuck service cannot
                // hold the caller past its time limit.
                chThreadRemote service(nService);
                int nReply = service.SendThreadMsgEx(MSG_GET_HOST_BY_NAME, 0, 0, 0, NULL, nTimeoutMs);
                nChosen = nReply > 0 ? nReply : 0;
            }
        }

        chThreadRemote task;
        if (task.CreateRemoteThread(nChosen)) {
            int nBytes = static_cast<int>(strlen(lpszName)) + 1;
            int nReply = task.SendThreadMsgEx(MSG_GET_HOST_BY_NAME, 0, 0, nBytes, lpszName, nTimeoutMs);
            nResult = static_cast<uint32_t>(nReply);
            if (nResult == 0)
                nResult = INADDR_NONE; // 0.0.0.0 is no address to connect to
            if (nReply == MSG_SEND_FAILED && msgGetLastResult() == MSG_TIMEOUT)
                warn(216, KIV_StringHelper::fmtString("MSG_GET_HOST_BY_NAME timeout at %s", lpszShown));
        } else if (!bNoDirect) {
            warn(223, chStringA("Cann't find idle host task, call gethostbyname direct."));
            uint32_t nAddr = 0;
            if (resolveDirect(lpszName, nAddr) && nAddr != 0)
                nResult = nAddr;
        }
    }

    if (nResult == INADDR_NONE)
        warn(231, KIV_StringHelper::fmtString("fail at netGetHostByName(%s)", lpszShown));
    return makeAddr(nResult);
}

in_addr netGetHostByName(const char* lpszName) { return netGetHostByNameEx(lpszName, 3000, 0); }
