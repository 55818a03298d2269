// Private to the library: what the stream files share, and the protocol
// parsers that tests and fuzz targets reach without the library exporting
// them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "_chString.h"
#include "fileStream.h"
#include "kivShare.h"

#define FILESTREAM_SOURCE "fileStream"

namespace fileStreamInternal {

// Holds the global named-object lock for a scope.
class globalLock {
public:
    globalLock() : m_bLocked(chNamedObjectManager::GetGlobalMutex().Lock(-1)) {}
    ~globalLock() {
        if (m_bLocked)
            chNamedObjectManager::GetGlobalMutex().Unlock();
    }
    globalLock(const globalLock&) = delete;
    globalLock& operator=(const globalLock&) = delete;

private:
    bool m_bLocked;
};

// nSize * nCount when both are positive and the product fits an int; 0
// otherwise (nothing to deliver).
int wantedBytes(int nSize, int nCount);

// The URL's canonical text with its pin replaced by "***", for traces.
chStringA maskedURL(const urlInfo& url);

// ---------------------------------------------------------------------------
// TFTP packets (RFC 1350). Numbers are big-endian.

enum tftpOpcode {
    TFTP_RRQ = 1,
    TFTP_WRQ = 2,
    TFTP_DATA = 3,
    TFTP_ACK = 4,
    TFTP_ERROR = 5,
};

// Error codes of RFC 1350 section 5 that the client sends.
enum tftpErrorCode {
    TFTP_ERR_UNDEFINED = 0,
    TFTP_ERR_ILLEGAL_OPERATION = 4,
    TFTP_ERR_UNKNOWN_TID = 5,
};

// A received datagram taken apart. pData points into the datagram.
struct tftpPacket {
    int nOpcode;        // 0 when the datagram is shorter than 4 bytes
    uint16_t nBlock;    // DATA and ACK: the block; ERROR: the error code
    const uint8_t* pData; // DATA: the payload; ERROR: the message (not NUL-terminated)
    int nDataLength;
};
// False for a datagram shorter than 4 bytes.
bool tftpParsePacket(const uint8_t* pDatagram, int nLength, tftpPacket& packet);
// The read request into pOut (TFTP_REQUEST_SIZE bytes): its length, or 0
// when the name is null, longer than TFTP_MAX_FILE_NAME or would not fit.
int tftpBuildReadRequest(const char* lpszFileName, uint8_t* pOut, int nOutSize);
int tftpBuildAck(uint16_t nBlock, uint8_t* pOut);
// ERROR packet with a NUL-terminated message; its length (at most nOutSize).
int tftpBuildError(uint16_t nCode, const char* lpszMessage, uint8_t* pOut, int nOutSize);

// ---------------------------------------------------------------------------
// FTP replies (RFC 959).

// The code at the start of a reply line ("nnn"), -1 when it has none.
int ftpReplyCode(const char* lpszLine);
// The decimal size after the code of a 213 reply ("213 12345"); -1 when
// the text does not hold one or it does not fit an int.
int ftpParseSize(const char* lpszReply);
// The six numbers of a 227 reply, each 0..255: port = p5 * 256 + p6.
bool ftpParsePassive(const char* lpszReply, int aNumbers[6]);
// True when the nLength bytes of the text (-1: up to its NUL) hold no CR,
// LF or NUL: a command argument must not end its line early or start a
// second command. Null is clean.
bool ftpIsCleanArgument(const char* lpszText, int nLength = -1);

} // namespace fileStreamInternal
