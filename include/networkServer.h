// Network status shared by the phone's network service, the local clock,
// and host-name resolution through host tasks.
//
// The network service (another program) owns "networkInfo" and writes it;
// this library reads it, writes only its defaults at creation and the time
// fields when the clock is set. Host tasks are worker threads of the network
// service listed in the shared table "hostTaskList".
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "_chList.h"
#include "_chString.h"
#include "kivBase.h"
#include "phonebaseApi.h"

// Messages to and from the network service (32-bit numbers).
#define MSG_LOCAL_TIME_CHANGED 0x2006 // posted to every program after the clock is set
#define MSG_NET_FLUSH_CONFIG 0x2101   // posted: re-read the network configuration
#define MSG_NET_IS_IP_USED 0x2104     // sent: wParam the address (network order), lParam 500; reply 1 when used
#define MSG_GET_HOST_BY_NAME 0x2105   // sent: to the service for a new host task (reply its id, 0 for
                                      // none), or to a host task with the name as extra bytes (reply the address)

// The 80-byte named shared object "networkInfo". 32-bit little-endian words
// on the phone; addresses in network byte order.
struct networkInfo {
    int32_t nNetworkTaskID;     // task id of the network service's queue
    uint8_t macAddress[6];      // first byte first
    uint8_t aReserved10[2];
    int32_t nErrorCode;
    int32_t nNetworkStatus;     // 2: connected
    int32_t nNetworkType;
    int32_t bCableConnected;
    int32_t bIPConflict;
    in_addr addrLocalIPv4;
    in_addr addrWanNetmask;
    in_addr addrWanGateway;
    in_addr addrWanPrimaryDNS;
    in_addr addrWanSecondaryDNS;
    int32_t aReserved52[3];     // the service's own: 1, -1, -1 when created
    int32_t bTrustedLocalTime;  // the clock has been set
    int32_t nTimeAdjustSeconds; // added to the clock for local time
    int32_t nTimeZoneSeconds;
    int32_t bAutoUpgrading;
};
static_assert(sizeof(in_addr) == 4, "in_addr is one 32-bit word");
static_assert(sizeof(networkInfo) == 80, "networkInfo is 80 bytes");
static_assert(offsetof(networkInfo, macAddress) == 4, "networkInfo layout");
static_assert(offsetof(networkInfo, nErrorCode) == 12, "networkInfo layout");
static_assert(offsetof(networkInfo, nNetworkStatus) == 16, "networkInfo layout");
static_assert(offsetof(networkInfo, nNetworkType) == 20, "networkInfo layout");
static_assert(offsetof(networkInfo, bCableConnected) == 24, "networkInfo layout");
static_assert(offsetof(networkInfo, bIPConflict) == 28, "networkInfo layout");
static_assert(offsetof(networkInfo, addrLocalIPv4) == 32, "networkInfo layout");
static_assert(offsetof(networkInfo, addrWanSecondaryDNS) == 48, "networkInfo layout");
static_assert(offsetof(networkInfo, aReserved52) == 52, "networkInfo layout");
static_assert(offsetof(networkInfo, bTrustedLocalTime) == 64, "networkInfo layout");
static_assert(offsetof(networkInfo, nTimeAdjustSeconds) == 68, "networkInfo layout");
static_assert(offsetof(networkInfo, nTimeZoneSeconds) == 72, "networkInfo layout");
static_assert(offsetof(networkInfo, bAutoUpgrading) == 76, "networkInfo layout");

// Names of the shared objects: "networkInfo" and "hostTaskList".
extern PHONEBASE_API const char* szSystemNetworkInfo;
extern PHONEBASE_API const char* szHostnameManager;

// The host-task table: (task id, busy mark 0 idle / 1 taken), sorted by id.
// It lives in the system-wide block; walk or change it only under the
// global named-object lock.
typedef chMapList_pool_share<int, int> hostTaskList;

extern "C" {

// The mapped "networkInfo", created with its defaults when missing; null
// when the system-wide block cannot be had. The pointer stays valid for the
// life of the process (per phone root on a workstation).
PHONEBASE_API networkInfo* netGetNetworkInfo();

// Plain reads of networkInfo, without a lock. Without a block they give the
// creation defaults.
PHONEBASE_API int netGetNetworkType();
PHONEBASE_API int netGetNetworkSta();
PHONEBASE_API int netGetNetworkErrorCode();
PHONEBASE_API BOOL netIsCableConnected();
PHONEBASE_API BOOL netIsIPConflictting();
PHONEBASE_API in_addr netGetLocalIPv4();
PHONEBASE_API in_addr netGetWanNetmask();
PHONEBASE_API in_addr netGetWanGateway();
PHONEBASE_API in_addr netGetWanPrimaryDNS();
PHONEBASE_API in_addr netGetWanSecondaryDNS();
PHONEBASE_API BOOL netIsTrustedLocalTime();
PHONEBASE_API BOOL netIsAutoUpgrading();

// The MAC address as lowercase hex pairs, separated by `separator` (none
// when 0). Points at a process-wide 32-byte buffer that each call, from any
// thread, overwrites.
PHONEBASE_API const char* netGetMACText(char separator);

// Seconds since 1970 of the phone's local time: the clock plus the time
// zone and the adjustment of networkInfo.
PHONEBASE_API time_t netGetLocalTime();
// Sets the clock from a local wall-clock time (time zone from
// "/rundata/config/system.ini") and tells every program. False when the
// time cannot be converted or the clock cannot be set.
PHONEBASE_API BOOL netSetLocalTime(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond);

// Posts MSG_NET_FLUSH_CONFIG to the network service; the post's result.
PHONEBASE_API BOOL netFlushNetworkConfig();
// Asks the network service whether another host uses the address.
PHONEBASE_API BOOL netIsIPUsed(const char* lpszIP);

// The IPv4 address of a dotted text or host name (network byte order), or
// 255.255.255.255 (s_addr -1) when it cannot be resolved. Waits at most about
// nTimeoutMs for a host task; with bNoDirect the system resolver is never
// called on the caller's thread.
PHONEBASE_API in_addr netGetHostByNameEx(const char* lpszName, int nTimeoutMs, BOOL bNoDirect);
// netGetHostByNameEx(name, 3000, 0).
PHONEBASE_API in_addr netGetHostByName(const char* lpszName);

} // extern "C"

// The dotted text of an address.
PHONEBASE_API chStringA addr2String(const in_addr& addr);
// Seconds east of UTC written in a time-zone text: "+8", "-5", "5:45",
// "-3:30"; 0 when there is no number.
PHONEBASE_API int GetTZOffsetByText(const char* lpszText);

// The host-task table of the current phone root, created empty when
// missing and pointed at this process's mapping of the shared node pool;
// null when the system-wide block cannot be had. Owned by the block.
PHONEBASE_API hostTaskList* getTaskList();
