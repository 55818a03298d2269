// The device and network text methods: hardware identity and attributes,
// network facts, the MAC address in flash, and key presses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kivDevice.h"
#include "kivFile.h"
#include "kivMessage.h"
#include "kivProcess.h"
#include "kivXml.h"
#include "networkServer.h"
#include "phoneDevice.h"
#include "device/phoneDeviceMethods.h"
#include "textmethod/methodCheck.h"

using namespace KIV_StringHelper;
using KIV_FileHelper::chFileStdio;

namespace {

chStringA decimal(long long n) {
    chStringA s;
    s.Format("%lld", n);
    return s;
}

chStringA dotted(in_addr addr) {
    char sz[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, sz, sizeof(sz)) == nullptr)
        return chStringA();
    return chStringA(sz);
}

} // namespace

// ---------------------------------------------------------------------------
// Hardware

chStringA methodGetKeyboardDevice(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 0))
        return chStringA();
    return getCorvaneKeyboardFilename();
}

chStringA methodDevGetDeviceVersion(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 0))
        return chStringA();
    chStringA s;
    s.Format("%.4X", dev_get_hardware_version());
    return s;
}

chStringA methodDevGetDeviceType(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 0))
        return chStringA();
    return chStringA(dev_get_hardware_type());
}

chStringA methodDevGetDeviceName(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 0))
        return chStringA();
    return chStringA(dev_get_hardware_name());
}

chStringA methodDevGetDeviceAttribute(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 1))
        return chStringA();
    KIV_FileHelper::xmlFile doc;
    if (!doc.LoadFromFile("/mini-boot/resource/device-attribute.xml"))
        return chStringA();
    int32_t nVersion = static_cast<int32_t>(dev_get_hardware_version());
    // The name selects one child of "device"; it is not a path of its own.
    KIV_FileHelper::xmlElement* pDevice = KIV_FileHelper::xmlFindElementFromRoot(&doc, "device");
    KIV_FileHelper::xmlElement* pAttribute = pDevice ? pDevice->FindChildElement(objParams[0]) : nullptr;
    if (pAttribute == nullptr)
        return chStringA();
    for (KIV_FileHelper::xmlBaseNode* p = pAttribute->GetFirstChild(); p != nullptr; p = p->GetNextSibling()) {
        KIV_FileHelper::xmlElement* pRange = p->AsElement();
        if (pRange == nullptr)
            continue;
        const chStringA* pMin = pRange->FindAttributeValue("min");
        const chStringA* pMax = pRange->FindAttributeValue("max");
        if (pMin == nullptr || pMax == nullptr)
            continue;
        if (txtToi(static_cast<const char*>(*pMin)) <= nVersion && nVersion <= txtToi(static_cast<const char*>(*pMax)))
            return chStringA("1");
    }
    return chStringA();
}

// ---------------------------------------------------------------------------
// Network

chStringA methodNetGetWanIP(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 0))
        return chStringA();
    return dotted(netGetLocalIPv4());
}

chStringA methodNetGetMACText(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 1))
        return chStringA();
    char cSeparator = static_cast<char>(txtToi(static_cast<const char*>(objParams[0])) & 0xFF);
    return chStringA(netGetMACText(cSeparator));
}

chStringA methodNetGetHostByName(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 1))
        return chStringA();
    return dotted(netGetHostByName(objParams[0]));
}

// ---------------------------------------------------------------------------
// The MAC address in flash

namespace {

const int kRecordBytes = 512;
const int kMacField = 12;       // the MAC text's first byte in the record
const int kMacFieldBytes = 17;  // six pairs and five separators

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isMacText(const char* p) {
    size_t n = strlen(p);
    if (n == 12) {
        for (size_t i = 0; i < n; ++i)
            if (!isHex(p[i]))
                return false;
        return true;
    }
    if (n != 17 || (p[2] != ':' && p[2] != '-'))
        return false;
    for (size_t i = 0; i < n; ++i)
        if (i % 3 == 2 ? p[i] != p[2] : !isHex(p[i]))
            return false;
    return true;
}

void putLE32(unsigned char* p, uint32_t n) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(n >> (8 * i));
}

