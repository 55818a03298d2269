// Child processes of a suite: helpers (the suite re-run with a setting in
// its environment) and the phonebase tool with its output captured. All go
// through TargetCommand, so they also run under the emulator.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Forks and execs `command` with its stdout (and with bStderrToo its
// stderr) on a pipe, in `cwd` unless empty (exit 126 when that fails).
// Returns the pid, -1 on failure; `readFd` is the caller's to read and close.
pid_t spawnWithStdout(const class TargetCommand& command, const std::string& cwd, int& readFd,
                      bool bStderrToo = false);

// Waits up to `timeoutMs` for the child: its exit status, 128 + the signal
// that ended it, or -1 when it had to be killed.
int waitChild(pid_t pid, int timeoutMs);

// Runs the phonebase tool with `args` in `cwd` (empty: ours); `out` gets
// its stdout, and with bStderrToo its stderr as well, interleaved as
// written. Returns waitChild's status.
int runTool(const std::vector<std::string>& args, const std::string& cwd, std::string& out,
            int timeoutMs = 120000, bool bStderrToo = false);

// Starts this suite again (argv[0] `argv0`) with `envName` set to
// "<id> <rounds>" for its helper hook.
pid_t startHelper(const char* argv0, const char* envName, int id, int rounds);

// In the helper hook, before main: true when this process is a helper,
// with its id and rounds; exits with 99 on a malformed setting.
bool helperRequested(const char* envName, int& id, int& rounds);
