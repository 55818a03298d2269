// Child processes of a suite. One helper starts them all: the phonebase
// tool, the stand-in programs, message peers, the suite re-run as a helper,
// and the servers of httpPeers.h. Target binaries go through TargetCommand,
// so they also run under the emulator; host programs are exec'd directly.
//
// Every wait has a time limit, and a child is reaped on every path: the
// destructor kills (SIGKILL) and reaps what is still running.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class TargetCommand;

struct ChildOptions {
    std::string cwd;             // "": ours (exit 126 when the child cannot enter it)
    std::string logPath;         // "": inherit; else stdout and stderr are appended there
    bool bCaptureStdout = false; // stdout on a pipe, for readLine and readAll
    bool bStderrToo = false;     // with bCaptureStdout: stderr on the same pipe
    bool bOwnGroup = false;      // a process group of its own; signals go to the group
    bool bNullStdin = false;     // stdin from /dev/null
    int nStdinFd = -1;           // >= 0: stdin from this descriptor (the caller keeps and closes it)
    std::vector<std::pair<std::string, std::string>> env; // set in the child
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // A target binary (the tool, a stand-in, this suite).
    bool start(const TargetCommand& command, const ChildOptions& options = {});
    // A host program by full path: argv[0] is the file.
    bool start(const std::vector<std::string>& argv, const ChildOptions& options = {});
    // A fork of this process that runs body and exits with what it returns
    // (body may also end the child itself, or run until it is killed).
    bool startForked(const std::function<int()>& body, const ChildOptions& options = {});

    // The next line of the captured stdout, without its LF; false when no
    // whole line came within timeoutMs (what did come stays in line).
    bool readLine(std::string& line, int timeoutMs);
    // The captured stdout up to its end (the child closed it, or exited),
    // or up to the limit; closes the pipe.
    std::string readAll(int timeoutMs);

    void signal(int nSignal) const;
    // Exit status, 128 + the signal that ended it, or -1 while it still
    // runs after timeoutMs (it is left running).
    int wait(int timeoutMs);
    // SIGTERM, up to graceMs for the exit, then SIGKILL; reaped. The status
    // as wait gives it (-1 when it had to be killed).
    int stop(int graceMs = 2000);
    // SIGKILL and reap.
    void kill();

    pid_t pid() const { return m_pid; }
    bool running() const { return m_pid > 0; }
    // Hands the child over to the caller (who reaps it with waitChild).
    pid_t release();

private:
    bool spawn(const std::function<void()>& exec, const ChildOptions& options);
    void closeOutput();

    pid_t m_pid = -1;
    bool m_bGroup = false;
    int m_nStdout = -1;
    std::string m_sPending; // read past the last line handed out
};

// Waits up to `timeoutMs` for a child: its exit status, 128 + the signal
// that ended it, or -1 when it had to be killed (it is then reaped too).
int waitChild(pid_t pid, int timeoutMs);

// For a forked child: bounds its address space to what it maps now plus
// nMoreBytes, so an allocation past that fails as on a phone out of
// memory. False when the size cannot be read or the bound set.
bool boundAddressSpace(size_t nMoreBytes);
// Why such a bound cannot work in this build, or null: the sanitizers and
// an emulator reserve more address space than the bound leaves.
const char* addressBoundUnavailable();

// Runs the phonebase tool with `args` in `cwd` (empty: ours); `out` gets
// its stdout, and with bStderrToo its stderr as well, interleaved as
// written. Returns waitChild's status.
int runTool(const std::vector<std::string>& args, const std::string& cwd, std::string& out,
            int timeoutMs = 120000, bool bStderrToo = false);

// Starts this suite again (argv[0] `argv0`) with `envName` set to
// "<id> <rounds>" for its helper hook; the caller reaps it with waitChild.
pid_t startHelper(const char* argv0, const char* envName, int id, int rounds);

// In the helper hook, before main: true when this process is a helper,
// with its id and rounds; exits with 99 on a malformed setting.
bool helperRequested(const char* envName, int& id, int& rounds);
