// FTP of a 256 MiB file from a local FTP server (vsftpd, or pyftpdlib where
// vsftpd cannot run): the download manager's ftp stream against
// `curl -o ftp://...` of the same file in the same run. Compare the
// bytes_per_second columns (aim: at least 0.9 of curl's). The _null pair
// drops the bytes (curl -o /dev/null, DownloadToNULL), so it measures the
// transfer alone: DownloadToFile also pays for the file layer's safe
// replace (fsync, then rename), which curl does not do.
#include <benchmark/benchmark.h>

#include "benchFiles.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "childProcess.h"
#include "httpPeers.h"
#include "transferPeers.h"

#include "fileStream.h"

namespace {

const size_t kFileBytes = 256u << 20;

struct Fixture {
    Fixture() {
        docRoot = peerTempDir("bench-ftp");
        outDir = peerTempDir("bench-out");
        bool bFile = writeBenchFile(docRoot + "/big.bin", kFileBytes);
        FtpAccount anonymous;
        anonymous.user = "";
        ok = bFile && server.start(docRoot, true, anonymous);
        url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/big.bin";
        setenv("PHONEBASE_ROOT", outDir.c_str(), 1);
        mkdir((outDir + "/tmp").c_str(), 0755);
    }
    ~Fixture() {
        server.stop();
        peerRemoveTree(docRoot);
        peerRemoveTree(outDir);
    }
    std::string docRoot, outDir, url;
    FtpdPeer server;
    bool ok = false;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void finish(benchmark::State& state, bool ok) {
    finishTransfer(state, ok, kFileBytes);
    state.SetLabel(fixture().server.kind());
}

void BM_curl_ftp(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok || peerBinary("curl").empty()) {
        state.SkipWithError("FTP server or curl missing");
        return;
    }
    bool ok = true;
    for (auto _ : state)
        ok = peerRun({peerBinary("curl"), "-s", "-o", f.outDir + "/tmp/curl.bin", f.url}) == 0 && ok;
    finish(state, ok);
}

void BM_ftpStream(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("FTP server missing");
        return;
    }
    bool ok = true;
    kivSetTraceSink([](void*, const kivTraceRecord&) {}, nullptr);
    for (auto _ : state) {
        fileDownload dl;
        urlInfo u(f.url.c_str());
        ok = dl.OpenDownloadStream(u) && dl.DownloadToFile("/tmp/stream.bin") == static_cast<int>(kFileBytes) && ok;
    }
    kivSetTraceSink(nullptr, nullptr);
    finish(state, ok);
}

void BM_curl_ftp_null(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok || peerBinary("curl").empty()) {
        state.SkipWithError("FTP server or curl missing");
        return;
    }
    bool ok = true;
    for (auto _ : state)
        ok = peerRun({peerBinary("curl"), "-s", "-o", "/dev/null", f.url}) == 0 && ok;
    finish(state, ok);
}

void BM_ftpStream_null(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("FTP server missing");
        return;
    }
    bool ok = true;
    kivSetTraceSink([](void*, const kivTraceRecord&) {}, nullptr);
    for (auto _ : state) {
        fileDownload dl;
        urlInfo u(f.url.c_str());
        ok = dl.OpenDownloadStream(u) && dl.DownloadToNULL(static_cast<int>(kFileBytes)) && ok;
    }
    kivSetTraceSink(nullptr, nullptr);
    finish(state, ok);
}

} // namespace

BENCHMARK(BM_curl_ftp_null)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ftpStream_null)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_curl_ftp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ftpStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
