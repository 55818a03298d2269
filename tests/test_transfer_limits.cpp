// The transport seam and the transfer limits: the HTTP exchange over a
// scripted transport (request lines, the 401 retry, status and headers),
// and streams that fail a trickled head or body within the limits, against
// scripted servers.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fileStream.h"
#include "httpPeers.h"
#include "https.h"
#include "net/http_exchange.h"
#include "phoneRoot.h"
#include "traceCapture.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A connection that answers with the bytes it was given and keeps what was
// sent to it. An empty script ends the stream.
class scriptTransport : public netTransport::transport {
public:
    scriptTransport(std::string answer, std::string* pSent) : m_answer(std::move(answer)), m_pSent(pSent) {}
    int send(const void* pData, int nBytes, const chTimeout&) override {
        m_pSent->append(static_cast<const char*>(pData), static_cast<size_t>(nBytes));
        return nBytes;
    }
    int receive(void* pBuffer, int nMax, const chTimeout&) override {
        if (m_answer.empty())
            return 0;
        // A few bytes at a time, as a network would.
        size_t n = std::min<size_t>({static_cast<size_t>(nMax), m_answer.size(), 7});
        memcpy(pBuffer, m_answer.data(), n);
        m_answer.erase(0, n);
        return static_cast<int>(n);
    }
    void close() override {}

private:
    std::string m_answer;
    std::string* m_pSent;
};

// Hands out one scripted connection per answer, recording each request.
struct scriptedServer {
    std::deque<std::string> answers;
    std::vector<std::string> requests;
    netHttp::connectFn connector() {
        return [this]() -> std::unique_ptr<netTransport::transport> {
            if (answers.empty())
                return nullptr;
            requests.emplace_back();
            std::unique_ptr<netTransport::transport> p(new scriptTransport(answers.front(), &requests.back()));
            answers.pop_front();
            return p;
        };
    }
};

std::string readAll(netHttp::exchange& ex) {
    std::string body;
    char buf[64];
    for (int n; (n = ex.read(buf, sizeof(buf), 1000)) > 0;)
        body.append(buf, static_cast<size_t>(n));
    return body;
}

const char kChallenge[] = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n";
const char kPartial[] = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nETag:  \"v1\" \r\n"
                        "Last-Modified: Sat, 02 Jan 2027 00:00:00 GMT\r\nContent-Length: 5\r\n\r\n56789";

} // namespace

TEST(HttpExchange, RequestLinesGoWithTheRetryAndTheAnswerHeadIsExposed) {
    PhoneRoot root;
    for (bool bTls : {false, true}) {
        SCOPED_TRACE(bTls ? "https form" : "http form");
        scriptedServer server;
        server.answers = {kChallenge, kPartial};
        netHttp::exchangeRequest request;
        request.sHeaders = "Range: bytes=5-\r\n";
        request.bPartialOk = true;
        netHttp::exchange ex;
        ASSERT_TRUE(ex.openWith(server.connector(), "http://u:pw@example.test/f.rom", 5000, bTls, request));
        EXPECT_EQ(206, ex.status());
        ASSERT_NE(nullptr, ex.header("content-range"));
        EXPECT_STREQ("bytes 5-9/10", ex.header("content-range"));
        EXPECT_STREQ("\"v1\"", ex.header("etag"));
        EXPECT_STREQ("Sat, 02 Jan 2027 00:00:00 GMT", ex.header("last-modified"));
        EXPECT_EQ(nullptr, ex.header("x-absent"));
        EXPECT_EQ(5, ex.contentLength());
        EXPECT_EQ("56789", readAll(ex));
        EXPECT_TRUE(ex.complete());
        ASSERT_EQ(2u, server.requests.size());
        for (const std::string& sent : server.requests) {
            EXPECT_NE(std::string::npos, sent.find("GET /f.rom HTTP/1."));
            EXPECT_NE(std::string::npos, sent.find("\r\nRange: bytes=5-\r\n"));
            EXPECT_EQ(sent.size() - 4, sent.find("\r\n\r\n")); // one head, ended once
        }
        EXPECT_EQ(std::string::npos, server.requests[0].find("Authorization:"));
        EXPECT_NE(std::string::npos, server.requests[1].find("Authorization: Basic dTpwdw==\r\n"));
    }
}

