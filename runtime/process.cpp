// Programs the library starts: fork and exec without a shell, output to a
// log, and program files that run from the descriptor they were written
// through.
#define _FILE_OFFSET_BITS 64

#include "kivProcess.h"
#include "internal.h"

#include <cerrno>
#include <csignal>
#include <time.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

static const char* const kSource = "kivProcess";

#ifndef AT_EMPTY_PATH
#define AT_EMPTY_PATH 0x1000
#endif

static bool hostOf(const char* lpszPhonePath, std::string& sHost) {
    char szHost[4096];
    if (textEMPTY(lpszPhonePath) || !kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)) || szHost[0] == '\0')
        return false;
    sHost = szHost;
    return true;
}

// A caller whose stdout or stderr is closed gets those numbers for the
// files it opens next; the child's dup2 onto 1 and 2 would then clobber or
// keep close-on-exec on them. A descriptor there is moved to 3 or above
// (-1 when that fails); others are returned as they are.
static int aboveStandardStreams(int fd) {
    return fd >= 0 && fd <= 2 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd;
}

// Closes every descriptor from 3 up but nKeep, in a child after fork (only
// system calls: the caller may have other threads).
static void closeAllBut(int nKeep) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, static_cast<unsigned>(nKeep) - 1u, 0u) == 0 &&
        ::syscall(SYS_close_range, static_cast<unsigned>(nKeep) + 1u, ~0u, 0u) == 0)
        return;
#endif
    struct rlimit limit;
    int nMax = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                       limit.rlim_cur < 65536
                   ? static_cast<int>(limit.rlim_cur)
                   : 65536;
    for (int fd = 3; fd < nMax; ++fd)
        if (fd != nKeep)
            ::close(fd);
}

// Records on the report pipe: two 32-bit words, a kind and a value.
const int32_t kReportExecFailed = 1; // the program's exec failed: errno
const int32_t kReportStatus = 2;     // the program ended: its wait status
const int32_t kReportForkFailed = 3; // no program, or no status: errno
const int32_t kReportTimedOut = 4;   // the program outlived its time limit and was killed: the limit

// A command run as system(3) runs it: argv[0] "sh", the caller's signal
// mask and SIGPIPE kept, SIGINT and SIGQUIT back to the default unless the
// caller ignored them before.
struct shellRun {
    bool bDefaultInt;
    bool bDefaultQuit;
};

// A killed program normally ends at once; one inside a driver that does not
// return (a stuck flash) ends only when the driver does. The waiter stops
// waiting after this, so the caller is not kept for good, and init reaps
// the program when it ends.
const int kKillGraceMs = 3000;

// Polls for the program's end until nUntilMs after start (SIGCHLD blocked):
// waitpid's answer, or 0 when the time passed first.
static pid_t waitUntil(pid_t nProgram, const sigset_t& chld, const struct timespec& start, long long nUntilMs,
                       int* pnStatus) {
    for (;;) {
        pid_t nWaited = ::waitpid(nProgram, pnStatus, WNOHANG);
        if (nWaited != 0 && !(nWaited < 0 && errno == EINTR))
            return nWaited;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long nSpent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (nSpent >= nUntilMs)
            return 0;
        long long nLeft = nUntilMs - nSpent;
        struct timespec wait = {static_cast<time_t>(nLeft / 1000), static_cast<long>(nLeft % 1000) * 1000000L};
        sigtimedwait(&chld, NULL, &wait);
    }
}

