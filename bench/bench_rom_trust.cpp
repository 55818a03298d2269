// A 64 MiB image of 8 modules installed on a phone with a trust anchor (the
// signature fetched and checked, every piece hashed as it is stored)
// against the same install on a phone without one: from file:// (/0), over
// HTTP from nginx on loopback (/1), and over HTTP through a relay at a
// phone's 100 Mbit/s (/2). Rounds alternate which goes first;
// the counters give the medians and ranges of both times and of their
// ratio ("signed_x": signed over unsigned).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "benchRoot.h"
#include "benchRelay.h"
#include "fileStream.h"
#include "httpPeers.h"
#include "kivFile.h"
#include "rom/romTrust.h"
#include "romParser.h"

namespace {

// The image is 8 modules of 8,388,608 bytes behind a 588-byte head, 67,109,452 bytes in all. That
// total is cast to int when the image is written, so larger values here must keep it below 2 GiB.
const int kModules = 8;
const int kModuleBytes = 8 << 20;

// Appends the most significant byte first, the cast keeping the low eight bits of each shift:
// 8,388,608 (0x00800000) becomes 00 80 00 00.
void putBE32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(v >> shift);
}

// Writes the key through a memory BIO. The null cipher leaves a private key unencrypted in the
// PEM.
std::string pemOf(EVP_PKEY* pKey, bool bPrivate) {
    BIO* out = BIO_new(BIO_s_mem());
    if (bPrivate)
        PEM_write_bio_PrivateKey(out, pKey, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(out, pKey);
    char* p = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied into the string before
    // BIO_free.
    long n = BIO_get_mem_data(out, &p);
    std::string pem(p, static_cast<size_t>(n));
    BIO_free(out);
    return pem;
}

struct BenchTrust {
    std::string root, anchor;
    NginxPeer nginx;
    std::unique_ptr<CountingRelay> link;
    std::string httpURL, linkURL;

    BenchTrust() {
        root = makeBenchRoot("romtrust");
        setenv("PHONEBASE_TRACE", "0", 1);
        std::string head = {1, 0, 0, 6};
        // The explicit length of 16 keeps the embedded NULs; built from the bare literal, the
        // string would end at the first one.
        head += std::string("*\0\0\0\0\0\0\0*\0\0\0\0\0\0\0", 16);
        head += std::string("2.0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
        putBE32(head, 1); // forced: installed every run
        putBE32(head, kModules);
        for (int i = 0; i < kModules; i++) {
            // A module record takes 68 bytes: the name padded to 32, the version padded to 16,
            // then five 32-bit words. Eight of them after the 44 bytes above make the 588-byte
            // head.
            std::string name = "part" + std::to_string(i);
            head += name + std::string(32 - name.size(), '\0');
            head += std::string("2.0", 3) + std::string(13, '\0');
            putBE32(head, 0);
            putBE32(head, 0);
            putBE32(head, 0);
            // Only the fourth word is set, to the module's length, which is the stretch of the
            // image hashed as the middle digest below.
            putBE32(head, kModuleBytes);
            putBE32(head, 0);
        }
        std::string image = head;
        image.resize(head.size() + static_cast<size_t>(kModules) * kModuleBytes);
        // One byte in every 4096 is set, to its step number modulo 256; the rest stays zero. A
        // module spans 2048 steps, a multiple of 256, so all modules hold the same bytes.
        for (size_t i = head.size(); i < image.size(); i += 4096)
            image[i] = static_cast<char>(i >> 12);
        // Signed as rom build --sign does, with a key made here.
        romTrust::imageDigests digests;
        // The digests are taken once head and image are final; changing a byte of either after
        // this point would leave the signature not matching.
        digests.head = romTrust::sha256(head.data(), head.size());
        for (int i = 0; i < kModules; i++)
            digests.modules.push_back({romTrust::sha256(nullptr, 0),
                                       romTrust::sha256(image.data() + head.size() + static_cast<size_t>(i) * kModuleBytes,
                                                        kModuleBytes),
                                       romTrust::sha256(nullptr, 0)});
        EVP_PKEY* pKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        std::string sig, why;
        if (!pKey || !romTrust::sign(digests, pemOf(pKey, true), "", sig, why))
            abort();
        // The public half must be exported before the key is freed; install() later writes it out
        // as the trust anchor.
        anchor = pemOf(pKey, false);
        EVP_PKEY_free(pKey);
        if (!pathCreateDirectory("/tmp") || !pathCreateDirectory("/mini-boot/keys") ||
            !kivWriteBinFile("/img.rom", image.data(), static_cast<int>(image.size())) ||
            !kivWriteBinFile("/img.rom.sig", sig.data(), static_cast<int>(sig.size())))
            abort();
        if (!peerBinary("nginx").empty() && nginx.start(root)) {
            httpURL = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/img.rom";
            // 100e6 / 8 is 12,500,000 bytes a second, so one install through the relay needs at
            // least about 5.4 s.
            link.reset(new CountingRelay(nginx.port(), 100e6 / 8));
            linkURL = "http://127.0.0.1:" + std::to_string(link->port()) + "/img.rom";
        }
    }
    ~BenchTrust() {
        // The relay goes before the nginx it forwards to, and nginx before the tree it serves.
        link.reset();
        nginx.stop();
        std::system(("rm -rf '" + root + "'").c_str());
    }

    // One install; its time in ms, or -1 when it did not finish.
    double install(bool bSigned, const std::string& sURL) {
        // The key file alone decides whether the install is a signed one. It is removed explicitly
        // because an earlier signed round leaves it behind, and this happens before the clock
        // starts.
        if (bSigned)
            kivWriteBinFile("/mini-boot/keys/bench.pem", anchor.data(), static_cast<int>(anchor.size()));
        else
            kivRemoveFile("/mini-boot/keys/bench.pem");
        auto start = std::chrono::steady_clock::now();
        romParser parser;
        urlInfo url(sURL.c_str());
        // The calls share the parser's download object and run in this order; the first that fails
        // stops the rest.
        bool ok = parser.objDownload.OpenRomServer() && parser.objDownload.OpenDownloadStream(url) &&
                  parser.ParserRomFile(0);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return ok ? ms : -1;
    }
};

// Takes a copy, so sorting leaves the caller's rounds in order. Eleven values give the sixth,
// three the second; an even count gives the upper of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SignedInstallOverUnsigned(benchmark::State& state) {
    // Built on the first call and shared by all three arguments, so the image is made and signed
    // once.
    static BenchTrust b;
    const std::string sURL = state.range(0) == 0 ? "file:///img.rom" : state.range(0) == 1 ? b.httpURL : b.linkURL;
    if (sURL.empty()) {
        state.SkipWithError("nginx could not be started");
        return;
    }
    std::vector<double> plain, verified, ratio;
    int round = 0;
    for (auto _ : state) {
        // Alternate which runs first, so neither always finds a warm cache.
        bool signedFirst = round++ % 2 == 1;
        double first = b.install(signedFirst, sURL);
        double second = b.install(!signedFirst, sURL);
        // Maps run order back to kind: in the second round signedFirst is true, so first is the
        // signed time.
        double s = signedFirst ? first : second, u = signedFirst ? second : first;
        if (s < 0 || u < 0) {
            state.SkipWithError("an install did not finish");
            break;
        }
        verified.push_back(s);
        plain.push_back(u);
        // The ratio is taken within a round, so signed_x is the median of paired ratios, not the
        // ratio of the two medians.
        ratio.push_back(s / u);
    }
    // Empty when the first round failed; min_element would then return end(), which must not be
    // dereferenced.
    if (ratio.empty())
        return;
    state.counters["unsigned_ms"] = median(plain);
    state.counters["unsigned_ms_min"] = *std::min_element(plain.begin(), plain.end());
    state.counters["unsigned_ms_max"] = *std::max_element(plain.begin(), plain.end());
    state.counters["signed_ms"] = median(verified);
    state.counters["signed_ms_min"] = *std::min_element(verified.begin(), verified.end());
    state.counters["signed_ms_max"] = *std::max_element(verified.begin(), verified.end());
    state.counters["signed_x"] = median(ratio);
    state.counters["signed_x_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["signed_x_max"] = *std::max_element(ratio.begin(), ratio.end());
}

} // namespace

BENCHMARK(BM_SignedInstallOverUnsigned)->Arg(0)->Arg(1)->Iterations(11)->Unit(benchmark::kMillisecond);
// Fewer rounds because the relay's pace makes each one, with its two installs, last more than ten
// seconds.
BENCHMARK(BM_SignedInstallOverUnsigned)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);
