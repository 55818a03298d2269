// Sockets: time limits, IPv4 addresses, TCP client and server, UDP and the
// poll-based descriptor set. Every wait goes through poll() with the time
// left on a chTimeout, retried after EINTR.

#include "kivSocket.h"
#include "internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char* const kSource = "socket";

// ---------------------------------------------------------------------------
// chTimeout

int64_t chTimeout::Now() {
    struct timespec ts;
    // The monotonic clock keeps deadlines steady when the wall clock is set. Nanoseconds are cut
    // to whole milliseconds: 5 s and 250999999 ns give 5250.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

chTimeout::chTimeout(int nTimeoutMs) { Reset(nTimeoutMs); }

void chTimeout::Reset(int nTimeoutMs) {
    m_nStartMs = Now();
    // A negative limit means wait forever and is stored as -1. A limit of 0 expires at once, which
    // turns a wait into a mere check.
    m_nDeadlineMs = nTimeoutMs < 0 ? -1 : m_nStartMs + nTimeoutMs;
}

// The result can go straight to poll(): -1 waits forever, 0 returns at once. With a deadline of
// 10500 it gives 300 at 10200, and 0 at 10600, because a negative rest would make poll() wait
// without end.
int chTimeout::GetRemaining() const {
    if (m_nDeadlineMs < 0)
        return -1;
    int64_t nLeft = m_nDeadlineMs - Now();
    return nLeft > 0 ? static_cast<int>(nLeft) : 0;
}

// An unlimited timeout never expires, since GetRemaining gives -1 for it.
bool chTimeout::IsExpired() const { return GetRemaining() == 0; }

int chTimeout::GetElapsed() const { return static_cast<int>(Now() - m_nStartMs); }

// Waits for nEvents on one descriptor within the limit: 1 ready, 0 timed
// out, -1 error. POLLHUP and POLLERR count as ready so the caller's next
// call reports what happened.
// True (errno set) when a test's fault switch fails this call.
static bool socketFault(kivInternal::faultSeam eSeam) {
    int nErr = kivInternal::takeFault(eSeam);
    if (nErr != 0)
        errno = nErr;
    return nErr != 0;
}

// Waits for nEvents on one descriptor within the limit: 1 ready, 0 timed
// out, -1 error. POLLHUP and POLLERR count as ready so the caller's next
// call reports what happened.
static int pollOne(int fd, short nEvents, const chTimeout& timeout) {
    for (;;) {
        struct pollfd p = {fd, nEvents, 0};
        // The time left is computed anew on each pass, so a stream of signals cannot stretch the
        // wait beyond the limit.
        int r = poll(&p, 1, timeout.GetRemaining());
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

static bool setNonBlocking(int fd) {
    // The present flags are read first because F_SETFL replaces the whole set; only O_NONBLOCK is
    // added.
    int nFlags = fcntl(fd, F_GETFL);
    return nFlags >= 0 && fcntl(fd, F_SETFL, nFlags | O_NONBLOCK) == 0;
}

// ---------------------------------------------------------------------------
// Addresses

bool sockIsValidIPv4(const char* lpszText) {
    if (lpszText == NULL)
        return false;
    const char* p = lpszText;
    // Each pass reads one part, and parts after the first must start with a dot, so "1.2.3" and
    // "1..2.3" both fail.
    for (int nPart = 0; nPart < 4; ++nPart) {
        if (nPart > 0) {
            if (*p != '.')
                return false;
            ++p;
        }
        int nDigits = 0, nValue = 0;
        while (*p >= '0' && *p <= '9') {
            // Stopping at three digits keeps nValue at 999 or less, so it cannot overflow however
            // long the text is.
            if (++nDigits > 3)
                return false;
            nValue = nValue * 10 + (*p - '0');
            ++p;
        }
        if (nDigits == 0 || nValue > 255)
            return false;
        // p stands just behind the part, so p[-nDigits] is its first digit. "0" passes but "01"
        // does not, as some parsers read a leading zero as octal.
        if (nDigits > 1 && p[-nDigits] == '0')
            return false;
    }
    return *p == '\0';
}

// The structure is filled even for an invalid address; only the return value tells whether it may
// be used. GetNetworkIP has already swapped the bytes, so only the port needs htons here.
static bool toSockaddr(const chSocketAddr& addr, struct sockaddr_in& sin) {
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(addr.GetPort()));
    sin.sin_addr.s_addr = addr.GetNetworkIP();
    return addr.IsValid();
}

static chSocketAddr fromSockaddr(const struct sockaddr_in& sin) {
    return chSocketAddr(ntohl(sin.sin_addr.s_addr), ntohs(sin.sin_port));
}

// The socket's own address, or with bPeer the peer's.
static bool socketAddr(int hSocket, bool bPeer, chSocketAddr& addr) {
    struct sockaddr_in sin;
    socklen_t nLength = sizeof(sin);
    struct sockaddr* pSin = reinterpret_cast<struct sockaddr*>(&sin);
    if (hSocket < 0 || (bPeer ? getpeername(hSocket, pSin, &nLength) : getsockname(hSocket, pSin, &nLength)) < 0)
        return false;
    // addr is written only on success, so a caller's value survives a failed query.
    addr = fromSockaddr(sin);
    return true;
}

chSocketAddr::chSocketAddr() : m_nIP(0), m_nPort(0), m_bValid(false) {}

chSocketAddr::chSocketAddr(uint32_t nHostOrderIP, int nPort) { SetAddress(nHostOrderIP, nPort); }

chSocketAddr::chSocketAddr(const char* lpszHost, int nPort) : m_nIP(0), m_nPort(0), m_bValid(false) {
    SetAddress(lpszHost, nPort);
}

void chSocketAddr::SetAddress(uint32_t nHostOrderIP, int nPort) {
    m_nIP = nHostOrderIP;
    m_nPort = static_cast<uint16_t>(nPort);
    // The cast above cuts a port that is out of range, 70000 to 4464 for example, so validity is
    // judged on the uncut argument.
    m_bValid = nPort >= 0 && nPort <= 65535;
}

bool chSocketAddr::SetAddress(const char* lpszHost, int nPort) {
    // The old address is dropped before anything is checked, so a failed call leaves an invalid
    // address and not the previous one.
    m_bValid = false;
    m_nIP = 0;
    m_nPort = 0;
    if (textEMPTY(lpszHost) || nPort < 0 || nPort > 65535)
        return false;
    struct in_addr in;
    // A numeric address is converted directly and never waits for the resolver.
    if (sockIsValidIPv4(lpszHost) && inet_pton(AF_INET, lpszHost, &in) == 1) {
        SetAddress(ntohl(in.s_addr), nPort);
        return true;
    }
    // The system resolver bounds its own waits (resolv.conf timeout and
    // attempts); lookups through the phone's host tasks happen above us.
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Asking for IPv4 only is what permits the cast of ai_addr to sockaddr_in below.
    hints.ai_family = AF_INET;
    // Naming one socket type avoids getting the same address once per type. It does not tie the
    // result to TCP, as only the IP is taken.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* pList = NULL;
    if (getaddrinfo(lpszHost, NULL, &hints, &pList) != 0 || pList == NULL) {
        kivTrace(2, "cannot resolve %s", lpszHost);
        return false;
    }
    const struct sockaddr_in* pSin = reinterpret_cast<const struct sockaddr_in*>(pList->ai_addr);
    // Only the first result is used. The port comes from the argument because no service was
    // passed to the resolver. The IP is copied out before the list is freed.
    SetAddress(ntohl(pSin->sin_addr.s_addr), nPort);
    freeaddrinfo(pList);
    return true;
}

bool chSocketAddr::FromText(const char* lpszText) {
    if (lpszText == NULL)
        return false;
    char szIP[16];
    const char* pColon = strchr(lpszText, ':');
    size_t nIPLength = pColon ? static_cast<size_t>(pColon - lpszText) : strlen(lpszText);
    if (nIPLength >= sizeof(szIP))
        return false;
    memcpy(szIP, lpszText, nIPLength);
    szIP[nIPLength] = '\0';
    if (!sockIsValidIPv4(szIP))
        return false;
    // Text without a colon keeps the port already set, while a colon with nothing behind it is
    // refused.
    int nPort = m_nPort;
    if (pColon) {
        const char* p = pColon + 1;
        if (*p == '\0')
            return false;
        nPort = 0;
        for (; *p; ++p) {
            if (*p < '0' || *p > '9')
                return false;
            nPort = nPort * 10 + (*p - '0');
            // Checking after every digit stops the loop before nPort can overflow, even on a very
            // long number.
            if (nPort > 65535)
                return false;
        }
    }
    struct in_addr in;
    inet_pton(AF_INET, szIP, &in);
    SetAddress(ntohl(in.s_addr), nPort);
    return true;
}

int chSocketAddr::ToIPText(char* lpszBuffer, int nSize) const {
    if (lpszBuffer == NULL || nSize < 1)
        return -1;
    // The highest byte comes first: 0xC0A8010A prints as 192.168.1.10.
    int n = snprintf(lpszBuffer, static_cast<size_t>(nSize), "%u.%u.%u.%u", (m_nIP >> 24) & 0xffu,
                     (m_nIP >> 16) & 0xffu, (m_nIP >> 8) & 0xffu, m_nIP & 0xffu);
    // snprintf returns the length the full text needs, so n equal to nSize already means the last
    // character was lost. The buffer is emptied because a shortened address could pass for a
    // different one.
    if (n >= nSize) {
        lpszBuffer[0] = '\0';
        return -1;
    }
    return n;
}

int chSocketAddr::ToText(char* lpszBuffer, int nSize) const {
    char szIP[16];
    ToIPText(szIP, sizeof(szIP));
    if (lpszBuffer == NULL || nSize < 1)
        return -1;
    int n = snprintf(lpszBuffer, static_cast<size_t>(nSize), "%s:%u", szIP, static_cast<unsigned>(m_nPort));
    if (n >= nSize) {
        lpszBuffer[0] = '\0';
        return -1;
    }
    return n;
}

uint32_t chSocketAddr::GetNetworkIP() const { return htonl(m_nIP); }

bool chSocketAddr::operator==(const chSocketAddr& other) const {
    return m_bValid == other.m_bValid && m_nIP == other.m_nIP && m_nPort == other.m_nPort;
}

// ---------------------------------------------------------------------------
// chSocketTCP

chSocketTCP::chSocketTCP()
    : m_hSocket(-1), m_nAttachFlags(-1), m_pBuffer(NULL), m_nBufferSize(0), m_nBufferHead(0),
      m_nBufferTail(0), m_bPeerClosed(false) {}

chSocketTCP::~chSocketTCP() {
    Close();
    // The receive buffer is freed only here; Close and Detach keep the memory for the next
    // connection.
    free(m_pBuffer);
}

bool chSocketTCP::Create() {
    Close();
    // Non-blocking mode is required by Connect, Send and recvWithin: they count on EAGAIN or
    // EINPROGRESS to reach their timed wait. In blocking mode the system call itself could hang
    // past the limit.
    m_hSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_hSocket < 0) {
        kivTrace(2, "socket: %s", strerror(errno));
        return false;
    }
    return true;
}

bool chSocketTCP::Attach(int hSocket) {
    // The current connection is closed even if the new descriptor then turns out to be unusable.
    Close();
    if (hSocket < 0)
        return false;
    // The original flags are saved before O_NONBLOCK is added so that Detach can restore them.
    // When this step fails, m_hSocket stays -1 and the object does not own the descriptor.
    m_nAttachFlags = fcntl(hSocket, F_GETFL);
    if (m_nAttachFlags < 0 || !setNonBlocking(hSocket)) {
        m_nAttachFlags = -1;
        return false;
    }
    fcntl(hSocket, F_SETFD, FD_CLOEXEC);
    m_hSocket = hSocket;
    return true;
}

// Ownership passes to the caller, and Close will no longer touch the descriptor. Bytes already
// read into the buffer are discarded, so consume them first.
int chSocketTCP::Detach() {
    int hSocket = m_hSocket;
    // Only an attached socket has saved flags; one made by Create is returned still non-blocking.
    if (hSocket >= 0 && m_nAttachFlags >= 0)
        fcntl(hSocket, F_SETFL, m_nAttachFlags);
    m_hSocket = -1;
    m_nAttachFlags = -1;
    m_nBufferHead = m_nBufferTail = 0;
    m_bPeerClosed = false;
    return hSocket;
}

void chSocketTCP::Close() {
    if (m_hSocket >= 0)
        close(m_hSocket);
    m_hSocket = -1;
    m_nAttachFlags = -1;
    m_nBufferHead = m_nBufferTail = 0;
    m_bPeerClosed = false;
}

bool chSocketTCP::Connect(const chSocketAddr& addr, int nTimeoutMs) {
    struct sockaddr_in sin;
    if (!toSockaddr(addr, sin))
        return false;
    if (m_hSocket < 0 && !Create())
        return false;
    m_nBufferHead = m_nBufferTail = 0;
    m_bPeerClosed = false;
    chTimeout timeout(nTimeoutMs);
    if (socketFault(kivInternal::faultConnect)) {
        kivTrace(2, "connect error:%d", errno);
        return false;
    }
    int r = connect(m_hSocket, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    if (r == 0)
        return true;
    // EINTR leaves the connect running in the background, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR && errno != EALREADY) {
        kivTrace(2, "connect error:%d", errno);
        return false;
    }
    int w = pollOne(m_hSocket, POLLOUT, timeout);
    if (w <= 0) {
        kivTrace(2, "connect timeout:%d error:%d", nTimeoutMs, w < 0 ? errno : 0);
        return false;
    }
    int nError = 0;
    socklen_t nLength = sizeof(nError);
    if (getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &nError, &nLength) < 0 || nError != 0) {
        kivTrace(2, "connect fail:%d", nError);
        return false;
    }
    return true;
}

