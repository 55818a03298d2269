// The answer reading shared by the HTTP and HTTPS clients: lines, the head
// after a 200, the 401 answer. What differs between the two (how bytes are
// read, when the connection ends, how the request is sent again) stays with
// the client through answerReader and the resend function.
#include "net/http_common.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <netinet/in.h>

#include "http_auth.h"
#include "kivBase.h"
#include "kivFile.h"
#include "kivSocket.h"
#include "https.h"

namespace {
int s_nDefaultRecvSeconds = 20;
} // namespace

int httpDefaultRecvSeconds() { return s_nDefaultRecvSeconds; }
void httpSetDefaultRecvSeconds(int nSeconds) { s_nDefaultRecvSeconds = nSeconds; }

namespace httpCommon {

namespace {

void lowerAscii(char* p, char cStop) {
    for (; *p && *p != cStop; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
}

// "content-length: <digits>" of a lower-cased line: 1 with the value
// (INT_MAX + 1 when it exceeds the int range), 0 for another header.
int parseContentLength(const char* lpszLine, long long* pnValue) {
    static const char kName[] = "content-length:";
    if (strncmp(lpszLine, kName, sizeof(kName) - 1) != 0)
        return 0;
    const char* p = lpszLine + sizeof(kName) - 1;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool bNegative = false;
    if (*p == '-' || *p == '+')
        bNegative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return 0;
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        if (n > INT_MAX) {
            *pnValue = static_cast<long long>(INT_MAX) + 1;
            return 1;
        }
    }
    *pnValue = bNegative ? -n : n;
    return 1;
}

// Reads header lines up to the one naming the challenge; 0 with
// *ppChallenge pointing into buf past the name, ":" and blanks.
int findChallenge(answerReader& reader, bool bEcho, char* buf, const char** ppChallenge, autop_err_info* err) {
    static const char kName[] = "www-authenticate";
    int nHead = 0;
    for (;;) {
        if (readHeaderLine(reader, buf, &nHead) <= 0) {
            setError(err, "error while receiving data from http server");
            return HTTP_ERR_RECV;
        }
        if (bEcho)
            HTTP_LOG(reader.source(), 2, "%s\n", buf);
        if (buf[0] == '\0') {
            setError(err, "error while querying http server, error code=%d", 401);
            return HTTP_ERR_STATUS;
        }
        char szLower[HTTP_LINE_MAX + 1];
        memcpy(szLower, buf, sizeof(szLower));
        lowerAscii(szLower, '\0');
        const char* pFound = strstr(szLower, kName);
        if (pFound == nullptr)
            continue;
        const char* p = buf + (pFound - szLower) + sizeof(kName) - 1;
        if (*p == ':')
            ++p;
        while (*p == ' ' || *p == '\t')
            ++p;
        *ppChallenge = p;
        return 0;
    }
}

// "name: value" of a lower-cased line into the head's list.
void addHeader(answerHead& head, const char* lpszLine) {
    const char* pColon = strchr(lpszLine, ':');
    if (pColon == nullptr)
        return;
    const char* pValue = pColon + 1;
    while (*pValue == ' ' || *pValue == '\t')
        ++pValue;
    const char* pEnd = pValue + strlen(pValue);
    while (pEnd > pValue && (pEnd[-1] == ' ' || pEnd[-1] == '\t'))
        --pEnd;
    head.headers.emplace_back(std::string(lpszLine, pColon), std::string(pValue, pEnd));
}

// The authorization line must be one header line: a CR or LF inside it (a
// user name from the URL may carry one into the Digest form) would add
// header lines of its own to the request.
bool isOneHeaderLine(const char* lpszLine) {
    return strcmp(lpszLine + strcspn(lpszLine, "\r\n"), "\r\n") == 0;
}

} // namespace

void setError(autop_err_info* err, const char* lpszFormat, ...) {
    char szDesc[sizeof(autop_err_info::desc)];
    va_list args;
    va_start(args, lpszFormat);
    vsnprintf(szDesc, sizeof(szDesc), lpszFormat, args);
    va_end(args);
    autop_err(AUTOP_ERR_CODE, szDesc, err);
}

bool isCleanToken(const char* lpszText) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(lpszText); *p; ++p)
        if (*p <= ' ' || *p == 0x7f)
            return false;
    return true;
}

