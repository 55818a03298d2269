// The HTTP and HTTPS streams of the download manager against nginx: whole
// bodies, items that never overrun the caller's buffer, refused answers,
// and the one HTTPS stream a process may have open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fileStream.h"
#include "httpPeers.h"
#include "https.h"
#include "kivSocket.h"
#include "phoneRoot.h"

namespace {

// The fixed seed makes mt19937 yield the same bytes on every run, so a failing comparison can be
// repeated. The bytes include zeros, so the result must be handled by its length and not as a C
// string.
std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

struct Servers {
    std::string certs, docs, error;
    NginxPeer http, https;
    // As a member initializer this is ready before the constructor body writes it to big.bin. The
    // length is a multiple of 1 but of none of the other item sizes used below: 200003 = 7 * 28571
    // + 6 and 4096 * 48 + 3395.
    std::string body = randomBytes(200003, 21);

    Servers() {
        certs = peerTempDir("stream-certs");
        docs = peerTempDir("stream-docs");
        peerWriteFile(docs + "/big.bin", body);
        peerWriteFile(docs + "/small.bin", "0123456789");
        // A constructor has no return value, so each failure ends up in error, and SetUp asserts
        // that it is empty before a test touches the servers.
        if (!makeTestCertificates(certs, error))
            return;
        TlsFiles tls{certs + "/server.pem", certs + "/server.key"};
        if (!http.start(docs))
            error = http.error();
        else if (!https.start(docs, &tls))
            error = https.error();
    }
    ~Servers() {
        http.stop();
        https.stop();
        peerRemoveTree(certs);
        peerRemoveTree(docs);
    }
};

Servers* s_servers = nullptr;

class HttpStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // If either program is missing the pointer stays null, which SetUp turns into a skip
        // rather than a failure.
        if (!peerBinary("nginx").empty() && !peerBinary("openssl").empty())
            s_servers = new Servers();
    }
    static void TearDownTestSuite() {
        delete s_servers;
        s_servers = nullptr;
    }
    // Runs before each test. GTEST_SKIP returns from here, so the null pointer is not dereferenced
    // below. The CA file is written anew each time because every test gets its own PhoneRoot.
    void SetUp() override {
        if (s_servers == nullptr)
            GTEST_SKIP() << "nginx or openssl not installed";
        ASSERT_TRUE(s_servers->error.empty()) << s_servers->error;
        root.write("/tmp/ca.pem", peerReadFile(s_servers->certs + "/ca.pem"));
        ASSERT_EQ(0, install_ca("/tmp/ca.pem"));
    }
    std::string httpURL(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(s_servers->http.port()) + path;
    }
    std::string httpsURL(const std::string& path) {
        return "https://localhost:" + std::to_string(s_servers->https.port()) + path;
    }
    PhoneRoot root;
};

// Reads the whole stream in items of itemSize, checking that no call writes
// past the items it was asked for.
std::string readInItems(pipeStream& stream, int itemSize, int count) {
    std::string got;
    // The 16 bytes past itemSize * count are a guard zone that ReadStream is never told about.
    std::string buf(static_cast<size_t>(itemSize * count) + 16, '\0');
    for (;;) {
        // Refilled before every call, so the guard check below speaks for this call alone.
        std::fill(buf.begin(), buf.end(), '\x5a');
        int n = stream.ReadStream(&buf[0], itemSize, count);
        // Checked before the loop can end, so the last call, which returns zero or less, is
        // covered as well.
        EXPECT_EQ(buf.substr(static_cast<size_t>(itemSize * count)), std::string(16, '\x5a'));
        if (n <= 0)
            break;
        // ReadStream counts items, not bytes: with itemSize 4096 a return of 2 adds 8192 bytes. An
        // error ends the loop just as the end of the body does, so callers must compare the text
        // they get.
        got.append(buf, 0, static_cast<size_t>(n * itemSize));
    }
    return got;
}

} // namespace

