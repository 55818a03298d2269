// The HTTPS client against real servers on loopback: nginx with certificates
// made by openssl at test time, and a scripted TLS server for the answers no
// real server gives.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "childProcess.h"
#include "httpLogCapture.h"
#include "httpPeers.h"
#include "https.h"
#include "phoneRoot.h"
#include "traceCapture.h"

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

const http_proxy kDirect = {nullptr, 0};
const http_timeout kLimits = {5, 5, 5};

// One set of certificates, a document folder and one nginx per server
// certificate, shared by the suite (starting them is the slow part).
struct Servers {
    std::string certs;
    std::string docs;
    std::map<std::string, std::unique_ptr<NginxPeer>> nginx;
    std::string error;

    Servers() {
        certs = peerTempDir("https-certs");
        docs = peerTempDir("https-docs");
        if (!makeTestCertificates(certs, error))
            return;
        peerWriteFile(docs + "/small.txt", pattern(300));
        peerWriteFile(docs + "/big.bin", pattern(5000));
        for (const char* name : {"server", "wronghost", "selfsigned", "expired"}) {
            TlsFiles tls{certs + "/" + name + ".pem", certs + "/" + name + ".key"};
            auto peer = std::make_unique<NginxPeer>();
            if (!peer->start(docs, &tls)) {
                error = peer->error();
                return;
            }
            nginx[name] = std::move(peer);
        }
    }
    ~Servers() {
        nginx.clear();
        peerRemoveTree(certs);
        peerRemoveTree(docs);
    }
    std::string url(const std::string& cert, const std::string& path, const std::string& host = "localhost") {
        return "https://" + host + ":" + std::to_string(nginx[cert]->port()) + path;
    }
};

Servers* s_servers = nullptr;

class HttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (peerBinary("nginx").empty() || peerBinary("openssl").empty())
            return;
        s_servers = new Servers();
    }
    static void TearDownTestSuite() {
        delete s_servers;
        s_servers = nullptr;
    }
    void SetUp() override {
        if (s_servers == nullptr)
            GTEST_SKIP() << "nginx or openssl not installed";
        ASSERT_TRUE(s_servers->error.empty()) << s_servers->error;
    }
    // Copies a certificate of the suite into the phone and installs it.
    void trust(const std::string& name) {
        root.write("/tmp/" + name + ".pem", peerReadFile(s_servers->certs + "/" + name + ".pem"));
        ASSERT_EQ(0, install_ca(("/tmp/" + name + ".pem").c_str()));
    }
    void setTrust(const char* value) {
        if (value != nullptr)
            root.write("/corvane/config/Setting/Setting.cfg", std::string("[https]\nTrustCertificates=") + value + "\n");
    }
    std::string fetch(const std::string& url, int* rc, autop_err_info* err) {
        char* data = nullptr;
        int len = 0;
        err->code = 0;
        err->desc[0] = '\0';
        *rc = https_recv_to_ram(url.c_str(), kDirect, kLimits, 0xFFFFFFFFu, &data, &len, err);
        std::string body = data != nullptr ? std::string(data, static_cast<size_t>(len)) : std::string();
        free(data);
        return body;
    }

    PhoneRoot root;
};

// ---------------------------------------------------------------------------
// Certificate checks

struct TrustCase {
    const char* why;
    const char* serverCert; // which nginx
    const char* setting;    // TrustCertificates, null: absent
    const char* trusted;    // certificate installed in the store, null: none
    const char* host;
    bool accepted;
    const char* logLine; // expected in the debug log, null: none
};

