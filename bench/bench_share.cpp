// The system-wide block against plain peers measured in the same run: the
// global lock against the robust process-shared recursive mutex it is made
// of (and a plain one), a named-object read against the global lock and a
// memcpy of the same bytes, accumulator steps against a plain
// atomic increment in shared memory, by 1 and by 8 processes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kivShare.h"

namespace {

// A root of its own, so the bench never meets a real phone's block; the
// root before it comes back when it goes.
struct BenchRoot {
    BenchRoot() {
        if (const char* p = getenv("PHONEBASE_ROOT"))
            sPrevious = p;
        char szTemplate[] = "/tmp/pbbench.XXXXXX";
        if (mkdtemp(szTemplate)) {
            sRoot = szTemplate;
            setenv("PHONEBASE_ROOT", szTemplate, 1);
        }
    }
    ~BenchRoot() {
        kivShareRemoveBlock();
        if (!sRoot.empty())
            std::filesystem::remove_all(sRoot); // the root's secret is there too
        if (!sPrevious.empty())
            setenv("PHONEBASE_ROOT", sPrevious.c_str(), 1);
    }
    std::string sRoot, sPrevious;
} s_root;

void BM_GlobalLock(benchmark::State& state) {
    chMutex& global = chNamedObjectManager::GetGlobalMutex();
    for (auto _ : state) {
        global.Lock(-1);
        global.Unlock();
    }
}
BENCHMARK(BM_GlobalLock);

void BM_GlobalLockGuard(benchmark::State& state) {
    for (auto _ : state) {
        chGlobalLock lock;
        benchmark::DoNotOptimize(lock.IsLocked());
    }
}
BENCHMARK(BM_GlobalLockGuard);

// The lock the global lock is made of: robust, process-shared, recursive,
// in shared memory.
pthread_mutex_t* robustMutex() {
    static pthread_mutex_t* s_pMutex = [] {
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        pthread_mutex_t* pMutex = static_cast<pthread_mutex_t*>(p);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(pMutex, &attr);
        pthread_mutexattr_destroy(&attr);
        return pMutex;
    }();
    return s_pMutex;
}

void BM_PeerRobustMutex(benchmark::State& state) {
    pthread_mutex_t* pMutex = robustMutex();
    for (auto _ : state) {
        pthread_mutex_lock(pMutex);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(pMutex);
    }
}
BENCHMARK(BM_PeerRobustMutex);

void BM_PeerPthreadMutex(benchmark::State& state) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&mutex);
    }
}
BENCHMARK(BM_PeerPthreadMutex);

// What a reader of "networkInfo" does: lock, find, copy 80 bytes, unlock.
void BM_NamedObjectRead(benchmark::State& state) {
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    chMutex& global = chNamedObjectManager::GetGlobalMutex();
    for (int i = 0; i < 40; ++i) // a table with some entries before ours
        manager.GetNamedObject(("object" + std::to_string(i)).c_str(), 16);
    manager.GetNamedObject("networkInfo", 80);
    unsigned char aCopy[80];
    for (auto _ : state) {
        global.Lock(-1);
        const void* p = manager.FindNamedObject("networkInfo");
        memcpy(aCopy, p, sizeof aCopy);
        global.Unlock();
        benchmark::DoNotOptimize(aCopy);
    }
}
BENCHMARK(BM_NamedObjectRead);

// The named-object read's peer: the global lock and a copy of the bytes.
void BM_PeerGlobalLockAndMemcpy(benchmark::State& state) {
    chMutex& global = chNamedObjectManager::GetGlobalMutex();
    unsigned char aSource[80] = {1}, aCopy[80];
    for (auto _ : state) {
        global.Lock(-1);
        benchmark::DoNotOptimize(aSource);
        memcpy(aCopy, aSource, sizeof aCopy);
        global.Unlock();
        benchmark::DoNotOptimize(aCopy);
    }
}
BENCHMARK(BM_PeerGlobalLockAndMemcpy);

// Each of ours against its peer in alternating blocks of one run, so a busy
// machine slows both alike; "x_peer" is the ratio of the totals.
template <typename Ours, typename Peer>
void interleaved(benchmark::State& state, Ours ours, Peer peer) {
    const int kBlock = 2000;
    double aNs[2] = {0, 0};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i)
            ours();
        auto middle = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i)
            peer();
        auto end = std::chrono::steady_clock::now();
        aNs[0] += std::chrono::duration<double, std::nano>(middle - start).count();
        aNs[1] += std::chrono::duration<double, std::nano>(end - middle).count();
    }
    if (aNs[1] > 0)
        state.counters["x_peer"] = aNs[0] / aNs[1];
}

