// A process-wide lock that a child of fork can always take. Header only and
// never exported: the runtime and the library each keep their own.
//
// A child has one thread. A lock that another thread of the parent held at
// fork stays taken in the child for good; this one is replaced there by a
// fresh lock (the taken one is left as it is), and Tag::dropped() runs so
// that what the lock guarded, which that thread may have left half-changed,
// can be dropped or made whole. Nothing is taken around fork, so no order
// with other libraries' fork handlers can deadlock.
//
// Use only where the guarded data is consistent at every instant, or where
// dropped() can start it over (a cache, a table the child may forget):
//
//   struct cacheTag { static void dropped() { s_pCache = new cache; } };
//   kivInternal::forkSafeMutex<cacheTag> s_cacheLock;
//   std::lock_guard<kivInternal::forkSafeMutex<cacheTag>> guard(s_cacheLock);
//
// Each Tag names one lock. dropped() runs in the child before anything else
// of the child runs; it may allocate, but must take no other lock of ours
// and not report.
#pragma once

#include <pthread.h>

#include <mutex>

namespace kivInternal {

template <class Tag>
class forkSafeMutex {
public:
    constexpr forkSafeMutex() = default;
    forkSafeMutex(const forkSafeMutex&) = delete;
    forkSafeMutex& operator=(const forkSafeMutex&) = delete;

    void lock() { mutex().lock(); }
    bool try_lock() { return mutex().try_lock(); }
    void unlock() { mutex().unlock(); }

private:
    static std::mutex& mutex() {
        // The handler is registered last: it never sees the lock unmade. A
        // fork during this once has the child run it again.
        std::call_once(s_once, [] {
            s_pMutex = new std::mutex;
            pthread_atfork(nullptr, nullptr, inChild);
        });
        return *s_pMutex;
    }
    static void inChild() {
        if (s_pMutex->try_lock()) {
            s_pMutex->unlock();
            return;
        }
        s_pMutex = new std::mutex;
        Tag::dropped();
    }

    static inline std::once_flag s_once;
    static inline std::mutex* s_pMutex = nullptr;
};

} // namespace kivInternal
