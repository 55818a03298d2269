// Device files, the process-wide device objects, the shared audio and
// display record, and the hardware identity.
//
// Map: xDeviceFile; keypad discovery; the device objects; the shared
// record; dev_ioctl; hardware version, type and name.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "forkSafe.h"
#include "kivDevice.h"
#include "kivFile.h"
#include "kivShare.h"
#include "phoneDevice.h"
#include "device/phoneDeviceInternal.h"
#include "device/hwVersion.h"

using namespace KIV_StringHelper;

namespace phoneDevice {

const char* const kSource = "phoneDevice";

const char* channelName(int nChannel) {
    return nChannel >= 0 && nChannel < 3 ? szChannelName[nChannel] : "unknown";
}

const char* displayModeName(int nMode) {
    return nMode >= 1 && nMode <= 3 ? szDisplayModeName[nMode - 1] : "unknown";
}

} // namespace phoneDevice

using namespace phoneDevice;

const char* szChannelName[3] = {"handset", "ear-phone", "speaker"};
const char* szDisplayModeName[3] = {"NTSC=720x480", "PAL=720x576", "LCD=480x234/800x480"};

// ---------------------------------------------------------------------------
// xDeviceFile

xDeviceFile::xDeviceFile() : m_fdDevice(-1) {}

xDeviceFile::xDeviceFile(const char* lpszPath, int nFlags) : m_fdDevice(-1) {
    if (!Open(lpszPath, nFlags)) {
        chStringA sText;
        sText.Format("Fail to open [%s]", lpszPath ? lpszPath : "");
        kivWarningMessage(false, kSource, __LINE__, sText);
    }
}

xDeviceFile::~xDeviceFile() { Close(); }

bool xDeviceFile::Open(const char* lpszPath, int nFlags) {
    // Opening over an open file would lose its descriptor.
    if (!kivCHECK(kSource, m_fdDevice == -1))
        return false;
    m_fdDevice = kivDevOpen(lpszPath, nFlags);
    if (m_fdDevice < 0)
        m_fdDevice = -1;
    return m_fdDevice != -1;
}

void xDeviceFile::Close() {
    if (m_fdDevice == -1)
        return;
    kivDevClose(m_fdDevice);
    m_fdDevice = -1;
}

int xDeviceFile::Read(void* pBuffer, int nLength) {
    if (m_fdDevice == -1)
        return 0;
    return kivDevRead(m_fdDevice, pBuffer, nLength);
}

bool xDeviceFile::Write(const void* pBuffer, int nLength) {
    if (m_fdDevice == -1 || nLength < 0)
        return false;
    return kivDevWrite(m_fdDevice, pBuffer, nLength) == nLength;
}

int xDeviceFile::SetIoctlAddr(int nRequest, int nValue) {
    if (m_fdDevice == -1)
        return -1;
    int32_t nArg = nValue;
    return kivDevIoctlPtr(m_fdDevice, static_cast<unsigned>(nRequest), &nArg);
}

int xDeviceFile::SetIoctlRef(int nRequest, int nValue) {
    if (m_fdDevice == -1)
        return -1;
    return kivDevIoctl(m_fdDevice, static_cast<unsigned>(nRequest), static_cast<uintptr_t>(static_cast<intptr_t>(nValue)));
}

int xDeviceFile::GetIoctl(int nRequest) const {
    int32_t nValue = 0;
    if (m_fdDevice != -1)
        kivDevIoctlPtr(m_fdDevice, static_cast<unsigned>(nRequest), &nValue);
    return nValue;
}

// ---------------------------------------------------------------------------
// Keypad discovery

namespace {

// Numbering is contiguous; this only bounds a folder of thousands of nodes.
const int kMaxInputNodes = 1024;

bool isKeypadName(const char* lpszName) {
    return strstr(lpszName, "videophone keypad") != nullptr ||
           (strstr(lpszName, "Corvane") != nullptr && strstr(lpszName, "Keyboard") != nullptr);
}

} // namespace

namespace {

// The keypad's node under lpszPrefix; pFound (when given) is left open on it.
chStringA findKeypad(const char* lpszPrefix, xDeviceFile* pFound) {
    if (lpszPrefix == nullptr)
        return chStringA();
    for (int n = 0; n < kMaxInputNodes; ++n) {
        chStringA sPath;
        sPath.Format("%s%d", lpszPrefix, n);
        xDeviceFile node;
        if (!node.Open(sPath, O_RDONLY))
            return chStringA();
        // One byte beyond what the driver may fill keeps the name a C text.
        char szName[257];
        memset(szName, 0, sizeof(szName));
        if (kivDevIoctlPtr(node, KIV_EVIOCGNAME_256, szName) >= 0 && isKeypadName(szName)) {
            if (pFound != nullptr) {
                pFound->m_fdDevice = node.m_fdDevice;
                node.m_fdDevice = -1;
            }
            return sPath;
        }
    }
    return chStringA();
}

chStringA findKeypad(xDeviceFile* pFound) {
    chStringA sPath = findKeypad("/dev/input/keypad", pFound);
    if (sPath.IsEmpty())
        sPath = findKeypad("/dev/input/event", pFound);
    return sPath;
}

} // namespace

