// The virtual phone's drivers: frame buffers as pixel files, the mixer,
// the input nodes (the keypad among them) as FIFOs. Each answers the
// requests of the phone's own driver and writes one log line per request.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kivDevice.h"
#include "kivVirtualDrivers.h"
#include "kivVirtualPhone.h"
#include "settings.h"

namespace {

using vdev::FrameBuffer;
using vdev::Settings;

enum class Kind { FrameBuffer, Mixer, Input };

struct Node {
    Kind eKind;
    std::string sRoot;      // host folder of the phone root
    std::string sPhonePath; // as opened
    int nFbIndex = -1;      // frame buffers: N of /dev/fb/N
    FrameBuffer fb;
    std::string sName;      // input nodes: the device name
    bool bKeypad = false;   // the input node with the phone's private requests
    uint32_t nVersion = KIV_VDEV_DEFAULT_VERSION;
    int nDefaultMode = 3;
    // Served by a kernel driver (section [kernel] of the settings): the
    // descriptor is the kernel node's, and only the phone's private
    // requests stay here.
    bool bKernel = false;
    uint32_t nKernelMixers = 0;  // mixers: the kernel's channels (SOUND_MIXER_READ_DEVMASK)
    uint32_t nKernelRecords = 0; // and its recording sources (SOUND_MIXER_READ_RECMASK)
};

// Never freed: other libraries close their devices from their destructors,
// which may run after ours.
std::mutex& s_lock = *new std::mutex;
std::map<int, Node>& s_nodes = *new std::map<int, Node>;

bool lookup(int fd, Node& node) {
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_nodes.find(fd);
    if (it == s_nodes.end())
        return false;
    node = it->second;
    return true;
}

// --- The names of the requests (kivDevice.h), for the log

struct RequestName {
    unsigned nRequest;
    Kind eKind;
    const char* lpszName;
};
const RequestName kNames[] = {
    {KIV_FBIOGET_VSCREENINFO, Kind::FrameBuffer, "FBIOGET_VSCREENINFO"},
    {KIV_FBIOGET_FSCREENINFO, Kind::FrameBuffer, "FBIOGET_FSCREENINFO"},
    {KIV_FBIO_WAITFORVSYNC, Kind::FrameBuffer, "FBIO_WAITFORVSYNC"},
    {KIV_FB_SET_DISPLAY_MODE, Kind::FrameBuffer, "FB_SET_DISPLAY_MODE"},
    {KIV_FB_GET_DISPLAY_MODE, Kind::FrameBuffer, "FB_GET_DISPLAY_MODE"},
    {KIV_FB_SET_BACKLIGHT, Kind::FrameBuffer, "FB_SET_BACKLIGHT"},
    {KIV_FB_SET_BACKLIGHT_LEVEL, Kind::FrameBuffer, "FB_SET_BACKLIGHT_LEVEL"},
    {KIV_FB_SET_LCD_BRIGHTNESS, Kind::FrameBuffer, "FB_SET_LCD_BRIGHTNESS"},
    {KIV_FB_SET_LCD_CONTRAST, Kind::FrameBuffer, "FB_SET_LCD_CONTRAST"},
    {KIV_FB_SET_RGB_VALUE, Kind::FrameBuffer, "FB_SET_RGB_VALUE"},
    {KIV_MIXER_PRIVATE_START, Kind::Mixer, "MIXER_PRIVATE_START"},
    {KIV_SOUND_MIXER_WRITE_VOLUME, Kind::Mixer, "SOUND_MIXER_WRITE_VOLUME"},
    {KIV_SOUND_MIXER_WRITE_SPEAKER, Kind::Mixer, "SOUND_MIXER_WRITE_SPEAKER"},
    {KIV_SOUND_MIXER_WRITE_LINE, Kind::Mixer, "SOUND_MIXER_WRITE_LINE"},
    {KIV_MIXER_INPUT_VOLUME, Kind::Mixer, "MIXER_INPUT_VOLUME"},
    {KIV_MIXER_OUTPUT_VOLUME, Kind::Mixer, "MIXER_OUTPUT_VOLUME"},
    {KIV_MIXER_INPUT_MUTE, Kind::Mixer, "MIXER_INPUT_MUTE"},
    {KIV_MIXER_OUTPUT_MUTE, Kind::Mixer, "MIXER_OUTPUT_MUTE"},
    {KIV_MIXER_OUTPUT_CHANNEL, Kind::Mixer, "MIXER_OUTPUT_CHANNEL"},
    {KIV_SOUND_MIXER_WRITE_RECSRC, Kind::Mixer, "SOUND_MIXER_WRITE_RECSRC"},
    {KIV_KEYPAD_GET_HWVERSION, Kind::Input, "KEYPAD_GET_HWVERSION"},
    {KIV_KEYPAD_MSG_LED, Kind::Input, "KEYPAD_MSG_LED"},
    {KIV_KEYPAD_CONTROL, Kind::Input, "KEYPAD_CONTROL"},
    {KIV_KEYPAD_REDIRECT_UDP, Kind::Input, "KEYPAD_REDIRECT_UDP"},
    {KIV_KEYPAD_FEED_WATCHDOG, Kind::Input, "KEYPAD_FEED_WATCHDOG"},
};

bool kindOfPath(const std::string& sPhonePath, Kind& eKind, int& nFbIndex) {
    if (sPhonePath == "/dev/mixer") {
        eKind = Kind::Mixer;
        return true;
    }
    if (sPhonePath.rfind("/dev/fb/", 0) == 0 && sPhonePath.size() == 9 && sPhonePath[8] >= '0' &&
        sPhonePath[8] <= '9') {
        eKind = Kind::FrameBuffer;
        nFbIndex = sPhonePath[8] - '0';
        return true;
    }
    if (sPhonePath.rfind("/dev/input/", 0) == 0 && sPhonePath.size() > 11 &&
        sPhonePath.find('/', 11) == std::string::npos) {
        eKind = Kind::Input;
        return true;
    }
    return false;
}

const char* nameOf(Kind eKind, unsigned nRequest) {
    if (eKind == Kind::Input && (nRequest & KIV_EVIOCGNAME_MASK) == KIV_EVIOCGNAME)
        return "EVIOCGNAME";
    for (const RequestName& r : kNames)
        if (r.nRequest == nRequest && r.eKind == eKind)
            return r.lpszName;
    return "?";
}

// --- The log

std::string hexBytes(const void* p, size_t n) {
    std::string s;
    char sz[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(sz, sizeof(sz), "%.2x", static_cast<const unsigned char*>(p)[i]);
        s += sz;
    }
    return s;
}

void logRequest(const Node& node, unsigned nRequest, const std::string& sArgument, const std::string& sAnswer) {
    std::string sLine = std::to_string(getpid()) + "\t" + node.sPhonePath + "\t";
    char szRequest[16];
    snprintf(szRequest, sizeof(szRequest), "0x%.8X", nRequest);
    sLine += szRequest;
    sLine += "\t";
    sLine += nameOf(node.eKind, nRequest);
    sLine += "\t" + sArgument;
    if (!sAnswer.empty())
        sLine += "\t" + sAnswer;
    sLine += "\n";
    std::string sLog = vdev::hostPath(node.sRoot, KIV_VDEV_REQUEST_LOG);
    int fd = open(sLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        mkdir(vdev::hostPath(node.sRoot, "/.virtual-devices").c_str(), 0755);
        fd = open(sLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return;
    // One write per line: appends of several processes never interleave.
    ssize_t n = write(fd, sLine.data(), sLine.size());
    (void)n;
    close(fd);
}

// --- Display mode, kept in the root so every process sees the driver's one

int displayMode(const Node& node) {
    std::string sPath = vdev::hostPath(node.sRoot, KIV_VDEV_DISPLAY_MODE);
    FILE* p = fopen(sPath.c_str(), "re");
    int nMode = node.nDefaultMode;
    if (p != nullptr) {
        int n = 0;
        if (fscanf(p, "%d", &n) == 1 && n >= 1 && n <= 3)
            nMode = n;
        fclose(p);
    }
    return nMode;
}

void storeDisplayMode(const Node& node, int nMode) {
    std::string sPath = vdev::hostPath(node.sRoot, KIV_VDEV_DISPLAY_MODE);
    std::string sTemp = sPath + ".XXXXXX";
    mkdir(vdev::hostPath(node.sRoot, "/.virtual-devices").c_str(), 0755);
    int fd = mkstemp(&sTemp[0]);
    if (fd < 0)
        return;
    std::string sText = std::to_string(nMode) + "\n";
    bool bOk = write(fd, sText.data(), sText.size()) == static_cast<ssize_t>(sText.size());
    fchmod(fd, 0644);
    bOk = close(fd) == 0 && bOk;
    if (!bOk || rename(sTemp.c_str(), sPath.c_str()) != 0)
        unlink(sTemp.c_str());
}

// --- Requests

int fail(int nErr) {
    errno = nErr;
    return -1;
}

// The int at an address, as the driver's get_user would read it.
bool readInt(uintptr_t nArg, int32_t& nValue) {
    if (nArg == 0)
        return false;
    memcpy(&nValue, reinterpret_cast<const void*>(nArg), sizeof(nValue));
    return true;
}

// The screen as the settings say now, as a real driver answers every open
// descriptor after a mode change or a pan: the node takes the new sizes
// when its file holds their memory (setup grows it, never cuts it), else
// only the new offset when the sizes are the same.
void followSettings(int fd, Node& node) {
    Settings settings;
    FrameBuffer now;
    if (!settings.Load(vdev::hostPath(node.sRoot, KIV_VDEV_SETTINGS)) ||
        !vdev::frameBufferOf(settings, "fb" + std::to_string(node.nFbIndex), now))
        return;
    struct stat st;
    bool bHeld = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= now.MemoryBytes();
    if (!bHeld) {
        if (now.nHeight != node.fb.nHeight || now.nPages != node.fb.nPages)
            return;
        FrameBuffer panned = node.fb;
        panned.nYOffset = now.nYOffset;
        now = panned;
    }
    node.fb = now;
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_nodes.find(fd);
    if (it != s_nodes.end())
        it->second.fb = now;
}

int frameBufferRequest(int fd, Node& node, unsigned nRequest, uintptr_t nArg) {
    if (nRequest == KIV_FBIOGET_VSCREENINFO || nRequest == KIV_FBIOGET_FSCREENINFO)
        followSettings(fd, node);
    const FrameBuffer& fb = node.fb;
    void* p = reinterpret_cast<void*>(nArg);
    switch (nRequest) {
    case KIV_FBIOGET_VSCREENINFO: {
        logRequest(node, nRequest, "-", "");
        if (p == nullptr)
            return fail(EFAULT);
        kivFbVarScreenInfo v;
        memset(&v, 0, sizeof(v));
        v.xres = fb.nWidth;
        v.yres = fb.nHeight;
        v.xres_virtual = fb.nStride;
        v.yres_virtual = fb.nHeight * fb.nPages;
        v.yoffset = fb.nYOffset;
        v.bits_per_pixel = fb.nBpp;
        if (fb.nBpp == 16) {
            v.red = {11, 5, 0};
            v.green = {5, 6, 0};
            v.blue = {0, 5, 0};
        } else if (fb.nBpp == 32) {
            v.red = {16, 8, 0};
            v.green = {8, 8, 0};
            v.blue = {0, 8, 0};
            v.transp = {24, 8, 0};
        } else {
            v.grayscale = 1;
        }
        v.height = 0xFFFFFFFFu; // size in millimetres: not known
        v.width = 0xFFFFFFFFu;
        memcpy(p, &v, sizeof(v));
        return 0;
    }
    case KIV_FBIOGET_FSCREENINFO: {
        logRequest(node, nRequest, "-", "");
        if (p == nullptr)
            return fail(EFAULT);
        kivFbFixScreenInfo f;
        memset(&f, 0, sizeof(f));
        snprintf(f.id, sizeof(f.id), "virtual fb%d", node.nFbIndex);
        f.smem_len = static_cast<uint32_t>(fb.MemoryBytes());
        f.type = 0;   // packed pixels
        f.visual = fb.nBpp >= 16 ? 2 : 3; // true colour, or pseudo colour
        f.ypanstep = fb.nPages > 1 ? 1 : 0;
        f.line_length = fb.LineLength();
        memcpy(p, &f, sizeof(f));
        return 0;
    }
    case KIV_FBIO_WAITFORVSYNC:
        // The phone's driver takes a null argument here.
        logRequest(node, nRequest, std::to_string(static_cast<unsigned long long>(nArg)), "");
        return 0;
    default:
        break;
    }
    if (node.nFbIndex != 0) {
        logRequest(node, nRequest, std::to_string(static_cast<long long>(static_cast<intptr_t>(nArg))), "");
        return fail(EINVAL);
    }
    int32_t nValue = static_cast<int32_t>(nArg);
    switch (nRequest) {
    case KIV_FB_SET_DISPLAY_MODE:
        logRequest(node, nRequest, std::to_string(nValue), "");
        if (nValue < 1 || nValue > 3)
            return fail(EINVAL);
        storeDisplayMode(node, nValue);
        return 0;
    case KIV_FB_GET_DISPLAY_MODE: {
        int32_t nIn = 0;
        if (!readInt(nArg, nIn)) {
            logRequest(node, nRequest, "fault", "");
            return fail(EFAULT);
        }
        int32_t nMode = displayMode(node);
        logRequest(node, nRequest, std::to_string(nIn), std::to_string(nMode));
        memcpy(p, &nMode, sizeof(nMode));
        return 0;
    }
    case KIV_FB_SET_BACKLIGHT:
    case KIV_FB_SET_BACKLIGHT_LEVEL:
    case KIV_FB_SET_LCD_BRIGHTNESS:
    case KIV_FB_SET_LCD_CONTRAST:
        logRequest(node, nRequest, std::to_string(nValue), "");
        return 0;
    case KIV_FB_SET_RGB_VALUE: {
        if (p == nullptr) {
            logRequest(node, nRequest, "fault", "");
            return fail(EFAULT);
        }
        int32_t a[4];
        memcpy(a, p, sizeof(a));
        logRequest(node, nRequest,
                   std::to_string(a[0]) + " " + std::to_string(a[1]) + " " + std::to_string(a[2]) + " " +
                       std::to_string(a[3]),
                   "");
        return 0;
    }
    default:
        logRequest(node, nRequest, std::to_string(static_cast<long long>(static_cast<intptr_t>(nArg))), "");
        return fail(EINVAL);
    }
}

int mixerRequest(const Node& node, unsigned nRequest, uintptr_t nArg) {
    int32_t nValue = 0;
    if (!readInt(nArg, nValue)) {
        logRequest(node, nRequest, "fault", "");
        return fail(EFAULT);
    }
    logRequest(node, nRequest, std::to_string(nValue), "");
    if (std::string(nameOf(Kind::Mixer, nRequest)) == "?")
        return fail(EINVAL);
    // Levels and switches are taken as given, so the value reads back unchanged.
    return 0;
}

int inputRequest(const Node& node, unsigned nRequest, uintptr_t nArg) {
    void* p = reinterpret_cast<void*>(nArg);
    if ((nRequest & KIV_EVIOCGNAME_MASK) == KIV_EVIOCGNAME) {
        size_t nSize = (nRequest >> 16) & 0x3FFF;
        logRequest(node, nRequest, "-", "\"" + node.sName + "\"");
        if (p == nullptr)
            return fail(EFAULT);
        // As the input core: at most nSize bytes, the NUL included when it fits.
        size_t nCopy = node.sName.size() + 1 < nSize ? node.sName.size() + 1 : nSize;
        memcpy(p, node.sName.c_str(), nCopy);
        return static_cast<int>(nCopy);
    }
    if (!node.bKeypad || std::string(nameOf(Kind::Input, nRequest)) == "?") {
        logRequest(node, nRequest, std::to_string(static_cast<long long>(static_cast<intptr_t>(nArg))), "");
        return fail(EINVAL);
    }
    if (nRequest == KIV_KEYPAD_REDIRECT_UDP) {
        if (p == nullptr) {
            logRequest(node, nRequest, "fault", "");
            return fail(EFAULT);
        }
        logRequest(node, nRequest, hexBytes(p, 12), "");
        return 0;
    }
    int32_t nValue = 0;
    if (!readInt(nArg, nValue)) {
        logRequest(node, nRequest, "fault", "");
        return fail(EFAULT);
    }
    if (nRequest == KIV_KEYPAD_GET_HWVERSION) {
        int32_t nVersion = static_cast<int32_t>(node.nVersion);
        char sz[16];
        snprintf(sz, sizeof(sz), "0x%.4X", node.nVersion);
        logRequest(node, nRequest, std::to_string(nValue), sz);
        memcpy(p, &nVersion, sizeof(nVersion));
        return 0;
    }
    logRequest(node, nRequest, std::to_string(nValue), "");
    return 0;
}

// --- Kernel nodes

// Whether a request on a kernel node goes to the kernel: the standard
// requests (and any the phone's drivers do not know) do; the phone's own
// ones (display mode, backlight, keypad, the private mixer paths) stay
// with the virtual drivers.
bool kernelServes(const Node& node, unsigned nRequest) {
    switch (node.eKind) {
    case Kind::FrameBuffer:
        return nRequest == KIV_FBIOGET_VSCREENINFO || nRequest == KIV_FBIOGET_FSCREENINFO ||
               nRequest == KIV_FBIO_WAITFORVSYNC || std::string(nameOf(node.eKind, nRequest)) == "?";
    case Kind::Mixer:
        if (nRequest == KIV_SOUND_MIXER_WRITE_RECSRC)
            return node.nKernelRecords != 0;
        // SOUND_MIXER_WRITE(channel): the channel is the request's number.
        if ((nRequest & 0xFFFFFF00u) == 0xC0044D00u && (nRequest & 0xFFu) < 32)
            return (node.nKernelMixers >> (nRequest & 0xFFu)) & 1u;
        return false;
    case Kind::Input:
        return (nRequest & KIV_EVIOCGNAME_MASK) == KIV_EVIOCGNAME || std::string(nameOf(node.eKind, nRequest)) == "?";
    }
    return false;
}

int kernelRequest(const Node& node, int fd, unsigned nRequest, uintptr_t nArg) {
    int32_t nIn = 0;
    bool bValue = node.eKind == Kind::Mixer && readInt(nArg, nIn);
    int nResult = ::ioctl(fd, static_cast<unsigned long>(nRequest), nArg);
    int nErr = errno;
    std::string sAnswer = "kernel";
    if (nResult < 0)
        sAnswer += " " + std::string(strerror(nErr));
    else if (node.eKind == Kind::Mixer && nArg != 0)
        sAnswer += " " + std::to_string(*reinterpret_cast<const int32_t*>(nArg));
    else if (node.eKind == Kind::Input && nArg != 0)
        sAnswer += " \"" + std::string(reinterpret_cast<const char*>(nArg), nResult > 0 ? strnlen(reinterpret_cast<const char*>(nArg), static_cast<size_t>(nResult)) : 0) + "\"";
    logRequest(node, nRequest, bValue ? std::to_string(nIn) : std::string("-"), sAnswer);
    errno = nErr;
    return nResult;
}

// --- The driver table

int vdevOpen(const char* lpszHostRoot, const char* lpszPhonePath, int nFlags) {
    Node node;
    std::string sPhonePath = lpszPhonePath;
    if (!kindOfPath(sPhonePath, node.eKind, node.nFbIndex))
        return KIV_VDEV_NOT_MINE;
    node.sRoot = lpszHostRoot;
    node.sPhonePath = sPhonePath;
    Settings settings;
    if (!settings.Load(vdev::hostPath(node.sRoot, KIV_VDEV_SETTINGS)))
        settings = vdev::defaultSettings();
    node.nDefaultMode = static_cast<int>(settings.GetNumber("display", "mode", 3, 1, 3));
    const std::string* pKernel = settings.Find("kernel", sPhonePath);
    if (pKernel != nullptr && !pKernel->empty()) {
        int fd = open(pKernel->c_str(), nFlags);
        if (fd < 0)
            return -1;
        node.bKernel = true;
        if (node.eKind == Kind::Input) {
            node.bKeypad = settings.Get("keypad", "node", "") == sPhonePath;
            node.nVersion = static_cast<uint32_t>(
                settings.GetNumber("keypad", "version", KIV_VDEV_DEFAULT_VERSION, 0, 0xFFFFFFFFll));
        } else if (node.eKind == Kind::Mixer) {
            int32_t nMask = 0;
            if (::ioctl(fd, KIV_SOUND_MIXER_READ_DEVMASK, &nMask) == 0)
                node.nKernelMixers = static_cast<uint32_t>(nMask);
            nMask = 0;
            if (::ioctl(fd, KIV_SOUND_MIXER_READ_RECMASK, &nMask) == 0)
                node.nKernelRecords = static_cast<uint32_t>(nMask);
        }
        std::lock_guard<std::mutex> guard(s_lock);
        s_nodes[fd] = node;
        return fd;
    }
    std::string sHost = vdev::hostPath(node.sRoot, sPhonePath);
    struct stat st;
    if (stat(sHost.c_str(), &st) != 0)
        return -1; // no node: ENOENT, as on the phone

    int fd = -1;
    switch (node.eKind) {
    case Kind::FrameBuffer:
        if (!vdev::frameBufferOf(settings, "fb" + std::to_string(node.nFbIndex), node.fb))
            return KIV_VDEV_NOT_MINE;
        fd = open(sHost.c_str(), nFlags);
        if (fd >= 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < node.fb.MemoryBytes() &&
            (nFlags & O_ACCMODE) != O_RDONLY) {
            // The driver's memory is whole even when the file was cut.
            if (ftruncate(fd, static_cast<off_t>(node.fb.MemoryBytes())) != 0) {
                int nErr = errno;
                close(fd);
                return fail(nErr);
            }
        }
        break;
    case Kind::Mixer:
        fd = open(sHost.c_str(), nFlags);
        break;
    case Kind::Input: {
        std::string sBase = sPhonePath.substr(11);
        node.sName = settings.Get("input", sBase, "virtual input device");
        node.bKeypad = settings.Get("keypad", "node", "") == sPhonePath;
        node.nVersion = static_cast<uint32_t>(
            settings.GetNumber("keypad", "version", KIV_VDEV_DEFAULT_VERSION, 0, 0xFFFFFFFFll));
        if (!S_ISFIFO(st.st_mode)) {
            fd = open(sHost.c_str(), nFlags);
        } else if ((nFlags & O_ACCMODE) == O_WRONLY) {
            // A writer pushes events; with nobody reading they would be lost.
            fd = open(sHost.c_str(), nFlags | O_NONBLOCK);
            if (fd >= 0 && !(nFlags & O_NONBLOCK))
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        } else {
            // Read-write never waits for a writer, as an input node never does.
            fd = open(sHost.c_str(), (nFlags & ~O_ACCMODE) | O_RDWR);
        }
        break;
    }
    }
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> guard(s_lock);
    s_nodes[fd] = node;
    return fd;
}

bool vdevOwns(int fd) {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_nodes.count(fd) != 0;
}

int vdevClose(int fd) {
    {
        std::lock_guard<std::mutex> guard(s_lock);
        s_nodes.erase(fd);
    }
    return close(fd);
}

int vdevIoctl(int fd, unsigned int nRequest, uintptr_t nArg) {
    Node node;
    if (!lookup(fd, node))
        return fail(EBADF);
    if (node.bKernel && kernelServes(node, nRequest))
        return kernelRequest(node, fd, nRequest, nArg);
    switch (node.eKind) {
    case Kind::FrameBuffer:
        return frameBufferRequest(fd, node, nRequest, nArg);
    case Kind::Mixer:
        return mixerRequest(node, nRequest, nArg);
    case Kind::Input:
        return inputRequest(node, nRequest, nArg);
    }
    return fail(EINVAL);
}

void* vdevMmap(int fd, size_t nLength, int nProt, int nFlags, int64_t nOffset) {
    Node node;
    if (!lookup(fd, node)) {
        errno = EBADF;
        return MAP_FAILED;
    }
    if (node.eKind != Kind::FrameBuffer) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    if (node.bKernel)
        return mmap(nullptr, nLength, nProt, nFlags, fd, static_cast<off_t>(nOffset));
    // As the frame-buffer core: nothing beyond the device's memory.
    uint64_t nMemory = node.fb.MemoryBytes();
    if (nLength == 0 || static_cast<uint64_t>(nOffset) > nMemory || nLength > nMemory - static_cast<uint64_t>(nOffset)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < nMemory) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return mmap(nullptr, nLength, nProt, nFlags, fd, static_cast<off_t>(nOffset));
}

const kivVirtualDriverOps s_ops = {KIV_VIRTUAL_DRIVERS_VERSION, vdevOpen, vdevOwns, vdevClose, vdevIoctl, vdevMmap};

} // namespace

extern "C" KIV_VDEV_API const kivVirtualDriverOps* kivVirtualDrivers(void) { return &s_ops; }

extern "C" KIV_VDEV_API const char* kivVirtualRequestName(const char* lpszPhonePath, unsigned int nRequest) {
    Kind eKind;
    int nFb = -1;
    if (lpszPhonePath == nullptr || !kindOfPath(lpszPhonePath, eKind, nFb))
        return "?";
    return nameOf(eKind, nRequest);
}
