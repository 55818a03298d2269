// The TFTP stream: read requests in octet mode (RFC 1350), one block in
// flight. Each request (RRQ or ACK) is one round of RequestFileClip:
//
//   send -> wait for the expected DATA --arrived--> done
//             |  stray TID: ERROR 5 to it, keep waiting
//             |  duplicate of the last block: ACK it again (once per
//             |    block awaited), keep waiting
//             |  other stale block: keep waiting
//             |  wait ran out: wait doubled, send again
//             |  ERROR, short or illegal packet: failed
//             |  fewer than StallBytes in StallSeconds of waiting: failed
//
// The first DATA fixes the server's transfer ID (its address and port,
// RFC 1350 section 4); from then on nothing else is taken as data. Retries
// count time, not packets: a duplicated or reordered datagram never uses
// one up, and is answered at most once, so duplicates cannot multiply
// (the Sorcerer's Apprentice of RFC 1123 section 4.2.3.1).
#include <cerrno>
#include <cstring>

#include "fileStream.h"
#include "net/transport.h"
#include "transfer/fileStreamInternal.h"

using namespace fileStreamInternal;

namespace {

const int kFirstWaitMs = 1000;

// What one wait for a block ended in.
enum clipEvent {
    CLIP_ARRIVED, // the expected block is in m_aData
    CLIP_RESEND,  // the wait ran out: send again after a doubled wait
    CLIP_FAILED,  // the transfer cannot go on
};

} // namespace

// ---------------------------------------------------------------------------
// tftpStream

tftpStream::tftpStream() : m_nNextBlock(0), m_bFileEnd(false), m_eState(TFTP_IDLE), m_nDataHead(0) {}

tftpStream::~tftpStream() { CloseStream(); }

bool tftpStream::OpenStream(const char* lpszHost, int nPort, const char* lpszFileName, int nTimeoutMs) {
    CloseStream();
    m_nReadTimeout = nTimeoutMs;
    m_nNextBlock = 0;
    m_bFileEnd = false;
    m_eState = TFTP_IDLE;
    m_aData.Clear();
    m_nDataHead = 0;
    m_nReackedFor = -1;
    netTransport::stallStart(m_stall, netTransport::transferLimits::fromSettings());
    if (lpszHost == nullptr || !m_addrServer.SetAddress(lpszHost, nPort)) {
        kivTrace(2, "tftp: cannot resolve [%s]", lpszHost != nullptr ? lpszHost : "");
        return false;
    }
    m_eState = TFTP_REQUESTED;
    return Create() && RequestFirstFileClip(lpszFileName);
}

int tftpStream::ReadStream(void* pBuffer, int nSize, int nCount) {
    int nWanted = wantedBytes(nSize, nCount);
    if (nWanted == 0 || pBuffer == nullptr)
        return 0;
    while (!m_bFileEnd && m_aData.GetSize() - m_nDataHead < nWanted)
        if (!RequestNextFileClip())
            break;
    int nHeld = m_aData.GetSize() - m_nDataHead;
    int nItems = (nHeld < nWanted ? nHeld : nWanted) / nSize;
    int nBytes = nItems * nSize;
    if (nBytes > 0) {
        memcpy(pBuffer, m_aData.GetBuffer() + m_nDataHead, static_cast<size_t>(nBytes));
        m_nDataHead += nBytes;
    }
    if (m_nDataHead == m_aData.GetSize()) {
        m_aData.Clear();
        m_nDataHead = 0;
    }
    return nItems;
}

void tftpStream::CloseStream() {
    // A server left mid-transfer would resend its block until it gives up.
    if (IsValid() && m_eState == TFTP_LOCKED && !m_bFileEnd) {
        uint8_t aPacket[64];
        int n = tftpBuildError(TFTP_ERR_UNDEFINED, "transfer cancelled", aPacket, sizeof(aPacket));
        SendTo(aPacket, n, m_addrServer);
    }
    Close();
    m_eState = TFTP_IDLE;
}

bool tftpStream::RequestFirstFileClip(const char* lpszFileName) {
    uint8_t aRequest[TFTP_REQUEST_SIZE];
    int nLength = tftpBuildReadRequest(lpszFileName, aRequest, sizeof(aRequest));
    if (nLength == 0) {
        kivTrace(2, "tftp: file name longer than %d characters", static_cast<int>(TFTP_MAX_FILE_NAME));
        return false;
    }
    if (!RequestFileClip(aRequest, nLength, 1))
        return false;
    m_nNextBlock = 2;
    return true;
}

bool tftpStream::RequestNextFileClip() {
    uint8_t aAck[4];
    tftpBuildAck(static_cast<uint16_t>(m_nNextBlock - 1), aAck);
    if (!RequestFileClip(aAck, 4, m_nNextBlock))
        return false;
    m_nNextBlock = static_cast<uint16_t>(m_nNextBlock + 1);
    return true;
}

bool tftpStream::RequestFileClip(void* pPacket, int nLength, unsigned short nBlock) {
    if (m_eState == TFTP_IDLE || m_eState == TFTP_BROKEN)
        return false;
    for (int nWait = kFirstWaitMs;; nWait *= 2) {
        if (m_bFileEnd)
            return false;
        if (nWait > m_nReadTimeout || m_stall.bBroken)
            break;
        if (SendTo(pPacket, nLength, m_addrServer) != nLength) {
            kivTrace(2, "Send Error:%s", strerror(errno));
            break;
        }
        clipEvent eEvent = static_cast<clipEvent>(WaitForClip(nBlock, nWait));
        if (eEvent == CLIP_ARRIVED)
            return true;
        if (eEvent == CLIP_FAILED)
            break;
        // CLIP_RESEND: again, with a doubled wait
    }
    // The transfer is over: later reads take what is buffered and no more.
    m_eState = TFTP_BROKEN;
    return false;
}

