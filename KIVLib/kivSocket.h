// Sockets of the base runtime: IPv4 addresses, TCP clients and servers, UDP,
// waiting for readable descriptors, and monotonic time limits.
//
// Every wait takes a limit in milliseconds: -1 waits without limit, 0 only
// takes what is already there. Sockets are non-blocking inside and every
// wait is a poll(), so a limit always holds and a signal never cuts a wait
// short. Sends never raise SIGPIPE. Descriptors are close-on-exec, so the
// programs and scripts the library starts do not inherit them.
#pragma once

#include "kivBase.h"

// Results of the receive calls that return a count.
enum {
    SOCK_TIMEOUT = -1, // the time limit ran out first
    SOCK_ERROR = -2,   // no socket, a system error or the peer closed with nothing left
};

// ---------------------------------------------------------------------------
// Time limits on the monotonic clock, so a clock change never stretches or
// cuts a wait.
class KIV_API chTimeout {
public:
    // nTimeoutMs < 0: no limit.
    explicit chTimeout(int nTimeoutMs = -1);
    void Reset(int nTimeoutMs);
    // Milliseconds left: -1 without limit, 0 once expired.
    int GetRemaining() const;
    bool IsExpired() const;
    // Milliseconds since construction or the last Reset.
    int GetElapsed() const;
    // The monotonic clock in milliseconds.
    static int64_t Now();

private:
    int64_t m_nStartMs;
    int64_t m_nDeadlineMs; // -1 without limit
};

// True for a dotted quad only: exactly four decimal parts of 1 to 3 digits,
// each 0..255, no signs, blanks or leading zeros ("010" would be octal to
// inet_addr, so it is refused rather than read as another address).
KIV_API bool sockIsValidIPv4(const char* lpszText);

// ---------------------------------------------------------------------------
// An IPv4 address and port, kept in host order. A plain value.
class KIV_API chSocketAddr {
public:
    chSocketAddr();
    chSocketAddr(uint32_t nHostOrderIP, int nPort);
    // A dotted quad or a host name (system resolver, first IPv4 address);
    // invalid when it cannot be resolved or the port is outside 0..65535.
    chSocketAddr(const char* lpszHost, int nPort);

    bool SetAddress(const char* lpszHost, int nPort);
    void SetAddress(uint32_t nHostOrderIP, int nPort);
    // "a.b.c.d:port", or "a.b.c.d" with the port unchanged; no names.
    bool FromText(const char* lpszText);
    // "a.b.c.d:port" into lpszBuffer (22 bytes are always enough); returns
    // the length, or -1 when the buffer is too small.
    int ToText(char* lpszBuffer, int nSize) const;
    // "a.b.c.d" only.
    int ToIPText(char* lpszBuffer, int nSize) const;

    bool IsValid() const { return m_bValid; }
    uint32_t GetIP() const { return m_nIP; }       // host order
    uint32_t GetNetworkIP() const;                 // network order, as in_addr
    int GetPort() const { return m_nPort; }
    void SetPort(int nPort) { m_nPort = static_cast<uint16_t>(nPort); }
    bool operator==(const chSocketAddr& other) const;
    bool operator!=(const chSocketAddr& other) const { return !(*this == other); }

private:
    uint32_t m_nIP;
    uint16_t m_nPort;
    bool m_bValid;
};

// ---------------------------------------------------------------------------
// A TCP connection. The object owns its descriptor and closes it in the
// destructor. Received bytes that a call did not hand out (the part of an
// item that was cut short by the limit, bytes past a line) stay in the
// object's receive buffer for the next call, so nothing is lost between
// calls. Not for use by two threads at once.
class KIV_API chSocketTCP {
public:
    chSocketTCP();
    virtual ~chSocketTCP();
    chSocketTCP(const chSocketTCP&) = delete;
    chSocketTCP& operator=(const chSocketTCP&) = delete;

