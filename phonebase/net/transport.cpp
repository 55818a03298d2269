// The transports and the transfer limits. The TLS BIO is the only way the
// TLS library reaches the network: its reads and writes are the runtime's
// socket calls with the deadline the current call set (or the connection's
// default wait), so a handshake, a read or a write never outlasts it.
#include "net/transport.h"

#include "crypto/tlsLibrary.h"

#include <mutex>

#include "kivBase.h"
#include "kivIni.h"
#include "net/https_internal.h"

namespace {
// libssl and libcrypto, loaded at their first use (crypto/tlsLibrary.h).
const tlsLibrary::sslFunctions& tls() { return tlsLibrary::ssl(); }
} // namespace

namespace netTransport {

// ---------------------------------------------------------------------------
// tcpTransport

tcpTransport::tcpTransport() : m_pOwn(new chSocketTCP), m_pSocket(m_pOwn.get()), m_bDescriptor(false) {}

// m_pOwn stays empty here and only the address is kept, so the caller's socket must outlive this
// object.
tcpTransport::tcpTransport(chSocketTCP& socket) : m_pSocket(&socket), m_bDescriptor(false) {}

// A borrowed descriptor is taken out of the socket object first, so that destroying that object
// cannot close a descriptor somebody else owns.
tcpTransport::~tcpTransport() {
    if (m_bDescriptor)
        m_pSocket->Detach();
}

// An earlier loan is given back before the new one is taken. The flag goes up only once Attach has
// succeeded, so after a failure there is nothing for close() or the destructor to detach.
bool tcpTransport::borrowDescriptor(int fd) {
    if (m_bDescriptor)
        m_pSocket->Detach();
    m_bDescriptor = false;
    if (fd < 0 || !m_pSocket->Attach(fd))
        return false;
    m_bDescriptor = true;
    return true;
}

bool tcpTransport::connect(const chSocketAddr& addr, const chTimeout& deadline) {
    close();
    return m_pSocket->Connect(addr, deadline.GetRemaining());
}

// All or nothing: a short count also becomes -1, so the caller cannot tell how much went out and
// must not resume the stream.
int tcpTransport::send(const void* pData, int nBytes, const chTimeout& deadline) {
    return m_pSocket->Send(pData, nBytes, deadline.GetRemaining()) == nBytes ? nBytes : -1;
}

// An orderly close by the peer becomes 0. Other results pass through unchanged, including
// SOCK_TIMEOUT, which bioRead looks for.
int tcpTransport::receive(void* pBuffer, int nMax, const chTimeout& deadline) {
    int n = m_pSocket->ReceiveSome(pBuffer, nMax, deadline.GetRemaining());
    if (n == SOCK_ERROR && m_pSocket->IsPeerClosed())
        return 0;
    return n;
}

void tcpTransport::close() {
    if (m_bDescriptor) {
        m_pSocket->Detach();
        m_bDescriptor = false;
        return;
    }
    m_pSocket->Close();
}

// The local socket takes the descriptor over and closes it when it goes out of scope. A negative
// descriptor is ignored without a trace.
void closeDescriptor(int fd) {
    chSocketTCP owner;
    if (fd >= 0 && !owner.Attach(fd))
        kivTrace(2, "cannot close descriptor %d", fd);
}

// ---------------------------------------------------------------------------
// The BIO under TLS connections

namespace {

// Hangs on the BIO as its data pointer. The BIO owns it, and bioDestroy deletes it.
struct bioState {
    tcpTransport tcp;
    int nDefaultWaitMs;
    const chTimeout* pDeadline = nullptr; // set for the duration of a call of ours
};

bioState* stateOf(BIO* pBio) { return static_cast<bioState*>(tls().BIO_get_data(pBio)); }

// With a deadline set, all socket calls of one TLS operation draw on the same remaining time.
// Without one, each socket call gets the full default wait afresh.
chTimeout waitOf(const bioState* pState) {
    if (pState->pDeadline != nullptr)
        return *pState->pDeadline;
    return chTimeout(pState->nDefaultWaitMs);
}

int bioWrite(BIO* pBio, const char* pData, int nBytes) {
    bioState* pState = stateOf(pBio);
    tls().BIO_clear_retry_flags(pBio);
    if (pState == nullptr || nBytes < 0)
        return -1;
    // A timed-out write sets no retry flag: part of the bytes may already be on the wire, and a
    // repeat would send them twice.
    return pState->tcp.send(pData, nBytes, waitOf(pState));
}

int bioRead(BIO* pBio, char* pBuffer, int nBytes) {
    bioState* pState = stateOf(pBio);
    tls().BIO_clear_retry_flags(pBio);
    if (pState == nullptr || nBytes < 1)
        return -1;
    int n = pState->tcp.receive(pBuffer, nBytes, waitOf(pState));
    if (n == SOCK_TIMEOUT) {
        // The TLS layer reports "call again": the deadline ran out.
        tls().BIO_set_retry_read(pBio);
        return -1;
    }
    // 0 goes through as it is, since it tells the TLS library that the stream has ended.
    return n < 0 ? -1 : n;
}

long bioCtrl(BIO* pBio, int nCmd, long nArg, void* pArg) {
    (void)nArg;
    bioState* pState = stateOf(pBio);
    switch (nCmd) {
    // The library flushes during a handshake and takes a result of 0 or less as failure. Nothing
    // is buffered here, so success is the answer.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_C_GET_FD:
        if (pState == nullptr)
            return -1;
        if (pArg != nullptr)
            *static_cast<int*>(pArg) = pState->tcp.socket().GetHandle();
        return pState->tcp.socket().GetHandle();
    default:
        return 0;
    }
}

int bioCreate(BIO* pBio) {
    tls().BIO_set_data(pBio, nullptr);
    // The library refuses reads and writes on a BIO not marked as initialised. The data stays null
    // until tlsBindDescriptor sets it, which is why the callbacks check for null.
    tls().BIO_set_init(pBio, 1);
    return 1;
}

int bioDestroy(BIO* pBio) {
    delete stateOf(pBio); // gives the descriptor back; the owner closes it
    tls().BIO_set_data(pBio, nullptr);
    return 1;
}

BIO_METHOD* s_pMethod = nullptr;
int s_nMethodType = 0;

BIO_METHOD* bioMethod() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        // The fresh index lets connectionState recognise this BIO, and the descriptor bit lets the
        // library find it when asked for a connection's descriptor.
        s_nMethodType = tls().BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
        BIO_METHOD* p = tls().BIO_meth_new(s_nMethodType, "phonebase transport");
        if (p == nullptr)
            return;
        tls().BIO_meth_set_write(p, bioWrite);
        tls().BIO_meth_set_read(p, bioRead);
        tls().BIO_meth_set_ctrl(p, bioCtrl);
        tls().BIO_meth_set_create(p, bioCreate);
        tls().BIO_meth_set_destroy(p, bioDestroy);
        // Set last, so a non-null s_pMethod has all its callbacks. If BIO_meth_new failed, the
        // once flag is spent and the method stays null for the life of the process.
        s_pMethod = p;
    });
    return s_pMethod;
}

