// The system-wide block and its locks.
//
//   - layout of the block (fixed-width fields, offsets only: processes map
//     it at different addresses)
//   - robust lock helpers (owner death -> pthread_mutex_consistent)
//   - opening, creating and initialising the block, one mapping per root
//   - chCriticalSection, chMutex, chTempMutex
//   - chNamedObjectManager
//   - accumulators
//   - object roles (open-file-description locks on the block's file)
//
// Every table is crash-consistent: an entry is written in full before the
// count that publishes it grows, so a process killed half-way through an
// update (the lock then passes to the next locker) leaves at worst an unused
// slot or a few unused bytes of object space.
#include "kivShare.h"
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

static const char* const kSource = "share";

// ---------------------------------------------------------------------------
// Layout

namespace {

const int kNameBytes = chNamedObjectManager::MAX_NAME_LENGTH + 1;

// Room for a pthread mutex on every target (24 bytes on 32-bit ARM, 40 on
// x86-64); the block is only ever shared between processes of one ABI.
struct alignas(8) MutexSlot {
    uint8_t aStorage[64];
};
static_assert(sizeof(pthread_mutex_t) <= sizeof(MutexSlot), "pthread mutex fits its slot");

struct ObjectEntry {
    char szName[kNameBytes];
    uint32_t nOffset; // from the start of the object space
    uint32_t nSize;
};
static_assert(sizeof(ObjectEntry) == 40, "object entry layout");

struct MutexEntry {
    char szName[kNameBytes];
    MutexSlot mutex;
};
static_assert(sizeof(MutexEntry) == 96, "mutex entry layout");

struct AccEntry {
    char szName[kNameBytes];
    int32_t nValue; // stepped with atomics, without the global lock
    int32_t nLow;
    int32_t nHigh;
    uint32_t nReserved;
};
static_assert(sizeof(AccEntry) == 48, "accumulator entry layout");

struct Block {
    kivShareBlockHead head;
    uint32_t nObjectCount;  // published entries of aObjects
    uint32_t nObjectTop;    // bytes of aObjectSpace handed out
    uint32_t nMutexCount;
    uint32_t nAccCount;
    uint32_t aReserved[8];
    MutexSlot globalMutex;
    ObjectEntry aObjects[chNamedObjectManager::MAX_OBJECTS];
    MutexEntry aMutexes[chNamedObjectManager::MAX_MUTEXES];
    AccEntry aAccs[chNamedObjectManager::MAX_ACCUMULATORS];
    alignas(8) uint8_t aObjectSpace[chNamedObjectManager::OBJECT_SPACE];
    alignas(8) uint8_t aPool[chNamedObjectManager::SHARE_POOL_SIZE];
};
static_assert(offsetof(Block, globalMutex) == 64, "block layout");
static_assert(offsetof(Block, aObjectSpace) % 8 == 0, "objects are 8-byte aligned");

const uint32_t kBlockSize = (sizeof(Block) + 4095u) & ~4095u;

inline pthread_mutex_t* asMutex(MutexSlot& slot) {
    return reinterpret_cast<pthread_mutex_t*>(slot.aStorage);
}

inline uint32_t loadAcquire(const uint32_t& n) { return __atomic_load_n(&n, __ATOMIC_ACQUIRE); }
inline void storeRelease(uint32_t& n, uint32_t v) { __atomic_store_n(&n, v, __ATOMIC_RELEASE); }

// A count read from the block, never trusted past its table.
inline uint32_t publishedCount(const uint32_t& n, uint32_t nMax) {
    uint32_t v = loadAcquire(n);
    return v > nMax ? nMax : v;
}

void reportV(bool bWarning, int nLine, const char* lpszFormat, va_list args) __attribute__((format(printf, 3, 0)));
void reportV(bool bWarning, int nLine, const char* lpszFormat, va_list args) {
    char szText[1024];
    vsnprintf(szText, sizeof szText, lpszFormat, args);
    if (bWarning)
        kivWarningMessage(false, kSource, nLine, szText);
    else
        kivErrorMessage(false, kSource, nLine, szText);
}

void reportError(int nLine, const char* lpszFormat, ...) __attribute__((format(printf, 2, 3)));
void reportError(int nLine, const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    reportV(false, nLine, lpszFormat, args);
    va_end(args);
}

void reportWarning(int nLine, const char* lpszFormat, ...) __attribute__((format(printf, 2, 3)));
void reportWarning(int nLine, const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    reportV(true, nLine, lpszFormat, args);
    va_end(args);
}

// Names are 1 to 31 bytes; an over-long name is reported, never cut.
bool checkName(const char* lpszName, const char* lpszWhat) {
    if (textEMPTY(lpszName)) {
        reportError(__LINE__, "%s name is empty", lpszWhat);
        return false;
    }
    if (strnlen(lpszName, kNameBytes) >= static_cast<size_t>(kNameBytes)) {
        reportError(__LINE__, "%s name longer than %d characters: %.64s", lpszWhat,
                    chNamedObjectManager::MAX_NAME_LENGTH, lpszName);
        return false;
    }
    return true;
}

inline bool sameName(const char (&szStored)[kNameBytes], const char* lpszName) {
    return strncmp(szStored, lpszName, kNameBytes) == 0;
}

// The entry of that name among the published ones of a table, or null.
template <typename Entry>
Entry* findByName(Entry* aTable, const uint32_t& nCount, int nMax, const char* lpszName) {
    uint32_t n = publishedCount(nCount, static_cast<uint32_t>(nMax));
    for (uint32_t i = 0; i < n; ++i)
        if (sameName(aTable[i].szName, lpszName))
            return &aTable[i];
    return nullptr;
}

inline void storeName(char (&szStored)[kNameBytes], const char* lpszName) {
    memset(szStored, 0, kNameBytes);
    memcpy(szStored, lpszName, strlen(lpszName)); // checked: below kNameBytes
}

// ---------------------------------------------------------------------------
// Robust locks

bool initSharedMutex(pthread_mutex_t* pMutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int nErr = pthread_mutex_init(pMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return nErr == 0;
}

// Locks a robust mutex. When the holder died, the lock is ours now: mark it
// consistent (the structures it guards are crash-consistent) and say so.
// Reports name the lock as lpszKind followed by lpszName.
bool lockRobust(pthread_mutex_t* pMutex, int nTimeoutMs, const char* lpszKind, const char* lpszName) {
    int nErr;
    if (nTimeoutMs < 0) {
        nErr = pthread_mutex_lock(pMutex);
    } else if (nTimeoutMs == 0) {
        nErr = pthread_mutex_trylock(pMutex);
    } else {
        struct timespec deadline;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30)) && !defined(__SANITIZE_THREAD__)
        // A monotonic deadline: setting the clock must not stretch a wait.
        // (ThreadSanitizer knows only timedlock: it would miss the lock.)
        clock_gettime(CLOCK_MONOTONIC, &deadline);
#else
        clock_gettime(CLOCK_REALTIME, &deadline);
#endif
        deadline.tv_sec += nTimeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(nTimeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30)) && !defined(__SANITIZE_THREAD__)
        nErr = pthread_mutex_clocklock(pMutex, CLOCK_MONOTONIC, &deadline);
#else
        nErr = pthread_mutex_timedlock(pMutex, &deadline);
#endif
    }
    if (nErr == 0)
        return true;
    if (nErr == EOWNERDEAD) {
        pthread_mutex_consistent(pMutex);
        reportWarning(__LINE__, "%s%.31s: its holder died; lock recovered", lpszKind, lpszName);
        return true;
    }
    if (nErr == ETIMEDOUT || nErr == EBUSY)
        return false;
    reportError(__LINE__, "%s%.31s: lock failed: %s", lpszKind, lpszName, strerror(nErr));
    return false;
}

