// The phone root (phone path -> host path) and who shares it.
// 64-bit file offsets and inode numbers on 32-bit ARM too: without them
// readdir and stat fail with EOVERFLOW on large file systems.
#define _FILE_OFFSET_BITS 64

#include "kivBase.h"
#include "kivFile.h"
#include "forkSafe.h"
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

extern char** environ;

// ---------------------------------------------------------------------------
// The root

// Each thread keeps where it last saw PHONEBASE_ROOT in the environment and
// looks again only when that changed: setenv and unsetenv put new entries
// in place of old ones, and adding a variable changes the array or its end.
// (A putenv string rewritten in place is not noticed; setenv it instead.)
// Initial-exec TLS: the global lock's path costs no __tls_get_addr call.
namespace {

const char kRootVariable[] = "PHONEBASE_ROOT=";
const size_t kRootVariableLength = sizeof(kRootVariable) - 1;

struct rootSeen {
    char** pEnviron;    // the array searched
    const char* pEntry; // "PHONEBASE_ROOT=..." in it, null when unset
    const char* pLast;  // when unset: the array's last entry
    int nIndex;         // pEntry's place, or the number of entries when unset
};
__thread rootSeen t_rootSeen __attribute__((tls_model("initial-exec")));

bool stillSeen(const rootSeen& seen, char** pEnviron) {
    if (seen.pEnviron != pEnviron)
        return false;
    if (seen.pEntry != nullptr)
        return pEnviron[seen.nIndex] == seen.pEntry;
    return pEnviron[seen.nIndex] == nullptr && (seen.nIndex == 0 || pEnviron[seen.nIndex - 1] == seen.pLast);
}

} // namespace

namespace kivInternal {

const char* rootEntry() {
    char** pEnviron = environ;
    if (pEnviron == nullptr)
        return nullptr;
    rootSeen& seen = t_rootSeen;
    if (stillSeen(seen, pEnviron))
        return seen.pEntry;
    seen.pEnviron = pEnviron;
    seen.pEntry = nullptr;
    seen.pLast = nullptr;
    int i = 0;
    for (; pEnviron[i] != nullptr; ++i)
        if (strncmp(pEnviron[i], kRootVariable, kRootVariableLength) == 0) {
            seen.pEntry = pEnviron[i];
            seen.nIndex = i;
            return seen.pEntry;
        }
    seen.nIndex = i;
    seen.pLast = i > 0 ? pEnviron[i - 1] : nullptr;
    return nullptr;
}

} // namespace kivInternal