// The state behind a connection bound by tlsBindDescriptor, or null.
bioState* connectionState(SSL* pSSL) {
    BIO* pBio = pSSL != nullptr ? tls().SSL_get_rbio(pSSL) : nullptr;
    // The type check guards the cast in stateOf, because another kind of BIO keeps other data.
    // Calling bioMethod() first makes sure s_nMethodType has been set.
    if (pBio == nullptr || bioMethod() == nullptr || tls().BIO_method_type(pBio) != s_nMethodType)
        return nullptr;
    return stateOf(pBio);
}

// Sets the deadline of one call of ours for its duration.
class deadlineScope {
public:
    // Keeps the address of the deadline, so the deadline must outlive the scope. Scopes on one
    // connection must not nest: the inner one would reset the pointer to null, not to the outer
    // deadline.
    deadlineScope(SSL* pSSL, const chTimeout& deadline) : m_pState(connectionState(pSSL)) {
        if (m_pState != nullptr)
            m_pState->pDeadline = &deadline;
    }
    ~deadlineScope() {
        if (m_pState != nullptr)
            m_pState->pDeadline = nullptr;
    }

private:
    bioState* m_pState;
};

} // namespace

bool tlsBindDescriptor(SSL* pSSL, int fd, int nDefaultWaitMs) {
    BIO_METHOD* pMethod = bioMethod();
    if (pSSL == nullptr || pMethod == nullptr)
        return false;
    std::unique_ptr<bioState> pState(new bioState);
    pState->nDefaultWaitMs = nDefaultWaitMs;
    if (!pState->tcp.borrowDescriptor(fd))
        return false;
    BIO* pBio = tls().BIO_new(pMethod);
    if (pBio == nullptr)
        return false;
    // From here the BIO owns the state; until now the unique_ptr cleaned up on each early return.
    tls().BIO_set_data(pBio, pState.release());
    // One BIO serves both directions, and the connection takes over its single reference. SSL_free
    // therefore ends in bioDestroy, while the descriptor itself stays open for its owner.
    tls().SSL_set_bio(pSSL, pBio, pBio);
    return true;
}

