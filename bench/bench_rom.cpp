// Installing a 64 MiB single-module image from file:// against cp of the
// same file to a fresh file (the copy removed before each run, untimed),
// alternating with it: the tool's `rom install` as a whole process, and
// the installer in this process. The progress benchmark publishes the
// received count once per chunk of an install of that size, with the
// installer's 256 KiB blocks of a local image and 64 KiB pieces of a
// network one, and with the download manager's 4096-byte copies, and
// reports the share of the install's time that this costs.
//
// Neither side syncs the bytes copied: the installer stores pieces as cp
// writes files (under /tmp, which is RAM on the phone) and leaves them to
// the page cache. What the install does sync is its own: the resume script
// and the version file, each with its folder, four small fsyncs that the
// timed run includes. It also removes its piece once the module is done
// (its own work, so timed).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchRoot.h"
#include "benchAlternate.h"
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

struct BenchRom {
    std::string root;
    double installNs = 0;

    BenchRom() {
        root = makeBenchRoot("rom");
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
        image.resize(head.size() + kBodyBytes);
        for (size_t i = head.size(); i < image.size(); i += 4096)
            image[i] = static_cast<char>(i >> 12);
        if (!pathCreateDirectory("/tmp") || !pathCreateDirectory("/mini-boot") ||
            !kivWriteBinFile("/img.rom", image.data(), static_cast<int>(image.size())))
            abort();
    }
    ~BenchRom() { std::system(("rm -rf '" + root + "'").c_str()); }

    // The copy and the piece removed: both sides write a fresh file.
    void fresh() const {
        unlink((root + "/tmp/copy").c_str());
        unlink((root + "/tmp/kernel").c_str());
    }
};

BenchRom& bench() {
    static BenchRom s;
    return s;
}

// Runs a program to its end, its output dropped; true when it exited with 0.
bool runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool copyWithCp(BenchRom& b) { return runProgram({"/bin/cp", b.root + "/img.rom", b.root + "/tmp/copy"}); }

void BM_ToolInstallVsCp(benchmark::State& state) {
    BenchRom& b = bench();
    bool ok = true;
    benchAlternate::run(
        state, [&] { b.fresh(); }, [&] { ok = copyWithCp(b) && ok; },
        [&] {
            ok = runProgram({PHONEBASE_TOOL, "--root", b.root, "rom", "install", "file:///img.rom", "--force"}) && ok;
        },
        [] {});
    if (!ok)
        state.SkipWithError("cp or rom install failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBodyBytes));
}

void BM_InstallInProcessVsCp(benchmark::State& state) {
    BenchRom& b = bench();
    bool ok = true;
    benchAlternate::run(
        state, [&] { b.fresh(); }, [&] { ok = copyWithCp(b) && ok; },
        [&] {
            romParser parser;
            urlInfo url("file:///img.rom");
            ok = parser.objDownload.OpenRomServer() && parser.objDownload.OpenDownloadStream(url) &&
                 parser.ParserRomFile(1) && ok;
        },
        [] {});
    if (!ok)
        state.SkipWithError("cp or the install failed");
    if (state.counters.count("ours_ms"))
        b.installNs = state.counters["ours_ms"] * 1e6;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBodyBytes));
}

void BM_PublishProgressOfOneInstall(benchmark::State& state) {
    BenchRom& b = bench();
    fileDownload download;
    const int nChunk = static_cast<int>(state.range(0));
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        for (int n = 0; n < kBodyBytes; n += nChunk)
            download.UpdateReceivedBytes(n);
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (b.installNs > 0 && state.iterations() > 0)
        state.counters["share_of_install"] = ns / static_cast<double>(state.iterations()) / b.installNs;
}

// The install's own durable records alone, as it writes them: the resume
// script and the version file, each replaced through a temporary that is
// synced and renamed, its folder synced (the script removed again at the
// end). What no cp pays, as a share of the in-process install.
void BM_InstallRecordsAlone(benchmark::State& state) {
    BenchRom& b = bench();
    const std::string script(76, 'x');
    const std::string record(180, 'v');
    std::vector<double> ms;
    bool ok = pathCreateDirectory("/mini-boot/scripts");
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ok = kivReplaceFileMode("/mini-boot/scripts/upgrade-resume.sh", script.data(), static_cast<int>(script.size()),
                                0700) &&
             kivReplaceFile("/mini-boot/version.xml", record.data(), static_cast<int>(record.size())) &&
             kivRemoveFile("/mini-boot/scripts/upgrade-resume.sh") && ok;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (!ok)
        state.SkipWithError("a record could not be written");
    kivRemoveFile("/mini-boot/version.xml");
    if (ms.empty())
        return;
    state.counters["records_ms"] = benchAlternate::median(ms);
    state.counters["records_min_ms"] = *std::min_element(ms.begin(), ms.end());
    state.counters["records_max_ms"] = *std::max_element(ms.begin(), ms.end());
    if (b.installNs > 0)
        state.counters["share_of_install"] = benchAlternate::median(ms) * 1e6 / b.installNs;
}

} // namespace

BENCHMARK(BM_ToolInstallVsCp)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallInProcessVsCp)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallRecordsAlone)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishProgressOfOneInstall)->Arg(256 * 1024)->Arg(64 * 1024)->Arg(4096)->Unit(benchmark::kMillisecond);