const TrustCase kTrustCases[] = {
    {"CA installed, setting absent: verified and accepted", "server", nullptr, "ca", "localhost", true, nullptr},
    {"setting absent means verify: unknown CA refused", "server", nullptr, nullptr, "localhost", false,
     "Certificate doesn't verify"},
    {"an address matches the IP entry", "server", "1", "ca", "127.0.0.1", true, nullptr},
    {"host name case is ignored", "server", "1", "ca", "LocalHost", true, nullptr},
    {"name of another host refused", "wronghost", "1", "ca", "localhost", false,
     "Common name doesn't match host name"},
    {"expired certificate refused", "expired", "1", "ca", "localhost", false, "Certificate doesn't verify"},
    {"self-signed refused when verifying", "selfsigned", "1", nullptr, "localhost", false,
     "Certificate doesn't verify"},
    {"self-signed trusted once installed", "selfsigned", "1", "selfsigned", "localhost", true, nullptr},
    {"explicit 0 accepts anything, with a warning", "selfsigned", "0", nullptr, "localhost", true,
     "TrustCertificates=0"},
    {"explicit 0 accepts a wrong host too", "wronghost", "0", nullptr, "localhost", true, "TrustCertificates=0"},
    {"any value but 0 verifies", "selfsigned", "2", nullptr, "localhost", false, "Certificate doesn't verify"},
    {"a value without digits verifies", "selfsigned", "no", nullptr, "localhost", false,
     "Certificate doesn't verify"},
};

TEST_F(HttpsTest, CertificateChecksFollowTheSetting) {
    for (const TrustCase& c : kTrustCases) {
        SCOPED_TRACE(c.why);
        peerRemoveTree(root.path("/corvane"));
        setTrust(c.setting);
        if (c.trusted != nullptr)
            trust(c.trusted);
        HttpLogCapture log;
        TraceCapture traces;
        autop_err_info err;
        int rc;
        std::string body = fetch(s_servers->url(c.serverCert, "/small.txt", c.host), &rc, &err);
        // Turning the check off is a warning on every connection, not a
        // debug line that a quiet log level hides.
        bool warned = false;
        for (const auto& r : traces.records)
            warned = warned || (r.kind == KIV_TRACE_WARNING && r.text.find("TrustCertificates=0") != std::string::npos);
        EXPECT_EQ(c.setting != nullptr && strcmp(c.setting, "0") == 0, warned);
        if (c.accepted) {
            EXPECT_EQ(0, rc) << err.desc << "\n" << log.all();
            EXPECT_EQ(pattern(300), body);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_STREQ("ssl init fail", err.desc);
            EXPECT_EQ(511, err.code);
        }
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.has(c.logLine)) << log.all();
        }
    }
}

// ---------------------------------------------------------------------------
// Downloads from nginx

TEST_F(HttpsTest, HeadThenRemainder) {
    trust("ca");
    // A file shorter than the head: all of it, and the connection is ended.
    char head[512];
    int headLen = 0, length = 0, sock = -1;
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    autop_err_info err{0, ""};
    ASSERT_EQ(0, https_recv_head(s_servers->url("server", "/small.txt").c_str(), kDirect, kLimits, 0xFFFFFFFFu, head,
                                 &headLen, &ssl, &ctx, &sock, &length, &err))
        << err.desc;
    EXPECT_EQ(300, headLen);
    EXPECT_EQ(300, length);
    EXPECT_EQ(pattern(300), std::string(head, 300));
    EXPECT_EQ(nullptr, ssl);
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(-1, sock);

    // A longer one: 512 bytes, the connection left open for the rest.
    ASSERT_EQ(0, https_recv_head(s_servers->url("server", "/big.bin").c_str(), kDirect, kLimits, 0xFFFFFFFFu, head,
                                 &headLen, &ssl, &ctx, &sock, &length, &err));
    EXPECT_EQ(512, headLen);
    EXPECT_EQ(5000, length);
    ASSERT_NE(nullptr, ssl);
    ASSERT_GE(sock, 0);
    std::vector<char> out(5000);
    EXPECT_EQ(5000, https_remain_to_ram(ssl, ctx, sock, head, headLen, length, out.data(), kLimits, &err));
    EXPECT_EQ(pattern(5000), std::string(out.data(), out.size()));
}

TEST_F(HttpsTest, RemainderSmallerThanHeadIsRefused) {
    char out[16];
    autop_err_info err{0, ""};
    EXPECT_EQ(0, https_remain_to_ram(nullptr, nullptr, -1, "0123456789", 10, 5, out, kLimits, &err));
    EXPECT_STREQ("file size error", err.desc);
}

TEST_F(HttpsTest, SizeLimit) {
    trust("ca");
    std::string url = s_servers->url("server", "/small.txt");
    struct {
        unsigned limit;
        int rc;
    } cases[] = {{300, 0}, {299, -1}};
    for (const auto& c : cases) {
        char* data = nullptr;
        int len = 0;
        autop_err_info err{0, ""};
        EXPECT_EQ(c.rc, https_recv_to_ram(url.c_str(), kDirect, kLimits, c.limit, &data, &len, &err)) << c.limit;
        if (c.rc != 0) {
            EXPECT_STREQ("exceed max file size", err.desc);
        }
        free(data);
    }
}

