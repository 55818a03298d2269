// Language files of 5,000, 50,000 and 500,000 entries in shuffled order:
// LoadLanguage against fread of the same file, alternating in one run
// (bench/benchAlternate.h), each side's result freed untimed before the
// other runs; "x_peer" is the median of the load's time over the read's.
// Lookups are timed for a sample of keys, and files of long keys shaped as
// the sort's worst case are loaded at three sizes.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchFiles.h"
#include "benchRoot.h"
#include "benchAlternate.h"
#include "kivFile.h"
#include "kivShare.h"
#include "kivText.h"
#include "translater.h"

namespace {

struct LangData {
    std::string root;

    LangData() {
        root = makeBenchRoot("lang");
    }
    ~LangData() {
        kivShareRemoveBlock();
        std::system(("rm -rf '" + root + "'").c_str());
    }
    static std::string name(int n) { return "/lang" + std::to_string(n) + ".txt"; }
    // UTF-16LE with a byte-order mark, one "key" = "value" line an entry.
    void make(int n) {
        std::string path = root + name(n);
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            return;
        std::vector<int> order(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            order[static_cast<size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        std::string text;
        for (int i : order)
            text += "\"Menu item " + std::to_string(i) + "\" = \"Element de menu " + std::to_string(i) + "\"\n";
        write(path, text);
    }
    static std::string partingName(int nLength) { return "/parting" + std::to_string(nLength) + ".txt"; }
    // The sort's worst shape: nLength / 16 keys of nLength bytes that
    // differ only at their ends, and beside them a key parting from them at
    // every eighth byte. The file grows with the square of nLength. Returns
    // the number of entries.
    int makeParting(int nLength) {
        std::string path = root + partingName(nLength);
        std::string shared(static_cast<size_t>(nLength), 'k');
        std::string text;
        int nEntries = 0;
        for (int i = 0; i < nLength / 16; ++i, ++nEntries)
            text += "\"" + shared + std::to_string(i) + "\" = \"long\"\n";
        for (int k = 8; k < nLength; k += 8, ++nEntries)
            text += "\"" + shared.substr(0, static_cast<size_t>(k)) + "Z\" = \"parts\"\n";
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            write(path, text);
        return nEntries;
    }
    // ASCII text as UTF-16LE with a byte-order mark.
    static void write(const std::string& path, const std::string& text) {
        std::string bytes = "\xFF\xFE";
        for (char c : text) {
            bytes += c;
            bytes += '\0';
        }
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
            abort();
    }
};

LangData& data() {
    static LangData s_data;
    return s_data;
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : {5000, 50000, 500000})
        b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

// The peer: the file's bytes read whole with fread into a buffer of its
// size; the count is checked and the buffer freed untimed, as ours is.
struct FreadPeer {
    std::string path;
    char* buf = nullptr;
    size_t nRead = 0;
    bool bWhole = true; // every read got the whole file
    void read() {
        size_t nSize = 0;
        buf = freadWhole(path.c_str(), nSize, nRead);
        bWhole = bWhole && nSize > 0 && nRead == nSize;
    }
    void release() {
        free(buf);
        buf = nullptr;
    }
};

// Ours: LoadLanguage into a new translater (destroyed untimed), its entries
// counted and the first one's value read.
struct Ours {
    std::string file;
    std::unique_ptr<chTranslater> t;
    int nEntries = 0;
    void load() {
        t->LoadLanguage(file.c_str());
        nEntries = t->size();
        benchmark::DoNotOptimize(t->begin()->second.GetLength());
    }
};

// A load into a fresh translater against fread of the same bytes,
// alternating in one run; the run fails when entries or bytes are lost.
void freshLoadsVsFread(benchmark::State& state, const std::string& sName, int nExpected) {
    FreadPeer peer{data().root + sName};
    Ours ours{sName, nullptr};
    benchAlternate::run(
        state, [&] { ours.t.reset(new chTranslater); }, [&] { peer.read(); }, [&] { ours.load(); },
        [&] {
            peer.release();
            ours.t.reset();
        });
    if (ours.nEntries != nExpected || !peer.bWhole)
        state.SkipWithError("entries lost");
}

void BM_LoadLanguageVsFread(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    data().make(n);
    freshLoadsVsFread(state, LangData::name(n), n);
}
BENCHMARK(BM_LoadLanguageVsFread)->Apply(Sizes)->Iterations(15);

// The same into a translater that holds the file already: the load empties
// it first.
void BM_ReloadLanguageVsFread(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    data().make(n);
    FreadPeer peer{data().root + LangData::name(n)};
    Ours ours{LangData::name(n), std::unique_ptr<chTranslater>(new chTranslater)};
    ours.load();
    benchAlternate::run(
        state, [] {}, [&] { peer.read(); }, [&] { ours.load(); }, [&] { peer.release(); });
    if (ours.nEntries != n || !peer.bWhole)
        state.SkipWithError("entries lost");
}
BENCHMARK(BM_ReloadLanguageVsFread)->Apply(Sizes)->Iterations(15);

// Keys of 1k, 3.2k and 10k bytes shaped as the sort's worst case, files of
// about 0.25, 2.5 and 25 MB: the ratio to fread must not grow with them.
void BM_PartingKeysVsFread(benchmark::State& state) {
    int nLength = static_cast<int>(state.range(0));
    int nExpected = data().makeParting(nLength);
    freshLoadsVsFread(state, LangData::partingName(nLength), nExpected);
}
BENCHMARK(BM_PartingKeysVsFread)->Arg(1000)->Arg(3162)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(15);

// 100 lookups of keys spread over the list: each walks the sorted list.
void BM_TransText(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    data().make(n);
    chTranslater t;
    t.LoadLanguage(LangData::name(n).c_str());
    std::vector<std::string> keys;
    for (int i = 0; i < 100; ++i)
        keys.push_back("menu item " + std::to_string(i * (n / 100)));
    for (auto _ : state)
        for (const auto& k : keys)
            benchmark::DoNotOptimize(t.TransText(k.c_str()));
}
BENCHMARK(BM_TransText)->Apply(Sizes);

} // namespace