bool chSocketTCP::Connect(const char* lpszHost, int nPort, int nTimeoutMs) {
    chSocketAddr addr;
    if (!addr.SetAddress(lpszHost, nPort))
        return false;
    return Connect(addr, nTimeoutMs);
}

int chSocketTCP::Send(const void* pData, int nBytes, int nTimeoutMs) {
    if (m_hSocket < 0 || nBytes < 0 || (pData == NULL && nBytes > 0))
        return -1;
    if (socketFault(kivInternal::faultSend)) {
        kivTrace(2, "send: %s", strerror(errno));
        return -1;
    }
    chTimeout timeout(nTimeoutMs);
    const char* p = static_cast<const char*>(pData);
    int nSent = 0;
    while (nSent < nBytes) {
        ssize_t n = send(m_hSocket, p + nSent, static_cast<size_t>(nBytes - nSent), MSG_NOSIGNAL);
        if (n > 0) {
            nSent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (pollOne(m_hSocket, POLLOUT, timeout) > 0)
                continue;
            kivTrace(2, "send timeout after %d of %d bytes", nSent, nBytes);
            return -1;
        }
        kivTrace(2, "send: %s", strerror(errno));
        return -1;
    }
    return nBytes;
}

int chSocketTCP::SendText(const char* lpszText, int nTimeoutMs) {
    if (lpszText == NULL)
        return -1;
    return Send(lpszText, static_cast<int>(strlen(lpszText)), nTimeoutMs);
}