chStringA findCorvaneKeyboardFilename(const char* lpszPrefix) { return findKeypad(lpszPrefix, nullptr); }

chStringA getCorvaneKeyboardFilename() { return findKeypad(nullptr); }

// ---------------------------------------------------------------------------
// Device objects

namespace {

struct keypadSlot {
    std::mutex lock;
    xDeviceFile file;
};

perRoot<keypadSlot> s_keypad;
perRoot<xDeviceFile> s_mixer;
perRoot<xDeviceFile> s_display;
perRoot<volumeMaper> s_volumeMaper;

} // namespace

xDeviceFile* get_devCorvaneKeyboard() {
    keypadSlot* pSlot = s_keypad.get([] { return new keypadSlot; });
    // A keypad whose node appears later is found by a later call.
    {
        std::lock_guard<std::mutex> guard(pSlot->lock);
        if (pSlot->file.IsOpened())
            return &pSlot->file;
    }
    // Found without the lock, which a child forked meanwhile could not take
    // (a node's open may take its time); of threads that look at once, the
    // first opens the keypad. The probe stays open until the keypad is: a
    // key pushed while the node was being found (the virtual keypad is a
    // FIFO, whose bytes go when its last reader closes) is still there to
    // read.
    xDeviceFile probe;
    chStringA sPath = findKeypad(&probe);
    std::lock_guard<std::mutex> guard(pSlot->lock);
    if (!pSlot->file.IsOpened() && !sPath.IsEmpty())
        pSlot->file.Open(sPath, O_RDWR);
    return &pSlot->file;
}

xDeviceFile* get_mixerDevice() {
    return s_mixer.get([] { return new xDeviceFile("/dev/mixer", O_RDONLY); });
}

xDeviceFile* get_DisplayDevice() {
    return s_display.get([] { return new xDeviceFile("/dev/fb/0", O_RDONLY); });
}

volumeMaper* get_volumeMaper() {
    return s_volumeMaper.get([] { return new volumeMaper; });
}

// ---------------------------------------------------------------------------
// The shared record

deviceInfo::deviceInfo() {
    xDeviceFile* pMixer = get_mixerDevice();
    pMixer->SetIoctlAddr(static_cast<int>(KIV_MIXER_PRIVATE_START), 1);
    m_nOutputChannel = 0;
    pMixer->SetIoctlAddr(static_cast<int>(KIV_MIXER_OUTPUT_CHANNEL), 0);
    m_nInputChannel = 0;
    m_bOutputMute = 0;
    pMixer->SetIoctlAddr(static_cast<int>(KIV_MIXER_OUTPUT_MUTE), 0);
    m_bInputMute = 0;
    pMixer->SetIoctlAddr(static_cast<int>(KIV_MIXER_INPUT_MUTE), 0);
    m_bSpeakerOpen = 0;
    pMixer->SetIoctlAddr(static_cast<int>(KIV_SOUND_MIXER_WRITE_SPEAKER), 0);
    m_nDisplayMode = get_DisplayDevice()->GetIoctl(static_cast<int>(KIV_FB_GET_DISPLAY_MODE));
    pMixer->SetIoctlAddr(static_cast<int>(KIV_SOUND_MIXER_WRITE_VOLUME), 100);
    pMixer->SetIoctlAddr(static_cast<int>(KIV_MIXER_OUTPUT_VOLUME), 0x4646);
    pMixer->SetIoctlAddr(static_cast<int>(KIV_SOUND_MIXER_WRITE_LINE), 10);
    pMixer->SetIoctlAddr(static_cast<int>(KIV_MIXER_INPUT_VOLUME), 0x2828);
    m_nOutputVolume = -1;
    m_nInputVolume = -1;
}

namespace {

// Kept per block: a process that moves to another root must not write
// into the old root's record.
struct infoSlot {
    chNamedObjectManager* pManager;
    deviceInfo* pInfo;
    infoSlot* pOlder;
};
std::atomic<infoSlot*> s_info{nullptr};
// Held while the global lock is waited for, which another program may keep
// long: a child forked meanwhile takes a fresh lock. The list is whole at
// every instant (a slot is published whole), so the child keeps it.
struct infoTag {
    static void dropped() {}
};
kivInternal::forkSafeMutex<infoTag> s_infoLock;

deviceInfo* findInfo(chNamedObjectManager* pManager) {
    for (infoSlot* p = s_info.load(std::memory_order_acquire); p != nullptr; p = p->pOlder)
        if (p->pManager == pManager)
            return p->pInfo;
    return nullptr;
}

} // namespace

