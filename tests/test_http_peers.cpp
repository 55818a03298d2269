// The HTTP client against real servers on loopback: nginx for files,
// apache2 for Basic and Digest (the server's acceptance is the judge),
// tinyproxy for the proxy form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "httpLogCapture.h"
#include "httpPeers.h"
#include "http_client.h"
#include "phoneRoot.h"

namespace {

http_timeout limits(int seconds) {
    return http_timeout{seconds, seconds, seconds};
}

http_proxy noProxy() {
    return http_proxy{nullptr, 0};
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// One nginx serving a folder of fixtures for the whole suite.
class NginxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (peerBinary("nginx").empty())
            return;
        s_docRoot = new std::string(peerTempDir("docroot"));
        peerWriteFile(*s_docRoot + "/small.txt", pattern(300));
        peerWriteFile(*s_docRoot + "/five.bin", pattern(5000));
        peerWriteFile(*s_docRoot + "/k1000.bin", pattern(1000));
        peerWriteFile(*s_docRoot + "/k1001.bin", pattern(1001));
        peerWriteFile(*s_docRoot + "/index.html", "root index\n");
        s_nginx = new NginxPeer;
        if (!s_nginx->start(*s_docRoot))
            s_startError = new std::string(s_nginx->error());
    }
    static void TearDownTestSuite() {
        delete s_nginx;
        s_nginx = nullptr;
        if (s_docRoot)
            peerRemoveTree(*s_docRoot);
        delete s_docRoot;
        s_docRoot = nullptr;
    }
    void SetUp() override {
        if (s_nginx == nullptr)
            GTEST_SKIP() << "nginx not installed";
        ASSERT_EQ(nullptr, s_startError) << *s_startError;
        m_root.write("/tmp/.keep", "");
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(s_nginx->port()) + path;
    }

    PhoneRoot m_root;
    static NginxPeer* s_nginx;
    static std::string* s_docRoot;
    static std::string* s_startError;
};
NginxPeer* NginxTest::s_nginx = nullptr;
std::string* NginxTest::s_docRoot = nullptr;
std::string* NginxTest::s_startError = nullptr;

} // namespace

TEST_F(NginxTest, RecvToRamWholeFile) {
    char* data = nullptr;
    int len = 0;
    autop_err_info err{};
    ASSERT_EQ(0, http_recv_to_ram(url("/five.bin").c_str(), noProxy(), limits(5), 0xFFFFFFFFu, &data, &len, &err));
    ASSERT_EQ(5000, len);
    EXPECT_TRUE(pattern(5000) == std::string(data, 5000));
    free(data);
    // a URL without path asks for "/"
    ASSERT_EQ(0, http_recv_to_ram(url("").c_str(), noProxy(), limits(5), 0xFFFFFFFFu, &data, &len, &err));
    EXPECT_EQ("root index\n", std::string(data, static_cast<size_t>(len)));
    free(data);
    EXPECT_NE(std::string::npos, s_nginx->accessLog("\"GET / HTTP/1.0\"").find("\"GET / HTTP/1.0\""));
}

TEST_F(NginxTest, SizeLimitAndMissingFile) {
    char* data = nullptr;
    int len = 0;
    autop_err_info err{};
    EXPECT_EQ(-9, http_recv_to_ram(url("/k1001.bin").c_str(), noProxy(), limits(5), 1000, &data, &len, &err));
    EXPECT_STREQ("exceed max file size", err.desc);
    EXPECT_EQ(511, err.code);
    err = autop_err_info{};
    EXPECT_EQ(0, http_recv_to_ram(url("/k1000.bin").c_str(), noProxy(), limits(5), 1000, &data, &len, &err));
    EXPECT_EQ(1000, len);
    free(data);
    EXPECT_EQ(-7, http_recv_to_ram(url("/missing").c_str(), noProxy(), limits(5), 1000, &data, &len, &err));
    EXPECT_STREQ("error while querying http server, error code=404", err.desc);
}

