// fetch [-o OUT|-o -] [-s] [--fail] [--cacert FILE] [-u USER:PASS] URL [OUT]:
// downloads over HTTP or HTTPS through the library's own clients, and
// file, ftp and tftp through its download manager, into a workstation file
// or stdout, with a progress bar on a terminal. The body is streamed,
// never held whole in memory.
//
// What the user sees: no password of the URL in any line; OUT is replaced
// only by a whole download (the bytes go to a temporary beside it first,
// which a Ctrl-C removes); the count printed is the count received; the
// exit status tells the kind of failure (kHelp).
#include <fcntl.h>
#include <sys/file.h>
#include <netdb.h>
#include "crypto/tlsLibrary.h"
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileStream.h"
#include "http_client.h"
#include "https.h"
#include "kivFile.h"
#include "net/urlMask.h"
#include "tool.h"

namespace {

// Each wait for the server (resolve, connect, every read): --timeout.
int s_nTimeoutSeconds = 30;
const int kBlock = 65536;

// Exit statuses: the numbers curl gives the same failures, so scripts
// written for one read the other.
enum {
    kExitFailed = 1,     // anything else
    kExitUsage = 2,
    kExitResolve = 6,    // the host name did not resolve
    kExitConnect = 7,    // the connection was refused or failed
    kExitPartial = 18,   // the body ended before its announced length
    kExitHttp = 22,      // the server answered an error status (400 and up)
    kExitWrite = 23,     // the output could not be written
    kExitTimeout = 28,   // no answer within the limit
    kExitTls = 35,       // the TLS handshake failed
    kExitCert = 60,      // the server's certificate is not trusted
    kExitRedirects = 47, // more redirects than kMaxRedirects
    kExitInterrupted = 130,
    kRedirected = -1,    // internal: follow d.sLocation
};
const int kMaxRedirects = 10;

// What failed, in words, and its exit status.
struct outcome {
    int nStatus = 0;
    std::string sText;
    outcome() = default;
    outcome(int nCode, std::string text) : nStatus(nCode), sText(std::move(text)) {}
    bool failed() const { return nStatus != 0; }
};

typedef std::chrono::steady_clock steadyClock;

double secondsSince(steadyClock::time_point t) {
    return std::chrono::duration<double>(steadyClock::now() - t).count();
}

// ---------------------------------------------------------------------------
// The output: a temporary beside OUT, renamed over it when the download is
// whole; or stdout. A signal removes the temporary before the tool ends.

char s_szTemp[PATH_MAX]; // the temporary while one exists, for the handler

void onSignal(int nSignal) {
    if (s_szTemp[0] != '\0')
        unlink(s_szTemp);
    signal(nSignal, SIG_DFL);
    raise(nSignal);
}

class output {
public:
    ~output() { discard(); }

