// Language files of 1,000, 10,000 and 50,000 entries in shuffled order:
// LoadLanguage against reading the same file (its 16-bit text read and
// converted to UTF-8, the first step of the load), measured first in the
// same run; "x_peer" is the load's time over the read's. Lookups are timed
// for a sample of keys.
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

#include "kivFile.h"
#include "kivShare.h"
#include "kivText.h"
#include "translater.h"

namespace {

struct LangData {
    std::string root;
    std::map<int, double> readNs;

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

void BM_ReadLanguageFile(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    data().make(n);
    std::string file = LangData::name(n);
    double ns = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        chStringW sWide;
        kivDumpTextFileW(file.c_str(), sWide);
        chStringA sText = chW2UTF8(sWide, sWide.GetLength());
        benchmark::DoNotOptimize(sText);
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    data().readNs[n] = ns / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadLanguageFile)->Apply(Sizes);

void BM_LoadLanguage(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    data().make(n);
    std::string file = LangData::name(n);
    chTranslater t;
    double ns = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        t.LoadLanguage(file.c_str());
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    ns /= static_cast<double>(state.iterations());
    if (data().readNs[n] > 0)
        state.counters["x_peer"] = ns / data().readNs[n];
    if (t.size() != n)
        state.SkipWithError("entries lost");
}
BENCHMARK(BM_LoadLanguage)->Apply(Sizes);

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