TEST_F(NginxTest, RecvToFileNamedOrFromUrl) {
    autop_err_info err{};
    ASSERT_EQ(0, http_recv_to_file(url("/five.bin").c_str(), noProxy(), limits(5), 0xFFFFFFFFu, "/tmp/out.bin", &err));
    EXPECT_TRUE(pattern(5000) == m_root.read("/tmp/out.bin"));

    // without a path: the URL's last part, relative to the working folder
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    std::string work = m_root.path("/work");
    ASSERT_EQ(0, mkdir(work.c_str(), 0755));
    ASSERT_EQ(0, chdir(work.c_str()));
    int rc = http_recv_to_file(url("/small.txt").c_str(), noProxy(), limits(5), 0xFFFFFFFFu, nullptr, &err);
    std::string got = peerReadFile(work + "/small.txt");
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(pattern(300) == got);

    EXPECT_EQ(255, http_recv_to_file(url("/small.txt").c_str(), noProxy(), limits(5), 0xFFFFFFFFu,
                                     "/no/such/folder/x", &err));
    EXPECT_STREQ("can not open file /no/such/folder/x", err.desc);
    EXPECT_EQ(255, http_recv_to_file(url("/missing").c_str(), noProxy(), limits(5), 0xFFFFFFFFu, "/tmp/m", &err));
}

TEST_F(NginxTest, HeadThenRemain) {
    // 300 bytes: all in the head, the connection ended
    char head[512];
    int headLen = 0, sock = 0, contentLength = 0;
    autop_err_info err{};
    ASSERT_EQ(0, http_recv_head(url("/small.txt").c_str(), noProxy(), limits(5), 0xFFFFFFFFu, head, &headLen, &sock,
                                &contentLength, &err));
    EXPECT_EQ(300, headLen);
    EXPECT_EQ(300, contentLength);
    EXPECT_EQ(-1, sock);
    EXPECT_TRUE(pattern(300) == std::string(head, 300));

    // 5000 bytes: 512 first, the rest from the open connection
    ASSERT_EQ(0, http_recv_head(url("/five.bin").c_str(), noProxy(), limits(5), 0xFFFFFFFFu, head, &headLen, &sock,
                                &contentLength, &err));
    EXPECT_EQ(512, headLen);
    EXPECT_EQ(5000, contentLength);
    ASSERT_GE(sock, 0);
    std::vector<char> all(5000);
    EXPECT_EQ(5000, http_remain_to_ram(sock, head, headLen, contentLength, all.data(), limits(5), &err));
    EXPECT_TRUE(pattern(5000) == std::string(all.data(), all.size()));

    // a head larger than the total is refused
    EXPECT_EQ(-11, http_remain_to_ram(-1, head, 512, 100, all.data(), limits(5), &err));
    EXPECT_STREQ("file size error", err.desc);
}

TEST_F(NginxTest, DownloadToFile) {
    EXPECT_EQ(1, httpDownloadToFile(url("/five.bin").c_str(), 5000, "/tmp/dl.bin"));
    EXPECT_TRUE(pattern(5000) == m_root.read("/tmp/dl.bin"));
    EXPECT_EQ(0, httpDownloadToFile(url("/missing").c_str(), 5000, "/tmp/dl2.bin"));
    EXPECT_FALSE(m_root.exists("/tmp/dl2.bin"));
}

// ---------------------------------------------------------------------------
// apache2: Basic and Digest

namespace {

struct ApacheCase {
    const char* name;
    const char* algorithm;
    const char* path;
};
// Test names and listings show the case, not the pointer bytes.
void PrintTo(const ApacheCase& c, std::ostream* os) { *os << c.name; }

class ApacheTest : public ::testing::TestWithParam<ApacheCase> {};

} // namespace

