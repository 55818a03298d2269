// libssl, libcrypto and libcrypt: no program loads them at start; the first
// use loads them, once, whichever threads come first; a library without the
// functions the tables need fails its features with a reason, never with a
// crash.
#include <gtest/gtest.h>

#include <link.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "crypto/tlsLibrary.h"
#include "https.h"
#include "password.h"
#include "phoneRoot.h"
#include "rom/romTrust.h"
#include "romImages.h"
#include "targetExec.h"

namespace {

// Whether a library of that file name is in the process.
bool loaded(const char* lpszName) {
    struct search {
        std::string suffix;
        bool bFound = false;
    } s{std::string("/") + lpszName};
    dl_iterate_phdr(
        [](dl_phdr_info* pInfo, size_t, void* pData) {
            auto* p = static_cast<search*>(pData);
            std::string name = pInfo->dlpi_name != nullptr ? pInfo->dlpi_name : "";
            if (name.size() >= p->suffix.size() &&
                name.compare(name.size() - p->suffix.size(), p->suffix.size(), p->suffix) == 0)
                p->bFound = true;
            return 0;
        },
        &s);
    return s.bFound;
}

const char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Libraries, EachIsLoadedAtItsFirstUse) {
    PhoneRoot root;
    EXPECT_FALSE(loaded("libcrypt.so.1"));
    EXPECT_FALSE(loaded("libcrypto.so.3"));
    EXPECT_FALSE(loaded("libssl.so.3"));

    EXPECT_EQ(std::string(filePassword::GetEncryptedText("secret", "ab")), "abNANd1rDfiNc");
    EXPECT_TRUE(loaded("libcrypt.so.1"));
    EXPECT_FALSE(loaded("libcrypto.so.3"));

    EXPECT_EQ(romTrust::hex(romTrust::sha256("abc", 3)), kSha256Abc);
    EXPECT_TRUE(loaded("libcrypto.so.3"));
    EXPECT_FALSE(loaded("libssl.so.3"));

    SSL_CTX* pCTX = initialize_ctx();
    EXPECT_NE(pCTX, nullptr);
    EXPECT_TRUE(loaded("libssl.so.3"));
    tlsLibrary::ssl().SSL_CTX_free(pCTX);
}

// The first use by many threads at once: one load, every caller served.
TEST(Libraries, FirstUseFromManyThreads) {
    PhoneRoot root;
    const int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::string> hashes(kThreads), digests(kThreads);
    std::vector<int> contexts(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ready++;
            while (ready.load() < kThreads) {
            }
            switch (i % 3) {
            case 0: {
                SSL_CTX* pCTX = initialize_ctx();
                contexts[i] = pCTX != nullptr;
                tlsLibrary::ssl().SSL_CTX_free(pCTX);
                break;
            }
            case 1:
                hashes[i] = static_cast<const char*>(filePassword::GetEncryptedText("secret", "ab"));
                break;
            default:
                digests[i] = romTrust::hex(romTrust::sha256("abc", 3));
            }
        });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        if (i % 3 == 0)
            EXPECT_EQ(contexts[i], 1);
        else if (i % 3 == 1)
            EXPECT_EQ(hashes[i], "abNANd1rDfiNc");
        else
            EXPECT_EQ(digests[i], kSha256Abc);
    }
}

TEST(Libraries, AMissingLibraryOrFunctionIsNamed) {
    std::string why;
    EXPECT_EQ(tlsLibrary::openLibrary("libphonebase-absent.so.9", why), nullptr);
    EXPECT_EQ(why.rfind("libphonebase-absent.so.9 cannot be loaded: ", 0), 0u) << why;
    void* pLibrary = tlsLibrary::openLibrary(tlsLibrary::kCryptLibrary, why);
    ASSERT_NE(pLibrary, nullptr) << why;
    EXPECT_EQ(tlsLibrary::findFunction(pLibrary, tlsLibrary::kCryptLibrary, "SSL_read", why), nullptr);
    EXPECT_EQ(why, "libcrypt.so.1 has no SSL_read");
    EXPECT_NE(tlsLibrary::findFunction(pLibrary, tlsLibrary::kCryptLibrary, "crypt_r", why), nullptr);
}

