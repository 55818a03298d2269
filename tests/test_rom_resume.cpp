// Resumed installs over HTTP: a phone whose install broke after some
// modules were recorded asks only for the rest of the image. nginx answers
// the Range request with 206; scripted servers answer it with a 200 (the
// Range line ignored) and with a validator that changes between requests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fileStream.h"
#include "httpPeers.h"
#include "https.h"
#include "kivFile.h"
#include "rom/romTrust.h"
#include "phoneRoot.h"
#include "romImages.h"
#include "romParser.h"
#include "testBytes.h"
#include "traceCapture.h"
#include "versionRecord.h"

namespace {

typedef std::vector<std::string> Strings;

// Four firmware modules of 300 KiB bodies; the last one's post-install
// script leaves a trace and "flashes" the body to /part3.flashed (the
// installer removes the pieces once the module is done).
RomSpec fourModules() {
    RomSpec spec;
    for (int i = 0; i < 4; i++)
        spec.modules.push_back({"part" + std::to_string(i), "2.0", false, false, "",
                                randomBytes(300 * 1024, static_cast<uint32_t>(i + 1)),
                                i == 3 ? "#!/bin/sh\necho part3.post >> \"$PHONEBASE_ROOT/trace\"\n"
                                         "cp \"$PHONEBASE_ROOT/tmp/part3\" \"$PHONEBASE_ROOT/part3.flashed\"\n"
                                       : ""});
    return spec;
}

// The phone after an install that broke inside the last module.
void brokeInTheLast(const PhoneRoot& root) {
    root.write("/mini-boot/version.xml",
               romVersionXml("T46", "acme", {{"part0", "2.0"}, {"part1", "2.0"}, {"part2", "2.0"}}));
}

size_t lastModuleAt(const RomSpec& spec) {
    size_t at = 44 + 68 * spec.modules.size();
    for (size_t i = 0; i + 1 < spec.modules.size(); i++)
        at += spec.modules[i].pre.size() + spec.modules[i].body.size() + spec.modules[i].post.size();
    return at;
}

struct Outcome {
    std::string status, error;
};

Outcome install(const std::string& url) {
    {
        romParser parser;
        EXPECT_TRUE(parser.objDownload.OpenRomServer());
        urlInfo u(url.c_str());
        EXPECT_TRUE(parser.objDownload.OpenDownloadStream(u));
        parser.ParserRomFile(0);
    }
    pipeTransferState s;
    pipeReadTransferState(s);
    return {s.szStatus, s.szError};
}

Strings lines(const std::string& text) {
    Strings a;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        a.push_back(text.substr(i, j - i));
        i = j == std::string::npos ? text.size() : j + 1;
    }
    return a;
}

} // namespace

