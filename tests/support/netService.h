// Starts the stand-in network service (a real process) for the current
// phone root and stops it again. Header-only; used by the network suites.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "childProcess.h"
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
        ChildOptions options;
        options.bCaptureStdout = true;
        if (!m_process.start(TargetCommand(sPath, args), options))
            return false;
        std::string sLine;
        if (!m_process.readLine(sLine, 30000) || sLine.rfind("ready ", 0) != 0) {
            m_process.kill();
            return false;
        }
        m_nTaskID = atoi(sLine.c_str() + 6);
        return true;
    }

    void signal(int nSignal) const { m_process.signal(nSignal); }

    // SIGTERM, then waits for the exit; true when it exited with 0.
    bool stop() {
        if (!m_process.running())
            return false;
        return m_process.stop(30000) == 0;
    }

    pid_t pid() const { return m_process.pid(); }
    int taskID() const { return m_nTaskID; }

private:
    ChildProcess m_process;
    int m_nTaskID = 0;
};
