// Byte layouts of a ROM image's heads, and their decoding into version
// records.
//
// Layout only: romParser, which reads an image from a download stream,
// compares it with the installed versions and installs its modules, comes
// with the installer code. These helpers touch no file, stream or trace;
// they decode bytes that the caller already holds.
//
// An image, all integers big-endian, texts fixed-width (ended by the first
// zero byte, or filling the field):
//   0        4       protocol version a.b.c.d, one byte each
//   4        28|40   ROM head (romHead_1005 for "1.0.0.5", romHead_1006 for "1.0.0.6")
//   32|44    68 x N  module heads (romModuleHead), N = the head's block count, 0..100
//   then             per module in head order: pre-install script, body,
//                    post-install script, back to back
//
// The head structures are byte-exact (alignment 1, no padding): copy raw
// bytes in with FromBytes and read the fields through the accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "_chString.h"
#include "versionRecord.h"

constexpr int32_t ROM_PROTOCOL_BYTES = 4;
constexpr int32_t ROM_HEAD_BYTES_1005 = 28;
constexpr int32_t ROM_HEAD_BYTES_1006 = 40;
constexpr int32_t ROM_MODULE_HEAD_BYTES = 68;
constexpr int32_t ROM_MAX_BLOCK_COUNT = 100;

constexpr uint32_t ROM_FLAG_FORCE = 0x1;          // ROM flags: install whatever is installed
constexpr uint32_t ROM_MODULE_FLAG_FORCE = 0x1;   // module flags: bForce
constexpr uint32_t ROM_MODULE_FLAG_SCRIPT = 0x4;  // module flags: bScript

// ---------------------------------------------------------------------------
// Field accessors. Whole bytes by shifts, so neither the host's byte order
// nor the field's alignment matters.

inline uint32_t romGetBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void romSetBE32(uint8_t* p, uint32_t uValue) {
    p[0] = static_cast<uint8_t>(uValue >> 24);
    p[1] = static_cast<uint8_t>(uValue >> 16);
    p[2] = static_cast<uint8_t>(uValue >> 8);
    p[3] = static_cast<uint8_t>(uValue);
}

// The text of a fixed-width field: up to the first zero byte, or all
// nWidth bytes when there is none. Never reads past the field.
inline chStringA romGetText(const char* pField, int nWidth) {
    const void* pEnd = memchr(pField, 0, static_cast<size_t>(nWidth));
    int nLength = pEnd ? static_cast<int>(static_cast<const char*>(pEnd) - pField) : nWidth;
    return chStringA(pField, nLength);
}

// Stores a text in a fixed-width field: cut at nWidth bytes, the rest
// zero-filled (a text of exactly nWidth bytes has no terminator).
inline void romSetText(char* pField, int nWidth, const char* lpszText) {
    memset(pField, 0, static_cast<size_t>(nWidth));
    if (lpszText == NULL)
        return;
    size_t nLength = strnlen(lpszText, static_cast<size_t>(nWidth));
    memcpy(pField, lpszText, nLength);
}

// "%d.%d.%d.%d" of four unsigned bytes (the protocol version, and the
// firmware version of a "1.0.0.5" head).
inline chStringA romDottedText(const uint8_t* p) {
    char szText[16]; // "255.255.255.255"
    snprintf(szText, sizeof(szText), "%u.%u.%u.%u", static_cast<unsigned>(p[0]), static_cast<unsigned>(p[1]),
             static_cast<unsigned>(p[2]), static_cast<unsigned>(p[3]));
    return chStringA(szText);
}

// The bytes of the ROM head that follows protocol version aProtocol: 28 for
// "1.0.0.5", 40 for "1.0.0.6", 0 for any other (not accepted).
inline int32_t romHeadBytes(const uint8_t* aProtocol) {
    if (aProtocol[0] != 1 || aProtocol[1] != 0 || aProtocol[2] != 0)
        return 0;
    if (aProtocol[3] == 5)
        return ROM_HEAD_BYTES_1005;
    if (aProtocol[3] == 6)
        return ROM_HEAD_BYTES_1006;
    return 0;
}

// ---------------------------------------------------------------------------
// The heads.