    // A new unconnected socket (closes any previous one).
    bool Create();
    // Takes ownership of a connected descriptor made elsewhere; the
    // receive buffer is emptied.
    bool Attach(int hSocket);
    // Gives the descriptor back (blocking mode restored as it came) and
    // forgets it; buffered bytes are dropped. -1 when none.
    int Detach();
    void Close();
    bool IsValid() const { return m_hSocket >= 0; }
    int GetHandle() const { return m_hSocket; }

    // Connects within the limit (creates the socket when there is none).
    bool Connect(const chSocketAddr& addr, int nTimeoutMs);
    bool Connect(const char* lpszHost, int nPort, int nTimeoutMs);

    // Sends all nBytes within the limit; nBytes on success, -1 when the
    // peer is gone, the limit ran out or on error.
    int Send(const void* pData, int nBytes, int nTimeoutMs = 30000);
    int SendText(const char* lpszText, int nTimeoutMs = 30000);

    // fread meaning: tries to deliver nCount items of nSize bytes within
    // the limit and returns the number of whole items delivered (0 when
    // none arrived in time, at end of data or on error). Bytes of an
    // incomplete last item are kept for the next call.
    int Receive(void* pBuffer, int nSize, int nCount, int nTimeoutMs);
    // Whatever is there or arrives first, up to nMax bytes: the count,
    // SOCK_TIMEOUT, or SOCK_ERROR (error, or closed with nothing left).
    int ReceiveSome(void* pBuffer, int nMax, int nTimeoutMs);
    // The next line with its LF (and CR) into lpszLine, NUL-terminated:
    // its length, SOCK_TIMEOUT or SOCK_ERROR. A line longer than
    // nSize - 1 bytes is handed out in pieces of nSize - 1 bytes.
    int ReceiveLine(char* lpszLine, int nSize, chTimeout& timeout);

    // The receive buffer, for protocol readers that scan it themselves:
    // ReceiveMore appends what arrives within the limit (the count added,
    // SOCK_TIMEOUT or SOCK_ERROR); the pointer stays valid until the next
    // call on this object.
    int ReceiveMore(int nTimeoutMs);
    const char* GetReceived() const;
    int GetReceivedLength() const { return m_nBufferTail - m_nBufferHead; }
    void DropReceived(int nBytes);
    // The peer has closed its side (seen by a receive).
    bool IsPeerClosed() const { return m_bPeerClosed; }

    bool GetLocalAddr(chSocketAddr& addr) const;
    bool GetPeerAddr(chSocketAddr& addr) const;

protected:
    int m_hSocket;
    int m_nAttachFlags;       // file flags of an attached descriptor, -1 when made here
    char* m_pBuffer;          // receive buffer (malloc), owned
    int m_nBufferSize;
    int m_nBufferHead;        // first byte not yet handed out
    int m_nBufferTail;        // end of the received bytes
    bool m_bPeerClosed;

private:
    // Internals, hidden: the class is exported, these are not.
    __attribute__((visibility("hidden"))) bool ReserveBuffer(int nFree);
    __attribute__((visibility("hidden"))) void PushFront(const void* pData, int nBytes);
    __attribute__((visibility("hidden"))) int WaitReadable(int nTimeoutMs);
};

// ---------------------------------------------------------------------------
// A listening TCP socket. Owns its descriptor.
class KIV_API chSocketTCPServer {
public:
    chSocketTCPServer();
    ~chSocketTCPServer();
    chSocketTCPServer(const chSocketTCPServer&) = delete;
    chSocketTCPServer& operator=(const chSocketTCPServer&) = delete;

    // Listens on nPort (0: the system picks one, see GetPort) at the given
    // local address (null: all addresses). Addresses are reused, so a
    // fixed port can be listened on again at once.
    bool Listen(int nPort, int nBacklog = 5, const char* lpszLocalIP = NULL);
    int GetPort() const;
    // Accepts one connection into client within the limit.
    bool Accept(chSocketTCP& client, int nTimeoutMs);
    void Close();
    bool IsValid() const { return m_hSocket >= 0; }
    int GetHandle() const { return m_hSocket; }

private:
    int m_hSocket;
};

// ---------------------------------------------------------------------------
// A UDP socket. It keeps the data of the last datagram received and the
// address it came from until the next receive. Owns its descriptor and
// the data buffer.
class KIV_API chSocketUDP {
public:
    enum { MAX_DATAGRAM = 65536 };

