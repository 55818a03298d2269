#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "http_auth.h"
#include "traceCapture.h"

namespace {

// A zeroed record with server credentials, freed as the HTTP client does.
struct Auth {
    http_auth a;
    Auth(const char* user, const char* passwd) {
        memset(&a, 0, sizeof(a));
        a.user = const_cast<char*>(user);
        a.passwd = const_cast<char*>(passwd);
    }
    ~Auth() {
        Curl_digest_cleanup_one(&a.digest);
        Curl_digest_cleanup_one(&a.proxydigest);
        free(a.userpwd);
        free(a.proxyuserpwd);
    }
    std::string line() const { return a.userpwd ? a.userpwd : ""; }
};

std::string base64(const std::string& in) {
    char* out = reinterpret_cast<char*>(1);
    size_t n = Curl_base64_encode(in.data(), in.size(), &out);
    std::string s = out ? out : "<null>";
    EXPECT_EQ(n, s.size());
    free(out);
    return s;
}

std::string md5hex(const char* text) {
    unsigned char d[16];
    Curl_md5it(d, reinterpret_cast<const unsigned char*>(text));
    char hex[33];
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

TEST(Helpers, Base64Rfc4648Vectors) {
    // RFC 4648 section 10
    const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors)
        EXPECT_EQ(base64(v[0]), v[1]) << v[0];
    // every byte value, and the last two letters of the alphabet
    EXPECT_EQ(base64(std::string("\x00\xff\xfe", 3)), "AP/+");
}

TEST(Helpers, Md5Rfc1321Vectors) {
    // RFC 1321 appendix A.5
    EXPECT_EQ(md5hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Helpers, RawEqualAndTokenizer) {
    EXPECT_EQ(Curl_raw_equal("DiGeSt", "digest"), 1);
    EXPECT_EQ(Curl_raw_equal("digest", "digests"), 0);
    EXPECT_EQ(Curl_raw_equal("", ""), 1);
    EXPECT_EQ(Curl_raw_equal(nullptr, "x"), 0);
    EXPECT_EQ(Curl_raw_nequal("BASIC realm", "basic", 5), 1);
    EXPECT_EQ(Curl_raw_nequal("Bas", "basic", 5), 0);
    // bytes above 127 are compared as they are, not folded by a locale
    EXPECT_EQ(Curl_raw_equal("\xc4", "\xe4"), 0);

    char text[] = ",,auth, auth-int,,x";
    char* save = nullptr;
    std::string got;
    for (char* t = Curl_strtok_r(text, ", ", &save); t; t = Curl_strtok_r(nullptr, ", ", &save))
        got += std::string("[") + t + "]";
    EXPECT_EQ(got, "[auth][auth-int][x]");
}

TEST(Helpers, PrintFamilyIsBounded) {
    char buf[8];
    EXPECT_EQ(curl_msnprintf(buf, sizeof(buf), "%s-%d", "abc", 12345), 7);
    EXPECT_STREQ(buf, "abc-123");
    char* s = curl_maprintf("%s:%08x", "nc", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "nc:00000001");
    free(s);
}

TEST(InputAuth, Results) {
    struct Case {
        const char* header;
        int result;
        int picked;
    } cases[] = {
        {"Basic realm=\"phone\"", 4, 1},
        {"  bAsIc", 4, 1},
        {"NTLM", 0, 0},
        {"Bearer realm=\"x\"", 0, 0},
        {"", 0, 0},
        {"Digest realm=\"r\"", 1, 2},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", 2, 2},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5\"", 4, 2},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=md5-SESS", 4, 2},
        {"Digest nonce=\"n\"", 4, 2},
    };
    for (const auto& c : cases) {
        Auth auth("u", "p");
        EXPECT_EQ(Curl_input_auth(&auth.a, false, c.header), c.result) << c.header;
        EXPECT_EQ(auth.a.authhost.picked, c.picked) << c.header;
        EXPECT_EQ(auth.a.authproxy.picked, 0) << c.header;
    }
}

TEST(InputAuth, ParametersAreParsed) {
    Auth auth("u", "p");
    // capitals in names, bare values ending at ",", CR and LF, a qop list
    ASSERT_EQ(Curl_input_auth(&auth.a, false,
                              "Digest REALM=\"a, b\",Nonce=abc123 , OPAQUE=\"op\",\tqop=\"auth-int, auth\","
                              " algorithm=MD5-sess, stale=FALSE, unknown=\"x\"\r\n"),
              4);
    const digest_data& d = auth.a.digest;
    EXPECT_STREQ(d.realm, "a, b");
    EXPECT_STREQ(d.nonce, "abc123 "); // a bare value runs to the ","
    EXPECT_STREQ(d.opaque, "op");
    EXPECT_STREQ(d.qop, "auth");
    EXPECT_STREQ(d.algorithm, "MD5-sess");
    EXPECT_EQ(d.algo, 1);
    EXPECT_FALSE(d.stale);

    Auth only("u", "p");
    ASSERT_EQ(Curl_input_auth(&only.a, false, "Digest nonce=\"n\", qop=\"auth-int\", realm=\"\""), 4);
    EXPECT_STREQ(only.a.digest.qop, "auth-int");
    EXPECT_STREQ(only.a.digest.realm, "");

    Auth none("u", "p");
    ASSERT_EQ(Curl_input_auth(&none.a, false, "Digest nonce=\"n\", qop=\"auth-conf\""), 4);
    EXPECT_EQ(none.a.digest.qop, nullptr);
}

TEST(InputAuth, RepeatedNonceNeedsStale) {
    Auth auth("u", "p");
    ASSERT_EQ(Curl_input_auth(&auth.a, false, "Digest nonce=\"one\""), 4);
    EXPECT_EQ(Curl_input_auth(&auth.a, false, "Digest nonce=\"two\""), 1);
    EXPECT_EQ(Curl_input_auth(&auth.a, false, "Digest nonce=\"three\", stale=TRUE"), 4);
    EXPECT_TRUE(auth.a.digest.stale);
    EXPECT_EQ(auth.a.digest.nc, 1);
    EXPECT_STREQ(auth.a.digest.nonce, "three");
}

// Malformed and hostile challenges: nothing is read past the text, and an
// over-long value is cut without its rest being parsed as parameters.
TEST(InputAuth, HostileChallenges) {
    std::string longValue(5000, 'n');
    std::string longName(300, 'k');
    struct Case {
        std::string header;
        int result;
        const char* nonce;
    } cases[] = {
        {"Digest nonce=\"unterminated", 4, "unterminated"},
        {"Digest nonce=\"", 4, "\""},
        {"Digest nonce=\"\", realm=\"r\"", 4, ""}, // "" is an empty value
        {"Digest nonce=", 1, nullptr},
        {"Digest =x, nonce=\"n\"", 1, nullptr},
        {"Digest " + longName + "=1, nonce=\"n\"", 1, nullptr},
        {"Digest nonce=\"" + longValue + "\", algorithm=\"SHA\"", 2, nullptr},
        {"Digest nonce=\"" + longValue + "x=y, algorithm=SHA", 4, nullptr},
    };
    for (const auto& c : cases) {
        Auth auth("u", "p");
        // a private copy with nothing after its NUL, so ASan sees an over-read
        char* text = strdup(c.header.c_str());
        EXPECT_EQ(Curl_input_auth(&auth.a, false, text), c.result) << c.header.substr(0, 60);
        if (c.nonce) {
            EXPECT_STREQ(auth.a.digest.nonce, c.nonce);
        }
        if (auth.a.digest.nonce) {
            EXPECT_LE(strlen(auth.a.digest.nonce), 1023u);
        }
        free(text);
    }
    // "" counts as empty when it is the whole bare value
    Auth auth("u", "p");
    ASSERT_EQ(Curl_input_auth(&auth.a, false, "Digest realm=\"\",nonce=\"n\""), 4);
    EXPECT_STREQ(auth.a.digest.realm, "");
}

TEST(OutputAuth, BasicLine) {
    Auth auth("Aladdin", "open sesame");
    ASSERT_EQ(Curl_input_auth(&auth.a, false, "Basic realm=\"WallyWorld\""), 4);
    ASSERT_EQ(Curl_output_auth(&auth.a, false, "GET", "/"), 0);
    // RFC 2617 section 2's example
    EXPECT_EQ(auth.line(), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");

    // the proxy half: its own credentials and prefix
    auth.a.proxyuser = const_cast<char*>("px");
    auth.a.proxypasswd = nullptr;
    ASSERT_EQ(Curl_input_auth(&auth.a, true, "Basic"), 4);
    ASSERT_EQ(Curl_output_auth(&auth.a, true, "GET", "/"), 0);
    EXPECT_STREQ(auth.a.proxyuserpwd, ("Proxy-Authorization: Basic " + base64("px:") + "\r\n").c_str());

    // credentials that do not fit are refused rather than sent cut: 511
    // characters of "user:password" go, one more does not
    for (size_t nPass : {size_t(503), size_t(504), size_t(600)}) {
        std::string longPass(nPass, 'p');
        auth.a.passwd = const_cast<char*>(longPass.c_str());
        bool bFits = 7 + 1 + nPass <= 511; // "Aladdin:" and the password
        EXPECT_EQ(Curl_output_auth(&auth.a, false, "GET", "/"), bFits ? 0 : 27) << nPass;
        if (bFits)
            EXPECT_EQ(auth.line(), "Authorization: Basic " + base64("Aladdin:" + longPass) + "\r\n");
        else
            EXPECT_EQ(auth.a.userpwd, nullptr);
    }
}

TEST(OutputAuth, NothingPicked) {
    Auth auth("u", "p");
    EXPECT_EQ(Curl_output_auth(&auth.a, false, "GET", "/"), 2);
    EXPECT_EQ(Curl_input_auth(&auth.a, false, "NTLM"), 0);
    EXPECT_EQ(Curl_output_auth(&auth.a, false, "GET", "/"), 2);
    EXPECT_EQ(auth.a.userpwd, nullptr);
}

const char kMufasaChallenge[] = "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// RFC 2617 section 3.5, with the example's client nonce.
TEST(OutputDigest, Rfc2617Example) {
    Auth auth("Mufasa", "Circle Of Life");
    ASSERT_EQ(Curl_input_auth(&auth.a, false, kMufasaChallenge), 4);
    auth.a.digest.cnonce = strdup("0a4f113b");
    ASSERT_EQ(Curl_output_auth(&auth.a, false, "GET", "/dir/index.html"), 0);
    EXPECT_EQ(auth.line(),
              "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", cnonce=\"0a4f113b\", "
              "nc=00000001, qop=\"auth\", response=\"6629fae49393a05397450978507c4ef1\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n");
    EXPECT_TRUE(auth.a.authhost.done);
    // the next use of the nonce counts on
    EXPECT_EQ(auth.a.digest.nc, 2);
    ASSERT_EQ(Curl_output_digest(&auth.a, false, "GET", "/dir/index.html"), 0);
    EXPECT_NE(auth.line().find("nc=00000002, qop=\"auth\", response=\"15b6bb427e3fecd23a43cb702ce447d5\""),
              std::string::npos);
}

TEST(OutputDigest, VariantsOfTheExample) {
    // Expected responses computed from RFC 2617's definitions for the
    // example's values: without qop, and with MD5-sess.
    struct Case {
        const char* extra;
        const char* line;
    } cases[] = {
        {"", "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
             "response=\"670fd8c2df070c60b045671b8b24ff02\"\r\n"},
        {", qop=auth, algorithm=MD5-sess",
         "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", cnonce=\"0a4f113b\", "
         "nc=00000001, qop=\"auth\", response=\"8e3825c57e897f5a0dec6c2d4e5059d0\", algorithm=\"MD5-sess\"\r\n"},
    };
    for (const auto& c : cases) {
        Auth auth("Mufasa", "Circle Of Life");
        std::string challenge =
            std::string("Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"") +
            c.extra;
        ASSERT_EQ(Curl_input_auth(&auth.a, false, challenge.c_str()), 4);
        auth.a.digest.cnonce = strdup("0a4f113b");
        ASSERT_EQ(Curl_output_auth(&auth.a, false, "GET", "/dir/index.html"), 0);
        EXPECT_EQ(auth.line(), c.line);
    }
}

TEST(OutputDigest, FreshClientNonceAndProxyHalf) {
    Auth first("u", "p"), second("u", "p");
    for (Auth* auth : {&first, &second}) {
        auth->a.proxyuser = const_cast<char*>("pu");
        ASSERT_EQ(Curl_input_auth(&auth->a, true, "Digest realm=\"r\", nonce=\"n\", qop=\"auth\""), 4);
        ASSERT_EQ(Curl_output_auth(&auth->a, true, "GET", "/f"), 0);
        ASSERT_NE(auth->a.proxyuserpwd, nullptr);
        EXPECT_EQ(std::string(auth->a.proxyuserpwd).rfind("Proxy-Authorization: Digest username=\"pu\"", 0), 0u);
        EXPECT_EQ(auth->a.userpwd, nullptr);
        EXPECT_TRUE(auth->a.authproxy.done);
        ASSERT_NE(auth->a.proxydigest.cnonce, nullptr);
        EXPECT_GE(strlen(auth->a.proxydigest.cnonce), 8u);
    }
    // two challenges a moment apart get different client nonces
    EXPECT_STRNE(first.a.proxydigest.cnonce, second.a.proxydigest.cnonce);
}

TEST(OutputDigest, NoNonceNoLine) {
    Auth auth("u", "p");
    auth.a.authhost.picked = 2;
    auth.a.userpwd = strdup("stale line");
    EXPECT_EQ(Curl_output_auth(&auth.a, false, "GET", "/"), 0);
    EXPECT_EQ(auth.a.userpwd, nullptr);
    EXPECT_FALSE(auth.a.authhost.done);
}

// Neither the password nor the produced line reaches a trace.
TEST(OutputAuth, NothingTraced) {
    TraceCapture capture;
    Auth auth("Mufasa", "Circle Of Life");
    ASSERT_EQ(Curl_input_auth(&auth.a, false, kMufasaChallenge), 4);
    ASSERT_EQ(Curl_output_auth(&auth.a, false, "GET", "/dir/index.html"), 0);
    Auth basic("Mufasa", "Circle Of Life");
    ASSERT_EQ(Curl_input_auth(&basic.a, false, "Basic"), 4);
    ASSERT_EQ(Curl_output_auth(&basic.a, false, "GET", "/"), 0);
    for (const auto& r : capture.records) {
        EXPECT_EQ(r.text.find("Circle"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("Authorization"), std::string::npos) << r.text;
    }
}

} // namespace
