// Private: the answer reading that the HTTP and HTTPS clients share. Header
// lines, the head after a 200 with its Content-Length, and the one answer
// to a 401 are read here through an answerReader, which is a plain socket
// with a limit per wait in http_client.cpp and a TLS connection in
// https.cpp. Debug lines carry the reader's source name.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_log.h"
#include "net/transport.h"

namespace httpCommon {

// A head longer than this is refused: a server sending header lines without
// end must not keep the caller reading.
const int kMaxHeadBytes = 64 * 1024;

// Where the bytes of an answer come from: a transport, with a limit per
// wait for single bytes (head lines) and one for buffer reads (bodies). The
// head limit runs from construction: a line that has not completed within
// it fails, whatever each wait allows. Buffer reads follow the moving rule
// (a transfer-wide guard when one is given, else one per call). Does not
// own the transport; end() runs the client's way of ending the connection.
class answerReader {
public:
    // A wait < 0 has no limit of its own (the head and moving rules still hold).
    answerReader(const char* lpszSource, netTransport::transport& link, int nByteWaitMs, int nBufferWaitMs,
                 std::function<void()> fnEnd = std::function<void()>());
    // One byte: 1 read, 0 nothing came within the wait, -1 closed, failed or
    // past the head limit.
    int readByte(char* pc);
    // Up to nBytes: the count; timedOut() tells whether a wait ran out.
    int readBuffer(char* pBuffer, int nBytes);
    bool timedOut() const { return m_bTimedOut; }
    // The transfer-wide moving rule of a stream (null: one per call).
    void useGuard(netTransport::stallGuard* pGuard) { m_pGuard = pGuard; }
    // Ends the connection (an answer that will not be read on).
    void end() {
        if (m_fnEnd)
            m_fnEnd();
    }
    const char* source() const { return m_lpszSource; }
    netTransport::transport& link() { return m_link; }

private:
    const char* m_lpszSource; // a literal; outlives the reader
    netTransport::transport& m_link;
    int m_nByteWaitMs;
    int m_nBufferWaitMs;
    std::function<void()> m_fnEnd;
    netTransport::transferLimits m_limits;
    chTimeout m_head;
    bool m_bHeadTraced = false;
    bool m_bTimedOut = false;
    netTransport::stallGuard* m_pGuard = nullptr;
};

// The head of an answer after its status line: the announced length (-1
// when none) and every header, names lower-cased, values without the
// blanks around them.
struct answerHead {
    long long nContentLength = -1;
    std::vector<std::pair<std::string, std::string>> headers;
    // The value of the first header of that (lower-case) name; null when none.
    const char* find(const char* lpszName) const;
};

// Writes code 511 and the formatted description into err.
void setError(autop_err_info* err, const char* lpszFormat, ...) __attribute__((format(printf, 2, 3)));

// A request-line or header token must not carry blanks or control
// characters: a CR or LF from a URL would split the request.
bool isCleanToken(const char* lpszText);

// One line of at most max bytes into buf (max + 1 bytes): CR skipped, LF
// ends it. The bytes consumed, 0 when the reader timed out, minus the count
// when it failed. *pbEnded tells whether the LF was reached.
int readLine(answerReader& reader, char* buf, int max, bool* pbEnded);

// One header line into buf (HTTP_LINE_MAX + 1 bytes); the rest of an
// over-long line is read and dropped. *pnHead counts the head so far, which
// may not pass kMaxHeadBytes. > 0 on success.
int readHeaderLine(answerReader& reader, char* buf, int* pnHead);

// The status of a status line ("HTTP/1.x nnn"); false when it is none.
bool parseStatusLine(const char* lpszLine, int* pnStatus);

// The connection stage of both clients: the name-lookup limit logged,
// resolve (-1), socket (-2), connect within t.connect (-3, closed), with
// the proxy logged when bProxy. The connected socket otherwise.
int connectStage(const char* lpszSource, const char* lpszHost, int nPort, bool bProxy, http_timeout t);

using netTransport::closeDescriptor;

// How an answer without a usable length is taken.
enum lengthRule {
    LENGTH_OPTIONAL, // content length -1, nothing read (HTTP/1.0: body until close)
    LENGTH_REQUIRED, // " No/Bad length in header", -9 (HTTPS keeps the connection alive)
};

// Reads the head after a 200 status line, then the wanted body bytes
// (wantLen, -1 for all announced) into a buffer owned by the caller (*data;
// null data: read and dropped with LENGTH_OPTIONAL, left unread with
// LENGTH_REQUIRED). Never reads past the announced length. 0 or a negative
// code with err written; a refused length ends the connection.
// pHead, when given, receives every header line.
int readHeadAndBody(answerReader& reader, lengthRule eRule, unsigned maxSize, int wantLen, char** data, int* dataLen,
                    int* contentLength, autop_err_info* err, answerHead* pHead = nullptr);

// The status line: the status, HTTP_ERR_RECV when none came,
// HTTP_ERR_STATUS when it is not one.
int readStatus(answerReader& reader);

// The request head of the HTTP client (HTTP/1.0) into out
// (HTTP_REQUEST_SIZE bytes), extra (complete header lines) before the empty
// line: its length, or -1 when a part would split the request or the head
// does not fit (nothing to send then).
int buildHttpRequest(const char* method, const http_proxy& proxy, const url_info& url, const char* extra, char* out);
// The request head of the HTTPS client (HTTP/1.1), extra before the empty
// line; "" when a part would split the request or be cut.
std::string buildHttpsRequest(const url_info& url, const http_proxy& proxy, const char* extra);

// Header lines a caller adds to a request: each "Name: value\r\n" with a
// clean name and no CR or LF inside the value.
bool isCleanHeaderLines(const char* lpszLines);

// Answers a 401 once: reads its head up to the challenge (each line printed
// to standard output when bEcho), builds the authorization line for method
// and the URL's target from the URL's credentials, and gives it to resend,
// which sends the request again and returns the new status. The result is
// that status, or a negative code with err written. The first connection is
// not ended here: resend does that, or the caller on failure.
int answerChallenge(answerReader& reader, const url_info& url, const char* method, bool bEcho,
                    const std::function<int(const char* lpszAuthorization)>& resend, autop_err_info* err);

// The file downloads of both clients.

// http_recv_to_file and https_recv_to_file: the target is path, or the URL's
// file name after its last "/"; fetchToRam (the client's *_recv_to_ram)
// gives the body, which is written with mode "wb". 0, a URL parse error, or
// 255 with err written; a failed write leaves no file behind.
int recvToFile(const char* lpszURL, const char* lpszPath, autop_err_info* err,
               const std::function<int(char** ppData, int* pnLen)>& fetchToRam);

// The request's URL parts for a log line or check.
inline bool useProxy(const http_proxy& proxy) {
    return proxy.host != nullptr && proxy.host[0] != '\0' && proxy.port != 0;
}
inline const char* urlHost(const url_info& url) {
    return url.host != nullptr && url.host[0] != '\0' ? url.host : "corvane";
}
inline const char* urlTarget(const url_info& url) {
    return url.filename != nullptr && url.filename[0] != '\0' ? url.filename : "/";
}
inline int secondsToMs(int nSeconds) {
    return nSeconds >= 2147483 ? 2147483647 : nSeconds * 1000;
}

} // namespace httpCommon
