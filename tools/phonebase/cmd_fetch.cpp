// fetch URL [OUT]: downloads over HTTP or HTTPS through the library's own
// clients into a workstation file, with a progress bar when the server
// announces the size. The body is streamed, never held whole in memory.
//
// What the user sees: no password of the URL in any line; OUT is replaced
// only by a whole download (the bytes go to a temporary beside it first);
// the count printed is the count received.
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_client.h"
#include "https.h"
#include "kivFile.h"
#include "tool.h"

namespace {

const int kTimeoutSeconds = 30;
const int kBlock = 65536;

// The URL's password, as typed and as the parser decoded it; both are
// replaced in every line the command prints.
struct secretText {
    std::string sTyped;
    std::string sDecoded;

    explicit secretText(const std::string& url) {
        size_t nScheme = url.find("://");
        size_t nStart = nScheme == std::string::npos ? 0 : nScheme + 3;
        size_t nEnd = url.find_first_of("/?#", nStart);
        std::string sAuthority = url.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
        size_t nAt = sAuthority.rfind('@');
        if (nAt != std::string::npos) {
            size_t nColon = sAuthority.find(':');
            if (nColon < nAt)
                sTyped = sAuthority.substr(nColon + 1, nAt - nColon - 1);
        }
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
    url_info parsed;
    std::string name;
    if (http_parse_url(url.c_str(), &parsed, nullptr) == 0) {
        std::string target = parsed.filename;
        target = target.substr(0, target.find_first_of("?#"));
        size_t slash = target.rfind('/');
        name = slash == std::string::npos ? target : target.substr(slash + 1);
        url_info_free(&parsed);
    }
    return name.empty() || name == "." || name == ".." ? "index.html" : name;
}

// Where the body goes and how much of it arrived.
struct download {
    KIV_FileHelper::chFileStdio* pOut;
    long long nReceived = 0;
    bool bToClose = false; // no length announced: read until the server closed
};

// Copies `total` bytes (total < 0: until the reader gives nothing) from
// read into the output, with progress; "" on success.
template <typename ReadFn>
std::string copyBody(download& d, long long total, ReadFn read) {
    pbtool::Progress progress("fetch");
    std::string buffer(kBlock, '\0');
    while (total < 0 || d.nReceived < total) {
        int want = kBlock;
        if (total >= 0 && total - d.nReceived < want)
            want = static_cast<int>(total - d.nReceived);
        int n = read(&buffer[0], want);
        if (n < 0)
            return "the server stopped sending after " + std::to_string(d.nReceived) + " bytes";
        if (n == 0)
            break;
        if (d.pOut->Write(buffer.data(), 1, n) != n)
            return "cannot write the output file";
        d.nReceived += n;
        progress.update(d.nReceived, total);
    }
    progress.finish();
    if (total >= 0 && d.nReceived < total)
        return "the server sent " + std::to_string(d.nReceived) + " of " + std::to_string(total) + " bytes";
    return "";
}

// A read of what the socket has, waiting up to the limit: bytes, 0 when the
// server closed, -1 on a failure or when the limit ran out. The client's
// own reads cannot tell a close from a silent server.
int readToClose(int sock, char* buf, int n) {
    pollfd pfd = {sock, POLLIN, 0};
    for (;;) {
        int r = poll(&pfd, 1, kTimeoutSeconds * 1000);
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

std::string fetchHttp(const std::string& url, download& d) {
    http_timeout t = {kTimeoutSeconds, kTimeoutSeconds, kTimeoutSeconds};
    url_info parsed;
    autop_err_info err{};
    if (http_parse_url(url.c_str(), &parsed, &err) < 0)
        return "cannot parse the URL";
    http_proxy none{nullptr, 0};
    char request[HTTP_REQUEST_SIZE];
    int sock = -1;
    int status = http_query("GET", none, parsed, "", 1, nullptr, 0, t, &sock, request);
    std::string error;
    int total = -1;
    if (status < 0) {
        error = "request failed (" + std::to_string(status) + ")";
    } else {
        int rc = http_respon_process(status, "GET", parsed, request, 0, &sock, t, 0xFFFFFFFFu, nullptr, nullptr,
                                     &total, &err);
        if (rc != 0)
            error = err.code != 0 ? std::string(err.desc) : "answer " + std::to_string(rc);
    }
    if (error.empty() && sock < 0)
        error = "the server closed the connection";
    if (error.empty()) {
        // Without a length (or with a negative one) an HTTP/1.0 body runs
        // to the close; the library leaves it unread.
        d.bToClose = total < 0;
        if (d.bToClose)
            error = copyBody(d, -1, [&](char* buf, int n) { return readToClose(sock, buf, n); });
        else
            error = copyBody(d, total, [&](char* buf, int n) { return http_read_buffer(sock, t, buf, n); });
    }
    if (sock >= 0)
        close(sock);
    url_info_free(&parsed);
    return error;
}

// The TLS connection of one request, ended on every path.
struct tlsConnection {
    SSL* pSSL = nullptr;
    SSL_CTX* pCTX = nullptr;
    int nSock = -1;

    tlsConnection() = default;
    tlsConnection(const tlsConnection&) = delete;
    tlsConnection& operator=(const tlsConnection&) = delete;
    ~tlsConnection() {
        SSL_free(pSSL);
        SSL_CTX_free(pCTX);
        if (nSock >= 0)
            close(nSock);
    }
};

std::string fetchHttps(const std::string& url, download& d) {
    http_timeout t = {kTimeoutSeconds, kTimeoutSeconds, kTimeoutSeconds};
    http_proxy none{nullptr, 0};
    autop_err_info err{};
    tlsConnection c;
    if (https_connect_init(url.c_str(), none, nullptr, t, &c.pSSL, &c.pCTX, &c.nSock, &err) != 0)
        return err.code != 0 ? std::string(err.desc) : "cannot connect";
    int total = -1, dataLen = 0;
    char* data = nullptr;
    // The HTTPS client refuses an answer without a length (and ends the
    // connection itself), so the body always has a known size here.
    int rc = https_respon_process(url.c_str(), none, t, 0xFFFFFFFFu, &c.pSSL, &c.pCTX, &c.nSock, 0, &data, &dataLen,
                                  &total, &err);
    free(data);
    if (rc < 0)
        return err.code != 0 ? std::string(err.desc) : "answer " + std::to_string(rc);
    if (c.pSSL == nullptr || total < 0)
        return "the server closed the connection";
    return copyBody(d, total, [&](char* buf, int n) { return https_read_buffer(c.pSSL, c.nSock, buf, n); });
}

int cmdFetch(pbtool::Context& ctx) {
    if (ctx.args.empty() || ctx.args.size() > 2)
        return pbtool::usageError(ctx);
    const std::string& url = ctx.args[0];
    secretText secret(url);
    bool https = strncasecmp(url.c_str(), "https://", 8) == 0;
    if (!https && url.find("://") != std::string::npos && strncasecmp(url.c_str(), "http://", 7) != 0)
        return pbtool::fail("fetch speaks http:// and https:// only");
    std::string outPath = ctx.args.size() == 2 ? ctx.args[1] : defaultName(url);
    KIV_FileHelper::chFileStdio out;
    if (!out.Open(pbtool::libraryPath(outPath).c_str(), KIV_FileHelper::chFileStdio::modeWrite))
        return pbtool::fail("cannot create " + outPath);
    download d;
    d.pOut = &out;
    std::string error = https ? fetchHttps(url, d) : fetchHttp(url, d);
    if (!error.empty()) {
        out.Discard();
        return pbtool::fail(secret.mask(url + ": " + error));
    }
    if (!out.Close())
        return pbtool::fail("cannot write " + outPath);
    printf("saved %lld bytes to %s%s\n", d.nReceived, outPath.c_str(),
           d.bToClose ? " (the server announced no length: read until it closed)" : "");
    return 0;
}

} // namespace

PBTOOL_COMMAND(s_fetch, "fetch", "URL [OUT]", "download a file over http or https", cmdFetch);
