// Starts the stand-in network service (a real process) for the current
// phone root and stops it again. Header-only; used by the network suites.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "targetExec.h"

class NetServiceProcess {
public:
    NetServiceProcess() = default;
    ~NetServiceProcess() { stop(); }
    NetServiceProcess(const NetServiceProcess&) = delete;
    NetServiceProcess& operator=(const NetServiceProcess&) = delete;

    // Starts the service with KEY=VALUE settings; waits (up to 30 s, qemu
    // is slow) for its "ready" line. False when it did not come up.
    bool start(const std::vector<std::string>& settings) {
        std::string sPath = std::string(PHONEBASE_TEST_BIN_DIR) + "/phonebase-netservice";
        std::vector<std::string> args = {sPath};
        args.insert(args.end(), settings.begin(), settings.end());
        TargetCommand command(sPath, args);
        int aPipe[2];
        if (pipe(aPipe) != 0)
            return false;
        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            dup2(aPipe[1], STDOUT_FILENO);
            close(aPipe[0]);
            close(aPipe[1]);
            command.exec();
            _exit(127);
        }
        close(aPipe[1]);
        std::string sLine;
        struct pollfd pfd = {aPipe[0], POLLIN, 0};
        while (sLine.find('\n') == std::string::npos && poll(&pfd, 1, 30000) > 0) {
            char aBuf[64];
            ssize_t n = read(aPipe[0], aBuf, sizeof(aBuf));
            if (n <= 0)
                break;
            sLine.append(aBuf, static_cast<size_t>(n));
        }
        close(aPipe[0]);
        if (sLine.rfind("ready ", 0) != 0) {
            stop();
            return false;
        }
        m_nTaskID = atoi(sLine.c_str() + 6);
        return true;
    }

    void signal(int nSignal) const {
        if (m_pid > 0)
            kill(m_pid, nSignal);
    }

    // SIGTERM, then waits for the exit; true when it exited with 0.
    bool stop() {
        if (m_pid <= 0)
            return false;
        kill(m_pid, SIGTERM);
        int nStatus = 0;
        pid_t r;
        do
            r = waitpid(m_pid, &nStatus, 0);
        while (r < 0 && errno == EINTR);
        m_pid = -1;
        return r > 0 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
    }

    pid_t pid() const { return m_pid; }
    int taskID() const { return m_nTaskID; }

private:
    pid_t m_pid = -1;
    int m_nTaskID = 0;
};