int connectStage(const char* lpszSource, const char* lpszHost, int nPort, bool bProxy, http_timeout t) {
    if (t.dns > 0) {
        HTTP_LOG(lpszSource, 2, "dns timeout:%d", t.dns);
        int nRetries, nPerTry;
        dns_parse_timeout(t.dns, &nRetries, &nPerTry);
    }
    // One IPv4 lookup through the runtime, which traces a failure itself.
    chSocketAddr target;
    if (!target.SetAddress(lpszHost, nPort)) {
        HTTP_LOG(lpszSource, 0, "gethostbyname error,host:%s", lpszHost);
        return HTTP_ERR_RESOLVE;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = target.GetNetworkIP();
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    // The descriptor is the caller's: blocking, as the interface hands it out.
    chSocketTCP socket;
    int fd = socket.Create() ? socket.Detach() : -1;
    if (fd < 0 || !sockSetBlocking(fd, true)) {
        closeDescriptor(fd);
        HTTP_LOG(lpszSource, 0, "fail to create socket");
        return HTTP_ERR_SOCKET;
    }
    if (bProxy)
        HTTP_LOG(lpszSource, 2, "connect to proxy server %s:%d", lpszHost, nPort);
    if (connect_timeout(fd, reinterpret_cast<const sockaddr*>(&addr), t.connect) != 0) {
        HTTP_LOG(lpszSource, 0, "fail to connect");
        closeDescriptor(fd);
        return HTTP_ERR_CONNECT;
    }
    return fd;
}

// ---------------------------------------------------------------------------
// answerReader

answerReader::answerReader(const char* lpszSource, netTransport::transport& link, int nByteWaitMs,
                           int nBufferWaitMs, std::function<void()> fnEnd)
    : m_lpszSource(lpszSource), m_link(link), m_nByteWaitMs(nByteWaitMs), m_nBufferWaitMs(nBufferWaitMs),
      m_fnEnd(std::move(fnEnd)), m_limits(netTransport::transferLimits::fromSettings()), m_head(m_limits.nHeadMs) {}

int answerReader::readByte(char* pc) {
    int nLeft = m_head.GetRemaining();
    int n = SOCK_TIMEOUT;
    if (nLeft != 0) {
        int nWait = m_nByteWaitMs < 0 || m_nByteWaitMs > nLeft ? nLeft : m_nByteWaitMs;
        n = m_link.receive(pc, 1, chTimeout(nWait));
    }
    if (n == 1)
        return 1;
    if (n == SOCK_TIMEOUT && m_head.IsExpired()) {
        if (!m_bHeadTraced)
            netTransport::traceHeadLimit("http head", m_limits);
        m_bHeadTraced = true;
        return -1;
    }
    return n == SOCK_TIMEOUT ? 0 : -1;
}

int answerReader::readBuffer(char* pBuffer, int nBytes) {
    netTransport::stallGuard local(m_limits);
    netTransport::stallGuard& guard = m_pGuard != nullptr ? *m_pGuard : local;
    m_bTimedOut = false;
    int nRead = 0;
    while (nRead < nBytes && !guard.broken()) {
        int64_t nStart = chTimeout::Now();
        int n = m_link.receive(pBuffer + nRead, nBytes - nRead, chTimeout(guard.waitLimit(m_nBufferWaitMs)));
        guard.account(chTimeout::Now() - nStart, n, "http body");
        if (n > 0) {
            nRead += n;
            continue;
        }
        if (n == SOCK_TIMEOUT && !guard.broken())
            m_bTimedOut = true;
        break;
    }
    return nRead;
}

const char* answerHead::find(const char* lpszName) const {
    for (const auto& header : headers)
        if (header.first == lpszName)
            return header.second.c_str();
    return nullptr;
}

int readLine(answerReader& reader, char* buf, int max, bool* pbEnded) {
    int nCount = 0;
    int nStored = 0;
    *pbEnded = false;
    while (nCount < max) {
        char c;
        int n = reader.readByte(&c);
        if (n != 1) {
            buf[nStored] = '\0';
            return n == 0 ? 0 : -nCount;
        }
        ++nCount;
        if (c == '\r')
            continue;
        if (c == '\n') {
            *pbEnded = true;
            break;
        }
        buf[nStored++] = c;
    }
    buf[nStored] = '\0';
    return nCount;
}

int readHeaderLine(answerReader& reader, char* buf, int* pnHead) {
    bool bEnded;
    int n = readLine(reader, buf, HTTP_LINE_MAX, &bEnded);
    int nTotal = n;
    while (n > 0 && !bEnded && *pnHead + nTotal <= kMaxHeadBytes) {
        char szRest[HTTP_LINE_MAX + 1];
        n = readLine(reader, szRest, HTTP_LINE_MAX, &bEnded);
        if (n <= 0)
            return n;
        nTotal += n;
    }
    if (n <= 0)
        return n;
    *pnHead += nTotal;
    return *pnHead > kMaxHeadBytes ? -1 : nTotal;
}

bool parseStatusLine(const char* lpszLine, int* pnStatus) {
    return sscanf(lpszLine, "HTTP/1.%*d %03d", pnStatus) == 1;
}

int readStatus(answerReader& reader) {
    char szLine[HTTP_LINE_MAX + 1];
    int nHead = 0;
    if (readHeaderLine(reader, szLine, &nHead) <= 0)
        return HTTP_ERR_RECV;
    int nStatus = 0;
    if (!parseStatusLine(szLine, &nStatus))
        return HTTP_ERR_STATUS;
    HTTP_LOG(reader.source(), 3, "recv header:\n%s \n\n", szLine);
    return nStatus;
}

bool isCleanHeaderLines(const char* lpszLines) {
    if (lpszLines == nullptr)
        return true;
    for (const char* p = lpszLines; *p;) {
        const char* pEnd = strstr(p, "\r\n");
        const char* pColon = strchr(p, ':');
        if (pEnd == nullptr || pColon == nullptr || pColon > pEnd || pColon == p)
            return false;
        for (const char* q = p; q < pColon; ++q)
            if (*q <= ' ' || *q == 0x7f)
                return false;
        for (const char* q = pColon; q < pEnd; ++q)
            if (*q == '\r' || *q == '\n')
                return false;
        p = pEnd + 2;
    }
    return true;
}

int buildHttpRequest(const char* method, const http_proxy& proxy, const url_info& url, const char* extra, char* out) {
    bool bProxy = useProxy(proxy);
    const char* lpszHost = urlHost(url);
    const char* lpszTarget = urlTarget(url);
    char szAgent[HTTP_USER_AGENT_SIZE];
    http_user_agent_update(szAgent);
    if (!isCleanToken(method) || !isCleanToken(lpszHost) || !isCleanToken(lpszTarget) ||
        strlen(lpszTarget) > HTTP_MAX_TARGET || (bProxy && strlen(lpszHost) > HTTP_MAX_PROXY_HOST))
        return -1;
    int nHead;
    if (bProxy)
        nHead = snprintf(out, HTTP_REQUEST_SIZE, "%s http://%s:%d%s HTTP/1.0\r\nHost: %s\r\nUser-Agent: %s\r\n%s\r\n",
                         method, lpszHost, url.port, lpszTarget, lpszHost, szAgent, extra);
    else
        nHead = snprintf(out, HTTP_REQUEST_SIZE, "%s %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: %s\r\n%s\r\n", method,
                         lpszTarget, lpszHost, szAgent, extra);
    return nHead < 0 || nHead >= HTTP_REQUEST_SIZE ? -1 : nHead;
}

std::string buildHttpsRequest(const url_info& url, const http_proxy& proxy, const char* extra) {
    const char* lpszTarget = urlTarget(url);
    if (!isCleanToken(urlHost(url)) || !isCleanToken(lpszTarget) || strlen(lpszTarget) > HTTP_MAX_TARGET ||
        strlen(urlHost(url)) > (useProxy(proxy) ? HTTP_MAX_PROXY_HOST : 255))
        return std::string();
    char szHead[HTTPS_HEAD_SIZE];
    https_head_generate(url, proxy, szHead);
    std::string sRequest = szHead;
    if (extra != nullptr && extra[0] != '\0') {
        // The added lines go before the empty line that ends the head.
        sRequest.erase(sRequest.size() - 2);
        sRequest += extra;
        sRequest += "\r\n";
    }
    return sRequest;
}

int readHeadAndBody(answerReader& reader, lengthRule eRule, unsigned maxSize, int wantLen, char** data, int* dataLen,
                    int* contentLength, autop_err_info* err, answerHead* pHead) {
    long long nLength = -1;
    int nHead = 0;
    char szLine[HTTP_LINE_MAX + 1];
    for (;;) {
        if (readHeaderLine(reader, szLine, &nHead) <= 0) {
            setError(err, "error while receiving data from http server");
            return HTTP_ERR_RECV;
        }
        if (szLine[0] == '\0')
            break;
        HTTP_LOG(reader.source(), 2, "%s\n", szLine);
        lowerAscii(szLine, ':');
        long long nValue;
        if (parseContentLength(szLine, &nValue))
            nLength = nValue;
        if (pHead != nullptr)
            addHeader(*pHead, szLine);
    }
    if (pHead != nullptr)
        pHead->nContentLength = nLength;
    if (eRule == LENGTH_REQUIRED && nLength <= 0) {
        setError(err, " No/Bad length in header");
        reader.end();
        return HTTP_ERR_TOO_BIG;
    }
    // A length beyond the int range cannot be received in any case.
    if (nLength > INT_MAX || (nLength > 0 && static_cast<unsigned long long>(nLength) > maxSize)) {
        HTTP_LOG(reader.source(), 0, "remote file size:%lld, max:%d", nLength, static_cast<int>(maxSize));
        setError(err, "exceed max file size");
        reader.end();
        return HTTP_ERR_TOO_BIG;
    }
    int nContent = static_cast<int>(nLength);
    if (contentLength != nullptr)
        *contentLength = nContent;
    int nWant = wantLen != -1 ? wantLen : nContent;
    // Never wait for bytes the server has not announced.
    if (nContent >= 0 && nWant > nContent)
        nWant = nContent;
    if (nWant <= 0 || (data == nullptr && eRule == LENGTH_REQUIRED))
        return 0;
    char* pBody = static_cast<char*>(calloc(static_cast<size_t>(nWant) + 1, 1));
    if (pBody == nullptr) {
        setError(err, "out of memory");
        return HTTP_ERR_NOMEM;
    }
    int n = reader.readBuffer(pBody, nWant);
    if (data != nullptr)
        *data = pBody;
    else
        free(pBody);
    if (dataLen != nullptr)
        *dataLen = n;
    return 0;
}

int answerChallenge(answerReader& reader, const url_info& url, const char* method, bool bEcho,
                    const std::function<int(const char* lpszAuthorization)>& resend, autop_err_info* err) {
    char szLine[HTTP_LINE_MAX + 1];
    const char* pChallenge = nullptr;
    int rc = findChallenge(reader, bEcho, szLine, &pChallenge, err);
    if (rc != 0)
        return rc;
    HTTP_LOG(reader.source(), 3, "auth:%s", pChallenge);

    http_auth auth;
    memset(&auth, 0, sizeof(auth));
    static char szEmpty[] = "";
    auth.user = url.usr != nullptr ? url.usr : szEmpty;
    auth.passwd = url.pswd != nullptr ? url.pswd : szEmpty;
    const char* lpszTarget = url.filename != nullptr && url.filename[0] ? url.filename : "/";
    if (Curl_input_auth(&auth, false, pChallenge) != CURLAUTH_INPUT_OK ||
        Curl_output_auth(&auth, false, method, lpszTarget) != CURLAUTH_OUTPUT_OK || auth.userpwd == nullptr ||
        !isOneHeaderLine(auth.userpwd)) {
        HTTP_LOG(reader.source(), 0, "invalid authentication parameter!");
        setError(err, "invalid authentication parameter!");
        rc = HTTP_ERR_AUTH;
    } else {
        rc = resend(auth.userpwd);
    }
    free(auth.userpwd);
    Curl_digest_cleanup_one(&auth.digest);
    return rc;
}

int recvToFile(const char* lpszURL, const char* lpszPath, autop_err_info* err,
               const std::function<int(char** ppData, int* pnLen)>& fetchToRam) {
    url_info parsed;
    int rc = http_parse_url(lpszURL, &parsed, err);
    if (rc < 0)
        return rc;
    std::string sTarget;
    if (lpszPath != nullptr) {
        sTarget = lpszPath;
    } else {
        const char* pSlash = strrchr(parsed.filename, '/');
        sTarget = pSlash != nullptr ? pSlash + 1 : parsed.filename;
    }
    url_info_free(&parsed);

    char* pData = nullptr;
    int nLen = 0;
    if (fetchToRam(&pData, &nLen) != 0)
        return 255;
    // The bytes go to a temporary beside the target, renamed over it only
    // when all were written: no truncated file passes for the download.
    KIV_FileHelper::chFileStdio file;
    if (sTarget.empty() || !file.Open(sTarget.c_str(), KIV_FileHelper::chFileStdio::modeWrite)) {
        setError(err, "can not open file %s", sTarget.c_str());
        free(pData);
        return 255;
    }
    bool bWritten = nLen == 0 || file.Write(pData, 1, nLen) == nLen;
    free(pData);
    if (!bWritten || !file.Close()) {
        file.Discard();
        setError(err, "can not write data to local file");
        return 255;
    }
    return 0;
}

} // namespace httpCommon
