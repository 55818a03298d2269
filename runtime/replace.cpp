// Atomic file replacement: temporary beside the file, fsync, rename, and
// the removal of what killed writers left.
// 64-bit file offsets and inode numbers on 32-bit ARM too: without them
// readdir and stat fail with EOVERFLOW on large file systems.
#define _FILE_OFFSET_BITS 64

#include "kivBase.h"
#include "kivFile.h"
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <utility>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* const kSource = "replace";

// ---------------------------------------------------------------------------
// Atomic replacement

static bool writeAll(int fd, const unsigned char* p, int nBytes) {
    while (nBytes > 0) {
        int nFault = kivFaultTakeWrite();
        if (nFault) {
            errno = nFault;
            return false;
        }
        ssize_t n = ::write(fd, p, (size_t)nBytes);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        nBytes -= (int)n;
    }
    return true;
}

void kivInternal::syncFolderOf(const std::string& sHostPath) {
    size_t nSlash = sHostPath.rfind('/');
    std::string sFolder = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : sHostPath.substr(0, nSlash);
    int fd = ::open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

using kivInternal::syncFolderOf;

namespace kivInternal {

// The file a replacement must land on: a symbolic link is followed, so the
// link itself survives (the phone links some settings into /tmp). A dangling
// link or a missing file is replaced where it stands.
std::string replacementTarget(const std::string& sHostPath) {
    struct stat st;
    if (::lstat(sHostPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return sHostPath;
    char* lpszReal = realpath(sHostPath.c_str(), NULL);
    if (lpszReal == NULL)
        return sHostPath;
    std::string sReal = lpszReal;
    free(lpszReal);
    return sReal;
}

// Temporaries are "<folder>/.<name>.<pid>-XXXXXX". A live writer holds a
// lock on its temporary from its creation to its rename, so a temporary
// that nobody holds is a leftover, whatever its process id says now: after
// a power cut the phone boots again and the id of the writer that was cut
// names another live process, or the same program writing once more. The
// id serves only link temporaries, which cannot be locked.
namespace {

bool isTempSuffix(const char* p) {
    for (int i = 0; i < 6; ++i)
        if (!isalnum(static_cast<unsigned char>(p[i])))
            return false;
    return p[6] == '\0';
}

// Whether lpszEntry is named as a temporary of the file named sName; its
// writer's process id in *pPid.
bool isTempName(const char* lpszEntry, const std::string& sName, pid_t* pPid) {
    if (lpszEntry[0] != '.' || strncmp(lpszEntry + 1, sName.c_str(), sName.size()) != 0 ||
        lpszEntry[1 + sName.size()] != '.')
        return false;
    const char* p = lpszEntry + 2 + sName.size();
    long nPid = 0;
    const char* q = p;
    while (*q >= '0' && *q <= '9' && nPid < 0x7fffffffL)
        nPid = nPid * 10 + (*q++ - '0');
    if (q == p || *q != '-' || !isTempSuffix(q + 1) || nPid <= 0 || nPid > 0x7fffffffL)
        return false;
    *pPid = static_cast<pid_t>(nPid);
    return true;
}

// Whether a link temporary's writer is gone, or the writer of a file
// temporary on a file system without locks. Our own process counts as
// alive: another thread may be writing.
bool writerGone(pid_t nPid) {
    return nPid != getpid() && ::kill(nPid, 0) != 0 && errno == ESRCH;
}

// Removes the stale temporaries beside sHostPath, or of every file in the
// folder when sName is empty. Returns how many went.
int removeStaleTemps(const std::string& sFolder, const std::string& sName) {
    DIR* pDir = ::opendir(sFolder.empty() ? "." : sFolder.c_str());
    if (pDir == NULL)
        return 0;
    int nRemoved = 0;
    while (struct dirent* pEntry = ::readdir(pDir)) {
        const char* lpszEntry = pEntry->d_name;
        bool bTemp = false;
        pid_t nPid = 0;
        if (!sName.empty()) {
            bTemp = isTempName(lpszEntry, sName, &nPid);
        } else if (lpszEntry[0] == '.') {
            // Any target: its name is what lies between the dots.
            const char* lpszLastDot = strrchr(lpszEntry, '.');
            if (lpszLastDot != NULL && lpszLastDot > lpszEntry + 1)
                bTemp = isTempName(lpszEntry, std::string(lpszEntry + 1, static_cast<size_t>(lpszLastDot - lpszEntry - 1)),
                                   &nPid);
        }
        if (!bTemp)
            continue;
        std::string sPath = (sFolder.empty() ? "" : sFolder + "/") + lpszEntry;
        // Only regular files are opened: opening a device may act.
        struct stat st;
        if (::lstat(sPath.c_str(), &st) != 0)
            continue;
        // A link (kivReplaceLink's temporary) holds no lock: its writer's
        // process id alone tells that it is gone.
        if (S_ISLNK(st.st_mode)) {
            if (writerGone(nPid) && ::unlink(sPath.c_str()) == 0)
                ++nRemoved;
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        int fd = ::open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (::flock(fd, LOCK_EX | LOCK_NB) == 0 || (kivInternal::noLocks(errno) && writerGone(nPid))) &&
            ::unlink(sPath.c_str()) == 0)
            ++nRemoved;
        ::close(fd);
    }
    ::closedir(pDir);
    return nRemoved;
}

} // namespace

void removeStaleTempsOf(const std::string& sHostPath) {
    size_t nSlash = sHostPath.rfind('/');
    removeStaleTemps(nSlash == std::string::npos ? "" : sHostPath.substr(0, nSlash == 0 ? 1 : nSlash),
                     nSlash == std::string::npos ? sHostPath : sHostPath.substr(nSlash + 1));
}

// Opens a new file at sTemp, whose last six characters are replaced until
// the name is free; the kernel applies the umask to nMode. Unlike mkostemp
// this takes any mode, so the umask never has to be read: reading it means
// changing it, which races with every other thread that creates a file.
// Replaces the last six characters of sTemp with a fresh choice.
static void freshSuffix(std::string& sTemp) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<uint64_t> s_nSalt{0};
    const size_t nAt = sTemp.size() - 6;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t v = (static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30)) +
                 s_nSalt.fetch_add(0x9E3779B97F4A7C15ull) + static_cast<uint64_t>(getpid()) * 2654435761u;
    v ^= v >> 29;
    for (size_t i = 0; i < 6; i++, v /= 62)
        sTemp[nAt + i] = kChars[v % 62];
}

bool noLocks(int nErr) {
    return nErr == ENOLCK || nErr == EOPNOTSUPP || nErr == ENOTSUP || nErr == ENOSYS || nErr == EINVAL;
}

// The file comes locked. Until the lock is taken another writer may see
// it unheld and remove it as a leftover: then it is made again. A file
// system without locks (an NFS mount without its lock service) leaves it
// unheld: its removers go by the process id in its name instead.
int openFreshFile(std::string& sTemp, mode_t nMode) {
    for (int nTry = 0; nTry < 100; nTry++) {
        freshSuffix(sTemp);
        int fd = ::open(sTemp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, nMode);
        if (fd < 0 && errno != EEXIST)
            return fd;
        if (fd < 0)
            continue;
        int nLock;
        while ((nLock = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        int nErr = errno;
        struct stat stOpen, stPath;
        bool bOurs = ::fstat(fd, &stOpen) == 0 && ::lstat(sTemp.c_str(), &stPath) == 0 &&
                     stOpen.st_dev == stPath.st_dev && stOpen.st_ino == stPath.st_ino;
        if (bOurs && (nLock == 0 || noLocks(nErr)))
            return fd;
        ::close(fd);
        if (bOurs) {
            ::unlink(sTemp.c_str());
            errno = nErr;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Creates "<folder>/.<name>.<pid>-XXXXXX" beside sHostPath, with the mode the
// old file had (or 0666 less the umask for a new one), after removing what
// killed writers of the same file left. bFollow: a link at sHostPath lends
// its target's mode; otherwise only a regular file at the path does.
// Returns the descriptor, -1 on failure; sTemp receives the temporary's path.
int createTempBeside(const std::string& sHostPath, std::string& sTemp, bool bFollow, int nMode) {
    size_t nSlash = sHostPath.rfind('/');
    std::string sFolder = nSlash == std::string::npos ? "" : sHostPath.substr(0, nSlash + 1);
    std::string sName = nSlash == std::string::npos ? sHostPath : sHostPath.substr(nSlash + 1);
    removeStaleTemps(nSlash == std::string::npos ? "" : sHostPath.substr(0, nSlash == 0 ? 1 : nSlash), sName);
    sTemp = sFolder + "." + sName + "." + std::to_string(static_cast<long>(getpid())) + "-XXXXXX";
    struct stat st;
    bool bOld = (bFollow ? ::stat(sHostPath.c_str(), &st) : ::lstat(sHostPath.c_str(), &st)) == 0 &&
                S_ISREG(st.st_mode);
    // The old file's mode exactly, or the one asked for, set while the file
    // is still private: a reader that opened it in between would see the
    // bytes written later.
    int fd = openFreshFile(sTemp, bOld || nMode >= 0 ? 0600 : 0666);
    if (fd >= 0 && nMode >= 0) {
        if (::fchmod(fd, static_cast<mode_t>(nMode & 07777)) != 0) {
            discardTemp(fd, sTemp);
            return -1;
        }
    } else if (fd >= 0 && bOld) {
        fchmod(fd, st.st_mode & 07777);
    }
    return fd;
}

// Flushes fd, renames sTemp over sHostPath and closes fd, then flushes the
// folder so the rename itself survives a power cut. The temporary stays
// locked until it has its final name. On failure the temporary is removed
// and the old file is untouched.
bool commitTemp(int fd, const std::string& sTemp, const std::string& sHostPath) {
    bool bOk = ::fsync(fd) == 0;
    int nErr = errno;
    if (bOk && ::rename(sTemp.c_str(), sHostPath.c_str()) != 0) {
        bOk = false;
        nErr = errno;
    }
    if (!bOk) {
        ::unlink(sTemp.c_str());
        ::close(fd);
        errno = nErr;
        return false;
    }
    ::close(fd); // the data is flushed and in place
    syncFolderOf(sHostPath);
    return true;
}

void discardTemp(int fd, const std::string& sTemp) {
    int nErr = errno;
    if (fd >= 0)
        ::close(fd);
    ::unlink(sTemp.c_str());
    errno = nErr;
}

} // namespace kivInternal

namespace {

bool removeFile(const char* lpszPhonePath, bool bSync) {
    char szHost[4096];
    if (textEMPTY(lpszPhonePath) || !kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)) || szHost[0] == '\0')
        return false;
    if (::unlink(szHost) != 0)
        return errno == ENOENT;
    if (bSync)
        syncFolderOf(szHost);
    return true;
}

} // namespace

bool kivRemoveFile(const char* lpszPhonePath) {
    return removeFile(lpszPhonePath, true);
}

bool kivRemoveScratchFile(const char* lpszPhonePath) {
    return removeFile(lpszPhonePath, false);
}

bool kivReplaceLink(const char* lpszPhonePath, const char* lpszTarget) {
    char szHost[4096];
    if (!kivCHECK(kSource, lpszTarget != NULL) || textEMPTY(lpszPhonePath) ||
        !kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)) || szHost[0] == '\0')
        return false;
    std::string sLink = szHost;
    size_t nSlash = sLink.rfind('/');
    std::string sName = sLink.substr(nSlash + 1);
    std::string sPrefix = sLink.substr(0, nSlash + 1) + "." + sName;
    // What killed writers left: this writer's temporaries, and the one
    // name that every writer once shared.
    ::unlink((sPrefix + ".new").c_str());
    kivInternal::removeStaleTemps(nSlash == std::string::npos ? "" : sLink.substr(0, nSlash == 0 ? 1 : nSlash),
                                  sName);
    // A temporary of its own, as a file's: writers at once never take
    // each other's away.
    std::string sTemp = sPrefix + "." + std::to_string(static_cast<long>(getpid())) + "-XXXXXX";
    bool bMade = false;
    for (int nTry = 0; nTry < 100 && !bMade; ++nTry) {
        kivInternal::freshSuffix(sTemp);
        bMade = ::symlink(lpszTarget, sTemp.c_str()) == 0;
        if (!bMade && errno != EEXIST)
            return false;
    }
    if (!bMade)
        return false; // errno EEXIST
    if (::rename(sTemp.c_str(), sLink.c_str()) != 0) {
        int nErr = errno;
        ::unlink(sTemp.c_str());
        errno = nErr;
        return false;
    }
    syncFolderOf(sLink);
    return true;
}

bool kivReplaceFile(const char* lpszPhonePath, const void* pData, int nBytes) {
    return kivReplaceFileMode(lpszPhonePath, pData, nBytes, -1);
}

bool kivReplaceFileMode(const char* lpszPhonePath, const void* pData, int nBytes, int nMode) {
    if (!kivCHECK(kSource, lpszPhonePath != NULL && nBytes >= 0 && (pData != NULL || nBytes == 0)))
        return false;
    char szHost[4096];
    if (!kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)) || szHost[0] == '\0') {
        kivTrace(2, "kivReplaceFile: bad path \"%s\"", lpszPhonePath);
        return false;
    }
    std::string sHost = kivInternal::replacementTarget(szHost);
    std::string sTemp;
    int fd = kivInternal::createTempBeside(sHost, sTemp, true, nMode);
    if (fd < 0) {
        kivTrace(2, "kivReplaceFile: cannot create a file beside \"%s\": %s", lpszPhonePath, strerror(errno));
        return false;
    }
    if (!writeAll(fd, (const unsigned char*)pData, nBytes)) {
        kivTrace(2, "kivReplaceFile: writing \"%s\" failed: %s", lpszPhonePath, strerror(errno));
        kivInternal::discardTemp(fd, sTemp);
        return false;
    }
    if (!kivInternal::commitTemp(fd, sTemp, sHost)) {
        kivTrace(2, "kivReplaceFile: replacing \"%s\" failed: %s", lpszPhonePath, strerror(errno));
        return false;
    }
    return true;
}

int kivRemoveStaleTemporaries(const char* lpszPhoneFolder) {
    char szHost[4096];
    if (lpszPhoneFolder == NULL || !kivHostPathBuf(lpszPhoneFolder, szHost, sizeof(szHost)))
        return 0;
    // Depth first with an explicit stack; links are not followed.
    std::vector<std::string> folders{szHost};
    int nRemoved = 0;
    while (!folders.empty()) {
        std::string sFolder = folders.back();
        folders.pop_back();
        nRemoved += kivInternal::removeStaleTemps(sFolder, "");
        DIR* pDir = ::opendir(sFolder.c_str());
        if (pDir == NULL)
            continue;
        while (struct dirent* pEntry = ::readdir(pDir)) {
            if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0)
                continue;
            std::string sPath = sFolder + (sFolder.back() == '/' ? "" : "/") + pEntry->d_name;
            struct stat st;
            if (::lstat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                folders.push_back(sPath);
        }
        ::closedir(pDir);
    }
    return nRemoved;
}
