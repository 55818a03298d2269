// The start of a program linked to libphonebase against the same program
// linked to libkivrt alone: each a fresh process (spawned, waited for),
// alternating, 41 rounds. The time is from the spawn to the reaped exit.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include "benchAlternate.h"

extern char** environ;

namespace {

// True when the program ran and exited with 0.
bool runOnce(const char* lpszPath) {
    char* argv[] = {const_cast<char*>(lpszPath), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, lpszPath, nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_StartWithPhonebaseVsRuntimeAlone(benchmark::State& state) {
    bool ok = true;
    benchAlternate::run(
        state, [&] { ok = runOnce(PHONEBASE_PROBE_RUNTIME) && ok; }, [&] { ok = runOnce(PHONEBASE_PROBE_LIBRARY) && ok; });
    if (!ok)
        state.SkipWithError("a probe did not run");
}

} // namespace

BENCHMARK(BM_StartWithPhonebaseVsRuntimeAlone)->Iterations(41)->Unit(benchmark::kMillisecond);