TEST_F(HttpStreamTest, WholeBodyOverBothSchemes) {
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    for (const std::string& url : {httpURL("/big.bin"), httpsURL("/big.bin")}) {
        SCOPED_TRACE(url);
        fileDownload dl;
        urlInfo u(url.c_str());
        ASSERT_TRUE(dl.OpenDownloadStream(u));
        // The return value is the number of bytes stored, checked apart from the contents of the
        // file.
        EXPECT_EQ(dl.DownloadToFile("/tmp/big.bin"), static_cast<int>(s_servers->body.size()));
        EXPECT_TRUE(root.read("/tmp/big.bin") == s_servers->body);
    }
}

TEST_F(HttpStreamTest, ItemsNeverOverrunAndPartialItemsWait) {
    for (int scheme = 0; scheme < 2; ++scheme) {
        SCOPED_TRACE(scheme ? "https" : "http");
        // With three items per call these ask for 3, 21, 12288 and 196608 bytes at a time. They
        // leave 0, 6, 3395 and 3395 bytes of the body as a cut item.
        for (int itemSize : {1, 7, 4096, 65536}) {
            SCOPED_TRACE(itemSize);
            // Declared inside the loop so that it is destroyed after each pass; the next https
            // pass could not open its stream while this one was still open.
            std::unique_ptr<pipeStream> stream;
            if (scheme) {
                auto* s = new httpsStream;
                // Ownership passes on before the ASSERT, which returns from the test on failure
                // and would otherwise leak the stream.
                stream.reset(s);
                ASSERT_TRUE(s->OpenStream(httpsURL("/big.bin").c_str(), 5000));
            } else {
                auto* s = new httpStream;
                stream.reset(s);
                ASSERT_TRUE(s->OpenStream(httpURL("/big.bin").c_str(), 5000));
            }
            std::string got = readInItems(*stream, itemSize, 3);
            // Integer division drops the cut item: 200003 / 4096 is 48, so 196608 bytes are
            // expected.
            size_t whole = s_servers->body.size() / static_cast<size_t>(itemSize) * static_cast<size_t>(itemSize);
            EXPECT_TRUE(got == s_servers->body.substr(0, whole)) << got.size();
            if (scheme) {
                auto* s = static_cast<httpsStream*>(stream.get());
                // Only the bytes of the cut item stay behind.
                EXPECT_EQ(s->m_aReadAhead.GetSize(), static_cast<int>(s_servers->body.size() - whole));
                char c;
                // A zero item size or a zero count asks for nothing and gives 0, even where bytes
                // of a cut item are still waiting.
                EXPECT_EQ(s->ReadStream(&c, 0, 5), 0);
                EXPECT_EQ(s->ReadStream(&c, 1, 0), 0);
            }
        }
    }
}

TEST_F(HttpStreamTest, RefusedAnswersOpenNothing) {
    // The third URL names a file that exists on the live HTTPS port; only the host differs from
    // what httpsURL builds.
    for (const std::string& url : {httpURL("/absent.bin"), httpsURL("/absent.bin"),
                                   "https://127.0.0.2:" + std::to_string(s_servers->https.port()) + "/big.bin"}) {
        SCOPED_TRACE(url);
        fileDownload dl;
        urlInfo u(url.c_str());
        EXPECT_FALSE(dl.OpenDownloadStream(u));
    }
    // Nothing was left open: the next HTTPS stream may open.
    fileDownload dl;
    urlInfo u(httpsURL("/small.bin").c_str());
    EXPECT_TRUE(dl.OpenDownloadStream(u));
}

