// The HTTP client against scripted loopback servers (the answers real
// servers will not give) and local fixtures: URL parsing, the bounded
// readers, the request bytes on the wire, the identity texts and the log.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "../phonebase/http_log.h"
#include "httpPeers.h"
#include "http_client.h"
#include "phoneRoot.h"
#include "traceCapture.h"
#include "writeFault.h"

namespace {

// Collects the client's syslog lines while it lives.
struct SyslogCapture {
    SyslogCapture() { httpLogSetSink(&SyslogCapture::sink, this); }
    ~SyslogCapture() { httpLogSetSink(nullptr, nullptr); }
    std::string all() {
        std::lock_guard<std::mutex> g(mutex);
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }
    std::vector<std::string> lines;
    std::vector<int> priorities;
    std::mutex mutex;

private:
    static void sink(void* ctx, int priority, const char* line) {
        auto* self = static_cast<SyslogCapture*>(ctx);
        std::lock_guard<std::mutex> g(self->mutex);
        self->lines.push_back(line);
        self->priorities.push_back(priority);
    }
};

struct DebugLevel {
    explicit DebugLevel(int level) : saved(APDebugLevel) { APDebugLevel = level; }
    ~DebugLevel() { APDebugLevel = saved; }
    int saved;
};

http_timeout limits(int seconds) {
    return http_timeout{seconds, seconds, seconds};
}

http_proxy noProxy() {
    return http_proxy{nullptr, 0};
}

struct SocketPair {
    SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void send(const std::string& s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), write(fd[1], s.data(), s.size())); }
    void closeWriter() {
        close(fd[1]);
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

std::string baseUrl(const ScriptPeer& peer) {
    return "http://127.0.0.1:" + std::to_string(peer.port());
}

#define START_SCRIPT(peer, mode, ...)                                                \
    ScriptPeer peer;                                                                 \
    if (peerBinary("python3").empty())                                               \
        GTEST_SKIP() << "python3 not installed";                                     \
    ASSERT_TRUE(peer.start("http_misbehave", {mode, ##__VA_ARGS__})) << peer.error()

} // namespace

// ---------------------------------------------------------------------------
// URL parsers

TEST(HttpParseUrl, FillsRecordFromUrlRecord) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        int port;
        const char* usr;
        const char* pswd;
        const char* filename;
    } cases[] = {
        {"http://10.0.0.1/cfg/a.cfg", "http", "10.0.0.1", 80, "", "", "/cfg/a.cfg"},
        {"10.0.0.1/x", "http", "10.0.0.1", 80, "", "", "/x"},
        {"http://u:p@host:8080/p?q=1#frag", "http", "host", 8080, "u", "p", "/p?q=1#frag"},
        {"https://host/f", "https", "host", 443, "", "", "/f"},
        {"http://host", "http", "host", 80, "", "", ""},
        // a longer scheme is cut to the record's 11 characters
        {"abcdefghijklmnop://h/", "abcdefghijk", "h", 65535, "", "", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        url_info u;
        autop_err_info err{};
        ASSERT_EQ(0, http_parse_url(c.url, &u, &err));
        EXPECT_STREQ(c.scheme, u.scheme);
        EXPECT_STREQ(c.host, u.host);
        EXPECT_EQ(c.port, u.port);
        EXPECT_STREQ(c.usr, u.usr);
        EXPECT_STREQ(c.pswd, u.pswd);
        EXPECT_STREQ(c.filename, u.filename);
        url_info_free(&u);
        EXPECT_EQ(nullptr, u.host);
        EXPECT_EQ(80, u.port);
    }
}

TEST(HttpParseUrl, PathlessUrlDoesNotInheritPreviousPath) {
    url_info u;
    ASSERT_EQ(0, http_parse_url("http://a/old/path?x", &u, nullptr));
    url_info_free(&u);
    ASSERT_EQ(0, http_parse_url("http://b", &u, nullptr));
    EXPECT_STREQ("", u.filename);
    url_info_free(&u);
}

TEST(HttpParseUrlC, StrictForms) {
    struct Case {
        const char* url;
        int result;
        const char* host;
        int port;
        const char* usr;
        const char* pswd;
        const char* filename;
        const char* desc;
    } cases[] = {
        {"HTTP://Host/a", 0, "Host", 80, nullptr, nullptr, "/a", ""},
        {"https://h", 0, "h", 443, nullptr, nullptr, "", ""},
        {"http://u:pw@h:81/x/y", 0, "h", 81, "u", "pw", "/x/y", ""},
        {"http://u@h/x", 0, "h", 80, "u", nullptr, "/x", ""},
        {"http://h:81junk/x", 0, "h", 81, nullptr, nullptr, "/x", ""},
        {"ftp://h/x", -12, nullptr, 80, nullptr, nullptr, nullptr, "invalid url (must start with 'http://')"},
        {"h/x", -12, nullptr, 80, nullptr, nullptr, nullptr, "invalid url (must start with 'http://')"},
        {"http://h:abc/x", -13, nullptr, 80, nullptr, nullptr, nullptr, "invalid port in url"},
        // would wrap to another port
        {"http://h:65616/x", -13, nullptr, 80, nullptr, nullptr, nullptr, "invalid port in url"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        url_info u;
        autop_err_info err{};
        ASSERT_EQ(c.result, http_parse_url_c(c.url, &u, &err));
        EXPECT_STREQ(c.desc, err.desc);
        if (c.result != 0) {
            EXPECT_EQ(511, err.code);
            EXPECT_EQ(nullptr, u.host);
            continue;
        }
        EXPECT_STREQ(c.host, u.host);
        EXPECT_EQ(c.port, u.port);
        if (c.usr)
            EXPECT_STREQ(c.usr, u.usr);
        else
            EXPECT_EQ(nullptr, u.usr);
        if (c.pswd)
            EXPECT_STREQ(c.pswd, u.pswd);
        else
            EXPECT_EQ(nullptr, u.pswd);
        EXPECT_STREQ(c.filename, u.filename);
        url_info_free(&u);
    }
}

// ---------------------------------------------------------------------------
// Bounded readers

TEST(HttpReadLine, CountsCrLfStoresText) {
    SocketPair sp;
    sp.send("abc\r\nsecond\n");
    char buf[512];
    EXPECT_EQ(5, http_read_line(sp.fd[0], buf, 511, limits(1)));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(7, http_read_line(sp.fd[0], buf, 511, limits(1)));
    EXPECT_STREQ("second", buf);
    // nothing waiting and a zero limit: gives up at once
    EXPECT_EQ(0, http_read_line(sp.fd[0], buf, 511, limits(0)));
    sp.send("ab");
    sp.closeWriter();
    EXPECT_EQ(-2, http_read_line(sp.fd[0], buf, 511, limits(1)));
    EXPECT_STREQ("ab", buf);
}

TEST(HttpReadLine, StopsAtMax) {
    SocketPair sp;
    sp.send(std::string(600, 'x') + "\n");
    char buf[512];
    EXPECT_EQ(511, http_read_line(sp.fd[0], buf, 511, limits(1)));
    EXPECT_EQ(511u, strlen(buf));
}

TEST(HttpReadBuffer, ReadsAllOrShortAtCloseOrZeroOnTimeout) {
    {
        SocketPair sp;
        sp.send("0123456789");
        char buf[10];
        EXPECT_EQ(10, http_read_buffer(sp.fd[0], limits(1), buf, 10));
        EXPECT_EQ(0, memcmp(buf, "0123456789", 10));
    }
    {
        SocketPair sp;
        sp.send("0123");
        sp.closeWriter();
        char buf[10];
        EXPECT_EQ(4, http_read_buffer(sp.fd[0], limits(1), buf, 10));
    }
    {
        // a zero limit falls back to the default one
        SocketPair sp;
        SyslogCapture log;
        http_set_timeout(1);
        char buf[10];
        EXPECT_EQ(0, http_read_buffer(sp.fd[0], limits(0), buf, 10));
        http_set_timeout(20);
        EXPECT_NE(std::string::npos, log.all().find("http recv timeout:1"));
    }
}

// ---------------------------------------------------------------------------
// Error record and log levels

TEST(HttpError, RecordAndLevels) {
    SyslogCapture log;
    DebugLevel level(5);
    autop_err_info err{};
    autop_err(511, "some failure", &err);
    EXPECT_EQ(511, err.code);
    EXPECT_STREQ("some failure", err.desc);
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ(7, log.priorities[0]); // LOG_DEBUG
    EXPECT_TRUE(std::regex_match(log.lines[0], std::regex(R"(error\(\d+\): Errcode=0x01ff, desc:some failure \n)")))
        << log.lines[0];

    // a description longer than the record is cut, NUL-terminated
    autop_err(511, std::string(300, 'd').c_str(), &err);
    EXPECT_EQ(99u, strlen(err.desc));

    set_debug_level(6);
    EXPECT_EQ(5, APDebugLevel);
    set_debug_level(3);
    EXPECT_EQ(3, APDebugLevel);
    set_debug_level(0);
    EXPECT_EQ(0, APDebugLevel);
    log.lines.clear();
    autop_err(511, "quiet", &err);
    EXPECT_TRUE(log.lines.empty());
}

TEST(HttpError, AuthorizationLinesNeverLogged) {
    START_SCRIPT(peer, "echo");
    SyslogCapture log;
    DebugLevel level(5);
    url_info u;
    ASSERT_EQ(0, http_parse_url((baseUrl(peer) + "/x").c_str(), &u, nullptr));
    int sock = -1;
    char request[HTTP_REQUEST_SIZE];
    EXPECT_EQ(200, http_query("GET", noProxy(), u, "Authorization: Basic c2VjcmV0LXB3\r\nX-Other: 1\r\n", 0, nullptr,
                              0, limits(5), &sock, request));
    url_info_free(&u);
    std::string all = log.all();
    EXPECT_NE(std::string::npos, all.find("query header:")) << all;
    EXPECT_NE(std::string::npos, all.find("X-Other: 1"));
    EXPECT_EQ(std::string::npos, all.find("c2VjcmV0LXB3"));
}

// ---------------------------------------------------------------------------
// Configuration and identity

TEST(HttpDns, CountsNameservers) {
    PhoneRoot root;
    int retries = 0, perTry = 0;
    root.write("/etc/resolv.conf", "nameserver 1.1.1.1\nnameserver 8.8.8.8\n# x\nnameserver 9.9.9.9\n");
    EXPECT_EQ(0, dns_parse_timeout(12, &retries, &perTry));
    EXPECT_EQ(2, retries);
    EXPECT_EQ(2, perTry);
    // no file: one server
    PhoneRoot empty;
    EXPECT_EQ(0, dns_parse_timeout(12, &retries, &perTry));
    EXPECT_EQ(6, perTry);
}

TEST(HttpMac, FromAvalancheEnv) {
    PhoneRoot root;
    char buf[18];
    EXPECT_EQ(255, corvane_mac_rd_from_path(buf));
    EXPECT_STREQ("00:00:00:00:00:00", buf);
    EXPECT_EQ(255, corvane_mac_rd_from_path(nullptr));

    root.write("/proc/avalanche/env", "BOOTCFG x\nHWA_ESWITCH\t00:1A:2b:3C:4d:5E\nHWA_ESWITCH 11:11:11:11:11:11\n");
    EXPECT_EQ(0, corvane_mac_rd_from_path(buf));
    EXPECT_STREQ("00:1a:2b:3c:4d:5e", buf);

    root.write("/proc/avalanche/env", "HWA_ESWITCH not-a-mac\n");
    EXPECT_EQ(255, corvane_mac_rd_from_path(buf));
    EXPECT_STREQ("00:00:00:00:00:00", buf);

    root.write("/proc/avalanche/env", "OTHER 1\n");
    EXPECT_EQ(255, corvane_mac_rd_from_path(buf));
    EXPECT_STREQ("00:00:00:00:00:00", buf);

    // whatever source answers, the form is the lower-case colon form
    corvane_mac_rd(buf);
    EXPECT_TRUE(std::regex_match(buf, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << buf;
}

TEST(HttpUserAgent, FromSettingsThenFactoryThenDefaults) {
    PhoneRoot root;
    char ua[HTTP_USER_AGENT_SIZE];
    http_user_agent_update(ua);
    EXPECT_TRUE(std::regex_match(ua, std::regex("Corvane DPH-Q40 1\\.0\\.0\\.1 ([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << ua;

    root.write("/corvane/factory/Setting/Setting.cfg", "[http]\nUseragent=FactoryUA\n[PhoneSetting]\nProductName=F1\n");
    root.write("/corvane/config/Setting/update.cfg", "[NEW_VER]\n06=2.3.4.5\n");
    http_user_agent_update(ua);
    EXPECT_EQ(0, strncmp(ua, "FactoryUA F1 2.3.4.5 ", 21)) << ua;

    root.write("/corvane/config/Setting/Setting.cfg",
               "[http]\nUseragent=" + std::string(150, 'U') + "\n[PhoneSetting]\nProductName=P2\n");
    http_user_agent_update(ua);
    EXPECT_EQ(99u, strlen(ua)); // cut to the buffer, never past it
    EXPECT_EQ(std::string(99, 'U'), ua);
    http_user_agent_update(nullptr);
}

// ---------------------------------------------------------------------------
// Requests on the wire (scripted echo server)

TEST(HttpQuery, RequestBytesOnTheWire) {
    PhoneRoot root;
    root.write("/corvane/config/Setting/Setting.cfg", "[http]\nUseragent=UA\n[PhoneSetting]\nProductName=P\n");
    START_SCRIPT(peer, "echo");
    char* data = nullptr;
    int len = 0;
    autop_err_info err{};
    // no path: "/" is requested
    ASSERT_EQ(0, http_recv_to_ram(baseUrl(peer).c_str(), noProxy(), limits(5), 0xFFFFFFFFu, &data, &len, &err))
        << err.desc;
    std::string head(data, static_cast<size_t>(len));
    free(data);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(head, m,
                                 std::regex("GET / HTTP/1\\.0\r\nHost: 127\\.0\\.0\\.1\r\n"
                                            "User-Agent: UA P 1\\.0\\.0\\.1 ([0-9a-f]{2}:){5}[0-9a-f]{2}\r\n\r\n")))
        << head;
}

TEST(HttpQuery, ExtraLinesBodyAndKeepOpen) {
    START_SCRIPT(peer, "echo");
    url_info u;
    ASSERT_EQ(0, http_parse_url((baseUrl(peer) + "/post").c_str(), &u, nullptr));
    char request[HTTP_REQUEST_SIZE];
    int sock = 0;
    int status = http_query("POST", noProxy(), u, "X-One: 1\r\n", 1, "k=v", 3, limits(5), &sock, request);
    EXPECT_EQ(200, status);
    ASSERT_GE(sock, 0);
    EXPECT_NE(nullptr, strstr(request, "POST /post HTTP/1.0\r\n"));
    EXPECT_NE(nullptr, strstr(request, "X-One: 1\r\n\r\n"));
    char* data = nullptr;
    int dataLen = 0, contentLength = 0;
    autop_err_info err{};
    EXPECT_EQ(0, http_respon_process(200, "POST", u, request, -1, &sock, limits(5), 0xFFFFFFFFu, &data, &dataLen,
                                     &contentLength, &err));
    EXPECT_EQ(contentLength, dataLen);
    close(sock);
    free(data);

    // keepOpen other than 1: closed, -1
    status = http_query("GET", noProxy(), u, "", 0, nullptr, 0, limits(5), &sock, request);
    EXPECT_EQ(200, status);
    EXPECT_EQ(-1, sock);
    url_info_free(&u);
}

TEST(HttpQuery, ProxyRequestLineOnlyWithHostAndPort) {
    START_SCRIPT(proxy, "echo");
    url_info u;
    ASSERT_EQ(0, http_parse_url("http://origin.invalid:8080/a/b?q=1", &u, nullptr));
    std::string proxyHost = "127.0.0.1";
    http_proxy p{&proxyHost[0], static_cast<uint16_t>(proxy.port())};
    char request[HTTP_REQUEST_SIZE];
    int sock = -1;
    EXPECT_EQ(200, http_query("GET", p, u, "", 0, nullptr, 0, limits(5), &sock, request));
    EXPECT_EQ(0, strncmp(request, "GET http://origin.invalid:8080/a/b?q=1 HTTP/1.0\r\nHost: origin.invalid\r\n", 69))
        << request;

    // a port without host, or a host without port: no proxy (and the origin
    // name does not resolve)
    http_proxy portOnly{nullptr, static_cast<uint16_t>(proxy.port())};
    EXPECT_EQ(-1, http_query("GET", portOnly, u, "", 0, nullptr, 0, limits(5), &sock, request));
    http_proxy hostOnly{&proxyHost[0], 0};
    EXPECT_EQ(-1, http_query("GET", hostOnly, u, "", 0, nullptr, 0, limits(5), &sock, request));
    url_info_free(&u);
}

TEST(HttpQuery, RefusesRequestsThatDoNotFit) {
    START_SCRIPT(peer, "echo");
    std::string base = baseUrl(peer);
    struct Case {
        std::string url;
        std::string extra;
        int bodyLen;
        const char* why;
    } cases[] = {
        {base + "/" + std::string(300, 'p'), "", 0, "target longer than the request line allows"},
        {base + "/a\r\nX-Injected: 1", "", 0, "CR LF in the target would split the request"},
        {base + "/a b", "", 0, "a blank would end the target early"},
        {base + "/a", "X-Big: " + std::string(1000, 'x') + "\r\n", 0, "head beyond the send buffer"},
        {base + "/a", "", 1000, "head and body beyond the send buffer"},
        {base + "/a", "", INT_MAX, "a body length whose sum with the head wraps"},
    };
    std::string body(1000, 'b');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        url_info u;
        ASSERT_EQ(0, http_parse_url(c.url.c_str(), &u, nullptr));
        int sock = 0;
        char request[HTTP_REQUEST_SIZE];
        EXPECT_EQ(-4, http_query("POST", noProxy(), u, c.extra.c_str(), 1, body.c_str(), c.bodyLen, limits(5), &sock,
                                 request));
        EXPECT_EQ(-1, sock);
        url_info_free(&u);
    }
}

TEST(HttpQuery, ConnectionFailures) {
    url_info u;
    int sock = 0;
    ASSERT_EQ(0, http_parse_url("http://no-such-host.invalid/x", &u, nullptr));
    {
        // The failed lookup is told through the trace sink only.
        TraceCapture trace;
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, http_query("GET", noProxy(), u, "", 1, nullptr, 0, limits(2), &sock, nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(trace.contains("cannot resolve no-such-host.invalid"));
    }
    url_info_free(&u);
    // nothing listens on a port that was just free
    std::string url = "http://127.0.0.1:" + std::to_string(peerFreePort()) + "/x";
    ASSERT_EQ(0, http_parse_url(url.c_str(), &u, nullptr));
    EXPECT_EQ(-3, http_query("GET", noProxy(), u, "", 1, nullptr, 0, limits(2), &sock, nullptr));
    EXPECT_EQ(-1, sock);
    url_info_free(&u);
}

// ---------------------------------------------------------------------------
// Malformed answers: documented code and text, no hang past the limit

TEST(HttpMalformed, EachAnswerGivesItsCode) {
    struct Case {
        const char* mode;
        int result;
        const char* desc;
        int len;
    } cases[] = {
        {"no-status", -6, "error while querying http server, error code=-6", 0},
        {"garbage-status", -7, "error while querying http server, error code=-7", 0},
        {"404", -7, "error while querying http server, error code=404", 0},
        {"401-none", -7, "error while querying http server, error code=401", 0},
        {"401-badalgo", -14, "invalid authentication parameter!", 0},
        {"no-length", 0, "", 0},
        {"short-body", -6, "error while receiving data from http server", 0},
        {"stall-body", -6, "error while receiving data from http server", 0},
        {"stall-head", -6, "error while receiving data from http server", 0},
        {"long-header", 0, "", 5},
        {"caps-length", 0, "", 5},
        {"endless-head", -6, "error while receiving data from http server", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        START_SCRIPT(peer, c.mode);
        char* data = nullptr;
        int len = -1;
        autop_err_info err{};
        auto started = std::chrono::steady_clock::now();
        int rc = http_recv_to_ram((baseUrl(peer) + "/f").c_str(), noProxy(), limits(2), 0xFFFFFFFFu, &data, &len, &err);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(c.result, rc);
        EXPECT_STREQ(c.desc, err.desc);
        EXPECT_EQ(c.result == 0 ? 0 : 511, err.code);
        EXPECT_EQ(c.len, len);
        if (c.len == 5) {
            EXPECT_EQ(0, memcmp(data, "hello", 5));
        }
        EXPECT_LT(seconds.count(), 10) << "waited past the limits";
        free(data);
    }
}

TEST(HttpMalformed, DownloadToFileFailsOnShortBodyAndMakesEmptyFileWithoutLength) {
    PhoneRoot root;
    {
        START_SCRIPT(peer, "short-body");
        EXPECT_EQ(0, httpDownloadToFile((baseUrl(peer) + "/f").c_str(), 2000, "/tmp/short.bin"));
        EXPECT_FALSE(root.exists("/tmp/short.bin")); // no partial file passes for the download
    }
    {
        START_SCRIPT(peer, "no-length");
        root.write("/tmp/keep", "");
        EXPECT_EQ(1, httpDownloadToFile((baseUrl(peer) + "/f").c_str(), 2000, "/tmp/empty.bin"));
        EXPECT_TRUE(root.exists("/tmp/empty.bin"));
        EXPECT_EQ("", root.read("/tmp/empty.bin"));
    }
}

// The download writers go through the runtime's file layer: a failed
// write keeps the old file.
TEST(HttpMalformed, FailedWriteOfADownloadKeepsTheOldFile) {
    PhoneRoot root;
    START_SCRIPT(peer, "caps-length");
    root.write("/tmp/got.bin", "old");
    autop_err_info err{};
    {
        WriteFault fault(1);
        EXPECT_EQ(255, http_recv_to_file((baseUrl(peer) + "/f").c_str(), noProxy(), limits(2), 0xFFFFFFFFu,
                                         "/tmp/got.bin", &err));
    }
    EXPECT_EQ("old", root.read("/tmp/got.bin"));
    EXPECT_STREQ("can not write data to local file", err.desc);
    {
        WriteFault fault(1);
        EXPECT_EQ(0, httpDownloadToFile((baseUrl(peer) + "/f").c_str(), 2000, "/tmp/got.bin"));
    }
    EXPECT_EQ("old", root.read("/tmp/got.bin"));
    EXPECT_EQ(1, httpDownloadToFile((baseUrl(peer) + "/f").c_str(), 2000, "/tmp/got.bin"));
    EXPECT_EQ("hello", root.read("/tmp/got.bin"));
}

TEST(HttpMalformed, RespondProcessSizeLimit) {
    // announced 1000 against limits 999 and 1000, over a socket pair
    for (unsigned limit : {999u, 1000u}) {
        SocketPair sp;
        sp.send("Content-Length: 1000\r\n\r\n" + std::string(1000, 'z'));
        int sock = sp.fd[0];
        url_info u;
        url_info_init(&u);
        char* data = nullptr;
        int dataLen = 0, contentLength = 0;
        autop_err_info err{};
        int rc = http_respon_process(200, "GET", u, nullptr, -1, &sock, limits(2), limit, &data, &dataLen,
                                     &contentLength, &err);
        if (limit == 999u) {
            EXPECT_EQ(-9, rc);
            EXPECT_STREQ("exceed max file size", err.desc);
            EXPECT_EQ(-1, sock);
            sp.fd[0] = -1; // closed by the client
        } else {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(1000, dataLen);
            EXPECT_EQ(1000, contentLength);
        }
        free(data);
    }
}

TEST(HttpMalformed, ChallengeAnswerIsOneHeaderLine) {
    // A URL's user name with CR LF goes into the Digest line as it is; sent,
    // it would add a header line of its own to the request.
    SocketPair sp;
    sp.send("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n");
    int sock = sp.fd[0];
    std::string host = "127.0.0.1", user = "u\r\nX-Injected: 1", pass = "p", file = "/f";
    url_info u;
    url_info_init(&u);
    u.host = &host[0];
    u.port = static_cast<uint16_t>(peerFreePort()); // never reached
    u.usr = &user[0];
    u.pswd = &pass[0];
    u.filename = &file[0];
    char request[HTTP_REQUEST_SIZE];
    char* data = nullptr;
    int dataLen = 0, contentLength = 0;
    autop_err_info err{};
    EXPECT_EQ(-14, http_respon_process(401, "GET", u, request, -1, &sock, limits(2), 0xFFFFFFFFu, &data, &dataLen,
                                       &contentLength, &err));
    EXPECT_STREQ("invalid authentication parameter!", err.desc);
    EXPECT_EQ(-1, sock);
    sp.fd[0] = -1; // closed by the client
    EXPECT_EQ(nullptr, data);
}
