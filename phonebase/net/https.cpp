// The HTTPS client. What is where:
//   context and peer check      initialize_ctx, check_cert_chain
//   connection                  https_connect, ssl_init, endConnection
//   request                     https_head_generate, https_connect_init
//   TLS reads and writes        https_send, https_recv, https_read_line,
//                               https_get_return_code, https_read_buffer
//   answer                      https_respon_process (head, body, one 401)
//   downloads                   https_recv_head, https_remain_to_ram,
//                               https_recv_to_ram, https_recv_to_file,
//                               httpsDownloadToFile
// The certificate store is in https_certs.cpp.
//
// The TLS library reaches the network only through the transport seam
// (net/transport.h): every read and write of a connection, the handshake
// included, waits at most the connection's receive limit or the deadline
// of the call.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "crypto/tlsLibrary.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/http_common.h"
#include "net/http_exchange.h"
#include "net/https_internal.h"
#include "net/transport.h"
#include "kivBase.h"
#include "kivIni.h"

namespace {
// libssl and libcrypto, loaded at their first use (crypto/tlsLibrary.h).
const tlsLibrary::sslFunctions& tls() { return tlsLibrary::ssl(); }
} // namespace

const char* const kSource = "https";

using httpCommon::isCleanToken;
using httpCommon::secondsToMs;
using httpCommon::setError;
using httpCommon::urlHost;
using httpCommon::urlTarget;
using httpCommon::useProxy;

namespace {

const int kHeadBytes = 512;       // what https_recv_head delivers
const int kLoggedBodyBytes = 256; // of a body logged at level 3
const size_t kTlsReadBuffer = 64 * 1024;

bool isAddress(const char* lpszHost) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, lpszHost, buf) == 1 || inet_pton(AF_INET6, lpszHost, buf) == 1;
}

// The receive limit of a call: its own, else the client's default.
int receiveLimit(const http_timeout& t) {
    int n = t.recv > 0 ? t.recv : httpDefaultRecvSeconds();
    return n > 0 ? n : 1;
}

// The last error of the TLS library as text (the queue is emptied).
std::string tlsErrorText() {
    char szText[256] = "";
    unsigned long nCode = tls().ERR_get_error();
    if (nCode != 0)
        tls().ERR_error_string_n(nCode, szText, sizeof(szText));
    tls().ERR_clear_error();
    return szText;
}

// Every wait of a connection that names none of its own.
int connectionWaitMs(SSL* pSSL) {
    return netTransport::tlsDefaultWait(pSSL, secondsToMs(receiveLimit(http_timeout{0, 0, 0})));
}

// A TLS connection as the shared answer reader; end() ends the triple
// through the caller's variables.
class tlsReader {
public:
    tlsReader(SSL** ppSSL, SSL_CTX** ppCTX, int* pSock)
        : m_link(*ppSSL), m_reader(kSource, m_link, connectionWaitMs(*ppSSL), connectionWaitMs(*ppSSL),
                                   [ppSSL, ppCTX, pSock] { httpsInternal::endConnection(ppSSL, ppCTX, pSock); }) {}
    operator httpCommon::answerReader&() { return m_reader; }
    httpCommon::answerReader* operator->() { return &m_reader; }

private:
    netTransport::tlsTransport m_link;
    httpCommon::answerReader m_reader;
};