// The waiting process: the program's wait status, killing it (SIGKILL)
// once it has run nTimeoutMs (< 0: no limit); *pbKilled tells. A killed
// program that has not ended kKillGraceMs later gives -1 (ETIMEDOUT). Only
// system calls: it runs in the child of a threaded caller.
static pid_t waitForProgram(pid_t nProgram, int nTimeoutMs, int* pnStatus, bool* pbKilled) {
    *pbKilled = false;
    pid_t nWaited;
    if (nTimeoutMs < 0) {
        do
            nWaited = ::waitpid(nProgram, pnStatus, 0);
        while (nWaited < 0 && errno == EINTR);
        return nWaited;
    }
    // SIGCHLD blocked, then looked for: an end after the block stays
    // pending, one before it is found by the first waitpid.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, NULL);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    nWaited = waitUntil(nProgram, chld, start, nTimeoutMs, pnStatus);
    if (nWaited != 0)
        return nWaited;
    ::kill(nProgram, SIGKILL);
    *pbKilled = true;
    nWaited = waitUntil(nProgram, chld, start, static_cast<long long>(nTimeoutMs) + kKillGraceMs, pnStatus);
    if (nWaited == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return nWaited;
}

// The child for runChild, with nExecFd above the standard streams.
static int runChildFrom(int nExecFd, const std::string& sHostPath, const char* const* ppArgs,
                        const char* lpszOutput, const shellRun* pShell, int nTimeoutMs) {
    // Everything the child touches is made before the fork: after it, a
    // threaded parent's child may only make system calls.
    std::vector<char*> aArgv;
    aArgv.push_back(const_cast<char*>(pShell != NULL ? "sh" : sHostPath.c_str()));
    for (const char* const* pp = ppArgs; pp && *pp; ++pp)
        aArgv.push_back(const_cast<char*>(*pp));
    aArgv.push_back(NULL);
    char szFdPath[32];
    snprintf(szFdPath, sizeof(szFdPath), "/proc/self/fd/%d", nExecFd);
    // A script without a "#!" line is handed to the shell as a file to
    // read, the path one argument, as execvp does: "sh PATH ARGS...".
    char szDevFd[32];
    snprintf(szDevFd, sizeof(szDevFd), "/dev/fd/%d", nExecFd);
    std::vector<char*> aShellArgv;
    aShellArgv.push_back(const_cast<char*>("sh"));
    aShellArgv.push_back(nExecFd >= 0 ? szDevFd : const_cast<char*>(sHostPath.c_str()));
    aShellArgv.insert(aShellArgv.end(), aArgv.begin() + 1, aArgv.end());

    int nOutFd = -1;
    if (lpszOutput != NULL) {
        std::string sOutput;
        if (!hostOf(lpszOutput, sOutput))
            return KIV_RUN_FAILED;
        nOutFd = ::open(sOutput.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        int nMoved = aboveStandardStreams(nOutFd);
        if (nMoved != nOutFd && nOutFd >= 0)
            ::close(nOutFd);
        nOutFd = nMoved;
        if (nOutFd < 0) {
            kivTrace(2, "kivRunProgram: cannot open \"%s\": %s", lpszOutput, strerror(errno));
            return KIV_RUN_FAILED;
        }
    }
    // The child reports a failed exec through this pipe; it closes unused
    // on a successful one.
    int aReport[2];
    if (::pipe2(aReport, O_CLOEXEC) != 0) {
        if (nOutFd >= 0)
            ::close(nOutFd);
        return KIV_RUN_FAILED;
    }
    // The child's end must survive its dup2 onto 1 and 2.
    int nReportEnd = aboveStandardStreams(aReport[1]);
    if (nReportEnd != aReport[1]) {
        ::close(aReport[1]);
        aReport[1] = nReportEnd;
    }
    if (aReport[1] < 0) {
        ::close(aReport[0]);
        if (nOutFd >= 0)
            ::close(nOutFd);
        return KIV_RUN_FAILED;
    }
    fflush(NULL); // what we printed comes before what the program prints

    // The program runs under a process of ours whose SIGCHLD is the
    // default: a caller that ignores SIGCHLD has its children reaped by the
    // kernel, and waitpid would find no status. That process waits for the
    // program and sends its status up the report pipe; the caller's own
    // disposition is never touched (other threads may rely on it).
    pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &dfl, NULL);
        pid_t nProgram = ::fork();
        if (nProgram == 0) {
            if (nOutFd >= 0) {
                ::dup2(nOutFd, 1);
                ::dup2(nOutFd, 2);
            }
            if (pShell == NULL) {
                sigset_t all;
                sigemptyset(&all);
                sigprocmask(SIG_SETMASK, &all, NULL);
                signal(SIGPIPE, SIG_DFL);
            } else {
                if (pShell->bDefaultInt)
                    signal(SIGINT, SIG_DFL);
                if (pShell->bDefaultQuit)
                    signal(SIGQUIT, SIG_DFL);
            }
            if (nExecFd >= 0) {
                // A script run from a descriptor is read by its interpreter
                // through /dev/fd/N, so the descriptor must survive the exec.
                ::fcntl(nExecFd, F_SETFD, 0);
                syscall(SYS_execveat, nExecFd, "", aArgv.data(), environ, AT_EMPTY_PATH);
                if (errno == ENOSYS)
                    ::execve(szFdPath, aArgv.data(), environ);
            } else {
                ::execve(sHostPath.c_str(), aArgv.data(), environ);
            }
            if (errno == ENOEXEC)
                ::execve("/bin/sh", aShellArgv.data(), environ);
            int32_t aRecord[2] = {kReportExecFailed, errno};
            ssize_t nIgnored = ::write(aReport[1], aRecord, sizeof aRecord);
            (void)nIgnored;
            _exit(127);
        }
        int32_t aRecord[2] = {kReportForkFailed, errno};
        // The waiter keeps nothing of the caller's open but the report
        // pipe: a lock held through a descriptor (the ROM-server role) must
        // go when the caller dies, not when the program it started ends.
        closeAllBut(aReport[1]);
        if (nProgram > 0) {
            int nProgramStatus = 0;
            bool bKilled = false;
            pid_t nWaited = waitForProgram(nProgram, nTimeoutMs, &nProgramStatus, &bKilled);
            if (bKilled) {
                int32_t aKilled[2] = {kReportTimedOut, nTimeoutMs};
                ssize_t nIgnored = ::write(aReport[1], aKilled, sizeof aKilled);
                (void)nIgnored;
            }
            aRecord[0] = nWaited == nProgram ? kReportStatus : kReportForkFailed;
            aRecord[1] = nWaited == nProgram ? nProgramStatus : errno;
        }
        ssize_t nIgnored = ::write(aReport[1], aRecord, sizeof aRecord);
        (void)nIgnored;
        _exit(0);
    }
    int nForkErr = errno;
    ::close(aReport[1]);
    if (nOutFd >= 0)
        ::close(nOutFd);
    if (pid < 0) {
        ::close(aReport[0]);
        kivTrace(2, "kivRunProgram: fork failed: %s", strerror(nForkErr));
        return KIV_RUN_FAILED;
    }
    // Records until both processes have closed the pipe: an exec failure
    // from the program, then its status from the waiting process.
    bool bStatus = false;
    int nStatus = 0;
    int nExecErr = 0;
    int nWaitErr = 0;
    bool bTimedOut = false;
    for (;;) {
        int32_t aRecord[2];
        size_t nHave = 0;
        while (nHave < sizeof aRecord) {
            ssize_t nRead = ::read(aReport[0], reinterpret_cast<char*>(aRecord) + nHave, sizeof aRecord - nHave);
            if (nRead < 0 && errno == EINTR)
                continue;
            if (nRead <= 0)
                break;
            nHave += static_cast<size_t>(nRead);
        }
        if (nHave < sizeof aRecord)
            break;
        if (aRecord[0] == kReportExecFailed) {
            nExecErr = aRecord[1];
        } else if (aRecord[0] == kReportStatus) {
            bStatus = true;
            nStatus = aRecord[1];
        } else if (aRecord[0] == kReportTimedOut) {
            bTimedOut = true;
        } else {
            nWaitErr = aRecord[1];
        }
    }
    ::close(aReport[0]);
    // The waiting process has ended; with SIGCHLD ignored the kernel has
    // reaped it already.
    while (::waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
    if (nExecErr != 0) {
        kivTrace(2, "kivRunProgram: cannot run \"%s\": %s", sHostPath.c_str(), strerror(nExecErr));
        errno = nExecErr;
        return KIV_RUN_FAILED;
    }
    if (bTimedOut)
        kivTrace(2, "kivRunProgram: \"%s\" still ran after %d ms: killed", sHostPath.c_str(), nTimeoutMs);
    if (bTimedOut && !bStatus) {
        // Stuck where SIGKILL cannot reach it yet: it ends when it can.
        kivTrace(2, "kivRunProgram: \"%s\" has not ended %d ms after it was killed", sHostPath.c_str(),
                 kKillGraceMs);
        return 128 + SIGKILL;
    }
    if (!bStatus) {
        kivTrace(2, "kivRunProgram: no status of \"%s\": %s", sHostPath.c_str(),
                 nWaitErr != 0 ? strerror(nWaitErr) : "the waiting process ended early");
        return KIV_RUN_FAILED;
    }
    if (WIFEXITED(nStatus))
        return WEXITSTATUS(nStatus);
    if (WIFSIGNALED(nStatus))
        return 128 + WTERMSIG(nStatus);
    return KIV_RUN_FAILED;
}

// Starts the program and waits for it. nExecFd >= 0 runs that open file
// (sHostPath is then only argv[0]); otherwise the file at sHostPath.
static int runChild(int nExecFd, const std::string& sHostPath, const char* const* ppArgs, const char* lpszOutput,
                    const shellRun* pShell = NULL, int nTimeoutMs = -1) {
    int nMoved = aboveStandardStreams(nExecFd);
    if (nMoved < 0 && nExecFd >= 0)
        return KIV_RUN_FAILED;
    int nStatus = runChildFrom(nMoved, sHostPath, ppArgs, lpszOutput, pShell, nTimeoutMs);
    if (nMoved != nExecFd)
        ::close(nMoved);
    return nStatus;
}

int kivRunProgram(const char* lpszPath, const char* const* ppArgs, const char* lpszOutput) {
    std::string sHost;
    if (!kivCHECK(kSource, lpszPath != NULL) || !hostOf(lpszPath, sHost))
        return KIV_RUN_FAILED;
    return runChild(-1, sHost, ppArgs, lpszOutput);
}

int kivRunProgramWithin(const char* lpszPath, const char* const* ppArgs, const char* lpszOutput, int nTimeoutMs) {
    std::string sHost;
    if (!kivCHECK(kSource, lpszPath != NULL) || !kivCHECK(kSource, nTimeoutMs >= 0) || !hostOf(lpszPath, sHost))
        return KIV_RUN_FAILED;
    return runChild(-1, sHost, ppArgs, lpszOutput, NULL, nTimeoutMs);
}

namespace {

// While any command runs, the caller ignores SIGINT and SIGQUIT (a Ctrl-C
// stops the command, not its caller), as system(3) does; the first command
// saves the dispositions, the last puts them back.
std::mutex s_shellLock;
int s_nShells = 0;
struct sigaction s_oldInt, s_oldQuit;

} // namespace

int kivRunShell(const char* lpszCommand) {
    if (!kivCHECK(kSource, lpszCommand != NULL))
        return KIV_RUN_FAILED;
    shellRun shell;
    {
        std::lock_guard<std::mutex> lock(s_shellLock);
        if (s_nShells++ == 0) {
            struct sigaction ign;
            memset(&ign, 0, sizeof ign);
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(SIGINT, &ign, &s_oldInt);
            sigaction(SIGQUIT, &ign, &s_oldQuit);
        }
        shell.bDefaultInt = s_oldInt.sa_handler != SIG_IGN;
        shell.bDefaultQuit = s_oldQuit.sa_handler != SIG_IGN;
    }
    const char* const aArgs[] = {"-c", lpszCommand, NULL};
    int nStatus = runChild(-1, "/bin/sh", aArgs, NULL, &shell);
    std::lock_guard<std::mutex> lock(s_shellLock);
    if (--s_nShells == 0) {
        sigaction(SIGINT, &s_oldInt, NULL);
        sigaction(SIGQUIT, &s_oldQuit, NULL);
    }
    return nStatus;
}

bool kivAddExecutePermission(const char* lpszPath) {
    std::string sHost;
    struct stat st;
    if (!hostOf(lpszPath, sHost) || ::stat(sHost.c_str(), &st) != 0)
        return false;
    mode_t nMode = st.st_mode & 07777;
    nMode |= (nMode & 0444) >> 2;
    return ::chmod(sHost.c_str(), nMode) == 0;
}

bool kivAppendLog(const char* lpszPath, const void* pData, int nBytes) {
    std::string sHost;
    if (!hostOf(lpszPath, sHost) || nBytes < 0 || (pData == NULL && nBytes > 0))
        return false;
    int fd = ::open(sHost.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const char* p = static_cast<const char*>(pData);
    bool bOk = true;
    while (nBytes > 0) {
        int nFault = kivFaultTakeWrite();
        ssize_t n = nFault ? -1 : ::write(fd, p, static_cast<size_t>(nBytes));
        if (n < 0) {
            if (!nFault && errno == EINTR)
                continue;
            bOk = false;
            break;
        }
        p += n;
        nBytes -= static_cast<int>(n);
    }
    return ::close(fd) == 0 && bOk;
}

// ---------------------------------------------------------------------------
// chProgramFile

chProgramFile::~chProgramFile() {
    Close();
}

void chProgramFile::Close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_bWritable = false;
    m_bFailed = false;
    free(m_lpszPath);
    m_lpszPath = NULL;
}

bool chProgramFile::Create(const char* lpszPath, int nMode) {
    Close();
    std::string sHost;
    if (!hostOf(lpszPath, sHost)) {
        errno = EINVAL;
        return false;
    }
    // unlink never follows a link: a planted one goes, its target stays.
    if (::unlink(sHost.c_str()) != 0 && errno != ENOENT)
        return false;
    int fd = ::open(sHost.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(nMode & 07777));
    if (fd < 0)
        return false;
    ::fchmod(fd, static_cast<mode_t>(nMode & 07777)); // whatever the umask
    m_lpszPath = strdup(lpszPath);
    if (m_lpszPath == NULL) {
        ::close(fd);
        ::unlink(sHost.c_str());
        errno = ENOMEM;
        return false;
    }
    m_fd = fd;
    m_bWritable = true;
    return true;
}

bool chProgramFile::Write(const void* pData, int nBytes) {
    if (m_fd < 0 || !m_bWritable || m_bFailed || nBytes < 0)
        return false;
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    while (nBytes > 0) {
        int nFault = kivFaultTakeWrite();
        if (nFault) {
            errno = nFault;
            m_bFailed = true;
            return false;
        }
        ssize_t n = ::write(m_fd, p, static_cast<size_t>(nBytes));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_bFailed = true;
            return false;
        }
        p += n;
        nBytes -= static_cast<int>(n);
    }
    return true;
}

