// Private: the TFTP packets and FTP replies of the streams, inline so that
// the suites and fuzz targets compile them without the library exporting
// them. Pure functions over bytes; nothing here touches a socket.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "fileStream.h"

namespace fileStreamInternal {

// ---------------------------------------------------------------------------
// TFTP packets (RFC 1350). Numbers are big-endian.

enum tftpOpcode {
    TFTP_RRQ = 1,
    TFTP_WRQ = 2,
    TFTP_DATA = 3,
    TFTP_ACK = 4,
    TFTP_ERROR = 5,
    TFTP_OACK = 6, // RFC 2347
};

// Error codes of RFC 1350 section 5 that the client sends.
enum tftpErrorCode {
    TFTP_ERR_UNDEFINED = 0,
    TFTP_ERR_ILLEGAL_OPERATION = 4,
    TFTP_ERR_UNKNOWN_TID = 5,
    TFTP_ERR_OPTIONS = 8, // RFC 2347: the options were refused
};

// The options a read request asks for (RFC 2347) and an OACK grants. 0 or
// -1: not asked, or not granted.
struct tftpOptions {
    int nBlockSize = 0;        // RFC 2348 "blksize", 8..65464
    int nWindowSize = 0;       // RFC 7440 "windowsize", 1..65535
    long long nTransferSize = -1; // RFC 2349 "tsize": 0 asks for it
};

enum {
    TFTP_MIN_BLOCK = 8,
    TFTP_MAX_BLOCK = 65464,
    TFTP_MAX_WINDOW = 65535,
};

inline void tftpPutBE16(uint8_t* p, uint16_t n) {
    p[0] = static_cast<uint8_t>(n >> 8);
    p[1] = static_cast<uint8_t>(n);
}

inline uint16_t tftpGetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A received datagram taken apart. pData points into the datagram.
struct tftpPacket {
    int nOpcode;          // 0 when the datagram is shorter than 4 bytes
    uint16_t nBlock;      // DATA and ACK: the block; ERROR: the error code
    const uint8_t* pData; // DATA: the payload; ERROR: the message (not NUL-terminated)
    int nDataLength;
};

// False for a datagram shorter than 4 bytes.
inline bool tftpParsePacket(const uint8_t* pDatagram, int nLength, tftpPacket& packet) {
    packet.nOpcode = 0;
    packet.nBlock = 0;
    packet.pData = nullptr;
    packet.nDataLength = 0;
    if (pDatagram == nullptr || nLength < 4)
        return false;
    packet.nOpcode = tftpGetBE16(pDatagram);
    packet.nBlock = tftpGetBE16(pDatagram + 2);
    packet.pData = pDatagram + 4;
    packet.nDataLength = nLength - 4;
    if (packet.nOpcode == TFTP_ERROR) {
        // The message ends at its NUL, or with the datagram when a server
        // forgets it.
        const void* pEnd = memchr(packet.pData, 0, static_cast<size_t>(packet.nDataLength));
        if (pEnd != nullptr)
            packet.nDataLength = static_cast<int>(static_cast<const uint8_t*>(pEnd) - packet.pData);
    }
    return true;
}

// The read request into pOut: its length, or 0 when the name is null,
// longer than TFTP_MAX_FILE_NAME or the request would not fit nOutSize.
inline int tftpBuildReadRequest(const char* lpszFileName, uint8_t* pOut, int nOutSize) {
    static const char kMode[] = "octet";
    if (lpszFileName == nullptr || pOut == nullptr)
        return 0;
    size_t nName = strnlen(lpszFileName, tftpStream::TFTP_MAX_FILE_NAME + 1);
    int nLength = 2 + static_cast<int>(nName) + 1 + static_cast<int>(sizeof(kMode));
    if (nName > tftpStream::TFTP_MAX_FILE_NAME || nLength > nOutSize)
        return 0;
    tftpPutBE16(pOut, TFTP_RRQ);
    memcpy(pOut + 2, lpszFileName, nName);
    pOut[2 + nName] = 0;
    memcpy(pOut + 3 + nName, kMode, sizeof(kMode)); // with its NUL
    return nLength;
}

// The read request with the options appended ("blksize", "tsize",
// "windowsize" as asked): its length, or 0 when it would not fit nOutSize
// (send the plain request then) or the name is refused.
inline int tftpBuildOptionRequest(const char* lpszFileName, const tftpOptions& options, uint8_t* pOut, int nOutSize) {
    int nLength = tftpBuildReadRequest(lpszFileName, pOut, nOutSize);
    if (nLength == 0)
        return 0;
    char szOptions[96];
    int nOptions = 0;
    auto add = [&](const char* lpszName, long long nValue) {
        int n = snprintf(szOptions + nOptions, sizeof(szOptions) - static_cast<size_t>(nOptions), "%s%c%lld%c",
                         lpszName, 0, nValue, 0);
        nOptions += n > 0 ? n : 0;
    };
    if (options.nBlockSize > 0)
        add("blksize", options.nBlockSize);
    if (options.nTransferSize >= 0)
        add("tsize", options.nTransferSize);
    if (options.nWindowSize > 1)
        add("windowsize", options.nWindowSize);
    if (nLength + nOptions > nOutSize)
        return 0;
    memcpy(pOut + nLength, szOptions, static_cast<size_t>(nOptions));
    return nLength + nOptions;
}

// The options of an OACK's body (name, NUL, value, NUL, ...), checked
// against what was asked: a value above the request (RFC 2348, 7440), an
// option not asked for, a malformed pair or a number out of range gives
// false. Names are case-insensitive.
inline bool tftpParseOack(const uint8_t* pBody, int nLength, const tftpOptions& asked, tftpOptions& granted) {
    granted = tftpOptions();
    const char* p = reinterpret_cast<const char*>(pBody);
    const char* pEnd = p + (nLength > 0 ? nLength : 0);
    while (p < pEnd) {
        const char* pName = p;
        const char* pNameEnd = static_cast<const char*>(memchr(p, 0, static_cast<size_t>(pEnd - p)));
        if (pNameEnd == nullptr)
            return false;
        const char* pValue = pNameEnd + 1;
        const char* pValueEnd = pValue < pEnd ? static_cast<const char*>(memchr(pValue, 0, static_cast<size_t>(pEnd - pValue))) : nullptr;
        if (pValueEnd == nullptr || pValue == pValueEnd || pValueEnd - pValue > 18)
            return false;
        long long nValue = 0;
        for (const char* q = pValue; q < pValueEnd; ++q) {
            if (*q < '0' || *q > '9')
                return false;
            nValue = nValue * 10 + (*q - '0');
        }
        size_t nName = static_cast<size_t>(pNameEnd - pName);
        auto is = [&](const char* lpszOption) {
            return nName == strlen(lpszOption) && strncasecmp(pName, lpszOption, nName) == 0;
        };
        if (is("blksize")) {
            if (asked.nBlockSize <= 0 || nValue < TFTP_MIN_BLOCK || nValue > asked.nBlockSize)
                return false;
            granted.nBlockSize = static_cast<int>(nValue);
        } else if (is("windowsize")) {
            if (asked.nWindowSize <= 1 || nValue < 1 || nValue > asked.nWindowSize)
                return false;
            granted.nWindowSize = static_cast<int>(nValue);
        } else if (is("tsize")) {
            if (asked.nTransferSize < 0 || nValue > 0x7fffffff)
                return false;
            granted.nTransferSize = nValue;
        } else {
            return false;
        }
        p = pValueEnd + 1;
    }
    return true;
}

inline int tftpBuildAck(uint16_t nBlock, uint8_t* pOut) {
    tftpPutBE16(pOut, TFTP_ACK);
    tftpPutBE16(pOut + 2, nBlock);
    return 4;
}

// An ERROR packet with its NUL-terminated message, cut to nOutSize: its
// length, 0 when not even the head fits.
inline int tftpBuildError(uint16_t nCode, const char* lpszMessage, uint8_t* pOut, int nOutSize) {
    if (nOutSize < 5)
        return 0;
    tftpPutBE16(pOut, TFTP_ERROR);
    tftpPutBE16(pOut + 2, nCode);
    size_t nText = strnlen(lpszMessage, static_cast<size_t>(nOutSize - 5));
    memcpy(pOut + 4, lpszMessage, nText);
    pOut[4 + nText] = 0;
    return static_cast<int>(5 + nText);
}

} // namespace fileStreamInternal

