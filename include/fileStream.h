// Byte-stream sources and the download manager.
//
// A pipeStream hides where bytes come from: a local file, TFTP, FTP, HTTP or
// HTTPS. A fileDownload opens the stream that a urlInfo's scheme asks for,
// owns it, copies its bytes into memory, a file or nowhere, and publishes
// the transfer's progress in five named shared objects so that any process
// of the phone can follow a firmware download:
//
//   "romServerID"  12 bytes  decimal pid of the ROM-server owner ("0": none)
//   "romTranStat"  32        text of the current PIPE_STATUS_ID
//   "romTranInfo"  256       text of the current PIPE_ERROR_ID ("" no error)
//   "romFileSize"  12        decimal total bytes of the transfer
//   "romRecvSize"  12        decimal bytes received so far
//
// All five hold NUL-terminated text and are read and written only under
// the runtime's global named-object lock (pipeReadTransferState reads them
// the same way).
//
// The ROM-server role is a lock on "romServerID" (chObjectRole) that the
// kernel releases when its holder dies, so a dead installer never blocks
// the next one and a pid left in the object is never taken for a live
// holder. The progress is published only by the manager that holds the
// role, or by any while nobody holds it: another program's download never
// overwrites an install's progress.
//
// Streams and download managers are used by one thread at a time. The HTTP
// and HTTPS streams share the HTTP clients' process-wide records, and the
// HTTPS stream reads the process-wide TLS connection: a process has at most
// one HTTPS stream open (a second open is refused).
#pragma once

#include <cstdint>

#include "_chArray.h"
#include "_chString.h"
#include "kivFile.h"
#include "kivSocket.h"
#include "phonebaseApi.h"
#include "urlInfo.h"

enum PIPE_STATUS_ID {
    PIPE_STATUS_PREPARING = 0,   // "preparing"
    PIPE_STATUS_CONNECTING = 1,  // "connecting"
    PIPE_STATUS_DOWNLOADING = 2, // "downloading"
    PIPE_STATUS_INSTALLING = 3,  // "installing"
    PIPE_STATUS_FINISHED = 4,    // "finished"
    PIPE_STATUS_SKIPPED = 5,     // "skipped"
    PIPE_STATUS_FAILED = 6,      // "failed"
};

enum PIPE_ERROR_ID {
    PIPE_ERROR_NONE = 0,                // ""
    PIPE_ERROR_ANOTHER_INSTANCE = 1,    // "another instance exist"
    PIPE_ERROR_CONNECT_SERVER = 2,      // "fail connect to server"
    PIPE_ERROR_LOGIN_SERVER = 3,        // "fail login to server"
    PIPE_ERROR_OPEN_ROM_FILE = 4,       // "fail open rom file"
    PIPE_ERROR_OPEN_LOCAL_FILE = 5,     // "fail open local file"
    PIPE_ERROR_INVALID_DEVICE = 6,      // "invalid device name in rom file"
    PIPE_ERROR_INVALID_PROTOCOL = 7,    // "invalid rom protocol version"
    PIPE_ERROR_INVALID_HEAD = 8,        // "invalid rom file head"
    PIPE_ERROR_INVALID_BODY = 9,        // "invalid rom file body"
    PIPE_ERROR_UNEXPECTED_END = 10,     // "unexpected rom file end"
    PIPE_ERROR_SERVER_CRASHED = 11,     // "server crashed"
    // Signed images, on a phone with trust anchors (README, Firmware images).
    PIPE_ERROR_SIGNATURE_MISSING = 12,  // "rom signature missing"
    PIPE_ERROR_SIGNATURE_INVALID = 13,  // "rom signature invalid"
    PIPE_ERROR_SIGNATURE_UNTRUSTED = 14, // "rom signature not trusted"
    PIPE_ERROR_SIGNATURE_FOREIGN = 15,  // "rom signature not for this image"
    PIPE_ERROR_DIGEST_MISMATCH = 16,    // "rom piece does not match its signature"
    PIPE_ERROR_ROLLBACK = 17,           // "rom older than installed"
    PIPE_ERROR_SCRIPT_FAILED = 18,      // "install script failed": a module's pre- or post-install script
};