// A table that could not be loaded answers every check, comparison and
// verification with a failure, whatever a caller takes for success.
TEST(Libraries, NoStandInAnswersSuccess) {
    const tlsLibrary::sslFunctions none;
    EXPECT_FALSE(none.bLoaded);
    EXPECT_NE(none.SSL_get_verify_result(nullptr), X509_V_OK);
    EXPECT_NE(none.SSL_get_error(nullptr, 0), SSL_ERROR_NONE);
    EXPECT_NE(none.SSL_connect(nullptr), 1);
    EXPECT_NE(none.EVP_DigestVerify(nullptr, nullptr, 0, nullptr, 0), 1);
    EXPECT_NE(none.EVP_DigestVerifyInit(nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_NE(none.EVP_PKEY_eq(nullptr, nullptr), 1);
    EXPECT_NE(none.X509_check_host(nullptr, "a", 1, 0, nullptr), 1);
    EXPECT_NE(none.X509_check_ip_asc(nullptr, "127.0.0.1", 0), 1);
    EXPECT_NE(none.X509_check_private_key(nullptr, nullptr), 1);
    EXPECT_NE(none.SSL_CTX_check_private_key(nullptr), 1);
    EXPECT_NE(none.SSL_CTX_load_verify_locations(nullptr, nullptr, "/"), 1);
    EXPECT_NE(none.RAND_status(), 1);
    EXPECT_NE(none.OPENSSL_init_ssl(0, nullptr), 1);
    EXPECT_EQ(none.X509_subject_name_hash(nullptr), 0u);
    const tlsLibrary::cryptFunctions noCrypt;
    EXPECT_EQ(noCrypt.crypt_r("secret", "ab", nullptr), nullptr);
}

// The tool with libraries of those names that lack every function found
// first (LD_LIBRARY_PATH): each feature fails with the reason, and nothing
// crashes.
class EmptyLibraries : public ::testing::Test {
protected:
    void SetUp() override {
        const char* lpszOld = getenv("LD_LIBRARY_PATH");
        m_bHad = lpszOld != nullptr;
        m_sPrevious = m_bHad ? lpszOld : "";
        setenv("LD_LIBRARY_PATH", PHONEBASE_EMPTY_LIBRARIES, 1);
    }
    void TearDown() override {
        if (m_bHad)
            setenv("LD_LIBRARY_PATH", m_sPrevious.c_str(), 1);
        else
            unsetenv("LD_LIBRARY_PATH");
    }

    PhoneRoot root;
    bool m_bHad = false;
    std::string m_sPrevious;
};

TEST_F(EmptyLibraries, FetchOfAnHttpsUrlSaysWhyTlsIsMissing) {
    // A listener that never answers: the TLS start is what fails.
    int nListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nAddr = sizeof(addr);
    ASSERT_EQ(bind(nListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(nListen, 4), 0);
    ASSERT_EQ(getsockname(nListen, reinterpret_cast<sockaddr*>(&addr), &nAddr), 0);
    std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/file";
    std::string out;
    int status = runTool({"--root", root.root, "fetch", url, root.path("/got")}, "", out, 60000, true);
    close(nListen);
    EXPECT_TRUE(status > 0 && status < 128) << status << "\n" << out;
    EXPECT_NE(out.find("TLS is not available: libcrypto.so.3 has no ASN1_STRING_get0_data"), std::string::npos)
        << out;
    EXPECT_FALSE(root.exists("/got"));
}

// Every verb of the certificate store says what is missing, rather than
// that the file holds no certificate; the store is left alone.
TEST_F(EmptyLibraries, CertsSaysWhyNoCertificateCanBeRead) {
    root.write("/ca.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    root.write("/corvane/config/certs/0badcafe", "kept");
    const std::vector<std::vector<std::string>> verbs = {
        {"list"}, {"install", root.path("/ca.pem")}, {"remove", "0badcafe"}, {"server", root.path("/ca.pem")}};
    for (const std::vector<std::string>& verb : verbs) {
        SCOPED_TRACE(verb[0]);
        std::vector<std::string> args = {"--root", root.root, "certs"};
        args.insert(args.end(), verb.begin(), verb.end());
        std::string out;
        int status = runTool(args, "", out, 60000, true);
        EXPECT_TRUE(status > 0 && status < 128) << status << "\n" << out;
        EXPECT_NE(out.find("certificates cannot be read: libcrypto.so.3 has no ASN1_STRING_get0_data"),
                  std::string::npos)
            << out;
        EXPECT_EQ(root.read("/corvane/config/certs/0badcafe"), "kept");
    }
}

// Whatever the signature file says, no stand-in makes an image trusted: a
// phone with an anchor installs nothing of it, runs none of its scripts.
TEST_F(EmptyLibraries, AnImageIsNeverTrustedWithoutLibcrypto) {
    const char* const kOld = "<rom name=\"VP480\" OEM=\"kivtel\" version=\"1.0.0\"/>";
    root.write("/mini-boot/version.xml", kOld);
    root.write("/mini-boot/keys/vendor.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    RomSpec spec;
    spec.device = "VP480";
    spec.oem = "kivtel";
    spec.version = "2.0.0";
    spec.modules = {{"kernel", "2.0", false, false, "#!/bin/sh\necho ran > \"$PHONEBASE_ROOT/marker\"\n",
                     std::string(70000, 'k'), ""}};
    root.write("/img.rom", buildRomImage(spec));
    root.write("/img.rom.sig", "phonebase rom signature 1\nhead " + std::string(64, '0') + "\nmodule " +
                                   std::string(64, '0') + " " + std::string(64, '0') + " " + std::string(64, '0') +
                                   "\nend\nsignature 00\n");
    std::string out;
    int status = runTool({"--root", root.root, "rom", "install", "file:///img.rom", "--force"}, "", out, 60000, true);
    EXPECT_TRUE(status > 0 && status < 128) << status << "\n" << out;
    EXPECT_FALSE(root.exists("/marker")) << out;
    EXPECT_NE(out.find("rom signature not trusted"), std::string::npos) << out;
    EXPECT_EQ(root.read("/mini-boot/version.xml"), kOld);
    // Nor does the list of anchors blame the file.
    status = runTool({"--root", root.root, "rom", "trust", "list"}, "", out, 60000, true);
    EXPECT_TRUE(status > 0 && status < 128) << status << "\n" << out;
    EXPECT_NE(out.find("the anchors cannot be read (every image is refused): libcrypto.so.3 has no"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("not a certificate or public key"), std::string::npos) << out;
}

TEST_F(EmptyLibraries, PasswdSaysWhyNoPasswordCanBeHashed) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime has a crypt_r of its own, which a lookup in a
    // library without one finds.
    GTEST_SKIP() << "the sanitizer runtime exports crypt_r";
#endif
    // The password from stdin, as the tool takes it.
    root.write("/pw.txt", "");
    std::string command = "printf 'secret\\n' | " + testEmulator() + " " PHONEBASE_TEST_BIN_DIR "/phonebase --root '" +
                          root.root + "' passwd '" + root.path("/pw.txt") + "' admin >'" + root.path("/out") +
                          "' 2>&1";
    int status = system(command.c_str());
    std::string out = root.read("/out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << out;
    EXPECT_NE(out.find("passwords cannot be hashed: libcrypt.so.1 has no crypt_r"), std::string::npos) << out;
    EXPECT_EQ(root.read("/pw.txt"), "");
}

// The tool's passwd: only USER already having that password is "unchanged"
// (exit 0); a crypt that loads but refuses the stored method fails setting
// and checking alike, with the reason, and writes nothing.
TEST(Libraries, PasswdNeverReportsARefusedHashAsUnchangedOrWrong) {
    struct Case {
        bool bRefusing;
        const char* args;
        int nExit;
        const char* said;
    } cases[] = {
        {false, "", 0, "password unchanged"},
        {true, "", 1, "passwords cannot be hashed: libcrypt.so.1 refuses the traditional DES crypt"},
        {true, "--check", 1, "passwords cannot be hashed: libcrypt.so.1 refuses the traditional DES crypt"},
    };
    const std::string kFile = "admin:abNANd1rDfiNc\n"; // "secret"
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bRefusing ? "refusing " : "") + c.args);
        PhoneRoot root;
        root.write("/pw.txt", kFile);
        std::string command = std::string(c.bRefusing ? "LD_LIBRARY_PATH='" PHONEBASE_REFUSING_CRYPT "' " : "") +
                              testEmulator() + " " PHONEBASE_TEST_BIN_DIR "/phonebase --root '" + root.root +
                              "' passwd " + c.args + " '" + root.path("/pw.txt") + "' admin >'" +
                              root.path("/out") + "' 2>&1";
        command = "printf 'secret\\n' | " + command;
        int status = system(command.c_str());
        std::string out = root.read("/out");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.nExit) << status << "\n" << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_EQ(out.find("wrong user or password"), std::string::npos) << out;
        EXPECT_EQ(root.read("/pw.txt"), kFile);
    }
}

} // namespace
