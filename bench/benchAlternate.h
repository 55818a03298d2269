// Ours against a peer in alternating runs of one benchmark: every iteration
// times the peer once and ours once (setup untimed), so a busy machine slows
// both alike and both find the heap in the same state. Reported: each side's
// median and range in milliseconds, the median of the per-round ratios
// ("x_peer", with "x_min" and "x_max"), and the machine's one-minute load.
// "x_peer_cpu" (with "x_cpu_min" and "x_cpu_max") is this process's
// processor time alone: it means nothing when the peer is another program.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace benchAlternate {

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double cpuNowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Samples {
    std::vector<double> peerNs, oursNs, peerCpuNs, oursCpuNs;
};

inline void report(benchmark::State& state, const Samples& s) {
    std::vector<double> ratio, ratioCpu;
    for (size_t i = 0; i < s.peerNs.size() && i < s.oursNs.size(); ++i) {
        if (s.peerNs[i] > 0)
            ratio.push_back(s.oursNs[i] / s.peerNs[i]);
        if (s.peerCpuNs[i] > 0)
            ratioCpu.push_back(s.oursCpuNs[i] / s.peerCpuNs[i]);
    }
    if (ratio.empty())
        return;
    state.counters["x_peer"] = median(ratio);
    state.counters["x_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["x_max"] = *std::max_element(ratio.begin(), ratio.end());
    if (!ratioCpu.empty()) {
        state.counters["x_peer_cpu"] = median(ratioCpu);
        state.counters["x_cpu_min"] = *std::min_element(ratioCpu.begin(), ratioCpu.end());
        state.counters["x_cpu_max"] = *std::max_element(ratioCpu.begin(), ratioCpu.end());
    }
    state.counters["ours_ms"] = median(s.oursNs) / 1e6;
    state.counters["ours_min_ms"] = *std::min_element(s.oursNs.begin(), s.oursNs.end()) / 1e6;
    state.counters["ours_max_ms"] = *std::max_element(s.oursNs.begin(), s.oursNs.end()) / 1e6;
    state.counters["peer_ms"] = median(s.peerNs) / 1e6;
    state.counters["peer_min_ms"] = *std::min_element(s.peerNs.begin(), s.peerNs.end()) / 1e6;
    state.counters["peer_max_ms"] = *std::max_element(s.peerNs.begin(), s.peerNs.end()) / 1e6;
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        state.counters["load1"] = load[0];
}

// One untimed warm-up of each side, then per iteration: setup, peer,
// teardown, setup, ours, teardown. Run with at least 5 iterations
// (->Iterations(n) or --benchmark_min_iters) for a median of 5.
template <class Setup, class Peer, class Ours, class Teardown>
void run(benchmark::State& state, Setup setup, Peer peer, Ours ours, Teardown teardown) {
    Samples s;
    auto timed = [&](auto& fn, std::vector<double>& wall, std::vector<double>& cpu) {
        setup();
        double cpuStart = cpuNowNs();
        auto start = std::chrono::steady_clock::now();
        fn();
        wall.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back(cpuNowNs() - cpuStart);
        teardown();
    };
    std::vector<double> scratch, scratchCpu;
    timed(peer, scratch, scratchCpu);
    timed(ours, scratch, scratchCpu);
    for (auto _ : state) {
        timed(peer, s.peerNs, s.peerCpuNs);
        timed(ours, s.oursNs, s.oursCpuNs);
    }
    report(state, s);
}

template <class Peer, class Ours>
void run(benchmark::State& state, Peer peer, Ours ours) {
    run(state, [] {}, peer, ours, [] {});
}

} // namespace benchAlternate
