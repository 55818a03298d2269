// LEDs, watchdog and UDP redirection (keypad driver), display settings
// ("/dev/fb/0"), and the OSD transparency plane ("/dev/fb/2").
#include <arpa/inet.h>
#include <fcntl.h>

#include <cstring>

#include "kivDevice.h"
#include "phoneDevice.h"
#include "device/phoneDeviceInternal.h"

using namespace phoneDevice;

namespace {

void sendKeypad(unsigned nRequest, int nValue) {
    get_devCorvaneKeyboard()->SetIoctlAddr(static_cast<int>(nRequest), nValue);
}

void sendDisplay(unsigned nRequest, int nValue) {
    get_DisplayDevice()->SetIoctlRef(static_cast<int>(nRequest), nValue);
}

} // namespace

// ---------------------------------------------------------------------------
// Keypad driver

void dev_msg_led_flash(int bFlash) { sendKeypad(KIV_KEYPAD_CONTROL, bFlash ? 249 : 248); }

void dev_msg_led_ctrl(int bOn) {
    if (((dev_get_hardware_version() & 0x7F00u) >> 8) == 0)
        sendKeypad(KIV_KEYPAD_MSG_LED, bOn);
    else
        sendKeypad(KIV_KEYPAD_CONTROL, bOn ? 246 : 247);
}

void reset_watch_dog(int nSeconds) {
    kivTrace(2, "set watch dog at %d seconds later", nSeconds);
    sendKeypad(KIV_KEYPAD_CONTROL, nSeconds);
}

void feed_watch_dog() {
    kivTrace(2, "feed watch dog .");
    sendKeypad(KIV_KEYPAD_FEED_WATCHDOG, 0);
}

int redirect_udp_packet(int nPort, const char* lpszFirst, const char* lpszSecond) {
    const char* lpszFrom = lpszFirst ? lpszFirst : "";
    const char* lpszTo = lpszSecond ? lpszSecond : "";
    kivTrace(2, "redirect %s -> %s at %d", lpszFrom, lpszTo, nPort);
    unsigned char record[12];
    memset(record, 0, sizeof(record));
    // Either address missing ends the redirection: the all-zero record.
    if (lpszFrom[0] != '\0' && lpszTo[0] != '\0') {
        // A text that is not an address must not become the broadcast
        // address that a failed conversion gives.
        in_addr from, to;
        if (inet_pton(AF_INET, lpszFrom, &from) != 1 || inet_pton(AF_INET, lpszTo, &to) != 1) {
            kivTrace(2, "redirect: not an IPv4 address");
            return -1;
        }
        uint16_t nNetPort = htons(static_cast<uint16_t>(nPort));
        memcpy(record, &nNetPort, 2);
        memcpy(record + 4, &from.s_addr, 4);
        memcpy(record + 8, &to.s_addr, 4);
    }
    xDeviceFile* pKeypad = get_devCorvaneKeyboard();
    if (!pKeypad->IsOpened())
        return -1;
    return kivDevIoctlPtr(*pKeypad, KIV_KEYPAD_REDIRECT_UDP, record);
}

// ---------------------------------------------------------------------------
// Display

void dev_set_display_mode(int nMode) {
    deviceInfo* pInfo = get_deviceInfo();
    if (nMode == pInfo->m_nDisplayMode)
        return;
    pInfo->m_nDisplayMode = nMode;
    sendDisplay(KIV_FB_SET_DISPLAY_MODE, nMode);
    kivTrace(2, "set display %d:%s", nMode, displayModeName(nMode));
}

int dev_get_display_mode() { return get_deviceInfo()->m_nDisplayMode; }

void dev_set_backlight_ctrl(int nValue) { sendDisplay(KIV_FB_SET_BACKLIGHT, nValue); }
int dev_get_backlight_ctrl() { return 0; }
void dev_set_backlight_level(int nValue) { sendDisplay(KIV_FB_SET_BACKLIGHT_LEVEL, nValue); }
int dev_get_backlight_level() { return 0; }

void dev_set_lcd_brightness(int nValue) {
    sendDisplay(KIV_FB_SET_LCD_BRIGHTNESS, nValue);
    kivTrace(2, "set lcd brightness level %d", nValue);
}
int dev_get_lcd_brightness() { return 0; }

