// The tests' fault switches of the runtime's seams, in one table: the
// file layer's writes (kivReplaceFile, chFileStdio, the process layer's
// logs), the device seam's calls and the sockets' connects, sends and
// receives.
#include "kivBase.h"
#include "kivDevice.h"
#include "kivFile.h"
#include "kivSocket.h"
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
    {{0}, {ECONNREFUSED}, false, ECONNREFUSED}, // faultConnect
    {{0}, {ECONNRESET}, false, ECONNRESET},     // faultSend
    {{0}, {ECONNRESET}, false, ECONNRESET},     // faultReceive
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

KIV_API void kivFaultFailSocket(kivSocketCall eCall, int nth, int err) {
    switch (eCall) {
    case kivSocketConnect:
        arm(kivInternal::faultConnect, nth, err);
        break;
    case kivSocketSend:
        arm(kivInternal::faultSend, nth, err);
        break;
    case kivSocketReceive:
        arm(kivInternal::faultReceive, nth, err);
        break;
    }
}
