// FTP of a 256 MiB file from a local FTP server (vsftpd, or pyftpdlib where
// vsftpd cannot run): the download manager's ftp stream against
// `curl -o ftp://...` of the same file, alternating in one run
// (bench/benchAlternate.h: medians, ranges, "x_peer" the median ratio; aim:
// at most 1.1). Argument 0 drops the bytes (curl -o /dev/null,
// DownloadToNULL), so it measures the transfer alone: DownloadToFile also pays for the file layer's safe
// replace (fsync, then rename), which curl does not do.
#include <benchmark/benchmark.h>

#include "benchAlternate.h"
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

// Ours and curl alternating, range(0) 1 to a file, 0 dropping the bytes.
void BM_FtpStreamVsCurl(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok || peerBinary("curl").empty()) {
        state.SkipWithError("FTP server or curl missing");
        return;
    }
    bool bToFile = state.range(0) == 1;
    bool ok = true;
    kivSetTraceSink([](void*, const kivTraceRecord&) {}, nullptr);
    benchAlternate::run(
        state,
        [&] {
            ok = peerRun({peerBinary("curl"), "-s", "-o", bToFile ? f.outDir + "/tmp/curl.bin" : "/dev/null", f.url}) ==
                     0 &&
                 ok;
        },
        [&] {
            fileDownload dl;
            urlInfo u(f.url.c_str());
            ok = dl.OpenDownloadStream(u) &&
                 (bToFile ? dl.DownloadToFile("/tmp/stream.bin") == static_cast<int>(kFileBytes)
                          : dl.DownloadToNULL(static_cast<int>(kFileBytes))) &&
                 ok;
        });
    kivSetTraceSink(nullptr, nullptr);
    finish(state, ok);
}

} // namespace

BENCHMARK(BM_FtpStreamVsCurl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