// Answers a 401 once on a new connection through the same proxy; the new
// status or a negative code (the connection left to the caller).
int answerChallenge(const char* lpszURL, http_proxy proxy, http_timeout t, SSL** ssl, SSL_CTX** ctx, int* sock,
                    autop_err_info* err) {
    url_info url;
    if (http_parse_url(lpszURL, &url, err) != 0)
        return HTTP_ERR_NOMEM;
    tlsReader reader(ssl, ctx, sock);
    int rc = httpCommon::answerChallenge(
        reader, url, "GET", true,
        [&](const char* lpszAuthorization) {
            httpsInternal::endConnection(ssl, ctx, sock);
            if (https_connect_init(lpszURL, proxy, lpszAuthorization, t, ssl, ctx, sock, err) != 0)
                return -1;
            return https_get_return_code(*ssl);
        },
        err);
    url_info_free(&url);
    return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// Connection ends and the stream's connection

namespace httpsInternal {

} // namespace httpsInternal

// ---------------------------------------------------------------------------
// Context and peer check

extern "C" PHONEBASE_API SSL_CTX* initialize_ctx(void) {
    HTTPS_LOG(2, "--SSL_library_init--");
    if (!tls().bLoaded) {
        HTTPS_LOG(0, "SSL_library_init error: %s\n", tls().why.c_str());
        return nullptr;
    }
    if (tls().OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        HTTPS_LOG(0, "SSL_library_init error\n");
        return nullptr;
    }
    SSL_CTX* ctx = tls().SSL_CTX_new(tls().TLS_client_method());
    if (ctx == nullptr) {
        HTTPS_LOG(0, "SSL_CTX_new error\n");
        return nullptr;
    }
    // Older protocol versions are broken; no server worth talking to needs them.
    tls().SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    std::string sFolder = httpsInternal::hostPath(HTTPS_CERT_DIR);
    if (sFolder.empty() || tls().SSL_CTX_load_verify_locations(ctx, nullptr, sFolder.c_str()) != 1) {
        HTTPS_LOG(0, "Couldn't read CA list");
        tls().SSL_CTX_free(ctx);
        return nullptr;
    }
    // The system's authorities too; a system without a store is no error.
    tls().SSL_CTX_set_default_verify_paths(ctx);
    tls().ERR_clear_error();
    tls().SSL_CTX_set_verify_depth(ctx, 10);
    // The generator seeds itself from the kernel; refuse to go on unseeded.
    if (tls().RAND_status() != 1) {
        HTTPS_LOG(0, "Couldn't load randomness");
        tls().SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

extern "C" PHONEBASE_API int check_cert_chain(SSL* ssl, const char* host) {
    // Absent or any value but an explicit 0 verifies: a missing or mistyped
    // setting must not leave the phone open to any peer.
    int nTrust = kivGetProfileInt(HTTPS_SETTING_FILE, "https", "TrustCertificates", 1);
    HTTPS_LOG(2, "nTrustCertificate = %d", nTrust);
    if (nTrust == 0) {
        HTTPS_LOG(0, "warning: TrustCertificates=0, the server certificate is not checked");
        char szWarning[320];
        snprintf(szWarning, sizeof(szWarning), "TrustCertificates=0: the certificate of %.255s is not checked",
                 host ? host : "");
        kivWarningMessage(false, kSource, __LINE__, szWarning);
        return 0;
    }
    if (ssl == nullptr || host == nullptr || host[0] == '\0' || !tls().bLoaded)
        return -1;
    long nVerify = tls().SSL_get_verify_result(ssl);
    if (nVerify != X509_V_OK) {
        HTTPS_LOG(0, "Certificate doesn't verify");
        HTTPS_LOG(0, "verify error %ld: %s", nVerify, tls().X509_verify_cert_error_string(nVerify));
        return -1;
    }
    X509* pPeer = tls().SSL_get1_peer_certificate(ssl);
    if (pPeer == nullptr) {
        HTTPS_LOG(0, "Certificate doesn't verify");
        return -1;
    }
    char szCommonName[256] = "";
    X509_NAME* pSubject = tls().X509_get_subject_name(pPeer);
    if (pSubject != nullptr)
        tls().X509_NAME_get_text_by_NID(pSubject, NID_commonName, szCommonName, sizeof(szCommonName));
    HTTPS_LOG(2, "%s=%s", szCommonName, host);
    // Subject alternative names first, then the common name; case ignored.
    bool bMatch = isAddress(host) ? tls().X509_check_ip_asc(pPeer, host, 0) == 1
                                  : tls().X509_check_host(pPeer, host, strlen(host), 0, nullptr) == 1;
    tls().X509_free(pPeer);
    if (!bMatch) {
        HTTPS_LOG(0, "Common name doesn't match host name");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Connection

extern "C" PHONEBASE_API int https_connect(url_info url, http_proxy proxy, http_timeout t) {
    bool bProxy = useProxy(proxy);
    const char* lpszHost = bProxy ? proxy.host : urlHost(url);
    int nPort = bProxy ? proxy.port : url.port;
    return httpCommon::connectStage(kSource, lpszHost, nPort, bProxy, t);
}

extern "C" PHONEBASE_API int ssl_init(url_info url, http_proxy proxy, http_timeout t, SSL_CTX** ctx, SSL** ssl,
                                      int* sock) {
    if (ctx == nullptr || ssl == nullptr || sock == nullptr)
        return -1;
    *ssl = nullptr;
    *sock = -1;
    *ctx = initialize_ctx();
    if (*ctx == nullptr)
        return -1;
    *sock = https_connect(url, proxy, t);
    if (*sock < 0) {
        *sock = -1;
        httpsInternal::endConnection(ssl, ctx, sock);
        return -1;
    }
    *ssl = tls().SSL_new(*ctx);
    if (*ssl == nullptr) {
        HTTPS_LOG(0, "unable to create an SSL structure");
        httpsInternal::endConnection(ssl, ctx, sock);
        return -1;
    }
    // The BIO leaves the socket to us: endConnection closes it.
    int nWaitMs = secondsToMs(receiveLimit(t));
    if (!netTransport::tlsBindDescriptor(*ssl, *sock, nWaitMs)) {
        HTTPS_LOG(0, "unable to create an SSL structure");
        httpsInternal::endConnection(ssl, ctx, sock);
        return -1;
    }
    // Read ahead into a buffer of several records: one receive call brings
    // a few 16 KiB records instead of two calls (header, body) for each.
    tls().SSL_set_read_ahead(*ssl, 1);
    tls().SSL_set_default_read_buffer_len(*ssl, kTlsReadBuffer);
    const char* lpszHost = urlHost(url);
    // Server name indication (RFC 6066) names hosts, never addresses.
    if (!isAddress(lpszHost))
        tls().SSL_set_tlsext_host_name(*ssl, lpszHost);
    netTransport::tlsTransport link(*ssl);
    if (!link.handshake(chTimeout(nWaitMs))) {
        HTTPS_LOG(0, "SSL connect error");
        std::string sError = tlsErrorText();
        if (!sError.empty())
            HTTPS_LOG(0, "%s", sError.c_str());
        httpsInternal::endConnection(ssl, ctx, sock);
        return -1;
    }
    if (check_cert_chain(*ssl, lpszHost) != 0) {
        httpsInternal::endConnection(ssl, ctx, sock);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Request

extern "C" PHONEBASE_API void https_head_generate(url_info url, http_proxy proxy, char* out) {
    if (out == nullptr)
        return;
    char szAgent[HTTP_USER_AGENT_SIZE] = "corvane";
    http_user_agent_update(szAgent);
    const char* lpszHost = urlHost(url);
    const char* lpszTarget = urlTarget(url);
    if (useProxy(proxy))
        snprintf(out, HTTPS_HEAD_SIZE,
                 "GET https://%.128s:%d%.256s HTTP/1.1\r\nUser-Agent: %s\r\nHost: %.255s\r\nAccept: */*\r\n\r\n",
                 lpszHost, url.port, lpszTarget, szAgent, lpszHost);
    else
        snprintf(out, HTTPS_HEAD_SIZE, "GET %.256s HTTP/1.1\r\nUser-Agent: %s\r\nHost: %.255s\r\nAccept: */*\r\n\r\n",
                 lpszTarget, szAgent, lpszHost);
    HTTPS_LOG(3, "query header:\n%s \n", out);
}

extern "C" PHONEBASE_API int https_connect_init(const char* urlText, http_proxy proxy, const char* extra,
                                                http_timeout t, SSL** ssl, SSL_CTX** ctx, int* sock,
                                                autop_err_info* err) {
    if (ssl == nullptr || ctx == nullptr || sock == nullptr)
        return 255;
    *ssl = nullptr;
    *ctx = nullptr;
    *sock = -1;
    url_info url;
    if (http_parse_url(urlText, &url, err) != 0)
        return 255;
    // Parts that would be cut or would split the request are refused before
    // anything goes on the network.
    std::string sRequest = httpCommon::buildHttpsRequest(url, proxy, extra);
    if (sRequest.empty()) {
        HTTPS_LOG(0, "error:bad request target");
        setError(err, "error while sending http request");
        url_info_free(&url);
        return 255;
    }
    if (ssl_init(url, proxy, t, ctx, ssl, sock) != 0) {
        setError(err, "ssl init fail");
        url_info_free(&url);
        return 255;
    }
    // The logged and printed heads leave the added lines out.
    char szHead[HTTPS_HEAD_SIZE];
    https_head_generate(url, proxy, szHead);
    url_info_free(&url);
    if (extra != nullptr && extra[0] != '\0')
        HTTPS_LOG(2, "add digest:\n%s--\n", szHead);
    HTTPS_LOG(2, "https_send{%s}\n", szHead);
    int nLength = static_cast<int>(sRequest.size());
    // Anything short of the whole head is a failed send.
    if (https_send(*ssl, *sock, sRequest.data(), nLength) != nLength) {
        setError(err, "error while sending http request");
        httpsInternal::endConnection(ssl, ctx, sock);
        return 255;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// TLS reads and writes

extern "C" PHONEBASE_API int https_send(SSL* ssl, int sock, const char* buf, int len) {
    (void)sock;
    if (ssl == nullptr || buf == nullptr || len < 0)
        return -1;
    if (len == 0)
        return 0;
    tls().ERR_clear_error();
    int n = tls().SSL_write(ssl, buf, len);
    if (n > 0)
        return n;
    int nError = tls().SSL_get_error(ssl, n);
    switch (nError) {
    case SSL_ERROR_SSL:
        HTTPS_LOG(0, "SSL_write() error: %s", tlsErrorText().c_str());
        return -1;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return 0;
    case SSL_ERROR_SYSCALL:
        HTTPS_LOG(0, "SSL_write() returned SYSCALL, errno = %d", errno);
        return -1;
    default:
        HTTPS_LOG(0, "SSL_write() return error %d", nError);
        return -1;
    }
}

extern "C" PHONEBASE_API int https_recv(SSL* ssl, char* buf, int len, int* retry) {
    if (retry != nullptr)
        *retry = 0;
    if (ssl == nullptr || buf == nullptr || len < 1)
        return -1;
    // One deadline for the whole call: a record whose bytes come one by one
    // must not hold it for as long as each keeps within the wait.
    netTransport::tlsTransport link(ssl);
    int n = link.receive(buf, len, chTimeout(netTransport::tlsDefaultWait(ssl, -1)));
    if (n >= 0) {
        if (n == 0)
            HTTPS_LOG(2, "no more data\n");
        return n;
    }
    if (n == SOCK_TIMEOUT) {
        // The connection's wait ran out (net/transport.h).
        if (retry != nullptr)
            *retry = 1;
        return -1;
    }
    int nErrno = errno;
    HTTPS_LOG(0, "SSL read: %s, errno %d", tlsErrorText().c_str(), nErrno);
    return -1;
}

extern "C" PHONEBASE_API int https_read_line(SSL* ssl, char* buf, int max) {
    if (buf == nullptr || max < 0)
        return 0;
    bool bEnded;
    tlsReader reader(&ssl, nullptr, nullptr);
    return httpCommon::readLine(reader, buf, max, &bEnded);
}

extern "C" PHONEBASE_API int https_get_return_code(SSL* ssl) {
    tlsReader reader(&ssl, nullptr, nullptr);
    return httpCommon::readStatus(reader);
}

extern "C" PHONEBASE_API int https_read_buffer(SSL* ssl, int sock, char* buf, int len) {
    (void)sock;
    if (ssl == nullptr || buf == nullptr || len < 1)
        return 0;
    tlsReader reader(&ssl, nullptr, nullptr);
    int nRead = reader->readBuffer(buf, len);
    if (reader->timedOut())
        HTTPS_LOG(0, "https recv timeout");
    return nRead;
}

// ---------------------------------------------------------------------------
// Answer

extern "C" PHONEBASE_API int https_respon_process(const char* urlText, http_proxy proxy, http_timeout t,
                                                  unsigned maxSize, SSL** ssl, SSL_CTX** ctx, int* sock, int wantLen,
                                                  char** data, int* dataLen, int* contentLength,
                                                  autop_err_info* err) {
    if (dataLen != nullptr)
        *dataLen = 0;
    if (data != nullptr)
        *data = nullptr;
    if (ssl == nullptr || *ssl == nullptr || ctx == nullptr || sock == nullptr) {
        setError(err, "error while receiving data from http server");
        return HTTP_ERR_RECV;
    }
    int nStatus = https_get_return_code(*ssl);
    if (nStatus < 0) {
        setError(err, "error while receiving data from http server");
        return nStatus;
    }
    if (nStatus == 401) {
        // A second answer other than 200 (a 401 for wrong credentials, say)
        // is a failure like any unexpected status below, never a result that
        // the callers could take for a received file.
        nStatus = answerChallenge(urlText, proxy, t, ssl, ctx, sock, err);
        if (nStatus < 0)
            return nStatus;
        if (nStatus == 200)
            HTTPS_LOG(2, "receive head(continue)\n");
    }
    if (nStatus == 200) {
        tlsReader reader(ssl, ctx, sock);
        return httpCommon::readHeadAndBody(reader, httpCommon::LENGTH_REQUIRED, maxSize, wantLen, data, dataLen,
                                           contentLength, err);
    }
    setError(err, "error while querying http server, error code=%d", nStatus);
    return HTTP_ERR_STATUS;
}

// ---------------------------------------------------------------------------
// Downloads

extern "C" PHONEBASE_API int https_recv_head(const char* urlText, http_proxy proxy, http_timeout t, unsigned maxSize,
                                             char* head, int* headLen, SSL** ssl, SSL_CTX** ctx, int* sock,
                                             int* contentLength, autop_err_info* err) {
    if (headLen != nullptr)
        *headLen = 0;
    if (https_connect_init(urlText, proxy, nullptr, t, ssl, ctx, sock, err) != 0)
        return -1;
    int nContent = 0;
    if (contentLength != nullptr)
        *contentLength = 0;
    char* pBody = nullptr;
    int nBody = 0;
    int rc = https_respon_process(urlText, proxy, t, maxSize, ssl, ctx, sock, kHeadBytes, &pBody, &nBody, &nContent,
                                  err);
    if (rc < 0) {
        free(pBody);
        httpsInternal::endConnection(ssl, ctx, sock);
        return -1;
    }
    if (head != nullptr && nBody > 0)
        memcpy(head, pBody, static_cast<size_t>(nBody));
    free(pBody);
    if (headLen != nullptr)
        *headLen = nBody;
    if (contentLength != nullptr)
        *contentLength = nContent;
    if (nBody >= nContent)
        httpsInternal::endConnection(ssl, ctx, sock);
    return 0;
}

extern "C" PHONEBASE_API int https_remain_to_ram(SSL* ssl, SSL_CTX* ctx, int sock, const char* head, int headLen,
                                                 int total, char* out, http_timeout t, autop_err_info* err) {
    (void)t; // the socket carries the receive limit it was opened with
    if (headLen < 0 || headLen > total || out == nullptr || (headLen > 0 && head == nullptr)) {
        setError(err, "file size error");
        return 0;
    }
    if (headLen > 0)
        memcpy(out, head, static_cast<size_t>(headLen));
    int nMissing = total - headLen;
    if (nMissing == 0)
        return headLen;
    int n = ssl != nullptr ? https_read_buffer(ssl, sock, out + headLen, nMissing) : 0;
    // The caller's variables go stale here.
    httpsInternal::endConnection(&ssl, &ctx, &sock);
    if (n != nMissing) {
        setError(err, "error while receiving data from http server");
        return HTTP_ERR_REMAIN;
    }
    return total;
}

extern "C" PHONEBASE_API int https_recv_to_ram(const char* urlText, http_proxy proxy, http_timeout t,
                                               unsigned maxSize, char** data, int* len, autop_err_info* err) {
    if (data != nullptr)
        *data = nullptr;
    if (len != nullptr)
        *len = 0;
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    int sock = -1;
    if (https_connect_init(urlText, proxy, nullptr, t, &ssl, &ctx, &sock, err) != 0)
        return -1;
    char* pBody = nullptr;
    int nBody = 0;
    int nContent = 0;
    int rc = https_respon_process(urlText, proxy, t, maxSize, &ssl, &ctx, &sock, -1, &pBody, &nBody, &nContent, err);
    httpsInternal::endConnection(&ssl, &ctx, &sock);
    if (rc < 0) {
        free(pBody);
        return -1;
    }
    // A body cut short is a failed download, not a smaller file.
    if (nBody != nContent) {
        setError(err, "receive %d byte data of %d\n", nBody, nContent);
        free(pBody);
        return HTTP_ERR_REMAIN;
    }
    HTTPS_LOG(2, "recv:%.*s", nBody < kLoggedBodyBytes ? nBody : kLoggedBodyBytes, pBody ? pBody : "");
    if (data != nullptr)
        *data = pBody;
    else
        free(pBody);
    if (len != nullptr)
        *len = nContent;
    return 0;
}

extern "C" PHONEBASE_API int https_recv_to_file(const char* urlText, http_proxy proxy, http_timeout t,
                                                unsigned maxSize, const char* path, autop_err_info* err) {
    return httpCommon::recvToFile(urlText, path, err, [&](char** ppData, int* pnLen) {
        return https_recv_to_ram(urlText, proxy, t, maxSize, ppData, pnLen, err);
    });
}

extern "C" PHONEBASE_API int httpsDownloadToFile(const char* urlText, int timeoutMs, const char* path) {
    return netHttp::downloadToFile(urlText, timeoutMs, path, true);
}
