// The FTP stream: one retrieval (RFC 959) in binary mode. The dialogue,
// every step bounded by the read timeout:
//
//   connect, 220 greeting -> USER [-> PASS] -> TYPE I -> SIZE -> PASV
//     227: data connection to the control peer -> RETR, 1xx
//     else: listen -> PORT -> RETR, 1xx -> accept the control peer only
//   ReadStream reads the data connection; DisconnectFromServer closes it,
//   reads the closing reply and says QUIT.
//
// TYPE I goes before SIZE: servers may refuse SIZE in ASCII mode, where
// the size would not be the bytes sent anyway.
#include <cstring>

#include "fileStream.h"
#include "net/transport.h"
#include "transfer/fileStreamInternal.h"

using namespace fileStreamInternal;

namespace {

const int kCommandSendMs = 5000;
// A URL without a user logs in anonymously (RFC 1738 section 3.2.1).
const char kAnonymousUser[] = "anonymous";
const char kAnonymousPassword[] = "anonymous@";
const int kClosingReplyMs = 2000; // the transfer-complete message
const int kQuitReplyMs = 1000;
const int kReadAheadBytes = 64 * 1024;
// A reply (all its lines) longer than this is taken as no reply: a server
// must not keep the phone reading continuation lines.
const int kMaxReplyBytes = 64 * 1024;

int replyClass(int nCode) { return nCode < 0 ? -1 : nCode / 100; }

// The command line for a trace: never the password.
const char* traceable(const chStringA& sCommand) {
    return strncmp(sCommand, "PASS ", 5) == 0 ? "PASS ***" : static_cast<const char*>(sCommand);
}

} // namespace

// ---------------------------------------------------------------------------
// sockFTP

bool sockFTP::RequestFTPCommand(const chStringA& sText) {
    kivTrace(4, "ftp> %s", traceable(sText));
    return Send(static_cast<const char*>(sText), sText.GetLength(), kCommandSendMs) == sText.GetLength();
}

chStringA sockFTP::ReceiveRespondLine(chTimeout& timeout) {
    for (;;) {
        const char* p = GetReceived();
        int nHeld = GetReceivedLength();
        if (m_nScanned > nHeld)
            m_nScanned = 0; // the connection was made anew
        const void* pLF = nHeld > m_nScanned ? memchr(p + m_nScanned, '\n', static_cast<size_t>(nHeld - m_nScanned))
                                             : nullptr;
        if (pLF != nullptr) {
            int nLength = static_cast<int>(static_cast<const char*>(pLF) - p) + 1;
            m_nScanned = 0;
            if (nLength > MAX_REPLY_LINE) {
                kivTrace(2, "ftp: reply line of %d bytes", nLength);
                DropReceived(nLength);
                return chStringA();
            }
            chStringA sLine(p, nLength);
            DropReceived(nLength);
            return sLine;
        }
        m_nScanned = nHeld;
        if (nHeld > MAX_REPLY_LINE) {
            kivTrace(2, "ftp: reply line over %d bytes", static_cast<int>(MAX_REPLY_LINE));
            DropReceived(nHeld);
            m_nScanned = 0;
            return chStringA();
        }
        int nLeft = timeout.GetRemaining();
        if (nLeft == 0 || ReceiveMore(nLeft) <= 0)
            return chStringA();
    }
}

bool sockFTP::IsEndingRespond(const char* lpszLine) { return ftpIsFinalLine(lpszLine); }

chStringA sockFTP::ReceiveFTPRespond(int nTimeoutMs) {
    // A reply must complete within the head limit, whatever the caller's
    // timeout allows.
    const netTransport::transferLimits limits = netTransport::transferLimits::fromSettings();
    bool bCut = nTimeoutMs < 0 || nTimeoutMs > limits.nHeadMs;
    chTimeout timeout(bCut ? limits.nHeadMs : nTimeoutMs);
    int nOpenCode = -1; // the code of an open multi-line reply
    int nBytes = 0;
    for (;;) {
        chStringA sLine = ReceiveRespondLine(timeout);
        if (sLine.GetLength() == 0) {
            if (bCut && timeout.IsExpired())
                netTransport::traceHeadLimit("ftp reply", limits);
            return chStringA();
        }
        nBytes += sLine.GetLength();
        if (nBytes > kMaxReplyBytes) {
            kivTrace(2, "ftp: reply over %d bytes", kMaxReplyBytes);
            return chStringA();
        }
        kivTrace(4, "ftp< %.*s", sLine.GetLength() > 0 ? sLine.GetLength() - 1 : 0, static_cast<const char*>(sLine));
        if (nOpenCode < 0 && ftpOpensMultiLine(sLine)) {
            nOpenCode = ftpReplyCode(sLine);
            continue;
        }
        if (IsEndingRespond(sLine) && (nOpenCode < 0 || ftpReplyCode(sLine) == nOpenCode))
            return sLine;
    }
}