// Ensures nFree writable bytes behind m_nBufferTail. Held bytes keep their order but may move, so
// earlier pointers from GetReceived are no longer valid afterwards.
bool chSocketTCP::ReserveBuffer(int nFree) {
    // With nothing held, rewinding makes the whole buffer free without any copying.
    if (m_nBufferHead == m_nBufferTail)
        m_nBufferHead = m_nBufferTail = 0;
    if (m_nBufferSize - m_nBufferTail >= nFree)
        return true;
    // Move the held bytes to the front before growing.
    int nHeld = m_nBufferTail - m_nBufferHead;
    if (m_nBufferHead > 0) {
        memmove(m_pBuffer, m_pBuffer + m_nBufferHead, static_cast<size_t>(nHeld));
        m_nBufferHead = 0;
        m_nBufferTail = nHeld;
        if (m_nBufferSize - m_nBufferTail >= nFree)
            return true;
    }
    int nNewSize = m_nBufferSize > 0 ? m_nBufferSize : 4096;
    // With 3000 bytes held in a 4096-byte buffer and 4096 wanted, one doubling to 8192 leaves 5192
    // free.
    while (nNewSize - nHeld < nFree)
        nNewSize *= 2;
    // The result goes to a separate pointer because a failed realloc leaves the old block, and the
    // bytes in it, intact.
    char* pNew = static_cast<char*>(realloc(m_pBuffer, static_cast<size_t>(nNewSize)));
    if (pNew == NULL)
        return false;
    m_pBuffer = pNew;
    m_nBufferSize = nNewSize;
    return true;
}

