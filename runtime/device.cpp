// The device seam (kivDevice.h): system calls on the phone, the virtual
// drivers on a virtual phone.
#include "kivDevice.h"
#include "internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#if __has_include(<linux/fb.h>)
#include <linux/fb.h>
#include <cstddef>
// Our records must be the kernel's, byte for byte.
static_assert(sizeof(kivFbVarScreenInfo) == sizeof(fb_var_screeninfo), "fb_var_screeninfo");
static_assert(sizeof(kivFbFixScreenInfo) == sizeof(fb_fix_screeninfo), "fb_fix_screeninfo");
// Equal sizes do not prove equal layouts, so the offsets of these fields are compared as well.
static_assert(offsetof(kivFbVarScreenInfo, yoffset) == offsetof(fb_var_screeninfo, yoffset), "yoffset");
static_assert(offsetof(kivFbVarScreenInfo, bits_per_pixel) == offsetof(fb_var_screeninfo, bits_per_pixel), "bpp");
static_assert(offsetof(kivFbFixScreenInfo, smem_len) == offsetof(fb_fix_screeninfo, smem_len), "smem_len");
static_assert(offsetof(kivFbFixScreenInfo, line_length) == offsetof(fb_fix_screeninfo, line_length), "line_length");
static_assert(KIV_FBIOGET_VSCREENINFO == FBIOGET_VSCREENINFO && KIV_FBIOGET_FSCREENINFO == FBIOGET_FSCREENINFO &&
                  KIV_FBIO_WAITFORVSYNC == FBIO_WAITFORVSYNC,
              "frame-buffer request numbers");
#endif
// kivDevMmap passes its protection and flags to mmap unconverted, so the values must agree.
static_assert(KIV_PROT_READ == PROT_READ && KIV_PROT_WRITE == PROT_WRITE && KIV_MAP_SHARED == MAP_SHARED,
              "mapping flags");

#include "vdev/kivVirtualDrivers.h"

namespace {

const char* const kSource = "device";

// --- Faults

// True when this call is the one that must fail; errno is then set.
bool takeFault() {
    // A nonzero result is itself the errno to report.
    int nErr = kivInternal::takeFault(kivInternal::faultDevice);
    if (nErr != 0)
        errno = nErr;
    return nErr != 0;
}

// --- The virtual drivers, loaded once per process

std::once_flag s_loadOnce;
// Stays null until a load succeeds; while it is null, ownerOf leaves every descriptor to the
// kernel.
std::atomic<const kivVirtualDriverOps*> s_pDrivers{nullptr};

// libkivvdev sits beside libkivrt, in the build tree and when installed.
std::string driverLibraryPath() {
    Dl_info info;
    // Looks up the library that holds kivDevOpen: a path such as /opt/lib/libkivrt.so yields
    // /opt/lib/libkivvdev.so.1. Without a slash the bare name is left to the loader's search.
    if (dladdr(reinterpret_cast<void*>(&kivDevOpen), &info) != 0 && info.dli_fname != nullptr) {
        std::string sSelf = info.dli_fname;
        size_t nSlash = sSelf.rfind('/');
        if (nSlash != std::string::npos)
            return sSelf.substr(0, nSlash + 1) + "libkivvdev.so.1";
    }
    return "libkivvdev.so.1";
}

// Runs under call_once, so a failed load is reported once and not tried again in this process. The
// library stays open after success because the operations table and its functions are used from
// then on.
void loadDrivers() {
    std::string sPath = driverLibraryPath();
    void* pLib = dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pLib == nullptr)
        pLib = dlopen("libkivvdev.so.1", RTLD_NOW | RTLD_LOCAL);
    if (pLib == nullptr) {
        std::string sText = "the virtual drivers cannot be loaded: ";
        // Describes the latest failure, which is the attempt by bare name.
        const char* lpszError = dlerror();
        sText += lpszError ? lpszError : sPath;
        kivErrorMessage(false, kSource, __LINE__, sText.c_str());
        return;
    }
    auto pfn = reinterpret_cast<kivVirtualDriversFn>(dlsym(pLib, KIV_VIRTUAL_DRIVERS_SYMBOL));
    const kivVirtualDriverOps* pOps = pfn ? pfn() : nullptr;
    if (pOps == nullptr || pOps->nVersion != KIV_VIRTUAL_DRIVERS_VERSION) {
        kivErrorMessage(false, kSource, __LINE__, "the virtual drivers are of another version");
        return;
    }
    // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
    // the loaded table.
    s_pDrivers.store(pOps, std::memory_order_release);
}

// The drivers when fd is one of their descriptors.
const kivVirtualDriverOps* ownerOf(int fd) {
    const kivVirtualDriverOps* pOps = s_pDrivers.load(std::memory_order_acquire);
    return pOps != nullptr && pOps->pfnOwns(fd) ? pOps : nullptr;
}

} // namespace

bool kivDevIsVirtualPhone() {
    const char* lpszRoot = kivPhoneRoot();
    if (lpszRoot == nullptr || lpszRoot[0] == '\0')
        return false;
    char szMarker[4096];
    struct stat st;
    // The marker must be a regular file; a directory of that name does not count. It is looked up
    // at each call, with nothing cached.
    return kivHostPathBuf(KIV_VIRTUAL_PHONE_MARKER, szMarker, sizeof(szMarker)) && stat(szMarker, &st) == 0 &&
           S_ISREG(st.st_mode);
}

