// The download manager and the local stream. What is where:
//   status and error texts, the transfer state   pipeStatusText .. pipeReadTransferState
//   pipeStream, localStream
//   fileDownload: streams                        OpenDownloadStream .. GetCurrentURL
//   fileDownload: copies                         DownloadToByteArray .. DownloadToFile
//   fileDownload: the ROM-server role and the shared objects
// The TFTP, FTP and HTTP(S) streams have a file each (fileStream_*.cpp).
//
// The five shared objects are read and written only under the global
// named-object lock, and every write leaves a whole NUL-terminated text:
// a reader in another process never sees half a number.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "fileStream.h"
#include "forkSafe.h"
#include "transfer/fileStreamInternal.h"
#include "net/urlMask.h"
#include "kivMessage.h"

const char* const kSource = "fileStream";

using KIV_FileHelper::chFileStdio;
using namespace fileStreamInternal;

namespace {

const char* const kStatusTexts[] = {"preparing", "connecting", "downloading", "installing",
                                    "finished",  "skipped",    "failed"};
const char* const kErrorTexts[] = {"",
                                   "another instance exist",
                                   "fail connect to server",
                                   "fail login to server",
                                   "fail open rom file",
                                   "fail open local file",
                                   "invalid device name in rom file",
                                   "invalid rom protocol version",
                                   "invalid rom file head",
                                   "invalid rom file body",
                                   "unexpected rom file end",
                                   "server crashed",
                                   "rom signature missing",
                                   "rom signature invalid",
                                   "rom signature not trusted",
                                   "rom signature not for this image",
                                   "rom piece does not match its signature",
                                   "rom older than installed",
                                   "install script failed"};


// Stores a text in a shared object of nSize bytes: cut to fit, the rest
// zeroed. Caller holds the global lock; a null object is skipped.
void storeText(char* pObject, int nSize, const char* lpszText) {
    if (pObject == nullptr)
        return;
    size_t nLength = strnlen(lpszText, static_cast<size_t>(nSize - 1));
    memcpy(pObject, lpszText, nLength);
    memset(pObject + nLength, 0, static_cast<size_t>(nSize) - nLength);
}

void storeNumber(char* pObject, int nSize, int nValue) {
    char szText[16];
    snprintf(szText, sizeof(szText), "%d", nValue);
    storeText(pObject, nSize, szText);
}

// A decimal text of another process, which may hold anything: digits after
// optional blanks and a sign, saturated at the int range; 0 when none.
int readNumber(const char* pObject, int nSize) {
    if (pObject == nullptr)
        return 0;
    char szText[PIPE_TRAN_STAT_SIZE];
    int nCopy = nSize < static_cast<int>(sizeof(szText)) ? nSize : static_cast<int>(sizeof(szText)) - 1;
    memcpy(szText, pObject, static_cast<size_t>(nCopy));
    szText[nCopy] = '\0';
    const char* p = szText;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool bNegative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    long long nValue = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        nValue = nValue * 10 + (*p - '0');
        if (nValue > INT_MAX)
            return bNegative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(bNegative ? -nValue : nValue);
}

char* namedObject(chNamedObjectManager& manager, const char* lpszName, int nSize) {
    return static_cast<char*>(manager.GetNamedObject(lpszName, nSize));
}

// Opens the download's target for writing: a link, pipe or socket at the
// path is replaced by the file, so a link planted in /tmp cannot aim a
// download at a file elsewhere, nor a pipe take it or block its open.
bool openTarget(chFileStdio& file, const char* lpszPath) {
    if (lpszPath == nullptr || !file.Open(lpszPath, chFileStdio::modeReplace)) {
        kivTrace(2, "Open File Failed : [path = %s]", lpszPath != nullptr ? lpszPath : "");
        return false;
    }
    return true;
}

// The ROM-server role of each fileDownload that holds it (the class's
// layout is the interface's, so the lock lives here). The role is the lock
// on "romServerID" that the kernel drops when the holder dies; the id in
// the object only names the holder.
//
// A child forked while another thread was changing the map takes a fresh
// lock and an empty map: the roles are its parent's, none of them the
// child's, and the half-changed map is left as it is.
typedef std::map<const fileDownload*, chObjectRole*> roleMap;
roleMap* s_pRoles = new roleMap;
struct rolesTag {
    static void dropped() { s_pRoles = new roleMap; }
};
kivInternal::forkSafeMutex<rolesTag> s_rolesLock;
typedef std::lock_guard<kivInternal::forkSafeMutex<rolesTag>> rolesGuard;

// A fork of the holder finds the entry but not the role (the runtime
// closes a child's copies).
bool holdsRole(const fileDownload* pDownload) {
    rolesGuard guard(s_rolesLock);
    auto it = s_pRoles->find(pDownload);
    return it != s_pRoles->end() && it->second->IsHeld();
}

// Whether this manager may publish: it holds the role, or nobody does.
// Caller holds the global lock (a role is taken under it).
bool mayPublish(const fileDownload* pDownload) {
    return holdsRole(pDownload) || chObjectRole::Probe(PIPE_OBJ_SERVER_ID) != 1;
}

void copyObjectText(chNamedObjectManager& manager, const char* lpszName, char* lpszOut, int nOutSize) {
    int nSize = 0;
    const char* p = static_cast<const char*>(manager.FindNamedObject(lpszName, &nSize));
    lpszOut[0] = '\0';
    if (p == nullptr || nSize < 1)
        return;
    size_t nLength = strnlen(p, static_cast<size_t>(nSize < nOutSize - 1 ? nSize : nOutSize - 1));
    memcpy(lpszOut, p, nLength);
    lpszOut[nLength] = '\0';
}

} // namespace

