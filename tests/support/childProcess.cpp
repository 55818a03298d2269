/*
 * Forks children for the tests, carries their output over a pipe and reaps them within time
 * limits. The start functions all end in spawn, which sets up descriptors, environment and
 * directory in the child before it calls the function it was given. A positive m_pid means a child
 * still to be reaped; wait, kill and release put it back to -1, and the destructor relies on that.
 * readLine and readAll share m_sPending, so bytes read past one line are kept for the next call.
 * Output has to be drained before waiting, as runTool does, because a child blocks on a full pipe.
 */
#include "childProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "targetExec.h"

namespace {

using steadyClock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit at all.
int msLeft(steadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Exit code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
int statusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Differs from -1, which reapWithin uses for a failed waitpid, and from real statuses, which are
// not negative.
const int kStillRunning = -2;

// Reaps the child once it ends within timeoutMs: its status (-1 when it
// cannot be waited for), or kStillRunning.
int reapWithin(pid_t pid, int timeoutMs) {
    auto deadline = steadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return statusOf(status);
        if (r < 0 && errno != EINTR)
            return -1;
        // Tested after waitpid, so a timeout of 0 still reaps a child that has already ended.
        if (msLeft(deadline) == 0)
            return kStillRunning;
        usleep(10000);
    }
}

} // namespace

bool ChildProcess::spawn(const std::function<void()>& exec, const ChildOptions& options) {
    // The object holds one child; starting another over it would lose the old pid and pipe.
    kill();
    int fds[2] = {-1, -1};
    if (options.bCaptureStdout && pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        if (fds[0] >= 0) {
            close(fds[0]);
            close(fds[1]);
        }
        return false;
    }
    if (pid == 0) {
        if (options.bOwnGroup)
            setpgid(0, 0);
        if (!options.logPath.empty()) {
            int log = open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
                close(log);
            }
        }
        // Comes after the log file, so with both options stdout goes to the pipe while stderr
        // stays in the log, unless bStderrToo moves it as well.
        if (fds[1] >= 0) {
            dup2(fds[1], 1);
            if (options.bStderrToo)
                dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
        }
        if (options.bNullStdin) {
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0)
                dup2(null, 0);
        } else if (options.nStdinFd >= 0) {
            dup2(options.nStdinFd, 0);
        }
        for (const auto& kv : options.env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        exec();
        // Reached only when exec returns, as after a failed execv. _exit skips the exit handlers
        // and stdio buffers copied from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    if (options.bOwnGroup)
        setpgid(pid, pid); // also here: no race with a signal sent at once
    m_pid = pid;
    m_bGroup = options.bOwnGroup;
    if (fds[1] >= 0) {
        // While the parent held the write end, reading would never meet the end of the output.
        close(fds[1]);
        m_nStdout = fds[0];
    }
    m_sPending.clear();
    return true;
}

bool ChildProcess::startForked(const std::function<int()>& body, const ChildOptions& options) {
    return spawn([&body] { _exit(body()); }, options);
}

bool ChildProcess::start(const TargetCommand& command, const ChildOptions& options) {
    return spawn([&command] { command.exec(); }, options);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty())
        return false;
    std::vector<char*> args;
    // The pointers lead into argv's strings, which outlive the call. execv does not search PATH,
    // so args[0] must be a path.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return spawn([&args] { execv(args[0], args.data()); }, options);
}

bool ChildProcess::readLine(std::string& line, int timeoutMs) {
    auto deadline = steadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looks in the kept bytes first: if one read brought "a\nb\n", the second call returns b
        // without touching the pipe.
        size_t nEnd = m_sPending.find('\n');
        if (nEnd != std::string::npos) {
            line = m_sPending.substr(0, nEnd);
            m_sPending.erase(0, nEnd + 1);
            return true;
        }
        // Hands out the partial line but also keeps it, so a later call can complete it: "ab" now,
        // "abc" once "c\n" arrives.
        line = m_sPending;
        if (m_nStdout < 0)
            return false;
        pollfd p = {m_nStdout, POLLIN, 0};
        int r = poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(m_nStdout, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            closeOutput();
            return false;
        }
        m_sPending.append(buf, static_cast<size_t>(n));
    }
}

