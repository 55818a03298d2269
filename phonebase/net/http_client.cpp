// The HTTP/1.0 client. What is where:
//   records and URL parsers      url_info_init .. http_parse_url_c
//   bounded socket reads         http_read_line, http_read_buffer
//   connection                   connect_timeout, resolve, dns_parse_timeout
//   identity                     corvane_mac_rd*, http_user_agent_update
//   request and answer           http_query, http_respon_process (head, 401)
//   downloads                    http_recv_to_ram/_file, http_recv_head,
//                                http_remain_to_ram, httpDownloadToFile
// Descriptors go through the transport seam (net/transport.h): every wait
// has its limit, a head its overall limit, a body the moving rule; sends
// never raise SIGPIPE.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "_chString.h"
#include "http_auth.h"
#include "net/http_common.h"
#include "net/http_exchange.h"
#include "kivFile.h"
#include "kivIni.h"
#include "kivSocket.h"
#include "urlInfo.h"

const char* const kSource = "http_client";

using httpCommon::isCleanToken;
using httpCommon::setError;

namespace {


const char kSettingFile[] = "/corvane/config/Setting/Setting.cfg";
const char kFactoryFile[] = "/corvane/factory/Setting/Setting.cfg";
const char kUpdateFile[] = "/corvane/config/Setting/update.cfg";
const char kAvalancheEnv[] = "/proc/avalanche/env";
const char kResolvConf[] = "/etc/resolv.conf";
const char kZeroMac[] = "00:00:00:00:00:00";

char* dupText(const char* lpszText) {
    return strdup(lpszText != nullptr ? lpszText : "");
}

void closeSock(int* pSock) {
    if (pSock != nullptr && *pSock >= 0) {
        httpCommon::closeDescriptor(*pSock);
        *pSock = -1;
    }
}

using httpCommon::secondsToMs;

// The waits of a call: single bytes wait t.recv (0: only what is there),
// buffers t.recv or else the default receive limit.
int byteWaitMs(const http_timeout& t) { return t.recv > 0 ? secondsToMs(t.recv) : 0; }
int bufferWaitMs(const http_timeout& t) { return secondsToMs(t.recv > 0 ? t.recv : httpDefaultRecvSeconds()); }

// The caller's descriptor as the answer reader of one call; end() gives
// it back and closes it (the caller's variable becomes -1), so the reader
// never touches a descriptor number that may already be someone else's.
class socketReader {
public:
    socketReader(int* pSock, http_timeout t)
        : m_reader(kSource, m_link, byteWaitMs(t), bufferWaitMs(t), [this, pSock] {
              m_link.close();
              if (pSock != nullptr && *pSock == m_nFd)
                  closeSock(pSock);
          }),
          m_nFd(pSock != nullptr ? *pSock : -1) {
        m_link.borrowDescriptor(m_nFd);
    }
    operator httpCommon::answerReader&() { return m_reader; }
    httpCommon::answerReader* operator->() { return &m_reader; }

private:
    netTransport::tcpTransport m_link;
    httpCommon::answerReader m_reader;
    int m_nFd; // the descriptor borrowed
};

// The request head without its Authorization lines, for the log.
void logRequestHead(const char* lpszHead) {
    if (APDebugLevel <= 3)
        return;
    char szCopy[HTTP_REQUEST_SIZE];
    size_t nOut = 0;
    for (const char* p = lpszHead; *p;) {
        const char* pEnd = strchr(p, '\n');
        size_t nLine = pEnd != nullptr ? static_cast<size_t>(pEnd - p + 1) : strlen(p);
        bool bSecret = strncasecmp(p, "authorization:", 14) == 0 || strncasecmp(p, "proxy-authorization:", 20) == 0;
        if (!bSecret && nOut + nLine < sizeof(szCopy)) {
            memcpy(szCopy + nOut, p, nLine);
            nOut += nLine;
        }
        p += nLine;
    }
    szCopy[nOut] = '\0';
    HTTP_LOG(kSource, 3, "query header:\n%s \n", szCopy);
}

void copyProfile(char* lpszOut, size_t nSize, const char* lpszFile, const char* lpszSection, const char* lpszKey,
                 const char* lpszDefault) {
    chStringA value = kivGetProfileString(lpszFile, lpszSection, lpszKey, lpszDefault);
    snprintf(lpszOut, nSize, "%s", static_cast<const char*>(value));
}

// The head after a 200 and the wanted body bytes; a failed read closes.
int readHeadAndBody(int* sock, http_timeout t, int wantLen, unsigned maxSize, char** data, int* dataLen,
                    int* contentLength, autop_err_info* err) {
    socketReader reader(sock, t);
    int rc = httpCommon::readHeadAndBody(reader, httpCommon::LENGTH_OPTIONAL, maxSize, wantLen, data, dataLen,
                                         contentLength, err);
    if (rc == HTTP_ERR_RECV)
        reader->end();
    return rc;
}

// Answers a 401 once, sending the request again to the URL's host directly;
// the new status or a negative code (the socket closed).
int answerChallenge(const char* method, const url_info& url, char* request, int* sock, http_timeout t,
                    autop_err_info* err) {
    socketReader reader(sock, t);
    int status = httpCommon::answerChallenge(
        reader, url, method, false,
        [&](const char* lpszAuthorization) {
            reader->end();
            http_proxy direct;
            memset(&direct, 0, sizeof(direct));
            return http_query(method, direct, url, lpszAuthorization, 1, nullptr, 0, t, sock, request);
        },
        err);
    if (status < 0) {
        reader->end();
        closeSock(sock);
    }
    return status;
}

} // namespace

