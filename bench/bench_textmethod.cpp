// Expansion throughput on a long script: the interpreter against a plain
// copy of the same text (the floor any expansion pays).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "textMethod.h"

namespace {

// Reads params[0] only once GetSize() shows there is one; a call without arguments gives an empty
// string.
chStringA echoFirst(jsParameter& params) { return params.GetSize() ? params[0] : chStringA(); }

RoutineMethod s_benchTable[] = {
    {chConstTextA("benchEcho"), "LPCSTR lpszText", echoFirst},
    {chConstTextA(), nullptr, nullptr},
};

std::string makeScript() {
    // The static initializer runs once, so the table is appended a single time though both
    // benchmarks call makeScript.
    static bool appended = AppendRoutineTable(s_benchTable);
    (void)appended;
    std::string s;
    // For i = 7 the line reads: step 7: benchEcho("value\t7") then unknown(x, y) and text. The \t
    // stays a backslash and a t in the script, and this table adds no method called unknown.
    for (int i = 0; i < 2000; ++i)
        s += "step " + std::to_string(i) + ": benchEcho(\"value\\t" + std::to_string(i) +
             "\") then unknown(x, y) and text\n";
    return s;
}

} // namespace

static void Expand_Script(benchmark::State& state) {
    std::string script = makeScript();
    for (auto _ : state) {
        chStringA out = call_text_method(script.c_str());
        benchmark::DoNotOptimize(out);
    }
    // Counts the script's bytes, not the expanded length, so both rates share one base.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.size()));
}
BENCHMARK(Expand_Script);

static void Copy_Script(benchmark::State& state) {
    std::string script = makeScript();
    for (auto _ : state) {
        std::string out(script);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(script.size()));
}
BENCHMARK(Copy_Script);
