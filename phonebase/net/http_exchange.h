// Private: one HTTP GET over the transport seam, for the streams, the file
// downloads and whoever needs more than the exported functions give (extra
// request headers such as a Range line; the status and the answer's
// headers). The request, the single answer to a 401, the head and the body
// are read by the same steps as the exported http_* and https_* functions
// (net/http_common.h).
//
// Limits: the connection, each wait and the request use the timeout given
// (the name-lookup, connect and receive limits are timeoutMs / 1000 s, as
// for the streams); the head must complete within the head limit and the
// body follows the moving rule of net/transport.h.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/http_common.h"
#include "net/transport.h"

class chSocketTCP;

namespace netHttp {

struct exchangeRequest {
    // Complete header lines ("Range: bytes=1024-\r\n"), sent with the request
    // and again with its 401 retry. Lines that would split the request fail
    // the open.
    std::string sHeaders;
    // A 206 answer is success as well as a 200.
    bool bPartialOk = false;
};

// Makes a fresh connection for the request (and one more for a 401 retry):
// the transport, or null with the failure traced.
typedef std::function<std::unique_ptr<netTransport::transport>()> connectFn;

// One GET. Not for two threads at once; close() or the destructor ends the
// connection.
class exchange {
public:
    // HTTP goes over pSocket when given (the caller's socket, which close()
    // closes), else over a socket of its own.
    explicit exchange(chSocketTCP* pSocket = nullptr);
    ~exchange();
    exchange(const exchange&) = delete;
    exchange& operator=(const exchange&) = delete;

    // Connects (TLS with the HTTPS client's checks when bTls), sends the GET
    // with the request's lines, answers one 401 with the URL's credentials
    // and reads the head. True for a 200 (or a 206 when allowed) whose head
    // passed the length rule (HTTPS needs a length; HTTP takes the body to
    // the close without one); on false nothing stays open.
    bool open(const char* lpszURL, int nTimeoutMs, bool bTls, const exchangeRequest& request = exchangeRequest());
    // The same over connections that connect makes (tests plug in scripted
    // transports); the request and length rule are those of HTTP, or of
    // HTTPS when bTls.
    bool openWith(const connectFn& connect, const char* lpszURL, int nTimeoutMs, bool bTls,
                  const exchangeRequest& request = exchangeRequest());

    // The final answer's status (after a 401 retry, the retry's); negative
    // (HTTP_ERR_*) when no status line came.
    int status() const { return m_nStatus; }
    // Headers of the accepted answer; names lower-case ("content-range",
    // "etag", "last-modified"). Null when absent.
    const char* header(const char* lpszLowerName) const { return m_head.find(lpszLowerName); }
    const httpCommon::answerHead& head() const { return m_head; }
    // The announced body length, -1 when none was announced.
    long long contentLength() const { return m_head.nContentLength; }

    // Up to nBytes of the body, within nWaitMs for the call (< 0: only the
    // moving rule): the count, 0 at the end of the body, on time-out or when
    // the transfer broke. Never reads past the announced length.
    int read(void* pBuffer, int nBytes, int nWaitMs);
    // fread meaning over read(): whole items; the bytes of a cut item wait
    // for the next call.
    int readItems(void* pBuffer, int nSize, int nCount, int nWaitMs);
    // The moving rule ended the transfer.
    bool broken() const { return m_guard.broken(); }
    // The whole announced body has been read (false when none was announced).
    bool complete() const { return m_nBodyLeft == 0; }
    void close();
    // Forgets the connection without ending it: an HTTP exchange on the
    // caller's socket leaves the body there (the head is read byte by byte,
    // so nothing of the body is held here).
    void release();

private:
    int fetch(const connectFn& connect, const url_info& url, bool bTls, const exchangeRequest& request, int nWaitMs);
    std::unique_ptr<netTransport::transport> connectTcp(const url_info& url, const http_timeout& t);
    std::unique_ptr<netTransport::transport> connectTls(const char* lpszURL, const http_timeout& t);

    chSocketTCP* m_pSocket;
    std::unique_ptr<chSocketTCP> m_pOwnSocket;
    std::unique_ptr<netTransport::transport> m_pLink;
    httpCommon::answerHead m_head;
    int m_nStatus = HTTP_ERR_RECV;
    long long m_nBodyLeft = 0; // -1: to the close
    netTransport::stallGuard m_guard;
    std::string m_sHeld; // the bytes of a cut item
};

// httpDownloadToFile and httpsDownloadToFile: the body to the phone path,
// replaced only when whole. 1 when the whole announced body (HTTP without a
// length: an empty file) was stored, else 0.
int downloadToFile(const char* lpszURL, int nTimeoutMs, const char* lpszPath, bool bTls);

} // namespace netHttp
