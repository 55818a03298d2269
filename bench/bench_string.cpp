// The library's string against std::string on the operations the library
// leans on: copying (shared blocks), appending a character at a time,
// formatting and comparing. Ratios come from the pairs of the same name.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "_chString.h"

using namespace KIV_StringHelper;

static const char* kText = "sip:1001@phone.example.org;transport=udp;user=phone";

static void Copy_chString(benchmark::State& state) {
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
        ++n;
        s.Format("%s:%d/%.4X", "host", n, n);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(Format_chString);

static void Format_stdString(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        char buf[128];
        ++n;
        int len = snprintf(buf, sizeof buf, "%s:%d/%.4X", "host", n, n);
        std::string s(buf, static_cast<size_t>(len));
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(Format_stdString);

static void Compare_chString(benchmark::State& state) {
    chStringA a(kText), b(kText);
    b += 'x';
    for (auto _ : state)
        benchmark::DoNotOptimize(a.Compare(b));
}
BENCHMARK(Compare_chString);

static void Compare_stdString(benchmark::State& state) {
    std::string a(kText), b(kText);
    b += 'x';
    for (auto _ : state)
        benchmark::DoNotOptimize(a.compare(b));
}
BENCHMARK(Compare_stdString);
