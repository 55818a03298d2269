// The HTTP and HTTPS streams: the clients' request and answer head, then
// the body read straight off the connection.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fileStream.h"
#include "transfer/fileStreamInternal.h"
#include "http_client.h"
#include "net/https_internal.h"

using fileStreamInternal::wantedBytes;

// ---------------------------------------------------------------------------
// HTTP

bool httpFile::OpenHttpFile(const char* lpszURL, int nTimeoutMs) {
    Close();
    m_nBodyLeft = -1;
    url_info url;
    autop_err_info err;
    err.code = 0;
    err.desc[0] = '\0';
    if (lpszURL == nullptr || http_parse_url(lpszURL, &url, &err) != 0)
        return false;
    int nSeconds = nTimeoutMs / 1000;
    http_timeout t = {nSeconds, nSeconds, nSeconds};
    http_proxy direct = {nullptr, 0};
    char szRequest[HTTP_REQUEST_SIZE];
    int fd = -1;
    int nStatus = http_query("GET", direct, url, "", 1, nullptr, 0, t, &fd, szRequest);
    int nLength = -1;
    if (nStatus >= 0) {
        char* pBody = nullptr;
        http_respon_process(nStatus, "GET", url, szRequest, 0, &fd, t, 0xFFFFFFFFu, &pBody, nullptr, &nLength, &err);
        free(pBody);
    }
    url_info_free(&url);
    if (nStatus < 0 || err.code != 0 || fd < 0) {
        if (fd >= 0) {
            chSocketTCP closer;
            closer.Attach(fd); // closes it
        }
        return false;
    }
    if (!Attach(fd))
        return false;
    m_nBodyLeft = nLength;
    return true;
}

int httpFile::ReadFile(void* pBuffer, int nSize, int nCount, int nTimeoutMs) {
    if (wantedBytes(nSize, nCount) == 0)
        return 0;
    if (m_nBodyLeft >= 0 && m_nBodyLeft / nSize < nCount)
        nCount = m_nBodyLeft / nSize;
    if (nCount == 0)
        return 0;
    int nItems = Receive(pBuffer, nSize, nCount, nTimeoutMs);
    if (m_nBodyLeft >= 0 && nItems > 0)
        m_nBodyLeft -= nItems * nSize;
    return nItems;
}

void httpFile::CloseHttpFile() {
    Close();
    m_nBodyLeft = -1;
}

bool httpStream::OpenStream(const char* lpszURL, int nTimeoutMs) { return OpenHttpFile(lpszURL, nTimeoutMs); }

int httpStream::ReadStream(void* pBuffer, int nSize, int nCount) {
    return ReadFile(pBuffer, nSize, nCount, m_nReadTimeout);
}

void httpStream::CloseStream() { CloseHttpFile(); }

// ---------------------------------------------------------------------------
// HTTPS, on the process-wide TLS connection

namespace {
// Set while an httpsFile holds the process-wide connection.
std::atomic<const httpsFile*> s_pConnectionOwner{nullptr};
} // namespace

httpsFile::httpsFile() : m_bOwner(false) {}

httpsFile::~httpsFile() { CloseHttpsFile(); }

bool httpsFile::OpenHttpsFile(const char* lpszURL, int nTimeoutMs) {
    CloseHttpsFile();
    // The connection is one per process: opening over another stream's
    // would pull its body out from under it.
    const httpsFile* pNobody = nullptr;
    if (!s_pConnectionOwner.compare_exchange_strong(pNobody, this)) {
        kivTrace(2, "https stream refused: another one is open");
        return false;
    }
    if (lpszURL == nullptr || !httpsInternal::openSharedConnection(lpszURL, nTimeoutMs)) {
        s_pConnectionOwner = nullptr;
        return false;
    }
    m_bOwner = true;
    return true;
}

int httpsFile::ReadFile(void* pBuffer, int nSize, int nCount, int nTimeoutMs) {
    (void)nTimeoutMs; // the connection carries the client's receive limit
    int nWanted = wantedBytes(nSize, nCount);
    if (nWanted == 0 || pBuffer == nullptr)
        return 0;
    unsigned char* pOut = static_cast<unsigned char*>(pBuffer);
    // Held bytes first; the missing ones are read straight into the
    // caller's buffer, so nothing beyond nWanted is ever read or copied.
    int nHeld = m_aReadAhead.GetSize();
    int nTaken = nHeld < nWanted ? nHeld : nWanted;
    if (nTaken > 0)
        memcpy(pOut, m_aReadAhead.GetBuffer(), static_cast<size_t>(nTaken));
    m_aReadAhead.RemoveAt(0, nTaken);
    int nTotal = nTaken;
    if (nTotal < nWanted && m_bOwner) {
        int n = httpsInternal::readSharedConnection(reinterpret_cast<char*>(pOut + nTotal), nWanted - nTotal);
        if (n > 0)
            nTotal += n;
    }
    int nItems = nTotal / nSize;
    // The bytes of an incomplete item wait for the next call, in front of
    // anything still held.
    int nRest = nTotal - nItems * nSize;
    if (nRest > 0) {
        int nOld = m_aReadAhead.GetSize();
        if (m_aReadAhead.SetArraySize(nOld + nRest)) {
            unsigned char* p = m_aReadAhead.GetBuffer();
            memmove(p + nRest, p, static_cast<size_t>(nOld));
            memcpy(p, pOut + nItems * nSize, static_cast<size_t>(nRest));
        }
    }
    return nItems;
}

void httpsFile::CloseHttpsFile() {
    if (m_bOwner) {
        httpsInternal::closeSharedConnection();
        s_pConnectionOwner = nullptr;
        m_bOwner = false;
    }
    m_aReadAhead.RemoveAll();
}

httpsStream::~httpsStream() { CloseHttpsFile(); }

bool httpsStream::OpenStream(const char* lpszURL, int nTimeoutMs) { return OpenHttpsFile(lpszURL, nTimeoutMs); }

int httpsStream::ReadStream(void* pBuffer, int nSize, int nCount) {
    return ReadFile(pBuffer, nSize, nCount, m_nReadTimeout);
}

void httpsStream::CloseStream() { CloseHttpsFile(); }