TEST(RomResume, NginxSendsOnlyTheModulesNotYetRecordedOverHttpAndHttpsSignedOrNot) {
    if (peerBinary("nginx").empty() || peerBinary("openssl").empty())
        GTEST_SKIP() << "nginx or openssl not installed";
    RomSpec spec = fourModules();
    std::string docs = peerTempDir("romresume"), certs = peerTempDir("romresume-certs"), error;
    ASSERT_TRUE(makeTestCertificates(certs, error)) << error;
    ASSERT_TRUE(peerWriteFile(docs + "/img.rom", buildRomImage(spec)));
    // Signed with a key of the test's (the signature file as rom build
    // --sign writes it).
    ASSERT_EQ(0, peerRun({peerBinary("openssl"), "genpkey", "-algorithm", "ED25519", "-out", certs + "/sign.key"}));
    ASSERT_EQ(0, peerRun({peerBinary("openssl"), "pkey", "-in", certs + "/sign.key", "-pubout", "-out",
                          certs + "/sign.pub"}));
    std::string image = buildRomImage(spec), sig;
    romTrust::imageDigests digests;
    size_t head = 44 + 68 * spec.modules.size();
    digests.head = romTrust::sha256(image.data(), head);
    for (const RomModule& m : spec.modules)
        digests.modules.push_back({romTrust::sha256(m.pre.data(), m.pre.size()),
                                   romTrust::sha256(m.body.data(), m.body.size()),
                                   romTrust::sha256(m.post.data(), m.post.size())});
    ASSERT_TRUE(romTrust::sign(digests, peerReadFile(certs + "/sign.key"), "", sig, error)) << error;
    ASSERT_TRUE(peerWriteFile(docs + "/img.rom.sig", sig));
    NginxPeer http, https;
    TlsFiles tls{certs + "/server.pem", certs + "/server.key"};
    ASSERT_TRUE(http.start(docs)) << http.error();
    ASSERT_TRUE(https.start(docs, &tls)) << https.error();
    struct Case {
        NginxPeer* peer;
        std::string url;
        bool bSigned;
    } cases[] = {
        {&http, "http://127.0.0.1:" + std::to_string(http.port()) + "/img.rom", false},
        {&http, "http://127.0.0.1:" + std::to_string(http.port()) + "/img.rom", true},
        {&https, "https://localhost:" + std::to_string(https.port()) + "/img.rom", false},
        {&https, "https://localhost:" + std::to_string(https.port()) + "/img.rom", true},
    };
    size_t nSeen[2] = {0, 0}; // 206 answers in each server's log
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + (c.bSigned ? " signed" : ""));
        PhoneRoot root;
        brokeInTheLast(root);
        root.write("/tmp/ca.pem", peerReadFile(certs + "/ca.pem"));
        ASSERT_EQ(0, install_ca("/tmp/ca.pem"));
        kivRemoveFile("/tmp/ca.pem");
        if (c.bSigned)
            root.write("/mini-boot/keys/sign.pub", peerReadFile(certs + "/sign.pub"));
        TraceCapture traces;
        Outcome o = install(c.url);
        EXPECT_EQ(o.status, "finished") << o.error;
        EXPECT_EQ(root.read("/part3.flashed"), spec.modules[3].body);
        EXPECT_EQ(root.read("/trace"), "part3.post\n");
        EXPECT_TRUE(traces.contains("Asking for the image from byte " + std::to_string(lastModuleAt(spec)) + " (" +
                                    std::to_string(3 * 300 * 1024) + " bytes skipped)"));
        pipeTransferState s;
        pipeReadTransferState(s);
        EXPECT_EQ(s.nRecvSize, s.nFileSize); // the progress counts the skipped bytes as done
        // The whole image's GET, left after the head, then the rest: a 206
        // of exactly the last module.
        size_t& seen = nSeen[c.peer == &https];
        std::string log;
        size_t at = std::string::npos;
        for (int i = 0; i < 300 && at == std::string::npos; i++) { // nginx logs after the answer went out
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            log = c.peer->accessLog();
            at = log.find("\" 206 ", seen);
        }
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(std::stoll(log.substr(at + 6)),
                  static_cast<long long>(spec.modules[3].body.size() + spec.modules[3].post.size()));
        seen = at + 1;
    }
    peerRemoveTree(docs);
    peerRemoveTree(certs);
}

TEST(RomResume, ARangeAnsweredWholeOrFromAChangedImageFallsBackToTheWholeImage) {
    struct Case {
        const char* mode;
        Strings requests; // "RANGE STATUS" per request
    } cases[] = {
        {"no-range", {"- 200", "AT- 200"}},            // the 200 is read through to where the resume goes on
        {"new-etag", {"- 200", "AT- 206", "- 200"}},   // the 206 is of another file: the whole image again
    };
    RomSpec spec = fourModules();
    std::string at = std::to_string(lastModuleAt(spec));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string dir = peerTempDir("romrange");
        ASSERT_TRUE(peerWriteFile(dir + "/img.rom", buildRomImage(spec)));
        ScriptPeer server;
        ASSERT_TRUE(server.start("rom_range_server", {dir + "/img.rom", c.mode, dir + "/requests"})) << server.error();
        PhoneRoot root;
        brokeInTheLast(root);
        Outcome o = install("http://127.0.0.1:" + std::to_string(server.port()) + "/img.rom");
        EXPECT_EQ(o.status, "finished") << o.error;
        EXPECT_EQ(root.read("/part3.flashed"), spec.modules[3].body);
        EXPECT_EQ(root.read("/trace"), "part3.post\n");
        Strings expected;
        for (std::string r : c.requests)
            expected.push_back(r.compare(0, 2, "AT") == 0 ? at + r.substr(2) : r);
        EXPECT_EQ(lines(peerReadFile(dir + "/requests")), expected);
        server.stop();
        peerRemoveTree(dir);
    }
}