// Names and sizes of the five shared objects.
#define PIPE_OBJ_SERVER_ID "romServerID"
#define PIPE_OBJ_TRAN_STAT "romTranStat"
#define PIPE_OBJ_TRAN_INFO "romTranInfo"
#define PIPE_OBJ_FILE_SIZE "romFileSize"
#define PIPE_OBJ_RECV_SIZE "romRecvSize"
enum {
    PIPE_SERVER_ID_SIZE = 12,
    PIPE_TRAN_STAT_SIZE = 32,
    PIPE_TRAN_INFO_SIZE = 256,
    PIPE_FILE_SIZE_SIZE = 12,
    PIPE_RECV_SIZE_SIZE = 12,
};

// The published text of a status or error; null for a value outside its table.
PHONEBASE_API const char* pipeStatusText(int eStatus);
PHONEBASE_API const char* pipeErrorText(int eError);

// A copy of the five objects, taken under the global named-object lock.
// Objects that do not exist yet read as empty texts and 0.
struct pipeTransferState {
    int32_t nServerID;   // "romServerID" as decimal
    bool bServerAlive;   // somebody holds the ROM-server role (nServerID names it)
    char szStatus[PIPE_TRAN_STAT_SIZE];
    char szError[PIPE_TRAN_INFO_SIZE];
    int32_t nFileSize;
    int32_t nRecvSize;
};
// False (state zeroed) when the system-wide block cannot be had.
PHONEBASE_API bool pipeReadTransferState(pipeTransferState& state);

// The moving rule's count for one transfer, kept by the network streams: a
// transfer that moves fewer than nStallBytes while waiting nStallMs is
// broken (section "Transfer" of "/corvane/config/Setting/Setting.cfg").
struct pipeStallState {
    int32_t nStallBytes;
    int32_t nStallMs;
    int32_t nMoved;
    bool bBroken;
    int64_t nWaitedMs;
};

namespace netHttp {
class exchange; // the library's HTTP exchange; opaque here
}

// ---------------------------------------------------------------------------
// Stream sources. Each derives from pipeStream first and from its transport
// second; the stream owns its file, socket or connection and releases it in
// CloseStream and in its destructor.

class PHONEBASE_API pipeStream {
public:
    pipeStream();
    // fread meaning: tries to deliver nCount items of nSize bytes and
    // returns the number of whole items delivered (0 when none, at the end
    // of data, on time-out or on error). Never writes more than
    // nSize * nCount bytes; a size or count below 1 delivers nothing.
    virtual int ReadStream(void* pBuffer, int nSize, int nCount) = 0;
    virtual void CloseStream() = 0;
    virtual ~pipeStream();

    // Stores the read timeout (ms) and returns the previous one.
    int SetReadTimeout(int nTimeoutMs);

    int32_t m_nReadTimeout; // ms; 5000 after construction
};

// A local file, read through the runtime's file layer.
class PHONEBASE_API localStream : public pipeStream, public KIV_FileHelper::chFileStdio {
public:
    // A phone path. False, with the trace "Open Stream Failed : [path = %s]",
    // when it cannot be opened for reading.
    bool OpenStream(const char* lpszPath);
    int ReadStream(void* pBuffer, int nSize, int nCount) override;
    void CloseStream() override;
};

// A TFTP read (RFC 1350, octet mode), block by block as the reader asks.
// The request asks for the block size of setting "TftpBlockSize" (RFC 2348,
// default 1468), the transfer size (RFC 2349) and, when "TftpWindowSize" is
// above 1, that many blocks per acknowledgement (RFC 7440); a server that
// ignores the options is read as RFC 1350 says, one that refuses them
// (ERROR 8) is asked again without them.
// The first data block fixes the server's transfer ID (address and port);
// a datagram from anywhere else is answered with ERROR 5 "Unknown transfer
// ID" and otherwise ignored. Retransmission waits 1000 ms, doubling up to
// the read timeout; only waits that run out use up retries: a duplicate of
// the last block is acknowledged again once, other stale blocks are
// ignored.
class PHONEBASE_API tftpStream : public pipeStream, public chSocketUDP {
public:
    enum {
        TFTP_REQUEST_SIZE = 1024,  // the read request's buffer
        TFTP_MAX_FILE_NAME = 1015, // 1024 - opcode - two NULs - "octet"
        TFTP_BLOCK_SIZE = 512,
    };

