// HTTP downloads of a 256 MiB file from a local nginx: http_recv_to_file and
// httpDownloadToFile against `curl -o` of the same file in the same run.
// Compare the bytes_per_second columns (aim: at least 0.9 of curl's).
#include <benchmark/benchmark.h>

#include "benchFiles.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "childProcess.h"
#include "httpPeers.h"

#include "http_client.h"

namespace {

// Times three ways of fetching one file over loopback: a curl child process and two download calls
// made inside this process. They share one lazily built fixture that owns the served folder, the
// output folder and the server. Each loop folds its results into a single flag, which finish
// passes on with the file size, 256 * 2^20 = 268435456 bytes per transfer.
const size_t kFileBytes = 256u << 20;

struct Fixture {
    Fixture() {
        docRoot = peerTempDir("bench-docs");
        outDir = peerTempDir("bench-out");
        bool bFile = writeBenchFile(docRoot + "/big.bin", kFileBytes);
        // The && leaves the server unstarted when the file could not be written; ok then stays
        // false and the benchmarks skip.
        ok = bFile && nginx.start(docRoot);
        url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin";
        // Phone paths map to the host under this root.
        setenv("PHONEBASE_ROOT", outDir.c_str(), 1);
        APDebugLevel = 0;
    }
    ~Fixture() {
        // Stopped before the trees go, so the server never runs over a deleted document root.
        nginx.stop();
        peerRemoveTree(docRoot);
        peerRemoveTree(outDir);
    }
    std::string docRoot, outDir, url;
    NginxPeer nginx;
    bool ok = false;
};

Fixture& fixture() {
    // Built on the first call and destroyed at exit, so setup falls outside the timed loops.
    static Fixture f;
    return f;
}

void finish(benchmark::State& state, bool ok) { finishTransfer(state, ok, kFileBytes); }

void BM_curl(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok || peerBinary("curl").empty()) {
        state.SkipWithError("nginx or curl missing");
        return;
    }
    bool ok = true;
    // ok stands last in the && so that a failure sticks, yet every iteration still transfers;
    // placed first, it would short-circuit the remaining downloads and time nothing.
    for (auto _ : state)
        ok = peerRun({peerBinary("curl"), "-s", "-o", f.outDir + "/curl.bin", f.url}) == 0 && ok;
    finish(state, ok);
}

void BM_http_recv_to_file(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("nginx missing");
        return;
    }
    bool ok = true;
    http_timeout t = {10, 10, 10};
    // Success is 0 here but 1 in httpDownloadToFile below.
    for (auto _ : state) {
        autop_err_info err{};
        ok = http_recv_to_file(f.url.c_str(), http_proxy{nullptr, 0}, t, 0xFFFFFFFFu, "/recv.bin", &err) == 0 && ok;
    }
    finish(state, ok);
}

void BM_httpDownloadToFile(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("nginx missing");
        return;
    }
    bool ok = true;
    for (auto _ : state)
        ok = httpDownloadToFile(f.url.c_str(), 10000, "/download.bin") == 1 && ok;
    finish(state, ok);
}

} // namespace

// Wall time, because curl works in a child whose CPU time this process's own clock would miss.
// Five iterations move 5 * 256 = 1280 MiB per benchmark.
BENCHMARK(BM_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_http_recv_to_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_httpDownloadToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