TEST_F(HttpsTest, ToFileByNameAndByPath) {
    trust("ca");
    autop_err_info err{0, ""};
    std::string url = s_servers->url("server", "/big.bin");
    ASSERT_EQ(0, https_recv_to_file(url.c_str(), kDirect, kLimits, 0xFFFFFFFFu, "/tmp/got.bin", &err)) << err.desc;
    EXPECT_EQ(pattern(5000), root.read("/tmp/got.bin"));
    EXPECT_EQ(255, https_recv_to_file(url.c_str(), kDirect, kLimits, 0xFFFFFFFFu, "/no/such/dir/x", &err));
    EXPECT_STREQ("can not open file /no/such/dir/x", err.desc);

    ASSERT_EQ(1, httpsDownloadToFile(url.c_str(), 5000, "/tmp/streamed.bin"));
    EXPECT_EQ(pattern(5000), root.read("/tmp/streamed.bin"));
    // A missing file is a failure, and leaves no file behind.
    EXPECT_EQ(0, httpsDownloadToFile(s_servers->url("server", "/missing").c_str(), 5000, "/tmp/none.bin"));
    EXPECT_FALSE(root.exists("/tmp/none.bin"));
}

TEST_F(HttpsTest, ThroughProxyTheRequestLineNamesTheServer) {
    trust("ca");
    // Nothing listens on port 1: the bytes can only come through the proxy.
    char proxyHost[] = "127.0.0.1";
    http_proxy proxy = {proxyHost, static_cast<uint16_t>(s_servers->nginx["server"]->port())};
    char* data = nullptr;
    int len = 0;
    autop_err_info err{0, ""};
    ASSERT_EQ(0, https_recv_to_ram("https://localhost:1/small.txt", proxy, kLimits, 0xFFFFFFFFu, &data, &len, &err))
        << err.desc;
    EXPECT_EQ(300, len);
    free(data);
    EXPECT_NE(std::string::npos, s_servers->nginx["server"]->accessLog("GET https://localhost:1/small.txt HTTP/1.1").find("GET https://localhost:1/small.txt HTTP/1.1"));
}

TEST_F(HttpsTest, HeadGeneration) {
    char host[] = "files.example";
    char path[] = "";
    url_info url;
    url_info_init(&url);
    snprintf(url.scheme, sizeof(url.scheme), "https");
    url.host = host;
    url.port = 8443;
    url.filename = path;
    char head[HTTPS_HEAD_SIZE];
    https_head_generate(url, kDirect, head);
    EXPECT_EQ(0, strncmp(head, "GET / HTTP/1.1\r\nUser-Agent: ", 28)) << head;
    EXPECT_NE(nullptr, strstr(head, "\r\nHost: files.example\r\nAccept: */*\r\n\r\n")) << head;
    char proxyHost[] = "proxy";
    https_head_generate(url, http_proxy{proxyHost, 3128}, head);
    EXPECT_EQ(0, strncmp(head, "GET https://files.example:8443/ HTTP/1.1\r\n", 42)) << head;
}

// The tool, as an engineer uses it: install the CA, then fetch.
int runTool(const std::vector<std::string>& args, std::string* output) {
    return ::runTool(args, "", *output, 120000, true);
}

TEST_F(HttpsTest, ToolFetchesWithAnInstalledCertificate) {
    std::string out;
    ASSERT_EQ(0, runTool({"--root", root.root, "certs", "install", s_servers->certs + "/ca.pem"}, &out)) << out;
    root.write("/tmp/.keep", "");
    std::string target = root.path("/tmp/fetched.bin");
    ASSERT_EQ(0, runTool({"--root", root.root, "fetch", s_servers->url("server", "/big.bin"), target}, &out)) << out;
    EXPECT_EQ(pattern(5000), peerReadFile(target));

    std::string refused = root.path("/tmp/refused.bin");
    EXPECT_EQ(60, runTool({"--root", root.root, "fetch", s_servers->url("wronghost", "/big.bin"), refused}, &out));
    EXPECT_NE(std::string::npos, out.find("is not trusted, or names another host")) << out;
    EXPECT_FALSE(root.exists("/tmp/refused.bin"));
}

