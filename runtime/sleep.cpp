// kivSleep: a sleep that a signal does not cut short.
#include "kivMessage.h"

#include <cerrno>
#include <time.h>

void kivSleep(int nMilliseconds) {
    if (nMilliseconds <= 0)
        return;
    struct timespec ts = {nMilliseconds / 1000, static_cast<long>(nMilliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}
