// The frame buffer: short-lived fbDevice mappings for the drawing text
// methods, the process-wide fbBuffer for the screen drawing context, and
// pixel files. Devices are reached through the runtime's device seam only.
//
// Every write goes through the shared clip and fill/copy loops of
// dotScreenPixels, bounded by what was mapped; every size taken from the
// driver is checked against the mapping, in 64 bits, before it is used.
#include <fcntl.h>

#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dotScreen.h"
#include "forkSafe.h"
#include "screen/dotScreenPixels.h"
#include "kivDevice.h"
#include "kivFile.h"

using namespace dotScreenPixels;
using namespace KIV_StringHelper;
using KIV_FileHelper::chFileStdio;

static const char* const kSource = "dotScreen";

namespace {

// Reads both screen records; false when either request fails.
bool readScreenInfo(int fd, kivFbFixScreenInfo& fix, kivFbVarScreenInfo& var) {
    memset(&fix, 0, sizeof(fix));
    memset(&var, 0, sizeof(var));
    return kivDevIoctlPtr(fd, KIV_FBIOGET_FSCREENINFO, &fix) >= 0 &&
           kivDevIoctlPtr(fd, KIV_FBIOGET_VSCREENINFO, &var) >= 0;
}

int32_t readLE32(const unsigned char* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

} // namespace

// The size of a memory page: mappings start on one.
uint64_t pageBytes() {
    static const uint64_t s_nPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return s_nPage;
}

// ---------------------------------------------------------------------------
// fbDevice

fbDevice::fbDevice(const char* lpszDevice)
    : m_pPixels(NULL), m_nStride(0), m_nHeight(0), m_nBitsPerPixel(0), m_nWidth(0), m_nYRes(0) {
    if (!textEMPTY(lpszDevice))
        Open(lpszDevice);
}

fbDevice::~fbDevice() { Close(); }

bool fbDevice::Open(const char* lpszDevice) {
    Close();
    if (textEMPTY(lpszDevice))
        return false;
    int fd = kivDevOpen(lpszDevice, O_RDWR);
    if (fd < 0)
        return false;
    kivFbFixScreenInfo fix;
    kivFbVarScreenInfo var;
    if (!readScreenInfo(fd, fix, var)) {
        kivDevClose(fd);
        return false;
    }
    // Every pixel address below assumes 16 bits per pixel and a visible
    // line within the stride; anything else would draw past the lines.
    uint64_t nStride = fix.line_length / 2;
    uint64_t nBytes = static_cast<uint64_t>(fix.line_length) * var.yres;
    if (var.bits_per_pixel != 16 || fix.line_length % 2 != 0 || var.xres > nStride || nStride > INT32_MAX || var.yres > INT32_MAX ||
        nBytes == 0 || nBytes > SIZE_MAX) {
        kivTrace(2, "%s: not a usable 16-bit frame buffer (%u bits, %ux%u, line %u bytes)", lpszDevice,
                 var.bits_per_pixel, var.xres, var.yres, fix.line_length);
        kivDevClose(fd);
        return false;
    }
    // The page the screen shows, yoffset lines into the memory, when it lies
    // within it; a mapping starts on a memory page, so the lines before it
    // on the same page are mapped too.
    uint64_t nOffset = static_cast<uint64_t>(var.yoffset) * fix.line_length;
    if (fix.smem_len == 0 || nOffset + nBytes > fix.smem_len)
        nOffset = 0;
    uint64_t nLead = nOffset % pageBytes();
    void* p = kivDevMmap(fd, static_cast<size_t>(nLead + nBytes), KIV_PROT_READ | KIV_PROT_WRITE, KIV_MAP_SHARED,
                         static_cast<int64_t>(nOffset - nLead));
    kivDevClose(fd);
    if (p == NULL)
        return false;
    m_pPixels = reinterpret_cast<fbPixel*>(static_cast<unsigned char*>(p) + nLead);
    m_nStride = static_cast<int>(nStride);
    m_nHeight = static_cast<int>(var.yres);
    m_nBitsPerPixel = static_cast<int>(var.bits_per_pixel);
    m_nWidth = static_cast<int>(var.xres);
    m_nYRes = static_cast<int>(var.yres);
    return true;
}

void fbDevice::Close() {
    if (m_pPixels != NULL) {
        // The mapping starts on the memory page that holds the first pixel.
        uintptr_t nFirst = reinterpret_cast<uintptr_t>(m_pPixels);
        uintptr_t nLead = nFirst % pageBytes();
        kivDevMunmap(reinterpret_cast<void*>(nFirst - nLead),
                     nLead + static_cast<size_t>(m_nStride) * 2 * static_cast<size_t>(m_nHeight));
    }
    m_pPixels = NULL;
}

bool fbDevice::ResetPiex(fbPixel colour) {
    if (m_pPixels == NULL)
        return false;
    fill(plane{m_pPixels, m_nStride, m_nStride, m_nHeight}, box{0, 0, m_nStride, m_nHeight}, colour);
    noteScreenWritten();
    return true;
}

bool fbDevice::BitbltPixelFile(const char* lpszFile, int x, int y) {
    if (m_pPixels == NULL)
        return false;
    chFileStdio file;
    if (textEMPTY(lpszFile) || !file.Open(lpszFile, chFileStdio::modeRead))
        return false;
    unsigned char head[8];
    if (file.Read(head, 1, 8) != 8)
        return false;
    int32_t nWidth = readLE32(head), nHeight = readLE32(head + 4);
    if (nWidth < 1 || nWidth > PIXEL_FILE_MAX_WIDTH || nHeight < 1 || nHeight > PIXEL_FILE_MAX_HEIGHT)
        return false;
    // A header that promises more pixels than the file holds is refused
    // before anything is allocated for them.
    KIV_FileHelper::chFileBytes pixels;
    if (!file.ReadObjArray(pixels, nWidth * nHeight * 2))
        return false;
    fbPixel* pPixels = reinterpret_cast<fbPixel*>(pixels.GetBuffer());
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (int i = 0; i < nWidth * nHeight; ++i)
        pPixels[i] = static_cast<fbPixel>((pPixels[i] >> 8) | (pPixels[i] << 8));
#endif
    plane screen{m_pPixels, m_nStride, m_nStride, m_nHeight};
    copy(screen, box{0, 0, m_nStride, m_nHeight}, x, y, plane{pPixels, nWidth, nWidth, nHeight},
         box{0, 0, nWidth, nHeight});
    noteScreenWritten();
    return true;
}

bool fbDevice::FillRect(fbPixel colour, const chRect& rect) {
    if (m_pPixels == NULL || rect.IsEmpty())
        return false;
    // Filled in place, clipped first: no block of the rectangle's size is
    // made, so no rectangle is too large to fill.
    fill(plane{m_pPixels, m_nStride, m_nStride, m_nHeight}, toBox(rect), colour);
    noteScreenWritten();
    return true;
}

// ---------------------------------------------------------------------------
// fbBuffer

fbBuffer::fbBuffer(const char* lpszDevice) : m_pPixels(NULL), m_nYOffset(0), m_nDevice(-1), m_nMapBytes(0) {
    if (!textEMPTY(lpszDevice))
        m_nDevice = kivDevOpen(lpszDevice, O_RDWR);
    kivFbFixScreenInfo fix;
    kivFbVarScreenInfo var;
    if (m_nDevice >= 0 && readScreenInfo(m_nDevice, fix, var)) {
        // The visible page must lie within the memory, and its lines within
        // the stride; otherwise nothing is mapped.
        uint64_t nStride = fix.line_length / 2;
        uint64_t nPageEnd = (static_cast<uint64_t>(var.yoffset) + var.yres) * fix.line_length;
        bool bSixteen = kivCHECK_TEXT(kSource, var.bits_per_pixel == 16,
                                      "var_info.bits_per_pixel == sizeof(fbPixel) * 8");
        if (bSixteen && fix.line_length % 2 == 0 && var.xres <= nStride && nStride <= INT32_MAX && var.yres <= INT32_MAX &&
            var.yoffset <= INT32_MAX && fix.smem_len > 0 && nPageEnd <= fix.smem_len) {
            void* p = kivDevMmap(m_nDevice, fix.smem_len, KIV_PROT_READ | KIV_PROT_WRITE, KIV_MAP_SHARED, 0);
            if (p != NULL) {
                m_pPixels = static_cast<fbPixel*>(p);
                m_nMapBytes = fix.smem_len;
                m_canvasSize = chSize(static_cast<int>(nStride), static_cast<int>(var.yres));
                m_screenSize = chSize(static_cast<int>(var.xres), static_cast<int>(var.yres));
                m_nYOffset = static_cast<int>(var.yoffset);
            }
        }
    }
    if (m_pPixels == NULL) {
        chStringA sText = fmtString("File to open frame buffer device [%s]", lpszDevice ? lpszDevice : "");
        kivErrorMessage(false, kSource, __LINE__, sText);
    }
}

fbBuffer::~fbBuffer() {
    if (m_pPixels != NULL)
        kivDevMunmap(m_pPixels, m_nMapBytes);
    m_pPixels = NULL;
    if (m_nDevice >= 0)
        kivDevClose(m_nDevice);
    m_nDevice = -1;
}

fbPixel* fbBuffer::GetFrameBuffer() const {
    if (m_pPixels == NULL)
        return NULL;
    // The shown page now: the phone pans between pages while this mapping
    // lives. A page that would not lie within the mapping is not taken.
    kivFbVarScreenInfo var;
    if (kivDevIoctlPtr(m_nDevice, KIV_FBIOGET_VSCREENINFO, &var) >= 0 && var.yoffset <= INT32_MAX &&
        (static_cast<uint64_t>(var.yoffset) + static_cast<uint64_t>(m_canvasSize.cy)) * 2 *
                static_cast<uint64_t>(m_canvasSize.cx) <=
            m_nMapBytes)
        m_nYOffset = static_cast<int>(var.yoffset);
    return m_pPixels + static_cast<size_t>(m_canvasSize.cx) * static_cast<size_t>(m_nYOffset);
}

namespace {

// One per phone root, as the other device objects: a program that moves to
// another root draws on that root's screen. Each lives until exit.
typedef std::vector<std::pair<std::string, std::unique_ptr<fbBuffer>>> bufferList;
bufferList s_buffers;
bufferList* s_pBuffers = &s_buffers;

// A child forked while another thread held the lock might find the list
// half grown: it starts a list of its own (the old buffers stay mapped for
// the contexts that point into them).
struct buffersTag {
    static void dropped() { s_pBuffers = new bufferList; }
};
kivInternal::forkSafeMutex<buffersTag> s_bufferLock;

} // namespace

fbBuffer* xGetFrameBufferObject() {
    const char* lpszRoot = kivPhoneRoot();
    std::string sRoot = lpszRoot != NULL ? lpszRoot : "";
    std::lock_guard<kivInternal::forkSafeMutex<buffersTag>> guard(s_bufferLock);
    for (const auto& b : *s_pBuffers)
        if (b.first == sRoot)
            return b.second.get();
    s_pBuffers->emplace_back(sRoot, std::unique_ptr<fbBuffer>(new fbBuffer("/dev/fb/0")));
    return s_pBuffers->back().second.get();
}

// ---------------------------------------------------------------------------
// The drawing methods' screen

namespace {

// One root's "/dev/fb/0" for the rectangle methods: the descriptor and a
// mapping of the whole memory, kept for the process's life, so a call asks
// the driver only where the shown page lies and what the screen's sizes
// are. The fixed information is asked again whenever those sizes change.
struct keptScreen {
    std::string sRoot;   // the phone root, then the device
    int nDevice = -1;
    unsigned char* pMap = NULL;
    uint64_t nMapBytes = 0;
    bool bKnown = false; // fix and var below describe the mode mapped
    kivFbFixScreenInfo fix;
    kivFbVarScreenInfo var;
    // The progress bar last drawn here, so the next draws only the part
    // that changed; bKnown is false when the screen may hold anything else.
    struct {
        bool bKnown = false;
        plane page;
        box bar;
        int64_t nSplit;
        fbPixel done, rest;
        uint64_t nWrites; // s_nScreenWrites when it was drawn
    } lastBar;
};

// Counts the library's other writes to the screen in this process: a bar
// drawn over by any of them is drawn whole again. Each write counts once
// it is done: one counted before it could land just after a bar that saw
// the count, and the next call would take the bar as intact.
std::atomic<uint64_t> s_nScreenWrites{0};

void forget(keptScreen& s) {
    s.lastBar.bKnown = false;
    if (s.pMap != NULL)
        kivDevMunmap(s.pMap, static_cast<size_t>(s.nMapBytes));
    s.pMap = NULL;
    s.nMapBytes = 0;
    if (s.nDevice >= 0)
        kivDevClose(s.nDevice);
    s.nDevice = -1;
    s.bKnown = false;
}

bool sameMode(const kivFbVarScreenInfo& a, const kivFbVarScreenInfo& b) {
    return a.xres == b.xres && a.yres == b.yres && a.xres_virtual == b.xres_virtual &&
           a.yres_virtual == b.yres_virtual && a.bits_per_pixel == b.bits_per_pixel;
}

// The shown page of s as fbDevice::Open would map it; false when the
// device cannot be asked or is no usable 16-bit frame buffer.
bool shownPage(keptScreen& s, const char* lpszDevice, plane& page) {
    kivFbVarScreenInfo var;
    memset(&var, 0, sizeof(var));
    if (s.nDevice >= 0 && kivDevIoctlPtr(s.nDevice, KIV_FBIOGET_VSCREENINFO, &var) < 0)
        forget(s); // a descriptor that stopped answering is opened afresh
    if (s.nDevice < 0) {
        s.nDevice = kivDevOpen(lpszDevice, O_RDWR);
        if (s.nDevice < 0 || kivDevIoctlPtr(s.nDevice, KIV_FBIOGET_VSCREENINFO, &var) < 0) {
            forget(s);
            return false;
        }
    }
    if (!s.bKnown || !sameMode(var, s.var)) {
        kivFbFixScreenInfo fix;
        memset(&fix, 0, sizeof(fix));
        if (kivDevIoctlPtr(s.nDevice, KIV_FBIOGET_FSCREENINFO, &fix) < 0) {
            forget(s);
            return false;
        }
        s.fix = fix;
        s.bKnown = true;
    }
    s.var = var;
    const kivFbFixScreenInfo& fix = s.fix;
    uint64_t nStride = fix.line_length / 2;
    uint64_t nBytes = static_cast<uint64_t>(fix.line_length) * var.yres;
    if (var.bits_per_pixel != 16 || fix.line_length % 2 != 0 || var.xres > nStride || nStride > INT32_MAX ||
        var.yres > INT32_MAX || nBytes == 0 || nBytes > SIZE_MAX) {
        kivTrace(2, "%s: not a usable 16-bit frame buffer (%u bits, %ux%u, line %u bytes)", lpszDevice,
                 var.bits_per_pixel, var.xres, var.yres, fix.line_length);
        return false;
    }
    uint64_t nOffset = static_cast<uint64_t>(var.yoffset) * fix.line_length;
    if (fix.smem_len == 0 || nOffset + nBytes > fix.smem_len)
        nOffset = 0;
    // The whole memory, or the one page a driver without a memory size has.
    uint64_t nNeeded = fix.smem_len > nBytes ? fix.smem_len : nBytes;
    if (nNeeded > SIZE_MAX)
        return false;
    if (s.pMap == NULL || s.nMapBytes != nNeeded) {
        s.lastBar.bKnown = false;
        if (s.pMap != NULL)
            kivDevMunmap(s.pMap, static_cast<size_t>(s.nMapBytes));
        s.pMap = static_cast<unsigned char*>(
            kivDevMmap(s.nDevice, static_cast<size_t>(nNeeded), KIV_PROT_READ | KIV_PROT_WRITE, KIV_MAP_SHARED, 0));
        s.nMapBytes = s.pMap != NULL ? nNeeded : 0;
        if (s.pMap == NULL)
            return false;
    }
    page = plane{reinterpret_cast<fbPixel*>(s.pMap + nOffset), static_cast<int64_t>(nStride),
                 static_cast<int64_t>(nStride), static_cast<int64_t>(var.yres)};
    return true;
}

// One per root and device, as xGetFrameBufferObject. The lock is held
// while drawing, so no remap takes the pixels from under another thread.
std::vector<std::unique_ptr<keptScreen>>* s_pScreens = new std::vector<std::unique_ptr<keptScreen>>;

// A child forked while another thread drew may find the screens half
// remapped: it leaves them as they are and starts afresh (a lock taken
// around fork instead could wait for a thread that waits for the virtual
// drivers' own fork lock).
struct screensTag {
    static void dropped() { s_pScreens = new std::vector<std::unique_ptr<keptScreen>>; }
};
kivInternal::forkSafeMutex<screensTag> s_screenLock;

// Under the screen lock: the kept screen of the root in force.
keptScreen& keptFor(const char* lpszDevice) {
    const char* lpszRoot = kivPhoneRoot();
    std::string sRoot = std::string(lpszRoot != NULL ? lpszRoot : "") + '\n' + (lpszDevice != NULL ? lpszDevice : "");
    for (const auto& k : *s_pScreens)
        if (k->sRoot == sRoot)
            return *k;
    s_pScreens->emplace_back(new keptScreen);
    s_pScreens->back()->sRoot = sRoot;
    return *s_pScreens->back();
}

bool samePlane(const plane& a, const plane& b) {
    return a.pPixels == b.pPixels && a.nStride == b.nStride && a.nWidth == b.nWidth && a.nHeight == b.nHeight;
}

// The pixel at (x, y) is the colour, or lies outside the plane.
bool holds(const plane& p, int64_t x, int64_t y, fbPixel colour) {
    if (x < 0 || y < 0 || x >= p.nWidth || y >= p.nHeight)
        return true;
    return p.pPixels[static_cast<size_t>(y) * static_cast<size_t>(p.nStride) + static_cast<size_t>(x)] == colour;
}

// Whether the screen still shows the bar as last drawn, as far as the
// corners of its visible part and the edges of its split on that part's
// first and last line tell: a program that drew over it (the phone's own,
// another process) mostly touches one of them, and the bar is then drawn
// whole. (The bar's own corners may all lie off the screen.)
bool barStillShown(const keptScreen& s) {
    const auto& b = s.lastBar;
    box shown = intersect(b.bar, box{0, 0, b.page.nWidth, b.page.nHeight});
    if (shown.empty())
        return true;
    for (int64_t y : {shown.top, shown.bottom - 1})
        for (int64_t x : {shown.left, b.nSplit - 1, b.nSplit, shown.right - 1})
            if (x >= shown.left && x < shown.right && !holds(b.page, x, y, x < b.nSplit ? b.done : b.rest))
                return false;
    return true;
}

} // namespace

namespace dotScreenPixels {

void noteScreenWritten() { s_nScreenWrites.fetch_add(1, std::memory_order_release); }

bool drawOnShownPage(const char* lpszDevice, const std::function<void(const plane&)>& draw) {
    std::lock_guard<kivInternal::forkSafeMutex<screensTag>> guard(s_screenLock);
    keptScreen& screen = keptFor(lpszDevice);
    plane page{NULL, 0, 0, 0};
    if (textEMPTY(lpszDevice) || !shownPage(screen, lpszDevice, page))
        return false;
    draw(page);
    noteScreenWritten();
    return true;
}

bool drawBarOnShownPage(const char* lpszDevice, const box& bar, int64_t nSplit, fbPixel done, fbPixel rest) {
    std::lock_guard<kivInternal::forkSafeMutex<screensTag>> guard(s_screenLock);
    keptScreen& screen = keptFor(lpszDevice);
    plane page{NULL, 0, 0, 0};
    if (textEMPTY(lpszDevice) || !shownPage(screen, lpszDevice, page)) {
        screen.lastBar.bKnown = false;
        return false;
    }
    auto& last = screen.lastBar;
    // A bar of no width or height draws nothing, whatever its split says
    // (and the bar drawn before is still what the screen shows).
    if (bar.empty())
        return true;
    uint64_t nWrites = s_nScreenWrites.load(std::memory_order_acquire);
    if (last.bKnown && last.nWrites == nWrites && samePlane(last.page, page) && last.bar.left == bar.left &&
        last.bar.top == bar.top && last.bar.right == bar.right && last.bar.bottom == bar.bottom &&
        last.done == done && last.rest == rest && barStillShown(screen)) {
        // Only the pixels between the old split and the new change colour.
        if (nSplit > last.nSplit)
            fill(page, box{last.nSplit, bar.top, nSplit, bar.bottom}, done);
        else if (nSplit < last.nSplit)
            fill(page, box{nSplit, bar.top, last.nSplit, bar.bottom}, rest);
    } else {
        fill(page, box{bar.left, bar.top, nSplit, bar.bottom}, done);
        fill(page, box{nSplit, bar.top, bar.right, bar.bottom}, rest);
    }
    last.bKnown = true;
    last.page = page;
    last.bar = bar;
    last.nSplit = nSplit;
    last.done = done;
    last.rest = rest;
    last.nWrites = nWrites;
    return true;
}

} // namespace dotScreenPixels