// ---------------------------------------------------------------------------
// Answers no real server gives

class HttpsMisbehaveTest : public HttpsTest {
protected:
    void start(const std::string& mode, const std::string& cert = "server") {
        peer = std::make_unique<ScriptPeer>();
        ASSERT_TRUE(peer->start("https_misbehave", {mode, s_servers->certs + "/" + cert + ".pem",
                                                     s_servers->certs + "/" + cert + ".key", peer_log}))
            << peer->error();
        url = "https://localhost:" + std::to_string(peer->port()) + "/file";
    }
    void SetUp() override {
        HttpsTest::SetUp();
        if (IsSkipped())
            return;
        trust("ca");
        peer_log = root.path("/tmp/requests.log");
    }
    std::unique_ptr<ScriptPeer> peer;
    std::string url;
    std::string peer_log;
};

struct AnswerCase {
    const char* mode;
    int rc;           // of https_respon_process
    const char* desc; // error record
};

const AnswerCase kAnswerCases[] = {
    {"no-length", -9, " No/Bad length in header"},
    {"zero-length", -9, " No/Bad length in header"},
    {"404", -7, "error while querying http server, error code=404"},
    {"401-none", -7, "error while querying http server, error code=401"},
    {"401-badalgo", -14, "invalid authentication parameter!"},
    {"garbage-status", -7, "error while receiving data from http server"},
    {"no-status", -6, "error while receiving data from http server"},
    {"stall-head", -6, "error while receiving data from http server"},
    {"endless-head", -6, "error while receiving data from http server"},
};

TEST_F(HttpsMisbehaveTest, MalformedAnswersGiveTheirCodes) {
    const http_timeout quick = {2, 2, 1};
    for (const AnswerCase& c : kAnswerCases) {
        SCOPED_TRACE(c.mode);
        start(c.mode);
        SSL* ssl = nullptr;
        SSL_CTX* ctx = nullptr;
        int sock = -1;
        autop_err_info err{0, ""};
        auto began = std::chrono::steady_clock::now();
        ASSERT_EQ(0, https_connect_init(url.c_str(), kDirect, nullptr, quick, &ssl, &ctx, &sock, &err)) << err.desc;
        char* data = nullptr;
        int dataLen = 0, length = 0;
        EXPECT_EQ(c.rc, https_respon_process(url.c_str(), kDirect, quick, 0xFFFFFFFFu, &ssl, &ctx, &sock, -1, &data,
                                             &dataLen, &length, &err));
        EXPECT_STREQ(c.desc, err.desc);
        EXPECT_EQ(511, err.code);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        free(data);
        if (ssl != nullptr)
            SSL_free(ssl);
        if (ctx != nullptr)
            SSL_CTX_free(ctx);
        if (sock >= 0)
            close(sock);
    }
}

// A record whose bytes come one at a time: each call still returns within
// the connection's receive limit, not when the record is whole.
TEST_F(HttpsMisbehaveTest, TrickledRecordEndsTheReceiveAtItsLimit) {
    const http_timeout quick = {2, 2, 1};
    start("trickle-record");
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    int sock = -1;
    autop_err_info err{0, ""};
    ASSERT_EQ(0, https_connect_init(url.c_str(), kDirect, nullptr, quick, &ssl, &ctx, &sock, &err)) << err.desc;
    char* data = nullptr;
    int dataLen = 0, length = 0;
    ASSERT_EQ(0, https_respon_process(url.c_str(), kDirect, quick, 0xFFFFFFFFu, &ssl, &ctx, &sock, 0, &data, &dataLen,
                                      &length, &err));
    EXPECT_EQ(1000, length);
    char buf[1000];
    int retry = 0;
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, https_recv(ssl, buf, sizeof(buf), &retry));
    EXPECT_EQ(1, retry);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    free(data);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(sock);
}