// ---------------------------------------------------------------------------
// Shared helpers

namespace fileStreamInternal {

int wantedBytes(int nSize, int nCount) {
    if (nSize < 1 || nCount < 1)
        return 0;
    long long nWanted = static_cast<long long>(nSize) * nCount;
    return nWanted > INT_MAX ? 0 : static_cast<int>(nWanted);
}

const streamScheme kFileScheme = {"file", 0, 5000, [](const urlInfo& url, int, int nTimeoutMs) {
                                      return openOrNull<localStream>(nTimeoutMs, static_cast<const char*>(url.m_strPath));
                                  }};

const streamScheme* findStreamScheme(const char* lpszScheme) {
    static const streamScheme* const kSchemes[] = {&kHttpsScheme, &kHttpScheme, &kFtpScheme, &kTftpScheme,
                                                   &kFileScheme};
    for (const streamScheme* p : kSchemes)
        if (lpszScheme != nullptr && strcmp(p->lpszScheme, lpszScheme) == 0)
            return p;
    return nullptr;
}

chStringA maskedURL(const urlInfo& url) {
    return chStringA(urlMask::maskedURL(static_cast<const char*>(url.toString())).c_str());
}

} // namespace fileStreamInternal

PHONEBASE_API const char* pipeStatusText(int eStatus) {
    return eStatus >= 0 && eStatus < static_cast<int>(sizeof(kStatusTexts) / sizeof(kStatusTexts[0]))
               ? kStatusTexts[eStatus]
               : nullptr;
}

PHONEBASE_API const char* pipeErrorText(int eError) {
    return eError >= 0 && eError < static_cast<int>(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]))
               ? kErrorTexts[eError]
               : nullptr;
}

PHONEBASE_API bool pipeReadTransferState(pipeTransferState& state) {
    memset(&state, 0, sizeof(state));
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    if (!manager.IsValid())
        return false;
    char szNumber[PIPE_SERVER_ID_SIZE + 1];
    chGlobalLock lock;
    copyObjectText(manager, PIPE_OBJ_SERVER_ID, szNumber, sizeof(szNumber));
    state.nServerID = readNumber(szNumber, sizeof(szNumber));
    int nRole = chObjectRole::Probe(PIPE_OBJ_SERVER_ID);
    state.bServerAlive = nRole == 1 || (nRole < 0 && state.nServerID != 0 && kivIsValidProcessID(state.nServerID));
    copyObjectText(manager, PIPE_OBJ_TRAN_STAT, state.szStatus, sizeof(state.szStatus));
    copyObjectText(manager, PIPE_OBJ_TRAN_INFO, state.szError, sizeof(state.szError));
    copyObjectText(manager, PIPE_OBJ_FILE_SIZE, szNumber, sizeof(szNumber));
    state.nFileSize = readNumber(szNumber, sizeof(szNumber));
    copyObjectText(manager, PIPE_OBJ_RECV_SIZE, szNumber, sizeof(szNumber));
    state.nRecvSize = readNumber(szNumber, sizeof(szNumber));
    return true;
}

// ---------------------------------------------------------------------------
// pipeStream, localStream

