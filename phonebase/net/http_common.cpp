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
#include <sys/socket.h>
#include <unistd.h>

#include "http_auth.h"
#include "kivBase.h"
#include "kivFile.h"
#include "kivSocket.h"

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
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        HTTP_LOG(lpszSource, 0, "fail to create socket");
        return HTTP_ERR_SOCKET;
    }
    if (bProxy)
        HTTP_LOG(lpszSource, 2, "connect to proxy server %s:%d", lpszHost, nPort);
    if (connect_timeout(fd, reinterpret_cast<const sockaddr*>(&addr), t.connect) != 0) {
        HTTP_LOG(lpszSource, 0, "fail to connect");
        close(fd);
        return HTTP_ERR_CONNECT;
    }
    return fd;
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

int readHeadAndBody(answerReader& reader, lengthRule eRule, unsigned maxSize, int wantLen, char** data, int* dataLen,
                    int* contentLength, autop_err_info* err) {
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
    }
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

bool copyBodyToFile(answerReader& reader, const char* lpszPath, int nContent) {
    KIV_FileHelper::chFileStdio file;
    if (lpszPath == nullptr || !file.Open(lpszPath, KIV_FileHelper::chFileStdio::modeWrite))
        return false;
    // Reads stay 4096 bytes; the file gets them 64 KiB at a time.
    const int kBlock = 4096;
    const int kStage = 16 * kBlock;
    std::string stage(kStage, '\0');
    int nStaged = 0;
    int nLeft = nContent;
    bool bWriteOk = true;
    while (nLeft > 0 && bWriteOk) {
        kivTrace(4, "nLeftBytes = %d", nLeft);
        int nWant = nLeft < kBlock ? nLeft : kBlock;
        int nRead = reader.readBuffer(&stage[static_cast<size_t>(nStaged)], nWant);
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
        return false;
    }
    return file.Close();
}

} // namespace httpCommon
