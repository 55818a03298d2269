// The library's string against std::string on the operations the library
// leans on: copying (shared blocks), appending a character at a time,
// formatting and comparing. Ratios come from the pairs of the same name.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "_chString.h"

using namespace KIV_StringHelper;

// At 51 characters this is longer than the inline buffer of the common std::string
// implementations, so the std::string copies have to allocate.
static const char* kText = "sip:1001@phone.example.org;transport=udp;user=phone";

static void Copy_chString(benchmark::State& state) {
    // Lives through the whole loop, so each copy is made and destroyed while the source still
    // holds its text.
    chStringA src(kText);
    for (auto _ : state) {
        chStringA copy(src);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(Copy_chString);

static void Copy_stdString(benchmark::State& state) {
    std::string src(kText);
    for (auto _ : state) {
        std::string copy(src);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(Copy_stdString);

static void AppendChar_chString(benchmark::State& state) {
    for (auto _ : state) {
        // Starts empty in each iteration, so the cost of growing to 1000 characters is counted
        // every time.
        chStringA s;
        for (int i = 0; i < 1000; ++i)
            s += static_cast<char>('a' + i % 26);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(AppendChar_chString);

static void AppendChar_stdString(benchmark::State& state) {
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < 1000; ++i)
            s += static_cast<char>('a' + i % 26);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(AppendChar_stdString);

static void Format_chString(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        chStringA s;
        // A new number each time keeps the text from being constant: 26 gives "host:26/001A".
        ++n;
        s.Format("%s:%d/%.4X", "host", n, n);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(Format_chString);

static void Format_stdString(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        // Ample room: with a positive int the text is at most 4 + 1 + 10 + 1 + 8 = 24 characters,
        // so len is never a truncated length.
        char buf[128];
        ++n;
        int len = snprintf(buf, sizeof buf, "%s:%d/%.4X", "host", n, n);
        std::string s(buf, static_cast<size_t>(len));
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(Format_stdString);

// The two above in alternating blocks of one run, so a busy machine slows
// both alike: "x_std" is the ratio of their totals.
static void Format_chVsStd(benchmark::State& state) {
    const int kBlock = 1000;
    double aNs[2] = {0, 0};
    // Runs on across both halves: the first iteration formats 1 to 1000 with chStringA and 1001 to
    // 2000 with snprintf, so the lengths of the numbers stay close.
    int n = 0;
    for (auto _ : state) {
        // 0 is chStringA, 1 is snprintf with std::string. The clock is read once around each 1000
        // formats, which spreads its own cost thinly.
        for (int nWhich = 0; nWhich < 2; ++nWhich) {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBlock; ++i) {
                ++n;
                if (nWhich == 0) {
                    chStringA s;
                    s.Format("%s:%d/%.4X", "host", n, n);
                    benchmark::DoNotOptimize(s);
                } else {
                    char buf[128];
                    int len = snprintf(buf, sizeof buf, "%s:%d/%.4X", "host", n, n);
                    std::string s(buf, static_cast<size_t>(len));
                    benchmark::DoNotOptimize(s);
                }
            }
            aNs[nWhich] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        }
    }
    // The time the library reports for this benchmark covers both halves together; only this ratio
    // tells them apart. Totals of 300 and 200 ns give 1.5.
    if (aNs[1] > 0)
        state.counters["x_std"] = aNs[0] / aNs[1];
}
BENCHMARK(Format_chVsStd);

static void Compare_chString(benchmark::State& state) {
    chStringA a(kText), b(kText);
    // Makes a a proper prefix of b: the first 51 characters match and only the length differs, so
    // no early mismatch cuts the comparison short.
    b += 'x';
    for (auto _ : state)
        benchmark::DoNotOptimize(a.Compare(b));
}
BENCHMARK(Compare_chString);

static void Compare_stdString(benchmark::State& state) {
    std::string a(kText), b(kText);
    // Same pair of texts as in the chStringA case, so the two times can be set side by side.
    b += 'x';
    for (auto _ : state)
        benchmark::DoNotOptimize(a.compare(b));
}
BENCHMARK(Compare_stdString);