deviceInfo* get_deviceInfo() {
    chNamedObjectManager* pManager = &chNamedObjectManager::GetSystemManager();
    if (deviceInfo* p = findInfo(pManager))
        return p;
    std::lock_guard<kivInternal::forkSafeMutex<infoTag>> guard(s_infoLock);
    if (deviceInfo* p = findInfo(pManager))
        return p;

    deviceInfo* pInfo = nullptr;
    chGlobalLock global;
    bool bCreated = false;
    void* pObject = pManager->IsValid() ? pManager->GetNamedObject("objMixerInfo", sizeof(deviceInfo), &bCreated)
                                        : nullptr;
    if (pObject != nullptr) {
        pInfo = static_cast<deviceInfo*>(pObject);
        if (bCreated)
            new (pObject) deviceInfo;
    }
    global.Unlock();
    if (pInfo == nullptr) {
        // Refused: this process keeps its own settings rather than none.
        kivTrace(2, "objMixerInfo is not shared; this process keeps its own audio settings");
        pInfo = new deviceInfo;
    }
    s_info.store(new infoSlot{pManager, pInfo, s_info.load(std::memory_order_relaxed)}, std::memory_order_release);
    return pInfo;
}

// ---------------------------------------------------------------------------
// dev_ioctl

int dev_ioctl(int nRequest, const char* lpszName, int nValue) {
    int fd = kivDevOpen("/dev/mixer", O_RDWR);
    if (fd < 0)
        return -1;
    int32_t nArg = nValue;
    kivDevIoctlPtr(fd, static_cast<unsigned>(nRequest), &nArg);
    kivDevClose(fd);
    kivTrace(2, "ioctl %s %d", lpszName ? lpszName : "", nArg & 0xFF);
    return nArg;
}

// ---------------------------------------------------------------------------
// Hardware identity

namespace {

struct identitySlot {
    std::mutex lock;
    uint32_t nVersion = 0xFFFFFFFFu;
    chStringA sType;
    chStringA sName;
};
perRoot<identitySlot> s_identity;

identitySlot* identity() {
    return s_identity.get([] { return new identitySlot; });
}

} // namespace

uint32_t dev_get_hardware_version() {
    identitySlot* pSlot = identity();
    {
        std::lock_guard<std::mutex> guard(pSlot->lock);
        if (pSlot->nVersion != 0xFFFFFFFFu)
            return pSlot->nVersion;
    }
    // Read without the lock, which a child forked meanwhile could not take
    // (the file may take its time); threads that read at once keep the
    // first word kept.
    KIV_FileHelper::chFileBytes data;
    uint32_t nVersion = 0xFFFFFFFFu;
    if (kivDumpBinFile("/proc/hwversion", data)) {
        hwVersion::scan(data.GetBuffer(), data.GetSize(), nVersion);
    } else {
        xDeviceFile* pKeypad = get_devCorvaneKeyboard();
        int32_t nWord = 0;
        // A failed request leaves the version unknown, never 0.
        if (pKeypad->IsOpened() && kivDevIoctlPtr(*pKeypad, KIV_KEYPAD_GET_HWVERSION, &nWord) >= 0)
            nVersion = static_cast<uint32_t>(nWord);
    }
    std::lock_guard<std::mutex> guard(pSlot->lock);
    if (pSlot->nVersion == 0xFFFFFFFFu)
        pSlot->nVersion = hwVersion::exchangeBits7And8(nVersion);
    return pSlot->nVersion;
}

const char* dev_get_hardware_type() {
    uint32_t nVersion = dev_get_hardware_version();
    identitySlot* pSlot = identity();
    std::lock_guard<std::mutex> guard(pSlot->lock);
    if (pSlot->sType.IsEmpty()) {
        unsigned nModel = (nVersion & 0x7F00u) >> 8;
        chStringA sType;
        switch (nModel) {
        case 0:
            sType = "QM3100";
            break;
        case 1:
            sType = "QM3200";
            break;
        case 4:
            sType = "QM3200D";
            break;
        default:
            sType.Format("0x%.2X", nModel);
            break;
        }
        if (nVersion & 0x80u)
            sType += "T";
        pSlot->sType = sType;
    }
    return pSlot->sType;
}

const char* dev_get_hardware_name() {
    uint32_t nVersion = dev_get_hardware_version();
    const char* lpszType = dev_get_hardware_type();
    identitySlot* pSlot = identity();
    std::lock_guard<std::mutex> guard(pSlot->lock);
    if (pSlot->sName.IsEmpty())
        pSlot->sName.Format("%s-V%.4X", lpszType, nVersion);
    return pSlot->sName;
}