// Puts bytes back in front of the held ones (the part of an item that a
// Receive could not complete).
void chSocketTCP::PushFront(const void* pData, int nBytes) {
    if (nBytes <= 0)
        return;
    int nHeld = m_nBufferTail - m_nBufferHead;
    // Bytes just taken from the buffer leave a gap in front of the head, which can be refilled
    // without moving anything.
    if (m_nBufferHead >= nBytes) {
        m_nBufferHead -= nBytes;
        memcpy(m_pBuffer + m_nBufferHead, pData, static_cast<size_t>(nBytes));
        return;
    }
    if (!ReserveBuffer(nBytes))
        return;
    // m_nBufferHead is read again here because ReserveBuffer may have changed it. The held bytes
    // shift up by nBytes, which needs memmove as the ranges can overlap: "cd" with "ab" pushed
    // becomes "abcd".
    memmove(m_pBuffer + m_nBufferHead + nBytes, m_pBuffer + m_nBufferHead, static_cast<size_t>(nHeld));
    memcpy(m_pBuffer + m_nBufferHead, pData, static_cast<size_t>(nBytes));
    m_nBufferTail += nBytes;
}

// Only the socket is asked; bytes already held in the buffer do not make this return early.
int chSocketTCP::WaitReadable(int nTimeoutMs) {
    chTimeout timeout(nTimeoutMs);
    return pollOne(m_hSocket, POLLIN, timeout);
}