// Runs a flash tool of the phone by its phone path, without a shell; true
// when it exited with 0. The runtime collects its status whatever the
// caller's SIGCHLD disposition. A tool that hangs (a stuck driver) is
// killed after a minute, far past what one block's erase or write takes,
// so the caller's thread is never kept for good.
bool runProgram(const char* lpszPhonePath, const char* const* ppArgs) {
    const int kToolLimitMs = 60000;
    int nStatus = kivRunProgramWithin(lpszPhonePath, ppArgs, nullptr, kToolLimitMs);
    if (nStatus == KIV_RUN_FAILED) {
        kivTrace(2, "cannot run %s", lpszPhonePath);
        return false;
    }
    if (nStatus != 0) {
        kivTrace(2, "%s failed (status %d)", lpszPhonePath, nStatus);
        return false;
    }
    return true;
}

// The record's file beside the phone's other temporaries, named by this
// thread, so concurrent writers never share one. modeReplace puts a new
// file at the path: whatever was planted there is replaced, not followed.
bool writeRecordFile(chStringA& sPhone, const unsigned char* pRecord, int nBytes) {
    sPhone.Format("/tmp/mtd1.%d", kivGetCurrentTaskID());
    chFileStdio file;
    if (!file.Open(sPhone, chFileStdio::modeReplace))
        return false;
    if (file.Write(pRecord, nBytes, 1) != 1) {
        file.Discard();
        return false;
    }
    return file.Close();
}

// The first 512 bytes of the flash partition, changed in place.
void macRecordUpdate(unsigned char* pRecord, const char* lpszMac) {
    memcpy(pRecord, "3200", 4);
    putLE32(pRecord + 4, 1);
    putLE32(pRecord + 8, 1);
    memset(pRecord + kMacField, 0, kMacFieldBytes);
    memcpy(pRecord + kMacField, lpszMac, strlen(lpszMac)); // checked: at most the field
}

uint32_t getLE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// A record as this library writes it: the header, the two 1s and a MAC
// text followed by zeros to the end of its field. An erased block (0xFF)
// or a record of another layout fails here, and so does a page cut
// mid-program (its bits part-way from 0xFF to the record's) when its ECC
// does not already fail the read: the ECC may also "correct" it into
// other garbage.
bool macRecordValid(const unsigned char* pRecord) {
    if (memcmp(pRecord, "3200", 4) != 0 || getLE32(pRecord + 4) != 1 || getLE32(pRecord + 8) != 1)
        return false;
    char szMac[kMacFieldBytes + 1];
    memcpy(szMac, pRecord + kMacField, kMacFieldBytes);
    szMac[kMacFieldBytes] = '\0';
    size_t n = strlen(szMac);
    for (size_t i = n; i < static_cast<size_t>(kMacFieldBytes); ++i)
        if (szMac[i] != '\0')
            return false;
    return isMacText(szMac);
}

// The partition's erase block when it has room for the record's second
// copy (two good blocks at its start); 0 when it has not or is no MTD
// device (the virtual phone's partition is a file). The tools skip a bad
// block: its erase does nothing and a write goes on to the next good
// block, so with block 0 bad the first block's write would program over
// the copy, and with block 1 bad the copy would land past it.
uint32_t flashCopyOffset() {
    int fd = kivDevOpen("/dev/mtd1", O_RDONLY);
    if (fd < 0)
        return 0;
    mtd_info_user info;
    memset(&info, 0, sizeof(info));
    bool bRoom = kivDevIoctlPtr(fd, MEMGETINFO, &info) == 0 && info.erasesize >= static_cast<uint32_t>(kRecordBytes) &&
                 info.size / 2 >= info.erasesize;
    // 0 for a good block (and on flash without bad blocks), 1 for a bad
    // one; an unanswered question counts as bad.
    for (uint32_t nBlock : {0u, info.erasesize}) {
        loff_t nAt = nBlock;
        bRoom = bRoom && kivDevIoctlPtr(fd, MEMGETBADBLOCK, &nAt) == 0;
    }
    kivDevClose(fd);
    return bRoom ? info.erasesize : 0;
}