chStringA sockFTP::ExcuteCommandEx(const chStringA& sText, int nTimeoutMs) {
    if (!RequestFTPCommand(sText))
        return chStringA();
    return ReceiveFTPRespond(nTimeoutMs);
}

int sockFTP::ExcuteSimpCommand(chStringA sCommand, int nTimeoutMs) {
    sCommand << "\r\n";
    chStringA sAnswer = ExcuteCommandEx(sCommand, nTimeoutMs);
    return sAnswer.GetLength() > 0 ? ftpReplyCode(sAnswer) : -1;
}

// ---------------------------------------------------------------------------
// ftpStream

ftpStream::~ftpStream() {
    if (m_bOpened)
        DisconnectFromServer();
}

bool ftpStream::OpenStream(const char* lpszHost, int nPort, const char* lpszUser, const char* lpszPassword,
                           const char* lpszPath) {
    // Each of them goes into a command line.
    if (!ftpIsCleanArgument(lpszUser) || !ftpIsCleanArgument(lpszPassword) || !ftpIsCleanArgument(lpszPath)) {
        kivTrace(2, "ftp: a line break in the user, password or path");
        return false;
    }
    bool bAnonymous = textEMPTY(lpszUser);
    m_bOpened = ConnectToServer(lpszHost, nPort, m_nReadTimeout) &&
                Login(bAnonymous ? kAnonymousUser : lpszUser, bAnonymous ? kAnonymousPassword : lpszPassword) &&
                OpenFile(lpszPath) >= 1;
    if (!m_bOpened) {
        m_sockData.Close();
        Close();
    }
    return m_bOpened;
}

bool ftpStream::ConnectToServer(const char* lpszHost, int nPort, int nTimeoutMs) {
    chTimeout budget(nTimeoutMs);
    if (lpszHost == nullptr || !Create() || !Connect(lpszHost, nPort, budget.GetRemaining()))
        return false;
    return ftpReplyCode(ReceiveFTPRespond(budget.GetRemaining())) == 220;
}

bool ftpStream::Login(const char* lpszUser, const char* lpszPassword) {
    if (textEMPTY(lpszUser))
        return true;
    chStringA sCommand;
    sCommand.Format("USER %s", lpszUser);
    int nCode = ExcuteSimpCommand(sCommand, m_nReadTimeout);
    if (replyClass(nCode) == 2)
        return true;
    if (replyClass(nCode) != 3)
        return false;
    sCommand.Format("PASS %s", lpszPassword != nullptr ? lpszPassword : "");
    return replyClass(ExcuteSimpCommand(sCommand, m_nReadTimeout)) == 2;
}

int ftpStream::OpenFile(const char* lpszPath) {
    if (lpszPath == nullptr)
        return -1;
    // Without an answer the dialogue is out of step: give up.
    if (ExcuteSimpCommand("TYPE I", m_nReadTimeout) < 0)
        return -1;
    chStringA sCommand;
    sCommand.Format("SIZE %s\r\n", lpszPath);
    chStringA sSize = ExcuteCommandEx(sCommand, m_nReadTimeout);
    if (sSize.GetLength() == 0)
        return -1;
    int nSize = ftpParseSize(sSize);
    if (nSize < 1)
        return 0; // unknown or empty: nothing worth a data connection
    chStringA sPasv = ExcuteCommandEx("PASV\r\n", m_nReadTimeout);
    chStringA sRetr;
    sRetr.Format("RETR %s\r\n", lpszPath);
    bool bRetrieving = ftpReplyCode(sPasv) == 227 ? OpenPassive(sPasv, sRetr) : OpenActive(sRetr);
    netTransport::stallStart(m_stall, netTransport::transferLimits::fromSettings());
    return bRetrieving ? nSize : -1;
}