// One recv into p: bytes read, 0 when the peer closed, SOCK_TIMEOUT or
// SOCK_ERROR.
static int recvWithin(int fd, void* p, int nMax, const chTimeout& timeout, bool& bPeerClosed) {
    if (socketFault(kivInternal::faultReceive)) {
        kivTrace(2, "recv: %s", strerror(errno));
        return SOCK_ERROR;
    }
    for (;;) {
        ssize_t n = recv(fd, p, static_cast<size_t>(nMax), 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            bPeerClosed = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            kivTrace(2, "recv: %s", strerror(errno));
            return SOCK_ERROR;
        }
        int w = pollOne(fd, POLLIN, timeout);
        if (w == 0)
            return SOCK_TIMEOUT;
        if (w < 0)
            return SOCK_ERROR;
    }
}

int chSocketTCP::Receive(void* pBuffer, int nSize, int nCount, int nTimeoutMs) {
    if (pBuffer == NULL || nSize < 1 || nCount < 1)
        return 0;
    // Lowers the item count so that the product fits an int: 3000000 items of 1000 bytes become
    // 2147483.
    if (static_cast<int64_t>(nSize) * nCount > 0x7fffffff)
        nCount = 0x7fffffff / nSize;
    int nWanted = nSize * nCount;
    char* pOut = static_cast<char*>(pBuffer);
    // Held bytes are older than anything still in the socket, so they must come out first to keep
    // the stream in order.
    int nGot = GetReceivedLength() < nWanted ? GetReceivedLength() : nWanted;
    if (nGot > 0) {
        memcpy(pOut, m_pBuffer + m_nBufferHead, static_cast<size_t>(nGot));
        m_nBufferHead += nGot;
    }
    chTimeout timeout(nTimeoutMs);
    while (nGot < nWanted && m_hSocket >= 0 && !m_bPeerClosed) {
        // The rest is read straight into the caller's memory, bypassing m_pBuffer.
        int n = recvWithin(m_hSocket, pOut + nGot, nWanted - nGot, timeout, m_bPeerClosed);
        if (n <= 0)
            break;
        nGot += n;
    }
    // Counts whole items, as fread does. Timeout, error and close all show up only as fewer items
    // than asked for.
    int nItems = nGot / nSize;
    // With items of 4 bytes and 10 received, 2 items are returned and the last 2 bytes go back, so
    // the next call starts on an item boundary.
    PushFront(pOut + nItems * nSize, nGot - nItems * nSize);
    return nItems;
}

int chSocketTCP::ReceiveSome(void* pBuffer, int nMax, int nTimeoutMs) {
    if (pBuffer == NULL || nMax < 1)
        return SOCK_ERROR;
    int nHeld = GetReceivedLength();
    // Held bytes are returned at once, even if fewer than nMax; the socket is not read in the same
    // call.
    if (nHeld > 0) {
        int n = nHeld < nMax ? nHeld : nMax;
        memcpy(pBuffer, m_pBuffer + m_nBufferHead, static_cast<size_t>(n));
        m_nBufferHead += n;
        return n;
    }
    if (m_hSocket < 0 || m_bPeerClosed)
        return SOCK_ERROR;
    chTimeout timeout(nTimeoutMs);
    int n = recvWithin(m_hSocket, pBuffer, nMax, timeout, m_bPeerClosed);
    // A close by the peer is reported as SOCK_ERROR, so 0 from recv is not passed on as an empty
    // read.
    return n == 0 ? SOCK_ERROR : n;
}

int chSocketTCP::ReceiveMore(int nTimeoutMs) {
    if (m_hSocket < 0 || m_bPeerClosed)
        return SOCK_ERROR;
    // Reserving may move the buffer, so the tail pointer is formed only afterwards. The recv may
    // fill all the free space, which can be more than 4096 bytes.
    if (!ReserveBuffer(4096))
        return SOCK_ERROR;
    chTimeout timeout(nTimeoutMs);
    int n = recvWithin(m_hSocket, m_pBuffer + m_nBufferTail, m_nBufferSize - m_nBufferTail, timeout,
                       m_bPeerClosed);
    if (n == 0)
        return SOCK_ERROR;
    if (n > 0)
        m_nBufferTail += n;
    return n;
}

// The pointer leads into m_pBuffer and the bytes are not terminated; use it together with
// GetReceivedLength. It holds only until the next call that receives or pushes bytes back.
const char* chSocketTCP::GetReceived() const { return m_pBuffer ? m_pBuffer + m_nBufferHead : szNULL; }

void chSocketTCP::DropReceived(int nBytes) {
    if (nBytes <= 0)
        return;
    int nHeld = GetReceivedLength();
    // Limiting the step to what is held keeps the head from passing the tail.
    m_nBufferHead += nBytes < nHeld ? nBytes : nHeld;
}