    tftpStream();
    ~tftpStream() override;
    // False when the name is longer than TFTP_MAX_FILE_NAME, the timeout is
    // below 1000 ms (nothing is sent), the host does not resolve or no first
    // block arrives.
    bool OpenStream(const char* lpszHost, int nPort, const char* lpszFileName, int nTimeoutMs);
    int ReadStream(void* pBuffer, int nSize, int nCount) override;
    // Destroys the socket; a transfer left unfinished is ended with an
    // ERROR packet. After an error or the last retry nothing more is asked.
    void CloseStream() override;

    bool RequestFirstFileClip(const char* lpszFileName);
    bool RequestNextFileClip();
    // Sends the packet and waits for data block nBlock, resending with
    // doubled waits; true when it arrived (its bytes are in m_aData).
    bool RequestFileClip(void* pPacket, int nLength, unsigned short nBlock);

    chSocketAddr m_addrServer;  // requests and ACKs go here; the server's transfer port once known
    uint16_t m_nNextBlock;      // the next data block expected
    chObjArray<unsigned char, false, 512> m_aData; // received bytes not yet handed out
    bool m_bFileEnd;            // the last block has arrived

private:
    // One wait for block nBlock: a clipEvent (fileStream_tftp.cpp).
    int WaitForClip(unsigned short nBlock, int nWaitMs);
    // ERROR 4 "Illegal TFTP operation": a packet the transfer cannot take.
    void sendIllegal(const chSocketAddr& to);

    enum tftpState {
        TFTP_IDLE,      // no transfer
        TFTP_REQUESTED, // m_addrServer is the server's request port
        TFTP_LOCKED,    // m_addrServer is the server's transfer ID
        TFTP_BROKEN,    // an error or silence ended the transfer early
    };
    tftpState m_eState;
    int m_nDataHead;            // bytes of m_aData already handed out
    int m_nReackedFor = -1;     // the block awaited when a duplicate was last acknowledged again
    pipeStallState m_stall = {}; // the moving rule over the transfer's waits
    // Options (RFC 2347): what the server granted, 512 and 1 without.
    int m_nBlockSize = TFTP_BLOCK_SIZE;
    int m_nWindowSize = 1;
    int m_nUnacked = 0;           // blocks of the window not yet acknowledged
    int32_t m_nTransferSize = -1; // RFC 2349 tsize granted; -1 unknown
    bool m_bOptionsAsked = false; // the request in flight carries options
    bool m_bQuietFirst = false;   // the next round waits before it sends
    chStringA m_sFileName;        // for the plain request after ERROR 8
    // The announced size for the library's progress (hidden, not exported).
    friend int tftpTransferSize(const tftpStream& stream);
};

// The FTP control connection: command lines out, reply lines in.
class PHONEBASE_API sockFTP : public chSocketTCP {
public:
    enum { MAX_REPLY_LINE = 1024 }; // a longer reply line ends the reply as failed