bool ftpStream::OpenPassive(const chStringA& sPasvAnswer, const chStringA& sRetr) {
    int aNumbers[6];
    chSocketAddr peer;
    bool bConnected = false;
    if (ftpParsePassive(sPasvAnswer, aNumbers) && GetPeerAddr(peer)) {
        uint32_t nNamed = static_cast<uint32_t>(aNumbers[0]) << 24 | static_cast<uint32_t>(aNumbers[1]) << 16 |
                          static_cast<uint32_t>(aNumbers[2]) << 8 | static_cast<uint32_t>(aNumbers[3]);
        // The data goes to the server we talk to, never to a host a reply
        // names (RFC 2577 section 3).
        if (nNamed != peer.GetIP())
            kivTrace(2, "ftp: 227 names %d.%d.%d.%d, connecting to the control peer", aNumbers[0], aNumbers[1],
                     aNumbers[2], aNumbers[3]);
        chSocketAddr data(peer.GetIP(), aNumbers[4] * 256 + aNumbers[5]);
        bConnected = data.GetPort() != 0 && m_sockData.Connect(data, m_nReadTimeout);
    }
    if (!bConnected) {
        kivTrace(2, "connect data pipe fail");
        m_sockData.Close();
        return false;
    }
    if (replyClass(ftpReplyCode(ExcuteCommandEx(sRetr, m_nReadTimeout))) != 1) {
        kivTrace(2, "RETR fail");
        m_sockData.Close();
        return false;
    }
    return true;
}

bool ftpStream::OpenActive(const chStringA& sRetr) {
    chSocketAddr local, peer;
    if (!GetLocalAddr(local) || !GetPeerAddr(peer)) {
        kivTrace(2, "connect data pipe fail");
        return false;
    }
    char szIP[16];
    local.ToIPText(szIP, sizeof(szIP));
    // Listen first, so the server's connection finds us whenever it comes.
    // The fixed port may be taken (another transfer): any port will do.
    chSocketTCPServer listener;
    if (!listener.Listen(ACTIVE_DATA_PORT, 1, szIP) && !listener.Listen(0, 1, szIP)) {
        kivTrace(2, "connect data pipe fail");
        return false;
    }
    int nPort = listener.GetPort();
    uint32_t nIP = local.GetIP();
    chStringA sPort;
    sPort.Format("PORT %u,%u,%u,%u,%d,%d", nIP >> 24, (nIP >> 16) & 0xff, (nIP >> 8) & 0xff, nIP & 0xff, nPort >> 8,
                 nPort & 0xff);
    if (replyClass(ExcuteSimpCommand(sPort, m_nReadTimeout)) != 2) {
        kivTrace(2, "connect data pipe fail");
        return false;
    }
    // Servers connect once RETR has been sent.
    if (replyClass(ftpReplyCode(ExcuteCommandEx(sRetr, m_nReadTimeout))) != 1) {
        kivTrace(2, "RETR fail");
        return false;
    }
    chTimeout budget(m_nReadTimeout);
    while (!budget.IsExpired()) {
        if (!listener.Accept(m_sockData, budget.GetRemaining()))
            break;
        chSocketAddr from;
        // Only the server may deliver the file.
        if (m_sockData.GetPeerAddr(from) && from.GetIP() == peer.GetIP())
            return true;
        kivTrace(2, "ftp: data connection from another host refused");
        m_sockData.Close();
    }
    kivTrace(2, "connect data pipe fail");
    m_sockData.Close();
    return false;
}

void ftpStream::DisconnectFromServer() {
    if (m_sockData.IsValid()) {
        m_sockData.Close();
        ReceiveFTPRespond(kClosingReplyMs);
    }
    m_sockData.Close();
    m_aAhead.RemoveAll();
    m_nAheadHead = m_nAheadTail = 0;
    if (IsValid())
        ExcuteSimpCommand("QUIT", kQuitReplyMs);
    Close();
    m_bOpened = false;
}

