// Scope guards: a lock held for a scope and an owned object deleted with
// its scope; chTempMutex (kivShare.h) holds a named mutex for a scope.
#pragma once

#include "kivBase.h"
#include "kivShare.h"

namespace KIV_BaseHelper {

// Holds a lock (anything with Lock() and Unlock(), usually a
// chCriticalSection) from construction to destruction; the lock itself is
// the caller's and must outlive the guard.
template <class T>
class chAutoLock {
public:
    explicit chAutoLock(T* pLock) : m_pLock(pLock), m_bLocked(false) {
        kivCHECK("_chBaseClass", pLock != NULL);
        Lock();
    }
    explicit chAutoLock(T& lock) : chAutoLock(&lock) {}
    ~chAutoLock() {
        Unlock();
        m_pLock = NULL;
    }
    chAutoLock(const chAutoLock&) = delete;
    chAutoLock& operator=(const chAutoLock&) = delete;

    // Takes the lock again after Unlock; a held lock is not taken twice, so
    // one Unlock always matches.
    void Lock() {
        if (m_pLock != NULL && !m_bLocked) {
            m_pLock->Lock();
            m_bLocked = true;
        }
    }
    void Unlock() {
        if (m_pLock != NULL && m_bLocked) {
            m_pLock->Unlock();
            m_bLocked = false;
        }
    }

    T* m_pLock;
    bool m_bLocked;
};

// Owns one heap object (allocated with new) and deletes it on destruction.
// The conversion and -> hand out the pointer; the guard keeps ownership.
template <class T>
class chAutoFreePointer {
public:
    explicit chAutoFreePointer(T* pObject = NULL) : m_pObject(pObject) {}
    ~chAutoFreePointer() {
        if (m_pObject != NULL)
            delete m_pObject;
        m_pObject = NULL;
    }
    chAutoFreePointer(const chAutoFreePointer&) = delete;
    chAutoFreePointer& operator=(const chAutoFreePointer&) = delete;

    operator T*() const { return m_pObject; }
    T* operator->() const { return m_pObject; }

    T* m_pObject;
};

} // namespace KIV_BaseHelper

// chTempMutex, the named mutex held for a scope, comes with chMutex from
// kivShare.h (the runtime exports it).

using KIV_BaseHelper::chAutoFreePointer;
using KIV_BaseHelper::chAutoLock;