namespace fileStreamInternal {

// ---------------------------------------------------------------------------
// FTP replies (RFC 959)

// A final reply line begins "[1-5][0-5][0-9] ".
inline bool ftpIsFinalLine(const char* lpszLine) {
    return lpszLine != nullptr && lpszLine[0] >= '1' && lpszLine[0] <= '5' && lpszLine[1] >= '0' &&
           lpszLine[1] <= '5' && lpszLine[2] >= '0' && lpszLine[2] <= '9' && lpszLine[3] == ' ';
}

// The code at the start of a line ("nnn" then a blank, a hyphen or the
// end), -1 when it has none.
inline int ftpReplyCode(const char* lpszLine) {
    if (lpszLine == nullptr)
        return -1;
    for (int i = 0; i < 3; ++i)
        if (lpszLine[i] < '0' || lpszLine[i] > '9')
            return -1;
    char c = lpszLine[3];
    if (c != ' ' && c != '-' && c != '\r' && c != '\n' && c != '\0')
        return -1;
    return (lpszLine[0] - '0') * 100 + (lpszLine[1] - '0') * 10 + (lpszLine[2] - '0');
}

// A line that opens a multi-line reply: "nnn-".
inline bool ftpOpensMultiLine(const char* lpszLine) { return ftpReplyCode(lpszLine) >= 0 && lpszLine[3] == '-'; }

// The size in a 213 reply ("213 12345"); -1 for any other reply, no
// digits, or a size beyond the int range.
inline int ftpParseSize(const char* lpszReply) {
    if (ftpReplyCode(lpszReply) != 213 || lpszReply[3] != ' ')
        return -1;
    const char* p = lpszReply + 4;
    while (*p == ' ')
        ++p;
    if (*p < '0' || *p > '9')
        return -1;
    long long nSize = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        nSize = nSize * 10 + (*p - '0');
        if (nSize > INT_MAX)
            return -1;
    }
    return static_cast<int>(nSize);
}