int ftpStream::ReadStream(void* pBuffer, int nSize, int nCount) {
    int nWanted = wantedBytes(nSize, nCount);
    if (nWanted == 0 || pBuffer == nullptr)
        return 0;
    unsigned char* pOut = static_cast<unsigned char*>(pBuffer);
    chTimeout budget(m_nReadTimeout);
    int nOut = 0;
    while (nOut < nWanted) {
        int nHeld = m_nAheadTail - m_nAheadHead;
        if (nHeld > 0) {
            int nTake = nHeld < nWanted - nOut ? nHeld : nWanted - nOut;
            memcpy(pOut + nOut, m_aAhead.GetBuffer() + m_nAheadHead, static_cast<size_t>(nTake));
            m_nAheadHead += nTake;
            nOut += nTake;
            continue;
        }
        m_nAheadHead = m_nAheadTail = 0;
        if (budget.IsExpired() || m_stall.bBroken || !m_sockData.IsValid())
            break;
        // Each wait is cut by the moving rule over the whole transfer.
        int nWait = netTransport::stallWaitLimit(m_stall, budget.GetRemaining());
        int64_t nStart = chTimeout::Now();
        bool bDirect = nWanted - nOut >= kReadAheadBytes;
        if (!bDirect && m_aAhead.GetSize() < kReadAheadBytes && !m_aAhead.SetArraySize(kReadAheadBytes)) {
            m_stall.bBroken = true; // no memory to read on: the transfer cannot finish
            break;
        }
        // As much as the read-ahead: straight into the caller's buffer.
        int n = bDirect ? m_sockData.ReceiveSome(pOut + nOut, nWanted - nOut, nWait)
                        : m_sockData.ReceiveSome(m_aAhead.GetBuffer(), kReadAheadBytes, nWait);
        netTransport::stallAccount(m_stall, chTimeout::Now() - nStart, n, "ftp data");
        if (n == SOCK_ERROR) {
            // The data connection ended, at the file's end or cut: only the
            // closing reply tells which. A cut marks the transfer broken.
            m_sockData.Close();
            int nCode = ftpReplyCode(ReceiveFTPRespond(kClosingReplyMs));
            if (replyClass(nCode) != 2) {
                kivTrace(2, "ftp: the data connection ended with reply %d", nCode);
                m_stall.bBroken = true;
            }
            break;
        }
        if (n <= 0) {
            if (nOut == 0)
                m_stall.bBroken = true; // nothing within the read timeout: given up as 0
            break;
        }
        if (bDirect)
            nOut += n;
        else
            m_nAheadTail = n;
    }
    int nItems = nOut / nSize;
    int nRest = nOut - nItems * nSize;
    if (nRest > 0) {
        // The cut item goes back in front of what is held.
        const unsigned char* pRest = pOut + nItems * nSize;
        if (m_nAheadHead >= nRest) {
            m_nAheadHead -= nRest;
            memcpy(m_aAhead.GetBuffer() + m_nAheadHead, pRest, static_cast<size_t>(nRest));
        } else {
            int nHeld = m_nAheadTail - m_nAheadHead;
            if (m_aAhead.GetSize() < nRest + nHeld && !m_aAhead.SetArraySize(nRest + nHeld))
                return nItems; // out of memory: the cut bytes are lost with the transfer
            unsigned char* p = m_aAhead.GetBuffer();
            memmove(p + nRest, p + m_nAheadHead, static_cast<size_t>(nHeld));
            memcpy(p, pRest, static_cast<size_t>(nRest));
            m_nAheadHead = 0;
            m_nAheadTail = nRest + nHeld;
        }
    }
    return nItems;
}

void ftpStream::CloseStream() { DisconnectFromServer(); }

// ---------------------------------------------------------------------------
// The scheme

namespace fileStreamInternal {

const streamScheme kFtpScheme = {"ftp", 21, 5000, [](const urlInfo& url, int nPort, int nTimeoutMs) {
                                     return openOrNull<ftpStream>(nTimeoutMs, static_cast<const char*>(url.m_strHost),
                                                                  nPort, static_cast<const char*>(url.m_strUser),
                                                                  static_cast<const char*>(url.m_strPin),
                                                                  static_cast<const char*>(url.m_strPath));
                                 }};

} // namespace fileStreamInternal