int tlsDefaultWait(SSL* pSSL, int nFallbackMs) {
    bioState* pState = connectionState(pSSL);
    return pState != nullptr ? pState->nDefaultWaitMs : nFallbackMs;
}

bool tlsTransport::handshake(const chTimeout& deadline) {
    deadlineScope scope(m_pSSL, deadline);
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
    // distort the result of this call.
    tls().ERR_clear_error();
    int n = tls().SSL_connect(m_pSSL);
    m_nLastError = n == 1 ? 0 : tls().SSL_get_error(m_pSSL, n);
    return n == 1;
}

int tlsTransport::send(const void* pData, int nBytes, const chTimeout& deadline) {
    if (m_pSSL == nullptr || nBytes < 0)
        return -1;
    deadlineScope scope(m_pSSL, deadline);
    int nSent = 0;
    // SSL_write may take only part of the data, so the loop goes on from nSent, all under one
    // deadline. Zero bytes succeed without calling the library.
    while (nSent < nBytes) {
        tls().ERR_clear_error();
        int n = tls().SSL_write(m_pSSL, static_cast<const char*>(pData) + nSent, nBytes - nSent);
        if (n <= 0) {
            m_nLastError = tls().SSL_get_error(m_pSSL, n);
            return -1;
        }
        nSent += n;
    }
    m_nLastError = 0;
    return nBytes;
}

int tlsTransport::receive(void* pBuffer, int nMax, const chTimeout& deadline) {
    if (m_pSSL == nullptr || pBuffer == nullptr || nMax < 1)
        return SOCK_ERROR;
    deadlineScope scope(m_pSSL, deadline);
    tls().ERR_clear_error();
    int n = tls().SSL_read(m_pSSL, pBuffer, nMax);
    if (n > 0) {
        m_nLastError = 0;
        return n;
    }
    m_nLastError = tls().SSL_get_error(m_pSSL, n);
    switch (m_nLastError) {
    // The peer ended the TLS session properly, reported as 0 just as tcpTransport does.
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_WANT_READ:
    // bioRead sets the retry flag when the deadline runs out, and that arrives here as WANT_READ.
    case SSL_ERROR_WANT_WRITE:
        return SOCK_TIMEOUT;
    default:
        return SOCK_ERROR;
    }
}

// ---------------------------------------------------------------------------
// Transfer limits

