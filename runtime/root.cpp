// The phone root (phone path -> host path) and atomic file replacement.
// Also holds the write-fault switch of the file layer, so kivReplaceFile and
// chFileStdio fail the same way in tests.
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
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static const char* s_lpszFile = "root.cpp";

// ---------------------------------------------------------------------------
// Write faults. nth > 0: the nth following write fails with err, and so does
// every write after it (a full disk stays full) until switched off with 0.

static std::atomic<int> s_nFaultCountdown{0};
static std::atomic<int> s_nFaultErr{0};

KIV_API void kivFaultFailWrite(int nth, int err) {
    s_nFaultErr.store(err > 0 ? err : ENOSPC);
    s_nFaultCountdown.store(nth > 0 ? nth : 0);
}

int kivFaultTakeWrite() {
    int n = s_nFaultCountdown.load();
    while (n > 0) {
        if (n == 1)
            return s_nFaultErr.load();
        if (s_nFaultCountdown.compare_exchange_weak(n, n - 1))
            return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The root

const char* kivPhoneRoot() {
    const char* lpszRoot = getenv("PHONEBASE_ROOT");
    return lpszRoot ? lpszRoot : "";
}

bool kivHostPathBuf(const char* lpszPhonePath, char* lpszHost, int nSize) {
    if (lpszHost == NULL || nSize < 1)
        return false;
    lpszHost[0] = '\0';
    if (lpszPhonePath == NULL)
        return false;

    std::string sHost;
    const char* lpszRoot = kivPhoneRoot();
    if (lpszPhonePath[0] != '/' || lpszRoot[0] == '\0') {
        sHost = lpszPhonePath;
    } else {
        // Lexically resolve "." and ".." against the root, as the phone's
        // own "/" would: "/../etc" is "/etc" there, never a path outside.
        std::string sRoot = lpszRoot;
        while (sRoot.size() > 1 && sRoot.back() == '/')
            sRoot.pop_back();
        if (sRoot == "/")
            sRoot.clear();
        std::string sRest;
        const char* p = lpszPhonePath;
        const char* lpszStart;
        while (int nPart = kivInternal::nextPathPart(p, lpszStart)) {
            std::string sPart(lpszStart, nPart);
            if (sPart == ".")
                continue;
            if (sPart == "..") {
                size_t nSlash = sRest.rfind('/');
                sRest.erase(nSlash == std::string::npos ? 0 : nSlash);
                continue;
            }
            sRest += '/';
            sRest += sPart;
        }
        // Keep a trailing slash: callers may mean "the folder".
        size_t nLen = strlen(lpszPhonePath);
        if (sRest.empty() || lpszPhonePath[nLen - 1] == '/')
            sRest += '/';
        sHost = sRoot + sRest;
    }
    if ((int)sHost.size() >= nSize)
        return false;
    memcpy(lpszHost, sHost.c_str(), sHost.size() + 1);
    return true;
}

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

static void syncFolderOf(const std::string& sHostPath) {
    size_t nSlash = sHostPath.rfind('/');
    std::string sFolder = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : sHostPath.substr(0, nSlash);
    int fd = ::open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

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

// Creates "<folder>/.<name>.XXXXXX" beside sHostPath, with the mode the old
// file had (or 0666 less the umask for a new one). Returns the descriptor,
// -1 on failure; sTemp receives the temporary's path.
int createTempBeside(const std::string& sHostPath, std::string& sTemp) {
    size_t nSlash = sHostPath.rfind('/');
    std::string sFolder = nSlash == std::string::npos ? "" : sHostPath.substr(0, nSlash + 1);
    std::string sName = nSlash == std::string::npos ? sHostPath : sHostPath.substr(nSlash + 1);
    sTemp = sFolder + "." + sName + ".XXXXXX";
    int fd = mkostemp(&sTemp[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    mode_t nMode;
    if (::stat(sHostPath.c_str(), &st) == 0) {
        nMode = st.st_mode & 07777;
    } else {
        mode_t nMask = umask(0);
        umask(nMask);
        nMode = 0666 & ~nMask;
    }
    fchmod(fd, nMode);
    return fd;
}

// Whether a folder entry is a temporary that createTempBeside made for sName.
static bool isTempOf(const char* lpszEntry, const std::string& sName) {
    size_t nLength = strlen(lpszEntry);
    if (nLength != sName.size() + 8 || lpszEntry[0] != '.' || lpszEntry[sName.size() + 1] != '.')
        return false;
    return sName.compare(0, std::string::npos, lpszEntry + 1, sName.size()) == 0;
}

int removeTempsOf(const std::string& sHostPath) {
    size_t nSlash = sHostPath.rfind('/');
    std::string sFolder = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : sHostPath.substr(0, nSlash);
    std::string sName = nSlash == std::string::npos ? sHostPath : sHostPath.substr(nSlash + 1);
    if (sName.empty())
        return 0;
    DIR* pDir = opendir(sFolder.c_str());
    if (pDir == NULL)
        return 0;
    std::vector<std::string> aStale;
    while (struct dirent* pEntry = readdir(pDir))
        if (isTempOf(pEntry->d_name, sName))
            aStale.push_back(pEntry->d_name);
    closedir(pDir);
    int nRemoved = 0;
    for (const std::string& sEntry : aStale)
        if (::unlink((sFolder + "/" + sEntry).c_str()) == 0)
            nRemoved++;
    return nRemoved;
}

// Flushes fd, closes it and renames sTemp over sHostPath, then flushes the
// folder so the rename itself survives a power cut. On failure the
// temporary is removed and the old file is untouched.
bool commitTemp(int fd, const std::string& sTemp, const std::string& sHostPath) {
    bool bOk = ::fsync(fd) == 0;
    int nErr = errno;
    if (::close(fd) != 0 && bOk) {
        bOk = false;
        nErr = errno;
    }
    if (bOk && ::rename(sTemp.c_str(), sHostPath.c_str()) != 0) {
        bOk = false;
        nErr = errno;
    }
    if (!bOk) {
        ::unlink(sTemp.c_str());
        errno = nErr;
        return false;
    }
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

bool kivRemoveFile(const char* lpszPhonePath) {
    char szHost[4096];
    if (textEMPTY(lpszPhonePath) || !kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)) || szHost[0] == '\0')
        return false;
    return ::unlink(szHost) == 0 || errno == ENOENT;
}

int kivRemoveStaleTemps(const char* lpszPhonePath) {
    char szHost[4096];
    if (textEMPTY(lpszPhonePath) || !kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)) || szHost[0] == '\0')
        return 0;
    return kivInternal::removeTempsOf(kivInternal::replacementTarget(szHost));
}

bool kivReplaceFile(const char* lpszPhonePath, const void* pData, int nBytes) {
    return kivReplaceFileMode(lpszPhonePath, pData, nBytes, -1);
}

bool kivReplaceFileMode(const char* lpszPhonePath, const void* pData, int nBytes, int nMode) {
    if (!kivCHECK(s_lpszFile, lpszPhonePath != NULL && nBytes >= 0 && (pData != NULL || nBytes == 0)))
        return false;
    char szHost[4096];
    if (!kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)) || szHost[0] == '\0') {
        kivTrace(2, "kivReplaceFile: bad path \"%s\"", lpszPhonePath);
        return false;
    }
    std::string sHost = kivInternal::replacementTarget(szHost);
    std::string sTemp;
    int fd = kivInternal::createTempBeside(sHost, sTemp);
    if (fd < 0) {
        kivTrace(2, "kivReplaceFile: cannot create a file beside \"%s\": %s", lpszPhonePath, strerror(errno));
        return false;
    }
    // Set before any byte is written: the temporary starts as 0600.
    if (nMode >= 0 && ::fchmod(fd, static_cast<mode_t>(nMode & 07777)) != 0) {
        kivInternal::discardTemp(fd, sTemp);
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