// One record at nOffset of a device, read whole.
bool readRecordAt(const char* lpszDevice, uint32_t nOffset, unsigned char* pRecord) {
    int fd = kivDevOpen(lpszDevice, O_RDONLY);
    if (fd < 0)
        return false;
    ssize_t n;
    do
        n = pread(fd, pRecord, kRecordBytes, static_cast<off_t>(nOffset));
    while (n < 0 && errno == EINTR);
    kivDevClose(fd);
    return n == kRecordBytes;
}

bool eraseBlock(uint32_t nOffset) {
    chStringA sStart;
    sStart.Format("%u", nOffset);
    const char* const erase[] = {"/dev/mtd1", sStart, "1", nullptr};
    return runProgram("/sbin/flash_erase", erase);
}

// Writes the record file at nOffset and reads it back through the
// character device, which reads the flash itself, not a cache.
bool writeAndCheck(const chStringA& sRecordFile, uint32_t nOffset, const unsigned char* pRecord) {
    chStringA sStart;
    sStart.Format("%u", nOffset);
    const char* const write[] = {"-p", "-s", sStart, "/dev/mtd1", sRecordFile, nullptr};
    unsigned char back[kRecordBytes];
    return runProgram("/sbin/nandwrite", write) && readRecordAt("/dev/mtd1", nOffset, back) &&
           memcmp(back, pRecord, kRecordBytes) == 0;
}

// One writer of the partition at a time, across threads and processes:
// two interleaved writes erase the block the other just wrote and program
// one page twice, which leaves no record. A flock on the partition's
// device, so the lock goes with the descriptor and a killed writer never
// leaves it held; the wait is bounded, and a writer that cannot get the
// lock in time changes nothing. No device, or one that takes no lock (a
// file system without flock): nobody can hold it, and the write goes on.
class partitionLock {
public:
    partitionLock() : m_fd(kivDevOpen("/dev/mtd1", O_RDONLY)), m_bHeld(true) {
        const long long nDeadline = nowMs() + kWaitMs;
        while (m_fd >= 0) {
            if (flock(m_fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR))
                break;
            if (nowMs() >= nDeadline) {
                m_bHeld = false;
                break;
            }
            struct timespec pause = {0, kPollMs * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    ~partitionLock() {
        if (m_fd >= 0)
            kivDevClose(m_fd);
    }
    partitionLock(const partitionLock&) = delete;
    partitionLock& operator=(const partitionLock&) = delete;
    bool Held() const { return m_bHeld; }

private:
    static long long nowMs() {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }
    // Far beyond a whole write's time, even in an emulator.
    static const int kWaitMs = 60000;
    static const int kPollMs = 20;
    int m_fd;
    bool m_bHeld;
};

} // namespace

chStringA methodNetSetMACText(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 1))
        return chStringA();
    if (!isMacText(objParams[0])) {
        kivTrace(2, "netSetMACText: \"%s\" is not a MAC address", static_cast<const char*>(objParams[0]));
        return chStringA();
    }
    partitionLock lock;
    if (!lock.Held()) {
        kivTrace(2, "netSetMACText: another writer keeps the flash partition");
        return chStringA();
    }
    // The record lives at the start of the partition, where the boot loader
    // reads it. Where the partition has a second block, that block holds a
    // copy, and a block is erased only while the other holds a valid
    // record: a cut at any moment leaves the old record or the new one in
    // one of the two. Readers take the first valid of the two.
    const uint32_t nCopy = flashCopyOffset();
    unsigned char record[kRecordBytes];
    bool bRead;
    {
        chFileStdio device;
        if (!device.Open("/dev/mtdblock1", chFileStdio::modeRead))
            return chStringA();
        bRead = device.Read(record, kRecordBytes, 1) == 1;
    }
    bool bFirstValid = bRead && macRecordValid(record);
    bool bCopyValid = false;
    if (nCopy != 0 && !bFirstValid) {
        unsigned char copy[kRecordBytes];
        bCopyValid = readRecordAt("/dev/mtdblock1", nCopy, copy) && macRecordValid(copy);
        if (bCopyValid) {
            memcpy(record, copy, kRecordBytes);
            bRead = true;
        }
    }
    if (!bRead)
        return chStringA();
    macRecordUpdate(record, objParams[0]);

