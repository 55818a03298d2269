// The device and network text methods: hardware identity and attributes,
// network facts, the MAC address in flash, and key presses.
#include <arpa/inet.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Runs a program of the phone by its phone path, without a shell; true when
// it exited with 0. The runtime collects its status whatever the caller's
// SIGCHLD disposition.
bool runProgram(const char* lpszPhonePath, const char* const* ppArgs) {
    int nStatus = kivRunProgram(lpszPhonePath, ppArgs, nullptr);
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

} // namespace

chStringA methodNetSetMACText(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 1))
        return chStringA();
    if (!isMacText(objParams[0])) {
        kivTrace(2, "netSetMACText: \"%s\" is not a MAC address", static_cast<const char*>(objParams[0]));
        return chStringA();
    }
    unsigned char record[kRecordBytes];
    {
        chFileStdio device;
        if (!device.Open("/dev/mtdblock1", chFileStdio::modeRead))
            return chStringA();
        if (device.Read(record, kRecordBytes, 1) != 1)
            return chStringA();
    }
    macRecordUpdate(record, objParams[0]);

    chStringA sRecordFile;
    bool bWritten = writeRecordFile(sRecordFile, record, kRecordBytes);
    // The partition is erased only when the whole record is ready to go
    // back, and written only when the erase succeeded.
    if (bWritten) {
        const char* const erase[] = {"/dev/mtd1", nullptr};
        const char* const write[] = {"-p", "-s", "0", "/dev/mtd1", sRecordFile, nullptr};
        if (runProgram("/sbin/flash_eraseall", erase))
            runProgram("/sbin/nandwrite", write);
    } else {
        kivTrace(2, "netSetMACText: cannot write the record file");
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
