// Signed images: keys and certificates made by openssl, signature files
// made by the openssl command from the format the README gives (and by
// the tool's rom build --sign), installs on phones with and without trust
// anchors, every tampering case, rollbacks, the signature reader, and the
// tool's trust verbs; over file:// and over HTTP from nginx.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "childProcess.h"
#include "fileStream.h"
#include "httpPeers.h"
#include "https.h"
#include "kivFile.h"
#include "phoneRoot.h"
#include "rom/romTrust.h"
#include "romImages.h"
#include "romParser.h"
#include "romPlan.h"
#include "traceCapture.h"
#include "versionRecord.h"

namespace fs = std::filesystem;

namespace {

// Stays empty until SetUpTestSuite fills it, so key() gives usable paths only inside RomSign
// tests; the plain RomPlan tests don't touch it.
std::string s_keys; // the suite's keys and certificates

// Runs openssl with args and returns what it printed. A nonzero exit fails the test through
// EXPECT, not ASSERT, because a fatal gtest assertion needs a void function; the caller therefore
// goes on, and later checks may fail as a result.
std::string runOpenssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {peerBinary("openssl")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(0, peerRun(argv, &out)) << out;
    return out;
}

// Joins by plain concatenation, so key("") would give the folder itself; callers with an optional
// certificate test for the empty name first.
std::string key(const std::string& name) { return s_keys + "/" + name; }

// The key files are made once for the suite and shared by its tests, so a test that needs a
// changed key or certificate edits a copy in memory or in its own folder, never the file here.
class RomSign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder must exist before the first runOpenssl call, since key() builds each output
        // path from s_keys. -nodes below leaves the private key unencrypted, so that later signing
        // runs don't stop for a pass phrase.
        s_keys = peerTempDir("romsign-keys");
        // vendor: RSA with a certificate; other: EC; edge: Ed25519.
        runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key("vendor.key"), "-out",
                    key("vendor.pem"), "-days", "30", "-subj", "/O=kivtel/CN=firmware signing"});
        // The EC and Ed25519 keys get a bare public key file and no certificate, which gives the
        // tests anchors without a signer's name. The public half is derived from the private file,
        // so each genpkey has to come before its pkey.
        runOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key("other.key")});
        runOpenssl({"pkey", "-in", key("other.key"), "-pubout", "-out", key("other.pub")});
        runOpenssl({"genpkey", "-algorithm", "ED25519", "-out", key("edge.key")});
        runOpenssl({"pkey", "-in", key("edge.key"), "-pubout", "-out", key("edge.pub")});
    }
    static void TearDownTestSuite() { peerRemoveTree(s_keys); }
    void SetUp() override {
        if (peerBinary("openssl").empty())
            GTEST_SKIP() << "openssl not installed";
    }
};

// Lower-case hex, two digits per byte with the high half first: 0xA7 becomes "a7", and n bytes
// give 2 * n characters.
std::string hexOf(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    // The std::string around the first digit makes the + below join text; two bare chars would be
    // added as integers.
    for (size_t i = 0; i < n; i++)
        s += std::string(1, kDigits[p[i] >> 4]) + kDigits[p[i] & 15];
    return s;
}

// Empty input is valid and has a digest of its own, which manifestOf relies on for modules without
// scripts.
std::string sha256Hex(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return hexOf(d, sizeof d);
}

// The signed part of a signature file for the image of spec, as the README
// describes it.
std::string manifestOf(const RomSpec& spec) {
    // The head is whatever precedes the pieces, so its length is found by subtraction and not from
    // a header layout. By the arithmetic of the resume tests, 44 + 68 per module, two modules give
    // a head of 180 bytes.
    std::string image = buildRomImage(spec);
    size_t pieces = 0;
    for (const RomModule& m : spec.modules)
        pieces += m.pre.size() + m.body.size() + m.post.size();
    // The lines have a fixed order: format line, head digest, one module line each in image order,
    // then "end". The signature covers exactly this text, so a changed space or line end here
    // makes a signature that no longer fits the format.
    std::string text = "phonebase rom signature 1\nhead " + sha256Hex(image.substr(0, image.size() - pieces)) + "\n";
    // Each module line carries three digests in the order pre, body, post. An absent script is
    // hashed as empty input and not left out, so the number of fields stays the same.
    for (const RomModule& m : spec.modules)
        text += "module " + sha256Hex(m.pre) + " " + sha256Hex(m.body) + " " + sha256Hex(m.post) + "\n";
    return text + "end\n";
}

// A signature file made by the openssl command: manifest, signature line,
// then the certificate when given.
std::string signWithOpenssl(const std::string& manifest, const std::string& keyFile, const std::string& certFile = "") {
    // A folder per call keeps the intermediate files of one signature apart from those of the
    // next; it is removed before returning, and only the assembled text survives.
    std::string dir = peerTempDir("romsign");
    peerWriteFile(dir + "/manifest", manifest);
    // Ed25519 signs the message itself and not a digest of it, so it goes through pkeyutl with
    // -rawin, while RSA and EC use dgst with SHA-256. The choice rests on the file name: an
    // Ed25519 key must have "edge" in its path, and no other key may.
    if (keyFile.find("edge") != std::string::npos)
        runOpenssl({"pkeyutl", "-sign", "-rawin", "-inkey", keyFile, "-in", dir + "/manifest", "-out", dir + "/sig"});
    else
        runOpenssl({"dgst", "-sha256", "-sign", keyFile, "-out", dir + "/sig", dir + "/manifest"});
    // openssl writes the raw signature bytes, which may include zeros and line ends, hence the
    // hex. A 2048-bit RSA signature is 256 bytes and so 512 digits on the line.
    std::string sig = peerReadFile(dir + "/sig");
    std::string file = manifest + "signature " +
                       hexOf(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) + "\n";
    // The certificate comes after the signature line and is not covered by the signature; a reader
    // has to tie it to the signing key by other means.
    if (!certFile.empty())
        file += peerReadFile(certFile);
    peerRemoveTree(dir);
    return file;
}