TEST_P(ApacheTest, AnswersChallengeTheServerAccepts) {
    if (peerBinary("apache2").empty() && peerBinary("httpd").empty())
        GTEST_SKIP() << "apache2 not installed";
    PhoneRoot root;
    std::string docRoot = peerTempDir("apache-docs");
    for (const char* dir : {"/basic", "/digest"}) {
        ASSERT_EQ(0, mkdir((docRoot + dir).c_str(), 0755));
        peerWriteFile(docRoot + dir + "/file.txt", std::string("secret body of ") + dir + "\n");
    }
    ApacheAuth auth;
    auth.digestAlgorithm = GetParam().algorithm;
    ApachePeer apache;
    bool started = apache.start(docRoot, auth);
    if (!started && apache.error().find("Unsupported algorithm") != std::string::npos) {
        peerRemoveTree(docRoot);
        GTEST_SKIP() << "this apache2 does not offer " << auth.digestAlgorithm;
    }
    ASSERT_TRUE(started) << apache.error();
    std::string base = "http://127.0.0.1:" + std::to_string(apache.port());
    std::string hostPart = "127.0.0.1:" + std::to_string(apache.port());
    std::string path = std::string(GetParam().path) + "/file.txt";

    HttpLogCapture log;
    int savedLevel = APDebugLevel;
    APDebugLevel = 5;
    char* data = nullptr;
    int len = 0;
    autop_err_info err{};
    std::string good = "http://" + auth.user + ":" + auth.password + "@" + hostPart + path;
    int rc = http_recv_to_ram(good.c_str(), noProxy(), limits(5), 0xFFFFFFFFu, &data, &len, &err);
    EXPECT_EQ(0, rc) << err.desc << "\n" << apache.log();
    EXPECT_EQ(std::string("secret body of ") + GetParam().path + "\n", std::string(data ? data : "", len));
    free(data);

    // a wrong password: the server refuses the answer with a second 401
    std::string bad = "http://" + auth.user + ":wrong-pw@" + hostPart + path;
    err = autop_err_info{};
    EXPECT_EQ(401, http_recv_to_ram(bad.c_str(), noProxy(), limits(5), 0xFFFFFFFFu, &data, &len, &err));
    EXPECT_EQ(0, len);
    APDebugLevel = savedLevel;

    std::string access = apache.accessLog("\"GET " + path + " HTTP/1.0\" 200");
    EXPECT_NE(std::string::npos, access.find("\"GET " + path + " HTTP/1.0\" 200")) << access;
    std::string lines = log.all();
    EXPECT_NE(std::string::npos, lines.find("auth:")) << "challenge logged at level 5";
    EXPECT_EQ(std::string::npos, lines.find(auth.password)) << lines;
    EXPECT_EQ(std::string::npos, lines.find("wrong-pw")) << lines;
    EXPECT_EQ(std::string::npos, lines.find("response=")) << lines;
    EXPECT_EQ(std::string::npos, lines.find("Authorization: Basic ")) << lines;
    EXPECT_EQ(std::string::npos, lines.find("Authorization: Digest ")) << lines;
    peerRemoveTree(docRoot);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ApacheTest,
                         ::testing::Values(ApacheCase{"Basic", "MD5", "/basic"},
                                           ApacheCase{"DigestMD5", "MD5", "/digest"},
                                           ApacheCase{"DigestMD5sess", "MD5-sess", "/digest"}),
                         [](const ::testing::TestParamInfo<ApacheCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// tinyproxy

TEST(TinyproxyTest, FetchThroughProxyWithAbsoluteRequestLine) {
    if (peerBinary("tinyproxy").empty())
        GTEST_SKIP() << "tinyproxy not installed";
    if (peerBinary("nginx").empty())
        GTEST_SKIP() << "nginx not installed";
    PhoneRoot root;
    std::string docRoot = peerTempDir("proxy-docs");
    peerWriteFile(docRoot + "/via.txt", "through the proxy\n");
    NginxPeer nginx;
    ASSERT_TRUE(nginx.start(docRoot)) << nginx.error();
    TinyproxyPeer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();

    std::string proxyHost = "127.0.0.1";
    http_proxy p{&proxyHost[0], static_cast<uint16_t>(proxy.port())};
    std::string target = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/via.txt";
    char* data = nullptr;
    int len = 0;
    autop_err_info err{};
    ASSERT_EQ(0, http_recv_to_ram(target.c_str(), p, limits(5), 0xFFFFFFFFu, &data, &len, &err)) << err.desc;
    EXPECT_EQ("through the proxy\n", std::string(data, static_cast<size_t>(len)));
    free(data);
    EXPECT_NE(std::string::npos, proxy.log("GET " + target + " HTTP/1.0").find("GET " + target + " HTTP/1.0")) << proxy.log();
    EXPECT_NE(std::string::npos, nginx.accessLog("GET /via.txt").find("GET /via.txt"));
    peerRemoveTree(docRoot);
}
