// The TFTP stream: read requests in octet mode (RFC 1350), with the
// options of RFC 2347: block size (RFC 2348), transfer size (RFC 2349) and
// window size (RFC 7440). Opening:
//
//   RRQ + options -> OACK: options checked -> ACK 0 -> DATA 1 ...
//                 -> DATA 1: the server ignores options (512, lock-step)
//                 -> ERROR 8: RRQ again without options, from a new port
//                 -> OACK granting what was not asked: ERROR 8, failed
//
// With a window of W blocks, the ACK of every W-th block (and of the last)
// asks for the next window; the waits for the blocks inside a window send
// nothing unless they run out (then the ACK of the last block in order
// goes again, RFC 7440 section 4). Each request (RRQ or ACK) is one round
// of RequestFileClip:
//
//   send -> wait for the expected DATA --arrived--> done
//             |  stray TID: ERROR 5 to it, keep waiting
//             |  duplicate of the last block: ACK it again (once per
//             |    block awaited), keep waiting
//             |  other stale block: keep waiting
//             |  the OACK again (ACK 0 lost): ACK 0 again, once;
//             |    a late copy after block 1: keep waiting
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
#include "kivIni.h"
#include "net/transport.h"
#include "transfer/fileStreamInternal.h"

using namespace fileStreamInternal;