// The timeout belongs to the caller, so several lines can be read under one common limit. The
// newline stays in the returned text; a piece without one is part of a longer line.
int chSocketTCP::ReceiveLine(char* lpszLine, int nSize, chTimeout& timeout) {
    if (lpszLine == NULL || nSize < 2)
        return SOCK_ERROR;
    lpszLine[0] = '\0';
    // Counts the bytes already searched, so each pass looks only at new ones. It is an offset
    // because ReceiveMore may move the buffer, which is also why pHeld is fetched again on every
    // pass.
    int nExamined = 0;
    for (;;) {
        int nHeld = GetReceivedLength();
        const char* pHeld = GetReceived();
        const void* pLF = nHeld > nExamined ? memchr(pHeld + nExamined, '\n', static_cast<size_t>(nHeld - nExamined)) : NULL;
        // For held bytes "OK\r\nX" the newline is at offset 3, so nLine is 4 and "X" stays for the
        // next call.
        int nLine = pLF ? static_cast<int>(static_cast<const char*>(pLF) - pHeld) + 1 : 0;
        if (nLine == 0 && nHeld >= nSize - 1)
            nLine = nSize - 1; // a line longer than the buffer: hand out a piece
        if (nLine > 0) {
            // A newline may also lie beyond the caller's buffer. The line is then cut here, and
            // its rest comes with the next call.
            if (nLine > nSize - 1)
                nLine = nSize - 1;
            memcpy(lpszLine, pHeld, static_cast<size_t>(nLine));
            lpszLine[nLine] = '\0';
            DropReceived(nLine);
            return nLine;
        }
        nExamined = nHeld;
        // Checked only after the search, so a complete line already held is returned even when the
        // time is up.
        int nLeft = timeout.GetRemaining();
        if (nLeft == 0)
            return SOCK_TIMEOUT;
        int n = ReceiveMore(nLeft);
        // An unfinished line stays in the buffer on timeout or close, so a later call can complete
        // it or the caller can take it through GetReceived.
        if (n < 0)
            return n;
    }
}

bool chSocketTCP::GetLocalAddr(chSocketAddr& addr) const {
    return socketAddr(m_hSocket, false, addr);
}

bool chSocketTCP::GetPeerAddr(chSocketAddr& addr) const {
    return socketAddr(m_hSocket, true, addr);
}

// ---------------------------------------------------------------------------
// chSocketTCPServer

chSocketTCPServer::chSocketTCPServer() : m_hSocket(-1) {}

chSocketTCPServer::~chSocketTCPServer() { Close(); }

void chSocketTCPServer::Close() {
    if (m_hSocket >= 0)
        close(m_hSocket);
    m_hSocket = -1;
}

bool chSocketTCPServer::Listen(int nPort, int nBacklog, const char* lpszLocalIP) {
    Close();
    // IP 0 listens on all local interfaces. The u suffix picks the integer constructor, as a plain
    // 0 could also be a null host pointer.
    chSocketAddr local(0u, nPort);
    if (lpszLocalIP != NULL && !local.SetAddress(lpszLocalIP, nPort))
        return false;
    if (!local.IsValid())
        return false;
    m_hSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_hSocket < 0)
        return false;
    int nOn = 1;
    // Lets a restarted server bind its port again while old connections still linger in TIME_WAIT.
    setsockopt(m_hSocket, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    struct sockaddr_in sin;
    toSockaddr(local, sin);
    if (bind(m_hSocket, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) < 0 ||
        listen(m_hSocket, nBacklog) < 0) {
        // The trace comes before Close because closing may overwrite errno.
        kivTrace(2, "listen on port %d: %s", nPort, strerror(errno));
        Close();
        return false;
    }
    return true;
}

// Asks the system for the bound port, so after Listen with port 0 it gives the one actually
// assigned.
int chSocketTCPServer::GetPort() const {
    chSocketAddr addr;
    return socketAddr(m_hSocket, false, addr) ? addr.GetPort() : -1;
}

bool chSocketTCPServer::Accept(chSocketTCP& client, int nTimeoutMs) {
    if (m_hSocket < 0)
        return false;
    chTimeout timeout(nTimeoutMs);
    for (;;) {
        // The flags must be given here because on Linux an accepted socket does not inherit
        // non-blocking mode from the listener.
        int fd = accept4(m_hSocket, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // The client's earlier connection is dropped only once a new one has arrived; a
            // timeout leaves it untouched.
            client.Close();
            return client.Attach(fd);
        }
        // A connection reset before it was accepted: wait for the next one.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (pollOne(m_hSocket, POLLIN, timeout) <= 0)
            return false;
    }
}