TEST(HttpExchange, StatusDecidesAndBadRequestLinesSendNothing) {
    PhoneRoot root;
    struct Case {
        const char* answer;
        bool bPartialOk;
        bool bOpens;
        int nStatus;
    } kCases[] = {
        {kPartial, false, false, 206},                               // a range the caller did not ask for
        {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, true, 200}, // the server ignored the range
        {"HTTP/1.0 404 Not Found\r\n\r\n", false, false, 404},
        {"", false, false, HTTP_ERR_RECV},
        {"SPDY/9 what\r\n\r\n", false, false, HTTP_ERR_STATUS},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.answer);
        scriptedServer server;
        server.answers = {c.answer};
        netHttp::exchangeRequest request;
        request.bPartialOk = c.bPartialOk;
        netHttp::exchange ex;
        EXPECT_EQ(c.bOpens, ex.openWith(server.connector(), "http://example.test/f", 5000, false, request));
        EXPECT_EQ(c.nStatus, ex.status());
    }
    for (const char* lines : {"Range: bytes=0-\r\nInjected\r\n", "Range: bytes=0-", "Bad Name: x\r\n",
                              "Range: a\nHost: evil\r\n"}) {
        SCOPED_TRACE(lines);
        scriptedServer server;
        server.answers = {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"};
        netHttp::exchangeRequest request;
        request.sHeaders = lines;
        netHttp::exchange ex;
        EXPECT_FALSE(ex.openWith(server.connector(), "http://example.test/f", 5000, false, request));
        EXPECT_TRUE(server.requests.empty());
    }
}

// ---------------------------------------------------------------------------
// Trickled heads and bodies against scripted servers

namespace {

struct Certs {
    std::string dir, error;
    Certs() {
        dir = peerTempDir("limits-certs");
        makeTestCertificates(dir, error);
    }
    ~Certs() { peerRemoveTree(dir); }
};

Certs* s_certs = nullptr;

class TransferLimitsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!peerBinary("python3").empty() && !peerBinary("openssl").empty())
            s_certs = new Certs();
    }
    static void TearDownTestSuite() {
        delete s_certs;
        s_certs = nullptr;
    }
    void SetUp() override {
        if (s_certs == nullptr)
            GTEST_SKIP() << "python3 or openssl not installed";
        ASSERT_TRUE(s_certs->error.empty()) << s_certs->error;
        root.write("/tmp/ca.pem", peerReadFile(s_certs->dir + "/ca.pem"));
        ASSERT_EQ(0, install_ca("/tmp/ca.pem"));
    }
    // The URL of a new scripted server answering in mode.
    std::string start(bool bTls, const std::string& mode) {
        peers.emplace_back(new ScriptPeer);
        ScriptPeer& peer = *peers.back();
        bool bStarted = bTls ? peer.start("https_misbehave", {mode, s_certs->dir + "/server.pem",
                                                               s_certs->dir + "/server.key"})
                             : peer.start("http_misbehave", {mode});
        EXPECT_TRUE(bStarted) << peer.error();
        return std::string(bTls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(peer.port()) + "/f";
    }
    // Opens the URL and copies it to a file as the installer does: the
    // seconds it took before the download failed, -1 when it did not fail.
    static double failsAfter(const std::string& url, bool* pOpened) {
        auto began = clock_type::now();
        fileDownload dl;
        urlInfo u(url.c_str());
        *pOpened = dl.OpenDownloadStream(u);
        bool bDone = *pOpened && dl.DownloadToFile("/tmp/body", 1000000);
        std::chrono::duration<double> took = clock_type::now() - began;
        return bDone ? -1 : took.count();
    }
    PhoneRoot root;
    std::vector<std::unique_ptr<ScriptPeer>> peers;
};

} // namespace

