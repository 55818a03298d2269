// One GET over the transport seam: connect, request, the single 401 retry,
// head, then the body with the moving rule.
#include "net/http_exchange.h"

#include <cstdlib>
#include <cstring>

#include "kivBase.h"
#include "kivFile.h"
#include "net/https_internal.h"

namespace netHttp {

namespace {

// One exchange for both clients: its traces carry the client's source.
const char* const kSource = "http_client";
const char* const kTlsSource = "https";

// A TLS connection made by ssl_init, freed as the HTTPS client frees one.
class tlsConnection : public netTransport::tlsTransport {
public:
    tlsConnection(SSL* pSSL, SSL_CTX* pCTX, int nSocket) : tlsTransport(pSSL), m_pCTX(pCTX), m_nSocket(nSocket) {}
    ~tlsConnection() override { close(); }
    void close() override { httpsInternal::endConnection(&m_pSSL, &m_pCTX, &m_nSocket); }

private:
    SSL_CTX* m_pCTX;
    int m_nSocket;
};

http_timeout limitsOf(int nTimeoutMs) {
    int nSeconds = nTimeoutMs / 1000;
    return http_timeout{nSeconds, nSeconds, nSeconds};
}

// Each wait of a call: the receive limit in ms, or the client's default.
int waitOf(const http_timeout& t) {
    return httpCommon::secondsToMs(t.recv > 0 ? t.recv : httpDefaultRecvSeconds());
}

} // namespace

exchange::exchange(chSocketTCP* pSocket)
    : m_pSocket(pSocket), m_guard(netTransport::transferLimits::fromSettings()) {
    if (m_pSocket == nullptr) {
        m_pOwnSocket.reset(new chSocketTCP);
        m_pSocket = m_pOwnSocket.get();
    }
}

exchange::~exchange() { close(); }

void exchange::close() {
    if (m_pLink) {
        m_pLink->close();
        m_pLink.reset();
    }
    m_sHeld.clear();
    m_nBodyLeft = 0;
}

void exchange::release() {
    m_pLink.reset();
    m_sHeld.clear();
    m_nBodyLeft = 0;
}

std::unique_ptr<netTransport::transport> exchange::connectTcp(const url_info& url, const http_timeout& t) {
    int fd = httpCommon::connectStage(kSource, httpCommon::urlHost(url), url.port, false, t);
    if (fd < 0 || !m_pSocket->Attach(fd)) {
        if (fd >= 0)
            httpCommon::closeDescriptor(fd);
        return nullptr;
    }
    return std::unique_ptr<netTransport::transport>(new netTransport::tcpTransport(*m_pSocket));
}

std::unique_ptr<netTransport::transport> exchange::connectTls(const char* lpszURL, const http_timeout& t) {
    url_info url;
    if (http_parse_url(lpszURL, &url, nullptr) != 0)
        return nullptr;
    SSL_CTX* pCTX = nullptr;
    SSL* pSSL = nullptr;
    int nSocket = -1;
    http_proxy direct = {nullptr, 0};
    int rc = ssl_init(url, direct, t, &pCTX, &pSSL, &nSocket);
    url_info_free(&url);
    if (rc != 0)
        return nullptr;
    return std::unique_ptr<netTransport::transport>(new tlsConnection(pSSL, pCTX, nSocket));
}

bool exchange::open(const char* lpszURL, int nTimeoutMs, bool bTls, const exchangeRequest& request) {
    http_timeout t = limitsOf(nTimeoutMs);
    std::string sURL = lpszURL != nullptr ? lpszURL : "";
    url_info url;
    if (lpszURL == nullptr || http_parse_url(lpszURL, &url, nullptr) != 0)
        return false;
    connectFn connect;
    if (bTls)
        connect = [this, sURL, t] { return connectTls(sURL.c_str(), t); };
    else
        connect = [this, &url, t] { return connectTcp(url, t); };
    bool bOk = openWith(connect, lpszURL, nTimeoutMs, bTls, request);
    url_info_free(&url);
    return bOk;
}

bool exchange::openWith(const connectFn& connect, const char* lpszURL, int nTimeoutMs, bool bTls,
                        const exchangeRequest& request) {
    close();
    m_head = httpCommon::answerHead();
    m_guard = netTransport::stallGuard(netTransport::transferLimits::fromSettings());
    url_info url;
    if (lpszURL == nullptr || http_parse_url(lpszURL, &url, nullptr) != 0) {
        m_nStatus = HTTP_ERR_NOMEM;
        return false;
    }
    m_nStatus = fetch(connect, url, bTls, request, waitOf(limitsOf(nTimeoutMs)));
    url_info_free(&url);
    bool bOk = m_nStatus == 200 || (m_nStatus == 206 && request.bPartialOk);
    if (!bOk || m_pLink == nullptr) {
        close();
        return false;
    }
    m_nBodyLeft = m_head.nContentLength;
    return true;
}

// The status of the final answer, its head read when it is accepted; a
// negative code when the exchange failed before a status.
int exchange::fetch(const connectFn& connect, const url_info& url, bool bTls, const exchangeRequest& request,
                    int nWaitMs) {
    const char* lpszSource = bTls ? kTlsSource : kSource;
    if (!httpCommon::isCleanHeaderLines(request.sHeaders.c_str())) {
        HTTP_LOG(lpszSource, 0, "error:bad request header lines");
        return HTTP_ERR_SEND;
    }
    http_proxy direct = {nullptr, 0};
    auto sendRequest = [&](const char* lpszAuthorization) -> int {
        std::string sLines = request.sHeaders + (lpszAuthorization != nullptr ? lpszAuthorization : "");
        std::string sRequest;
        if (bTls) {
            sRequest = httpCommon::buildHttpsRequest(url, direct, sLines.c_str());
        } else {
            char szHead[HTTP_REQUEST_SIZE];
            int n = httpCommon::buildHttpRequest("GET", direct, url, sLines.c_str(), szHead);
            if (n > 0)
                sRequest.assign(szHead, static_cast<size_t>(n));
        }
        if (sRequest.empty()) {
            HTTP_LOG(lpszSource, 0, "error:bad request target");
            return HTTP_ERR_SEND;
        }
        if (m_pLink)
            m_pLink->close();
        m_pLink = connect();
        if (!m_pLink)
            return HTTP_ERR_CONNECT;
        int nLength = static_cast<int>(sRequest.size());
        if (m_pLink->send(sRequest.data(), nLength, chTimeout(nWaitMs)) != nLength) {
            HTTP_LOG(lpszSource, 0, "error:send header");
            return HTTP_ERR_SEND;
        }
        return 0;
    };

    int rc = sendRequest(nullptr);
    if (rc != 0)
        return rc;
    std::unique_ptr<httpCommon::answerReader> pReader(
        new httpCommon::answerReader(lpszSource, *m_pLink, nWaitMs, nWaitMs));
    int nStatus = httpCommon::readStatus(*pReader);
    if (nStatus == 401) {
        autop_err_info err;
        err.code = 0;
        std::unique_ptr<httpCommon::answerReader> pRetry;
        nStatus = httpCommon::answerChallenge(
            *pReader, url, "GET", bTls,
            [&](const char* lpszAuthorization) {
                int nSent = sendRequest(lpszAuthorization);
                if (nSent != 0)
                    return nSent;
                pRetry.reset(new httpCommon::answerReader(lpszSource, *m_pLink, nWaitMs, nWaitMs));
                return httpCommon::readStatus(*pRetry);
            },
            &err);
        pReader = std::move(pRetry);
    }
    if (pReader && (nStatus == 200 || (nStatus == 206 && request.bPartialOk))) {
        autop_err_info err;
        err.code = 0;
        int nContent = -1;
        rc = httpCommon::readHeadAndBody(*pReader, bTls ? httpCommon::LENGTH_REQUIRED : httpCommon::LENGTH_OPTIONAL,
                                         0xFFFFFFFFu, 0, nullptr, nullptr, &nContent, &err, &m_head);
        if (rc != 0)
            return rc;
    }
    return nStatus;
}

int exchange::read(void* pBuffer, int nBytes, int nWaitMs) {
    if (!m_pLink || m_nBodyLeft == 0 || pBuffer == nullptr || nBytes < 1)
        return 0;
    if (m_nBodyLeft > 0 && nBytes > m_nBodyLeft)
        nBytes = static_cast<int>(m_nBodyLeft);
    char* pOut = static_cast<char*>(pBuffer);
    chTimeout call(nWaitMs);
    int nGot = 0;
    while (nGot < nBytes && !m_guard.broken()) {
        if (call.IsExpired() && nWaitMs >= 0)
            break;
        int64_t nStart = chTimeout::Now();
        int n = m_pLink->receive(pOut + nGot, nBytes - nGot, chTimeout(m_guard.waitLimit(call.GetRemaining())));
        m_guard.account(chTimeout::Now() - nStart, n, "http body");
        if (n > 0) {
            nGot += n;
            continue;
        }
        if (n == 0 && m_nBodyLeft < 0)
            m_nBodyLeft = 0; // the end of a body without a length
        break;
    }
    if (m_nBodyLeft > 0)
        m_nBodyLeft -= nGot;
    return nGot;
}

int exchange::readItems(void* pBuffer, int nSize, int nCount, int nWaitMs) {
    if (pBuffer == nullptr || nSize < 1 || nCount < 1 || static_cast<long long>(nSize) * nCount > 0x7fffffff)
        return 0;
    int nWanted = nSize * nCount;
    char* pOut = static_cast<char*>(pBuffer);
    // Held bytes first; the missing ones are read straight into the
    // caller's buffer, so nothing beyond nWanted is read or copied.
    int nTotal = static_cast<int>(m_sHeld.size() < static_cast<size_t>(nWanted) ? m_sHeld.size() : nWanted);
    memcpy(pOut, m_sHeld.data(), static_cast<size_t>(nTotal));
    m_sHeld.erase(0, static_cast<size_t>(nTotal));
    if (nTotal < nWanted)
        nTotal += read(pOut + nTotal, nWanted - nTotal, nWaitMs);
    int nItems = nTotal / nSize;
    // The bytes of a cut item wait for the next call, in front of anything held.
    m_sHeld.insert(0, pOut + nItems * nSize, static_cast<size_t>(nTotal - nItems * nSize));
    return nItems;
}

int downloadToFile(const char* lpszURL, int nTimeoutMs, const char* lpszPath, bool bTls) {
    url_info parsed;
    if (lpszURL == nullptr || http_parse_url(lpszURL, &parsed, nullptr) < 0)
        return 0;
    kivTrace(3, "%s user:%s", bTls ? "httpsDownloadToFile" : "httpDownloadToFile",
             parsed.usr != nullptr ? parsed.usr : "");
    url_info_free(&parsed);
    exchange ex;
    if (!ex.open(lpszURL, nTimeoutMs, bTls)) {
        kivTrace(2, "%s fail", bTls ? "https_connect_init" : "http_query");
        return 0;
    }
    KIV_FileHelper::chFileStdio file;
    if (lpszPath == nullptr || !file.Open(lpszPath, KIV_FileHelper::chFileStdio::modeWrite))
        return 0;
    int nWaitMs = waitOf(limitsOf(nTimeoutMs));
    // Reads stay 4096 bytes; the file gets them 64 KiB at a time.
    const int kBlock = 4096;
    const int kStage = 16 * kBlock;
    std::string stage(kStage, '\0');
    int nStaged = 0;
    long long nLeft = ex.contentLength() > 0 ? ex.contentLength() : 0;
    bool bWriteOk = true;
    while (nLeft > 0 && bWriteOk) {
        kivTrace(4, "nLeftBytes = %lld", nLeft);
        int nWant = nLeft < kBlock ? static_cast<int>(nLeft) : kBlock;
        int nRead = ex.read(&stage[static_cast<size_t>(nStaged)], nWant, nWaitMs);
        kivTrace(4, "nReadBytes = %d", nRead);
        if (nRead <= 0)
            break;
        nStaged += nRead;
        nLeft -= nRead;
        if (nStaged > kStage - kBlock || nLeft <= 0) {
            bWriteOk = file.Write(stage.data(), 1, nStaged) == nStaged;
            nStaged = 0;
        }
    }
    // A partial file must not pass for the download: it replaces the
    // target only when whole.
    if (!bWriteOk || nLeft > 0) {
        file.Discard();
        return 0;
    }
    return file.Close() ? 1 : 0;
}

} // namespace netHttp