    chSocketUDP();
    virtual ~chSocketUDP();
    chSocketUDP(const chSocketUDP&) = delete;
    chSocketUDP& operator=(const chSocketUDP&) = delete;

    bool Create();
    // Binds to a local port (0: the system picks) and address (null: all).
    bool Bind(int nPort = 0, const char* lpszLocalIP = NULL);
    void Close();
    bool IsValid() const { return m_hSocket >= 0; }
    int GetHandle() const { return m_hSocket; }

    // One datagram; nBytes on success, -1 on error.
    int SendTo(const void* pData, int nBytes, const chSocketAddr& to);
    // Waits for one datagram within the limit and keeps it: its length
    // (0 is a valid empty datagram), SOCK_TIMEOUT or SOCK_ERROR.
    int ReceiveFrom(int nTimeoutMs);
    // The same, copying at most nSize bytes out; pFrom may be null.
    int ReceiveFrom(void* pBuffer, int nSize, chSocketAddr* pFrom, int nTimeoutMs);

    const unsigned char* GetReceivedData() const { return m_pData; }
    int GetReceivedLength() const { return m_nDataLength; }
    const chSocketAddr& GetReceivedAddr() const { return m_addrFrom; }
    bool GetLocalAddr(chSocketAddr& addr) const;

protected:
    int m_hSocket;
    unsigned char* m_pData; // last datagram (MAX_DATAGRAM bytes, malloc), owned
    int m_nDataLength;
    chSocketAddr m_addrFrom;
};

// ---------------------------------------------------------------------------
// A set of descriptors to wait on, poll-based: any descriptor number works
// (no FD_SETSIZE limit); at most MAX_FDS descriptors per set.
class KIV_API chFD_SET {
public:
    enum { MAX_FDS = 32 };

    chFD_SET();
    void Zero();
    // false when the set is full or fd is negative.
    bool Set(int fd);
    void Clear(int fd);
    // After a select: true when fd is ready.
    bool IsSet(int fd) const;
    // Waits at most nTimeoutMs (-1: no limit) until a descriptor is
    // readable (or closed by its peer, or in error); the number ready,
    // 0 on time-out, -1 on error.
    int readSelect(int nTimeoutMs);
    int writeSelect(int nTimeoutMs);

private:
    __attribute__((visibility("hidden"))) int Select(int nEvents, int nTimeoutMs);
    int32_t m_aFds[MAX_FDS];
    int16_t m_aReady[MAX_FDS];
    int32_t m_nCount;
};

// ---------------------------------------------------------------------------
// Descriptors made elsewhere (the exported HTTP functions hand them out)

struct sockaddr;
// Connects the stream descriptor to addr (IPv4 or IPv6) within the limit
// (< 0: a plain blocking connect); the descriptor keeps the blocking mode it
// came with. 0 when connected, else the errno (ETIMEDOUT when the limit ran
// out).
KIV_API int sockConnectDescriptor(int fd, const struct sockaddr* pAddr, int nTimeoutMs);
// Switches a descriptor to blocking (or non-blocking) mode.
KIV_API bool sockSetBlocking(int fd, bool bBlocking);

// ---------------------------------------------------------------------------
// Tests: the nth following call of one kind on any socket of the process
// fails with err, as the system would have failed it: a TCP or descriptor
// connect (ECONNREFUSED when err is 0), a TCP send or UDP datagram sent
// (ECONNRESET), a TCP receive or UDP datagram received (ECONNRESET). That
// call only; nth 0 switches it off. Process-wide.

enum kivSocketCall { kivSocketConnect, kivSocketSend, kivSocketReceive };
KIV_API void kivFaultFailSocket(kivSocketCall eCall, int nth, int err);

// ---------------------------------------------------------------------------
// Network interfaces

// The hardware (MAC) address of a network interface ("eth0"); false when
// there is no such interface or it has none.
KIV_API bool sockGetInterfaceMAC(const char* lpszInterface, unsigned char aMac[6]);