TEST_F(HttpStreamTest, OneHttpsStreamPerProcess) {
    httpsStream first;
    ASSERT_TRUE(first.OpenStream(httpsURL("/big.bin").c_str(), 5000));
    char buf[100];
    // One item of 100 bytes, hence the result 1. It moves the first stream off its start, so the
    // check further down can tell a kept position from a restarted body.
    ASSERT_EQ(first.ReadStream(buf, 100, 1), 1);
    {
        fileDownload dl;
        urlInfo u(httpsURL("/small.bin").c_str());
        // The refusal must hold both through fileDownload and for a stream opened directly.
        EXPECT_FALSE(dl.OpenDownloadStream(u));
        httpsStream second;
        EXPECT_FALSE(second.OpenStream(httpsURL("/small.bin").c_str(), 5000));
    }
    // The first one still reads its own body, from where it was.
    std::string rest = readInItems(first, 1, 4096);
    // The rest was read in items of one byte so that nothing stays behind; items of 100 would
    // leave 3 of the remaining 199903 bytes unread.
    EXPECT_TRUE(std::string(buf, 100) + rest == s_servers->body);
    // Closing is enough to free the place for the third stream, although the first object still
    // exists.
    first.CloseStream();
    httpsStream third;
    EXPECT_TRUE(third.OpenStream(httpsURL("/small.bin").c_str(), 5000));
}

TEST_F(HttpStreamTest, ThreadsRacingForTheHttpsStreamGetOneBetweenThem) {
    const int kThreads = 6;
    std::atomic<int> opened{0};
    std::atomic<bool> go{false};
    // The streams outlive the threads, so the winner stays open while the others try. Were each
    // one local to its thread, a late thread could open after the winner was gone.
    std::vector<std::unique_ptr<httpsStream>> streams;
    for (int i = 0; i < kThreads; ++i)
        streams.emplace_back(new httpsStream);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Holds every thread until all have been created, so that the calls to OpenStream
            // overlap.
            while (!go)
                std::this_thread::yield();
            if (streams[i]->OpenStream(httpsURL("/small.bin").c_str(), 5000))
                ++opened;
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(opened, 1);
    for (auto& s : streams) {
        char buf[10];
        // Streams that lost the race are asked too; whichever of them delivers an item must
        // deliver the file's own ten bytes.
        if (s->ReadStream(buf, 10, 1) == 1) {
            EXPECT_EQ(std::string(buf, 10), "0123456789");
        }
    }
}

// A server whose body runs past the length it announced, then keeps the
// connection open: the stream ends at the announced length, at once.
// Without a length the body runs until the server closes. A body cut
// before its announced length is a failed download, not a shorter file:
// the read to the end gives 0 and publishes the failure, the bytes so far
// in the file as the counted read leaves them.
TEST(HttpStreamScripted, BodyEndsAtTheAnnouncedLength) {
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    struct Case {
        const char* answer;
        bool bClose; // the server closes after the answer
        const char* body;
        bool bCut; // closed before the announced length
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789EXTRABYTES", false, "0123456789", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nEXTRABYTES", false, "", false},
        {"HTTP/1.0 200 OK\r\n\r\n0123456789EXTRABYTES", true, "0123456789EXTRABYTES", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789", true, "0123456789", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        chSocketTCPServer listener;
        ASSERT_TRUE(listener.Listen(0, 1, "127.0.0.1"));
        std::atomic<bool> done{false};
        std::thread server([&] {
            chSocketTCP conn;
            if (!listener.Accept(conn, 5000))
                return;
            char line[1024];
            chTimeout t(5000);
            while (conn.ReceiveLine(line, sizeof(line), t) > 0 && strcmp(line, "\r\n") != 0) {
            }
            conn.SendText(c.answer);
            for (int i = 0; i < 100 && !done && !c.bClose; ++i)
                usleep(50 * 1000);
        });
        fileDownload dl;
        urlInfo u(("http://127.0.0.1:" + std::to_string(listener.GetPort()) + "/x").c_str());
        ASSERT_TRUE(dl.OpenDownloadStream(u));
        chTimeout took(2000);
        EXPECT_EQ(dl.DownloadToFile("/tmp/x"), c.bCut ? 0 : static_cast<int>(strlen(c.body)));
        if (c.bCut) {
            EXPECT_EQ(dl.m_eStatus, PIPE_STATUS_FAILED);
            EXPECT_EQ(dl.m_eError, PIPE_ERROR_UNEXPECTED_END);
        }
        EXPECT_FALSE(took.IsExpired());
        EXPECT_EQ(root.read("/tmp/x"), c.body);
        done = true;
        server.join();
    }
}
