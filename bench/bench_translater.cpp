// Language files of 1,000, 10,000 and 50,000 entries in shuffled order:
// LoadLanguage against fread of the same file, alternating in one run
// (bench/benchAlternate.h); "x_peer" is the median of the load's time over
// the read's. Lookups are timed for a sample of keys.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "benchAlternate.h"
#include "kivFile.h"
#include "kivShare.h"
#include "kivText.h"
#include "translater.h"

namespace {

struct LangData {
    std::string root;

    LangData() {
        char tmpl[] = "/tmp/pbbench_lang.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        root = tmpl;
        setenv("PHONEBASE_ROOT", tmpl, 1);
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
        std::string bytes = "\xFF\xFE";
        for (char c : text) {
            bytes += c;
            bytes += '\0';
        }
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
};

LangData& data() {
    static LangData s_data;
    return s_data;
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : {1000, 10000, 50000})
        b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

// LoadLanguage against fread of the same bytes, alternating in one run.
void BM_LoadLanguageVsFread(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    data().make(n);
    std::string file = LangData::name(n);
    std::string host = data().root + file;
    chTranslater t;
    size_t nRead = 0;
    int nEntries = 0;
    benchAlternate::run(
        state,
        [&] {
            FILE* f = fopen(host.c_str(), "rb");
            std::vector<char> buf(1 << 16);
            std::string bytes;
            size_t k;
            while ((k = fread(buf.data(), 1, buf.size(), f)) > 0)
                bytes.append(buf.data(), k);
            fclose(f);
            nRead = bytes.size();
            benchmark::DoNotOptimize(bytes);
        },
        [&] {
            t.LoadLanguage(file.c_str());
            nEntries = t.size();
        });
    if (nEntries != n || nRead == 0)
        state.SkipWithError("entries lost");
}
BENCHMARK(BM_LoadLanguageVsFread)->Apply(Sizes)->Iterations(7);

// 100 lookups of keys spread over the list, as the Part has them: walks.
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