void unlockRobust(pthread_mutex_t* pMutex, const char* lpszKind, const char* lpszName) {
    int nErr = pthread_mutex_unlock(pMutex);
    if (nErr != 0)
        reportError(__LINE__, "%s%.31s: unlock failed: %s", lpszKind, lpszName, strerror(nErr));
}

const char kGlobalLockName[] = "global named-object lock";
const char kNamedMutex[] = "named mutex ";

// Holds a block's global lock for a scope; bLocked false when it failed.
struct GlobalGuard {
    explicit GlobalGuard(Block* pBlock)
        : m_pBlock(pBlock), bLocked(lockRobust(asMutex(pBlock->globalMutex), -1, "", kGlobalLockName)) {}
    ~GlobalGuard() {
        if (bLocked)
            unlockRobust(asMutex(m_pBlock->globalMutex), "", kGlobalLockName);
    }
    GlobalGuard(const GlobalGuard&) = delete;
    GlobalGuard& operator=(const GlobalGuard&) = delete;
    Block* m_pBlock;
    bool bLocked;
};

// ---------------------------------------------------------------------------
// Block name

uint64_t fnv1a64(const char* p) {
    uint64_t h = 0xcbf29ce484222325ull; // FNV-1a offset basis and prime
    for (; *p; ++p) {
        h ^= static_cast<uint8_t>(*p);
        h *= 0x100000001b3ull;
    }
    return h;
}

// The root's canonical path, so two spellings of one folder meet; a root
// that does not exist (yet, or any more) keeps its text without trailing
// slashes.
std::string canonicalRoot(const char* lpszRoot) {
    if (textEMPTY(lpszRoot))
        return std::string();
    if (char* lpszReal = realpath(lpszRoot, NULL)) {
        std::string s(lpszReal);
        free(lpszReal);
        return s;
    }
    std::string s(lpszRoot);
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string blockNameOf(const char* lpszRoot) {
    char szName[64];
    // The word size is part of the name: a 32-bit and a 64-bit process lay
    // out the block's mutexes differently, so they must never share one.
    // No user id: every user of the root shares its block. Keyed with the
    // root's secret, so nobody outside the root can take the name first;
    // a root that has none (nobody who may write it made one) keeps the
    // plain name.
    // Empty when the root has a secret this process may not read.
    std::string sRoot = canonicalRoot(lpszRoot);
    uint64_t aKey[2];
    int nSecret = kivInternal::rootSecret(sRoot, aKey);
    if (nSecret < 0)
        return std::string();
    uint64_t nName = nSecret > 0 ? kivInternal::keyedHash(aKey, "system-wide block", strlen("system-wide block"))
                                 : fnv1a64(sRoot.c_str());
    snprintf(szName, sizeof szName, "/kivrt-%u-%016llx", static_cast<unsigned>(sizeof(void*) * 8),
             static_cast<unsigned long long>(nName));
    return szName;
}

// ---------------------------------------------------------------------------
// Opening and initialising

bool processAlive(uint32_t nPid) {
    if (nPid == 0 || nPid > static_cast<uint32_t>(INT_MAX))
        return false;
    return kill(static_cast<pid_t>(nPid), 0) == 0 || errno == EPERM;
}

// Formats a zero-filled (or half-initialised) block. Only the process whose
// pid is in nInitState runs this.
void initialiseBlock(Block* pBlock) {
    // A predecessor may have died half-way: start again from zeros.
    memset(reinterpret_cast<uint8_t*>(pBlock) + sizeof(kivShareBlockHead), 0,
           kBlockSize - sizeof(kivShareBlockHead));
    initSharedMutex(asMutex(pBlock->globalMutex));
    baseSharePoolAlloc::init_pool(pBlock->aPool, chNamedObjectManager::SHARE_POOL_SIZE);
    pBlock->head.nMagic = KIV_SHARE_MAGIC;
    pBlock->head.nVersion = KIV_SHARE_VERSION;
    pBlock->head.nBlockSize = kBlockSize;
    storeRelease(pBlock->head.nInitState, KIV_SHARE_READY);
}

// Reports why a block that is there cannot be used.
void reportForeignBlock(const std::string& sName, const kivShareBlockHead& head, uint32_t nFileSize) {
    if (head.nMagic != KIV_SHARE_MAGIC)
        reportError(__LINE__, "shared block %s: not a block of this runtime (magic %08x, %u bytes)",
                    sName.c_str(), head.nMagic, nFileSize);
    else if (head.nVersion != KIV_SHARE_VERSION)
        reportError(__LINE__,
                    "shared block %s: layout version %u (%u bytes), this runtime needs version %u (%u "
                    "bytes); remove the block to start afresh",
                    sName.c_str(), head.nVersion, nFileSize, KIV_SHARE_VERSION, kBlockSize);
    else
        reportError(__LINE__, "shared block %s: damaged (%u bytes, %u recorded, %u needed)", sName.c_str(),
                    nFileSize, head.nBlockSize, kBlockSize);
}

// Waits for the creator to finish; takes over when it died half-way.
bool waitUntilReady(Block* pBlock, const std::string& sName) {
    const int kWaitMs = 5000;
    for (int nWaited = 0;; ++nWaited) {
        uint32_t nState = loadAcquire(pBlock->head.nInitState);
        if (nState == KIV_SHARE_READY)
            return true;
        uint32_t nMine = static_cast<uint32_t>(getpid());
        if (nState == 0 || !processAlive(nState)) {
            if (__atomic_compare_exchange_n(&pBlock->head.nInitState, &nState, nMine, false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                initialiseBlock(pBlock);
                return true;
            }
            continue; // someone else took it; look again
        }
        if (nWaited >= kWaitMs) {
            reportError(__LINE__, "shared block %s: process %u did not finish creating it",
                        sName.c_str(), nState);
            return false;
        }
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }
}

// Recovery of a dead holder's lock rests on the kernel's robust futex list;
// qemu-user, for one, does not provide it. Said once per process.
void warnWithoutRobustLocks() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        void* pHead = NULL;
        size_t nLength = 0;
        if (syscall(SYS_get_robust_list, 0, &pHead, &nLength) != 0 && errno == ENOSYS)
            kivTrace(3, "no robust locks on this system: a process that dies holding a shared lock "
                        "keeps it");
    });
}

