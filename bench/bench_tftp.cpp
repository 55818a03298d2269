// TFTP of a 16 MiB file from a local tftpd-hpa: the download manager's
// tftp stream against the tftp-hpa client's `get` of the same file in the
// same run. Compare the bytes_per_second columns (aim: at least as fast).
// And 512 KiB through a relay that adds 10 ms each way (a phone a few hops
// from its server), against `curl --tftp-blksize 1468` (aim: x_peer at
// most 1.05): there the round trips per block decide.
// tftpd-hpa needs root to start; the benchmarks skip otherwise.
#include <benchmark/benchmark.h>

#include "benchAlternate.h"
#include "benchFiles.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "childProcess.h"
#include "httpPeers.h"
#include "transferPeers.h"

#include "fileStream.h"

namespace {

const size_t kFileBytes = 16u << 20;
const size_t kSmallBytes = 512u << 10;

struct Fixture {
    Fixture() {
        docRoot = peerTempDir("bench-tftp");
        outDir = peerTempDir("bench-out");
        std::string small(kSmallBytes, '\0');
        for (size_t i = 0; i < small.size(); ++i)
            small[i] = static_cast<char>(i * 2654435761u >> 24);
        bool bFile = writeBenchFile(docRoot + "/big.bin", kFileBytes) &&
                     peerWriteFile(docRoot + "/small.bin", small) && chmod((docRoot + "/small.bin").c_str(), 0644) == 0;
        ok = bFile && server.start(docRoot);
        setenv("PHONEBASE_ROOT", outDir.c_str(), 1);
        mkdir((outDir + "/tmp").c_str(), 0755);
    }
    ~Fixture() {
        server.stop();
        peerRemoveTree(docRoot);
        peerRemoveTree(outDir);
    }
    std::string docRoot, outDir;
    TftpdPeer server;
    bool ok = false;
};

Fixture& fixture() {
    // Built on the first call and shared by both benchmarks, so one server serves them both.
    static Fixture f;
    return f;
}

void finish(benchmark::State& state, bool ok) { finishTransfer(state, ok, kFileBytes); }

// Ours and tftp-hpa's get alternating.
void BM_TftpStreamVsHpaGet(benchmark::State& state) {
    Fixture& f = fixture();
    std::string tftp = peerBinary("tftp");
    if (!f.ok || tftp.empty()) {
        state.SkipWithError(f.ok ? "tftp-hpa client missing" : f.server.error().c_str());
        return;
    }
    bool ok = true;
    std::string out = f.outDir + "/tmp/hpa.bin";
    std::string url = "tftp://127.0.0.1:" + std::to_string(f.server.port()) + "/big.bin";
    kivSetTraceSink([](void*, const kivTraceRecord&) {}, nullptr);
    benchAlternate::run(
        state,
        [&] {
            ok = peerRun({tftp, "-m", "binary", "127.0.0.1", std::to_string(f.server.port()), "-c", "get",
                          "big.bin", out}) == 0 &&
                 ok;
            struct stat st;
            ok = stat(out.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kFileBytes && ok;
        },
        [&] {
            fileDownload dl;
            urlInfo u(url.c_str());
            ok = dl.OpenDownloadStream(u) && dl.DownloadToFile("/tmp/stream.bin") == static_cast<int>(kFileBytes) &&
                 ok;
        });
    kivSetTraceSink(nullptr, nullptr);
    finish(state, ok);
}

// Ours and curl alternating through the delaying relay, each with a fresh
// relay made before the clock starts.
void BM_TftpDelayedVsCurl(benchmark::State& state) {
    Fixture& f = fixture();
    std::string curl = peerBinary("curl");
    if (!f.ok || curl.empty()) {
        state.SkipWithError(f.ok ? "curl missing" : f.server.error().c_str());
        return;
    }
    bool ok = true;
    std::string out = f.outDir + "/tmp/curl.bin";
    std::unique_ptr<UdpRelay> relay;
    UdpRelay::Schedule latency;
    latency.fixedDelayMs = 10;
    kivSetTraceSink([](void*, const kivTraceRecord&) {}, nullptr);
    benchAlternate::run(
        state,
        [&] {
            relay.reset(new UdpRelay);
            ok = relay->start(f.server.port(), latency) && ok;
        },
        [&] {
            std::string url = "tftp://127.0.0.1:" + std::to_string(relay->port()) + "/small.bin";
            ok = peerRun({curl, "-s", "--tftp-blksize", "1468", "-o", out, url}) == 0 && ok;
            struct stat st;
            ok = stat(out.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kSmallBytes && ok;
        },
        [&] {
            std::string url = "tftp://127.0.0.1:" + std::to_string(relay->port()) + "/small.bin";
            fileDownload dl;
            urlInfo u(url.c_str());
            ok = dl.OpenDownloadStream(u) && dl.DownloadToFile("/tmp/small.bin") == static_cast<int>(kSmallBytes) &&
                 ok;
        },
        [&] { relay.reset(); });
    kivSetTraceSink(nullptr, nullptr);
    finishTransfer(state, ok, kSmallBytes);
}

} // namespace

BENCHMARK(BM_TftpDelayedVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TftpStreamVsHpaGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