    // Sends the text unchanged; false when it is not sent whole.
    bool RequestFTPCommand(const chStringA& sText);
    // The next line with its LF, or empty when the time ran out, the peer
    // closed or the line grew past MAX_REPLY_LINE.
    chStringA ReceiveRespondLine(chTimeout& timeout);
    // A final reply line: "[1-5][0-5][0-9] ".
    static bool IsEndingRespond(const char* lpszLine);
    // The final line of the next reply; empty on time-out. A multi-line
    // reply ("nnn-" first) ends only at a line that starts with its own
    // code and a blank (RFC 959 section 4.2).
    chStringA ReceiveFTPRespond(int nTimeoutMs);
    // Sends the text and returns ReceiveFTPRespond; empty when not sent.
    chStringA ExcuteCommandEx(const chStringA& sText, int nTimeoutMs);
    // Appends "\r\n" and returns the reply code, -1 for no answer.
    int ExcuteSimpCommand(chStringA sCommand, int nTimeoutMs);

private:
    int m_nScanned = 0; // receive-buffer bytes already searched for an LF
};

// An FTP retrieval (RFC 959) in binary mode, passive when the server offers
// it, otherwise active. The passive data connection goes to the control
// connection's peer whatever address the 227 reply names; in active mode
// only a connection from that peer is accepted. A CR, LF or NUL in the
// user, password or path fails the open; without a user the stream logs in
// as "anonymous".
class PHONEBASE_API ftpStream : public pipeStream, public sockFTP {
public:
    enum { ACTIVE_DATA_PORT = 33780 }; // sent as 131,244

    ~ftpStream() override;
    bool OpenStream(const char* lpszHost, int nPort, const char* lpszUser, const char* lpszPassword,
                    const char* lpszPath);
    bool ConnectToServer(const char* lpszHost, int nPort, int nTimeoutMs);
    // A null or empty user sends nothing and succeeds.
    bool Login(const char* lpszUser, const char* lpszPassword);
    // The file's size with the retrieval started, or -1 (0 when the server
    // gives no size: nothing is retrieved then).
    int OpenFile(const char* lpszPath);
    // Ends the retrieval (reading its closing reply) and says QUIT.
    void DisconnectFromServer();
    int ReadStream(void* pBuffer, int nSize, int nCount) override;
    void CloseStream() override;
    // The retrieval stopped before the server said it was complete: an
    // error, a time-out or a closing reply other than 2xx (hidden: the
    // class is exported, this is not).
    __attribute__((visibility("hidden"))) bool TransferCutShort() const { return m_stall.bBroken; }

    chSocketTCP m_sockData; // the data connection

private:
    // The data connection for the retrieval that RETR starts: passive
    // (connected before RETR) or active (accepted after it). True when RETR
    // was answered 1xx and the connection is up.
    bool OpenPassive(const chStringA& sPasvAnswer, const chStringA& sRetr);
    bool OpenActive(const chStringA& sRetr);

    bool m_bOpened = false; // OpenStream succeeded: say goodbye on destruction
    // Data read ahead of the caller in one receive of up to 64 KiB, so small
    // reads cost no system call each. Holds at most 64 KiB, or the bytes of
    // one cut item when an item is larger.
    chObjArray<unsigned char, false, 4096> m_aAhead;
    int m_nAheadHead = 0; // first byte not handed out
    int m_nAheadTail = 0; // end of the bytes held
    pipeStallState m_stall = {}; // the moving rule over the data connection
};

// The HTTP client's connection with the answer's head read: the body is
// left on the socket. A body with an announced length ends there, whatever
// else the server sends or however long it keeps the connection open.
class PHONEBASE_API httpFile : public chSocketTCP {
public:
    bool OpenHttpFile(const char* lpszURL, int nTimeoutMs);
    int ReadFile(void* pBuffer, int nSize, int nCount, int nTimeoutMs);
    void CloseHttpFile();
    // The body stopped before its announced length (hidden: the class is
    // exported, this is not).
    __attribute__((visibility("hidden"))) bool BodyCutShort() const { return m_nBodyLeft > 0; }

private:
    int m_nBodyLeft = -1;        // announced body bytes not yet read; -1: until the server closes
    pipeStallState m_stall = {}; // the moving rule over the body's reads
};

class PHONEBASE_API httpStream : public pipeStream, public httpFile {
public:
    bool OpenStream(const char* lpszURL, int nTimeoutMs);
    int ReadStream(void* pBuffer, int nSize, int nCount) override;
    void CloseStream() override;
};