void dev_set_lcd_contrast(int nValue) {
    sendDisplay(KIV_FB_SET_LCD_CONTRAST, nValue);
    kivTrace(2, "set lcd contrast level %d", nValue);
}
int dev_get_lcd_contrast() { return 0; }

void dev_set_rgb_value(int nRV, int nGU, int nGV, int nBU) {
    int32_t record[4] = {nRV, nGU, nGV, nBU};
    xDeviceFile* pDisplay = get_DisplayDevice();
    if (pDisplay->IsOpened())
        kivDevIoctlPtr(*pDisplay, KIV_FB_SET_RGB_VALUE, record);
    kivTrace(2, "set rgb value RV=0x%.4X GU=0x%.4X GV=0x%.4X BU=0x%.4X", nRV, nGU, nGV, nBU);
}

// ---------------------------------------------------------------------------
// The OSD transparency plane

fbTransDevice::fbTransDevice()
    : m_pFrontPlane(nullptr), m_pBackPlane(nullptr), m_nDisplayMode(0), m_nPlaneWidth(0), m_nPlaneHeight(0),
      m_nBitsPerPixel(0), m_nPlaneSize(0), m_nMappedLength(0) {
    if (!Open("/dev/fb/2", O_RDWR))
        kivWarningMessage(false, kSource, __LINE__, "xDeviceFile::Open(ATTR_DEVICE, O_RDWR)");
    UpdateTransInfo();
}

fbTransDevice::~fbTransDevice() {
    if (m_pFrontPlane != nullptr)
        kivDevMunmap(m_pFrontPlane, static_cast<size_t>(static_cast<uint32_t>(m_nMappedLength)));
    m_pFrontPlane = nullptr;
    m_pBackPlane = nullptr;
    Close();
}

void fbTransDevice::UpdateTransInfo() {
    int nMode = dev_get_display_mode();
    if (m_pFrontPlane != nullptr && nMode == m_nDisplayMode)
        return;
    if (!IsOpened())
        return;
    kivFbFixScreenInfo fix;
    kivFbVarScreenInfo var;
    memset(&fix, 0, sizeof(fix));
    memset(&var, 0, sizeof(var));
    if (kivDevIoctlPtr(*this, KIV_FBIOGET_FSCREENINFO, &fix) < 0 || kivDevIoctlPtr(*this, KIV_FBIOGET_VSCREENINFO, &var) < 0)
        return;
    // Sizes the plane arithmetic can hold; a driver answering otherwise
    // gets no planes rather than writes outside its memory.
    uint64_t nPlaneSize = static_cast<uint64_t>(fix.line_length) * var.yres;
    bool bUsable = var.bits_per_pixel >= 1 && var.bits_per_pixel <= 32 && fix.line_length > 0 && var.yres > 0 &&
                   nPlaneSize <= INT32_MAX && fix.smem_len <= INT32_MAX;
    m_nDisplayMode = nMode;
    m_nBitsPerPixel = static_cast<int32_t>(var.bits_per_pixel);
    m_nPlaneWidth = bUsable ? static_cast<int32_t>(static_cast<uint64_t>(fix.line_length) * 8 / var.bits_per_pixel) : 0;
    m_nPlaneHeight = static_cast<int32_t>(var.yres);
    m_nPlaneSize = bUsable ? static_cast<int32_t>(nPlaneSize) : 0;
    if (m_pFrontPlane != nullptr && static_cast<uint32_t>(m_nMappedLength) != fix.smem_len) {
        kivDevMunmap(m_pFrontPlane, static_cast<size_t>(static_cast<uint32_t>(m_nMappedLength)));
        m_pFrontPlane = nullptr;
        m_pBackPlane = nullptr;
    }
    m_nMappedLength = static_cast<int32_t>(fix.smem_len);
    bool bTwoPlanes = bUsable && fix.smem_len / fix.line_length >= static_cast<uint64_t>(var.yres) * 2;
    kivWarningMessage(bTwoPlanes, kSource, __LINE__, "fix_info.smem_len / fix_info.line_length >= var_info.yres * 2");
    if (!bUsable)
        return;
    if (m_pFrontPlane == nullptr) {
        m_pFrontPlane = static_cast<unsigned char*>(
            kivDevMmap(*this, fix.smem_len, KIV_PROT_READ | KIV_PROT_WRITE, KIV_MAP_SHARED, 0));
    }
    // The working plane is used only when the memory holds both planes.
    m_pBackPlane = m_pFrontPlane != nullptr && bTwoPlanes ? m_pFrontPlane + m_nPlaneSize : nullptr;
}

