// Installing a 64 MiB single-module image from file:// against cp of the
// same file, measured first in the same run; "x_cp" is the install's time
// over cp's. The progress benchmarks publish the received count once per
// chunk of an install of that size, with the installer's 64 KiB pieces and
// with the download manager's 4096-byte copies, and report the share of
// the install's time that this costs.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "fileStream.h"
#include "kivFile.h"
#include "romParser.h"

namespace {

// As an int this is 67108864. The header field, the image size, the byte rates and the publishing
// loop all use it, so one change keeps them in step.
const int kBodyBytes = 64 << 20;

// Most significant byte first: the shifts run 24, 16, 8, 0 and the cast keeps the low eight bits,
// so kBodyBytes (0x04000000) is appended as 04 00 00 00.
void putBE32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(v >> shift);
}

// The benchmarks share this one object. cpNs and installNs stay 0 until their benchmark has run,
// and the readers test for that before dividing.
struct BenchRom {
    std::string root;
    double cpNs = 0, installNs = 0;

    BenchRom() {
        char tmpl[] = "/tmp/pbbench_rom.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        root = tmpl;
        // Has to precede the library's file calls: "/img.rom" written below must land at root +
        // "/img.rom", where cp looks for it.
        setenv("PHONEBASE_ROOT", tmpl, 1);
        // The header comes to 112 bytes: 4 + 16 + 16 + 4 + 4 + 32 + 16 + 5 * 4. Lengths are passed
        // explicitly because a string built from a plain literal would end at its first zero byte.
        std::string head = {1, 0, 0, 6};
        head += std::string("*\0\0\0\0\0\0\0*\0\0\0\0\0\0\0", 16);
        head += std::string("2.0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
        putBE32(head, 1); // forced: installed every run
        putBE32(head, 1);
        head += std::string("kernel", 6) + std::string(26, '\0');
        head += std::string("2.0", 3) + std::string(13, '\0');
        putBE32(head, 0);
        putBE32(head, 0);
        putBE32(head, 0);
        putBE32(head, kBodyBytes);
        putBE32(head, 0);
        std::string image = head;
        // The body is zeros except for one byte in every 4096, which holds the low eight bits of
        // its block number: offset 112 gets 0, offset 4208 gets 1.
        image.resize(head.size() + kBodyBytes);
        for (size_t i = head.size(); i < image.size(); i += 4096)
            image[i] = static_cast<char>(i >> 12);
        if (!pathCreateDirectory("/tmp") || !pathCreateDirectory("/mini-boot") ||
            !kivWriteBinFile("/img.rom", image.data(), static_cast<int>(image.size())))
            abort();
    }
    ~BenchRom() { std::system(("rm -rf '" + root + "'").c_str()); }
};

BenchRom& bench() {
    static BenchRom s;
    return s;
}

double nsPerIteration(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() ? ns / static_cast<double>(state.iterations()) : 0;
}

void BM_CopyWithCp(benchmark::State& state) {
    BenchRom& b = bench();
    std::string from = b.root + "/img.rom", to = b.root + "/tmp/copy";
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/cp", "cp", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
            // _exit skips the static destructors; a plain exit in the child would run ~BenchRom
            // and delete the parent's root.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("cp failed");
    }
    b.cpNs = nsPerIteration(state, start);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBodyBytes));
}

void BM_InstallFromFile(benchmark::State& state) {
    BenchRom& b = bench();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        romParser parser;
        urlInfo url("file:///img.rom");
        if (!parser.objDownload.OpenRomServer() || !parser.objDownload.OpenDownloadStream(url) ||
            !parser.ParserRomFile(1))
            state.SkipWithError("install failed");
    }
    // The library may call this function several times with growing iteration counts; the last
    // call's figure is the one kept.
    b.installNs = nsPerIteration(state, start);
    if (b.cpNs > 0)
        state.counters["x_cp"] = b.installNs / b.cpNs;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBodyBytes));
}

void BM_PublishProgressOfOneInstall(benchmark::State& state) {
    BenchRom& b = bench();
    fileDownload download;
    const int nChunk = static_cast<int>(state.range(0));
    auto start = std::chrono::steady_clock::now();
    // One iteration is one install's worth of calls, 1024 for 64 KiB pieces and 16384 for 4096
    // bytes, so its time divides directly by installNs.
    for (auto _ : state)
        for (int n = 0; n < kBodyBytes; n += nChunk)
            download.UpdateReceivedBytes(n);
    double ns = nsPerIteration(state, start);
    if (b.installNs > 0)
        state.counters["share_of_install"] = ns / b.installNs;
}

} // namespace

// Benchmarks run in the order registered here, and each later one reads a time stored by an
// earlier one.
BENCHMARK(BM_CopyWithCp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallFromFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishProgressOfOneInstall)->Arg(64 * 1024)->Arg(4096)->Unit(benchmark::kMillisecond);
