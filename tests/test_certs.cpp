// The certificate store: real certificates made by openssl, real files and
// links under a private phone root.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "childProcess.h"
#include "httpLogCapture.h"
#include "httpPeers.h"
#include "https.h"
#include "kivFile.h"
#include "phoneRoot.h"
#include "writeFault.h"

namespace {

// Filled once in SetUpTestSuite and shared by the tests of the fixture. It stays empty when
// openssl is missing, and SetUp reads that as the sign to skip. makeCert, subjectHash and place
// build their paths from it, so they need it set first.
std::string s_dir; // certificates of the suite

std::string runOpenssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {peerBinary("openssl")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // EXPECT and not ASSERT, because ASSERT returns void and cannot stand in a function that
    // returns a string. After a failed run the caller therefore goes on with whatever was printed.
    EXPECT_EQ(0, peerRun(argv, &out)) << out;
    return out;
}

// A self-signed EC certificate (fast to make) with its key in dir/name.pem
// and dir/name.key.
void makeCert(const std::string& name, const std::string& subject) {
    // With -x509 the certificate signs itself, so issuer and subject are the same name. That is
    // why the tests can expect the O of this subject as the issuer. -nodes leaves the key
    // unencrypted, so no passphrase is asked for.
    runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                s_dir + "/" + name + ".key", "-out", s_dir + "/" + name + ".pem", "-days", "30", "-subj", subject});
}

// name: a file of the suite folder.
unsigned subjectHash(const std::string& name) {
    // openssl prints the hash as bare hex digits and a newline; stoul in base 16 stops at the
    // newline. The value has 32 bits, so the cast loses nothing.
    return static_cast<unsigned>(
        std::stoul(runOpenssl({"x509", "-noout", "-subject_hash", "-in", s_dir + "/" + name}), nullptr, 16));
}

// Gives the form used as file name in the store. The zero padding matters: 0xabc1234 becomes
// "0abc1234", not a seven-digit name.
std::string hex8(unsigned n) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%08x", n);
    return buf;
}

class CertsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves before s_dir is set, which turns the whole fixture into skips instead of
        // failures.
        if (peerBinary("openssl").empty())
            return;
        s_dir = peerTempDir("certs");
        makeCert("root", "/C=DE/O=Corvane Test/CN=Provisioning Root");
        makeCert("other", "/O=Other Org/CN=Other Root");
    }
    static void TearDownTestSuite() {
        // Without openssl no folder was made, and an empty path must not reach the recursive
        // removal.
        if (!s_dir.empty())
            peerRemoveTree(s_dir);
        s_dir.clear();
    }
    void SetUp() override {
        if (s_dir.empty())
            GTEST_SKIP() << "openssl not installed";
    }
    // Puts a suite file into the phone at /tmp/<name>; returns the phone path.
    std::string place(const std::string& name, const std::string& bytes = std::string()) {
        // Empty bytes mean "copy the suite file of that name", so this helper cannot place an
        // empty file on purpose.
        root.write("/tmp/" + name, bytes.empty() ? peerReadFile(s_dir + "/" + name) : bytes);
        return "/tmp/" + name;
    }
    bool isLinkTo(const std::string& phonePath, const std::string& target) {
        char buf[256];
        // readlink adds no terminator, so the string is built from the returned length. It gives
        // -1 for a missing path or a plain file, which makes the result false. The text of the
        // link is compared, not the file it leads to.
        ssize_t n = readlink(root.path(phonePath).c_str(), buf, sizeof(buf));
        return n > 0 && std::string(buf, static_cast<size_t>(n)) == target;
    }

    // gtest builds a new fixture object for each test, so a test has to place and install what it
    // needs itself.
    PhoneRoot root;
};