void fbTransDevice::SetTransparency(unsigned char nValue) {
    if (m_pBackPlane != nullptr)
        memset(m_pBackPlane, nValue, static_cast<size_t>(m_nPlaneSize));
}

void fbTransDevice::SetTransparency(unsigned char nValue, int x, int y, int w, int h) {
    if (w < 1 || h < 1 || m_pBackPlane == nullptr)
        return;
    int64_t nRight = static_cast<int64_t>(x) + w;
    int64_t nBottom = static_cast<int64_t>(y) + h;
    if (nRight > m_nPlaneWidth)
        nRight = m_nPlaneWidth;
    if (nBottom > m_nPlaneHeight)
        nBottom = m_nPlaneHeight;
    int64_t x0 = x < 0 ? 0 : x;
    int64_t y0 = y < 0 ? 0 : y;
    if (nRight <= x0 || nBottom <= y0)
        return;
    int64_t nRowBytes = static_cast<int64_t>(m_nBitsPerPixel) * m_nPlaneWidth / 8;
    int64_t nStart = x0 * m_nBitsPerPixel / 8;
    int64_t nBytes = static_cast<int64_t>(m_nBitsPerPixel) * (nRight - x0) / 8;
    for (int64_t nRow = y0; nRow < nBottom; ++nRow)
        memset(m_pBackPlane + nRow * nRowBytes + nStart, nValue, static_cast<size_t>(nBytes));
}

void fbTransDevice::FlushTransparency() {
    if (m_pBackPlane == nullptr)
        return;
    kivDevIoctl(*this, KIV_FBIO_WAITFORVSYNC, 0);
    memcpy(m_pFrontPlane, m_pBackPlane, static_cast<size_t>(m_nPlaneSize));
}

namespace {
perRoot<fbTransDevice> s_trans;
} // namespace

fbTransDevice* get_fbTransDevice() {
    return s_trans.get([] { return new fbTransDevice; });
}

fbTransparency::fbTransparency() { get_fbTransDevice()->UpdateTransInfo(); }

fbTransparency::fbTransparency(unsigned char nValue) {
    fbTransDevice* pDevice = get_fbTransDevice();
    pDevice->UpdateTransInfo();
    pDevice->SetTransparency(nValue);
}

void fbTransparency::SetTransparency(unsigned char nValue) { get_fbTransDevice()->SetTransparency(nValue); }

void fbTransparency::SetTransparency(unsigned char nValue, int x, int y, int w, int h) {
    get_fbTransDevice()->SetTransparency(nValue, x, y, w, h);
}

void fbTransparency::SetTransparency(unsigned char nValue, const chRect& rect) {
    get_fbTransDevice()->SetTransparency(nValue, rect.left, rect.top, rect.Width(), rect.Height());
}

void fbTransparency::FlushTransparency() { get_fbTransDevice()->FlushTransparency(); }

fbTransInfo::fbTransInfo()
    : m_fdDevice(-1), m_nDisplayMode(0), m_nPlaneWidth(0), m_nPlaneHeight(0), m_nBitsPerPixel(0), m_nPlaneSize(0),
      m_nMappedLength(0) {}

void dev_SetVideoDisplayOSDTransparency(unsigned char nAlpha) {
    fbTransparency trans;
    trans.SetTransparency(nAlpha);
    trans.FlushTransparency();
}

void dev_SetVideoDisplayOSDTransparency(unsigned char nAlpha, int x, int y, int w, int h) {
    fbTransparency trans;
    trans.SetTransparency(static_cast<unsigned char>(255 - nAlpha));
    trans.SetTransparency(nAlpha, x, y, w, h);
    trans.FlushTransparency();
}