// Opens the named block, creating it when missing. Null, reported, when it
// cannot be used. The mapping is never undone: pointers into it are handed
// out for the life of the process.
// A block that another user made is trusted when that user shares the
// root: root, the root folder's owner, anyone when the folder is writable
// by others, or a member of the folder's group, which the block's group
// shows (only a member can give a file that group).
bool trustedCreator(const struct stat& st, const kivInternal::rootSharing& sharing) {
    if (st.st_uid == geteuid() || st.st_uid == 0)
        return true;
    if (!sharing.bKnown)
        return false;
    return static_cast<uint32_t>(st.st_uid) == sharing.nOwner || sharing.bOthers ||
           (sharing.bGroup && static_cast<uint32_t>(st.st_gid) == sharing.nGroup);
}

// Opens the block, or creates it with the root folder's group and shared
// mode. -1 (errno set) when it cannot be had.
int openOrCreate(const std::string& sName, const kivInternal::rootSharing& sharing) {
    for (int nAttempt = 0; nAttempt < 100; ++nAttempt) {
        int fd = shm_open(sName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            kivInternal::shareCreatedFile(fd, sharing, 0600);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = shm_open(sName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd >= 0)
            return fd;
        // EACCES: its creator may not have given it the root's mode yet;
        // ENOENT: removed in between, so create it.
        if (errno != EACCES && errno != ENOENT)
            return -1;
        if (errno == EACCES) {
            struct timespec ms = {0, 2000000};
            nanosleep(&ms, NULL);
        }
    }
    errno = EACCES;
    return -1;
}

// Set once a refusal of a block was reported (see blockIsOpen).
std::atomic<bool> s_bRefusalSaid{false};

// Who shares a root by its folder's owner, group and mode, in words.
std::string sharingRule(const kivInternal::rootSharing& sharing) {
    if (!sharing.bKnown)
        return "its folder cannot be read: only this user shares it";
    char szRule[192];
    const char* lpszWho = sharing.bOthers ? "everyone shares it"
                          : sharing.bGroup ? "its owner, root and the members of its group share it"
                                           : "only its owner and root share it";
    snprintf(szRule, sizeof szRule, "owner %u, group %u, %s: %s", static_cast<unsigned>(sharing.nOwner),
             static_cast<unsigned>(sharing.nGroup),
             sharing.bOthers ? "writable by others" : sharing.bGroup ? "writable by its group" : "writable by its owner",
             lpszWho);
    return szRule;
}

// A refusal is said once per block name and text: every call that finds
// the block unusable would say it again otherwise. The caller holds
// the mappings' lock.
void reportOnce(const std::string& sName, const char* lpszFormat, ...) __attribute__((format(printf, 2, 3)));
// Never freed; a child of fork that finds the mappings' lock taken starts
// a new one (another thread may have been adding to it).
std::vector<std::string>* s_pSaid = new std::vector<std::string>;

void reportOnce(const std::string& sName, const char* lpszFormat, ...) {
    std::vector<std::string>& s_said = *s_pSaid;
    char szText[1024];
    va_list args;
    va_start(args, lpszFormat);
    vsnprintf(szText, sizeof szText, lpszFormat, args);
    va_end(args);
    std::string sKey = sName + '\n' + szText;
    for (const std::string& s : s_said)
        if (s == sKey)
            return;
    s_said.push_back(sKey);
    s_bRefusalSaid.store(true, std::memory_order_relaxed);
    reportError(__LINE__, "%s", szText);
}

Block* openBlock(const std::string& sName) {
    kivInternal::rootSharing sharing = kivInternal::currentRootSharing();
    if (sName.empty()) {
        std::string sRoot = canonicalRoot(kivPhoneRoot());
        reportOnce(sRoot, "shared block of the phone root %s: this user (%u) may not read the root's secret %s/.kivrt-secret, "
                          "so does not share the root (%s)",
                   sRoot.c_str(), static_cast<unsigned>(geteuid()), sRoot.c_str(), sharingRule(sharing).c_str());
        return NULL;
    }
    int fd = openOrCreate(sName, sharing);
    if (fd < 0) {
        int nErr = errno;
        reportOnce(sName, "shared block %s: cannot open: %s (the phone root %s: %s)", sName.c_str(), strerror(nErr),
                   canonicalRoot(kivPhoneRoot()).c_str(), sharingRule(sharing).c_str());
        return NULL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        reportError(__LINE__, "shared block %s: cannot open: %s", sName.c_str(), strerror(errno));
        close(fd);
        return NULL;
    }
    // Another user's object under our name is trusted only when that user
    // shares the root.
    if (!trustedCreator(st, sharing)) {
        reportOnce(sName, "shared block %s: belongs to user %u, who does not share the phone root %s (%s)",
                   sName.c_str(), static_cast<unsigned>(st.st_uid), canonicalRoot(kivPhoneRoot()).c_str(),
                   sharingRule(sharing).c_str());
        close(fd);
        return NULL;
    }
    if (st.st_size == 0) {
        // New: the first process sizes it (zero-filled). Two first processes
        // both setting the same size is harmless.
        if (ftruncate(fd, kBlockSize) != 0) {
            reportError(__LINE__, "shared block %s: cannot size it: %s", sName.c_str(), strerror(errno));
            close(fd);
            return NULL;
        }
    } else if (st.st_size != static_cast<off_t>(kBlockSize)) {
        kivShareBlockHead head;
        memset(&head, 0, sizeof head);
        if (pread(fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
            memset(&head, 0, sizeof head);
        reportForeignBlock(sName, head, static_cast<uint32_t>(st.st_size));
        close(fd);
        return NULL;
    }
    void* p = mmap(NULL, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        reportError(__LINE__, "shared block %s: cannot map it: %s", sName.c_str(), strerror(errno));
        return NULL;
    }
    warnWithoutRobustLocks();
    Block* pBlock = static_cast<Block*>(p);
    bool bUsable = waitUntilReady(pBlock, sName);
    if (bUsable && (pBlock->head.nMagic != KIV_SHARE_MAGIC || pBlock->head.nVersion != KIV_SHARE_VERSION ||
                    pBlock->head.nBlockSize != kBlockSize)) {
        reportForeignBlock(sName, pBlock->head, kBlockSize);
        bUsable = false;
    }
    if (!bUsable) {
        munmap(p, kBlockSize); // nothing was handed out yet
        return NULL;
    }
    return pBlock;
}

} // namespace

// ---------------------------------------------------------------------------
// One mapping per root. Mappings are kept for the life of the process; each
// thread remembers the one it used last with the environment entry of the
// root it was found for, so the common case, the same root again, costs a
// few pointer compares.

// Names of objects already found, so a read of a known object takes no lock
// and no walk of the table: entries are published whole and never change
// or move, and a removed block comes back as a new mapping with an empty
// index. Slots are claimed with a compare-and-swap and never freed.
struct objectIndex {
    enum { SLOTS = 1024 }; // a power of two above MAX_OBJECTS
    std::atomic<uint32_t> aSlots[SLOTS]; // entry index + 1, 0 when free
    objectIndex() {
        for (auto& slot : aSlots)
            slot.store(0, std::memory_order_relaxed);
    }
};
static_assert(objectIndex::SLOTS >= 2 * chNamedObjectManager::MAX_OBJECTS, "index keeps free slots");

struct kivShareMapping {
    std::string sRoot;  // the root's text as kivPhoneRoot() gave it
    std::string sName;  // shared-memory name
    Block* pBlock;
    std::atomic<bool> bRemoved; // its name was unlinked: no longer found by root
    chNamedObjectManager manager;
    objectIndex index;
    std::atomic<int> nProbeFd; // a description of the block's file for role probes, -1 until opened
    kivShareMapping* pNext;    // the one mapped before it
    kivShareMapping(const std::string& root, const std::string& name, Block* p)
        : sRoot(root), sName(name), pBlock(p), bRemoved(false), manager(p, &index), nProbeFd(-1), pNext(nullptr) {}
    static chNamedObjectManager& NoBlockManager() {
        static chNamedObjectManager s_manager(NULL, NULL);
        return s_manager;
    }
};

namespace {

// The mappings, newest first. Owned, never freed (not even at exit: other
// libraries' destructors may still take the global lock). A mapping is
// whole before it is linked in, so the list is whole at every instant, also
// in a child forked while a thread mapped a root: the child then takes a
// lock of its own instead of waiting for good on one its parent's thread
// held. Nothing is taken around fork, so no order with other libraries'
// fork handlers can deadlock.
std::atomic<kivShareMapping*> s_pFirstMapping{nullptr};
std::mutex* s_pMappingsLock = new std::mutex;

void mappingsInChild() {
    if (s_pMappingsLock->try_lock()) {
        s_pMappingsLock->unlock();
    } else {
        s_pMappingsLock = new std::mutex;
        s_pSaid = new std::vector<std::string>;
    }
}
[[maybe_unused]] const int s_nMappingsAtFork = pthread_atfork(nullptr, nullptr, mappingsInChild);

struct eachMapping {
    struct iterator {
        kivShareMapping* p;
        kivShareMapping* operator*() const { return p; }
        iterator& operator++() {
            p = p->pNext;
            return *this;
        }
        bool operator!=(const iterator& other) const { return p != other.p; }
    };
    iterator begin() const { return {s_pFirstMapping.load(std::memory_order_acquire)}; }
    iterator end() const { return {nullptr}; }
};

struct threadMapping {
    const char* pRootEntry;
    kivShareMapping* pMapping;
};
__thread threadMapping t_mapping __attribute__((tls_model("initial-exec")));

kivShareMapping* findOrMapRoot(const char* lpszRoot) {
    std::lock_guard<std::mutex> guard(*s_pMappingsLock);
    for (kivShareMapping* m : eachMapping())
        if (!m->bRemoved && m->sRoot == lpszRoot)
            return m;
    std::string sName = blockNameOf(lpszRoot);
    Block* pBlock = nullptr;
    for (kivShareMapping* m : eachMapping())
        if (!m->bRemoved && m->sName == sName) {
            pBlock = m->pBlock; // another spelling of a root already mapped
            break;
        }
    if (!pBlock)
        pBlock = openBlock(sName);
    if (!pBlock)
        return nullptr;
    kivShareMapping* pFound = new kivShareMapping(lpszRoot, sName, pBlock);
    pFound->pNext = s_pFirstMapping.load(std::memory_order_relaxed);
    s_pFirstMapping.store(pFound, std::memory_order_release);
    return pFound;
}

// The current root's mapping, or null (reported) when its block is unusable.
kivShareMapping* currentMapping() {
    const char* pEntry = kivInternal::rootEntry();
    threadMapping& seen = t_mapping;
    kivShareMapping* m = seen.pMapping;
    if (m != nullptr && seen.pRootEntry == pEntry && !m->bRemoved.load(std::memory_order_acquire))
        return m;
    m = findOrMapRoot(kivPhoneRoot());
    seen.pRootEntry = pEntry;
    seen.pMapping = m;
    return m;
}

Block* currentBlock() {
    kivShareMapping* m = currentMapping();
    return m ? m->pBlock : nullptr;
}

} // namespace

bool kivShareBlockName(char* lpszName, int nSize) {
    if (lpszName == NULL || nSize < 1)
        return false;
    std::string sName = blockNameOf(kivPhoneRoot());
    if (sName.empty() || static_cast<int>(sName.size()) >= nSize) {
        lpszName[0] = '\0';
        return false;
    }
    memcpy(lpszName, sName.c_str(), sName.size() + 1);
    return true;
}

bool kivShareRemoveBlock() {
    const char* lpszRoot = kivPhoneRoot();
    if (lpszRoot == NULL)
        lpszRoot = "";
    std::lock_guard<std::mutex> guard(*s_pMappingsLock);
    // The name this process mapped the root under, even when the root folder
    // has gone since (its canonical path can no longer be worked out).
    std::string sName;
    for (kivShareMapping* m : eachMapping())
        if (!m->bRemoved && m->sRoot == lpszRoot)
            sName = m->sName;
    if (sName.empty())
        sName = blockNameOf(lpszRoot);
    if (sName.empty())
        return false; // a root this process does not share
    for (kivShareMapping* m : eachMapping())
        if (m->sName == sName) {
            m->bRemoved.store(true, std::memory_order_release);
            int fd = m->nProbeFd.exchange(-1);
            if (fd >= 0)
                close(fd); // its roles are the old block's
        }
    if (shm_unlink(sName.c_str()) == 0)
        return true;
    if (errno != ENOENT)
        reportError(__LINE__, "shared block %s: cannot remove it: %s", sName.c_str(), strerror(errno));
    return false;
}

// ---------------------------------------------------------------------------
// chCriticalSection

static_assert(sizeof(pthread_mutex_t) <= 48, "pthread mutex fits chCriticalSection");

chCriticalSection::chCriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(m_aStorage), &attr);
    pthread_mutexattr_destroy(&attr);
}

