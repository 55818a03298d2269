// The clock seam. Every read of the wall clock that must see a clock set by
// the library, and every setting of it, goes through here.
//
// On the phone (no phone root in force) this is gettimeofday and
// settimeofday. With a phone root in force we are on a workstation, and the
// workstation's clock is never changed: setting the clock stores the
// difference to the real clock in the root ("/rundata/.clock-offset",
// decimal microseconds, replaced atomically), and reads add it. Every
// process of the root therefore sees the same clock.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "kivBase.h"

// The phone path of the offset file of a virtual clock.
#define KIV_CLOCK_OFFSET_FILE "/rundata/.clock-offset"

// The time of day as the phone sees it; false only when the system call fails.
KIV_API bool kivGetTimeOfDay(timeval& tv);
// Seconds since 1970 as the phone sees it (the system library's time()).
KIV_API int64_t kivTime();
// Sets the phone's clock; false (reported) when it cannot be set.
KIV_API bool kivSetSystemTime(const timeval& tv);
// True when the clock is virtual, i.e. a phone root is in force.
KIV_API bool kivClockIsVirtual();
