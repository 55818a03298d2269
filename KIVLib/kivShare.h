// The system-wide block: the global named-object lock, named shared objects,
// named mutexes, accumulators and the shared node pool, in one shared-memory
// block per phone root. Also the in-process critical section.
//
// Every process of one phone root maps the same block, whatever its user;
// another root gets a block of its own. The root folder decides who shares
// it: the block is created with the folder's group and owner-only mode,
// widened to the group when the folder is group-writable and to others when
// it is writable by others, and a block made by a user who does not share
// the root is refused. The block is created
// zero-filled by the first process that needs it and lives until it is
// removed (kivShareRemoveBlock) or the machine restarts. Its locks are
// process-shared, robust and recursive: a process that dies holding one
// frees it for the next locker, which is told so by a warning report.
#pragma once

#include "kivBase.h"

#include <cstdint>

// In-process lock (recursive, so a manager's operation may call another).
class KIV_API chCriticalSection {
public:
    chCriticalSection();
    ~chCriticalSection();
    chCriticalSection(const chCriticalSection&) = delete;
    chCriticalSection& operator=(const chCriticalSection&) = delete;
    void Lock();
    void Unlock();

private:
    alignas(8) unsigned char m_aStorage[48]; // a pthread recursive mutex
};

// A named mutex, shared by every process of the phone root; robust: when a
// holder dies the next locker gets it. A default-constructed chMutex that
// is never opened stands for the global named-object lock of the root in
// force at each Lock (chNamedObjectManager::GetGlobalMutex() is one such).
// OpenMutex binds the object to a named mutex of the current root's block;
// after CloseMutex, or a failed OpenMutex, it stands for nothing and Lock
// fails (CloseMutex of one that stands for the global lock does nothing).
// Unlock of the global lock releases the block this thread locked last,
// whatever the root is by then. All of them are recursive for the thread
// that holds them.
class KIV_API chMutex {
public:
    chMutex();
    ~chMutex();
    chMutex(const chMutex&) = delete;
    chMutex& operator=(const chMutex&) = delete;
    // Names are 1 to 31 characters; false (reported) for a bad name, a full
    // table or no block.
    bool OpenMutex(const char* lpszName);
    // nTimeoutMs -1 waits without limit, 0 only tries; false on time-out or
    // when not open.
    bool Lock(int nTimeoutMs = -1);
    void Unlock();
    // Forgets the mutex; a lock held through this object stays held.
    void CloseMutex();

private:
    void* m_pBlock; // the block of a named mutex (mappings are never undone)
    int m_nSlot;    // index of the named mutex; SLOT_GLOBAL or SLOT_CLOSED
    enum { SLOT_GLOBAL = -1, SLOT_CLOSED = -2 };
};

// Opens a named mutex and locks it without time limit for its lifetime.
class KIV_API chTempMutex {
public:
    explicit chTempMutex(const char* lpszName);
    ~chTempMutex();
    chTempMutex(const chTempMutex&) = delete;
    chTempMutex& operator=(const chTempMutex&) = delete;
    // Releases the mutex early; the destructor then only closes it.
    void Unlock();
    bool IsLocked() const { return m_bLocked; }

private:
    chMutex m_mutex;
    bool m_bLocked;
};

// A role of the phone root that one holder at a time has, tied to a named
// object of the block (where the holder usually publishes who it is). It
// is a lock on the object's first byte of the block's file, held through
// an open file description of its own: the kernel drops it when the
// holder's process ends, however it ends, so a dead holder never blocks
// the next one and a pid left in the object means nothing. A fork of the
// holder holds nothing (the child's copy of the lock is closed at the
// fork), so a helper outliving its parent never keeps the role. It belongs to
// no thread (taken on one, released on another), and two holders in one
// process exclude each other. Not copyable; one thread at a time.
class KIV_API chObjectRole {
public:
    chObjectRole() : m_fd(-1) {}
    ~chObjectRole() { Release(); }
    chObjectRole(const chObjectRole&) = delete;
    chObjectRole& operator=(const chObjectRole&) = delete;
    // Takes the role of the existing object lpszName without waiting; false
    // when another holder has it, or (reported) without the object or block.
    bool Take(const char* lpszObjectName);
    void Release();
    bool IsHeld() const { return m_fd >= 0; }
    // Whether anybody holds the role of lpszName, in this process or
    // another: 1 held, 0 free, -1 unknown (no block, no such object).
    static int Probe(const char* lpszObjectName);

private:
    int m_fd; // the description that holds the lock, -1 when not held
};

// One named object, as the tool lists them. pData points into the block and
// stays valid for the life of the process.
struct chNamedObjectInfo {
    char szName[32];
    int nSize;
    const void* pData;
};