// ---------------------------------------------------------------------------
// chSocketUDP

chSocketUDP::chSocketUDP() : m_hSocket(-1), m_pData(NULL), m_nDataLength(0) {}

chSocketUDP::~chSocketUDP() {
    Close();
    free(m_pData);
}

bool chSocketUDP::Create() {
    Close();
    m_hSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return m_hSocket >= 0;
}

bool chSocketUDP::Bind(int nPort, const char* lpszLocalIP) {
    // Create runs only if there is no socket yet, so calling it beforehand is optional.
    if (m_hSocket < 0 && !Create())
        return false;
    chSocketAddr local(0u, nPort);
    if (lpszLocalIP != NULL && !local.SetAddress(lpszLocalIP, nPort))
        return false;
    struct sockaddr_in sin;
    if (!toSockaddr(local, sin))
        return false;
    return bind(m_hSocket, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) == 0;
}

void chSocketUDP::Close() {
    if (m_hSocket >= 0)
        close(m_hSocket);
    m_hSocket = -1;
    m_nDataLength = 0;
}

int chSocketUDP::SendTo(const void* pData, int nBytes, const chSocketAddr& to) {
    struct sockaddr_in sin;
    if (m_hSocket < 0 || nBytes < 0 || (pData == NULL && nBytes > 0) || !toSockaddr(to, sin))
        return -1;
    if (socketFault(kivInternal::faultSend))
        return -1;
    for (;;) {
        ssize_t n = sendto(m_hSocket, pData, static_cast<size_t>(nBytes), MSG_NOSIGNAL,
                           reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        // A full send buffer clears within moments; a datagram may be lost anyway.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            chTimeout brief(1000);
            if (pollOne(m_hSocket, POLLOUT, brief) > 0)
                continue;
        }
        return -1;
    }
}