chCriticalSection::~chCriticalSection() {
    pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(m_aStorage));
}

void chCriticalSection::Lock() {
    pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(m_aStorage));
}

void chCriticalSection::Unlock() {
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(m_aStorage));
}

// ---------------------------------------------------------------------------
// chMutex

chMutex::chMutex() : m_pBlock(NULL), m_nSlot(SLOT_GLOBAL) {}

chMutex::~chMutex() { CloseMutex(); }

bool chMutex::OpenMutex(const char* lpszName) {
    // Even one that stood for the global lock: a failed open must not leave
    // it locking something else.
    m_pBlock = NULL;
    m_nSlot = SLOT_CLOSED;
    if (!checkName(lpszName, "mutex"))
        return false;
    Block* pBlock = currentBlock();
    if (!pBlock)
        return false;
    GlobalGuard guard(pBlock);
    if (!guard.bLocked)
        return false;
    if (MutexEntry* pFound =
            findByName(pBlock->aMutexes, pBlock->nMutexCount, chNamedObjectManager::MAX_MUTEXES, lpszName)) {
        m_pBlock = pBlock;
        m_nSlot = static_cast<int>(pFound - pBlock->aMutexes);
        return true;
    }
    uint32_t nCount = publishedCount(pBlock->nMutexCount, chNamedObjectManager::MAX_MUTEXES);
    if (nCount >= static_cast<uint32_t>(chNamedObjectManager::MAX_MUTEXES)) {
        reportError(__LINE__, "named mutex table full (%d mutexes): %s", chNamedObjectManager::MAX_MUTEXES,
                    lpszName);
        return false;
    }
    MutexEntry& entry = pBlock->aMutexes[nCount];
    if (!initSharedMutex(asMutex(entry.mutex))) {
        reportError(__LINE__, "named mutex %s: cannot create it", lpszName);
        return false;
    }
    storeName(entry.szName, lpszName);
    storeRelease(pBlock->nMutexCount, nCount + 1);
    m_pBlock = pBlock;
    m_nSlot = static_cast<int>(nCount);
    return true;
}