    chStringA sRecordFile;
    if (!writeRecordFile(sRecordFile, record, kRecordBytes)) {
        kivTrace(2, "netSetMACText: cannot write the record file");
        kivRemoveFile(sRecordFile);
        return chStringA();
    }
    // The copy goes first, unless only the copy is valid (a cut of an
    // earlier write left the first block without a record).
    const uint32_t nFirst = bCopyValid ? 0 : nCopy;
    const uint32_t nSecond = bCopyValid ? nCopy : 0;
    if (nCopy != 0 && eraseBlock(nFirst) && writeAndCheck(sRecordFile, nFirst, record)) {
        if (eraseBlock(nSecond))
            writeAndCheck(sRecordFile, nSecond, record);
    } else if (!bCopyValid) {
        // No room or no tools for the copy: the whole partition is erased
        // and the record written to its start, as the phone always did.
        // The write is done only when the erase succeeded.
        if (nCopy != 0)
            kivTrace(2, "netSetMACText: the copy in the second block failed; writing the first block alone");
        const char* const erase[] = {"/dev/mtd1", nullptr};
        const char* const write[] = {"-p", "-s", "0", "/dev/mtd1", sRecordFile, nullptr};
        if (runProgram("/sbin/flash_eraseall", erase))
            runProgram("/sbin/nandwrite", write);
    } else {
        // Block 0 failed while only the copy holds a record: erasing the
        // copy too would leave none.
        kivTrace(2, "netSetMACText: the first block cannot be written; the copy keeps the record");
    }
    kivRemoveFile(sRecordFile);
    return chStringA();
}

// ---------------------------------------------------------------------------
// Keys

namespace {

const int kEventBytes = 16;
const int kKeyClickBytes = 4 * kEventBytes; // press, sync, release, sync

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

chStringA methodReadKeyClick(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 1))
        return chStringA();
    int nTimeout = txtToi(static_cast<const char*>(objParams[0]));
    xDeviceFile* pKeypad = get_devCorvaneKeyboard();
    if (!pKeypad->IsOpened())
        return chStringA("-1");
    int64_t nDeadline = nowMs() + (nTimeout > 0 ? nTimeout : 0);
    unsigned char events[kKeyClickBytes];
    int nHave = 0;
    // All four events, within the limit: a click cut short has no code.
    while (nHave < kKeyClickBytes) {
        int nWait = nTimeout;
        if (nTimeout >= 0) {
            int64_t nLeft = nDeadline - nowMs();
            nWait = nLeft > 0 ? static_cast<int>(nLeft) : 0;
        }
        if (kivDevWaitReadable(*pKeypad, nWait) != 1)
            return chStringA("-1");
        int n = pKeypad->Read(events + nHave, kKeyClickBytes - nHave);
        if (n <= 0)
            return chStringA("-1");
        nHave += n;
    }
    // The third event is the release; its code is the 16 bits at offset 10.
    const unsigned char* pRelease = events + 2 * kEventBytes;
    unsigned nCode = pRelease[10] | (static_cast<unsigned>(pRelease[11]) << 8);
    return decimal(nCode);
}