int chSocketUDP::ReceiveFrom(int nTimeoutMs) {
    if (m_pData == NULL) {
        m_pData = static_cast<unsigned char*>(malloc(MAX_DATAGRAM));
        if (m_pData == NULL)
            return SOCK_ERROR;
    }
    m_nDataLength = 0;
    if (m_hSocket < 0 || socketFault(kivInternal::faultReceive))
        return SOCK_ERROR;
    chTimeout timeout(nTimeoutMs);
    for (;;) {
        struct sockaddr_in sin;
        socklen_t nLength = sizeof(sin);
        ssize_t n = recvfrom(m_hSocket, m_pData, MAX_DATAGRAM, 0, reinterpret_cast<struct sockaddr*>(&sin), &nLength);
        if (n >= 0) {
            m_nDataLength = static_cast<int>(n);
            m_addrFrom = fromSockaddr(sin);
            return m_nDataLength;
        }
        if (errno == EINTR)
            continue;
        // ICMP errors of earlier sends are reported here on some kernels;
        // they are no datagram, so keep waiting.
        if (errno == ECONNREFUSED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return SOCK_ERROR;
        int w = pollOne(m_hSocket, POLLIN, timeout);
        if (w == 0)
            return SOCK_TIMEOUT;
        if (w < 0)
            return SOCK_ERROR;
    }
}

int chSocketUDP::ReceiveFrom(void* pBuffer, int nSize, chSocketAddr* pFrom, int nTimeoutMs) {
    int n = ReceiveFrom(nTimeoutMs);
    if (n < 0)
        return n;
    if (pBuffer == NULL || nSize < 0)
        return SOCK_ERROR;
    // What does not fit is left out of the copy, and the return value is the copied length. The
    // whole datagram stays in m_pData until the next receive.
    if (n > nSize)
        n = nSize;
    memcpy(pBuffer, m_pData, static_cast<size_t>(n));
    if (pFrom)
        *pFrom = m_addrFrom;
    return n;
}

bool chSocketUDP::GetLocalAddr(chSocketAddr& addr) const {
    return socketAddr(m_hSocket, false, addr);
}

// ---------------------------------------------------------------------------
// chFD_SET

chFD_SET::chFD_SET() { Zero(); }

void chFD_SET::Zero() {
    m_nCount = 0;
    memset(m_aFds, 0, sizeof(m_aFds));
    memset(m_aReady, 0, sizeof(m_aReady));
}

bool chFD_SET::Set(int fd) {
    if (fd < 0)
        return false;
    for (int i = 0; i < m_nCount; ++i)
        if (m_aFds[i] == fd)
            return true;
    if (!kivCHECK(kSource, m_nCount < MAX_FDS))
        return false;
    m_aFds[m_nCount] = fd;
    m_aReady[m_nCount] = 0;
    ++m_nCount;
    return true;
}

void chFD_SET::Clear(int fd) {
    for (int i = 0; i < m_nCount; ++i) {
        if (m_aFds[i] == fd) {
            // The last entry fills the gap along with its ready mark, so order is not kept:
            // clearing 4 from {4, 7, 9} leaves {9, 7}.
            --m_nCount;
            m_aFds[i] = m_aFds[m_nCount];
            m_aReady[i] = m_aReady[m_nCount];
            return;
        }
    }
}

// Answers from the last Select and does not poll; a descriptor that is absent or was added since
// counts as not ready.
bool chFD_SET::IsSet(int fd) const {
    for (int i = 0; i < m_nCount; ++i)
        if (m_aFds[i] == fd)
            return m_aReady[i] != 0;
    return false;
}

int chFD_SET::Select(int nEvents, int nTimeoutMs) {
    struct pollfd aPoll[MAX_FDS];
    for (int i = 0; i < m_nCount; ++i) {
        aPoll[i].fd = m_aFds[i];
        aPoll[i].events = static_cast<short>(nEvents);
        aPoll[i].revents = 0;
        // Marks are cleared before the wait, so after a timeout or an error no descriptor appears
        // ready.
        m_aReady[i] = 0;
    }
    chTimeout timeout(nTimeoutMs);
    for (;;) {
        int r = poll(aPoll, static_cast<nfds_t>(m_nCount), timeout.GetRemaining());
        if (r < 0 && errno == EINTR)
            continue;
        // Any returned event counts, including POLLHUP and POLLERR that were not asked for, so the
        // next call on that descriptor reveals the problem.
        if (r > 0)
            for (int i = 0; i < m_nCount; ++i)
                m_aReady[i] = aPoll[i].revents != 0;
        // This is poll()'s own result: the number of ready descriptors, 0 on timeout, -1 on error.
        return r;
    }
}

int chFD_SET::readSelect(int nTimeoutMs) { return Select(POLLIN, nTimeoutMs); }

int chFD_SET::writeSelect(int nTimeoutMs) { return Select(POLLOUT, nTimeoutMs); }

// ---------------------------------------------------------------------------
// Descriptors made elsewhere

int sockConnectDescriptor(int fd, const struct sockaddr* pAddr, int nTimeoutMs) {
    if (fd < 0 || pAddr == NULL)
        return EINVAL;
    if (socketFault(kivInternal::faultConnect))
        return errno;
    socklen_t nLength = pAddr->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (nTimeoutMs < 0)
        return connect(fd, pAddr, nLength) == 0 ? 0 : errno;
    int nFlags = fcntl(fd, F_GETFL);
    if (nFlags < 0 || fcntl(fd, F_SETFL, nFlags | O_NONBLOCK) < 0)
        return errno;
    chTimeout timeout(nTimeoutMs);
    int nResult = 0;
    if (connect(fd, pAddr, nLength) != 0) {
        nResult = errno;
        if (nResult == EINPROGRESS || nResult == EALREADY || nResult == EINTR) {
            int w = pollOne(fd, POLLOUT, timeout);
            if (w == 0) {
                nResult = ETIMEDOUT;
            } else if (w < 0) {
                nResult = errno;
            } else {
                int nError = 0;
                socklen_t nErrLength = sizeof(nError);
                nResult = getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nErrLength) < 0 ? errno : nError;
            }
        }
    }
    fcntl(fd, F_SETFL, nFlags);
    return nResult;
}

bool sockSetBlocking(int fd, bool bBlocking) {
    int nFlags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (nFlags < 0)
        return false;
    int nWanted = bBlocking ? (nFlags & ~O_NONBLOCK) : (nFlags | O_NONBLOCK);
    return nWanted == nFlags || fcntl(fd, F_SETFL, nWanted) == 0;
}

// ---------------------------------------------------------------------------
// Network interfaces

bool sockGetInterfaceMAC(const char* lpszInterface, unsigned char aMac[6]) {
    if (textEMPTY(lpszInterface) || aMac == NULL || strlen(lpszInterface) >= IFNAMSIZ)
        return false;
    // The socket serves only as a handle for the ioctl; nothing is sent through it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    // The terminator is not copied; it comes from the zeroed structure, and the length check above
    // guarantees room for it.
    memcpy(req.ifr_name, lpszInterface, strlen(lpszInterface));
    bool bFound = ioctl(fd, SIOCGIFHWADDR, &req) == 0;
    close(fd);
    // aMac is written only on success, so the caller's bytes stay as they were if the interface is
    // not found.
    if (bFound)
        memcpy(aMac, req.ifr_hwaddr.sa_data, 6);
    return bFound;
}
