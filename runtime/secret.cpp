// The phone root's secret: 16 random bytes in "<root>/.kivrt-secret", made
// by the first process that may write the root folder and readable by the
// users who share the root (the folder's group and mode, as the block).
// Names in namespaces anyone can write, the system-wide block's in
// /dev/shm and the queues' abstract socket names, are keyed with it, so
// only a user who shares the root can learn or take them first.
#include "forkSafe.h"
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kivInternal {

namespace {

const char* const kSecretName = "/.kivrt-secret";

uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

uint64_t load64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Who may have made the file: this user, root, or a user who shares the root.
bool trusted(const struct stat& st, const rootSharing& sharing) {
    if (st.st_uid == geteuid() || st.st_uid == 0)
        return true;
    return sharing.bKnown && (static_cast<uint32_t>(st.st_uid) == sharing.nOwner || sharing.bOthers ||
                              (sharing.bGroup && static_cast<uint32_t>(st.st_gid) == sharing.nGroup));
}

// A root shared or narrowed after its secret was made (the README's chgrp
// and chmod): its owner, or root, gives the secret the root's group and
// mode now, or the root's group would stay locked out for good.
void followRoot(int fd, const struct stat& st, const rootSharing& sharing) {
    if (!sharing.bKnown || (st.st_uid != geteuid() && geteuid() != 0))
        return;
    rootSharing wanted = sharing;
    wanted.bGroup = sharing.bGroup || sharing.bOthers; // as shareCreatedFile gives it
    if ((st.st_mode & 07777) != sharedMode(wanted, 0600) ||
        (sharing.bGroup && !sharing.bOthers && static_cast<uint32_t>(st.st_gid) != sharing.nGroup))
        shareCreatedFile(fd, sharing, 0600);
}

// Reads the secret; 1 read, 0 missing, -1 unusable (not readable by this
// user, or not a secret of one who shares the root).
int readSecret(const std::string& sPath, const rootSharing& sharing, uint64_t aKey[2]) {
    int fd = open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat st;
    unsigned char aBytes[16];
    bool bOk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 16 && trusted(st, sharing) &&
               pread(fd, aBytes, 16, 0) == 16;
    if (bOk)
        followRoot(fd, st, sharing);
    close(fd);
    if (!bOk) {
        kivTrace(3, "phone root secret %s: not a secret of a user who shares the root (16 bytes)", sPath.c_str());
        return -1;
    }
    aKey[0] = load64(aBytes);
    aKey[1] = load64(aBytes + 8);
    return 1;
}

// Makes the secret whole beside its place and links it there; false when
// the root cannot be written (errno), true also when another process won.
bool makeSecret(const std::string& sPath, const rootSharing& sharing) {
    unsigned char aBytes[16];
    size_t nHave = 0;
    while (nHave < sizeof aBytes) {
        ssize_t n = getrandom(aBytes + nHave, sizeof aBytes - nHave, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        nHave += static_cast<size_t>(n);
    }
    // A cut maker's temporary would stay for good: nobody makes the secret
    // a second time. It is named as one of "kivrt-secret" beside it.
    size_t nSlash = sPath.rfind('/');
    removeStaleTempsOf(sPath.substr(0, nSlash + 1) + sPath.substr(nSlash + 2));
    std::string sTemp = sPath + "." + std::to_string(static_cast<long>(getpid())) + "-XXXXXX";
    int fd = openFreshFile(sTemp, 0600);
    if (fd < 0)
        return false;
    shareCreatedFile(fd, sharing, 0600);
    bool bOk = write(fd, aBytes, sizeof aBytes) == static_cast<ssize_t>(sizeof aBytes) && fsync(fd) == 0;
    // link never replaces: of two first processes one secret wins. The
    // temporary stays locked (not a leftover) until it is gone.
    bOk = bOk && (link(sTemp.c_str(), sPath.c_str()) == 0 || errno == EEXIST);
    int nErr = errno;
    unlink(sTemp.c_str());
    close(fd);
    syncFolderOf(sPath);
    errno = nErr;
    return bOk;
}

struct knownSecret {
    std::string sRoot;
    uint64_t aKey[2];
};

} // namespace

uint64_t keyedHash(const uint64_t aKey[2], const void* pData, size_t nBytes) {
    // SipHash-2-4.
    uint64_t v0 = aKey[0] ^ 0x736f6d6570736575ull, v1 = aKey[1] ^ 0x646f72616e646f6dull;
    uint64_t v2 = aKey[0] ^ 0x6c7967656e657261ull, v3 = aKey[1] ^ 0x7465646279746573ull;
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    size_t nWhole = nBytes - nBytes % 8;
    for (size_t i = 0; i < nWhole; i += 8) {
        uint64_t m = load64(p + i);
        v3 ^= m;
        sipRound(v0, v1, v2, v3);
        sipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t b = static_cast<uint64_t>(nBytes) << 56;
    for (size_t i = nWhole; i < nBytes; ++i)
        b |= static_cast<uint64_t>(p[i]) << (8 * (i - nWhole));
    v3 ^= b;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        sipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

namespace {

// Never freed: asked from destructors of other libraries.
std::vector<knownSecret>* s_pKnown = nullptr;

// Held while the secret is read or made, which can take long (a stuck file
// system, a pipe planted as the secret): a child forked meanwhile forgets
// the secrets it knew, the half-changed list left as it is.
struct knownTag {
    static void dropped() { s_pKnown = new std::vector<knownSecret>; }
};
kivInternal::forkSafeMutex<knownTag> s_knownLock;

} // namespace

int rootSecret(const std::string& sHostRoot, uint64_t aKey[2]) {
    std::string sRoot = sHostRoot.empty() ? "/" : sHostRoot;
    std::lock_guard<kivInternal::forkSafeMutex<knownTag>> guard(s_knownLock);
    if (s_pKnown == nullptr)
        s_pKnown = new std::vector<knownSecret>;
    std::vector<knownSecret>& s_known = *s_pKnown;
    for (const knownSecret& k : s_known)
        if (k.sRoot == sRoot) {
            aKey[0] = k.aKey[0];
            aKey[1] = k.aKey[1];
            return 1;
        }
    std::string sPath = (sRoot == "/" ? std::string() : sRoot) + kSecretName;
    rootSharing sharing = rootSharingAt(sRoot.c_str());
    int nRead = readSecret(sPath, sharing, aKey);
    if (nRead == 0) {
        // Nobody made it yet: a process that may not write the root (or a
        // root on a read-only file system) goes without.
        if (!makeSecret(sPath, sharing))
            return 0;
        nRead = readSecret(sPath, sharing, aKey);
    }
    if (nRead != 1)
        return -1; // not kept: it may be made readable or mended later
    s_known.push_back({sRoot, {aKey[0], aKey[1]}});
    return 1;
}

} // namespace kivInternal