// Follows one certificate through the store: a file named by its subject hash, plus a link with
// ".0" added whose target is the bare file name. OpenSSL looks up an authority under that ".0"
// name.
TEST_F(CertsTest, InstallListDescribeRemove) {
    std::string hash = hex8(subjectHash("root.pem"));
    ASSERT_EQ(0, install_ca(place("root.pem").c_str()));
    EXPECT_TRUE(root.exists("/corvane/config/certs/" + hash));
    EXPECT_TRUE(isLinkTo("/corvane/config/certs/" + hash + ".0", hash));

    ca_dir_list list;
    ASSERT_EQ(0, ca_dir_info(&list));
    ASSERT_EQ(1, list.count);
    EXPECT_STREQ(("/corvane/config/certs/" + hash).c_str(), list.entry[0].path);
    EXPECT_STREQ("Provisioning Root", list.entry[0].info.issued_to);
    EXPECT_STREQ("Corvane Test", list.entry[0].info.issued_by);
    EXPECT_EQ(hash, hex8(list.entry[0].info.hash));
    // "Mon dd hh:mm:ss yyyy GMT", as the command line tool prints it.
    std::string expected = runOpenssl({"x509", "-noout", "-enddate", "-in", s_dir + "/root.pem"});
    // The output is "notAfter=", the date and a newline. The substring starts after the
    // nine-character prefix, and its length leaves out those nine and the newline.
    EXPECT_EQ(expected.substr(strlen("notAfter="), expected.size() - strlen("notAfter=") - 1),
              list.entry[0].info.expires);

    // Capturing starts after the first install, so the message can only come from the second,
    // refused one.
    HttpLogCapture log;
    EXPECT_EQ(-3, install_ca(place("root.pem").c_str()));
    EXPECT_TRUE(log.has("the ca file is exit"));

    EXPECT_EQ(0, del_ca(list.entry[0].path));
    EXPECT_FALSE(root.exists("/corvane/config/certs/" + hash));
    struct stat st;
    // lstat looks at the link itself. stat would follow it and report a dangling link as missing,
    // hiding a link left behind.
    EXPECT_NE(0, lstat(root.path("/corvane/config/certs/" + hash + ".0").c_str(), &st));
    ASSERT_EQ(0, ca_dir_info(&list));
    EXPECT_EQ(0, list.count);
}

TEST_F(CertsTest, OnlyTheCertificateEntersTheStore) {
    // A file holding a key and a second certificate after the first.
    std::string bundle = peerReadFile(s_dir + "/root.key") + peerReadFile(s_dir + "/root.pem") +
                         peerReadFile(s_dir + "/other.pem");
    // The key comes first, so the reader has to pass over it, take the first certificate and stop
    // before the second. The comparison below is byte for byte, so neither the key nor the other
    // certificate may slip in.
    ASSERT_EQ(0, install_ca(place("bundle.pem", bundle).c_str()));
    std::string stored = root.read("/corvane/config/certs/" + hex8(subjectHash("root.pem")));
    EXPECT_EQ(peerReadFile(s_dir + "/root.pem"), stored);
}

TEST_F(CertsTest, BadInputs) {
    HttpLogCapture log;
    // A missing file and an unreadable one give the same code; only the log tells them apart.
    EXPECT_EQ(-1, install_ca("/tmp/missing.pem"));
    EXPECT_TRUE(log.has("BIO_new_file error (/tmp/missing.pem)"));
    EXPECT_EQ(-1, install_ca(place("junk.pem", "not a certificate\n").c_str()));
    EXPECT_TRUE(log.has("unable to load certificate /tmp/junk.pem"));
    ca_cert_info info;
    EXPECT_EQ(-1, ca_info("/tmp/junk.pem", &info));
    EXPECT_EQ(-1, ca_info("/tmp/missing.pem", &info));
    EXPECT_EQ(-1, install_ca(nullptr));
    EXPECT_EQ(-1, ca_dir_info(nullptr));
}

// A file larger than the memory left is one that cannot be read: the
// runtime's reader and every certificate function say so, none ends the
// process with an uncaught allocation failure.
TEST_F(CertsTest, AFileLargerThanTheMemoryLeftIsRefused) {
    if (const char* lpszWhy = addressBoundUnavailable())
        GTEST_SKIP() << lpszWhy;
    place("huge.pem", "x");
    // Extends the file to 1 GiB without filling disk blocks, four times the 256 MiB bound set in
    // the child.
    ASSERT_EQ(0, truncate(root.path("/tmp/huge.pem").c_str(), 1L << 30)); // sparse
    place("root.pem");
    ChildProcess child;
    // The bound is set in a forked child so that it does not stay on the test process. The
    // returned number tells where it failed: 2 for the preparation, 3 for the plain reader, 4 for
    // a certificate function.
    ASSERT_TRUE(child.startForked([] {
        ca_cert_info info;
        if (ca_info("/tmp/root.pem", &info) != 0) // TLS loaded before the bound
            return 2;
        if (!boundAddressSpace(256u << 20))
            return 2;
        // The reader must report failure and also leave the buffer empty, so no caller can mistake
        // a partial read for content.
        KIV_FileHelper::chFileBytes bytes;
        if (kivDumpBinFile("/tmp/huge.pem", bytes) || bytes.GetSize() != 0)
            return 3;
        if (install_ca("/tmp/huge.pem") != -1 || ca_info("/tmp/huge.pem", &info) != -1 ||
            del_ca("/tmp/huge.pem") != -1 || install_ser_ca("/tmp/huge.pem") == 0)
            return 4;
        return 0;
    }));
    EXPECT_EQ(child.wait(60000), 0);
}

