// chFileStdio's item and line reads against plain stdio reading the same
// bytes, alternating in one run (bench/benchAlternate.h); every result is
// used. "x_peer" is the median of ours over the peer's.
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

#include "benchRoot.h"
#include "benchAlternate.h"
#include "kivFile.h"

namespace {

using KIV_FileHelper::chFileStdio;
typedef KIV_StringHelper::chReferenceStringT<char> chStringA;

const int kItems = 20000;

// A private phone root with an item file and a text file, made once.
struct BenchFiles {
    std::string root;

    BenchFiles() {
        root = makeBenchRoot("file");
        chFileStdio file;
        if (!file.Open("/items.bin", chFileStdio::modeWrite))
            abort();
        std::string sText;
        for (int i = 0; i < kItems; ++i) {
            std::string s = "contact number " + std::to_string(i);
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

// The peer: fread of each item's bytes into a string, as a hand-written
// reader of the same format would. Both sum the texts' lengths and numbers.
long long itemsStdio(const std::string& sHost) {
    FILE* p = fopen(sHost.c_str(), "rb");
    if (p == nullptr)
        abort();
    std::string s;
    long long nSum = 0;
    for (int i = 0; i < kItems; ++i) {
        unsigned char head[4];
        if (fread(head, 1, 4, p) != 4)
            abort();
        uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | ((uint32_t)head[3] << 24);
        s.resize(n);
        if (fread(&s[0], 1, n, p) != n || fread(head, 1, 4, p) != 4)
            abort();
        nSum += static_cast<long long>(s.size()) + (head[0] | (head[1] << 8) | (head[2] << 16) | (head[3] << 24));
    }
    fclose(p);
    return nSum;
}

long long itemsFileStdio(const char* lpszPhonePath) {
    chFileStdio file;
    file.Open(lpszPhonePath, chFileStdio::modeRead);
    chStringA s;
    int n = 0;
    long long nSum = 0;
    for (int i = 0; i < kItems; ++i) {
        file >> s >> n;
        nSum += s.GetLength() + n;
    }
    if (file == chFileStdio::nullStream())
        abort();
    return nSum;
}

void BM_ItemsVsStdio(benchmark::State& state) {
    BenchFiles& f = files();
    std::string sHost = f.host("/items.bin");
    long long nPeer = 0, nOurs = 0;
    benchAlternate::run(state, [&] { nPeer = itemsStdio(sHost); }, [&] { nOurs = itemsFileStdio("/items.bin"); });
    if (nPeer != nOurs)
        state.SkipWithError("the readers disagree");
}
BENCHMARK(BM_ItemsVsStdio)->Iterations(7)->Unit(benchmark::kMillisecond);

// Line reads of files of about 1 MB whose lines are range(0) bytes long:
// short ones, and at 10x and 100x, the longest crossing the 16 KiB buffer.
// Both readers ask every line for its length.
std::string lineFile(int nLength) {
    files();
    std::string sPhonePath = "/lines" + std::to_string(nLength) + ".txt";
    struct stat st;
    if (stat(files().host(sPhonePath.c_str()).c_str(), &st) != 0) {
        std::string sText;
        std::string sLine(static_cast<size_t>(nLength), 'x');
        while (sText.size() < 1000000)
            sText += sLine + "\n";
        if (!kivWriteBinFile(sPhonePath.c_str(), sText.data(), (int)sText.size()))
            abort();
    }
    return sPhonePath;
}

void BM_LinesVsFgets(benchmark::State& state) {
    int nLength = static_cast<int>(state.range(0));
    std::string sPhone = lineFile(nLength);
    std::string sHost = files().host(sPhone.c_str());
    std::vector<char> line(static_cast<size_t>(nLength) + 2);
    long long nPeer = 0, nOurs = 0;
    benchAlternate::run(
        state,
        [&] {
            FILE* p = fopen(sHost.c_str(), "rb");
            nPeer = 0;
            while (fgets(line.data(), static_cast<int>(line.size()), p))
                nPeer += static_cast<long long>(strlen(line.data()));
            fclose(p);
        },
        [&] {
            chFileStdio file;
            file.Open(sPhone.c_str(), chFileStdio::modeRead);
            chStringA s;
            nOurs = 0;
            while (file.ReadString(s))
                nOurs += s.GetLength();
        });
    // fgets keeps the line feed, ReadString drops it.
    if (nPeer != nOurs + nPeer / (nLength + 1))
        state.SkipWithError("the readers disagree");
}
BENCHMARK(BM_LinesVsFgets)->Arg(20)->Arg(200)->Arg(2000)->Arg(20000)->Iterations(9)->Unit(benchmark::kMillisecond);

} // namespace