// The body of an HTTPS answer on the process-wide TLS connection. The
// read-ahead holds only the bytes of an incomplete item (fewer than the
// item size), so it never outgrows what the caller asked for.
class PHONEBASE_API httpsFile {
public:
    httpsFile();
    ~httpsFile();
    httpsFile(const httpsFile&) = delete;
    httpsFile& operator=(const httpsFile&) = delete;

    // False when another HTTPS stream of this process holds the connection.
    bool OpenHttpsFile(const char* lpszURL, int nTimeoutMs);
    // Never delivers more than nSize * nCount bytes, within the timeout
    // and the moving rule.
    int ReadFile(void* pBuffer, int nSize, int nCount, int nTimeoutMs);
    void CloseHttpsFile();

    chObjArray<unsigned char, false, 256> m_aReadAhead;

private:
    bool m_bOwner;                // this object holds the process-wide connection
    netHttp::exchange* m_pExchange; // the open exchange, owned; null when closed
};

class PHONEBASE_API httpsStream : public pipeStream, public httpsFile {
public:
    ~httpsStream() override;
    bool OpenStream(const char* lpszURL, int nTimeoutMs);
    int ReadStream(void* pBuffer, int nSize, int nCount) override;
    void CloseStream() override;
};

// ---------------------------------------------------------------------------
// The download manager. Owns its open stream; owns the ROM-server role
// between a successful OpenRomServer and CloseRomServer (or destruction).
// The shared-object pointers are taken in the constructor from the root in
// force then; one that the runtime refuses stays null and is never written.
class PHONEBASE_API fileDownload {
public:
    enum { COPY_CHUNK = 4096 };

    fileDownload();
    ~fileDownload();
    fileDownload(const fileDownload&) = delete;
    fileDownload& operator=(const fileDownload&) = delete;

    // Opens the stream the scheme asks for (https, http, ftp, tftp, file).
    // While this object owns the ROM-server role, "connecting" is published
    // first and a failed open publishes "failed" / "fail connect to server".
    bool OpenDownloadStream(urlInfo& url);
    void CloseDownloadStream();
    // Takes ownership of a stream opened elsewhere; always 1.
    int AttachDownloadStream(pipeStream* pStream);
    // Gives the stream back to the caller without closing it.
    void DetachDownloadStream();
    chStringA GetCurrentURL() const;

    // Exactly nBytes into out (unchanged on a short read).
    bool DownloadToByteArray(chObjArray<unsigned char, false, 256>& out, int nBytes);
    // Reads and drops nBytes.
    bool DownloadToNULL(int nBytes);
    // Exactly nBytes into the file at the phone path. A short read publishes
    // "failed" / "unexpected rom file end" (the bytes that came are in the
    // file); a file that cannot be opened, written or closed publishes
    // "failed" / "fail open local file". True only when all nBytes are stored.
    // A link, pipe or socket at the path is replaced by the file, never
    // written through (both forms).
    bool DownloadToFile(const char* lpszPath, int nBytes);
    // The rest of the stream into the file: the bytes stored, 0 when the
    // file could not be opened, written or closed.
    int DownloadToFile(const char* lpszPath);

    bool OpenRomServer();
    void CloseRomServer();

    void UpdateStatus(PIPE_STATUS_ID eStatus, PIPE_ERROR_ID eError);
    void UpdateTotalBytes(int nBytes);
    void UpdateReceivedBytes(int nBytes);

    pipeStream* m_pCurrentStream; // owned; null when none
    chStringA m_strCurrentURL;    // canonical text of the open address; carries the pin, never log it
    int32_t m_nReceivedBytes;     // bytes pulled through this object
    int32_t m_nServerID;          // pid under which the role is owned, 0 when not
    PIPE_STATUS_ID m_eStatus;
    PIPE_ERROR_ID m_eError;
    char* m_pServerID;            // the five shared objects; null when refused
    char* m_pTranStat;
    char* m_pTranInfo;
    char* m_pFileSize;
    char* m_pRecvSize;
};