void chProgramFile::Reserve(int nBytes) {
    if (m_fd < 0 || !m_bWritable || m_bFailed || nBytes <= 0)
        return;
    int nErrno = errno;
    struct stat st;
    // The writes decide: a failure here (ENOSPC, EOPNOTSUPP) is theirs to meet.
    if (::fstat(m_fd, &st) == 0)
        (void)::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, st.st_size, nBytes);
    errno = nErrno;
}

bool chProgramFile::Finish() {
    if (m_fd < 0 || m_bFailed)
        return false;
    if (!m_bWritable)
        return true;
    // Reopened read-only by path, and accepted only when that is still the
    // file written: same device and inode, and not a link.
    std::string sHost;
    struct stat stWritten, stOpened;
    if (!hostOf(m_lpszPath, sHost) || ::fstat(m_fd, &stWritten) != 0)
        return false;
    int fd = ::open(sHost.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (::fstat(fd, &stOpened) != 0 || stOpened.st_dev != stWritten.st_dev || stOpened.st_ino != stWritten.st_ino) {
        ::close(fd);
        errno = ESTALE;
        return false;
    }
    bool bClosed = ::close(m_fd) == 0;
    m_fd = fd;
    m_bWritable = false;
    if (!bClosed)
        m_bFailed = true;
    return bClosed;
}

int chProgramFile::Run(const char* const* ppArgs, const char* lpszOutput) {
    if (!kivCHECK(kSource, m_fd >= 0 && !m_bWritable))
        return KIV_RUN_FAILED;
    std::string sHost;
    if (!hostOf(m_lpszPath, sHost))
        return KIV_RUN_FAILED;
    return runChild(m_fd, sHost, ppArgs, lpszOutput);
}