// The six numbers of a 227 reply, "(h1,h2,h3,h4,p1,p2)" after the code:
// each 1 to 3 digits, 0..255. False for anything else.
inline bool ftpParsePassive(const char* lpszReply, int aNumbers[6]) {
    if (ftpReplyCode(lpszReply) != 227)
        return false;
    const char* p = strchr(lpszReply, '(');
    if (p == nullptr)
        return false;
    ++p;
    for (int i = 0; i < 6; ++i) {
        int nDigits = 0;
        int nValue = 0;
        for (; *p >= '0' && *p <= '9' && nDigits < 4; ++p, ++nDigits)
            nValue = nValue * 10 + (*p - '0');
        if (nDigits == 0 || nDigits > 3 || nValue > 255)
            return false;
        aNumbers[i] = nValue;
        if (*p != (i < 5 ? ',' : ')'))
            return false;
        ++p;
    }
    return true;
}

// True when the nLength bytes of the text (-1: up to its NUL) hold no CR,
// LF or NUL: a command argument must not end its line early or start a
// second command. Null is clean.
inline bool ftpIsCleanArgument(const char* lpszText, int nLength = -1) {
    if (lpszText == nullptr)
        return true;
    if (nLength < 0)
        nLength = static_cast<int>(strlen(lpszText));
    for (int i = 0; i < nLength; ++i)
        if (lpszText[i] == '\r' || lpszText[i] == '\n' || lpszText[i] == '\0')
            return false;
    return true;
}

} // namespace fileStreamInternal
