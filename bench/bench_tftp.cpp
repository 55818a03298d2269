// TFTP of a 16 MiB file from a local tftpd-hpa: the download manager's
// tftp stream against the tftp-hpa client's `get` of the same file in the
// same run. Compare the bytes_per_second columns (aim: at least as fast).
// tftpd-hpa needs root to start; the benchmarks skip otherwise.
#include <benchmark/benchmark.h>

#include "benchAlternate.h"
#include "benchFiles.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#define PHONEBASE_TEST_SOURCE_DIR ""
#define PHONEBASE_TEST_BIN_DIR ""
#define PHONEBASE_TEST_EMULATOR ""
#include "../tests/support/childProcess.cpp"
#include "../tests/support/httpPeers.cpp"
#include "../tests/support/transferPeers.cpp"

#include "fileStream.h"

namespace {

const size_t kFileBytes = 16u << 20;

struct Fixture {
    Fixture() {
        docRoot = peerTempDir("bench-tftp");
        outDir = peerTempDir("bench-out");
        bool bFile = writeBenchFile(docRoot + "/big.bin", kFileBytes);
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

} // namespace

BENCHMARK(BM_TftpStreamVsHpaGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