TEST_F(HttpsMisbehaveTest, ShortAndStalledBodiesAreFailures) {
    const http_timeout quick = {2, 2, 1};
    for (const char* mode : {"short-body", "stall-body"}) {
        SCOPED_TRACE(mode);
        start(mode);
        char* data = nullptr;
        int len = 0;
        autop_err_info err{0, ""};
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(-11, https_recv_to_ram(url.c_str(), kDirect, quick, 0xFFFFFFFFu, &data, &len, &err));
        EXPECT_STREQ("receive 100 byte data of 1000\n", err.desc);
        EXPECT_EQ(nullptr, data);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        EXPECT_EQ(0, httpsDownloadToFile(url.c_str(), 1000, "/tmp/partial"));
        EXPECT_FALSE(root.exists("/tmp/partial"));
    }
}

TEST_F(HttpsMisbehaveTest, CapitalisedLengthIsRecognised) {
    start("caps-length");
    autop_err_info err;
    int rc;
    EXPECT_EQ("hello", fetch(url, &rc, &err));
    EXPECT_EQ(0, rc) << err.desc;
}

// A certificate without subject alternative names: the common name decides,
// case ignored.
TEST_F(HttpsMisbehaveTest, CommonNameDecidesWithoutAlternativeNames) {
    setTrust("1");
    for (const char* cn : {"LOCALHOST", "other.example"}) {
        SCOPED_TRACE(cn);
        std::string name = std::string("cnonly-") + cn;
        std::string dir = s_servers->certs, out;
        ASSERT_EQ(0, peerRun({peerBinary("openssl"), "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj",
                              std::string("/CN=") + cn},
                             &out))
            << out;
        ASSERT_EQ(0, peerRun({peerBinary("openssl"), "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA",
                              dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out",
                              dir + "/" + name + ".pem", "-days", "30"},
                             &out))
            << out;
        chmod((dir + "/" + name + ".key").c_str(), 0644);
        start("caps-length", name);
        HttpLogCapture log;
        autop_err_info err;
        int rc;
        std::string body = fetch(url, &rc, &err);
        if (strcmp(cn, "LOCALHOST") == 0) {
            EXPECT_EQ(0, rc) << err.desc << "\n" << log.all();
            EXPECT_EQ("hello", body);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_STREQ("ssl init fail", err.desc);
            EXPECT_TRUE(log.has("Common name doesn't match host name")) << log.all();
        }
    }
}

TEST_F(HttpsMisbehaveTest, ChallengeAnsweredAndPasswordNeverLogged) {
    start("basic");
    TraceCapture traces;
    HttpLogCapture log;
    autop_err_info err;
    int rc;
    std::string withUser = "https://alice:s3cr3t-pw@localhost:" + std::to_string(peer->port()) + "/file";
    // Debug lines go to the log, never to the caller's stdout.
    testing::internal::CaptureStdout();
    EXPECT_EQ("granted", fetch(withUser, &rc, &err));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, rc) << err.desc;
    EXPECT_NE(std::string::npos, peerReadFile(peer_log).find("Authorization: Basic YWxpY2U6czNjcjN0LXB3\r\n"));
    EXPECT_FALSE(log.lines.empty());
    for (const auto& line : log.lines) {
        EXPECT_EQ(std::string::npos, line.find("s3cr3t-pw")) << line;
        EXPECT_EQ(std::string::npos, line.find("YWxpY2U6czNjcjN0LXB3")) << line;
    }
    for (const auto& r : traces.records) {
        EXPECT_EQ(std::string::npos, r.text.find("s3cr3t-pw")) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find("YWxpY2U6czNjcjN0LXB3")) << r.text;
    }
    // Wrong credentials: the second answer is a 401 again, a failure.
    std::string wrong = "https://alice:nope@localhost:" + std::to_string(peer->port()) + "/file";
    fetch(wrong, &rc, &err);
    EXPECT_EQ(-1, rc);
    EXPECT_STREQ("error while querying http server, error code=401", err.desc);
}

TEST_F(HttpsMisbehaveTest, RefusedTargetsNeverReachTheNetwork) {
    start("basic");
    autop_err_info err;
    int rc;
    // A CR LF in the path would split the request.
    fetch(url + "\r\nX-Injected: 1", &rc, &err);
    EXPECT_EQ(-1, rc);
    fetch(url + "/" + std::string(300, 'p'), &rc, &err);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("", peerReadFile(peer_log));
}

} // namespace