pipeStream::pipeStream() : m_nReadTimeout(5000) {}

pipeStream::~pipeStream() {}

int pipeStream::SetReadTimeout(int nTimeoutMs) {
    int nPrevious = m_nReadTimeout;
    m_nReadTimeout = nTimeoutMs;
    return nPrevious;
}

bool localStream::OpenStream(const char* lpszPath) {
    if (lpszPath == nullptr || !Open(lpszPath, chFileStdio::modeRead)) {
        kivTrace(2, "Open Stream Failed : [path = %s]", lpszPath != nullptr ? lpszPath : "");
        return false;
    }
    return true;
}

int localStream::ReadStream(void* pBuffer, int nSize, int nCount) {
    if (wantedBytes(nSize, nCount) == 0)
        return 0;
    return Read(pBuffer, nSize, nCount);
}

void localStream::CloseStream() { Close(); }

// ---------------------------------------------------------------------------
// fileDownload: streams

fileDownload::fileDownload()
    : m_pCurrentStream(nullptr), m_nReceivedBytes(0), m_nServerID(0), m_eStatus(PIPE_STATUS_PREPARING),
      m_eError(PIPE_ERROR_NONE), m_pServerID(nullptr), m_pTranStat(nullptr), m_pTranInfo(nullptr),
      m_pFileSize(nullptr), m_pRecvSize(nullptr) {
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    chGlobalLock lock;
    m_pServerID = namedObject(manager, PIPE_OBJ_SERVER_ID, PIPE_SERVER_ID_SIZE);
    m_pTranStat = namedObject(manager, PIPE_OBJ_TRAN_STAT, PIPE_TRAN_STAT_SIZE);
    m_pTranInfo = namedObject(manager, PIPE_OBJ_TRAN_INFO, PIPE_TRAN_INFO_SIZE);
    m_pFileSize = namedObject(manager, PIPE_OBJ_FILE_SIZE, PIPE_FILE_SIZE_SIZE);
    m_pRecvSize = namedObject(manager, PIPE_OBJ_RECV_SIZE, PIPE_RECV_SIZE_SIZE);
}

fileDownload::~fileDownload() {
    CloseDownloadStream();
    CloseRomServer();
}

bool fileDownload::OpenDownloadStream(urlInfo& url) {
    kivCHECK(kSource, m_pCurrentStream == NULL);
    // Carrying on must not leak the stream that is open.
    CloseDownloadStream();
    bool bOwner = m_nServerID != 0;
    if (bOwner)
        UpdateStatus(PIPE_STATUS_CONNECTING, PIPE_ERROR_NONE);

    const chStringA sURL = url.toString();
    const streamScheme* pScheme = findStreamScheme(url.m_strScheme);
    pipeStream* pStream = nullptr;
    if (pScheme != nullptr)
        pStream = pScheme->open(url, url.m_nPort == -1 ? pScheme->nDefaultPort : url.m_nPort, pScheme->nTimeoutMs);
    // A TFTP server that announced the size (RFC 2349) gives the progress
    // its total from the first packet.
    const tftpStream* pTftp = dynamic_cast<const tftpStream*>(pStream);
    if (bOwner && pTftp != nullptr && tftpTransferSize(*pTftp) >= 0)
        UpdateTotalBytes(tftpTransferSize(*pTftp));

    m_pCurrentStream = pStream;
    if (pStream != nullptr)
        m_strCurrentURL = sURL;
    kivTrace(2, "Open URL [%s] %s", static_cast<const char*>(maskedURL(url)), pStream != nullptr ? "OK" : "Fail");
    // The owner keeps the published state true: a watcher must not go on
    // seeing the previous run's result.
    if (bOwner && pStream == nullptr)
        UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_CONNECT_SERVER);
    return pStream != nullptr;
}

void fileDownload::CloseDownloadStream() {
    if (m_pCurrentStream == nullptr)
        return;
    delete m_pCurrentStream;
    m_pCurrentStream = nullptr;
    m_strCurrentURL = chStringA();
}

int fileDownload::AttachDownloadStream(pipeStream* pStream) {
    kivCHECK(kSource, m_pCurrentStream == NULL);
    if (m_pCurrentStream != pStream)
        CloseDownloadStream();
    m_pCurrentStream = pStream;
    return 1;
}

void fileDownload::DetachDownloadStream() {
    kivCHECK(kSource, m_pCurrentStream != NULL);
    m_pCurrentStream = nullptr;
}