TEST_F(CertsTest, ListingCleansTheFolderButKeepsLinksAndTemporaries) {
    ASSERT_EQ(0, install_ca(place("root.pem").c_str()));
    // Three files without a certificate, differing in name. The plain name is deleted by the
    // listing; the one containing ".0" and the one with a leading dot stay, and neither is
    // counted.
    root.write("/corvane/config/certs/deadbeef", "garbage");
    root.write("/corvane/config/certs/notes.0.txt", "garbage in a .0 name");
    root.write("/corvane/config/certs/.deadbeef.XXXXXX", "someone's half-written file");
    ca_dir_list list;
    ASSERT_EQ(0, ca_dir_info(&list));
    EXPECT_EQ(1, list.count);
    EXPECT_FALSE(root.exists("/corvane/config/certs/deadbeef"));
    EXPECT_TRUE(root.exists("/corvane/config/certs/notes.0.txt"));
    EXPECT_TRUE(root.exists("/corvane/config/certs/.deadbeef.XXXXXX"));
    // A folder that is missing is created.
    peerRemoveTree(root.path("/corvane/config/certs"));
    ASSERT_EQ(0, ca_dir_info(&list));
    EXPECT_EQ(0, list.count);
    EXPECT_TRUE(root.exists("/corvane/config/certs"));
}

TEST_F(CertsTest, StoreHoldsTenAtMost) {
    for (int i = 0; i < 10; ++i) {
        std::string name = "many" + std::to_string(i);
        // The subjects differ by their number, so the hashes differ too and none of the ten is
        // refused as a duplicate.
        makeCert(name, "/CN=Root number " + std::to_string(i));
        ASSERT_EQ(0, install_ca(place(name + ".pem").c_str())) << i;
    }
    HttpLogCapture log;
    // root.pem has a subject not yet in the store, so -2 stands for the full store and not for the
    // duplicate code -3.
    EXPECT_EQ(-2, install_ca(place("root.pem").c_str()));
    EXPECT_TRUE(log.has("ca file is full"));
}

TEST_F(CertsTest, HashWithLeadingZeroKeepsEightDigits) {
    // Subjects are tried until one hashes below 0x10000000 (1 in 16).
    std::string name;
    // Starts above the limit so that the loop runs at least once. With a chance of 1 in 16 per
    // try, 200 misses in a row are a matter of a few in a million.
    unsigned hash = 0xffffffffu;
    for (int i = 0; i < 200 && hash >= 0x10000000u; ++i) {
        name = "zero" + std::to_string(i);
        makeCert(name, "/CN=zero " + std::to_string(i));
        hash = subjectHash(name + ".pem");
    }
    // Catches a loop that ran out of tries; the checks below mean nothing without a leading zero.
    ASSERT_LT(hash, 0x10000000u);
    std::string file = "/corvane/config/certs/" + hex8(hash);
    ASSERT_EQ(0, install_ca(place(name + ".pem").c_str()));
    EXPECT_EQ('0', hex8(hash)[0]);
    EXPECT_TRUE(root.exists(file));
    EXPECT_TRUE(isLinkTo(file + ".0", hex8(hash)));
    EXPECT_EQ(0, del_ca(file.c_str()));
    struct stat st;
    EXPECT_NE(0, lstat(root.path(file).c_str(), &st));
    EXPECT_NE(0, lstat(root.path(file + ".0").c_str(), &st));
}

