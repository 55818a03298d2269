// The tests' fault switches of the runtime's seams, in one table: the
// file layer's writes (kivReplaceFile, chFileStdio, the process layer's
// logs) and the device seam's calls.
#include "kivBase.h"
#include "kivDevice.h"
#include "kivFile.h"
#include "internal.h"

#include <atomic>
#include <cerrno>

namespace {

// nCountdown > 0: the nCountdown-th following call fails with nErr. A
// sticky seam then keeps failing (a full disk stays full) until switched
// off; the others fail that one call only.
struct faultSwitch {
    std::atomic<int> nCountdown;
    std::atomic<int> nErr;
    const bool bSticky;
    const int nDefaultErr;
};

faultSwitch s_aFaults[kivInternal::faultSeams] = {
    {{0}, {ENOSPC}, true, ENOSPC}, // faultWrite
    {{0}, {EIO}, false, EIO},      // faultDevice
};

void arm(kivInternal::faultSeam eSeam, int nth, int err) {
    faultSwitch& f = s_aFaults[eSeam];
    f.nErr.store(err > 0 ? err : f.nDefaultErr);
    f.nCountdown.store(nth > 0 ? nth : 0);
}

} // namespace

namespace kivInternal {

int takeFault(faultSeam eSeam) {
    faultSwitch& f = s_aFaults[eSeam];
    int n = f.nCountdown.load();
    while (n > 0) {
        if (n == 1 && f.bSticky)
            return f.nErr.load();
        if (f.nCountdown.compare_exchange_weak(n, n - 1))
            return n == 1 ? f.nErr.load() : 0;
    }
    return 0;
}

} // namespace kivInternal

KIV_API void kivFaultFailWrite(int nth, int err) { arm(kivInternal::faultWrite, nth, err); }

KIV_API void kivFaultFailDevice(int nth, int err) { arm(kivInternal::faultDevice, nth, err); }