namespace {

// The blocks whose global lock this thread took through a global chMutex,
// innermost last, so Unlock releases the block that was locked even when
// PHONEBASE_ROOT changed in between (unlocking the new root's block would
// fail and leave the old one held for good). Plain data: no constructor
// runs on a thread's first use.
struct HeldGlobalLocks {
    enum { MAX_BLOCKS = 8 };
    Block* aBlocks[MAX_BLOCKS];
    int aDepth[MAX_BLOCKS];
    int nCount;
};
__thread HeldGlobalLocks t_held __attribute__((tls_model("initial-exec")));

} // namespace

bool chMutex::Lock(int nTimeoutMs) {
    if (m_nSlot == SLOT_GLOBAL) {
        Block* pBlock = currentBlock();
        if (!pBlock || !lockRobust(asMutex(pBlock->globalMutex), nTimeoutMs, "", kGlobalLockName))
            return false;
        HeldGlobalLocks& held = t_held;
        if (held.nCount > 0 && held.aBlocks[held.nCount - 1] == pBlock) {
            ++held.aDepth[held.nCount - 1];
        } else if (held.nCount < HeldGlobalLocks::MAX_BLOCKS) {
            held.aBlocks[held.nCount] = pBlock;
            held.aDepth[held.nCount] = 1;
            ++held.nCount;
        } else {
            unlockRobust(asMutex(pBlock->globalMutex), "", kGlobalLockName);
            reportError(__LINE__, "%s: held for %d roots at once by this thread", kGlobalLockName,
                        static_cast<int>(HeldGlobalLocks::MAX_BLOCKS));
            return false;
        }
        return true;
    }
    if (!kivCHECK_TEXT(kSource, m_nSlot >= 0, "chMutex is open"))
        return false;
    MutexEntry& entry = static_cast<Block*>(m_pBlock)->aMutexes[m_nSlot];
    return lockRobust(asMutex(entry.mutex), nTimeoutMs, kNamedMutex, entry.szName);
}

void chMutex::Unlock() {
    if (m_nSlot == SLOT_GLOBAL) {
        HeldGlobalLocks& held = t_held;
        Block* pBlock = NULL;
        if (held.nCount > 0) {
            pBlock = held.aBlocks[held.nCount - 1];
            if (--held.aDepth[held.nCount - 1] == 0)
                --held.nCount;
        } else {
            pBlock = currentBlock(); // not held: the unlock reports it
        }
        if (pBlock)
            unlockRobust(asMutex(pBlock->globalMutex), "", kGlobalLockName);
        return;
    }
    if (!kivCHECK_TEXT(kSource, m_nSlot >= 0, "chMutex is open"))
        return;
    MutexEntry& entry = static_cast<Block*>(m_pBlock)->aMutexes[m_nSlot];
    unlockRobust(asMutex(entry.mutex), kNamedMutex, entry.szName);
}