namespace {
const char kSettingFile[] = "/corvane/config/Setting/Setting.cfg";
const char kSection[] = "Transfer";

int positiveSetting(const char* lpszKey, int nDefault) {
    int n = kivGetProfileInt(kSettingFile, kSection, lpszKey, nDefault);
    // Zero and negative settings fall back to the default, so no limit can be switched off that
    // way.
    return n >= 1 ? n : nDefault;
}
} // namespace

transferLimits transferLimits::fromSettings() {
    transferLimits limits;
    int nHead = positiveSetting("HeadSeconds", 30);
    int nStall = positiveSetting("StallSeconds", 30);
    // Capped at one day before multiplying: 86400 * 1000 fits an int, while 3000000 * 1000 would
    // overflow 32 bits.
    limits.nHeadMs = nHead < 86400 ? nHead * 1000 : 86400 * 1000;
    limits.nStallMs = nStall < 86400 ? nStall * 1000 : 86400 * 1000;
    limits.nStallBytes = positiveSetting("StallBytes", 512);
    return limits;
}

void stallStart(pipeStallState& state, const transferLimits& limits) {
    state.nStallBytes = limits.nStallBytes;
    state.nStallMs = limits.nStallMs;
    state.nMoved = 0;
    state.bBroken = false;
    state.nWaitedMs = 0;
}

// Shortens a wait to what is left of the stall time; a negative wait asks for all of it. With
// 30000 ms allowed and 29500 used, 2000 or -1 gives 500, and 200 stays 200.
int stallWaitLimit(const pipeStallState& state, int nWaitMs) {
    int64_t nLeft = state.nStallMs - state.nWaitedMs;
    if (nLeft < 0)
        nLeft = 0;
    if (nWaitMs < 0 || nWaitMs > nLeft)
        return static_cast<int>(nLeft);
    return nWaitMs;
}

// Both counters restart once enough bytes have moved. With 512 bytes per 30 s, 300 bytes after 20
// s and 212 after 5 s more reach 512 and reset. Had the second step brought 100 bytes in 10 s, 400
// bytes at 30 s would break the pipe. Broken is final until stallStart.
void stallAccount(pipeStallState& state, int64_t nWaitedMs, int nBytes, const char* lpszWhat) {
    if (state.bBroken)
        return;
    state.nWaitedMs += nWaitedMs > 0 ? nWaitedMs : 0;
    state.nMoved += nBytes > 0 ? nBytes : 0;
    // Tested before the time, so a step that reaches both limits at once counts as progress.
    if (state.nMoved >= state.nStallBytes) {
        state.nWaitedMs = 0;
        state.nMoved = 0;
        return;
    }
    if (state.nWaitedMs >= state.nStallMs) {
        state.bBroken = true;
        kivTrace(2, "%s broken: fewer than %d bytes in %d s (Transfer StallBytes, StallSeconds)", lpszWhat,
                 state.nStallBytes, state.nStallMs / 1000);
    }
}

void traceHeadLimit(const char* lpszWhat, const transferLimits& limits) {
    kivTrace(2, "%s not complete within %d s (Transfer HeadSeconds)", lpszWhat, limits.nHeadMs / 1000);
}

} // namespace netTransport

// The HTTPS client's end of a connection; here so that everything the
// exchange needs of the TLS side lives in the seam.
namespace httpsInternal {

// SSL_free must precede closing the socket: it makes the BIO let go of the descriptor while its
// number still belongs to this connection. Resetting each variable makes a second call harmless.
void endConnection(SSL** ppSSL, SSL_CTX** ppCTX, int* pSock) {
    if (ppSSL != nullptr && *ppSSL != nullptr) {
        tls().SSL_free(*ppSSL);
        *ppSSL = nullptr;
    }
    if (ppCTX != nullptr && *ppCTX != nullptr) {
        tls().SSL_CTX_free(*ppCTX);
        *ppCTX = nullptr;
    }
    if (pSock != nullptr && *pSock >= 0) {
        netTransport::closeDescriptor(*pSock);
        *pSock = -1;
    }
}

} // namespace httpsInternal
