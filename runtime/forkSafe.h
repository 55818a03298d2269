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
// of the child runs; it may allocate with new (the C library's heap is
// reset by then), but take no runtime block (a chString: the allocator's
// pool may be reset only after it), no other lock of ours, and not report.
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
        (void)s_nHandler; // names it, so that the handler is registered at load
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

    // The first lock needs no constructor to run, so the lock works from
    // any constructor. The handler is registered when the library loads:
    // registered at the first lock, it would miss a fork that had begun
    // before (such a fork runs only the handlers it found), and the lock
    // taken meanwhile would stay taken in that child.
    static inline std::mutex s_first;
    static inline std::mutex* s_pMutex = &s_first;
    static inline const int s_nHandler = pthread_atfork(nullptr, nullptr, inChild);
};

} // namespace kivInternal
