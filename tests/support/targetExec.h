// Starting our own binaries (the suite itself, the tool, stand-in programs)
// from a test. In a cross build the suites run under qemu-user, which does
// not follow exec: such a child must go through the same emulator, or the
// exec fails with ENOEXEC. Host programs (servers, the shell) are exec'd
// directly as usual.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// The argv prefix that runs our own binaries: the build's emulator, unless
// PHONEBASE_TEST_EMULATOR is set (empty in the ARM guest, which runs them
// itself).
inline std::string testEmulator() {
    const char* lpszEnv = getenv("PHONEBASE_TEST_EMULATOR");
    return lpszEnv != nullptr ? std::string(lpszEnv) : std::string(PHONEBASE_TEST_EMULATOR);
}

// Build before fork (it allocates); call exec() in the child.
class TargetCommand {
public:
    // path: the program ("/proc/self/exe" for this suite); args[0] is the
    // argv[0] the program sees, the rest its arguments.
    TargetCommand(const std::string& path, const std::vector<std::string>& args) {
        std::string sPath = path;
        if (sPath == "/proc/self/exe") {
            // The emulator answers with the target binary, not itself.
            char szSelf[PATH_MAX];
            ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
            if (n > 0)
                sPath.assign(szSelf, static_cast<size_t>(n));
        }
        const std::string sEmulator = testEmulator();
        for (size_t i = 0; i < sEmulator.size();) {
            size_t j = sEmulator.find(' ', i);
            if (j == std::string::npos)
                j = sEmulator.size();
            if (j > i)
                m_words.push_back(sEmulator.substr(i, j - i));
            i = j + 1;
        }
        if (m_words.empty()) {
            m_words.push_back(sPath);
            m_words.push_back(args.empty() ? sPath : args[0]);
        } else {
            m_words.push_back("-0"); // qemu: the argv[0] the target sees
            m_words.push_back(args.empty() ? sPath : args[0]);
            m_words.push_back(sPath);
            const std::string sExe = m_words[0];
            m_words.insert(m_words.begin(), sExe); // the file to exec, then argv
        }
        for (size_t i = 1; i < args.size(); ++i)
            m_words.push_back(args[i]);
        for (size_t i = 1; i < m_words.size(); ++i)
            m_argv.push_back(const_cast<char*>(m_words[i].c_str()));
        m_argv.push_back(nullptr);
    }

    // Replaces the process image; returns only on failure (errno set).
    void exec() const { execv(m_words[0].c_str(), m_argv.data()); }

private:
    std::vector<std::string> m_words; // [0] is the file to exec, then argv
    std::vector<char*> m_argv;
};

// Whether a process's death releases the robust mutexes it holds. qemu-user
// cannot register the robust futex list, so there a dead holder's lock
// stays taken: tests of that recovery skip themselves when this is false.
inline bool robustMutexesRecover() {
    void* pHead = nullptr;
    size_t nLength = 0;
    return syscall(SYS_get_robust_list, 0, &pHead, &nLength) == 0;
}
