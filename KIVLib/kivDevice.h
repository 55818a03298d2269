// The device seam: every open, request, mapping, read and wait on a kernel
// device goes through here, so the library never makes those system calls
// itself.
//
// On the phone each function is the system call of the same name on the
// host path of the node. When the phone root holds the marker file
// KIV_VIRTUAL_PHONE_MARKER, the runtime loads the virtual drivers
// (libkivvdev, beside libkivrt) on the first open, and the nodes they serve
// (frame buffers, mixer, input devices) answer as the phone's drivers do;
// descriptors of other paths stay plain system calls. Programs need no
// change either way.
//
// Results and errno follow the system calls: -1 with errno set on failure,
// except kivDevMmap, which returns null. Descriptors of this seam are closed
// with kivDevClose, never with close(2), and mappings are released with
// kivDevMunmap. All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivBase.h"

// Phone path of the marker file that makes a root a virtual phone.
#define KIV_VIRTUAL_PHONE_MARKER "/.virtual-phone"

// Opens the node at a phone path with open(2) flags (O_CLOEXEC is added);
// the descriptor, or -1 with errno.
KIV_API int kivDevOpen(const char* lpszPhonePath, int nFlags);
KIV_API int kivDevClose(int fd);

// Issues a driver request. The argument is what ioctl(2) takes for that
// request: a value, or the address of the record the driver reads or fills
// (kivDevIoctlPtr). The driver's result, -1 with errno on failure.
KIV_API int kivDevIoctl(int fd, unsigned int nRequest, uintptr_t nArg);
inline int kivDevIoctlPtr(int fd, unsigned int nRequest, void* pArg) {
    return kivDevIoctl(fd, nRequest, reinterpret_cast<uintptr_t>(pArg));
}

// mmap(2) of the device's memory, with mmap's protection and flags
// (PROT_READ | PROT_WRITE = 3, MAP_SHARED = 1): the address, or null with
// errno. A frame buffer refuses a length or offset beyond its memory.
enum { KIV_PROT_READ = 1, KIV_PROT_WRITE = 2, KIV_MAP_SHARED = 1 };
KIV_API void* kivDevMmap(int fd, size_t nLength, int nProt, int nFlags, int64_t nOffset);
KIV_API int kivDevMunmap(void* pAddress, size_t nLength);

// read(2) and write(2); EINTR is retried.
KIV_API int kivDevRead(int fd, void* pBuffer, int nBytes);
KIV_API int kivDevWrite(int fd, const void* pBuffer, int nBytes);
// Waits at most nTimeoutMs (-1: no limit) until fd is readable or in error:
// 1 when readable, 0 on time-out, -1 with errno on failure.
KIV_API int kivDevWaitReadable(int fd, int nTimeoutMs);

// True when the current phone root is a virtual phone.
KIV_API bool kivDevIsVirtualPhone();

// Tests: the nth following call of kivDevOpen, kivDevIoctl, kivDevMmap,
// kivDevRead, kivDevWrite or kivDevWaitReadable fails with err (EIO when 0)
// without reaching the device; only that one call. nth 0 switches it off.
// Process-wide.
KIV_API void kivFaultFailDevice(int nth, int err);

// ---------------------------------------------------------------------------
// The request numbers of the phone's drivers, named as the drivers name
// them. The library, the virtual drivers and the tests use these alone.

