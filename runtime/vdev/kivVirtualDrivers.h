// Between the runtime's device seam and the virtual drivers (libkivvdev).
// Private to runtime/: the seam loads the drivers with dlopen and finds
// this table by name, so the versions must match.
#pragma once

#include <cstddef>
#include <cstdint>

#define KIV_VIRTUAL_DRIVERS_VERSION 1u
#define KIV_VIRTUAL_DRIVERS_SYMBOL "kivVirtualDrivers"

// Result of pfnOpen for a path that no virtual driver serves.
#define KIV_VDEV_NOT_MINE (-2)

extern "C" {

struct kivVirtualDriverOps {
    uint32_t nVersion; // KIV_VIRTUAL_DRIVERS_VERSION
    // Opens a node that a driver serves: the descriptor, -1 with errno, or
    // KIV_VDEV_NOT_MINE. lpszHostRoot is the phone root's folder.
    int (*pfnOpen)(const char* lpszHostRoot, const char* lpszPhonePath, int nFlags);
    // True when fd was opened by pfnOpen and is still open.
    bool (*pfnOwns)(int fd);
    int (*pfnClose)(int fd);
    int (*pfnIoctl)(int fd, unsigned int nRequest, uintptr_t nArg);
    void* (*pfnMmap)(int fd, size_t nLength, int nProt, int nFlags, int64_t nOffset);
};

typedef const kivVirtualDriverOps* (*kivVirtualDriversFn)(void);

} // extern "C"
