// What publishing the progress costs: UpdateReceivedBytes alone (the
// global lock and a decimal text in "romRecvSize"), and its share of a
// download that publishes after every 4096-byte chunk. The peer is the same
// download's own time in the same run: publish_share is the time of its
// 16384 publications over the time of the whole 64 MiB copy from a local
// file, the fastest stream there is (over TFTP or FTP the share is smaller
// still).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "fileStream.h"
#include "kivShare.h"

namespace {

const int kFileBytes = 64 << 20;

struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/pb-bench-progress.XXXXXX";
        root = mkdtemp(tmpl) ? tmpl : "";
        setenv("PHONEBASE_ROOT", root.c_str(), 1);
        kivSetTraceSink([](void*, const kivTraceRecord&) {}, nullptr);
        std::string block(1 << 20, '\x5a');
        FILE* f = fopen((root + "/image.bin").c_str(), "wb");
        for (int i = 0; f != nullptr && i < kFileBytes / (1 << 20); ++i)
            fwrite(block.data(), 1, block.size(), f);
        ok = f != nullptr && fclose(f) == 0;
    }
    ~Fixture() {
        remove((root + "/image.bin").c_str());
        kivShareRemoveBlock();
        remove(root.c_str());
    }
    std::string root;
    bool ok = false;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_UpdateReceivedBytes(benchmark::State& state) {
    fixture();
    fileDownload dl;
    int n = 0;
    for (auto _ : state)
        dl.UpdateReceivedBytes(n += 4096);
}

void BM_DownloadWithProgress(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("no image file");
        return;
    }
    const int kChunks = kFileBytes / fileDownload::COPY_CHUNK;
    double downloadSeconds = 0, publishSeconds = 0;
    bool ok = true;
    for (auto _ : state) {
        fileDownload dl;
        urlInfo url("file:///image.bin");
        auto t0 = std::chrono::steady_clock::now();
        ok = dl.OpenDownloadStream(url) && dl.DownloadToNULL(kFileBytes) && ok;
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kChunks; ++i)
            dl.UpdateReceivedBytes(i * fileDownload::COPY_CHUNK);
        auto t2 = std::chrono::steady_clock::now();
        downloadSeconds += std::chrono::duration<double>(t1 - t0).count();
        publishSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    if (!ok)
        state.SkipWithError("download failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
    state.counters["publish_share"] = downloadSeconds > 0 ? publishSeconds / downloadSeconds : 0;
}

} // namespace

BENCHMARK(BM_UpdateReceivedBytes);
BENCHMARK(BM_DownloadWithProgress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