// ---------------------------------------------------------------------------
// Records and URL parsers

extern "C" PHONEBASE_API void url_info_init(url_info* url) {
    if (url == nullptr)
        return;
    memset(url, 0, sizeof(*url));
    url->port = 80;
}

extern "C" PHONEBASE_API void url_info_free(url_info* url) {
    if (url == nullptr)
        return;
    free(url->host);
    free(url->usr);
    free(url->pswd);
    free(url->filename);
    url->host = url->usr = url->pswd = url->filename = nullptr;
    url->port = 80;
}

extern "C" PHONEBASE_API int http_parse_url(const char* url, url_info* out, autop_err_info* err) {
    if (out == nullptr)
        return HTTP_ERR_NOMEM;
    url_info_init(out);
    // A fresh record per call: urlInfo keeps fields a text does not set, so a
    // shared one would hand a path-less URL the previous URL's path.
    urlInfo parsed(url);
    chStringA target = parsed.m_strPath;
    if (!parsed.m_strQuery.IsEmpty()) {
        target += "?";
        target += parsed.m_strQuery;
    }
    if (!parsed.m_strFragment.IsEmpty()) {
        target += "#";
        target += parsed.m_strFragment;
    }
    snprintf(out->scheme, sizeof(out->scheme), "%s", static_cast<const char*>(parsed.m_strScheme));
    out->port = static_cast<uint16_t>(parsed.GetURLPort());
    out->host = dupText(parsed.m_strHost);
    out->usr = dupText(parsed.m_strUser);
    out->pswd = dupText(parsed.m_strPin);
    out->filename = dupText(target);
    if (out->host == nullptr || out->usr == nullptr || out->pswd == nullptr || out->filename == nullptr) {
        url_info_free(out);
        HTTP_LOG(kSource, 0, "out of memory");
        setError(err, "out of memory");
        return HTTP_ERR_NOMEM;
    }
    return 0;
}

