// The write-fault switch of the file layer, so kivReplaceFile, chFileStdio
// and the process layer's writes fail the same way in tests.
#include "kivBase.h"
#include "kivFile.h"
#include "internal.h"

#include <atomic>

// ---------------------------------------------------------------------------
// Write faults. nth > 0: the nth following write fails with err, and so does
// every write after it (a full disk stays full) until switched off with 0.

static std::atomic<int> s_nFaultCountdown{0};
static std::atomic<int> s_nFaultErr{0};

KIV_API void kivFaultFailWrite(int nth, int err) {
    s_nFaultErr.store(err > 0 ? err : ENOSPC);
    s_nFaultCountdown.store(nth > 0 ? nth : 0);
}

int kivFaultTakeWrite() {
    int n = s_nFaultCountdown.load();
    while (n > 0) {
        if (n == 1)
            return s_nFaultErr.load();
        if (s_nFaultCountdown.compare_exchange_weak(n, n - 1))
            return 0;
    }
    return 0;
}