void tftpStream::sendIllegal(const chSocketAddr& to) {
    uint8_t aError[64];
    int n = tftpBuildError(TFTP_ERR_ILLEGAL_OPERATION, "Illegal TFTP operation", aError, sizeof(aError));
    SendTo(aError, n, to);
}

int tftpStream::WaitForClip(unsigned short nBlock, int nWaitMs) {
    chTimeout window(nWaitMs);
    for (;;) {
        // Wait first, then take the datagram: right after a send nothing
        // is there yet, and a receive that finds nothing is a wasted call.
        chFD_SET readable;
        readable.Set(GetHandle());
        int nLimit = netTransport::stallWaitLimit(m_stall, window.GetRemaining());
        int64_t nStart = chTimeout::Now();
        int nReady = window.IsExpired() || nLimit == 0 ? 0 : readable.readSelect(nLimit);
        netTransport::stallAccount(m_stall, chTimeout::Now() - nStart, 0, "tftp transfer");
        if (m_stall.bBroken)
            return CLIP_FAILED;
        int nReceived = nReady > 0 ? ReceiveFrom(0) : nReady == 0 ? SOCK_TIMEOUT : SOCK_ERROR;
        if (nReady > 0 && nReceived == SOCK_TIMEOUT)
            continue; // woken for nothing: wait on
        if (nReceived == SOCK_TIMEOUT) {
            kivTrace(2, "Receive %dms timeout at %d..", nWaitMs, static_cast<int>(nBlock));
            return CLIP_RESEND;
        }
        if (nReceived < 0) {
            kivTrace(2, "tftp: receive failed: %s", strerror(errno));
            return CLIP_FAILED;
        }
        const chSocketAddr from = GetReceivedAddr();
        bool bFromServer = m_eState == TFTP_LOCKED ? from == m_addrServer : from.GetIP() == m_addrServer.GetIP();
        if (!bFromServer) {
            // Someone else's transfer: tell them, take nothing from it.
            uint8_t aError[64];
            int n = tftpBuildError(TFTP_ERR_UNKNOWN_TID, "Unknown transfer ID", aError, sizeof(aError));
            SendTo(aError, n, from);
            continue;
        }
        tftpPacket packet;
        if (!tftpParsePacket(GetReceivedData(), nReceived, packet)) {
            kivTrace(2, "Receive length less 4 bytes");
            sendIllegal(from);
            return CLIP_FAILED;
        }
        if (packet.nOpcode != TFTP_DATA) {
            kivTrace(2, "Repley code = %d", packet.nOpcode);
            // An ERROR ends the transfer unanswered; anything else is told
            // why, so the server stops resending.
            if (packet.nOpcode == TFTP_ERROR)
                kivTrace(2, "tftp: server error %d: %.*s", static_cast<int>(packet.nBlock), packet.nDataLength,
                         reinterpret_cast<const char*>(packet.pData));
            else
                sendIllegal(from);
            return CLIP_FAILED;
        }
        if (packet.nBlock != nBlock) {
            kivTrace(2, "Received unexpert clip index %d at %d", static_cast<int>(packet.nBlock),
                     static_cast<int>(nBlock));
            // Our ACK of it may have been lost: say it once more, then let
            // the doubling waits do the rest.
            uint16_t nLast = static_cast<uint16_t>(nBlock - 1);
            if (m_eState == TFTP_LOCKED && packet.nBlock == nLast && m_nReackedFor != nBlock) {
                m_nReackedFor = nBlock;
                uint8_t aAck[4];
                tftpBuildAck(nLast, aAck);
                SendTo(aAck, 4, m_addrServer);
            }
            continue;
        }
        if (packet.nDataLength > TFTP_BLOCK_SIZE) {
            sendIllegal(from);
            kivTrace(2, "tftp: block %d of %d bytes", static_cast<int>(nBlock), packet.nDataLength);
            return CLIP_FAILED;
        }
        m_addrServer = from;
        m_eState = TFTP_LOCKED;
        netTransport::stallAccount(m_stall, 0, packet.nDataLength, "tftp transfer");
        if (m_nDataHead > 0) {
            m_aData.RemoveAt(0, m_nDataHead);
            m_nDataHead = 0;
        }
        int nOld = m_aData.GetSize();
        if (packet.nDataLength > 0) {
            if (!m_aData.SetArraySize(nOld + packet.nDataLength))
                return CLIP_FAILED;
            memcpy(m_aData.GetBuffer() + nOld, packet.pData, static_cast<size_t>(packet.nDataLength));
        }
        if (packet.nDataLength != TFTP_BLOCK_SIZE) {
            kivTrace(2, "file end");
            m_bFileEnd = true;
            // The last ACK lets the server finish at once instead of
            // resending its last block until it gives up.
            uint8_t aAck[4];
            tftpBuildAck(nBlock, aAck);
            SendTo(aAck, 4, m_addrServer);
        }
        return CLIP_ARRIVED;
    }
}

// ---------------------------------------------------------------------------
// The scheme

namespace fileStreamInternal {

// The file name is the path without its leading "/".
const streamScheme kTftpScheme = {"tftp", 69, 10000, [](const urlInfo& url, int nPort, int nTimeoutMs) {
                                      const chStringA& sPath = url.m_strPath;
                                      const char* lpszName = sPath.GetLength() > 0 ? static_cast<const char*>(sPath) + 1 : "";
                                      return openOrNull<tftpStream>(nTimeoutMs, static_cast<const char*>(url.m_strHost),
                                                                    nPort, lpszName, nTimeoutMs);
                                  }};

} // namespace fileStreamInternal
