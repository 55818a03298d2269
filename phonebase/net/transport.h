// Private: the one seam under the network clients. A transport sends,
// receives and closes, every call bounded by one deadline (chTimeout, on the
// monotonic clock). tcpTransport is the runtime's TCP socket; tlsTransport
// is an OpenSSL connection whose every read and write goes through a
// tcpTransport, so the TLS layer waits exactly as long as the deadline
// allows (no socket time-outs). Tests plug in a scripted transport of their
// own.
//
// The transfer limits (a head or reply line must complete, a transfer must
// keep moving) are here too, read from the phone's settings, so every
// stream applies the same rule with the same trace.
#pragma once

#include <cstdint>
#include <memory>

#include "fileStream.h"
#include "kivSocket.h"

typedef struct ssl_st SSL;

namespace netTransport {

class transport {
public:
    virtual ~transport() = default;
    // All nBytes before the deadline: nBytes, or -1.
    virtual int send(const void* pData, int nBytes, const chTimeout& deadline) = 0;
    // What is there or arrives first, up to nMax bytes: the count, 0 when the
    // peer ended the stream, SOCK_TIMEOUT or SOCK_ERROR.
    virtual int receive(void* pBuffer, int nMax, const chTimeout& deadline) = 0;
    virtual void close() = 0;
};

// The runtime's TCP socket. Either owns one, or borrows the caller's
// (a chSocketTCP, or a bare descriptor that is given back, not closed, when
// the transport goes: the exported functions hand descriptors around).
class tcpTransport : public transport {
public:
    tcpTransport();                              // owns a socket of its own
    explicit tcpTransport(chSocketTCP& socket);  // borrows; close() closes it
    ~tcpTransport() override;
    tcpTransport(const tcpTransport&) = delete;
    tcpTransport& operator=(const tcpTransport&) = delete;

    // Borrows a connected descriptor; it keeps its blocking mode for the
    // caller and is never closed here. False for -1.
    bool borrowDescriptor(int fd);
    // A new connection (any earlier one closed) within the deadline.
    bool connect(const chSocketAddr& addr, const chTimeout& deadline);

    int send(const void* pData, int nBytes, const chTimeout& deadline) override;
    int receive(void* pBuffer, int nMax, const chTimeout& deadline) override;
    void close() override;

    chSocketTCP& socket() { return *m_pSocket; }

private:
    std::unique_ptr<chSocketTCP> m_pOwn;
    chSocketTCP* m_pSocket; // m_pOwn, or the caller's
    bool m_bDescriptor;     // borrowDescriptor: detach, never close
};

// Closes a descriptor that the interface handed out, through the runtime.
void closeDescriptor(int fd);

// A TLS connection object bound to a descriptor through a BIO of ours: the
// BIO reads and writes through a tcpTransport that borrows the descriptor
// (the caller closes it). nDefaultWaitMs bounds every read or write made
// without a deadline of ours (an SSL_read by the caller, say). False when
// the BIO cannot be made.
bool tlsBindDescriptor(SSL* pSSL, int fd, int nDefaultWaitMs);
// The default wait of a connection bound above; fallback for others.
int tlsDefaultWait(SSL* pSSL, int nFallbackMs);

// An SSL object as a transport (not owned: its owner frees it).
class tlsTransport : public transport {
public:
    explicit tlsTransport(SSL* pSSL) : m_pSSL(pSSL) {}
    // The handshake within the deadline: true when done.
    bool handshake(const chTimeout& deadline);
    int send(const void* pData, int nBytes, const chTimeout& deadline) override;
    int receive(void* pBuffer, int nMax, const chTimeout& deadline) override;
    // Nothing to do: the owner frees the object and closes the socket.
    void close() override {}
    // SSL_get_error of the last failed call (0 when none).
    int lastError() const { return m_nLastError; }

protected:
    SSL* m_pSSL;
    int m_nLastError = 0;
};

// ---------------------------------------------------------------------------
// Transfer limits

// Read from section "Transfer" of "/corvane/config/Setting/Setting.cfg" on
// every open: "HeadSeconds" (a head or reply line completes within it),
// "StallBytes" and "StallSeconds" (a transfer moving fewer bytes in that time
// is broken). Defaults 30, 512 and 30; a value below 1 takes the default.
struct transferLimits {
    int nHeadMs;
    int nStallBytes;
    int nStallMs;
    static transferLimits fromSettings();
};

// The moving rule over the waits of one transfer, on a pipeStallState
// (fileStream.h) that a stream keeps: only time spent waiting counts (a
// caller that pauses between reads stalls nothing), and each nStallBytes
// moved start the window anew.
void stallStart(pipeStallState& state, const transferLimits& limits);
// The limit for the next wait: nWaitMs (< 0 none) cut to what the window
// has left.
int stallWaitLimit(const pipeStallState& state, int nWaitMs);
// After a wait of nWaitedMs that moved nBytes. Once broken, stays broken
// (traced once, naming the limit, with lpszWhat).
void stallAccount(pipeStallState& state, int64_t nWaitedMs, int nBytes, const char* lpszWhat);

// The same rule as an object of its own.
class stallGuard {
public:
    explicit stallGuard(const transferLimits& limits) { stallStart(m_state, limits); }
    int waitLimit(int nWaitMs) const { return stallWaitLimit(m_state, nWaitMs); }
    void account(int64_t nWaitedMs, int nBytes, const char* lpszWhat) {
        stallAccount(m_state, nWaitedMs, nBytes, lpszWhat);
    }
    bool broken() const { return m_state.bBroken; }

private:
    pipeStallState m_state;
};

// The trace of a head or reply line that did not complete in time.
void traceHeadLimit(const char* lpszWhat, const transferLimits& limits);

} // namespace netTransport