chStringA fileDownload::GetCurrentURL() const { return m_strCurrentURL; }

// ---------------------------------------------------------------------------
// fileDownload: copies

bool fileDownload::DownloadToByteArray(chObjArray<unsigned char, false, 256>& out, int nBytes) {
    if (!kivCHECK(kSource, m_pCurrentStream != NULL))
        return false;
    kivCHECK(kSource, nBytes > 0);
    if (nBytes < 1)
        return false; // no zero-size read
    chObjArray<unsigned char, false, 256> aTemp;
    if (!aTemp.SetArraySize(nBytes))
        return false;
    if (m_pCurrentStream->ReadStream(aTemp.GetBuffer(), nBytes, 1) != 1)
        return false;
    m_nReceivedBytes += nBytes;
    UpdateReceivedBytes(m_nReceivedBytes);
    out.CutFromObject(aTemp);
    return true;
}

namespace {

// How a copy ended.
enum copyEnd {
    COPY_DONE,        // all that was asked (or the stream's end when to the end)
    COPY_SHORT,       // the stream ended or broke first
    COPY_SINK_FAILED, // the sink refused a chunk
};

// The one copy loop: up to nBytes (-1: to the end of the stream) through a
// COPY_CHUNK buffer into sink, publishing the received count after every
// chunk. *pnCopied gets the bytes copied, *pnErrno the system error when a
// read came short.
template <class Sink>
copyEnd copyStream(fileDownload& dl, int nBytes, Sink sink, int* pnCopied, int* pnErrno) {
    unsigned char aBuffer[fileDownload::COPY_CHUNK];
    *pnCopied = 0;
    while (nBytes != 0) {
        int nChunk = nBytes < 0 || nBytes > fileDownload::COPY_CHUNK ? fileDownload::COPY_CHUNK : nBytes;
        int n = dl.m_pCurrentStream->ReadStream(aBuffer, 1, nChunk);
        if (n <= 0) {
            *pnErrno = errno;
            return nBytes < 0 ? COPY_DONE : COPY_SHORT;
        }
        dl.m_nReceivedBytes += n;
        dl.UpdateReceivedBytes(dl.m_nReceivedBytes);
        if (!sink(aBuffer, n))
            return COPY_SINK_FAILED;
        *pnCopied += n;
        if (nBytes > 0)
            nBytes -= n;
    }
    return COPY_DONE;
}

// A sink that writes to the file; the total must stay in the int range.
struct fileSink {
    chFileStdio& file;
    int nTotal;
    bool operator()(const unsigned char* p, int n) {
        if (file.Write(p, 1, n) != n || nTotal > INT_MAX - n)
            return false;
        nTotal += n;
        return true;
    }
};

} // namespace

bool fileDownload::DownloadToNULL(int nBytes) {
    if (!kivCHECK(kSource, m_pCurrentStream != NULL))
        return false;
    kivCHECK(kSource, nBytes > 0);
    if (nBytes < 1)
        return nBytes == 0;
    int nCopied = 0, nErrno = 0;
    return copyStream(*this, nBytes, [](const unsigned char*, int) { return true; }, &nCopied, &nErrno) == COPY_DONE;
}

bool fileDownload::DownloadToFile(const char* lpszPath, int nBytes) {
    if (!kivCHECK(kSource, m_pCurrentStream != NULL))
        return false;
    kivCHECK(kSource, nBytes > 0);
    if (nBytes < 0)
        return false; // a result of failure must not have emptied the file
    chFileStdio file;
    if (!openTarget(file, lpszPath)) {
        UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_OPEN_LOCAL_FILE);
        return false;
    }
    int nCopied = 0, nErrno = 0;
    copyEnd eEnd = nBytes == 0 ? COPY_DONE : copyStream(*this, nBytes, fileSink{file, 0}, &nCopied, &nErrno);
    if (eEnd == COPY_SHORT) {
        UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_UNEXPECTED_END);
        kivTrace(2, "Broken at -%d bytes : %s", nBytes - nCopied, strerror(nErrno));
    }
    // A write that failed leaves the old file: nothing half-written is kept.
    bool bWritten = eEnd != COPY_SINK_FAILED;
    if (!bWritten)
        file.Discard();
    if (!file.Close() || !bWritten) {
        kivTrace(2, "Write File Failed : [path = %s]", lpszPath);
        UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_OPEN_LOCAL_FILE);
        return false;
    }
    return eEnd == COPY_DONE;
}