// ROM head of protocol "1.0.0.5" (image offsets 4..31).
struct romHead_1005 {
    char sDeviceName[8];  // image offset 4; "*..." matches any device
    char sOEMName[8];     // 12; "*..." matches any OEM
    uint8_t aVersion[4];  // 20; firmware version a.b.c.d
    uint8_t aRomFlags[4]; // 24
    uint8_t aBlockCount[4]; // 28

    static romHead_1005 FromBytes(const uint8_t* p) {
        romHead_1005 head;
        memcpy(&head, p, sizeof(head));
        return head;
    }
    chStringA GetDeviceName() const { return romGetText(sDeviceName, sizeof(sDeviceName)); }
    chStringA GetOEMName() const { return romGetText(sOEMName, sizeof(sOEMName)); }
    chStringA GetVersion() const { return romDottedText(aVersion); }
    uint32_t GetRomFlags() const { return romGetBE32(aRomFlags); }
    // Signed: a count with the top bit set reads as negative and is refused.
    int32_t GetBlockCount() const { return static_cast<int32_t>(romGetBE32(aBlockCount)); }
};

// ROM head of protocol "1.0.0.6" (image offsets 4..43).
struct romHead_1006 {
    char sDeviceName[8];    // image offset 4
    char sOEMName[8];       // 12
    char sVersion[16];      // 20; firmware version text
    uint8_t aRomFlags[4];   // 36
    uint8_t aBlockCount[4]; // 40

    static romHead_1006 FromBytes(const uint8_t* p) {
        romHead_1006 head;
        memcpy(&head, p, sizeof(head));
        return head;
    }
    chStringA GetDeviceName() const { return romGetText(sDeviceName, sizeof(sDeviceName)); }
    chStringA GetOEMName() const { return romGetText(sOEMName, sizeof(sOEMName)); }
    chStringA GetVersion() const { return romGetText(sVersion, sizeof(sVersion)); }
    uint32_t GetRomFlags() const { return romGetBE32(aRomFlags); }
    int32_t GetBlockCount() const { return static_cast<int32_t>(romGetBE32(aBlockCount)); }
};

// One module head, 68 bytes.
struct romModuleHead {
    char sName[32];       // 0
    char sVersion[16];    // 32
    uint8_t aFlags[4];    // 48; bit 0 bForce, bit 2 bScript, in the last byte
    uint8_t aExtra[4];    // 52
    uint8_t aPreSize[4];  // 56
    uint8_t aBodySize[4]; // 60
    uint8_t aPostSize[4]; // 64

    static romModuleHead FromBytes(const uint8_t* p) {
        romModuleHead head;
        memcpy(&head, p, sizeof(head));
        return head;
    }
    // Fills every field of the record from this head; the other bits of
    // the flags are ignored.
    void ToModule(versionModule& module) const {
        module.sName = romGetText(sName, sizeof(sName));
        module.sVersion = romGetText(sVersion, sizeof(sVersion));
        uint32_t uFlags = romGetBE32(aFlags);
        module.bForce = (uFlags & ROM_MODULE_FLAG_FORCE) ? 1 : 0;
        module.bScript = (uFlags & ROM_MODULE_FLAG_SCRIPT) ? 1 : 0;
        module.nExtra = romGetBE32(aExtra);
        module.nPreSize = romGetBE32(aPreSize);
        module.nBodySize = romGetBE32(aBodySize);
        module.nPostSize = romGetBE32(aPostSize);
    }
    // The reverse, for tools that build images: texts cut at their widths.
    void FromModule(const versionModule& module) {
        romSetText(sName, sizeof(sName), module.sName);
        romSetText(sVersion, sizeof(sVersion), module.sVersion);
        romSetBE32(aFlags, (module.bForce ? ROM_MODULE_FLAG_FORCE : 0) | (module.bScript ? ROM_MODULE_FLAG_SCRIPT : 0));
        romSetBE32(aExtra, module.nExtra);
        romSetBE32(aPreSize, module.nPreSize);
        romSetBE32(aBodySize, module.nBodySize);
        romSetBE32(aPostSize, module.nPostSize);
    }
};

