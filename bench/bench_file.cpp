// chFileStdio's item and line reads against plain stdio reading the same
// bytes, measured first in the same run. "x_stdio" is each benchmark's
// time over its peer's.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kivFile.h"

namespace {

using KIV_FileHelper::chFileStdio;
typedef KIV_StringHelper::chReferenceStringT<char> chStringA;

const int kItems = 20000;

// A private phone root with an item file and a text file, made once.
struct BenchFiles {
    // Host path of the temporary directory; host() puts it before a phone path so that plain stdio
    // opens the same file.
    std::string root;
    // Left by BM_ItemsStdio for BM_ItemsFileStdio; 0 means the peer has not run.
    double itemPeerNs = 0;

    BenchFiles() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/pbbench_file.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        root = tmpl;
        // Must be set before the first Open, or the phone paths would not lead into this
        // directory.
        setenv("PHONEBASE_ROOT", tmpl, 1);
        chFileStdio file;
        if (!file.Open("/items.bin", chFileStdio::modeWrite))
            abort();
        std::string sText;
        for (int i = 0; i < kItems; ++i) {
            std::string s = "contact number " + std::to_string(i);
            // One item is a string followed by its number; BM_ItemsStdio reads it back as a
            // four-byte length, the bytes and a four-byte integer.
            file << s.c_str() << i;
            sText += s + "\n";
        }
        if (!file.Close() || !kivWriteBinFile("/lines.txt", sText.data(), (int)sText.size()))
            abort();
    }
    ~BenchFiles() { std::system(("rm -rf '" + root + "'").c_str()); }
    std::string host(const char* p) const { return root + p; }
};

BenchFiles& files() {
    // Made at the first call and removed at exit, so the benchmarks share one set of files.
    static BenchFiles s;
    return s;
}

// Call it after the loop, when iterations() is final: 50 ms over 10 iterations gives 5,000,000 ns.
// No iterations give 0, not a division by zero.
double nsPerIteration(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() ? ns / (double)state.iterations() : 0;
}

// The peer: fread of each item's bytes into a string, as a hand-written
// reader of the same format would.
void BM_ItemsStdio(benchmark::State& state) {
    BenchFiles& f = files();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        FILE* p = fopen(f.host("/items.bin").c_str(), "rb");
        std::string s;
        for (int i = 0; i < kItems; ++i) {
            unsigned char head[4];
            if (fread(head, 1, 4, p) != 4)
                abort();
            // The length is little-endian: bytes 16, 1, 0, 0 give 16 + 256 = 272. The cast keeps a
            // top byte of 128 or more from overflowing a signed int.
            uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | ((uint32_t)head[3] << 24);
            s.resize(n);
            // The second fread takes the item's integer, so that the next turn starts at a length.
            if (fread(&s[0], 1, n, p) != n || fread(head, 1, 4, p) != 4)
                abort();
            benchmark::DoNotOptimize(s);
        }
        fclose(p);
    }
    // The library may call this function again with more iterations; the last call's time stays.
    f.itemPeerNs = nsPerIteration(state, start);
}
// Benchmarks run in the order they are registered, so the peer has to stand before the one that
// divides by its time.
BENCHMARK(BM_ItemsStdio)->Unit(benchmark::kMillisecond);

void BM_ItemsFileStdio(benchmark::State& state) {
    BenchFiles& f = files();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Opened anew per iteration, because the peer's loop pays for its fopen too.
        chFileStdio file;
        file.Open("/items.bin", chFileStdio::modeRead);
        chStringA s;
        int n = 0;
        for (int i = 0; i < kItems; ++i)
            file >> s >> n;
        // The 20,000 reads are not tested one by one; a stream that equals nullStream() here stops
        // the run, so a failed pass gives no time.
        if (file == chFileStdio::nullStream())
            abort();
        benchmark::DoNotOptimize(s);
    }
    if (f.itemPeerNs > 0)
        state.counters["x_stdio"] = nsPerIteration(state, start) / f.itemPeerNs;
}
BENCHMARK(BM_ItemsFileStdio)->Unit(benchmark::kMillisecond);

// Line reads of files of about 1 MB whose lines are range(0) bytes long:
// short ones, and at 10x and 100x, the longest crossing the 16 KiB buffer.
struct LineFile {
    std::string sPhonePath;
    double peerNs = 0;
};

LineFile& lineFile(int nLength) {
    static std::map<int, LineFile> s_files;
    // References into a std::map stay valid when other lengths are added, so callers may keep f.
    LineFile& f = s_files[nLength];
    if (f.sPhonePath.empty()) {
        // Sets PHONEBASE_ROOT before the file is written, even when a filter leaves the item
        // benchmarks out.
        files();
        f.sPhonePath = "/lines" + std::to_string(nLength) + ".txt";
        std::string sText;
        std::string sLine(static_cast<size_t>(nLength), 'x');
        // Stops at the first whole line that reaches 1,000,000 bytes: length 20 gives 47,620 lines
        // of 21 bytes, and 20000 gives 50 lines of 20,001.
        while (sText.size() < 1000000)
            sText += sLine + "\n";
        if (!kivWriteBinFile(f.sPhonePath.c_str(), sText.data(), (int)sText.size()))
            abort();
    }
    return f;
}

void BM_LinesStdio(benchmark::State& state) {
    LineFile& f = lineFile(static_cast<int>(state.range(0)));
    std::string sHost = files().host(f.sPhonePath.c_str());
    // Two more for the newline and the terminating zero, so one fgets takes a whole line: 22 chars
    // for a length of 20.
    std::vector<char> line(static_cast<size_t>(state.range(0)) + 2);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        FILE* p = fopen(sHost.c_str(), "rb");
        while (fgets(line.data(), static_cast<int>(line.size()), p))
            benchmark::DoNotOptimize(line.data());
        fclose(p);
    }
    f.peerNs = nsPerIteration(state, start);
}
BENCHMARK(BM_LinesStdio)->Arg(20)->Arg(200)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_LinesFileStdio(benchmark::State& state) {
    // The same cached entry the stdio run used for this length, so the division below compares
    // equal line lengths.
    LineFile& f = lineFile(static_cast<int>(state.range(0)));
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        chFileStdio file;
        file.Open(f.sPhonePath.c_str(), chFileStdio::modeRead);
        chStringA s;
        while (file.ReadString(s))
            benchmark::DoNotOptimize(s);
    }
    if (f.peerNs > 0)
        state.counters["x_stdio"] = nsPerIteration(state, start) / f.peerNs;
}
BENCHMARK(BM_LinesFileStdio)->Arg(20)->Arg(200)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace
