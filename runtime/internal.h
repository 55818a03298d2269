// Pieces that several runtime files share. Private to the runtime: nothing
// here is exported, and nothing outside runtime/ includes it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "kivBase.h"
#include "_chString.h"

namespace kivInternal {

// --- The tests' fault switches (fault.cpp)

enum faultSeam { faultWrite, faultDevice, faultConnect, faultSend, faultReceive, faultSeams };
// Called before each call of a seam; 0 lets it go ahead, otherwise the
// errno the call must fail with.
int takeFault(faultSeam eSeam);

} // namespace kivInternal

// Called before each write of the file layer.
inline int kivFaultTakeWrite() { return kivInternal::takeFault(kivInternal::faultWrite); }

namespace kivInternal {

// --- Atomic replacement (replace.cpp)

// The file a replacement must land on: a symbolic link is followed.
std::string replacementTarget(const std::string& sHostPath);
// A temporary beside sHostPath: its descriptor, or -1; sTemp gets its path.
// It has nMode when that is not -1, else the mode of the file at sHostPath
// (bFollow: or of a link's target), else 0666 less the umask.
int createTempBeside(const std::string& sHostPath, std::string& sTemp, bool bFollow = true, int nMode = -1);
// Syncs fd, renames sTemp over sHostPath and closes fd. False leaves the old file.
bool commitTemp(int fd, const std::string& sTemp, const std::string& sHostPath);
void discardTemp(int fd, const std::string& sTemp);
// Removes what killed writers of the file at sHostPath left beside it.
void removeStaleTempsOf(const std::string& sHostPath);
// Flushes the folder of sHostPath, so that a rename, link or removal in it
// survives a power cut.
void syncFolderOf(const std::string& sHostPath);

// --- The phone root (root.cpp)

// PHONEBASE_ROOT's entry in the environment ("PHONEBASE_ROOT=..."), null
// when unset. The same pointer means the same root, so callers may keep
// what they derived from it until the pointer changes.
const char* rootEntry();

// --- Who shares a phone root (root.cpp)

// The root folder's owner, group and mode decide who shares the root's
// system-wide block and message queues: its owner, root, the members of
// its group when the folder is group-writable, everyone when it is
// writable by others.
struct rootSharing {
    bool bKnown; // the folder could be read; false: its owner's alone
    uint32_t nOwner;
    uint32_t nGroup;
    bool bGroup;  // group-writable
    bool bOthers; // writable by others
};
// The sharing of the current root's folder (host path of "/").
rootSharing currentRootSharing();
// The same of a root given by its host folder.
rootSharing rootSharingAt(const char* lpszHostRoot);
// nPrivate (an owner-only mode such as 0600 or 0700) widened for the users
// who share the root.
unsigned sharedMode(const rootSharing& sharing, unsigned nPrivate);
// Whether a user (with its effective group, as the kernel reports a
// sender) shares the root.
bool sharesRoot(const rootSharing& sharing, uint32_t nUser, uint32_t nGroup);
// Whether this process shares the root by that rule, as a queue of another
// user of the root judges it.
bool thisProcessSharesRoot(const rootSharing& sharing);
// Gives fd (just created by this process) the root's group and shared mode;
// a group this process cannot give leaves the file to its owner (and to
// others, when the root is writable by others).
void shareCreatedFile(int fd, const rootSharing& sharing, unsigned nPrivate);

// Opens a new file at sTemp, its last six characters made unique
// (replace.cpp); -1 on failure.
int openFreshFile(std::string& sTemp, mode_t nMode);

// --- The root's secret (secret.cpp)

// The secret of the root at a host folder ("" for "/"), made on first use
// by a process that may write the folder: 1 with the key; 0 when the root
// has none and this process may not make one (the plain names serve then);
// -1 when it has one this process may not read (it does not share the root).
int rootSecret(const std::string& sHostRoot, uint64_t aKey[2]);
// SipHash-2-4 of the bytes under the key.
uint64_t keyedHash(const uint64_t aKey[2], const void* pData, size_t nBytes);

// --- Whole files (xml.cpp)

// Configuration and resource documents larger than this are not ours.
const int kMaxDocumentBytes = 32 * 1024 * 1024;

// Reads the file at a phone path into sData, refusing more than nMaxBytes.
// False with nErr set (errno values; EFBIG over the limit, EISDIR for a
// folder) when it cannot be read; sData is then empty. Files whose size is
// not known beforehand (/proc, pipes) read whole too.
bool readWholeFile(const char* lpszPhonePath, std::string& sData, int& nErr,
                   int nMaxBytes = kMaxDocumentBytes);

// --- Paths

// The next component of a '/'-separated path: skips the slashes at p, sets
// lpszStart and returns the component's length (0 at the end), leaving p
// after it.
inline int nextPathPart(const char*& p, const char*& lpszStart) {
    while (*p == '/')
        p++;
    lpszStart = p;
    while (*p && *p != '/')
        p++;
    return (int)(p - lpszStart);
}

// --- Text conversion

// Longest text a conversion produces, with room for the string's header.
const int64_t kMaxTextUnits = INT32_MAX - 64;

// walk(emit) walks the input, calls emit for every output unit and returns
// their count. It runs twice: to count, then to fill a string of exactly
// that size, so the capacity fits whatever the mix of short and long
// characters. An over-long result is reported against lpszFile and empty.
template <typename T, typename Walk>
KIV_StringHelper::chReferenceStringT<T> convertCounted(const char* lpszFile, Walk walk) {
    KIV_StringHelper::chReferenceStringT<T> result;
    int64_t n = walk([](T) {});
    if (n == 0)
        return result;
    if (!kivCHECK(lpszFile, n <= kMaxTextUnits))
        return result;
    T* pOut = result.GetBuffer(static_cast<int>(n));
    if (pOut == NULL)
        return result;
    T* q = pOut;
    walk([&q](T c) { *q++ = c; });
    *q = 0;
    return result;
}

} // namespace kivInternal
