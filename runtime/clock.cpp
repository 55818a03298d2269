// The clock seam: the real clock on the phone, an offset kept in the phone
// root on a workstation (see kivClock.h).
#include "kivClock.h"
#include "forkSafe.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char* const kSource = "clock";

// The last offset read, with the identity of the file it came from, so a
// read costs one stat while nobody sets the clock.
struct OffsetCache {
    std::string sHostPath;
    bool bValid = false;
    dev_t nDev = 0;
    ino_t nIno = 0;
    int64_t nMtimeNs = 0;
    off_t nSize = 0;
    int64_t nOffsetUs = 0;
};

// Never freed: used from destructors of other libraries.
OffsetCache* s_pCache = nullptr;

// Held while the offset file is read, which can take long (a file on a
// slow or stuck file system, a pipe): a child forked meanwhile starts with
// an empty cache, the half-made one left as it is.
struct cacheTag {
    static void dropped() { s_pCache = new OffsetCache; }
};
kivInternal::forkSafeMutex<cacheTag> s_cacheLock;

// The caller holds s_cacheLock.
OffsetCache& cache() {
    if (s_pCache == nullptr)
        s_pCache = new OffsetCache;
    return *s_pCache;
}

bool offsetHostPath(char* lpszHost, int nSize) { return kivHostPathBuf(KIV_CLOCK_OFFSET_FILE, lpszHost, nSize); }

// Parses "[-]digits" with optional trailing blanks; false for anything else.
bool parseOffset(const char* p, int64_t& nOffset) {
    errno = 0;
    char* pEnd = NULL;
    long long n = strtoll(p, &pEnd, 10);
    if (pEnd == p || errno == ERANGE)
        return false;
    while (*pEnd == ' ' || *pEnd == '\n' || *pEnd == '\r' || *pEnd == '\t')
        ++pEnd;
    if (*pEnd != '\0')
        return false;
    nOffset = n;
    return true;
}

// The virtual clock's offset in microseconds; 0 when the file is missing or
// unreadable (a damaged file is reported once per change).
int64_t currentOffsetUs() {
    char szHost[4096];
    if (!offsetHostPath(szHost, sizeof(szHost)))
        return 0;
    std::lock_guard<kivInternal::forkSafeMutex<cacheTag>> guard(s_cacheLock);
    OffsetCache& c = cache();
    struct stat st;
    if (stat(szHost, &st) != 0) {
        c.bValid = false;
        return 0;
    }
    int64_t nMtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (c.bValid && c.sHostPath == szHost && c.nDev == st.st_dev && c.nIno == st.st_ino && c.nMtimeNs == nMtimeNs &&
        c.nSize == st.st_size)
        return c.nOffsetUs;

    int64_t nOffset = 0;
    FILE* pFile = fopen(szHost, "re");
    if (pFile != NULL) {
        char szText[64];
        size_t n = fread(szText, 1, sizeof(szText) - 1, pFile);
        fclose(pFile);
        szText[n] = '\0';
        if (!parseOffset(szText, nOffset)) {
            kivWarningMessage(false, kSource, __LINE__, "the clock offset file is damaged; using the real clock");
            nOffset = 0;
        }
    }
    c.sHostPath = szHost;
    c.bValid = true;
    c.nDev = st.st_dev;
    c.nIno = st.st_ino;
    c.nMtimeNs = nMtimeNs;
    c.nSize = st.st_size;
    c.nOffsetUs = nOffset;
    return nOffset;
}

int64_t toMicroseconds(const timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
}

} // namespace

bool kivClockIsVirtual() {
    const char* lpszRoot = kivPhoneRoot();
    return lpszRoot != NULL && lpszRoot[0] != '\0';
}

bool kivGetTimeOfDay(timeval& tv) {
    if (gettimeofday(&tv, NULL) != 0)
        return false;
    if (!kivClockIsVirtual())
        return true;
    int64_t nUs = toMicroseconds(tv) + currentOffsetUs();
    int64_t nSec = nUs / 1000000;
    int64_t nRest = nUs % 1000000;
    if (nRest < 0) {
        nRest += 1000000;
        --nSec;
    }
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(nSec);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(nRest);
    return true;
}

int64_t kivTime() {
    timeval tv;
    if (!kivGetTimeOfDay(tv))
        return static_cast<int64_t>(time(NULL));
    return static_cast<int64_t>(tv.tv_sec);
}

bool kivSetSystemTime(const timeval& tv) {
    if (tv.tv_usec < 0 || tv.tv_usec >= 1000000) {
        kivErrorMessage(false, kSource, __LINE__, "tv.tv_usec >= 0 && tv.tv_usec < 1000000");
        return false;
    }
    if (!kivClockIsVirtual()) {
        if (settimeofday(&tv, NULL) == 0)
            return true;
        kivTrace(2, "clock: settimeofday failed: %s", strerror(errno));
        return false;
    }
    timeval now;
    if (gettimeofday(&now, NULL) != 0)
        return false;
    char szText[32];
    int n = snprintf(szText, sizeof(szText), "%" PRId64 "\n", toMicroseconds(tv) - toMicroseconds(now));
    char szHost[4096];
    if (offsetHostPath(szHost, sizeof(szHost))) {
        // The folder may not exist yet in a bare root.
        std::string sDir(szHost);
        size_t nSlash = sDir.rfind('/');
        if (nSlash != std::string::npos && nSlash > 0)
            mkdir(sDir.substr(0, nSlash).c_str(), 0755);
    }
    if (!kivReplaceFile(KIV_CLOCK_OFFSET_FILE, szText, n)) {
        kivTrace(2, "clock: cannot write %s", KIV_CLOCK_OFFSET_FILE);
        return false;
    }
    return true;
}