TEST_F(TransferLimitsTest, TrickledHeadsAndBodiesFailAtTheirLimits) {
    root.write("/corvane/config/Setting/Setting.cfg", "[Transfer]\nHeadSeconds=2\nStallSeconds=2\n");
    struct Case {
        bool bTls;
        const char* mode;
        bool bOpens;       // a trickled body opens, a trickled head does not
        const char* trace; // naming the limit
    } kCases[] = {
        {false, "trickle-head", false, "http head not complete within 2 s (Transfer HeadSeconds)"},
        {true, "trickle-head", false, "http head not complete within 2 s (Transfer HeadSeconds)"},
        {false, "trickle-body", true, "http body broken: fewer than 512 bytes in 2 s (Transfer StallBytes, StallSeconds)"},
        {true, "trickle-body", true, "http body broken: fewer than 512 bytes in 2 s (Transfer StallBytes, StallSeconds)"},
    };
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.bTls ? "https " : "http ") + c.mode);
        std::string url = start(c.bTls, c.mode);
        TraceCapture traces;
        bool bOpened = false;
        double seconds = failsAfter(url, &bOpened);
        EXPECT_EQ(c.bOpens, bOpened);
        EXPECT_GE(seconds, 1.5);
        EXPECT_LT(seconds, 10);
        EXPECT_TRUE(traces.contains(c.trace));
    }
}

TEST_F(TransferLimitsTest, FtpRepliesAndDataFollowTheLimits) {
    root.write("/corvane/config/Setting/Setting.cfg", "[Transfer]\nHeadSeconds=2\nStallSeconds=2\n");
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    struct Case {
        const char* mode;
        bool bOpens;
        const char* trace;
    } kCases[] = {
        {"greeting", false, "ftp reply not complete within 2 s (Transfer HeadSeconds)"},
        {"data", true, "ftp data broken: fewer than 512 bytes in 2 s (Transfer StallBytes, StallSeconds)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mode);
        peers.emplace_back(new ScriptPeer);
        ASSERT_TRUE(peers.back()->start("ftp_trickle", {c.mode})) << peers.back()->error();
        TraceCapture traces;
        bool bOpened = false;
        double seconds = failsAfter("ftp://127.0.0.1:" + std::to_string(peers.back()->port()) + "/f", &bOpened);
        EXPECT_EQ(c.bOpens, bOpened);
        EXPECT_GE(seconds, 1.5);
        EXPECT_LT(seconds, 10);
        EXPECT_TRUE(traces.contains(c.trace));
    }
}

TEST_F(TransferLimitsTest, PublishedAsABrokenStream) {
    root.write("/corvane/config/Setting/Setting.cfg", "[Transfer]\nStallSeconds=1\n");
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    std::string url = start(false, "trickle-body");
    fileDownload dl;
    ASSERT_TRUE(dl.OpenRomServer());
    urlInfo u(url.c_str());
    ASSERT_TRUE(dl.OpenDownloadStream(u));
    EXPECT_FALSE(dl.DownloadToFile("/tmp/body", 1000000));
    pipeTransferState state;
    ASSERT_TRUE(pipeReadTransferState(state));
    EXPECT_STREQ("failed", state.szStatus);
    EXPECT_STREQ("unexpected rom file end", state.szError);
}

// The limits as shipped: both fail within 45 s (the two run side by side).
TEST_F(TransferLimitsTest, DefaultLimitsEndTrickledTransfersWithin45Seconds) {
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    std::string headURL = start(false, "trickle-head");
    std::string bodyURL = start(false, "trickle-body");
    double headSeconds = -1, bodySeconds = -1;
    bool bHeadOpened = true, bBodyOpened = false;
    std::thread head([&] { headSeconds = failsAfter(headURL, &bHeadOpened); });
    std::thread body([&] { bodySeconds = failsAfter(bodyURL, &bBodyOpened); });
    head.join();
    body.join();
    EXPECT_FALSE(bHeadOpened);
    EXPECT_TRUE(bBodyOpened);
    EXPECT_GE(headSeconds, 29);
    EXPECT_LT(headSeconds, 45);
    EXPECT_GE(bodySeconds, 29);
    EXPECT_LT(bodySeconds, 45);
}