const char* kivPhoneRoot() {
    const char* lpszEntry = kivInternal::rootEntry();
    return lpszEntry ? lpszEntry + kRootVariableLength : "";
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
// Who shares the root

namespace kivInternal {

rootSharing currentRootSharing() {
    char szRoot[4096];
    if (!kivHostPathBuf("/", szRoot, sizeof(szRoot)))
        szRoot[0] = '\0';
    return rootSharingAt(szRoot);
}

rootSharing rootSharingAt(const char* lpszHostRoot) {
    rootSharing sharing = {false, static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid()), false, false};
    struct stat st;
    if (textEMPTY(lpszHostRoot) || ::stat(lpszHostRoot, &st) != 0 || !S_ISDIR(st.st_mode))
        return sharing;
    sharing.bKnown = true;
    sharing.nOwner = static_cast<uint32_t>(st.st_uid);
    sharing.nGroup = static_cast<uint32_t>(st.st_gid);
    sharing.bGroup = (st.st_mode & S_IWGRP) != 0;
    sharing.bOthers = (st.st_mode & S_IWOTH) != 0;
    return sharing;
}

unsigned sharedMode(const rootSharing& sharing, unsigned nPrivate) {
    unsigned nOwner = nPrivate & 0700;
    return nOwner | (sharing.bGroup ? nOwner >> 3 : 0) | (sharing.bOthers ? nOwner >> 6 : 0);
}

// Members of a group by the user database, for users whose own group is
// another one. Cached: a sender is asked about once per message. The
// database is asked outside the lock (it may be slow, behind NSS), so a
// child of fork never waits for a lookup of its parent's; one that finds
// the lock taken starts a cache of its own.
namespace {
std::vector<std::pair<uint64_t, bool>>* s_pKnownMembers = new std::vector<std::pair<uint64_t, bool>>;
struct knownMembersTag {
    static void dropped() { s_pKnownMembers = new std::vector<std::pair<uint64_t, bool>>; }
};
kivInternal::forkSafeMutex<knownMembersTag> s_knownMembersLock;
} // namespace

static bool memberByDatabase(uint32_t nUser, uint32_t nGroup) {
    uint64_t nKey = static_cast<uint64_t>(nUser) << 32 | nGroup;
    {
        std::lock_guard<kivInternal::forkSafeMutex<knownMembersTag>> guard(s_knownMembersLock);
        for (const auto& k : *s_pKnownMembers)
            if (k.first == nKey)
                return k.second;
    }
    bool bMember = false;
    struct passwd pw;
    struct passwd* pFound = nullptr;
    std::vector<char> aBuffer(16384);
    if (getpwuid_r(static_cast<uid_t>(nUser), &pw, aBuffer.data(), aBuffer.size(), &pFound) == 0 && pFound) {
        int nGroups = 64;
        std::vector<gid_t> aGroups(static_cast<size_t>(nGroups));
        if (getgrouplist(pw.pw_name, pw.pw_gid, aGroups.data(), &nGroups) < 0 && nGroups > 64) {
            aGroups.resize(static_cast<size_t>(nGroups));
            getgrouplist(pw.pw_name, pw.pw_gid, aGroups.data(), &nGroups);
        }
        for (int i = 0; i < nGroups && i < static_cast<int>(aGroups.size()); ++i)
            bMember = bMember || static_cast<uint32_t>(aGroups[static_cast<size_t>(i)]) == nGroup;
    }
    std::lock_guard<kivInternal::forkSafeMutex<knownMembersTag>> guard(s_knownMembersLock);
    std::vector<std::pair<uint64_t, bool>>& known = *s_pKnownMembers;
    for (const auto& k : known)
        if (k.first == nKey)
            return k.second; // another thread asked meanwhile: one answer for all
    if (known.size() < 256)
        known.push_back(std::make_pair(nKey, bMember));
    return bMember;
}

bool thisProcessSharesRoot(const rootSharing& sharing) {
    uint32_t nMe = static_cast<uint32_t>(geteuid());
    if (nMe == 0)
        return true;
    if (!sharing.bKnown)
        return false;
    if (sharing.bOthers || nMe == sharing.nOwner)
        return true;
    return sharing.bGroup &&
           (static_cast<uint32_t>(getegid()) == sharing.nGroup || memberByDatabase(nMe, sharing.nGroup));
}

bool sharesRoot(const rootSharing& sharing, uint32_t nUser, uint32_t nGroup) {
    if (nUser == static_cast<uint32_t>(geteuid()) || nUser == 0)
        return true;
    if (!sharing.bKnown)
        return false;
    if (sharing.bOthers || nUser == sharing.nOwner)
        return true;
    return sharing.bGroup && (nGroup == sharing.nGroup || memberByDatabase(nUser, sharing.nGroup));
}

void shareCreatedFile(int fd, const rootSharing& sharing, unsigned nPrivate) {
    rootSharing given = sharing;
    // Writable by others: everyone shares it, whatever its group.
    if (sharing.bOthers)
        given.bGroup = true;
    else if (sharing.bGroup && fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(sharing.nGroup)) != 0) {
        kivTrace(2, "cannot give a shared file the root's group %u: %s", static_cast<unsigned>(sharing.nGroup),
                 strerror(errno));
        given.bGroup = false;
    }
    fchmod(fd, static_cast<mode_t>(sharedMode(given, nPrivate)));
}

} // namespace kivInternal