int kivDevOpen(const char* lpszPhonePath, int nFlags) {
    if (lpszPhonePath == nullptr || lpszPhonePath[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (takeFault())
        return -1;
    char szHost[4096];
    if (!kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Only absolute phone paths are offered to the drivers; a relative path goes straight to the
    // host open.
    if (lpszPhonePath[0] == '/' && kivDevIsVirtualPhone()) {
        // Threads that arrive during the first load wait here until it has finished, so the
        // pointer read next is final.
        std::call_once(s_loadOnce, loadDrivers);
        const kivVirtualDriverOps* pOps = s_pDrivers.load(std::memory_order_acquire);
        char szRoot[4096];
        if (pOps != nullptr && kivHostPathBuf("/", szRoot, sizeof(szRoot))) {
            size_t n = strlen(szRoot);
            // The drivers get the root without trailing slashes: "/tmp/phone/" becomes
            // "/tmp/phone", while a lone "/" is kept.
            while (n > 1 && szRoot[n - 1] == '/')
                szRoot[--n] = '\0';
            int fd = pOps->pfnOpen(szRoot, lpszPhonePath, nFlags | O_CLOEXEC);
            // Only the not-mine answer falls through to the host file. A driver's own failure is
            // returned as it is, so it cannot turn into opening a plain file.
            if (fd != KIV_VDEV_NOT_MINE)
                return fd;
        }
    }
    int fd;
    do
        fd = ::open(szHost, nFlags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int kivDevClose(int fd) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (const kivVirtualDriverOps* pOps = ownerOf(fd))
        return pOps->pfnClose(fd);
    // Not repeated after EINTR, unlike open and read: Linux has already released the descriptor by
    // then, and a second close could hit one that another thread just got.
    return ::close(fd);
}

int kivDevIoctl(int fd, unsigned int nRequest, uintptr_t nArg) {
    // Taken before the owner is looked up, so an injected failure reaches neither driver nor
    // kernel.
    if (takeFault())
        return -1;
    if (const kivVirtualDriverOps* pOps = ownerOf(fd))
        return pOps->pfnIoctl(fd, nRequest, nArg);
    return ::ioctl(fd, static_cast<unsigned long>(nRequest), nArg);
}

void* kivDevMmap(int fd, size_t nLength, int nProt, int nFlags, int64_t nOffset) {
    if (takeFault())
        return nullptr;
    if (nOffset < 0 || static_cast<uint64_t>(nOffset) > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return nullptr;
    }
    void* p;
    if (const kivVirtualDriverOps* pOps = ownerOf(fd))
        p = pOps->pfnMmap(fd, nLength, nProt, nFlags, nOffset);
    else
        p = ::mmap(nullptr, nLength, nProt, nFlags, fd, static_cast<off_t>(nOffset));
    // Both paths signal failure with MAP_FAILED; callers of this function test for null instead.
    return p == MAP_FAILED ? nullptr : p;
}

// Takes no descriptor, so driver mappings are released by the same system call as the kernel's.
int kivDevMunmap(void* pAddress, size_t nLength) { return ::munmap(pAddress, nLength); }

int kivDevRead(int fd, void* pBuffer, int nBytes) {
    if (nBytes < 0) {
        errno = EINVAL;
        return -1;
    }
    if (takeFault())
        return -1;
    ssize_t n;
    do
        n = ::read(fd, pBuffer, static_cast<size_t>(nBytes));
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int kivDevWrite(int fd, const void* pBuffer, int nBytes) {
    if (nBytes < 0) {
        errno = EINVAL;
        return -1;
    }
    if (takeFault())
        return -1;
    // One successful write ends the loop even if it took fewer than nBytes, so the caller must
    // send the rest.
    ssize_t n;
    do
        n = ::write(fd, pBuffer, static_cast<size_t>(nBytes));
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

// Returns 1 when the descriptor is ready, 0 on timeout and -1 with errno set on failure. A
// negative timeout waits without limit and zero polls without waiting.
int kivDevWaitReadable(int fd, int nTimeoutMs) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (takeFault())
        return -1;
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    // poll's limit counts from the first call: after EINTR wait the rest only.
    struct timespec start;
    // The monotonic clock keeps the limit right when the system time is set during the wait.
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int nLeft = nTimeoutMs;
        if (nTimeoutMs > 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond difference may be negative and corrects the seconds: from 1.9 s to
            // 2.1 s gives 1000 - 800 = 200 ms, so a 500 ms limit has 300 ms left.
            int64_t nSpent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            nLeft = nSpent >= nTimeoutMs ? 0 : static_cast<int>(nTimeoutMs - nSpent);
        } else if (nTimeoutMs < 0) {
            nLeft = -1;
        }
        int n = ::poll(&pfd, 1, nLeft);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        // poll reports a descriptor that is not open through revents and a positive count, so it
        // is turned into an error here.
        if (pfd.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // A hang-up or device error also counts as ready, since poll reports those unasked; the
        // next read shows which it was.
        return 1;
    }
}