TEST_F(CertsTest, RemovingACopyElsewhereKeepsTheInstalledOne) {
    std::string hash = hex8(subjectHash("root.pem"));
    ASSERT_EQ(0, install_ca(place("root.pem").c_str()));
    // The copy has the same subject hash as the installed file, so removal must not drop the ".0"
    // link on the strength of the hash alone.
    EXPECT_EQ(0, del_ca("/tmp/root.pem"));
    EXPECT_FALSE(root.exists("/tmp/root.pem"));
    EXPECT_TRUE(isLinkTo("/corvane/config/certs/" + hash + ".0", hash));
    // A file that is no certificate is removed all the same.
    EXPECT_EQ(-1, del_ca(place("junk", "junk").c_str()));
    EXPECT_FALSE(root.exists("/tmp/junk"));
}

TEST_F(CertsTest, FailedWriteLeavesTheStoreAsItWas) {
    ca_dir_list list;
    // Listing creates the folder, and the certificate is placed before the fault begins, so
    // install_ca is the only call made under it.
    ASSERT_EQ(0, ca_dir_info(&list));
    std::string path = place("root.pem");
    {
        WriteFault fault(1);
        EXPECT_EQ(-1, install_ca(path.c_str()));
    }
    ASSERT_EQ(0, ca_dir_info(&list));
    EXPECT_EQ(0, list.count);
    struct stat st;
    // The listing does not count links, so a leftover one has to be looked for separately.
    EXPECT_NE(0, lstat(root.path("/corvane/config/certs/" + hex8(subjectHash("root.pem")) + ".0").c_str(), &st));
}