enum kivDevRequest : unsigned {
    // Frame buffers: the kernel's requests, then the phone driver's own.
    KIV_FBIOGET_VSCREENINFO = 0x4600u,
    KIV_FBIOGET_FSCREENINFO = 0x4602u,
    KIV_FBIO_WAITFORVSYNC = 0x40044620u,
    KIV_FB_SET_DISPLAY_MODE = 0x40014651u,
    KIV_FB_GET_DISPLAY_MODE = 0x80014652u,
    KIV_FB_SET_BACKLIGHT = 0x40014653u,
    KIV_FB_SET_BACKLIGHT_LEVEL = 0x80014654u,
    KIV_FB_SET_LCD_BRIGHTNESS = 0x40014655u,
    KIV_FB_SET_LCD_CONTRAST = 0x80014656u,
    KIV_FB_SET_RGB_VALUE = 0x80014658u,
    // The mixer.
    KIV_MIXER_PRIVATE_START = 0x40044D20u,
    KIV_SOUND_MIXER_WRITE_VOLUME = 0xC0044D00u,
    KIV_SOUND_MIXER_WRITE_SPEAKER = 0xC0044D05u,
    KIV_SOUND_MIXER_WRITE_LINE = 0xC0044D06u,
    KIV_MIXER_INPUT_VOLUME = 0xC0044D21u,
    KIV_MIXER_OUTPUT_VOLUME = 0xC0044D22u,
    KIV_MIXER_INPUT_MUTE = 0xC0044D23u,
    KIV_MIXER_OUTPUT_MUTE = 0xC0044D24u,
    KIV_MIXER_OUTPUT_CHANNEL = 0xC0044D25u,
    KIV_SOUND_MIXER_WRITE_RECSRC = 0xC0044DFFu, // the record source, given as a channel index
    KIV_SOUND_MIXER_READ_DEVMASK = 0x80044DFEu, // the OSS mixer's channels (a kernel's, in the ARM guest)
    KIV_SOUND_MIXER_READ_RECMASK = 0x80044DFDu, // and its recording sources
    // The keypad.
    KIV_KEYPAD_GET_HWVERSION = 0x800445A1u,
    KIV_KEYPAD_MSG_LED = 0x400445A2u,
    KIV_KEYPAD_CONTROL = 0x400445A3u,
    KIV_KEYPAD_REDIRECT_UDP = 0x400C45A4u,
    KIV_KEYPAD_FEED_WATCHDOG = 0x400445A5u,
    // Input devices: EVIOCGNAME(len) is KIV_EVIOCGNAME with len in the size
    // field (the bits outside KIV_EVIOCGNAME_MASK).
    KIV_EVIOCGNAME = 0x80004506u,
    KIV_EVIOCGNAME_MASK = 0xC000FFFFu,
    KIV_EVIOCGNAME_256 = 0x81004506u,
};

// ---------------------------------------------------------------------------
// Screen information as the frame-buffer driver fills it: the layouts of
// the kernel's FBIOGET_VSCREENINFO and FBIOGET_FSCREENINFO records (the
// fixed record's two addresses are as wide as a pointer).

struct kivFbBitfield {
    uint32_t offset;    // first bit of the colour in a pixel
    uint32_t length;    // its number of bits
    uint32_t msb_right; // nonzero: most significant bit is on the right
};

struct kivFbVarScreenInfo {
    uint32_t xres, yres;                 // visible area
    uint32_t xres_virtual, yres_virtual; // the whole memory, in pixels and lines
    uint32_t xoffset, yoffset;           // visible area within it
    uint32_t bits_per_pixel;
    uint32_t grayscale;
    kivFbBitfield red, green, blue, transp;
    uint32_t nonstd;
    uint32_t activate;
    uint32_t height, width; // millimetres
    uint32_t accel_flags;
    uint32_t pixclock;
    uint32_t left_margin, right_margin, upper_margin, lower_margin;
    uint32_t hsync_len, vsync_len;
    uint32_t sync;
    uint32_t vmode;
    uint32_t rotate;
    uint32_t colorspace;
    uint32_t reserved[4];
};
static_assert(sizeof(kivFbVarScreenInfo) == 160, "FBIOGET_VSCREENINFO record");

struct kivFbFixScreenInfo {
    char id[16];
    unsigned long smem_start; // physical address of the memory
    uint32_t smem_len;        // bytes of memory to map
    uint32_t type;
    uint32_t type_aux;
    uint32_t visual;
    uint16_t xpanstep, ypanstep, ywrapstep;
    uint32_t line_length;     // bytes per line
    unsigned long mmio_start;
    uint32_t mmio_len;
    uint32_t accel;
    uint16_t capabilities;
    uint16_t reserved[2];
};
static_assert(sizeof(kivFbFixScreenInfo) == (sizeof(long) == 4 ? 68 : 80), "FBIOGET_FSCREENINFO record");
