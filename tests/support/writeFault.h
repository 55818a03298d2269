// The file layer's write-fault switch for tests: a guard that fails the nth
// write from now on (and every later one, as on a full disk) until it goes,
// and a sweep that fails write 1, 2, ... in turn until an attempt succeeds.
#pragma once

#include <cerrno>
#include <functional>

#include "kivFile.h"

struct WriteFault {
    // nth 0: no fault, only the guarantee that none is left on afterwards.
    explicit WriteFault(int nth = 0, int err = ENOSPC) { kivFaultFailWrite(nth, err); }
    ~WriteFault() { kivFaultFailWrite(0, 0); }
    WriteFault(const WriteFault&) = delete;
    WriteFault& operator=(const WriteFault&) = delete;
};

// Runs attempt(nth) with write nth failing, for nth = 1 .. maxNth, until an
// attempt returns true; check(nth, ok) runs after each, with the fault off.
// Returns the nth that got through (0 when none did).
inline int sweepWriteFaults(int maxNth, const std::function<bool(int nth)>& attempt,
                            const std::function<void(int nth, bool ok)>& check = nullptr) {
    for (int nth = 1; nth <= maxNth; ++nth) {
        bool ok;
        {
            WriteFault fault(nth);
            ok = attempt(nth);
        }
        if (check)
            check(nth, ok);
        if (ok)
            return nth;
    }
    return 0;
}