TEST_F(CertsTest, ServerCertificate) {
    std::string pair = peerReadFile(s_dir + "/root.pem") + peerReadFile(s_dir + "/root.key");
    // Each refusal has its own code, and none of them may leave a server file behind.
    struct {
        const char* why;
        std::string bytes;
        int rc;
    } cases[] = {
        {"certificate without key", peerReadFile(s_dir + "/root.pem"), -2},
        {"key of another certificate", peerReadFile(s_dir + "/root.pem") + peerReadFile(s_dir + "/other.key"), -4},
        {"no certificate at all", peerReadFile(s_dir + "/root.key"), -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.rc, install_ser_ca(place("server-case.pem", c.bytes).c_str()));
        EXPECT_FALSE(root.exists("/corvane/config/certs/server/WebServer.pem"));
    }
    // Three fields of 50 bytes: the common name at 0, the organization at 50 and the expiry date
    // at 100.
    char out[150];
    EXPECT_EQ(-1, ser_ca_info(out));

    ASSERT_EQ(0, install_ser_ca(place("pair.pem", pair).c_str()));
    // Unlike install_ca, the server install keeps the whole input, key included, which is why the
    // mode is checked next.
    EXPECT_EQ(pair, root.read("/corvane/config/certs/server/WebServer.pem"));
    struct stat st;
    ASSERT_EQ(0, stat(root.path("/corvane/config/certs/server/WebServer.pem").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "the file holds the private key";
    ASSERT_EQ(0, ser_ca_info(out));
    EXPECT_STREQ("Provisioning Root", out);
    EXPECT_STREQ("Corvane Test", out + 50);
    EXPECT_NE(nullptr, strstr(out + 100, " GMT"));
    // The server certificate is not a trusted one.
    ca_dir_list list;
    // The server folder lies inside the folder being listed, so the listing has to pass over it.
    ASSERT_EQ(0, ca_dir_info(&list));
    EXPECT_EQ(0, list.count);
}

TEST_F(CertsTest, FailedServerWriteLeavesNoEmptyFileAndKeepsTheOldOne) {
    const std::string server = "/corvane/config/certs/server/WebServer.pem";
    std::string pair = peerReadFile(s_dir + "/root.pem") + peerReadFile(s_dir + "/root.key");
    std::string otherPair = peerReadFile(s_dir + "/other.pem") + peerReadFile(s_dir + "/other.key");
    // Both files are placed before any fault, so only the installs run under one.
    std::string first = place("pair.pem", pair), second = place("other-pair.pem", otherPair);
    {
        WriteFault fault(1);
        EXPECT_EQ(-6, install_ser_ca(first.c_str()));
    }
    EXPECT_FALSE(root.exists(server));

    ASSERT_EQ(0, install_ser_ca(first.c_str()));
    {
        WriteFault fault(1);
        EXPECT_EQ(-6, install_ser_ca(second.c_str()));
    }
    // The first pair must survive whole, so the old file may not be emptied before the new bytes
    // are safely written.
    EXPECT_EQ(pair, root.read(server));
}

// ---------------------------------------------------------------------------
// Texts

TEST(CertTexts, IssuerNameParse) {
    struct {
        const char* name;
        const char* to;
        const char* by;
    } cases[] = {
        {"/C=DE/O=Acme GmbH/CN=files.acme.example", "files.acme.example", "Acme GmbH"},
        {"/CN=only/OU=unit", "only", "(old)"},        // no O: left as it was
        {"/OU=Unit/O=Org", "(old)", "Org"},           // "/OU=" is not "/O="
        {"/CN=", "(old)", "(old)"},                   // empty value: unchanged
        {"", "(old)", "(old)"},
        {"/CN=a/CN=b", "a", "(old)"},                 // the first one counts
    };
    for (const auto& c : cases) {
        // The preset text shows whether a field was written or left alone.
        char to[50] = "(old)", by[50] = "(old)";
        // The parser takes a non-const pointer, so it gets a writable copy and not the literal.
        std::string name = c.name;
        EXPECT_EQ(0, issuer_name_parse(&name[0], to, by));
        EXPECT_STREQ(c.to, to) << c.name;
        EXPECT_STREQ(c.by, by) << c.name;
    }
    // Values are cut to the 50-byte fields.
    std::string longName = "/CN=" + std::string(80, 'c') + "/O=" + std::string(80, 'o');
    // An 80-character value ends up as 49 characters and the terminator.
    char to[50], by[50];
    EXPECT_EQ(0, issuer_name_parse(&longName[0], to, by));
    EXPECT_EQ(std::string(49, 'c'), to);
    EXPECT_EQ(std::string(49, 'o'), by);
    EXPECT_EQ(0, issuer_name_parse(nullptr, to, by));
}

TEST(CertTexts, Asn1Times) {
    // UTC times have a two-digit year: 49 reads as 2049, 50 as 1950. "3112312359" is year 31,
    // month 12, day 31, 23:59; missing seconds print as 00, and without the Z there is no " GMT".
    struct {
        int type;
        const char* text;
        int rc;
        const char* out;
    } cases[] = {
        {V_ASN1_UTCTIME, "490101000000Z", 0, "Jan  1 00:00:00 2049 GMT"},
        {V_ASN1_UTCTIME, "500101000000Z", 0, "Jan  1 00:00:00 1950 GMT"},
        {V_ASN1_UTCTIME, "3112312359", 0, "Dec 31 23:59:00 2031"},     // no seconds, no zone
        {V_ASN1_UTCTIME, "31123123595", 0, "Dec 31 23:59:00 2031"},    // one digit is no seconds
        {V_ASN1_UTCTIME, "311331235959Z", -1, ""},                      // month 13
        {V_ASN1_UTCTIME, "310031235959Z", -1, ""},                      // month 0
        {V_ASN1_UTCTIME, "31x2312359Z", -1, ""},
        {V_ASN1_UTCTIME, "311231235", -1, ""},                          // too short
        {V_ASN1_GENERALIZEDTIME, "20501231235959Z", 0, "Dec 31 23:59:59 2050 GMT"},
        {V_ASN1_GENERALIZEDTIME, "205012312359", 0, "Dec 31 23:59:00 2050"},
        {V_ASN1_GENERALIZEDTIME, "20501231235", -1, ""},
        {V_ASN1_OCTET_STRING, "20501231235959Z", -1, ""},               // not a time
    };
    for (const auto& c : cases) {
        // The record as the TLS library lays it out; only its length bytes are read.
        std::vector<unsigned char> bytes(c.text, c.text + strlen(c.text));
        // The vector holds no terminator, so the parser must stop at length; this is what the
        // short texts exercise.
        asn1_string_st t;
        t.length = static_cast<int>(bytes.size());
        t.type = c.type;
        t.data = bytes.data();
        t.flags = 0;
        // Starts empty, so a refused time is also shown to leave the output untouched.
        char out[52] = "";
        // A new capture per case, so that a message from an earlier bad time cannot satisfy a
        // later one.
        HttpLogCapture log;
        EXPECT_EQ(c.rc, asn1_time_parse(&t, out)) << c.text;
        EXPECT_STREQ(c.out, out) << c.text;
        if (c.rc != 0) {
            EXPECT_TRUE(log.has("Bad time value")) << c.text;
        }
    }
    char out[52];
    EXPECT_EQ(-1, asn1_time_parse(nullptr, out));
}

} // namespace
