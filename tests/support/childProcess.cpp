/*
 * Forks and execs test processes, captures their output through a pipe and reduces their wait
 * status to one int. runTool chains spawnWithStdout, a read loop and waitChild. startHelper
 * instead re-executes the current binary, passing two numbers in an environment variable that
 * helperRequested parses in the new process.
 */
#include "childProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "targetExec.h"

pid_t spawnWithStdout(const TargetCommand& command, const std::string& cwd, int& readFd, bool bStderrToo) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        if (bStderrToo)
            dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // Exit code 126 marks a failed chdir, 127 an exec that returned; _exit avoids flushing
        // stdio buffers inherited from the parent.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        command.exec();
        _exit(127);
    }
    // While the parent holds a write end, reads from the pipe never see end of file.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    readFd = fds[0];
    return pid;
}

int waitChild(pid_t pid, int timeoutMs) {
    if (pid <= 0)
        return -1;
    for (int ms = 0; ms < timeoutMs; ms += 10) {
        int status = 0;
        // Death by signal becomes 128 plus its number, so SIGKILL (9) yields 137.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    // Reaps the killed child so no zombie remains.
    waitpid(pid, nullptr, 0);
    return -1;
}

int runTool(const std::vector<std::string>& args, const std::string& cwd, std::string& out, int timeoutMs,
            bool bStderrToo) {
    std::vector<std::string> argv = {"phonebase"};
    argv.insert(argv.end(), args.begin(), args.end());
    TargetCommand command(std::string(PHONEBASE_TEST_BIN_DIR) + "/phonebase", argv);
    out.clear();
    int fd = -1;
    pid_t pid = spawnWithStdout(command, cwd, fd, bStderrToo);
    if (pid < 0)
        return -1;
    char buf[4096];
    ssize_t n;
    // Draining comes before waiting because a child blocked on a full pipe cannot exit.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return waitChild(pid, timeoutMs);
}

pid_t startHelper(const char* argv0, const char* envName, int id, int rounds) {
    TargetCommand command("/proc/self/exe", {argv0});
    std::string spec = std::to_string(id) + " " + std::to_string(rounds);
    pid_t pid = fork();
    if (pid == 0) {
        setenv(envName, spec.c_str(), 1);
        command.exec();
        _exit(127);
    }
    return pid;
}

bool helperRequested(const char* envName, int& id, int& rounds) {
    const char* p = getenv(envName);
    if (p == nullptr)
        return false;
    // A malformed spec ends the process, since returning false would mean no helper was requested.
    if (sscanf(p, "%d %d", &id, &rounds) != 2)
        _exit(99);
    return true;
}