void chMutex::CloseMutex() {
    if (m_nSlot == SLOT_GLOBAL)
        return; // the global lock is never closed
    m_pBlock = NULL;
    m_nSlot = SLOT_CLOSED;
}

// ---------------------------------------------------------------------------
// chTempMutex

chTempMutex::chTempMutex(const char* lpszName) : m_bLocked(false) {
    if (m_mutex.OpenMutex(lpszName))
        m_bLocked = m_mutex.Lock(-1);
}

chTempMutex::~chTempMutex() {
    Unlock();
    m_mutex.CloseMutex();
}

void chTempMutex::Unlock() {
    if (m_bLocked) {
        m_mutex.Unlock();
        m_bLocked = false;
    }
}

// ---------------------------------------------------------------------------
// chNamedObjectManager

chNamedObjectManager& chNamedObjectManager::GetSystemManager() {
    kivShareMapping* m = currentMapping();
    return m ? m->manager : kivShareMapping::NoBlockManager();
}

chMutex& chNamedObjectManager::GetGlobalMutex() {
    static chMutex s_global; // stands for the current root's global lock
    return s_global;
}

namespace {

// The entry of that name among the published ones, or null. Under the lock.
ObjectEntry* findObject(Block* pBlock, const char* lpszName) {
    return findByName(pBlock->aObjects, pBlock->nObjectCount, chNamedObjectManager::MAX_OBJECTS, lpszName);
}

// A name's slot in the index, from all its bytes, each 8-byte word mixed
// into every bit (names that share a prefix or a suffix, such as
// "object0".."object249", spread over the whole index), and its length up
// to kNameBytes, which no valid name reaches.
inline uint32_t nameHash(const char* lpszName, size_t* pnLength = nullptr) {
    size_t n = strnlen(lpszName, kNameBytes);
    uint64_t h = (n + 1) * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t nWord;
        memcpy(&nWord, lpszName + i, 8);
        h = (h ^ nWord) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    if (i < n) {
        // The last bytes: the name's last 8 when it has them (overlapping
        // the word before), else a short word; never a read past its end.
        uint64_t nWord = 0;
        if (n >= 8)
            memcpy(&nWord, lpszName + n - 8, 8);
        else
            for (size_t k = 0; k < n; ++k)
                nWord |= static_cast<uint64_t>(static_cast<unsigned char>(lpszName[k])) << (8 * k);
        h = (h ^ nWord) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    if (pnLength)
        *pnLength = n;
    return static_cast<uint32_t>(h);
}

// An entry's name field against a name of n bytes and its NUL, a word at a
// time: names are short, and a call to memcmp costs as much as the compare.
inline bool sameName(const char* szEntry, const char* lpszName, size_t n) {
    size_t nBytes = n + 1;
    if (nBytes < 8)
        return memcmp(szEntry, lpszName, nBytes) == 0;
    uint64_t a, b;
    for (size_t i = 0; i + 8 <= nBytes; i += 8) {
        memcpy(&a, szEntry + i, 8);
        memcpy(&b, lpszName + i, 8);
        if (a != b)
            return false;
    }
    // The last 8 bytes, overlapping the words before.
    memcpy(&a, szEntry + nBytes - 8, 8);
    memcpy(&b, lpszName + nBytes - 8, 8);
    return a == b;
}

// The entry of a name this process has found before, without the lock;
// nLength is the name's checked length.
ObjectEntry* indexedObject(Block* pBlock, objectIndex* pIndex, const char* lpszName, size_t nLength,
                           uint32_t nHash) {
    if (pIndex == nullptr)
        return nullptr;
    for (uint32_t i = nHash;; ++i) {
        uint32_t v = pIndex->aSlots[i & (objectIndex::SLOTS - 1)].load(std::memory_order_acquire);
        if (v == 0 || v > static_cast<uint32_t>(chNamedObjectManager::MAX_OBJECTS))
            return nullptr;
        ObjectEntry& entry = pBlock->aObjects[v - 1];
        if (sameName(entry.szName, lpszName, nLength))
            return &entry;
    }
}

void indexObject(Block* pBlock, objectIndex* pIndex, const ObjectEntry* pEntry, uint32_t nHash) {
    if (pIndex == nullptr)
        return;
    uint32_t nWanted = static_cast<uint32_t>(pEntry - pBlock->aObjects) + 1;
    for (uint32_t i = nHash;; ++i) {
        std::atomic<uint32_t>& slot = pIndex->aSlots[i & (objectIndex::SLOTS - 1)];
        uint32_t v = slot.load(std::memory_order_acquire);
        if (v == 0 && slot.compare_exchange_strong(v, nWanted, std::memory_order_acq_rel))
            return;
        if (v == nWanted)
            return;
    }
}

// The entry's bytes, or null when the entry points outside the object space.
void* objectData(Block* pBlock, const ObjectEntry& entry) {
    if (entry.nOffset > static_cast<uint32_t>(chNamedObjectManager::OBJECT_SPACE) ||
        entry.nSize > static_cast<uint32_t>(chNamedObjectManager::OBJECT_SPACE) - entry.nOffset)
        return nullptr;
    return pBlock->aObjectSpace + entry.nOffset;
}

} // namespace

namespace {

// A manager without a block is a broken precondition, reported; but once
// this process has said why its block is refused, every later call would
// only repeat that in other words.
bool blockIsOpen(const void* pBlock) {
    if (pBlock != NULL)
        return true;
    if (!s_bRefusalSaid.load(std::memory_order_relaxed))
        kivCHECK_TEXT(kSource, false, "the system-wide block is open");
    return false;
}

} // namespace

void* chNamedObjectManager::GetNamedObject(const char* lpszName, int nSize, bool* pbCreated) {
    if (pbCreated)
        *pbCreated = false;
    if (!blockIsOpen(m_pBlock))
        return NULL;
    if (!checkName(lpszName, "named object"))
        return NULL;
    if (nSize < 1) {
        reportError(__LINE__, "named object %s: size %d is below 1", lpszName, nSize);
        return NULL;
    }
    Block* pBlock = static_cast<Block*>(m_pBlock);
    objectIndex* pIndex = static_cast<objectIndex*>(m_pIndex);
    size_t nLength = 0;
    uint32_t nHash = nameHash(lpszName, &nLength);
    ObjectEntry* pKnown = indexedObject(pBlock, pIndex, lpszName, nLength, nHash);
    if (pKnown != nullptr && pKnown->nSize == static_cast<uint32_t>(nSize))
        return objectData(pBlock, *pKnown);
    GlobalGuard guard(pBlock);
    if (!guard.bLocked)
        return NULL;
    if (ObjectEntry* pEntry = findObject(pBlock, lpszName)) {
        indexObject(pBlock, pIndex, pEntry, nHash);
        if (pEntry->nSize != static_cast<uint32_t>(nSize)) {
            reportError(__LINE__, "named object %s: size %d does not match its size %u", lpszName, nSize,
                        pEntry->nSize);
            return NULL;
        }
        return objectData(pBlock, *pEntry);
    }
    uint32_t nCount = publishedCount(pBlock->nObjectCount, MAX_OBJECTS);
    if (nCount >= static_cast<uint32_t>(MAX_OBJECTS)) {
        reportError(__LINE__, "named object table full (%d objects): %s", MAX_OBJECTS, lpszName);
        return NULL;
    }
    uint32_t nTop = pBlock->nObjectTop;
    uint32_t nNeeded = (static_cast<uint32_t>(nSize) + 7u) & ~7u;
    if (nTop > static_cast<uint32_t>(OBJECT_SPACE) || nSize > OBJECT_SPACE ||
        nNeeded > static_cast<uint32_t>(OBJECT_SPACE) - nTop) {
        reportError(__LINE__, "named object space full: %s needs %d bytes, %u left", lpszName, nSize,
                    nTop > static_cast<uint32_t>(OBJECT_SPACE) ? 0u : OBJECT_SPACE - nTop);
        return NULL;
    }
    // Space first, entry next, count last: a holder killed in between leaves
    // unused bytes, never a published entry without its object.
    pBlock->nObjectTop = nTop + nNeeded;
    ObjectEntry& entry = pBlock->aObjects[nCount];
    storeName(entry.szName, lpszName);
    entry.nOffset = nTop;
    entry.nSize = static_cast<uint32_t>(nSize);
    memset(pBlock->aObjectSpace + nTop, 0, nNeeded);
    storeRelease(pBlock->nObjectCount, nCount + 1);
    indexObject(pBlock, pIndex, &entry, nHash);
    if (pbCreated)
        *pbCreated = true;
    return pBlock->aObjectSpace + nTop;
}

void* chNamedObjectManager::FindNamedObject(const char* lpszName, int* pnSize) {
    if (pnSize)
        *pnSize = 0;
    if (!blockIsOpen(m_pBlock))
        return NULL;
    size_t nLength = 0;
    uint32_t nHash = lpszName ? nameHash(lpszName, &nLength) : 0;
    if ((nLength == 0 || nLength >= static_cast<size_t>(kNameBytes)) && !checkName(lpszName, "named object"))
        return NULL;
    Block* pBlock = static_cast<Block*>(m_pBlock);
    objectIndex* pIndex = static_cast<objectIndex*>(m_pIndex);
    ObjectEntry* pEntry = indexedObject(pBlock, pIndex, lpszName, nLength, nHash);
    if (pEntry == nullptr) {
        GlobalGuard guard(pBlock);
        if (!guard.bLocked)
            return NULL;
        pEntry = findObject(pBlock, lpszName);
        if (!pEntry)
            return NULL;
        indexObject(pBlock, pIndex, pEntry, nHash);
    }
    void* pData = objectData(pBlock, *pEntry);
    if (pData && pnSize)
        *pnSize = static_cast<int>(pEntry->nSize);
    return pData;
}

int chNamedObjectManager::GetNamedObjectCount() {
    if (m_pBlock == NULL)
        return 0;
    return static_cast<int>(publishedCount(static_cast<Block*>(m_pBlock)->nObjectCount, MAX_OBJECTS));
}

bool chNamedObjectManager::GetNamedObjectAt(int iIndex, chNamedObjectInfo& info) {
    memset(&info, 0, sizeof info);
    if (m_pBlock == NULL || iIndex < 0 || iIndex >= GetNamedObjectCount())
        return false;
    Block* pBlock = static_cast<Block*>(m_pBlock);
    const ObjectEntry& entry = pBlock->aObjects[iIndex];
    void* pData = objectData(pBlock, entry);
    if (!pData)
        return false;
    memcpy(info.szName, entry.szName, kNameBytes);
    info.szName[kNameBytes - 1] = '\0';
    info.nSize = static_cast<int>(entry.nSize);
    info.pData = pData;
    return true;
}

void* chNamedObjectManager::GetSharePool() {
    return m_pBlock ? static_cast<Block*>(m_pBlock)->aPool : NULL;
}

int chNamedObjectManager::GetSharePoolSize() const {
    return m_pBlock ? SHARE_POOL_SIZE : 0;
}

// ---------------------------------------------------------------------------
// Accumulators

namespace {

// Found without the lock: entries are published complete and never move.
AccEntry* findAcc(Block* pBlock, const char* lpszName) {
    return findByName(pBlock->aAccs, pBlock->nAccCount, chNamedObjectManager::MAX_ACCUMULATORS, lpszName);
}

// value + step, brought back into [low, high] modulo the range.
int32_t wrapIntoRange(int64_t nValue, int32_t nLow, int32_t nHigh) {
    if (nValue >= nLow && nValue <= nHigh)
        return static_cast<int32_t>(nValue);
    int64_t nRange = static_cast<int64_t>(nHigh) - nLow + 1;
    int64_t nRest = (nValue - nLow) % nRange;
    if (nRest < 0)
        nRest += nRange;
    return static_cast<int32_t>(nLow + nRest);
}

} // namespace

bool accCreateAccumulater(const char* lpszName, int nStart, int nLow, int nHigh) {
    if (!checkName(lpszName, "accumulator"))
        return false;
    if (nLow > nHigh) {
        reportError(__LINE__, "accumulator %s: lowest value %d above highest %d", lpszName, nLow, nHigh);
        return false;
    }
    Block* pBlock = currentBlock();
    if (!pBlock)
        return false;
    GlobalGuard guard(pBlock);
    if (!guard.bLocked)
        return false;
    if (AccEntry* pAcc = findAcc(pBlock, lpszName)) {
        __atomic_store_n(&pAcc->nLow, nLow, __ATOMIC_RELAXED);
        __atomic_store_n(&pAcc->nHigh, nHigh, __ATOMIC_RELAXED);
        __atomic_store_n(&pAcc->nValue, nStart, __ATOMIC_RELEASE);
        return true;
    }
    uint32_t nCount = publishedCount(pBlock->nAccCount, chNamedObjectManager::MAX_ACCUMULATORS);
    if (nCount >= static_cast<uint32_t>(chNamedObjectManager::MAX_ACCUMULATORS)) {
        reportError(__LINE__, "accumulator table full (%d accumulators): %s",
                    chNamedObjectManager::MAX_ACCUMULATORS, lpszName);
        return false;
    }
    AccEntry& entry = pBlock->aAccs[nCount];
    storeName(entry.szName, lpszName);
    entry.nValue = nStart;
    entry.nLow = nLow;
    entry.nHigh = nHigh;
    storeRelease(pBlock->nAccCount, nCount + 1);
    return true;
}

int accExcuteAccumulater(const char* lpszName, int nStep) {
    if (!checkName(lpszName, "accumulator"))
        return ACC_NOT_CREATED;
    Block* pBlock = currentBlock();
    if (!pBlock)
        return ACC_NOT_CREATED;
    AccEntry* pAcc = findAcc(pBlock, lpszName);
    if (!pAcc) {
        reportError(__LINE__, "accumulator %s was never created", lpszName);
        return ACC_NOT_CREATED;
    }
    int32_t nOld = __atomic_load_n(&pAcc->nValue, __ATOMIC_ACQUIRE);
    if (nStep == 0)
        return nOld;
    for (;;) {
        int32_t nLow = __atomic_load_n(&pAcc->nLow, __ATOMIC_RELAXED);
        int32_t nHigh = __atomic_load_n(&pAcc->nHigh, __ATOMIC_RELAXED);
        if (nLow > nHigh) // damaged by hand; keep the arithmetic defined
            nHigh = nLow;
        int32_t nNew = wrapIntoRange(static_cast<int64_t>(nOld) + nStep, nLow, nHigh);
        if (__atomic_compare_exchange_n(&pAcc->nValue, &nOld, nNew, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return nNew;
    }
}

// ---------------------------------------------------------------------------
// Object roles. A role is a write lock on one byte of the block's file, the
// first byte of its object, taken through F_OFD_SETLK: such a lock belongs
// to the open file description, so the kernel releases it when the last
// descriptor goes, at the latest when the holder's process ends; unlike a
// process-shared mutex it belongs to no thread and is not recursive.

namespace {

// The current block's shared-memory name and the byte of its file that
// stands for the object lpszName; false when there is none.
kivShareMapping* roleByte(const char* lpszName, off_t& nByte) {
    kivShareMapping* m = currentMapping();
    if (m == nullptr)
        return nullptr;
    void* pData = m->manager.FindNamedObject(lpszName);
    if (pData == nullptr)
        return nullptr;
    nByte = static_cast<off_t>(static_cast<uint8_t*>(pData) - reinterpret_cast<uint8_t*>(m->pBlock));
    return m;
}

// The descriptors of the roles this process holds. A fork copies them, and
// with them the locks: the child closes its copies at once, so it holds no
// role (nor keeps one alive after its parent let go or died). A role's
// descriptor is opened, registered, unregistered and closed under the
// registry's lock, which a fork waits for.
std::mutex s_heldRolesLock;
std::vector<int*>& s_heldRoles = *new std::vector<int*>;

void forgetRolesInChild() {
    for (int* pFd : s_heldRoles) {
        close(*pFd);
        *pFd = -1;
    }
    s_heldRoles.clear();
    s_heldRolesLock.unlock();
}

// Registered when the library loads: a fork that began before the handlers
// were added runs none of them, so a first role taken meanwhile would stay
// held, with its lock, in that child.
[[maybe_unused]] const int s_nRolesAtFork =
    pthread_atfork([] { s_heldRolesLock.lock(); }, [] { s_heldRolesLock.unlock(); }, forgetRolesInChild);

std::unique_lock<std::mutex> lockHeldRoles() { return std::unique_lock<std::mutex>(s_heldRolesLock); }

struct flock roleRange(short nType, off_t nByte) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = nType;
    fl.l_whence = SEEK_SET;
    fl.l_start = nByte;
    fl.l_len = 1;
    return fl;
}

} // namespace

bool chObjectRole::Take(const char* lpszObjectName) {
    Release();
    off_t nByte = 0;
    kivShareMapping* m = roleByte(lpszObjectName, nByte);
    if (m == nullptr) {
        reportError(__LINE__, "role of %.31s: no such named object", lpszObjectName ? lpszObjectName : "");
        return false;
    }
    std::unique_lock<std::mutex> held = lockHeldRoles();
    int fd = shm_open(m->sName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        int nErr = errno;
        held.unlock();
        reportError(__LINE__, "role of %.31s: cannot open the block: %s", lpszObjectName, strerror(nErr));
        return false;
    }
    struct flock fl = roleRange(F_WRLCK, nByte);
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int nErr = errno;
        close(fd);
        held.unlock();
        if (nErr != EAGAIN && nErr != EACCES)
            reportError(__LINE__, "role of %.31s: lock failed: %s", lpszObjectName, strerror(nErr));
        return false;
    }
    m_fd = fd;
    s_heldRoles.push_back(&m_fd);
    return true;
}

void chObjectRole::Release() {
    if (m_fd < 0)
        return;
    std::unique_lock<std::mutex> held = lockHeldRoles();
    for (size_t i = 0; i < s_heldRoles.size(); ++i)
        if (s_heldRoles[i] == &m_fd) {
            s_heldRoles[i] = s_heldRoles.back();
            s_heldRoles.pop_back();
            break;
        }
    close(m_fd); // the only descriptor of its description: the lock goes with it
    m_fd = -1;
}

int chObjectRole::Probe(const char* lpszObjectName) {
    off_t nByte = 0;
    kivShareMapping* m = roleByte(lpszObjectName, nByte);
    if (m == nullptr)
        return -1;
    int fd = m->nProbeFd.load(std::memory_order_acquire);
    if (fd < 0) {
        int nNew = shm_open(m->sName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (nNew < 0)
            return -1;
        int nNone = -1;
        if (m->nProbeFd.compare_exchange_strong(nNone, nNew, std::memory_order_acq_rel)) {
            fd = nNew;
        } else {
            close(nNew);
            fd = nNone;
        }
    }
    // This description never locks, so every lock on the byte conflicts.
    struct flock fl = roleRange(F_WRLCK, nByte);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}