void BM_GlobalLockVsRobustMutex(benchmark::State& state) {
    chMutex& global = chNamedObjectManager::GetGlobalMutex();
    pthread_mutex_t* pMutex = robustMutex();
    interleaved(
        state,
        [&] {
            global.Lock(-1);
            benchmark::ClobberMemory();
            global.Unlock();
        },
        [&] {
            pthread_mutex_lock(pMutex);
            benchmark::ClobberMemory();
            pthread_mutex_unlock(pMutex);
        });
}
BENCHMARK(BM_GlobalLockVsRobustMutex);

void BM_NamedObjectReadVsLockAndMemcpy(benchmark::State& state) {
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    chMutex& global = chNamedObjectManager::GetGlobalMutex();
    for (int i = 0; i < 40; ++i)
        manager.GetNamedObject(("object" + std::to_string(i)).c_str(), 16);
    manager.GetNamedObject("networkInfo", 80);
    unsigned char aSource[80] = {1}, aCopy[80];
    interleaved(
        state,
        [&] {
            chGlobalLock lock;
            memcpy(aCopy, manager.FindNamedObject("networkInfo"), sizeof aCopy);
            benchmark::DoNotOptimize(aCopy);
        },
        [&] {
            global.Lock(-1);
            benchmark::DoNotOptimize(aSource);
            memcpy(aCopy, aSource, sizeof aCopy);
            global.Unlock();
            benchmark::DoNotOptimize(aCopy);
        });
}
BENCHMARK(BM_NamedObjectReadVsLockAndMemcpy);

// 250 objects read in turn against the lock and a copy from 250 buffers:
// names that share a prefix (range 0: "object0".."object249") or differ
// only in the middle (range 1: "account.N.settings").
void BM_NamedObjectRead250VsLockAndMemcpy(benchmark::State& state) {
    BenchRoot own; // a block of its own: the table holds 256 objects
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    chMutex& global = chNamedObjectManager::GetGlobalMutex();
    std::vector<std::string> names;
    for (int i = 0; i < 250; ++i)
        names.push_back(state.range(0) == 0 ? "object" + std::to_string(i)
                                            : "account." + std::to_string(i) + ".settings");
    for (const std::string& name : names)
        if (manager.GetNamedObject(name.c_str(), 80) == nullptr) {
            state.SkipWithError("object table full");
            return;
        }
    static unsigned char s_aSources[250][80];
    unsigned char aCopy[80];
    size_t nOurs = 0, nPeer = 0;
    interleaved(
        state,
        [&] {
            chGlobalLock lock;
            memcpy(aCopy, manager.FindNamedObject(names[nOurs].c_str()), sizeof aCopy);
            nOurs = nOurs == 249 ? 0 : nOurs + 1;
            benchmark::DoNotOptimize(aCopy);
        },
        [&] {
            global.Lock(-1);
            benchmark::DoNotOptimize(s_aSources[nPeer]);
            memcpy(aCopy, s_aSources[nPeer], sizeof aCopy);
            nPeer = nPeer == 249 ? 0 : nPeer + 1;
            global.Unlock();
            benchmark::DoNotOptimize(aCopy);
        });
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        state.counters["load1"] = load[0];
}
BENCHMARK(BM_NamedObjectRead250VsLockAndMemcpy)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PeerMemcpy(benchmark::State& state) {
    unsigned char aSource[80] = {1}, aCopy[80];
    for (auto _ : state) {
        benchmark::DoNotOptimize(aSource);
        memcpy(aCopy, aSource, sizeof aCopy);
        benchmark::DoNotOptimize(aCopy);
    }
}
BENCHMARK(BM_PeerMemcpy);

// nProcesses processes (forked) each run fn nSteps times, started together.
template <typename Fn>
void runInProcesses(int nProcesses, int nSteps, Fn fn) {
    std::vector<pid_t> pids;
    for (int i = 0; i < nProcesses; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int n = 0; n < nSteps; ++n)
                fn();
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
}

const int kStepsPerProcess = 100000;

void BM_AccumulatorStep(benchmark::State& state) {
    const int nProcesses = static_cast<int>(state.range(0));
    accCreateAccumulater("benchCounter", 0, 1, 1 << 30);
    for (auto _ : state)
        runInProcesses(nProcesses, kStepsPerProcess, [] { accExcuteAccumulater("benchCounter", 1); });
    state.SetItemsProcessed(state.iterations() * nProcesses * kStepsPerProcess);
}
BENCHMARK(BM_AccumulatorStep)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerAtomicIncrement(benchmark::State& state) {
    const int nProcesses = static_cast<int>(state.range(0));
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int32_t* pCounter = static_cast<int32_t*>(p);
    for (auto _ : state)
        runInProcesses(nProcesses, kStepsPerProcess,
                       [pCounter] { __atomic_fetch_add(pCounter, 1, __ATOMIC_ACQ_REL); });
    state.SetItemsProcessed(state.iterations() * nProcesses * kStepsPerProcess);
    munmap(p, 4096);
}
BENCHMARK(BM_PeerAtomicIncrement)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
