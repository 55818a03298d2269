// The HTTP and HTTPS streams: one exchange (net/http_exchange.h) reads the
// request's answer head; the body follows on the same connection, every
// read bounded by the read timeout and the moving rule.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "fileStream.h"
#include "net/http_exchange.h"
#include "transfer/fileStreamInternal.h"

using fileStreamInternal::wantedBytes;

namespace {

// The validator (ETag, else Last-Modified) of the answer each of the last
// few HTTP and HTTPS streams opened with, by stream: the exported stream
// classes have no room for it, and the installer asks for it to resume a
// download (fileStreamInternal::answerValidator).
struct noted {
    const void* pStream;
    std::string sValidator;
};
std::mutex s_notedLock;
noted s_noted[8];
unsigned s_nNext = 0;

void noteValidator(const void* pStream, const netHttp::exchange* pExchange) {
    const char* p = pExchange ? pExchange->header("etag") : nullptr;
    if ((p == nullptr || *p == 0) && pExchange)
        p = pExchange->header("last-modified");
    std::lock_guard<std::mutex> lock(s_notedLock);
    noted* pSlot = nullptr;
    for (noted& n : s_noted)
        if (n.pStream == pStream)
            pSlot = &n;
    if (pSlot == nullptr)
        pSlot = &s_noted[s_nNext++ % 8];
    pSlot->pStream = pStream;
    pSlot->sValidator = p ? p : "";
}

std::string notedValidator(const void* pStream) {
    std::lock_guard<std::mutex> lock(s_notedLock);
    for (const noted& n : s_noted)
        if (n.pStream == pStream)
            return n.sValidator;
    return std::string();
}

} // namespace

// ---------------------------------------------------------------------------
// HTTP, on the httpFile's own socket

bool httpFile::OpenHttpFile(const char* lpszURL, int nTimeoutMs) {
    Close();
    m_nBodyLeft = -1;
    netHttp::exchange ex(this);
    if (lpszURL == nullptr || !ex.open(lpszURL, nTimeoutMs, false)) {
        Close();
        return false;
    }
    long long nLength = ex.contentLength();
    noteValidator(this, &ex);
    ex.release();
    m_nBodyLeft = nLength > 0x7fffffff ? 0x7fffffff : static_cast<int>(nLength);
    netTransport::stallStart(m_stall, netTransport::transferLimits::fromSettings());
    return true;
}

int httpFile::ReadFile(void* pBuffer, int nSize, int nCount, int nTimeoutMs) {
    if (wantedBytes(nSize, nCount) == 0 || pBuffer == nullptr)
        return 0;
    if (m_nBodyLeft >= 0 && m_nBodyLeft / nSize < nCount)
        nCount = m_nBodyLeft / nSize;
    // Whole items, each wait cut by the moving rule; the socket keeps the
    // bytes of a cut item for the next call.
    unsigned char* pOut = static_cast<unsigned char*>(pBuffer);
    chTimeout call(nTimeoutMs);
    int nItems = 0;
    while (nItems < nCount && !m_stall.bBroken && IsValid()) {
        int nWait = netTransport::stallWaitLimit(m_stall, call.GetRemaining());
        int64_t nStart = chTimeout::Now();
        int n = Receive(pOut + static_cast<size_t>(nItems) * nSize, nSize, nCount - nItems, nWait);
        int64_t nWaited = chTimeout::Now() - nStart;
        netTransport::stallAccount(m_stall, nWaited, n * nSize, "http body");
        nItems += n;
        // Short before its wait ran out: the peer closed or the socket failed.
        if (nItems == nCount || nWaited < nWait || (nTimeoutMs >= 0 && call.IsExpired()))
            break;
    }
    if (m_nBodyLeft >= 0)
        m_nBodyLeft -= nItems * nSize;
    return nItems;
}

void httpFile::CloseHttpFile() {
    Close();
    m_nBodyLeft = -1;
}

bool httpStream::OpenStream(const char* lpszURL, int nTimeoutMs) { return OpenHttpFile(lpszURL, nTimeoutMs); }

int httpStream::ReadStream(void* pBuffer, int nSize, int nCount) {
    return ReadFile(pBuffer, nSize, nCount, m_nReadTimeout);
}

void httpStream::CloseStream() { CloseHttpFile(); }

// ---------------------------------------------------------------------------
// HTTPS: one TLS exchange at a time per process

namespace {
// Set while an httpsFile holds the process's TLS connection.
std::atomic<const httpsFile*> s_pConnectionOwner{nullptr};
} // namespace

httpsFile::httpsFile() : m_bOwner(false), m_pExchange(nullptr) {}

httpsFile::~httpsFile() { CloseHttpsFile(); }

bool httpsFile::OpenHttpsFile(const char* lpszURL, int nTimeoutMs) {
    CloseHttpsFile();
    // One per process: opening over another stream's connection would pull
    // its body out from under it.
    const httpsFile* pNobody = nullptr;
    if (!s_pConnectionOwner.compare_exchange_strong(pNobody, this)) {
        kivTrace(2, "https stream refused: another one is open");
        return false;
    }
    m_bOwner = true;
    m_pExchange = new netHttp::exchange;
    if (lpszURL == nullptr || !m_pExchange->open(lpszURL, nTimeoutMs, true)) {
        kivTrace(2, "https_connect_init fail");
        CloseHttpsFile();
        return false;
    }
    noteValidator(this, m_pExchange);
    return true;
}