std::string ChildProcess::readAll(int timeoutMs) {
    auto deadline = steadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    // Starts with what readLine had read but not handed out, and leaves the member empty.
    std::swap(text, m_sPending);
    while (m_nStdout >= 0) {
        pollfd p = {m_nStdout, POLLIN, 0};
        int r = poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[4096];
        ssize_t n = read(m_nStdout, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    closeOutput();
    return text;
}

void ChildProcess::closeOutput() {
    if (m_nStdout >= 0)
        close(m_nStdout);
    m_nStdout = -1;
}

void ChildProcess::signal(int nSignal) const {
    // A negative pid addresses the whole process group, which has its leader's pid as its number.
    if (m_pid > 0)
        ::kill(m_bGroup ? -m_pid : m_pid, nSignal);
}

int ChildProcess::wait(int timeoutMs) {
    if (m_pid <= 0)
        return -1;
    int status = reapWithin(m_pid, timeoutMs);
    // m_pid stays set, which is how stop and runTool tell a timeout from a finished child.
    if (status == kStillRunning)
        return -1;
    if (m_bGroup)
        ::kill(-m_pid, SIGKILL); // workers it left behind
    m_pid = -1;
    closeOutput();
    return status;
}

int ChildProcess::stop(int graceMs) {
    if (m_pid <= 0)
        return -1;
    signal(SIGTERM);
    int status = wait(graceMs);
    if (m_pid > 0)
        kill();
    return status;
}

void ChildProcess::kill() {
    if (m_pid > 0) {
        signal(SIGKILL);
        // Repeats when a signal interrupts the wait; giving up there would leave a zombie.
        while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    closeOutput();
}

pid_t ChildProcess::release() {
    pid_t pid = m_pid;
    // Must be cleared before the object goes away, or the destructor would kill the child just
    // handed over.
    m_pid = -1;
    closeOutput();
    return pid;
}

int waitChild(pid_t pid, int timeoutMs) {
    if (pid <= 0)
        return -1;
    int status = reapWithin(pid, timeoutMs);
    if (status != kStillRunning)
        return status;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

int runTool(const std::vector<std::string>& args, const std::string& cwd, std::string& out, int timeoutMs,
            bool bStderrToo) {
    std::vector<std::string> argv = {"phonebase"};
    argv.insert(argv.end(), args.begin(), args.end());
    TargetCommand command(std::string(PHONEBASE_TEST_BIN_DIR) + "/phonebase", argv);
    ChildOptions options;
    options.cwd = cwd;
    options.bCaptureStdout = true;
    options.bStderrToo = bStderrToo;
    options.bNullStdin = true;
    ChildProcess tool;
    out.clear();
    if (!tool.start(command, options))
        return -1;
    auto started = steadyClock::now();
    out = tool.readAll(timeoutMs);
    // Reading and waiting share one limit: of 120000 ms, 5000 spent reading leave 115000 for the
    // exit.
    int left = timeoutMs - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 steadyClock::now() - started)
                                                 .count());
    int status = tool.wait(left > 0 ? left : 0);
    if (status == -1 && tool.running())
        tool.kill();
    return status;
}

pid_t startHelper(const char* argv0, const char* envName, int id, int rounds) {
    TargetCommand command("/proc/self/exe", {argv0});
    ChildOptions options;
    options.env.push_back({envName, std::to_string(id) + " " + std::to_string(rounds)});
    ChildProcess helper;
    return helper.start(command, options) ? helper.release() : -1;
}

bool helperRequested(const char* envName, int& id, int& rounds) {
    const char* p = getenv(envName);
    if (p == nullptr)
        return false;
    // Reads the form startHelper writes: "3 50" gives id 3 and 50 rounds.
    if (sscanf(p, "%d %d", &id, &rounds) != 2)
        _exit(99);
    return true;
}

bool boundAddressSpace(size_t nMoreBytes) {
    long nPages = 0;
    // The first field of statm is the mapped size in pages.
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld", &nPages) != 1)
            nPages = 0;
        fclose(f);
    }
    struct rlimit bound;
    // 5000 pages of 4096 bytes plus 1048576 more give a bound of 21528576. With no page count the
    // function returns false and sets nothing, since nMoreBytes alone would lie below what is
    // already mapped.
    bound.rlim_cur = bound.rlim_max = static_cast<rlim_t>(nPages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + nMoreBytes;
    return nPages > 0 && setrlimit(RLIMIT_AS, &bound) == 0;
}

const char* addressBoundUnavailable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "the sanitizers reserve more address space than the bound leaves";
#else
    return PHONEBASE_TEST_EMULATOR[0] != 0 ? "an emulator's own address space counts against the bound" : nullptr;
#endif
}