namespace {

const int kFirstWaitMs = 1000;
const int kDefaultBlockSize = 1468; // fits an Ethernet frame with IP and UDP heads (RFC 2348)

// What the request asks for: settings "TftpBlockSize" and "TftpWindowSize"
// of section "Transfer", and always the transfer size.
tftpOptions askedOptions() {
    static const char kSettings[] = "/corvane/config/Setting/Setting.cfg";
    tftpOptions options;
    int nBlock = kivGetProfileInt(kSettings, "Transfer", "TftpBlockSize", kDefaultBlockSize);
    int nWindow = kivGetProfileInt(kSettings, "Transfer", "TftpWindowSize", 1);
    options.nBlockSize = nBlock >= TFTP_MIN_BLOCK && nBlock <= TFTP_MAX_BLOCK ? nBlock : kDefaultBlockSize;
    options.nWindowSize = nWindow > 1 && nWindow <= TFTP_MAX_WINDOW ? nWindow : 0;
    options.nTransferSize = 0;
    return options;
}

// What one wait for a block ended in.
enum clipEvent {
    CLIP_ARRIVED, // the expected block is in m_aData
    CLIP_RESEND,  // the wait ran out: send again after a doubled wait
    CLIP_FAILED,  // the transfer cannot go on
    CLIP_OACK,    // the server granted the options: ACK 0 asks for block 1
    CLIP_PLAIN,   // the server refused the options: ask again without them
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
    m_nBlockSize = TFTP_BLOCK_SIZE;
    m_nWindowSize = 1;
    m_nUnacked = 0;
    m_nTransferSize = -1;
    m_bOptionsAsked = false;
    m_bQuietFirst = false;
    m_sFileName = lpszFileName != nullptr ? lpszFileName : "";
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
    // A name that leaves no room for the options goes without them.
    int nWithOptions = tftpBuildOptionRequest(lpszFileName, askedOptions(), aRequest, sizeof(aRequest));
    m_bOptionsAsked = nWithOptions > 0;
    if (!m_bOptionsAsked)
        nLength = tftpBuildReadRequest(lpszFileName, aRequest, sizeof(aRequest));
    if (!RequestFileClip(aRequest, m_bOptionsAsked ? nWithOptions : nLength, 1))
        return false;
    m_nNextBlock = 2;
    return true;
}

bool tftpStream::RequestNextFileClip() {
    uint8_t aAck[4];
    tftpBuildAck(static_cast<uint16_t>(m_nNextBlock - 1), aAck);
    // Inside a window the server sends on by itself; the ACK goes only when
    // the wait runs out.
    m_bQuietFirst = m_nWindowSize > 1;
    bool bArrived = RequestFileClip(aAck, 4, m_nNextBlock);
    m_bQuietFirst = false;
    if (!bArrived)
        return false;
    m_nNextBlock = static_cast<uint16_t>(m_nNextBlock + 1);
    return true;
}

// The size the server announced (RFC 2349 tsize), -1 when it did not.
int tftpTransferSize(const tftpStream& stream) { return stream.m_nTransferSize; }

bool tftpStream::RequestFileClip(void* pPacket, int nLength, unsigned short nBlock) {
    if (m_eState == TFTP_IDLE || m_eState == TFTP_BROKEN)
        return false;
    const uint8_t* pSend = static_cast<const uint8_t*>(pPacket);
    uint8_t aAlternative[TFTP_REQUEST_SIZE]; // ACK 0 after an OACK, or the plain request
    bool bQuiet = m_bQuietFirst;
    for (int nWait = kFirstWaitMs;; nWait *= 2) {
        if (m_bFileEnd)
            return false;
        if (nWait > m_nReadTimeout || m_stall.bBroken)
            break;
        if (!bQuiet && SendTo(pSend, nLength, m_addrServer) != nLength) {
            kivTrace(2, "Send Error:%s", strerror(errno));
            break;
        }
        if (!bQuiet && m_nWindowSize > 1)
            m_nUnacked = 0; // the server starts a new window after the block acknowledged
        bQuiet = false;
        clipEvent eEvent = static_cast<clipEvent>(WaitForClip(nBlock, nWait));
        if (eEvent == CLIP_ARRIVED)
            return true;
        if (eEvent == CLIP_OACK) {
            nLength = tftpBuildAck(0, aAlternative);
            pSend = aAlternative;
            nWait = kFirstWaitMs / 2; // a new round
            continue;
        }
        if (eEvent == CLIP_PLAIN) {
            // A new request is a new transfer: a new port (RFC 1350 section 4).
            nLength = tftpBuildReadRequest(m_sFileName, aAlternative, sizeof(aAlternative));
            if (nLength == 0 || !Create())
                break;
            pSend = aAlternative;
            m_bOptionsAsked = false;
            nWait = kFirstWaitMs / 2;
            continue;
        }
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
        if (m_eState == TFTP_REQUESTED && m_bOptionsAsked && packet.nOpcode == TFTP_OACK) {
            tftpOptions granted;
            // The options follow the opcode at once: no block number.
            if (!tftpParseOack(GetReceivedData() + 2, nReceived - 2, askedOptions(), granted)) {
                kivTrace(2, "tftp: options not as asked");
                uint8_t aError[64];
                int n = tftpBuildError(TFTP_ERR_OPTIONS, "Options not as asked", aError, sizeof(aError));
                SendTo(aError, n, from);
                return CLIP_FAILED;
            }
            m_addrServer = from;
            m_eState = TFTP_LOCKED;
            m_nBlockSize = granted.nBlockSize > 0 ? granted.nBlockSize : static_cast<int>(TFTP_BLOCK_SIZE);
            m_nWindowSize = granted.nWindowSize > 1 ? granted.nWindowSize : 1;
            m_nTransferSize = static_cast<int32_t>(granted.nTransferSize);
            m_nUnacked = 0;
            kivTrace(3, "tftp: blksize %d, windowsize %d, tsize %d", m_nBlockSize, m_nWindowSize,
                     static_cast<int>(m_nTransferSize));
            return CLIP_OACK;
        }
        if (m_eState == TFTP_LOCKED && m_bOptionsAsked && packet.nOpcode == TFTP_OACK) {
            // The OACK again: our ACK 0 was lost or the OACK repeated.
            // Answered once, as a repeated block is; once data has come it
            // is a stale copy, ignored as a stale block is.
            if (nBlock == 1 && m_nReackedFor != nBlock) {
                m_nReackedFor = nBlock;
                uint8_t aAck[4];
                tftpBuildAck(0, aAck);
                SendTo(aAck, 4, m_addrServer);
            }
            continue;
        }
        if (m_eState == TFTP_REQUESTED && m_bOptionsAsked && packet.nOpcode == TFTP_ERROR &&
            packet.nBlock == TFTP_ERR_OPTIONS) {
            kivTrace(2, "tftp: options refused, asking without them");
            return CLIP_PLAIN;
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
            // In a window, a block out of order means one was lost: the
            // same ACK asks for the rest from there (RFC 7440 section 4).
            uint16_t nLast = static_cast<uint16_t>(nBlock - 1);
            bool bAhead = m_nWindowSize > 1 && static_cast<uint16_t>(packet.nBlock - nBlock) < m_nWindowSize;
            if (m_eState == TFTP_LOCKED && (packet.nBlock == nLast || bAhead) && m_nReackedFor != nBlock) {
                m_nReackedFor = nBlock;
                m_nUnacked = 0;
                uint8_t aAck[4];
                tftpBuildAck(nLast, aAck);
                SendTo(aAck, 4, m_addrServer);
            }
            continue;
        }
        if (packet.nDataLength > m_nBlockSize) {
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
        bool bLast = packet.nDataLength != m_nBlockSize;
        if (!bLast && m_nWindowSize > 1 && ++m_nUnacked >= m_nWindowSize) {
            // The window is in: its last block asks for the next one.
            m_nUnacked = 0;
            uint8_t aAck[4];
            tftpBuildAck(nBlock, aAck);
            SendTo(aAck, 4, m_addrServer);
        }
        if (bLast) {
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