int httpsFile::ReadFile(void* pBuffer, int nSize, int nCount, int nTimeoutMs) {
    int nWanted = wantedBytes(nSize, nCount);
    if (nWanted == 0 || pBuffer == nullptr)
        return 0;
    unsigned char* pOut = static_cast<unsigned char*>(pBuffer);
    // Held bytes first; the missing ones are read straight into the
    // caller's buffer, so nothing beyond nWanted is ever read or copied.
    int nHeld = m_aReadAhead.GetSize();
    int nTaken = nHeld < nWanted ? nHeld : nWanted;
    if (nTaken > 0)
        memcpy(pOut, m_aReadAhead.GetBuffer(), static_cast<size_t>(nTaken));
    m_aReadAhead.RemoveAt(0, nTaken);
    int nTotal = nTaken;
    if (nTotal < nWanted && m_pExchange != nullptr)
        nTotal += m_pExchange->read(pOut + nTotal, nWanted - nTotal, nTimeoutMs);
    int nItems = nTotal / nSize;
    // The bytes of an incomplete item wait for the next call, in front of
    // anything still held.
    int nRest = nTotal - nItems * nSize;
    if (nRest > 0) {
        int nOld = m_aReadAhead.GetSize();
        if (m_aReadAhead.SetArraySize(nOld + nRest)) {
            unsigned char* p = m_aReadAhead.GetBuffer();
            memmove(p + nRest, p, static_cast<size_t>(nOld));
            memcpy(p, pOut + nItems * nSize, static_cast<size_t>(nRest));
        }
    }
    return nItems;
}

void httpsFile::CloseHttpsFile() {
    delete m_pExchange;
    m_pExchange = nullptr;
    if (m_bOwner) {
        s_pConnectionOwner = nullptr;
        m_bOwner = false;
    }
    m_aReadAhead.RemoveAll();
}

httpsStream::~httpsStream() { CloseHttpsFile(); }

bool httpsStream::OpenStream(const char* lpszURL, int nTimeoutMs) { return OpenHttpsFile(lpszURL, nTimeoutMs); }

int httpsStream::ReadStream(void* pBuffer, int nSize, int nCount) {
    return ReadFile(pBuffer, nSize, nCount, m_nReadTimeout);
}

void httpsStream::CloseStream() { CloseHttpsFile(); }

// ---------------------------------------------------------------------------
// The schemes

namespace fileStreamInternal {

// The canonical text carries host, port and credentials to the exchange.
const streamScheme kHttpsScheme = {"https", 443, 5000, [](const urlInfo& url, int, int nTimeoutMs) {
                                       return openOrNull<httpsStream>(5000, url.toString(), nTimeoutMs);
                                   }};
const streamScheme kHttpScheme = {"http", 80, 5000, [](const urlInfo& url, int, int nTimeoutMs) {
                                      return openOrNull<httpStream>(5000, url.toString(), nTimeoutMs);
                                  }};

} // namespace fileStreamInternal

// ---------------------------------------------------------------------------
// An exchange with the caller's request lines as a stream

namespace {

class exchangeStream : public pipeStream {
public:
    int ReadStream(void* pBuffer, int nSize, int nCount) override {
        return m_exchange.readItems(pBuffer, nSize, nCount, m_nReadTimeout);
    }
    void CloseStream() override { m_exchange.close(); }
    netHttp::exchange m_exchange;
};

} // namespace

namespace fileStreamInternal {

pipeStream* openExchangeStream(const char* lpszURL, int nTimeoutMs, bool bTls, const netHttp::exchangeRequest& request,
                               netHttp::exchange** ppExchange) {
    exchangeStream* pStream = new exchangeStream;
    if (!pStream->m_exchange.open(lpszURL, nTimeoutMs, bTls, request)) {
        if (ppExchange != nullptr)
            *ppExchange = nullptr;
        delete pStream;
        return nullptr;
    }
    if (ppExchange != nullptr)
        *ppExchange = &pStream->m_exchange;
    return pStream;
}

std::string answerValidator(const pipeStream* pStream) {
    if (const exchangeStream* p = dynamic_cast<const exchangeStream*>(pStream)) {
        const char* v = p->m_exchange.header("etag");
        if (v == nullptr || *v == 0)
            v = p->m_exchange.header("last-modified");
        return v ? v : "";
    }
    if (const httpFile* p = dynamic_cast<const httpFile*>(pStream))
        return notedValidator(p);
    if (const httpsFile* p = dynamic_cast<const httpsFile*>(pStream))
        return notedValidator(p);
    return std::string();
}

bool endedBeforeItsEnd(const pipeStream* pStream) {
    if (const exchangeStream* p = dynamic_cast<const exchangeStream*>(pStream))
        return !p->m_exchange.complete();
    if (const httpFile* p = dynamic_cast<const httpFile*>(pStream))
        return p->BodyCutShort();
    if (const tftpStream* p = dynamic_cast<const tftpStream*>(pStream))
        return !p->m_bFileEnd;
    if (const ftpStream* p = dynamic_cast<const ftpStream*>(pStream))
        return p->TransferCutShort();
    return false;
}

} // namespace fileStreamInternal
