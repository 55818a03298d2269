// Version records: the firmware modules of a device, with the device's
// names and overall version. They describe both the installed firmware
// (the version file) and a ROM image being read (its head).
//
// The version file ("/mini-boot/version.xml" for the installed firmware):
//   <rom name="device" OEM="oem" version="1.2.3.4">
//     <module name="kernel" version="2.0"/> ...
//   </rom>
// Only a module's name and version are kept there.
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
#include "kivXml.h"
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

    // The first module named exactly lpszName, or null.
    versionModule* FindModule(const char* lpszName);
    // Writes this record alone (the version file's form, no declaration)
    // to a phone path, atomically; false when the file was not replaced.
    bool SaveToFile(const char* lpszPath) const;
};

// The fields follow the list directly (offsetof does not apply to a class
// with a base that has data; the tests check the addresses).
static_assert(sizeof(versionDevice) == sizeof(versionModuleList) + 3 * sizeof(chStringA),
              "versionDevice is its module list and three strings");

// The installed firmware as held in a version file. The document keeps
// everything the loaded file held, so a rewrite changes only the record's
// attributes and module versions. One thread at a time.
class PHONEBASE_API localVersion : public versionDevice, public KIV_FileHelper::xmlFile {
public:
    localVersion() {}
    virtual ~localVersion();

    // Reads the file into this record; a missing or damaged file reads as
    // nothing (names unchanged, no module added). Modules are appended to
    // those already held. Always true.
    bool LoadFromXMLFile(const char* lpszPath);
    // Writes the record into the document and replaces the file with it:
    // temporary beside it, flushed, renamed, folder flushed, so a power cut
    // leaves the old or the new file whole; temporaries of an earlier
    // writer that died are removed first. False when the file was not
    // replaced (it is then as it was).
    bool SaveToXMLFile(const char* lpszPath);
};