extern "C" PHONEBASE_API int http_parse_url_c(const char* url, url_info* out, autop_err_info* err) {
    if (out == nullptr)
        return HTTP_ERR_NOMEM;
    url_info_init(out);
    char* pCopy = url != nullptr ? strdup(url) : nullptr;
    if (pCopy == nullptr && url != nullptr) {
        HTTP_LOG(kSource, 0, "out of memory");
        return HTTP_ERR_NOMEM;
    }
    const char* p = pCopy != nullptr ? pCopy : "";
    if (strncasecmp(p, "http://", 7) == 0) {
        snprintf(out->scheme, sizeof(out->scheme), "http");
        out->port = 80;
        p += 7;
    } else if (strncasecmp(p, "https://", 8) == 0) {
        snprintf(out->scheme, sizeof(out->scheme), "https");
        out->port = 443;
        p += 8;
    } else {
        free(pCopy);
        setError(err, "invalid url (must start with 'http://')");
        return HTTP_ERR_SCHEME;
    }
    int rc = 0;
    const char* pAt = strchr(p, '@');
    if (pAt != nullptr) {
        const char* pColon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(pAt - p)));
        const char* pUserEnd = pColon != nullptr ? pColon : pAt;
        out->usr = strndup(p, static_cast<size_t>(pUserEnd - p));
        if (pColon != nullptr)
            out->pswd = strndup(pColon + 1, static_cast<size_t>(pAt - pColon - 1));
        p = pAt + 1;
    }
    size_t nHost = strcspn(p, ":/");
    out->host = strndup(p, nHost);
    p += nHost;
    if (*p == ':') {
        ++p;
        // The port is decimal and must name a real port; anything after it
        // up to the next "/" is ignored.
        char* pEnd = nullptr;
        long nPort = (*p >= '0' && *p <= '9') ? strtol(p, &pEnd, 10) : -1;
        if (nPort < 0 || nPort > 65535) {
            setError(err, "invalid port in url");
            rc = HTTP_ERR_PORT;
        } else {
            out->port = static_cast<uint16_t>(nPort);
            p = pEnd;
        }
        p += strcspn(p, "/");
    }
    if (rc == 0) {
        out->filename = dupText(p);
        if (out->host == nullptr || out->filename == nullptr || (pAt != nullptr && out->usr == nullptr)) {
            HTTP_LOG(kSource, 0, "out of memory");
            rc = HTTP_ERR_NOMEM;
        } else {
            HTTP_LOG(kSource, 2, "host:%s, port:%d, user:%s, file:%s", out->host, out->port,
                     out->usr != nullptr ? out->usr : "", out->filename);
        }
    }
    if (rc != 0)
        url_info_free(out);
    free(pCopy);
    return rc;
}

// ---------------------------------------------------------------------------
// Bounded socket reads

extern "C" PHONEBASE_API void http_set_timeout(int seconds) {
    httpSetDefaultRecvSeconds(seconds);
}

extern "C" PHONEBASE_API int http_read_line(int fd, char* buf, int max, http_timeout t) {
    if (buf == nullptr || max < 0)
        return 0;
    bool bEnded;
    socketReader reader(&fd, t);
    return httpCommon::readLine(reader, buf, max, &bEnded);
}

extern "C" PHONEBASE_API int http_read_buffer(int fd, http_timeout t, char* buf, int len) {
    if (buf == nullptr || len < 1)
        return 0;
    socketReader reader(&fd, t);
    int nRead = reader->readBuffer(buf, len);
    if (reader->timedOut()) {
        HTTP_LOG(kSource, 0, "http recv timeout:%d", t.recv > 0 ? t.recv : httpDefaultRecvSeconds());
        return 0;
    }
    return nRead;
}

// ---------------------------------------------------------------------------
// Connection

extern "C" PHONEBASE_API int connect_timeout(int fd, const struct sockaddr* addr, int seconds) {
    if (addr == nullptr)
        return 255;
    int nError = sockConnectDescriptor(fd, addr, seconds < 1 ? -1 : secondsToMs(seconds));
    if (nError == 0)
        return 0;
    if (seconds < 1)
        HTTP_LOG(kSource, 0, "default connect timeout");
    else if (nError == ETIMEDOUT)
        HTTP_LOG(kSource, 0, "connect timeout:%d error:%d", seconds, nError);
    else
        HTTP_LOG(kSource, 0, "connect error:%d", nError);
    return 255;
}

extern "C" PHONEBASE_API int dns_parse_timeout(int total, int* retries, int* perTry) {
    int nCount = 0;
    KIV_FileHelper::chFileStdio file;
    if (!file.Open(kResolvConf, KIV_FileHelper::chFileStdio::modeRead)) {
        HTTP_LOG(kSource, 2, "can't open %s file", kResolvConf);
        nCount = 1;
    } else {
        char szText[1025];
        int n = file.Read(szText, 1, sizeof(szText) - 1);
        szText[n > 0 ? n : 0] = '\0';
        for (const char* p = strstr(szText, "nameserver"); p != nullptr; p = strstr(p + 10, "nameserver"))
            ++nCount;
    }
    if (nCount == 0)
        nCount = 1;
    int nRetries = 2;
    int nPerTry = total / 2 / nCount;
    if (retries != nullptr)
        *retries = nRetries;
    if (perTry != nullptr)
        *perTry = nPerTry;
    HTTP_LOG(kSource, 2, "dns count:%d,RetryTimes=%d, Timeout=%d", nCount, nRetries, nPerTry);
    return 0;
}

// ---------------------------------------------------------------------------
// Identity