// A marker-making pre-install script in the first module, a body, a
// post-install script; a second module.
RomSpec twoModules(const std::string& version = "2.0.0") {
    // Name and OEM match kOldVersionXml, and the default version is newer than its 1.0.0, so with
    // a good signature nothing in the plan stands in the way of an install.
    RomSpec spec;
    spec.device = "VP480";
    spec.oem = "kivtel";
    spec.version = version;
    // The tampering test repeats the body sizes 70000 and 5000 when it computes offsets; a change
    // here has to be made there too. The second module has no scripts, which makes the image's
    // last byte the last byte of its body.
    spec.modules = {
        {"kernel", "2.0", false, false, "#!/bin/sh\necho ran > \"$PHONEBASE_ROOT/marker\"\n",
         std::string(70000, 'k'), romTraceScript("kernel.post")},
        {"rootfs", "3.0", false, false, "", std::string(5000, 'r'), ""},
    };
    return spec;
}

// Lists no modules, so a module recorded by mistake changes the file, and expectRefused can find
// that by comparing the whole text.
const char* const kOldVersionXml = "<rom name=\"VP480\" OEM=\"kivtel\" version=\"1.0.0\"/>";

// Stores the anchor under its own file name, because the installer's trace and the tool's output
// name the anchor by its path in /mini-boot/keys/.
void trust(const PhoneRoot& root, const std::string& anchorFile) {
    root.write("/mini-boot/keys/" + fs::path(anchorFile).filename().string(), peerReadFile(anchorFile));
}

// ok is the return value of ParserRomFile; status and error are read from the transfer state
// afterwards. Keeping both lets a test notice when the two disagree.
struct Outcome {
    bool ok = false;
    std::string status, error;
};

// Needs a live PhoneRoot in the caller, with the image already written: the default URL names the
// /img.rom of that root. bForce is the caller's force, separate from the force flag inside an
// image.
Outcome install(const char* lpszURL = "file:///img.rom", int bForce = 0) {
    Outcome o;
    {
        // The inner block destroys the parser before the transfer state is read, so the outcome is
        // what remains once the install has been wound up.
        romParser parser;
        EXPECT_TRUE(parser.objDownload.OpenRomServer());
        urlInfo url(lpszURL);
        EXPECT_TRUE(parser.objDownload.OpenDownloadStream(url));
        o.ok = parser.ParserRomFile(bForce);
    }
    pipeTransferState state;
    pipeReadTransferState(state);
    o.status = state.szStatus;
    o.error = state.szError;
    return o;
}

// Refused, with nothing run and nothing recorded.
void expectRefused(const PhoneRoot& root, const Outcome& o, const std::string& error) {
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.status, "failed");
    EXPECT_EQ(o.error, error);
    // The marker comes from the first module's pre-install script, the earliest script of the
    // image, and the trace from the post-install scripts; with both absent, neither end of a
    // module ran.
    EXPECT_FALSE(root.exists("/marker")) << "a script of the refused image ran";
    EXPECT_FALSE(root.exists("/trace")) << root.read("/trace");
    EXPECT_EQ(root.read("/mini-boot/version.xml"), kOldVersionXml);
}

// A /tmp that was never made counts as empty. If the folder can't be read, is_empty with an error
// code returns false, so the failure shows up as "not empty" and not as a pass.
bool tmpIsEmpty(const PhoneRoot& root) {
    std::error_code ec;
    return !fs::exists(root.path("/tmp")) || fs::is_empty(root.path("/tmp"), ec);
}

} // namespace

// ---------------------------------------------------------------------------
// Installs

TEST_F(RomSign, ASignedImageInstallsWithItsAnchorWhateverTheKeyKind) {
    struct Case {
        const char* key;
        const char* anchor;
        const char* cert;
    } cases[] = {
        {"vendor.key", "vendor.pem", "vendor.pem"}, // a certificate as the anchor, carried in the file too
        {"vendor.key", "vendor.pem", ""},
        {"other.key", "other.pub", ""},            // a public key as the anchor
        {"edge.key", "edge.pub", ""},
    };
    // Each case gets a new PhoneRoot, so only the one anchor of that case is on the phone and a
    // marker left by an earlier case can't satisfy the checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + std::string(" / ") + c.anchor);
        PhoneRoot root;
        root.write("/mini-boot/version.xml", kOldVersionXml);
        trust(root, key(c.anchor));
        RomSpec spec = twoModules();
        root.write("/img.rom", buildRomImage(spec));
        // The manifest is built from the same spec as the image; the digests fit only as long as
        // both calls see identical contents.
        root.write("/img.rom.sig", signWithOpenssl(manifestOf(spec), key(c.key), c.cert[0] ? key(c.cert) : ""));
        TraceCapture traces;
        Outcome o = install();
        EXPECT_TRUE(o.ok) << o.status << " " << o.error;
        EXPECT_EQ(o.status, "finished");
        EXPECT_EQ(root.read("/marker"), "ran\n");
        EXPECT_EQ(root.read("/trace"), "kernel.post\n");
        EXPECT_FALSE(root.exists("/tmp/kernel")); // stored, checked, and gone with its module
        // The name is printed with the fields in reverse of the -subj order, CN before O. It is
        // expected in the second case too, where the signature file has no certificate and only
        // the anchor can supply the name. For bare public keys the expected name is empty, so the
        // prefix test below accepts what follows "Image signed by ".
        std::string signer = c.cert[0] || std::string(c.anchor) == "vendor.pem" ? "CN=firmware signing,O=kivtel"
                                                                                : "";
        // rfind with position 0 matches only at the start of the record, while the anchor's path
        // may stand anywhere after it. Both must be in the same record.
        bool traced = false;
        for (const auto& r : traces.records)
            if (r.text.rfind("Image signed by " + signer, 0) == 0 &&
                r.text.find("trusted by /mini-boot/keys/" + std::string(c.anchor)) != std::string::npos)
                traced = true;
        EXPECT_TRUE(traced);
    }
}