    // "" on success, else why not.
    std::string open(const std::string& path) {
        m_sPath = path;
        if (path == "-") {
            m_nFd = STDOUT_FILENO;
            return "";
        }
        std::string sFolder = ".", sName = path;
        size_t nSlash = path.rfind('/');
        if (nSlash != std::string::npos) {
            sFolder = nSlash == 0 ? "/" : path.substr(0, nSlash);
            sName = path.substr(nSlash + 1);
        }
        if (sName.empty() || sName == "." || sName == "..")
            return "cannot write " + path + ": not a file name";
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return "cannot write " + path + ": it is a folder";
        std::string sTemp = sFolder + "/." + sName + "." + std::to_string(getpid()) + "-XXXXXX";
        if (sTemp.size() >= sizeof(s_szTemp))
            return "cannot write " + path + ": the name is too long";
        std::string sBuffer = sTemp;
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        m_nFd = mkstemp(&sBuffer[0]);
        int nError = errno;
        // Held from now to its rename: the phone's writers take a temporary
        // that nobody holds for a leftover.
        if (m_nFd >= 0)
            flock(m_nFd, LOCK_EX);
        if (m_nFd >= 0) {
            m_sTemp = sBuffer;
            memcpy(s_szTemp, sBuffer.c_str(), sBuffer.size() + 1);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (m_nFd < 0)
            return "cannot write " + path + ": " + strerror(nError);
        fchmod(m_nFd, 0644 & ~currentUmask());
        return "";
    }

    bool write(const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(m_nFd, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                m_nError = w < 0 ? errno : EIO;
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    // Replaces OUT with the temporary; "" on success.
    std::string commit() {
        if (m_sTemp.empty())
            return "";
        if (fsync(m_nFd) != 0 || rename(m_sTemp.c_str(), m_sPath.c_str()) != 0)
            return "cannot write " + m_sPath + ": " + strerror(errno);
        close(m_nFd);
        m_nFd = -1;
        forget();
        return "";
    }

    void discard() {
        if (m_sTemp.empty())
            return;
        if (m_nFd >= 0)
            close(m_nFd);
        m_nFd = -1;
        unlink(m_sTemp.c_str());
        forget();
    }

    std::string writeError() const {
        return "cannot write " + (toStdout() ? std::string("stdout") : m_sPath) + ": " + strerror(m_nError);
    }
    bool toStdout() const { return m_sPath == "-"; }

private:
    static mode_t currentUmask() {
        mode_t m = umask(022);
        umask(m);
        return m;
    }
    void forget() {
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        s_szTemp[0] = '\0';
        sigprocmask(SIG_SETMASK, &old, nullptr);
        m_sTemp.clear();
    }

    std::string m_sPath, m_sTemp;
    int m_nFd = -1;
    int m_nError = 0;
};

// The URL's password, as typed and as the parser decoded it; both are
// replaced in every line the command prints.
struct secretText {
    std::string sTyped;
    std::string sDecoded;

    explicit secretText(const std::string& url) {
        size_t nBegin = 0, nEnd = 0;
        if (urlMask::passwordSpan(url, nBegin, nEnd))
            sTyped = url.substr(nBegin, nEnd - nBegin);
        url_info parsed;
        if (http_parse_url(url.c_str(), &parsed, nullptr) == 0) {
            if (parsed.pswd != nullptr)
                sDecoded = parsed.pswd;
            url_info_free(&parsed);
        }
    }

    std::string mask(std::string text) const {
        for (const std::string* p : {&sTyped, &sDecoded}) {
            if (p->empty())
                continue;
            for (size_t i = text.find(*p); i != std::string::npos; i = text.find(*p, i + 3))
                text.replace(i, p->size(), "***");
        }
        return text;
    }
};

std::string defaultName(const std::string& url) {
    std::string target;
    size_t nScheme = url.find("://");
    size_t nPath = url.find('/', nScheme == std::string::npos ? 0 : nScheme + 3);
    if (nPath != std::string::npos)
        target = url.substr(nPath);
    target = target.substr(0, target.find_first_of("?#"));
    size_t slash = target.rfind('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return name.empty() || name == "." || name == ".." ? "index.html" : name;
}

// Where the body goes and how much of it arrived.
struct download {
    output* pOut = nullptr;
    bool bProgress = true;
    long long nReceived = 0;
    bool bToClose = false; // no length announced: read until the server closed
    steadyClock::time_point lastByte = steadyClock::now();
    bool bFollow = false;  // -L
    std::string sLocation; // where a redirect answer pointed
};

// A read that gave up: a timeout when nothing came for the whole limit.
outcome stopped(const download& d, const std::string& where) {
    if (secondsSince(d.lastByte) >= s_nTimeoutSeconds - 1)
        return {kExitTimeout, where + " sent nothing for " + std::to_string(s_nTimeoutSeconds) + " s after " +
                                  std::to_string(d.nReceived) + " bytes"};
    return {kExitPartial, where + " stopped sending after " + std::to_string(d.nReceived) + " bytes"};
}

// Copies `total` bytes (total < 0: until the reader gives nothing) from
// read into the output, with progress.
template <typename ReadFn>
outcome copyBody(download& d, long long total, ReadFn read) {
    pbtool::Progress progress(d.bProgress ? "fetch" : "");
    std::string buffer(kBlock, '\0');
    while (total < 0 || d.nReceived < total) {
        int want = kBlock;
        if (total >= 0 && total - d.nReceived < want)
            want = static_cast<int>(total - d.nReceived);
        int n = read(&buffer[0], want);
        if (n < 0)
            return stopped(d, "the server");
        if (n == 0)
            break;
        d.lastByte = steadyClock::now();
        if (!d.pOut->write(buffer.data(), static_cast<size_t>(n)))
            return {kExitWrite, d.pOut->writeError()};
        d.nReceived += n;
        if (d.bProgress)
            progress.update(d.nReceived, total);
    }
    progress.finish();
    if (total >= 0 && d.nReceived < total) {
        if (secondsSince(d.lastByte) >= s_nTimeoutSeconds - 1)
            return stopped(d, "the server");
        return {kExitPartial,
                "the server sent " + std::to_string(d.nReceived) + " of " + std::to_string(total) + " bytes"};
    }
    return {};
}

// A read of what the socket has, waiting up to the limit: bytes, 0 when the
// server closed, -1 on a failure or when the limit ran out. The client's
// own reads cannot tell a close from a silent server.
int readToClose(int sock, char* buf, int n) {
    pollfd pfd = {sock, POLLIN, 0};
    for (;;) {
        int r = poll(&pfd, 1, s_nTimeoutSeconds * 1000);
        if (r < 0 && errno == EINTR)
            continue;
        if (r != 1)
            return -1;
        ssize_t got = recv(sock, buf, static_cast<size_t>(n), 0);
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 ? -1 : static_cast<int>(got);
    }
}

std::string hostPort(const url_info& parsed) {
    return std::string(parsed.host != nullptr ? parsed.host : "") + ":" + std::to_string(parsed.port);
}

// Why a TCP connection to the URL's host failed, found by trying once more
// (only after the library's attempt failed, so a working server never sees
// it): the name, a refusal, or silence.
outcome connectFailure(const url_info& parsed) {
    std::string sWhere = hostPort(parsed);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    if (getaddrinfo(parsed.host, std::to_string(parsed.port).c_str(), &hints, &pList) != 0 || pList == nullptr)
        return {kExitResolve, "cannot resolve the host " + std::string(parsed.host ? parsed.host : "")};
    outcome result{kExitConnect, "cannot connect to " + sWhere};
    for (addrinfo* p = pList; p != nullptr; p = p->ai_next) {
        int fd = socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0)
            continue;
        int rc = connect(fd, p->ai_addr, p->ai_addrlen);
        int nError = rc == 0 ? 0 : errno;
        if (nError == EINPROGRESS) {
            pollfd pfd = {fd, POLLOUT, 0};
            if (poll(&pfd, 1, s_nTimeoutSeconds * 1000) != 1) {
                nError = ETIMEDOUT;
            } else {
                socklen_t n = sizeof(nError);
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &n);
            }
        }
        close(fd);
        if (nError == 0) {
            result = {kExitConnect, "the connection to " + sWhere + " failed"};
            break;
        }
        if (nError == ECONNREFUSED)
            result = {kExitConnect, "connection refused by " + sWhere};
        else if (nError == ETIMEDOUT)
            result = {kExitTimeout, "no answer from " + sWhere + " within " + std::to_string(s_nTimeoutSeconds) + " s"};
        else
            result = {kExitConnect, "cannot connect to " + sWhere + ": " + strerror(nError)};
    }
    freeaddrinfo(pList);
    return result;
}

// The status of an error answer as the clients describe it ("...error
// code=404"), or 0.
int answeredStatus(const char* lpszDesc) {
    const char* p = strstr(lpszDesc, "error code=");
    return p != nullptr ? atoi(p + strlen("error code=")) : 0;
}

outcome fromLibrary(const autop_err_info& err, const url_info& parsed) {
    int nStatus = answeredStatus(err.desc);
    if (nStatus >= 400)
        return {kExitHttp, "the server answered " + std::to_string(nStatus)};
    if (nStatus >= 300 && nStatus < 400)
        return {kExitFailed, "the server answered " + std::to_string(nStatus) + ", a redirect (-L follows it)"};
    if (err.code != 0 && strstr(err.desc, "receiv") != nullptr)
        return {kExitPartial, "the answer from " + hostPort(parsed) + " broke off"};
    if (err.code != 0 && strstr(err.desc, "length") != nullptr)
        return {kExitFailed, "the server announced no length (" + std::string(err.desc) + ")"};
    if (err.code != 0)
        return {kExitFailed, err.desc};
    return {kExitFailed, "the request failed"};
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The Location header of an answer whose status line was read; "" when none.
template <typename ReadLineFn>
std::string locationOf(ReadLineFn readLine) {
    char line[HTTP_LINE_MAX + 1];
    std::string location;
    for (int i = 0; i < 200; ++i) {
        int n = readLine(line, HTTP_LINE_MAX);
        if (n <= 0 || line[0] == '\0')
            break;
        if (strncasecmp(line, "Location:", 9) == 0) {
            location = line + 9;
            location.erase(0, location.find_first_not_of(" \t"));
            location.erase(location.find_last_not_of(" \t") + 1);
        }
    }
    return location;
}

// A Location resolved against the URL it answered. Credentials go along
// only to the same host and port: a redirect must not hand them elsewhere.
std::string resolvedLocation(const std::string& base, const std::string& location) {
    size_t nScheme = base.find("://");
    size_t nPath = base.find('/', nScheme + 3);
    std::string origin = base.substr(0, nPath);
    std::string target;
    if (location.find("://") != std::string::npos)
        target = location;
    else if (location.rfind("//", 0) == 0)
        target = base.substr(0, nScheme + 1) + location;
    else if (location[0] == '/')
        target = origin + location;
    else {
        std::string path = nPath == std::string::npos ? "/" : base.substr(nPath);
        path = path.substr(0, path.find_first_of("?#"));
        target = origin + path.substr(0, path.rfind('/') + 1) + location;
    }
    auto authority = [](const std::string& u) {
        size_t s = u.find("://");
        size_t e = u.find_first_of("/?#", s + 3);
        std::string a = u.substr(s + 3, e == std::string::npos ? std::string::npos : e - s - 3);
        size_t at = a.rfind('@');
        return at == std::string::npos ? a : a.substr(at + 1);
    };
    if (authority(target) != authority(base) || target.compare(0, nScheme, base, 0, nScheme) != 0) {
        size_t s = target.find("://");
        size_t e = target.find_first_of("/?#", s + 3);
        size_t at = target.rfind('@', e == std::string::npos ? std::string::npos : e);
        if (at != std::string::npos && at > s)
            target.erase(s + 3, at - s - 2);
    }
    return target;
}

outcome fetchHttp(const std::string& url, download& d) {
    http_timeout t = {s_nTimeoutSeconds, s_nTimeoutSeconds, s_nTimeoutSeconds};
    url_info parsed;
    autop_err_info err{};
    if (http_parse_url(url.c_str(), &parsed, &err) < 0)
        return {kExitUsage, "not a URL it can fetch"};
    http_proxy none{nullptr, 0};
    char request[HTTP_REQUEST_SIZE];
    int sock = -1;
    int status = http_query("GET", none, parsed, "", 1, nullptr, 0, t, &sock, request);
    outcome result;
    int total = -1;
    if (d.bFollow && isRedirect(status) && sock >= 0) {
        d.sLocation = locationOf([&](char* buf, int max) { return http_read_line(sock, buf, max, t); });
        close(sock);
        url_info_free(&parsed);
        return d.sLocation.empty() ? outcome{kExitFailed, "the server answered " + std::to_string(status) +
                                                              " without a Location"}
                                   : outcome{kRedirected, ""};
    }
    if (status == HTTP_ERR_RESOLVE || status == HTTP_ERR_CONNECT || status == HTTP_ERR_SOCKET) {
        result = connectFailure(parsed);
    } else if (status < 0) {
        result = {kExitFailed, "the request to " + hostPort(parsed) + " failed"};
    } else {
        int rc = http_respon_process(status, "GET", parsed, request, 0, &sock, t, 0xFFFFFFFFu, nullptr, nullptr,
                                     &total, &err);
        if (rc != 0)
            result = fromLibrary(err, parsed);
    }
    if (!result.failed() && sock < 0)
        result = {kExitPartial, "the server closed the connection"};
    if (!result.failed()) {
        // Without a length (or with a negative one) an HTTP/1.0 body runs
        // to the close; the library leaves it unread.
        d.bToClose = total < 0;
        if (d.bToClose)
            result = copyBody(d, -1, [&](char* buf, int n) { return readToClose(sock, buf, n); });
        else
            result = copyBody(d, total, [&](char* buf, int n) { return http_read_buffer(sock, t, buf, n); });
    }
    if (sock >= 0)
        close(sock);
    url_info_free(&parsed);
    return result;
}

// libssl, loaded by the first fetch of an https URL.
const tlsLibrary::sslFunctions& tls() { return tlsLibrary::ssl(); }

// The TLS connection of one request, ended on every path.
struct tlsConnection {
    SSL* pSSL = nullptr;
    SSL_CTX* pCTX = nullptr;
    int nSock = -1;

    tlsConnection() = default;
    tlsConnection(const tlsConnection&) = delete;
    tlsConnection& operator=(const tlsConnection&) = delete;
    ~tlsConnection() {
        tls().SSL_free(pSSL);
        tls().SSL_CTX_free(pCTX);
        if (nSock >= 0)
            close(nSock);
    }
};

// Why the client's TLS start failed: the connection itself, the handshake,
// or the certificate (a handshake that works without checking it).
outcome tlsFailure(const std::string& url) {
    if (!tls().bLoaded)
        return {kExitTls, "TLS is not available: " + tls().why};
    url_info parsed;
    if (http_parse_url(url.c_str(), &parsed, nullptr) != 0)
        return {kExitFailed, "not a URL it can fetch"};
    outcome result = connectFailure(parsed);
    if (result.sText.rfind("the connection to ", 0) == 0) {
        http_timeout t = {s_nTimeoutSeconds, s_nTimeoutSeconds, s_nTimeoutSeconds};
        http_proxy none{nullptr, 0};
        tlsConnection c;
        c.nSock = https_connect(parsed, none, t);
        c.pCTX = tls().SSL_CTX_new(tls().TLS_client_method());
        if (c.nSock >= 0 && c.pCTX != nullptr) {
            tls().SSL_CTX_set_min_proto_version(c.pCTX, TLS1_2_VERSION);
            c.pSSL = tls().SSL_new(c.pCTX);
            tls().SSL_set_fd(c.pSSL, c.nSock);
            tls().SSL_set_tlsext_host_name(c.pSSL, parsed.host);
            timeval tv = {s_nTimeoutSeconds, 0};
            setsockopt(c.nSock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            if (tls().SSL_connect(c.pSSL) == 1)
                result = {kExitCert, "the certificate of " + hostPort(parsed) +
                                         " is not trusted, or names another host (phonebase certs install CA.pem, or "
                                         "--cacert CA.pem)"};
            else
                result = {kExitTls, "the TLS handshake with " + hostPort(parsed) + " failed"};
        }
    }
    url_info_free(&parsed);
    return result;
}

outcome fetchHttps(const std::string& url, download& d) {
    http_timeout t = {s_nTimeoutSeconds, s_nTimeoutSeconds, s_nTimeoutSeconds};
    http_proxy none{nullptr, 0};
    autop_err_info err{};
    tlsConnection c;
    if (https_connect_init(url.c_str(), none, nullptr, t, &c.pSSL, &c.pCTX, &c.nSock, &err) != 0) {
        if (strstr(err.desc, "ssl init") != nullptr)
            return tlsFailure(url);
        return {kExitFailed, err.code != 0 ? std::string(err.desc) : "cannot connect"};
    }
    int total = -1, dataLen = 0;
    char* data = nullptr;
    // The HTTPS client refuses an answer without a length (and ends the
    // connection itself), so the body always has a known size here.
    int rc = https_respon_process(url.c_str(), none, t, 0xFFFFFFFFu, &c.pSSL, &c.pCTX, &c.nSock, 0, &data, &dataLen,
                                  &total, &err);
    free(data);
    if (rc < 0) {
        if (d.bFollow && isRedirect(answeredStatus(err.desc))) {
            // The client reads the head itself; ask once more and read it here.
            tlsConnection again;
            autop_err_info err2{};
            if (https_connect_init(url.c_str(), none, nullptr, t, &again.pSSL, &again.pCTX, &again.nSock, &err2) == 0 &&
                isRedirect(https_get_return_code(again.pSSL)))
                d.sLocation = locationOf([&](char* buf, int max) { return https_read_line(again.pSSL, buf, max); });
            return d.sLocation.empty() ? outcome{kExitFailed, "the server answered a redirect without a Location"}
                                       : outcome{kRedirected, ""};
        }
        url_info parsed;
        if (http_parse_url(url.c_str(), &parsed, nullptr) != 0)
            return {kExitFailed, err.desc};
        outcome result = fromLibrary(err, parsed);
        url_info_free(&parsed);
        return result;
    }
    if (c.pSSL == nullptr || total < 0)
        return {kExitPartial, "the server closed the connection"};
    return copyBody(d, total, [&](char* buf, int n) { return https_read_buffer(c.pSSL, c.nSock, buf, n); });
}

// file (a phone path), ftp and tftp: the download manager's streams, read
// to their end.
outcome fetchStream(const std::string& url, download& d) {
    urlInfo parsed(url.c_str());
    if (!parsed.IsValidURL() || !parsed.IsURLFile())
        return {kExitUsage, "not a URL of a file"};
    fileDownload manager;
    if (!manager.OpenDownloadStream(parsed) || manager.m_pCurrentStream == nullptr) {
        std::string scheme = static_cast<const char*>(parsed.m_strScheme);
        if (strcasecmp(scheme.c_str(), "file") == 0)
            return {kExitFailed, "cannot read " + std::string(static_cast<const char*>(parsed.m_strPath)) +
                                     " in the phone root"};
        return {kExitConnect, "cannot open the file on the server"};
    }
    pipeStream& stream = *manager.m_pCurrentStream;
    stream.SetReadTimeout(s_nTimeoutSeconds * 1000);
    outcome result = copyBody(d, -1, [&](char* buf, int n) { return stream.ReadStream(buf, 1, n); });
    manager.CloseDownloadStream();
    return result;
}

const char* const kHelp =
    "Schemes: http and https (the library's clients), file (a phone path under\n"
    "the root: file:///fw.rom), ftp and tftp (the download manager's streams).\n"
    "OUT defaults to the URL's file name in the current folder (index.html for\n"
    "none); -o - writes the body to stdout. OUT is replaced only by a whole\n"
    "download: the body goes to a temporary beside it, which a failure or a\n"
    "Ctrl-C removes. Without -s a progress bar shows on a terminal and a line\n"
    "says how many bytes were saved (on stderr with -o -).\n"
    "\n"
    "An HTTP error answer (400 and up) always fails and saves nothing, as\n"
    "curl --fail does; --fail is accepted for such scripts. -L follows up to\n"
    "10 redirects between http and https URLs (credentials only to the same\n"
    "host and port); without it a 3xx answer fails. -u USER:PASS sends\n"
    "credentials (as in the URL); a password is never printed (user:***@).\n"
    "--cacert FILE trusts the CA certificates in FILE in place of the system's\n"
    "CA store, for this run (the phone's store, phonebase certs install, always\n"
    "counts). --timeout SECONDS bounds each wait for the server: the name, the\n"
    "connection and every read (default 30).\n"
    "\n"
    "Exit status (curl's numbers):\n"
    "   0 saved            6 host not resolved     7 connection refused or failed\n"
    "   1 other failure   18 body cut short       22 HTTP error answer\n"
    "   2 wrong usage     23 cannot write OUT     28 timed out (--timeout)\n"
    "  35 TLS handshake failed  47 too many redirects   60 certificate not trusted\n"
    " 130 interrupted (the temporary is removed)\n";

// The URL with -u's credentials in its authority, percent-encoded.
std::string withCredentials(const std::string& url, const std::string& user) {
    size_t nScheme = url.find("://");
    if (nScheme == std::string::npos)
        return url;
    std::string enc;
    for (unsigned char c : user) {
        if (isalnum(c) || strchr("-._~:", c) != nullptr) {
            enc += static_cast<char>(c);
        } else {
            char sz[4];
            snprintf(sz, sizeof(sz), "%%%02X", c);
            enc += sz;
        }
    }
    // Only the first ':' separates user and password.
    size_t nColon = enc.find(':');
    for (size_t i = nColon == std::string::npos ? enc.size() : nColon + 1; i < enc.size(); ++i)
        if (enc[i] == ':')
            enc.replace(i, 1, "%3A");
    return url.substr(0, nScheme + 3) + enc + "@" + url.substr(nScheme + 3);
}

int cmdFetch(pbtool::Context& ctx) {
    std::string url, outPath, cacert, user;
    bool bSilent = false, bOutGiven = false, bFollow = false;
    std::vector<std::string> positional;
    const std::vector<std::string>& a = ctx.args;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--timeout") {
            char* end = nullptr;
            long n = i + 1 < a.size() ? strtol(a[i + 1].c_str(), &end, 10) : 0;
            if (end == nullptr || *end != '\0' || n < 1 || n > 3600)
                return pbtool::usageError(ctx);
            s_nTimeoutSeconds = static_cast<int>(n);
            ++i;
        } else if (a[i] == "-o" || a[i] == "--cacert" || a[i] == "-u") {
            if (i + 1 == a.size())
                return pbtool::usageError(ctx);
            std::string& target = a[i] == "-o" ? outPath : a[i] == "-u" ? user : cacert;
            target = a[++i];
            bOutGiven = bOutGiven || a[i - 1] == "-o";
        } else if (a[i] == "-s" || a[i] == "--silent") {
            bSilent = true;
        } else if (a[i] == "-L" || a[i] == "--location") {
            bFollow = true;
        } else if (a[i] == "--fail" || a[i] == "-f") {
            // always so
        } else if (a[i].size() > 1 && a[i][0] == '-') {
            return pbtool::usageError(ctx);
        } else {
            positional.push_back(a[i]);
        }
    }
    if (positional.empty() || positional.size() > 2 || (bOutGiven && positional.size() == 2))
        return pbtool::usageError(ctx);
    url = positional[0];
    if (positional.size() == 2)
        outPath = positional[1];
    if (!user.empty())
        url = withCredentials(url, user);
    secretText secret(url);
    std::string scheme = url.find("://") == std::string::npos ? "" : url.substr(0, url.find("://"));
    for (char& c : scheme)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    bool https = scheme == "https";
    if (scheme != "http" && scheme != "https" && scheme != "file" && scheme != "ftp" && scheme != "tftp") {
        fprintf(stderr, "phonebase: fetch speaks http, https, file, ftp and tftp URLs, not '%s'\n",
                secret.mask(urlMask::maskedURL(url)).c_str());
        return kExitUsage;
    }
    if (!cacert.empty()) {
        if (std::string sError = pbtool::unreadableFile(cacert); !sError.empty())
            return pbtool::fail(sError);
        char szReal[PATH_MAX];
        if (realpath(cacert.c_str(), szReal) != nullptr)
            setenv("SSL_CERT_FILE", szReal, 1);
    }
    if (outPath.empty())
        outPath = defaultName(url);

    output out;
    std::string sError = out.open(outPath);
    if (!sError.empty())
        return pbtool::fail(sError), kExitWrite;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(nSignal, &sa, nullptr);
    // A reader that went away is a write error (23), not a silent death.
    signal(SIGPIPE, SIG_IGN);

    download d;
    d.pOut = &out;
    d.bProgress = !bSilent && pbtool::verbosity() >= 0;
    d.bFollow = bFollow;
    outcome result;
    std::string current = url;
    for (int nRedirects = 0;; ++nRedirects) {
        result = https ? fetchHttps(current, d) : scheme == "http" ? fetchHttp(current, d) : fetchStream(current, d);
        if (result.nStatus != kRedirected)
            break;
        if (nRedirects == kMaxRedirects) {
            result = {kExitRedirects, "more than " + std::to_string(kMaxRedirects) + " redirects"};
            break;
        }
        current = resolvedLocation(current, d.sLocation);
        d.sLocation.clear();
        std::string next = current.substr(0, current.find("://"));
        for (char& c : next)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (next != "http" && next != "https") {
            result = {kExitFailed, "a redirect to " + secret.mask(urlMask::maskedURL(current)) + ", which fetch does not follow"};
            break;
        }
        https = next == "https";
        scheme = next;
    }
    if (!result.failed()) {
        sError = out.commit();
        if (!sError.empty())
            result = {kExitWrite, sError};
    }
    if (result.failed()) {
        out.discard();
        fprintf(stderr, "phonebase: %s\n", secret.mask(urlMask::maskedURL(url) + ": " + result.sText).c_str());
        return result.nStatus;
    }
    if (!bSilent && pbtool::verbosity() >= 0)
        fprintf(out.toStdout() ? stderr : stdout, "saved %lld bytes to %s%s\n", d.nReceived,
                out.toStdout() ? "stdout" : outPath.c_str(),
                d.bToClose ? " (the server announced no length: read until it closed)" : "");
    return 0;
}

} // namespace

PBTOOL_COMMAND(s_fetch, "fetch",
               "[-o OUT|-o -] [-s] [-L] [--fail] [--cacert FILE] [-u USER:PASS] [--timeout SECONDS] URL [OUT]",
               "download a file over http, https, ftp, tftp or file", cmdFetch, nullptr, kHelp);