int fileDownload::DownloadToFile(const char* lpszPath) {
    if (!kivCHECK(kSource, m_pCurrentStream != NULL))
        return 0;
    chFileStdio file;
    if (!openTarget(file, lpszPath)) {
        UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_OPEN_LOCAL_FILE);
        return 0;
    }
    int nCopied = 0, nErrno = 0;
    bool bWritten = copyStream(*this, -1, fileSink{file, 0}, &nCopied, &nErrno) != COPY_SINK_FAILED;
    if (!bWritten)
        file.Discard();
    if (!file.Close() || !bWritten) {
        kivTrace(2, "Write File Failed : [path = %s]", lpszPath);
        UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_OPEN_LOCAL_FILE);
        return 0;
    }
    // A transfer broken before its end is no download: as the counted form
    // does, the bytes so far stay in the file and the failure is published.
    if (fileStreamInternal::endedBeforeItsEnd(m_pCurrentStream)) {
        UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_UNEXPECTED_END);
        kivTrace(2, "Broken after %d bytes : %s", nCopied, strerror(nErrno));
        return 0;
    }
    return nCopied;
}

// ---------------------------------------------------------------------------
// fileDownload: the ROM-server role and the shared objects

bool fileDownload::OpenRomServer() {
    if (m_nServerID != 0 && holdsRole(this))
        return true; // this object owns it already
    bool bTaken = false;
    {
        chGlobalLock lock;
        chObjectRole* pRole = new chObjectRole;
        // Whatever the id object holds (a dead installer's pid, a reused
        // pid, another size): only the lock says whether the role is taken.
        if (lock.IsLocked() && pRole->Take(PIPE_OBJ_SERVER_ID)) {
            {
                rolesGuard guard(s_rolesLock);
                std::swap((*s_pRoles)[this], pRole); // a fork's entry of its parent's role goes
            }
            m_nServerID = kivGetCurrentProcessID();
            storeNumber(m_pServerID, PIPE_SERVER_ID_SIZE, m_nServerID);
            storeText(m_pFileSize, PIPE_FILE_SIZE_SIZE, "1");
            storeText(m_pRecvSize, PIPE_RECV_SIZE_SIZE, "0");
            bTaken = true;
        }
        delete pRole;
    }
    if (!bTaken) {
        m_eStatus = PIPE_STATUS_FAILED;
        m_eError = PIPE_ERROR_ANOTHER_INSTANCE;
    }
    return bTaken;
}

void fileDownload::CloseRomServer() {
    if (m_nServerID == 0)
        return;
    chObjectRole* pRole = nullptr;
    {
        rolesGuard guard(s_rolesLock);
        auto it = s_pRoles->find(this);
        if (it != s_pRoles->end()) {
            pRole = it->second;
            s_pRoles->erase(it);
        }
    }
    {
        chGlobalLock lock;
        if (pRole != nullptr && pRole->IsHeld() && m_pServerID != nullptr &&
            readNumber(m_pServerID, PIPE_SERVER_ID_SIZE) == m_nServerID)
            storeText(m_pServerID, PIPE_SERVER_ID_SIZE, "0");
        delete pRole; // released while the id is consistent with it
    }
    m_nServerID = 0;
}

void fileDownload::UpdateStatus(PIPE_STATUS_ID eStatus, PIPE_ERROR_ID eError) {
    m_eStatus = eStatus;
    m_eError = eError;
    const char* lpszStatus = pipeStatusText(eStatus);
    const char* lpszError = pipeErrorText(eError);
    chGlobalLock lock;
    // Another program's download must not overwrite an install's progress.
    if (!mayPublish(this))
        return;
    if (lpszStatus != nullptr)
        storeText(m_pTranStat, PIPE_TRAN_STAT_SIZE, lpszStatus);
    if (lpszError != nullptr)
        storeText(m_pTranInfo, PIPE_TRAN_INFO_SIZE, lpszError);
}

void fileDownload::UpdateTotalBytes(int nBytes) {
    chGlobalLock lock;
    if (mayPublish(this))
        storeNumber(m_pFileSize, PIPE_FILE_SIZE_SIZE, nBytes);
}

void fileDownload::UpdateReceivedBytes(int nBytes) {
    chGlobalLock lock;
    if (mayPublish(this))
        storeNumber(m_pRecvSize, PIPE_RECV_SIZE_SIZE, nBytes);
}