TEST_F(RomSign, APhoneWithoutAnchorsInstallsAsBeforeAndSaysSoOnce) {
    PhoneRoot root;
    root.write("/mini-boot/version.xml", kOldVersionXml);
    // Version 0.5 is older than the installed 1.0.0 and there is no .sig, so this install would
    // fail on either ground if the phone had an anchor.
    root.write("/img.rom", buildRomImage(twoModules("0.5")));
    TraceCapture traces;
    Outcome o = install();
    EXPECT_EQ(o.status, "finished"); // older, unsigned: as today
    EXPECT_EQ(root.read("/marker"), "ran\n");
    // Each comparison adds 0 or 1, so n counts the exact message; 0 would mean a silent install
    // and 2 a repeated notice.
    int n = 0;
    for (const auto& r : traces.records)
        n += r.text == "Image not verified: no trust anchor in /mini-boot/keys/";
    EXPECT_EQ(n, 1);
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(RomSign, EveryTamperedOrForeignImageIsRefusedBeforeAnyOfItRuns) {
    RomSpec spec = twoModules();
    const std::string image = buildRomImage(spec);
    const std::string good = signWithOpenssl(manifestOf(spec), key("vendor.key"), key("vendor.pem"));
    // The rootfs scripts are empty and add nothing, so this is the length of all pieces together,
    // and preAt is the offset of the first byte after the head.
    const size_t pieces = 70000 + 5000 + spec.modules[0].pre.size() + spec.modules[0].post.size();
    const size_t preAt = image.size() - pieces;
    // Only a module version differs, and it has the same length. That text lies in the head, so
    // the pieces keep their digests and the head digest alone tells the two images apart.
    RomSpec another = twoModules();
    another.modules[1].version = "3.1";
    struct Case {
        std::string what;
        std::string image;
        std::string sig; // "-": no .sig at all
        std::string error;
        bool nothingStored;
    };
    // Returns a changed copy and leaves image alone. XOR with a nonzero mask always alters the
    // byte, for instance 'k' (0x6b) to 'K' (0x4b), and keeps the length, so the offsets of the
    // other pieces still hold.
    auto flip = [&](size_t at) {
        std::string s = image;
        s[at] ^= 0x20;
        return s;
    };
    // The body's flip is at offset 69999, its last byte, so a digest that stopped early would miss
    // it. The certificate case reuses an offset found in good: manifest and RSA signature have the
    // same lengths in both files, so the cut falls right before the PEM block. In the truncated
    // case the first "signature " is the one in the format line, at offset 14, so 54 bytes remain
    // and the text ends inside the head digest.
    std::vector<Case> cases = {
        {"a flipped byte in the head", flip(30), good, "rom signature not for this image", true},
        {"a flipped byte in the pre-install script", flip(preAt + 20), good,
         "rom piece does not match its signature", false},
        {"a flipped byte in the body", flip(preAt + spec.modules[0].pre.size() + 69999), good,
         "rom piece does not match its signature", false},
        {"a flipped byte in the post-install script", flip(preAt + spec.modules[0].pre.size() + 70000 + 3), good,
         "rom piece does not match its signature", false},
        {"a signature by an untrusted key", image, signWithOpenssl(manifestOf(spec), key("other.key")),
         "rom signature not trusted", true},
        {"another image's signature", image, signWithOpenssl(manifestOf(another), key("vendor.key")),
         "rom signature not for this image", true},
        {"a certificate that is not the signer's", image,
         signWithOpenssl(manifestOf(spec), key("vendor.key"), key("vendor.pem")).substr(0, good.find("-----BEGIN")) +
             peerReadFile(key("other.pub")),
         "rom signature invalid", true},
        {"no signature", image, "-", "rom signature missing", true},
        {"an empty signature", image, "", "rom signature invalid", true},
        {"a truncated signature", image, good.substr(0, good.find("signature ") + 40), "rom signature invalid", true},
        {"a signature without its last line end", image, good.substr(0, good.find("-----BEGIN") - 1),
         "rom signature invalid", true},
    };
    // The post-install script's flip is in the first module: the module's
    // pieces are all checked before its pre-install script runs.
    for (const Case& c : cases) {
        // The trace names the case in each failure below, including those raised inside
        // expectRefused, whose own line numbers are the same for every case.
        SCOPED_TRACE(c.what);
        PhoneRoot root;
        root.write("/mini-boot/version.xml", kOldVersionXml);
        trust(root, key("vendor.pem"));
        root.write("/img.rom", c.image);
        // "-" leaves the file out and gives "missing"; an empty string writes a file of zero bytes
        // and gives "invalid". The two must stay distinct.
        if (c.sig != "-")
            root.write("/img.rom.sig", c.sig);
        Outcome o = install();
        expectRefused(root, o, c.error);
        // A bad signature or head is found before any piece is fetched into /tmp. A bad piece
        // shows only when its bytes are hashed, by which time some of the module may have been
        // stored.
        if (c.nothingStored) {
            EXPECT_TRUE(tmpIsEmpty(root));
        } else {
            // The forged piece itself is not left for anyone else to run.
            EXPECT_FALSE(root.exists("/tmp/kernel.pre") && root.exists("/tmp/kernel") &&
                         root.exists("/tmp/kernel.post"));
        }
    }
}

TEST_F(RomSign, AnEncryptedBlockInASignatureNeverAsksTheTerminalForAPassPhrase) {
    // The served .sig's certificate claims to be encrypted; an installer
    // with a terminal (a console at boot, rom install in a shell) must
    // refuse it, not wait there for a pass phrase.
    std::string cert = peerReadFile(key("vendor.pem"));
    // The two header lines and the blank line that ends them go directly after the BEGIN line, the
    // place where PEM looks for encryption headers.
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    cert.insert(begin.size(), "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
    // Signed without a certificate and with the key that belongs to the anchor, so the manifest
    // and signature are good and the block appended below is the only ground for refusal.
    const std::string sig = signWithOpenssl(manifestOf(twoModules()), key("vendor.key"));
    PhoneRoot root;
    root.write("/mini-boot/version.xml", kOldVersionXml);
    trust(root, key("vendor.pem"));
    root.write("/img.rom", buildRomImage(twoModules()));
    root.write("/img.rom.sig", sig + cert);

    // O_NOCTTY keeps the new terminal from becoming the test process's own. The slave side can be
    // opened only after grantpt and unlockpt, so that order is fixed.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Copied into a string at once, because ptsname returns a static buffer that a later call may
    // overwrite.
    const std::string slave = ptsname(master);
    ChildProcess child;
    ASSERT_TRUE(child.startForked([&] {
        // setsid detaches the child from the terminal the tests were started from; as a session
        // leader without one, it then gets the pseudo-terminal as its controlling terminal by
        // opening it without O_NOCTTY. Otherwise a prompt would go to the developer's own terminal
        // and not be captured.
        setsid();
        int tty = open(slave.c_str(), O_RDWR); // the session's controlling terminal
        if (tty < 0)
            return 3;
        // The result travels back as the exit code: 0 for the expected refusal, 1 for another
        // outcome, 3 when the terminal could not be opened.
        Outcome o = install();
        return !o.ok && o.error == "rom signature invalid" ? 0 : 1;
    }));
    const int status = child.wait(20000);
    std::string shown;
    char buf[256];
    // Non-blocking, so the loop takes what the child wrote and ends when nothing is left; a
    // blocking read could hang here while something still held the slave side open.
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        shown.append(buf, static_cast<size_t>(n));
    close(master);
    EXPECT_EQ(status, 0) << "the installer waited on its terminal: " << shown;
    EXPECT_EQ(shown.find("pass phrase"), std::string::npos) << shown;
    EXPECT_FALSE(root.exists("/marker"));
}

TEST_F(RomSign, AForgedSecondModuleStopsAfterTheVerifiedFirst) {
    PhoneRoot root;
    root.write("/mini-boot/version.xml", kOldVersionXml);
    trust(root, key("other.pub"));
    RomSpec spec = twoModules();
    spec.modules[1].pre = romTraceScript("rootfs.pre");
    std::string image = buildRomImage(spec);
    // Signed before the flip below, so signature and head are good and the first module's pieces
    // match; only the second module's body gives the forgery away.
    root.write("/img.rom.sig", signWithOpenssl(manifestOf(spec), key("other.key")));
    image[image.size() - 1] ^= 1; // the second module's body
    root.write("/img.rom", image);
    Outcome o = install();
    EXPECT_EQ(o.error, "rom piece does not match its signature");
    EXPECT_EQ(root.read("/trace"), "kernel.post\n"); // never rootfs.pre
    // Modules are recorded one at a time as they complete, so kernel is in the record although the
    // install as a whole failed. The quotes keep the search from matching a longer name.
    EXPECT_NE(root.read("/mini-boot/version.xml").find("\"kernel\""), std::string::npos);
    EXPECT_EQ(root.read("/mini-boot/version.xml").find("\"rootfs\""), std::string::npos);
    // The resume script is still there because the install is unfinished.
    EXPECT_TRUE(root.exists("/mini-boot/scripts/upgrade-resume.sh"));
}

TEST_F(RomSign, AnInstallThatSkipsTheSignatureCheckIsRefused) {
    PhoneRoot root;
    root.write("/mini-boot/version.xml", kOldVersionXml);
    trust(root, key("vendor.pem"));
    root.write("/img.rom", buildRomImage(twoModules()));
    romParser parser;
    urlInfo url("file:///img.rom");
    // Drives the parser's steps directly in place of ParserRomFile, so nothing has looked for a
    // signature by the time InstallRomFromPipe is called. That method has to refuse by itself, and
    // passing 1 does not lift the refusal.
    ASSERT_TRUE(parser.objDownload.OpenDownloadStream(url));
    ASSERT_TRUE(parser.LoadROMVersionToFile("/tmp/version.xml"));
    EXPECT_FALSE(parser.InstallRomFromPipe(1));
    EXPECT_EQ(parser.objDownload.m_eError, PIPE_ERROR_SIGNATURE_MISSING);
    EXPECT_FALSE(root.exists("/marker"));
}

// Not a key, or a pipe (which is never opened: it would wait for a writer).
TEST_F(RomSign, AnAnchorThatCannotBeReadStillMakesThePhoneVerify) {
    // Both entries leave the phone with something in the keys folder that yields no key. Treating
    // that as "no anchors" would turn verification off.
    for (bool bPipe : {false, true}) {
        SCOPED_TRACE(bPipe ? "a pipe" : "not a key");
        PhoneRoot root;
        root.write("/mini-boot/version.xml", kOldVersionXml);
        if (bPipe) {
            ASSERT_TRUE(pathCreateDirectory("/mini-boot/keys"));
            ASSERT_TRUE(kivMakeFifo("/mini-boot/keys/pipe.pem", 0600));
        } else {
            root.write("/mini-boot/keys/broken.pem", "not a key");
        }
        root.write("/img.rom", buildRomImage(twoModules()));
        // The signature is a valid one for this image, so the refusal is about the signer and not
        // about the file: no readable anchor vouches for it.
        root.write("/img.rom.sig", signWithOpenssl(manifestOf(twoModules()), key("vendor.key")));
        expectRefused(root, install(), "rom signature not trusted");
    }
}

TEST_F(RomSign, AKeysFolderThatCannotBeListedStillMakesThePhoneVerify) {
    // A certificate copied to "keys" before the folder existed, and keys
    // on a partition that is not mounted.
    for (bool bLink : {false, true}) {
        // No .sig is written in this test, so "rom signature missing" proves that the phone asked
        // for one; a phone that saw no anchors would have installed the image.
        PhoneRoot root;
        root.write("/mini-boot/version.xml", kOldVersionXml);
        // version.xml is written first, which makes the /mini-boot folder that the link is created
        // in.
        if (bLink)
            fs::create_symlink(root.path("/keys-partition/keys"), root.path("/mini-boot/keys"));
        else
            root.write("/mini-boot/keys", peerReadFile(key("vendor.pem")));
        root.write("/img.rom", buildRomImage(twoModules()));
        SCOPED_TRACE(bLink ? "a dangling link" : "a file");
        expectRefused(root, install(), "rom signature missing");
    }
}

// ---------------------------------------------------------------------------
// Rollbacks

TEST_F(RomSign, AVerifiedPhoneRefusesOlderFirmwareUnlessTheSignedImageForcesIt) {
    struct Case {
        const char* what;
        std::string version;
        uint32_t flags;
        const char* setting; // Setting.cfg, "" for none
        int bForce;
        const char* status;
        const char* error;
    } cases[] = {
        {"older", "0.9.9", 0, "", 0, "failed", "rom older than installed"},
        {"older, forced by the caller", "0.9.9", 0, "", 1, "failed", "rom older than installed"},
        {"older, by numbers", "1.0.0", 0, "", 0, "failed", "rom older than installed"}, // installed 1.0.10 below
        {"older, the image's force flag", "0.9.9", 1, "", 0, "finished", ""},
        {"older, the setting turns it off", "0.9.9", 0, "[rom]\nRefuseRollback=0\n", 0, "finished", ""},
        {"the same", "1.0.10", 0, "", 0, "finished", ""},
        {"newer by numbers", "1.0.9.1", 0, "", 0, "failed", "rom older than installed"},
        {"newer", "1.0.11", 0, "", 0, "finished", ""},
        {"newer in a longer field", "1.1", 0, "", 0, "finished", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PhoneRoot root;
        root.write("/mini-boot/version.xml", "<rom name=\"VP480\" OEM=\"kivtel\" version=\"1.0.10\"/>");
        trust(root, key("other.pub"));
        if (c.setting[0])
            root.write("/corvane/config/Setting/Setting.cfg", c.setting);
        RomSpec spec = twoModules(c.version);
        // Set before the image and the manifest are built. The flag lies in the head, so it is
        // covered by the signature and can't be added to a signed image afterwards.
        spec.flags = c.flags;
        root.write("/img.rom", buildRomImage(spec));
        root.write("/img.rom.sig", signWithOpenssl(manifestOf(spec), key("other.key")));
        Outcome o = install("file:///img.rom", c.bForce);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.error, c.error);
        // The marker must exist exactly when the install finished; this also catches a refusal
        // that came after a script had run.
        EXPECT_EQ(root.exists("/marker"), std::string(c.status) == "finished");
    }
}

TEST_F(RomSign, UnsignedOlderFirmwareIsRefusedOnAVerifiedPhone) {
    PhoneRoot root;
    root.write("/mini-boot/version.xml", kOldVersionXml);
    trust(root, key("other.pub"));
    // Both ways of forcing are used at once, the image's flag and bForce. An unsigned image's flag
    // carries no weight, and the error is about the missing signature, not the age, because
    // verification is judged first.
    RomSpec spec = twoModules("0.1");
    spec.flags = 1;
    root.write("/img.rom", buildRomImage(spec));
    expectRefused(root, install("file:///img.rom", 1), "rom signature missing");
}

// Missing and empty fields count as 0, so "1.0" equals "1.0.0" and "1..2" equals "1.0.2"; leading
// zeros don't matter. The twenty-digit fields exceed a 64-bit integer, so a conversion to one
// would overflow or make them equal. Text after the digits breaks a tie: "2.1a" is above "2.1" and
// below "2.1b".
TEST(RomPlan, VersionsCompareFieldByFieldAsNumbers) {
    struct Case {
        const char *a, *b;
        int order;
    } cases[] = {
        {"2.10.0", "2.9.0", 1}, {"2.9.0", "2.10.0", -1}, {"1.0", "1.0.0", 0}, {"1.0.0.0", "1", 0},
        {"1.0.0.10", "1.0.0.9", 1}, {"01.2", "1.2", 0}, {"", "0", 0}, {"", "0.0.1", -1},
        {"99999999999999999999.1", "99999999999999999998.9", 1}, {"2.1a", "2.1b", -1}, {"2.1a", "2.1", 1},
        {"1..2", "1.0.2", 0}, {"3.0", "10.0", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(romCompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // The swapped pair must give the negated result, which catches a rule applied to one
        // argument only, such as the zero fill of the shorter version.
        EXPECT_EQ(romCompareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

// Fixes the precedence of the verdicts: a missing verification wins even over both force flags,
// then the device name, then the version. The last case is both older and for another device, and
// must be reported as the wrong device.
TEST(RomPlan, TheAnchorsDecideBeforeTheNamesAndTheVersions) {
    versionDevice installed;
    installed.sName = "VP480";
    installed.sOEM = "kivtel";
    installed.sVersion = "2.9.0";
    struct Case {
        const char *what, *device, *version;
        bool bAnchors, bVerified, bRefuse;
        int32_t bRomForce;
        int bForce;
        romVerdict verdict;
    } cases[] = {
        {"no anchors, older", "VP480", "1.0", false, false, true, 0, 0, ROM_PLAN_INSTALL},
        {"anchors, unverified", "VP480", "3.0", true, false, true, 0, 0, ROM_PLAN_UNVERIFIED},
        {"anchors, unverified, forced", "VP480", "3.0", true, false, true, 1, 1, ROM_PLAN_UNVERIFIED},
        {"verified, newer by numbers", "VP480", "2.10.0", true, true, true, 0, 0, ROM_PLAN_INSTALL},
        {"verified, older", "VP480", "2.8.9", true, true, true, 0, 0, ROM_PLAN_ROLLBACK},
        {"verified, older, the caller forces", "VP480", "2.8.9", true, true, true, 0, 1, ROM_PLAN_ROLLBACK},
        {"verified, older, the image forces", "VP480", "2.8.9", true, true, true, 1, 0, ROM_PLAN_INSTALL},
        {"verified, older, the setting allows", "VP480", "2.8.9", true, true, false, 0, 0, ROM_PLAN_INSTALL},
        {"verified, older, another device", "T46", "2.8.9", true, true, true, 0, 0, ROM_PLAN_WRONG_DEVICE},
    };
    for (const Case& c : cases) {
        versionDevice image;
        image.sName = c.device;
        image.sOEM = "kivtel";
        image.sVersion = c.version;
        // alloc_insert returns the new entry, whose fields are then filled in by hand. The
        // installed side lists no modules, so kernel is new to the phone in every case and only
        // the trust inputs, names and versions vary.
        versionModule* m = image.alloc_insert(image.end());
        m->sName = "kernel";
        m->sVersion = "9";
        m->bForce = m->bScript = 0;
        romTrustInput trust;
        trust.bAnchors = c.bAnchors;
        trust.bVerified = c.bVerified;
        trust.bRefuseRollback = c.bRefuse;
        EXPECT_EQ(romMakePlan(image, c.bRomForce, installed, c.bForce, trust).eVerdict, c.verdict) << c.what;
    }
}

// ---------------------------------------------------------------------------
// The signature reader

TEST_F(RomSign, TheReaderTakesAWholeSignatureFileAndNoPartOfOne) {
    RomSpec spec = twoModules();
    const std::string whole = signWithOpenssl(manifestOf(spec), key("vendor.key"), key("vendor.pem"));
    romTrust::signatureFile sig;
    std::string why;
    ASSERT_TRUE(romTrust::parse(whole.data(), whole.size(), sig, why)) << why;
    // The signed text must come back byte for byte, since the signature is checked over these
    // bytes and not over a rebuilt form of them.
    EXPECT_EQ(sig.signedText, manifestOf(spec));
    EXPECT_EQ(sig.digests.modules.size(), 2u);
    EXPECT_NE(sig.certificate.find("BEGIN CERTIFICATE"), std::string::npos);
    // Cut anywhere but in the white space at the end: refused, never read
    // as a shorter file.
    size_t end = whole.find_last_not_of("\n") + 1;
    // Tries each shorter length from 0, the empty file, up to the last character that is not a
    // line end. Cuts in the trailing line ends are left out because they lose no content.
    for (size_t n = 0; n < end; n++) {
        // A cut directly before the certificate leaves a complete file, since the certificate is
        // optional; it is the one shorter prefix that may parse.
        if (whole.compare(n, 10, "-----BEGIN") == 0)
            continue; // a whole file without its certificate
        EXPECT_FALSE(romTrust::parse(whole.data(), n, sig, why)) << "cut at " << n;
    }
    // Surplus content is refused as well: a stray character, a second certificate, and a zero
    // byte, which is seen only because the size is passed along and the text isn't treated as a C
    // string.
    const std::string extra[] = {whole + "x", whole + peerReadFile(key("vendor.pem")), whole + std::string(1, '\0')};
    for (const std::string& s : extra)
        EXPECT_FALSE(romTrust::parse(s.data(), s.size(), sig, why));
}

// ---------------------------------------------------------------------------
// Over HTTP, from nginx: the signature comes the same way as the image

TEST_F(RomSign, OverHttpAndHttpsTheSignatureIsFetchedBesideTheImage) {
    if (peerBinary("nginx").empty())
        GTEST_SKIP() << "nginx not installed";
    std::string docs = peerTempDir("romsign-docs"), certs = peerTempDir("romsign-certs"), error;
    ASSERT_TRUE(makeTestCertificates(certs, error)) << error;
    RomSpec spec = twoModules();
    // The same image is served under two names, and only one has a .sig beside it, so the
    // different outcomes below come from the signature file alone.
    peerWriteFile(docs + "/signed.rom", buildRomImage(spec));
    peerWriteFile(docs + "/signed.rom.sig", signWithOpenssl(manifestOf(spec), key("vendor.key")));
    peerWriteFile(docs + "/unsigned.rom", buildRomImage(spec));
    NginxPeer http, https;
    TlsFiles tls{certs + "/server.pem", certs + "/server.key"};
    ASSERT_TRUE(http.start(docs)) << http.error();
    ASSERT_TRUE(https.start(docs, &tls)) << https.error();
    const std::string bases[] = {"http://127.0.0.1:" + std::to_string(http.port()),
                                 "https://localhost:" + std::to_string(https.port())};
    for (const std::string& base : bases) {
        SCOPED_TRACE(base);
        {
            // Each install gets its own phone; with a shared one, the record and marker of one
            // install would decide the checks of the other. The test CA is installed for plain
            // HTTP too, so both servers go through the same steps.
            PhoneRoot root;
            root.write("/mini-boot/version.xml", kOldVersionXml);
            trust(root, key("vendor.pem"));
            root.write("/tmp/ca.pem", peerReadFile(certs + "/ca.pem"));
            ASSERT_EQ(0, install_ca("/tmp/ca.pem"));
            kivRemoveFile("/tmp/ca.pem");
            expectRefused(root, install((base + "/unsigned.rom").c_str()), "rom signature missing");
        }
        {
            PhoneRoot root;
            root.write("/mini-boot/version.xml", kOldVersionXml);
            trust(root, key("vendor.pem"));
            root.write("/tmp/ca.pem", peerReadFile(certs + "/ca.pem"));
            ASSERT_EQ(0, install_ca("/tmp/ca.pem"));
            kivRemoveFile("/tmp/ca.pem");
            Outcome o = install((base + "/signed.rom").c_str());
            EXPECT_EQ(o.status, "finished") << o.error;
            EXPECT_EQ(root.read("/marker"), "ran\n");
        }
    }
    for (NginxPeer* peer : {&http, &https}) {
        std::string log = peer->accessLog("/signed.rom.sig");
        // The server has no such file, yet the request must be in the log: the phone asked for the
        // signature at the image's URL with ".sig" added, and did not conclude from something else
        // that there was none.
        EXPECT_NE(log.find("GET /unsigned.rom.sig"), std::string::npos);
        EXPECT_NE(log.find("GET /signed.rom.sig"), std::string::npos);
    }
    peerRemoveTree(docs);
    peerRemoveTree(certs);
}

// ---------------------------------------------------------------------------
// The tool: build --sign, inspect, trust

TEST_F(RomSign, TheToolSignsInspectsAndManagesAnchors) {
    PhoneRoot root;
    std::string out;
    std::string dir = peerTempDir("romsign-tool");
    // Puts --root in front of the verb, so each command works on this test's phone. The output
    // lands in the shared out, so a check of out belongs directly after the call it is about.
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", root.root});
        return runTool(args, dir, out, 120000, true);
    };
    ASSERT_EQ(tool({"init"}), 0) << out;
    EXPECT_TRUE(fs::is_directory(root.path("/mini-boot/keys")));
    root.write("/mini-boot/version.xml", kOldVersionXml);
    peerWriteFile(dir + "/pre.sh", "#!/bin/sh\necho ran > \"$PHONEBASE_ROOT/marker\"\n");
    peerWriteFile(dir + "/body.bin", std::string(3000, 'b'));
    peerWriteFile(dir + "/m.txt", "device VP480\noem kivtel\nversion 2.0.0\nmodule kernel\nversion 2.0\n"
                                  "pre pre.sh\nbody body.bin\n");

    // A certificate of another key, and a private key as an anchor: refused.
    EXPECT_EQ(tool({"rom", "build", "m.txt", "img.rom", "--sign", key("vendor.key"), "--cert", key("other.pub")}), 1);
    // The refused build must leave no image behind, since a later step could take it for a
    // finished one.
    EXPECT_FALSE(fs::exists(dir + "/img.rom"));
    EXPECT_EQ(tool({"rom", "trust", "add", key("vendor.key")}), 1);
    EXPECT_NE(out.find("a private key"), std::string::npos) << out;

    ASSERT_EQ(tool({"rom", "build", "m.txt", "img.rom", "--sign", key("vendor.key"), "--cert", key("vendor.pem")}), 0)
        << out;
    // Inspect succeeds with no anchor on the phone: an unknown signer is reported in the text,
    // while the digests can still be compared with the image.
    EXPECT_EQ(tool({"rom", "inspect", "img.rom"}), 0) << out;
    EXPECT_NE(out.find("signature by CN=firmware signing,O=kivtel, not trusted on this phone"), std::string::npos)
        << out;
    EXPECT_NE(out.find("digests   the head and all 1 modules match"), std::string::npos) << out;

    ASSERT_EQ(tool({"rom", "trust", "add", key("vendor.pem")}), 0) << out;
    EXPECT_EQ(tool({"rom", "trust", "add", key("vendor.pem")}), 0) << out; // the same again
    EXPECT_NE(out.find("already trusted"), std::string::npos);
    // Same file name as the stored anchor but another key. The add must fail and leave the stored
    // file as it was; otherwise an anchor could be replaced without being removed first.
    peerWriteFile(dir + "/vendor.pem", peerReadFile(key("other.pub")));
    EXPECT_EQ(tool({"rom", "trust", "add", dir + "/vendor.pem"}), 1) << out; // another under that name
    EXPECT_EQ(root.read("/mini-boot/keys/vendor.pem"), peerReadFile(key("vendor.pem")));
    EXPECT_EQ(tool({"rom", "trust", "list"}), 0);
    EXPECT_NE(out.find("vendor.pem               certificate CN=firmware signing,O=kivtel"), std::string::npos) << out;

    // Nothing but the anchor has changed since the previous inspect, so the new signer line comes
    // from the add alone.
    EXPECT_EQ(tool({"rom", "inspect", "img.rom"}), 0) << out;
    EXPECT_NE(out.find("trusted by /mini-boot/keys/vendor.pem"), std::string::npos) << out;
    EXPECT_NE(out.find("outcome   install"), std::string::npos) << out;
    // What the installer would refuse on this phone, inspect says so.
    peerWriteFile(dir + "/old.txt", "device VP480\noem kivtel\nversion 0.9\nmodule kernel\nversion 0.9\nbody body.bin\n");
    // Version 0.9 is below the phone's 1.0.0. Inspect still exits with 0, because the image itself
    // is sound and only this phone's plan refuses it; the exit code 1 further down is for contents
    // that differ from the signature.
    ASSERT_EQ(tool({"rom", "build", "old.txt", "old.rom", "--sign", key("vendor.key")}), 0) << out;
    EXPECT_EQ(tool({"rom", "inspect", "old.rom"}), 0) << out;
    EXPECT_NE(out.find("outcome   refused: older than the installed firmware (1.0.0)"), std::string::npos) << out;
    ASSERT_EQ(tool({"rom", "build", "m.txt", "unsigned.rom"}), 0) << out;
    EXPECT_EQ(tool({"rom", "inspect", "unsigned.rom"}), 0) << out;
    EXPECT_NE(out.find("outcome   refused: no trust anchor of this phone vouches for the image"), std::string::npos)
        << out;
    EXPECT_NE(out.find("signature none (this phone refuses unsigned images)"), std::string::npos) << out;
    std::string image = peerReadFile(dir + "/img.rom");
    // This module has no post-install script, so the image's last byte belongs to its body, and
    // the message must name the body. Modules are counted from 1 there.
    image[image.size() - 1] ^= 1;
    peerWriteFile(dir + "/bad.rom", image);
    fs::copy_file(dir + "/img.rom.sig", dir + "/bad.rom.sig");
    EXPECT_EQ(tool({"rom", "inspect", "bad.rom"}), 1) << out;
    EXPECT_NE(out.find("module 1 kernel: the body differs from the signature"), std::string::npos) << out;

    // Copied by hand with the signature beside the image, since the installer looks for it at the
    // image's URL plus ".sig".
    fs::copy_file(dir + "/img.rom", root.path("/img.rom"));
    fs::copy_file(dir + "/img.rom.sig", root.path("/img.rom.sig"));
    EXPECT_EQ(tool({"rom", "install", "file:///img.rom"}), 0) << out;
    EXPECT_EQ(root.read("/marker"), "ran\n");

    // The argument is an entry name inside the keys folder, not a path; one that climbs out of it
    // would otherwise delete the phone's version record.
    EXPECT_EQ(tool({"rom", "trust", "remove", "../version.xml"}), 1);
    EXPECT_EQ(tool({"rom", "trust", "remove", "vendor.pem"}), 0) << out;
    EXPECT_EQ(tool({"rom", "trust", "list"}), 0);
    EXPECT_NE(out.find("no trust anchors"), std::string::npos) << out;
    peerRemoveTree(dir);
}

TEST_F(RomSign, TrustAddKeepsOnlyThePublicPartOfAFileThatHoldsAPrivateKey) {
    PhoneRoot root;
    std::string out;
    std::string dir = peerTempDir("romsign-bundle");
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", root.root});
        return runTool(args, dir, out, 120000, true);
    };
    ASSERT_EQ(tool({"init"}), 0) << out;
    // What a signing host often holds: the key and its certificate (or its
    // public key) in one PEM file.
    struct Case {
        const char* name;
        std::string pem;
        const char* kind;
    } cases[] = {
        {"bundle.pem", peerReadFile(key("vendor.key")) + peerReadFile(key("vendor.pem")), "certificate"},
        {"pair.pem", peerReadFile(key("other.key")) + peerReadFile(key("other.pub")), "public key"},
    };
    // The stored file differs from the one given, as its private part was dropped. The second add
    // must still say "already trusted", so the comparison has to be made on the public part and
    // not on the raw bytes of the two files.
    for (const Case& c : cases) {
        peerWriteFile(dir + "/" + c.name, c.pem);
        ASSERT_EQ(tool({"rom", "trust", "add", dir + "/" + c.name}), 0) << out;
        std::string stored = root.read(std::string("/mini-boot/keys/") + c.name);
        EXPECT_EQ(stored.find("PRIVATE KEY"), std::string::npos) << c.name << " copied its private key:\n" << stored;
        EXPECT_EQ(tool({"rom", "trust", "add", dir + "/" + c.name}), 0) << out;
        EXPECT_NE(out.find("already trusted"), std::string::npos) << out;
        EXPECT_EQ(tool({"rom", "trust", "list"}), 0);
        // The kind shows which public block was kept: the certificate where the bundle had one,
        // else the public key.
        EXPECT_NE(out.find(c.kind), std::string::npos) << out;
    }
    peerRemoveTree(dir);
}

TEST_F(RomSign, TrustRemoveTakesEveryEntryThatTrustListNames) {
    PhoneRoot root;
    std::string out;
    std::string dir = peerTempDir("romsign-remove");
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", root.root});
        return runTool(args, dir, out, 120000, true);
    };
    ASSERT_EQ(tool({"init"}), 0) << out;
    // A link whose target went, and one to a key outside the folder: each
    // makes the phone refuse every image until it is removed.
    peerWriteFile(dir + "/outside.pem", peerReadFile(key("other.pub")));
    // Both links are made directly in the folder and not through the add verb. The first one's
    // target never exists, so a listing or removal that follows links would miss the entry.
    fs::create_symlink(dir + "/gone.pem", root.path("/mini-boot/keys/gone.pem"));
    fs::create_symlink(dir + "/outside.pem", root.path("/mini-boot/keys/outside.pem"));
    ASSERT_EQ(tool({"rom", "trust", "list"}), 0);
    EXPECT_NE(out.find("gone.pem"), std::string::npos) << out;
    EXPECT_NE(out.find("outside.pem"), std::string::npos) << out;
    for (const char* name : {"gone.pem", "outside.pem"}) {
        EXPECT_EQ(tool({"rom", "trust", "remove", name}), 0) << out;
        std::error_code ec;
        // symlink_status looks at the link itself. A plain exists() follows it and would report
        // gone.pem as absent even if the link were still in the folder.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root.path(std::string("/mini-boot/keys/") + name), ec))) << name;
    }
    EXPECT_EQ(peerReadFile(dir + "/outside.pem"), peerReadFile(key("other.pub"))); // the link went, not its target
    EXPECT_EQ(tool({"rom", "trust", "list"}), 0);
    EXPECT_NE(out.find("no trust anchors"), std::string::npos) << out;
    peerRemoveTree(dir);
}