static_assert(std::is_standard_layout<romHead_1005>::value && std::is_trivially_copyable<romHead_1005>::value &&
                  alignof(romHead_1005) == 1,
              "byte-exact head");
static_assert(sizeof(romHead_1005) == ROM_HEAD_BYTES_1005, "ROM head 1.0.0.5 is 28 bytes");
static_assert(offsetof(romHead_1005, sDeviceName) == 0 && offsetof(romHead_1005, sOEMName) == 8 &&
                  offsetof(romHead_1005, aVersion) == 16 && offsetof(romHead_1005, aRomFlags) == 20 &&
                  offsetof(romHead_1005, aBlockCount) == 24,
              "ROM head 1.0.0.5 layout");

static_assert(std::is_standard_layout<romHead_1006>::value && std::is_trivially_copyable<romHead_1006>::value &&
                  alignof(romHead_1006) == 1,
              "byte-exact head");
static_assert(sizeof(romHead_1006) == ROM_HEAD_BYTES_1006, "ROM head 1.0.0.6 is 40 bytes");
static_assert(offsetof(romHead_1006, sDeviceName) == 0 && offsetof(romHead_1006, sOEMName) == 8 &&
                  offsetof(romHead_1006, sVersion) == 16 && offsetof(romHead_1006, aRomFlags) == 32 &&
                  offsetof(romHead_1006, aBlockCount) == 36,
              "ROM head 1.0.0.6 layout");

static_assert(std::is_standard_layout<romModuleHead>::value && std::is_trivially_copyable<romModuleHead>::value &&
                  alignof(romModuleHead) == 1,
              "byte-exact head");
static_assert(sizeof(romModuleHead) == ROM_MODULE_HEAD_BYTES, "module head is 68 bytes");
static_assert(offsetof(romModuleHead, sName) == 0 && offsetof(romModuleHead, sVersion) == 32 &&
                  offsetof(romModuleHead, aFlags) == 48 && offsetof(romModuleHead, aExtra) == 52 &&
                  offsetof(romModuleHead, aPreSize) == 56 && offsetof(romModuleHead, aBodySize) == 60 &&
                  offsetof(romModuleHead, aPostSize) == 64,
              "module head layout");

// ---------------------------------------------------------------------------
// Decoding into the records.

// Decodes the nHeadBytes of ROM head that follow protocol version
// aProtocol into the device's sName, sOEM and sVersion, the ROM force flag
// (0 or 1) and the block count as stored (range checks are the caller's:
// see romBlockCountValid). False, and nothing changed, when the protocol is
// not accepted or nHeadBytes is not its head size.
inline bool romDecodeHead(const uint8_t* aProtocol, const uint8_t* pHead, int32_t nHeadBytes,
                          versionDevice& device, int32_t& bRomForce, int32_t& nBlockCount) {
    int32_t nExpected = romHeadBytes(aProtocol);
    if (nExpected == 0 || nHeadBytes != nExpected)
        return false;
    uint32_t uFlags;
    if (nExpected == ROM_HEAD_BYTES_1005) {
        romHead_1005 head = romHead_1005::FromBytes(pHead);
        device.sName = head.GetDeviceName();
        device.sOEM = head.GetOEMName();
        device.sVersion = head.GetVersion();
        uFlags = head.GetRomFlags();
        nBlockCount = head.GetBlockCount();
    } else {
        romHead_1006 head = romHead_1006::FromBytes(pHead);
        device.sName = head.GetDeviceName();
        device.sOEM = head.GetOEMName();
        device.sVersion = head.GetVersion();
        uFlags = head.GetRomFlags();
        nBlockCount = head.GetBlockCount();
    }
    bRomForce = (uFlags & ROM_FLAG_FORCE) ? 1 : 0;
    return true;
}

inline bool romBlockCountValid(int32_t nBlockCount) {
    return nBlockCount >= 0 && nBlockCount <= ROM_MAX_BLOCK_COUNT;
}

// Decodes one 68-byte module head into a record.
inline void romDecodeModuleHead(const uint8_t* pHead, versionModule& module) {
    romModuleHead::FromBytes(pHead).ToModule(module);
}

