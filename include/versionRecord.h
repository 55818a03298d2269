// Version records: the firmware modules of a device, with the device's
// names and overall version. They describe both the installed firmware
// (the version file) and a ROM image being read (its head).
//
// Layout only: the data members in their interface order. FindModule,
// SaveToFile, the installed record localVersion and its file reader and
// writer come with the version file code.
//
// Shared with the phone's programs: the base class and the order of the
// fields are part of the interface. A versionDevice owns its modules by
// value in list nodes that never move, so a pointer to a module stays
// valid until that module is erased or the device record is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "_chList.h"
#include "_chString.h"
#include "phonebaseApi.h"

// One firmware module. The integer fields are filled from a module head;
// they start at 0 so a record made any other way holds no garbage.
class PHONEBASE_API versionModule {
public:
    chStringA sName;        // at most 32 characters in a ROM head
    chStringA sVersion;     // at most 16 characters in a ROM head
    int32_t bForce = 0;     // 0 or 1: install even when the installed version is the same
    int32_t bScript = 0;    // 0 or 1: a script to run, not a firmware part
    uint32_t nExtra = 0;    // carried from the module head, not used
    uint32_t nPreSize = 0;  // bytes of the pre-install script in the image
    uint32_t nBodySize = 0; // bytes of the body in the image
    uint32_t nPostSize = 0; // bytes of the post-install script in the image
};

static_assert(sizeof(chStringA) == sizeof(void*), "a string is one pointer");
static_assert(std::is_standard_layout<versionModule>::value, "versionModule has one plain layout");
static_assert(offsetof(versionModule, sName) == 0 && offsetof(versionModule, sVersion) == sizeof(void*) &&
                  offsetof(versionModule, bForce) == 2 * sizeof(void*) &&
                  offsetof(versionModule, bScript) == 2 * sizeof(void*) + 4 &&
                  offsetof(versionModule, nExtra) == 2 * sizeof(void*) + 8 &&
                  offsetof(versionModule, nPreSize) == 2 * sizeof(void*) + 12 &&
                  offsetof(versionModule, nBodySize) == 2 * sizeof(void*) + 16 &&
                  offsetof(versionModule, nPostSize) == 2 * sizeof(void*) + 20,
              "versionModule layout");
static_assert(sizeof(versionModule) == 2 * sizeof(void*) + 24, "versionModule has no padding");
static_assert(sizeof(void*) != 4 || sizeof(versionModule) == 32, "versionModule is 32 bytes on the phone");

typedef chObjList_dynamic<versionModule, 16> versionModuleList;

// One device's firmware: the modules in order (the list base), then its
// names and version.
class PHONEBASE_API versionDevice : public versionModuleList {
public:
    chStringA sName;    // hardware name, at most 8 characters in a ROM head; "*..." there matches any
    chStringA sOEM;     // OEM name, at most 8 characters in a ROM head; "*..." there matches any
    chStringA sVersion; // overall firmware version
};

// The fields follow the list directly (offsetof does not apply to a class
// with a base that has data; the tests check the addresses).
static_assert(sizeof(versionDevice) == sizeof(versionModuleList) + 3 * sizeof(chStringA),
              "versionDevice is its module list and three strings");