// Named shared objects of one block. The manager and the object pointers it
// hands out stay valid until the process ends (the block is never unmapped,
// not even by kivShareRemoveBlock). Objects live as long as the block: there
// is no removal of a single object. Callers read and write objects under the
// global named-object lock; the manager's own operations are safe with or
// without it held (they take it, except to find a name this process has
// found before: entries never change once made).
class KIV_API chNamedObjectManager {
public:
    enum {
        MAX_NAME_LENGTH = 31,
        MAX_OBJECTS = 256,
        OBJECT_SPACE = 256 * 1024, // bytes for all objects, 8-byte aligned each
        MAX_MUTEXES = 64,
        MAX_ACCUMULATORS = 64,
        SHARE_POOL_SIZE = 64 * 1024,
    };

    // The manager of the current phone root's block, mapping or creating the
    // block on first use. When the block cannot be had (reported), a manager
    // without a block is returned: its operations fail, and the next call
    // tries again.
    static chNamedObjectManager& GetSystemManager();
    // The global named-object lock (a process-wide default chMutex).
    static chMutex& GetGlobalMutex();

    // The object of that name, created zero-filled with nSize bytes when
    // missing (*pbCreated tells which). Null, reported, for a bad name, a
    // size below 1, a size other than the existing object's, a full table
    // or full object space.
    void* GetNamedObject(const char* lpszName, int nSize, bool* pbCreated = NULL);
    // The object of that name, or null; *pnSize receives its size (0 when
    // missing).
    void* FindNamedObject(const char* lpszName, int* pnSize = NULL);

    // Objects in creation order; indexes stay stable (objects are never removed).
    int GetNamedObjectCount();
    bool GetNamedObjectAt(int iIndex, chNamedObjectInfo& info);

    // The shared node pool (SHARE_POOL_SIZE bytes) for baseSharePoolAlloc's
    // set_pPool; its address differs from process to process. Used only
    // under the global lock.
    void* GetSharePool();
    int GetSharePoolSize() const;

    bool IsValid() const { return m_pBlock != NULL; }

private:
    friend struct kivShareMapping;
    chNamedObjectManager(void* pBlock, void* pIndex) : m_pBlock(pBlock), m_pIndex(pIndex) {}
    void* m_pBlock;
    void* m_pIndex; // the process's index of names already found in the block
};

// Holds the global named-object lock of the current root for a scope: the
// one way to take it. A failed Lock (no block, a lock error, a time-out)
// leaves the guard not held: IsLocked() says so, and nothing is released.
class chGlobalLock {
public:
    explicit chGlobalLock(int nTimeoutMs = -1)
        : m_bLocked(chNamedObjectManager::GetGlobalMutex().Lock(nTimeoutMs)) {}
    ~chGlobalLock() { Unlock(); }
    chGlobalLock(const chGlobalLock&) = delete;
    chGlobalLock& operator=(const chGlobalLock&) = delete;
    bool IsLocked() const { return m_bLocked; }
    // Releases it early; the destructor then does nothing.
    void Unlock() {
        if (m_bLocked) {
            m_bLocked = false;
            chNamedObjectManager::GetGlobalMutex().Unlock();
        }
    }

private:
    bool m_bLocked;
};

// Accumulators: system-wide counters, stepped atomically across processes.
// (Re)creates the counter with its start, lowest and highest value; false,
// reported, for a bad name, nLow > nHigh or a full table. Re-creating an
// existing counter resets it.
KIV_API bool accCreateAccumulater(const char* lpszName, int nStart, int nLow, int nHigh);
// Adds nStep and returns the new value. A value past the highest wraps to
// the lowest (and one below the lowest to the highest), modulo the range.
// nStep 0 returns the current value unchanged. A counter that was never
// created returns ACC_NOT_CREATED, reported.
#define ACC_NOT_CREATED (-1)
KIV_API int accExcuteAccumulater(const char* lpszName, int nStep);

// The first 16 bytes of every block, whatever its layout version, so that a
// block of another version is recognised and refused.
struct kivShareBlockHead {
    uint32_t nMagic;     // KIV_SHARE_MAGIC
    uint32_t nVersion;   // KIV_SHARE_VERSION
    uint32_t nBlockSize; // bytes
    uint32_t nInitState; // 0 fresh, pid of the process initialising it, or KIV_SHARE_READY
};
static_assert(sizeof(kivShareBlockHead) == 16, "block head is fixed");
#define KIV_SHARE_MAGIC 0x5356494Bu // "KIVS" in memory on little-endian
#define KIV_SHARE_VERSION 1u
#define KIV_SHARE_READY 0xFFFFFFFFu

// POSIX shared-memory name of the current root's block ("/kivrt-<word
// size>-<hash of the root's canonical path>"); false when it does not fit.
KIV_API bool kivShareBlockName(char* lpszName, int nSize);
// Removes the current root's block, so the next user starts afresh. This
// process's pointers into the old block stay readable but no longer meet
// other processes. True when a block was removed; false when there was none
// or it could not be removed (reported).
KIV_API bool kivShareRemoveBlock();