// A device or OEM name of a ROM head: "*..." stands for any.
inline bool romIsWildcardName(const char* lpszName) { return lpszName != NULL && lpszName[0] == '*'; }

// Whether an image's device or OEM name fits the installed one.
inline bool romNameMatches(const char* lpszImage, const char* lpszInstalled) {
    return romIsWildcardName(lpszImage) ||
           strcmp(lpszImage ? lpszImage : "", lpszInstalled ? lpszInstalled : "") == 0;
}

// True when a module name can be used as one file-name component under
// "/tmp/": not empty, not "." or "..", no "/".
inline bool romIsPlainModuleName(const char* lpszName) {
    if (lpszName == NULL || lpszName[0] == 0)
        return false;
    if (strcmp(lpszName, ".") == 0 || strcmp(lpszName, "..") == 0)
        return false;
    return strchr(lpszName, '/') == NULL;
}

// Bytes of the whole transfer: protocol version, head, module heads and
// every piece of every module. 64-bit: a hundred modules of 32-bit sizes
// add up past 4 GiB.
inline uint64_t romTransferBytes(int32_t nHeadBytes, const versionDevice& device) {
    uint64_t nTotal = static_cast<uint64_t>(ROM_PROTOCOL_BYTES) + static_cast<uint64_t>(nHeadBytes);
    for (versionModuleList::const_iterator it = device.begin(); it != device.end(); ++it)
        nTotal += ROM_MODULE_HEAD_BYTES + static_cast<uint64_t>(it->nPreSize) + it->nBodySize + it->nPostSize;
    return nTotal;
}

enum romHeadResult {
    ROM_HEAD_OK = 0,
    ROM_HEAD_SHORT_PROTOCOL, // fewer than 4 bytes
    ROM_HEAD_BAD_PROTOCOL,   // neither "1.0.0.5" nor "1.0.0.6"
    ROM_HEAD_SHORT_HEAD,     // the ROM head is cut off
    ROM_HEAD_BAD_BLOCK_COUNT,
    ROM_HEAD_SHORT_MODULES,  // a module head is cut off
    ROM_HEAD_NO_MEMORY,      // no node for a module record
};

// Decodes the start of an image held in memory (nBytes at pImage): the
// head into the device record and the ROM force flag, and every module
// head appended to the device's module list. Reads nothing past nBytes.
// On a failure the device may hold the fields decoded so far. pHeadBytes,
// when given, receives the ROM head size.
inline romHeadResult romDecodeImageHead(const uint8_t* pImage, size_t nBytes, versionDevice& device,
                                        int32_t& bRomForce, int32_t* pHeadBytes = NULL) {
    if (nBytes < static_cast<size_t>(ROM_PROTOCOL_BYTES))
        return ROM_HEAD_SHORT_PROTOCOL;
    int32_t nHeadBytes = romHeadBytes(pImage);
    if (nHeadBytes == 0)
        return ROM_HEAD_BAD_PROTOCOL;
    if (pHeadBytes)
        *pHeadBytes = nHeadBytes;
    size_t nOffset = ROM_PROTOCOL_BYTES;
    if (nBytes - nOffset < static_cast<size_t>(nHeadBytes))
        return ROM_HEAD_SHORT_HEAD;
    int32_t nBlockCount = 0;
    romDecodeHead(pImage, pImage + nOffset, nHeadBytes, device, bRomForce, nBlockCount);
    if (!romBlockCountValid(nBlockCount))
        return ROM_HEAD_BAD_BLOCK_COUNT;
    nOffset += static_cast<size_t>(nHeadBytes);
    if ((nBytes - nOffset) / ROM_MODULE_HEAD_BYTES < static_cast<size_t>(nBlockCount))
        return ROM_HEAD_SHORT_MODULES;
    for (int32_t i = 0; i < nBlockCount; ++i, nOffset += ROM_MODULE_HEAD_BYTES) {
        versionModule* pModule = device.alloc_insert(device.end());
        if (pModule == NULL)
            return ROM_HEAD_NO_MEMORY;
        romDecodeModuleHead(pImage + nOffset, *pModule);
    }
    return ROM_HEAD_OK;
}