extern "C" PHONEBASE_API int corvane_mac_rd_from_path(char* buf) {
    if (buf == nullptr) {
        HTTP_LOG(kSource, 0, "szBuffer = NULL!");
        return 255;
    }
    memcpy(buf, kZeroMac, sizeof(kZeroMac));
    KIV_FileHelper::chFileStdio file;
    if (!file.Open(kAvalancheEnv, KIV_FileHelper::chFileStdio::modeRead))
        return 255;
    chStringA sLine;
    int result = 255;
    while (file.ReadString(sLine)) {
        const char* szLine = sLine;
        if (strstr(szLine, "HWA_ESWITCH") == nullptr)
            continue;
        unsigned a[6] = {0, 0, 0, 0, 0, 0};
        // The value follows the 11-character name. One that does not parse
        // is a failure: the zero address must not pass for the phone's own.
        if (strlen(szLine) > 11 &&
            sscanf(szLine + 11, " %02x:%02x:%02x:%02x:%02x:%02x\n", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) == 6) {
            snprintf(buf, sizeof(kZeroMac), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
            HTTP_LOG(kSource, 3, "mac from %s: %s", kAvalancheEnv, buf);
            result = 0;
        }
        break;
    }
    return result;
}

extern "C" PHONEBASE_API int corvane_mac_rd(char* buf) {
    if (buf == nullptr)
        return corvane_mac_rd_from_path(buf);
    memcpy(buf, kZeroMac, sizeof(kZeroMac));
    static const char* const kInterfaces[] = {"esw0", "eth0"};
    for (const char* lpszName : kInterfaces) {
        unsigned char m[6];
        if (sockGetInterfaceMAC(lpszName, m)) {
            snprintf(buf, sizeof(kZeroMac), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
            HTTP_LOG(kSource, 3, "mac of %s: %s", lpszName, buf);
            return 0;
        }
        if (lpszName == kInterfaces[0])
            HTTP_LOG(kSource, 3, "acq no mac from esw0, acq from eth0");
    }
    return corvane_mac_rd_from_path(buf);
}

extern "C" PHONEBASE_API void http_user_agent_update(char* ua) {
    if (ua == nullptr)
        return;
    char szVersion[20];
    char szBase[100];
    char szProduct[50];
    char szMac[sizeof(kZeroMac)];
    copyProfile(szVersion, sizeof(szVersion), kUpdateFile, "NEW_VER", "06", "1.0.0.1");
    copyProfile(szBase, sizeof(szBase), kSettingFile, "http", "Useragent", "");
    if (szBase[0] == '\0')
        copyProfile(szBase, sizeof(szBase), kFactoryFile, "http", "Useragent", "Corvane");
    if (szBase[0] == '\0')
        snprintf(szBase, sizeof(szBase), "Corvane");
    corvane_mac_rd(szMac);
    copyProfile(szProduct, sizeof(szProduct), kSettingFile, "PhoneSetting", "ProductName", "");
    if (szProduct[0] == '\0')
        copyProfile(szProduct, sizeof(szProduct), kFactoryFile, "PhoneSetting", "ProductName", "DPH-Q40");
    if (szProduct[0] == '\0')
        snprintf(szProduct, sizeof(szProduct), "DPH-Q40");
    // Cut to the buffer; a control character from a setting would end the
    // header line early, so it becomes a blank.
    if (snprintf(ua, HTTP_USER_AGENT_SIZE, "%s %s %s %s", szBase, szProduct, szVersion, szMac) >= HTTP_USER_AGENT_SIZE)
        HTTP_LOG(kSource, 3, "user agent cut to %d bytes", HTTP_USER_AGENT_SIZE - 1);
    for (char* p = ua; *p; ++p)
        if (static_cast<unsigned char>(*p) < ' ' || *p == 0x7f)
            *p = ' ';
    HTTP_LOG(kSource, 3, "user agent is %s", ua);
}

// ---------------------------------------------------------------------------
// Request and answer

extern "C" PHONEBASE_API int http_query(const char* method, http_proxy proxy, url_info url, const char* extra,
                                        int keepOpen, const char* body, int bodyLen, http_timeout t, int* sock,
                                        char* request) {
    if (sock != nullptr)
        *sock = -1;
    bool bProxy = proxy.host != nullptr && proxy.host[0] != '\0' && proxy.port != 0;
    const char* lpszHost = url.host != nullptr && url.host[0] != '\0' ? url.host : "corvane";
    const char* lpszTarget = url.filename != nullptr && url.filename[0] != '\0' ? url.filename : "/";
    if (method == nullptr)
        method = "GET";
    if (extra == nullptr)
        extra = "";
    if (body == nullptr || bodyLen < 0)
        bodyLen = 0;

    // The head is built before connecting: a request that does not fit, or
    // whose parts would split it, is refused without touching the network.
    if (!isCleanToken(method) || !isCleanToken(lpszHost) || !isCleanToken(lpszTarget) ||
        strlen(lpszTarget) > HTTP_MAX_TARGET || (bProxy && strlen(lpszHost) > HTTP_MAX_PROXY_HOST)) {
        HTTP_LOG(kSource, 0, "error:bad request target");
        return HTTP_ERR_SEND;
    }
    char szSend[HTTP_REQUEST_SIZE];
    int nHead = httpCommon::buildHttpRequest(method, proxy, url, extra, szSend);
    // Compared without adding: head plus a huge bodyLen would wrap past the
    // check and copy the body over the stack.
    if (nHead < 0 || bodyLen >= static_cast<int>(sizeof(szSend)) - nHead) {
        HTTP_LOG(kSource, 0, "error:request of more than %d bytes", HTTP_REQUEST_SIZE - 1);
        return HTTP_ERR_SEND;
    }
    if (request != nullptr)
        memcpy(request, szSend, static_cast<size_t>(nHead) + 1);

    const char* lpszConnect = bProxy ? proxy.host : lpszHost;
    int nConnectPort = bProxy ? proxy.port : url.port;
    int fd = httpCommon::connectStage(kSource, lpszConnect, nConnectPort, bProxy, t);
    if (fd < 0)
        return fd;
    logRequestHead(szSend);

    if (bodyLen > 0)
        memcpy(szSend + nHead, body, static_cast<size_t>(bodyLen));
    socketReader reader(&fd, t);
    chTimeout sendLimit(secondsToMs(t.recv > 0 ? t.recv : httpDefaultRecvSeconds()));
    if (reader->link().send(szSend, nHead + bodyLen, sendLimit) != nHead + bodyLen) {
        HTTP_LOG(kSource, 0, "error:send header");
        reader->end();
        return HTTP_ERR_SEND;
    }
    int status = httpCommon::readStatus(reader);
    if (status == HTTP_ERR_RECV)
        HTTP_LOG(kSource, 0, "no status line");
    else if (status == HTTP_ERR_STATUS)
        HTTP_LOG(kSource, 0, "bad status line");
    if (status < 0) {
        reader->end();
        return status;
    }
    if (keepOpen == 1 && sock != nullptr)
        *sock = fd;
    else
        reader->end();
    return status;
}

extern "C" PHONEBASE_API int http_respon_process(int status, const char* method, url_info url, char* request,
                                                 int wantLen, int* sock, http_timeout t, unsigned maxSize, char** data,
                                                 int* dataLen, int* contentLength, autop_err_info* err) {
    if (dataLen != nullptr)
        *dataLen = 0;
    if (data != nullptr)
        *data = nullptr;
    if (sock == nullptr || *sock < 0) {
        setError(err, "error while receiving data from http server");
        return HTTP_ERR_RECV;
    }
    if (method == nullptr)
        method = "GET";
    if (status == 200)
        return readHeadAndBody(sock, t, wantLen, maxSize, data, dataLen, contentLength, err);
    if (status == 401) {
        int newStatus = answerChallenge(method, url, request, sock, t, err);
        if (newStatus == 200) {
            HTTP_LOG(kSource, 2, "receive head(continue)");
            return readHeadAndBody(sock, t, wantLen, maxSize, data, dataLen, contentLength, err);
        }
        if (newStatus > 0)
            setError(err, "error while querying http server, error code=%d", newStatus);
        return newStatus;
    }
    setError(err, "error while querying http server, error code=%d", status);
    closeSock(sock);
    return HTTP_ERR_STATUS;
}

// ---------------------------------------------------------------------------
// Downloads

namespace {

// Parse, query and read the answer with wantLen body bytes. The socket is
// left in *pSock (-1 when closed); the caller frees *ppData.
int fetchToRam(const char* lpszUrl, http_proxy proxy, http_timeout t, unsigned maxSize, int wantLen, char** ppData,
               int* pnDataLen, int* pnContentLength, int* pSock, autop_err_info* err) {
    url_info url;
    int rc = http_parse_url(lpszUrl, &url, err);
    if (rc < 0)
        return rc;
    char szRequest[HTTP_REQUEST_SIZE];
    int status = http_query("GET", proxy, url, "", 1, nullptr, 0, t, pSock, szRequest);
    if (status < 0) {
        setError(err, "error while querying http server, error code=%d", status);
        rc = status;
    } else {
        rc = http_respon_process(status, "GET", url, szRequest, wantLen, pSock, t, maxSize, ppData, pnDataLen,
                                 pnContentLength, err);
    }
    url_info_free(&url);
    return rc == 200 || rc == 201 ? 0 : rc;
}

} // namespace

extern "C" PHONEBASE_API int http_recv_to_ram(const char* url, http_proxy proxy, http_timeout t, unsigned maxSize,
                                              char** data, int* len, autop_err_info* err) {
    char* pData = nullptr;
    int nDataLen = 0;
    int nContent = -1;
    int fd = -1;
    if (len != nullptr)
        *len = 0;
    int rc = fetchToRam(url, proxy, t, maxSize, -1, &pData, &nDataLen, &nContent, &fd, err);
    closeSock(&fd);
    // A body cut short is a failed download, not a smaller file.
    if (rc == 0 && nContent >= 0 && nDataLen != nContent) {
        HTTP_LOG(kSource, 0, "receive %d byte data of %d", nDataLen, nContent);
        setError(err, "error while receiving data from http server");
        rc = HTTP_ERR_RECV;
    }
    if (rc != 0) {
        free(pData);
        pData = nullptr;
        nDataLen = 0;
    }
    if (data != nullptr)
        *data = pData;
    else
        free(pData);
    if (len != nullptr)
        *len = nDataLen;
    return rc;
}

extern "C" PHONEBASE_API int http_recv_to_file(const char* url, http_proxy proxy, http_timeout t, unsigned maxSize,
                                               const char* path, autop_err_info* err) {
    return httpCommon::recvToFile(url, path, err, [&](char** ppData, int* pnLen) {
        return http_recv_to_ram(url, proxy, t, maxSize, ppData, pnLen, err);
    });
}

extern "C" PHONEBASE_API int http_recv_head(const char* url, http_proxy proxy, http_timeout t, unsigned maxSize,
                                            char* head, int* headLen, int* sock, int* contentLength,
                                            autop_err_info* err) {
    enum { HEAD_BYTES = 512 };
    char* pData = nullptr;
    int nDataLen = 0;
    int nContent = -1;
    int fd = -1;
    if (headLen != nullptr)
        *headLen = 0;
    if (sock != nullptr)
        *sock = -1;
    int rc = fetchToRam(url, proxy, t, maxSize, HEAD_BYTES, &pData, &nDataLen, &nContent, &fd, err);
    if (contentLength != nullptr)
        *contentLength = nContent;
    // With a known length the head must be whole; without one, a short
    // head means the server closed after it.
    int nExpected = nContent < HEAD_BYTES ? nContent : HEAD_BYTES;
    if (rc == 0 && nContent >= 0 && nDataLen < nExpected) {
        setError(err, "error while receiving data from http server");
        rc = HTTP_ERR_RECV;
    }
    if (rc == 0) {
        if (head != nullptr && nDataLen > 0)
            memcpy(head, pData, static_cast<size_t>(nDataLen));
        if (headLen != nullptr)
            *headLen = nDataLen;
    }
    free(pData);
    if (rc != 0 || nDataLen == nContent || (nContent < 0 && nDataLen < HEAD_BYTES))
        closeSock(&fd);
    if (sock != nullptr)
        *sock = fd;
    else
        closeSock(&fd);
    return rc;
}

extern "C" PHONEBASE_API int http_remain_to_ram(int sock, const char* head, int headLen, int total, char* out,
                                                http_timeout t, autop_err_info* err) {
    if (headLen < 0 || total < headLen || out == nullptr || (headLen > 0 && head == nullptr)) {
        setError(err, "file size error");
        closeSock(&sock);
        return HTTP_ERR_REMAIN;
    }
    if (headLen > 0)
        memcpy(out, head, static_cast<size_t>(headLen));
    int nMissing = total - headLen;
    int n = nMissing > 0 ? (sock >= 0 ? http_read_buffer(sock, t, out + headLen, nMissing) : 0) : 0;
    closeSock(&sock);
    if (n != nMissing) {
        setError(err, "error while receiving data from http server");
        return HTTP_ERR_REMAIN;
    }
    return total;
}

extern "C" PHONEBASE_API int httpDownloadToFile(const char* url, int timeoutMs, const char* path) {
    return netHttp::downloadToFile(url, timeoutMs, path, false);
}
