// Private: the answer reading that the HTTP and HTTPS clients share. Header
// lines, the head after a 200 with its Content-Length, and the one answer
// to a 401 are read here through an answerReader, which is a plain socket
// with a limit per wait in http_client.cpp and a TLS connection in
// https.cpp. Debug lines carry the reader's source name.
#pragma once

#include <functional>

#include "net/http_log.h"

namespace httpCommon {

// A head longer than this is refused: a server sending header lines without
// end must not keep the caller reading.
const int kMaxHeadBytes = 64 * 1024;

// Where the bytes of an answer come from. Does not own the connection; the
// client that made it ends it.
class answerReader {
public:
    explicit answerReader(const char* lpszSource) : m_lpszSource(lpszSource) {}
    virtual ~answerReader() = default;
    // One byte: 1 read, 0 nothing came within the limit, -1 closed or failed.
    virtual int readByte(char* pc) = 0;
    // Up to nBytes with the client's buffer read: the count.
    virtual int readBuffer(char* pBuffer, int nBytes) = 0;
    // Ends the connection (an answer that will not be read on).
    virtual void end() = 0;
    const char* source() const { return m_lpszSource; }

private:
    const char* m_lpszSource; // a literal; outlives the reader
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
int readHeadAndBody(answerReader& reader, lengthRule eRule, unsigned maxSize, int wantLen, char** data, int* dataLen,
                    int* contentLength, autop_err_info* err);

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

// httpDownloadToFile and httpsDownloadToFile after the head: copies the
// nContent announced bytes from reader to the phone path (mode "wb+") in
// blocks of 4096 bytes. False when the file cannot be opened, a read comes
// short or a write fails; a partial file is removed.
bool copyBodyToFile(answerReader& reader, const char* lpszPath, int nContent);

} // namespace httpCommon
