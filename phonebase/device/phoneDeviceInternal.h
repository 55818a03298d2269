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
// the process ends; make() runs once per root, under this slot's lock.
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
        if (T* p = find(lpszRoot))
            return p;
        std::lock_guard<std::mutex> guard(m_lock);
        if (T* p = find(lpszRoot))
            return p;
        T* pObject = make();
        m_pHead.store(new Entry{lpszRoot, pObject, m_pHead.load(std::memory_order_relaxed)},
                      std::memory_order_release);
        return pObject;
    }

private:
    struct Entry {
        std::string sRoot;
        T* pObject;
        Entry* pOlder;
    };
    T* find(const char* lpszRoot) const {
        for (Entry* p = m_pHead.load(std::memory_order_acquire); p != nullptr; p = p->pOlder)
            if (p->sRoot == lpszRoot)
                return p->pObject;
        return nullptr;
    }
    std::atomic<Entry*> m_pHead;
    std::mutex m_lock;
};

// The name of a channel or display mode, looked up only inside its table.
const char* channelName(int nChannel);
const char* displayModeName(int nMode);

} // namespace phoneDevice
