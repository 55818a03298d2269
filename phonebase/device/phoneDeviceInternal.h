// What the device sources share. Private to the library.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "kivBase.h"
#include "phoneDevice.h"

namespace phoneDevice {

extern const char* const kSource; // "phoneDevice"

// A process-wide object for each phone root: on the phone there is one
// root, on a workstation a process may use several one after the other,
// and an object of one root must never serve another. Entries live until
// the process ends. make() runs without a lock, which a child forked while
// another thread made an object (an open, a wait for the global lock)
// could never take: of threads that make one at once, the first stored
// serves and the others' are deleted.
template <class T>
class perRoot {
public:
    perRoot() : m_pHead(nullptr) {}
    ~perRoot() {
        Entry* p = m_pHead.exchange(nullptr);
        while (p != nullptr) {
            Entry* pOlder = p->pOlder;
            delete p->pObject;
            delete p;
            p = pOlder;
        }
    }
    perRoot(const perRoot&) = delete;
    perRoot& operator=(const perRoot&) = delete;

    template <class Make>
    T* get(Make make) {
        const char* lpszRoot = kivPhoneRoot();
        Entry* pHead = m_pHead.load(std::memory_order_acquire);
        if (T* p = find(pHead, lpszRoot))
            return p;
        Entry* pNew = new Entry{lpszRoot, make(), pHead};
        while (!m_pHead.compare_exchange_weak(pNew->pOlder, pNew, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
            if (T* p = find(pNew->pOlder, lpszRoot)) {
                delete pNew->pObject;
                delete pNew;
                return p;
            }
        return pNew->pObject;
    }

private:
    struct Entry {
        std::string sRoot;
        T* pObject;
        Entry* pOlder;
    };
    static T* find(Entry* pHead, const char* lpszRoot) {
        for (Entry* p = pHead; p != nullptr; p = p->pOlder)
            if (p->sRoot == lpszRoot)
                return p->pObject;
        return nullptr;
    }
    std::atomic<Entry*> m_pHead;
};

// The name of a channel or display mode, looked up only inside its table.
const char* channelName(int nChannel);
const char* displayModeName(int nMode);

} // namespace phoneDevice
