// The file layer: chFileStdio and its item streams, path names, whole-file
// helpers, folder listing and creation. Host paths come from kivHostPathBuf
// only; replacement and the write-fault switch live in replace.cpp and fault.cpp.
// 64-bit file offsets and inode numbers on 32-bit ARM too: without them
// readdir and stat fail with EOVERFLOW on large file systems.
#define _FILE_OFFSET_BITS 64

#include "kivFile.h"
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace KIV_FileHelper;

static const char* const kSource = "kivFile";


static bool hostPath(const char* lpszPhonePath, std::string& sHost) {
    char szHost[4096];
    if (textEMPTY(lpszPhonePath) || !kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)) || szHost[0] == '\0')
        return false;
    sHost = szHost;
    return true;
}

static char* dupText(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// ---------------------------------------------------------------------------
// chFileStdio

// Large enough that a contact or call file costs a few dozen reads, small
// enough for a phone with many files open.
static const int kReadBufferSize = 16384;
static const int kWriteBufferSize = 65536;

chFileStdio::chFileStdio()
    : m_pFile(NULL), m_nMode(modeRead), m_bFailed(false), m_bRegular(false), m_lpszTempPath(NULL),
      m_lpszTargetPath(NULL), m_pReadBuffer(NULL), m_nReadPos(0), m_nReadEnd(0), m_nFilePos(-1),
      m_nFileSize(0) {}

chFileStdio::~chFileStdio() {
    Close();
}

chFileStdio& chFileStdio::nullStream() {
    // Never opened, so every operation on it fails without changing it.
    static chFileStdio* s_pNull = [] {
        static chFileStdio s_null;
        s_null.m_bFailed = true;
        return &s_null;
    }();
    return *s_pNull;
}

namespace {
// Made when the library loads: made at a first use, a child forked while
// another thread made it would wait for good on its guard.
[[maybe_unused]] const bool s_bNullMade = (chFileStdio::nullStream(), true);
} // namespace

bool chFileStdio::operator==(const chFileStdio& other) const {
    if (this == &other)
        return true;
    bool bThisNull = m_bFailed || m_pFile == NULL;
    bool bOtherNull = other.m_bFailed || other.m_pFile == NULL;
    return bThisNull && bOtherNull;
}

bool chFileStdio::Open(const char* lpszPath, int nMode) {
    if (this == &nullStream())
        return false;
    Close();
    m_bFailed = false;
    // Replacing writes as modeWrite does but looks at the path itself; the
    // rename at Close then swaps whatever entry is there, so nothing
    // planted meanwhile is followed.
    bool bReplace = nMode == modeReplace;
    if (bReplace)
        nMode = modeWrite;
    if (!kivCHECK(kSource, nMode == modeRead || nMode == modeWrite))
        return false;
    std::string sHost;
    if (!hostPath(lpszPath, sHost))
        return false;

    struct stat st;
    bool bExists = (bReplace ? ::lstat(sHost.c_str(), &st) : ::stat(sHost.c_str(), &st)) == 0;
    if (bExists && S_ISDIR(st.st_mode))
        return false;

    if (nMode == modeRead) {
        m_pFile = fopen(sHost.c_str(), "rbe");
        if (m_pFile == NULL)
            return false;
        m_pReadBuffer = static_cast<unsigned char*>(malloc(kReadBufferSize));
        if (m_pReadBuffer == NULL) {
            fclose(m_pFile);
            m_pFile = NULL;
            return false;
        }
        int fd = fileno(m_pFile);
        struct stat stOpen;
        m_bRegular = fstat(fd, &stOpen) == 0 && S_ISREG(stOpen.st_mode);
        m_nFileSize = m_bRegular ? static_cast<int64_t>(stOpen.st_size) : 0;
        // A pipe has no offset: Tell and Seek fail on it, as with stdio.
        m_nFilePos = static_cast<int64_t>(lseek(fd, 0, SEEK_CUR));
        m_nReadPos = m_nReadEnd = 0;
        m_nMode = modeRead;
        return true;
    }

    if (bExists && !S_ISREG(st.st_mode) && (!bReplace || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        // A device or a pipe: there is nothing to replace, write through.
        m_pFile = fopen(sHost.c_str(), "wbe");
        if (m_pFile == NULL)
            return false;
        m_bRegular = false;
        m_nMode = modeWrite;
        return true;
    }

    if (!bReplace)
        sHost = kivInternal::replacementTarget(sHost);
    std::string sTemp;
    // A file replacing a link must not inherit its target's mode.
    int fd = kivInternal::createTempBeside(sHost, sTemp, !bReplace);
    if (fd < 0) {
        kivTrace(2, "chFileStdio: cannot create a file beside \"%s\": %s", lpszPath, strerror(errno));
        return false;
    }
    m_pFile = fdopen(fd, "w+b");
    m_lpszTempPath = dupText(sTemp);
    m_lpszTargetPath = dupText(sHost);
    if (m_pFile == NULL || m_lpszTempPath == NULL || m_lpszTargetPath == NULL) {
        if (m_pFile)
            fclose(m_pFile);
        else
            ::close(fd);
        ::unlink(sTemp.c_str());
        m_pFile = NULL;
        free(m_lpszTempPath);
        free(m_lpszTargetPath);
        m_lpszTempPath = m_lpszTargetPath = NULL;
        return false;
    }
    // Whole-file writers copy in small chunks: a larger buffer saves a
    // system call for most of them.
    setvbuf(m_pFile, NULL, _IOFBF, kWriteBufferSize);
    m_bRegular = true;
    m_nMode = modeWrite;
    return true;
}

bool chFileStdio::Close() {
    if (m_pFile == NULL)
        return false;
    bool bOk = true;
    if (m_lpszTempPath == NULL) {
        bOk = fclose(m_pFile) == 0 && !(m_nMode == modeWrite && m_bFailed);
        m_pFile = NULL;
        free(m_pReadBuffer);
        m_pReadBuffer = NULL;
        m_nReadPos = m_nReadEnd = 0;
        m_nFilePos = -1;
        m_nFileSize = 0;
        return bOk;
    }

    std::string sTemp = m_lpszTempPath;
    std::string sTarget = m_lpszTargetPath;
    free(m_lpszTempPath);
    free(m_lpszTargetPath);
    m_lpszTempPath = m_lpszTargetPath = NULL;

    // Keep a descriptor past fclose, which flushes, so the data can be
    // synced before the rename.
    int fd = dup(fileno(m_pFile));
    bOk = !m_bFailed && !ferror(m_pFile) && fd >= 0;
    if (fclose(m_pFile) != 0)
        bOk = false;
    m_pFile = NULL;
    if (!bOk) {
        kivTrace(2, "chFileStdio: writing \"%s\" failed, the old file is kept", sTarget.c_str());
        kivInternal::discardTemp(fd, sTemp);
        m_bFailed = true;
        return false;
    }
    if (!kivInternal::commitTemp(fd, sTemp, sTarget)) {
        kivTrace(2, "chFileStdio: replacing \"%s\" failed: %s", sTarget.c_str(), strerror(errno));
        m_bFailed = true;
        return false;
    }
    return true;
}

void chFileStdio::Discard() {
    if (m_pFile == NULL || m_lpszTempPath == NULL) {
        Close();
        return;
    }
    // Given up by the caller: the temporary goes, nothing is reported.
    ::unlink(m_lpszTempPath);
    fclose(m_pFile);
    m_pFile = NULL;
    free(m_lpszTempPath);
    free(m_lpszTargetPath);
    m_lpszTempPath = m_lpszTargetPath = NULL;
    m_bFailed = true;
}

chFileStdio& chFileStdio::Fail() {
    if (this != &nullStream())
        m_bFailed = true;
    return nullStream();
}

// Reading mode only. Refills the (empty) buffer: the count held, 0 at the
// end, -1 on an error.
int chFileStdio::FillReadBuffer() {
    m_nReadPos = m_nReadEnd = 0;
    ssize_t n;
    do
        n = ::read(fileno(m_pFile), m_pReadBuffer, kReadBufferSize);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n < 0 ? -1 : 0;
    m_nReadEnd = static_cast<int>(n);
    if (m_nFilePos >= 0)
        m_nFilePos += n;
    return static_cast<int>(n);
}

// Reading mode only. Like fread of bytes: as many as arrive before the end
// or an error.
size_t chFileStdio::ReadBuffered(void* pData, size_t nBytes) {
    unsigned char* pOut = static_cast<unsigned char*>(pData);
    size_t nDone = 0;
    while (nDone < nBytes) {
        if (m_nReadPos == m_nReadEnd) {
            // A large read goes straight to the caller, past the buffer.
            if (nBytes - nDone >= static_cast<size_t>(kReadBufferSize)) {
                // The buffer no longer holds the bytes just before the
                // offset: a later Seek must not take them for those.
                m_nReadPos = m_nReadEnd = 0;
                ssize_t n = ::read(fileno(m_pFile), pOut + nDone, std::min<size_t>(nBytes - nDone, 1u << 30));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                if (m_nFilePos >= 0)
                    m_nFilePos += n;
                nDone += static_cast<size_t>(n);
                continue;
            }
            if (FillReadBuffer() <= 0)
                break;
        }
        size_t nTake = std::min<size_t>(nBytes - nDone, static_cast<size_t>(m_nReadEnd - m_nReadPos));
        memcpy(pOut + nDone, m_pReadBuffer + m_nReadPos, nTake);
        m_nReadPos += static_cast<int>(nTake);
        nDone += nTake;
    }
    return nDone;
}

int chFileStdio::Read(void* pBuffer, int nSize, int nCount) {
    if (m_pFile == NULL || pBuffer == NULL || nSize <= 0 || nCount <= 0)
        return 0;
    if (m_pReadBuffer == NULL)
        return static_cast<int>(fread(pBuffer, static_cast<size_t>(nSize), static_cast<size_t>(nCount), m_pFile));
    uint64_t nBytes = static_cast<uint64_t>(nSize) * static_cast<uint64_t>(nCount);
    if (nBytes > SIZE_MAX)
        return 0;
    // Like fread, the bytes of a last partial item are consumed too.
    return static_cast<int>(ReadBuffered(pBuffer, static_cast<size_t>(nBytes)) / static_cast<size_t>(nSize));
}

int chFileStdio::Write(const void* pBuffer, int nSize, int nCount) {
    if (m_pFile == NULL || m_nMode != modeWrite || m_bFailed || pBuffer == NULL || nSize <= 0 || nCount <= 0)
        return 0;
    int nFault = kivFaultTakeWrite();
    if (nFault) {
        errno = nFault;
        m_bFailed = true;
        return 0;
    }
    // One thread at a time per file object, so the stream's own lock is
    // only a cost: item writers call this for every few bytes.
    size_t nDone = fwrite_unlocked(pBuffer, static_cast<size_t>(nSize), static_cast<size_t>(nCount), m_pFile);
    if (nDone != static_cast<size_t>(nCount))
        m_bFailed = true;
    return static_cast<int>(nDone);
}

bool chFileStdio::Seek(int nOffset, int nOrigin) {
    if (m_pFile == NULL)
        return false;
    if (nOrigin != seekBegin && nOrigin != seekCurrent && nOrigin != seekEnd)
        return false;
    if (m_pReadBuffer == NULL)
        return fseek(m_pFile, nOffset, nOrigin) == 0;

    if (m_nFilePos < 0) {
        errno = ESPIPE;
        return false;
    }
    int64_t nHeldStart = m_nFilePos - m_nReadEnd;
    int64_t nTarget;
    if (nOrigin == seekEnd) {
        off_t nAt = lseek(fileno(m_pFile), nOffset, SEEK_END);
        if (nAt < 0)
            return false;
        nTarget = static_cast<int64_t>(nAt);
        m_nReadPos = m_nReadEnd = 0;
        m_nFilePos = nTarget;
    } else {
        nTarget = (nOrigin == seekBegin ? 0 : nHeldStart + m_nReadPos) + nOffset;
        if (nTarget < 0) {
            errno = EINVAL;
            return false;
        }
        if (nTarget >= nHeldStart && nTarget <= m_nFilePos) {
            // Within the bytes held: no system call.
            m_nReadPos = static_cast<int>(nTarget - nHeldStart);
            return true;
        }
        if (lseek(fileno(m_pFile), static_cast<off_t>(nTarget), SEEK_SET) < 0)
            return false;
        m_nReadPos = m_nReadEnd = 0;
        m_nFilePos = nTarget;
    }
    // Past the size seen at Open: the file may have grown since.
    if (m_bRegular && nTarget > m_nFileSize)
        GetSize();
    return true;
}

int chFileStdio::Tell() {
    if (m_pFile == NULL)
        return -1;
    if (m_pReadBuffer != NULL) {
        int64_t nPos = m_nFilePos < 0 ? -1 : m_nFilePos - (m_nReadEnd - m_nReadPos);
        return nPos < 0 || nPos > 0x7fffffff ? -1 : static_cast<int>(nPos);
    }
    long nPos = ftell(m_pFile);
    return nPos < 0 || nPos > 0x7fffffff ? -1 : static_cast<int>(nPos);
}

int chFileStdio::GetSize() {
    if (m_pFile == NULL)
        return -1;
    if (m_nMode == modeWrite)
        fflush(m_pFile);
    struct stat st;
    if (fstat(fileno(m_pFile), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    if (m_pReadBuffer != NULL)
        m_nFileSize = static_cast<int64_t>(st.st_size);
    return st.st_size > 0x7fffffff ? -1 : static_cast<int>(st.st_size);
}

int64_t chFileStdio::BytesLeft(int64_t nNeed) {
    if (!m_bRegular)
        return -1;
    if (m_pReadBuffer == NULL) {
        int nSize = GetSize();
        int nPos = Tell();
        if (nSize < 0 || nPos < 0)
            return -1;
        return nPos >= nSize ? 0 : nSize - nPos;
    }
    int64_t nPos = m_nFilePos - (m_nReadEnd - m_nReadPos);
    int64_t nLeft = m_nFileSize - nPos;
    if (nLeft >= nNeed && nLeft > 0)
        return nLeft;
    // Short by the cached size: the file may have grown, so look again.
    struct stat st;
    if (fstat(fileno(m_pFile), &st) != 0)
        return -1;
    m_nFileSize = static_cast<int64_t>(st.st_size);
    nLeft = m_nFileSize - nPos;
    return nLeft < 0 ? 0 : nLeft;
}

bool chFileStdio::IsEOF() {
    if (m_pFile == NULL || m_bFailed)
        return true;
    if (m_pReadBuffer != NULL) {
        if (m_nReadPos < m_nReadEnd)
            return false;
        if (m_bRegular)
            return BytesLeft(1) == 0;
        // Unknown size: look ahead, keeping what arrives.
        return FillReadBuffer() <= 0;
    }
    if (m_bRegular)
        return BytesLeft(1) == 0;
    // Unknown size: look one byte ahead.
    int c = fgetc(m_pFile);
    if (c == EOF)
        return true;
    ungetc(c, m_pFile);
    return false;
}

bool chFileStdio::ReadString(chFileTextA& sText, int nStop) {
    if (m_pFile == NULL) {
        sText.Clear();
        return false;
    }
    const unsigned char cStop = static_cast<unsigned char>(nStop & 0xff);
    if (m_pReadBuffer != NULL) {
        if (m_nReadPos == m_nReadEnd && FillReadBuffer() <= 0) {
            sText.Clear();
            return false;
        }
        // Most lines lie within the buffer: copied straight from it (over
        // the previous line, which CopyTextFrom cuts, so nothing is cleared
        // first). CopyTextFrom stops at a NUL byte, as the comment promises.
        const unsigned char* pStart = m_pReadBuffer + m_nReadPos;
        const unsigned char* pFound =
            static_cast<const unsigned char*>(memchr(pStart, cStop, static_cast<size_t>(m_nReadEnd - m_nReadPos)));
        if (pFound != NULL) {
            int nLength = static_cast<int>(pFound - pStart);
            m_nReadPos += nLength + 1;
            sText.CopyTextFrom(reinterpret_cast<const char*>(pStart), nLength);
            return true;
        }
        // A line across buffers: gathered in the string itself, which then
        // holds it once (no second copy); a NUL byte ends the text.
        sText.Clear();
        int nLength = 0;
        bool bNul = false;
        for (;;) {
            pStart = m_pReadBuffer + m_nReadPos;
            size_t nHeld = static_cast<size_t>(m_nReadEnd - m_nReadPos);
            pFound = static_cast<const unsigned char*>(memchr(pStart, cStop, nHeld));
            size_t nTake = pFound != NULL ? static_cast<size_t>(pFound - pStart) : nHeld;
            if (!bNul && nTake > 0) {
                const void* pNul = memchr(pStart, 0, nTake);
                size_t nText = pNul ? static_cast<size_t>(static_cast<const unsigned char*>(pNul) - pStart) : nTake;
                bNul = pNul != NULL;
                if (nText > static_cast<size_t>(INT_MAX - 64 - nLength))
                    nText = 0; // beyond a string's capacity: what was gathered stays
                if (nText > 0) {
                    // Capacity doubles, so a long line is copied O(n) times in all.
                    int nWanted = nLength + static_cast<int>(nText);
                    int nCapacity = sText.GetAllocLength();
                    if (nWanted > nCapacity)
                        nCapacity = nWanted > INT_MAX / 2 - 64 ? nWanted : (nWanted > 2 * nCapacity ? nWanted : 2 * nCapacity);
                    char* pText = sText.GetBuffer(nCapacity);
                    if (pText == NULL)
                        break;
                    memcpy(pText + nLength, pStart, nText);
                    pText[nWanted] = '\0';
                    nLength = nWanted;
                }
            }
            m_nReadPos += static_cast<int>(nTake);
            if (pFound != NULL) {
                m_nReadPos++;
                break;
            }
            if (FillReadBuffer() <= 0)
                break;
        }
        if (nLength > 0)
            sText.ReleaseBuffer(nLength);
        return true;
    }
    sText.Clear();
    std::string sLine;
    bool bAny = false;
    int c;
    while ((c = fgetc(m_pFile)) != EOF) {
        bAny = true;
        if (c == cStop)
            break;
        sLine += static_cast<char>(c);
    }
    // CopyTextFrom stops at a NUL byte, which is what the comment promises.
    sText.CopyTextFrom(sLine.c_str(), static_cast<int>(sLine.size()));
    return bAny;
}

bool chFileStdio::WriteString(const char* lpszText) {
    if (lpszText == NULL)
        return false;
    int n = static_cast<int>(strlen(lpszText));
    if (n == 0)
        return m_pFile != NULL && m_nMode == modeWrite && !m_bFailed;
    return Write(lpszText, 1, n) == n;
}

bool chFileStdio::ReadObjArray(chFileBytes& objArray, int nCount) {
    if (!kivCHECK(kSource, nCount >= 0)) {
        objArray.SetArraySize(0);
        return false;
    }
    int64_t nLeft = m_pFile == NULL ? -1 : BytesLeft(nCount);
    if (m_pFile == NULL || (nLeft >= 0 && nCount > nLeft)) {
        objArray.SetArraySize(0);
        return false;
    }
    if (nCount == 0) {
        objArray.SetArraySize(0);
        return true;
    }
    objArray.SetArraySize(nCount);
    int nRead = Read(objArray.GetBuffer(), 1, nCount);
    if (nRead != nCount) {
        objArray.SetArraySize(nRead > 0 ? nRead : 0);
        return false;
    }
    return true;
}

// --- items

bool chFileStdio::WriteItemBytes(const void* pData, int nBytes) {
    if (m_pFile == NULL || m_bFailed || m_nMode != modeWrite)
        return false;
    if (nBytes == 0)
        return true;
    return Write(pData, 1, nBytes) == nBytes;
}

bool chFileStdio::ReadItemBytes(void* pData, int nBytes) {
    if (m_pFile == NULL || m_bFailed)
        return false;
    if (nBytes == 0)
        return true;
    if (m_pReadBuffer != NULL && m_nReadEnd - m_nReadPos >= nBytes) {
        memcpy(pData, m_pReadBuffer + m_nReadPos, static_cast<size_t>(nBytes));
        m_nReadPos += nBytes;
        return true;
    }
    return Read(pData, 1, nBytes) == nBytes;
}

static void putLE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

static uint32_t getLE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

chFileStdio& chFileStdio::operator<<(const char* lpszText) {
    if (lpszText == NULL)
        lpszText = "";
    size_t n = strlen(lpszText);
    if (n > 0x7fffffff)
        return Fail();
    // A short item, as most are, goes out in one write with its length.
    unsigned char aItem[256];
    putLE32(aItem, static_cast<uint32_t>(n));
    if (n <= sizeof(aItem) - 4) {
        memcpy(aItem + 4, lpszText, n);
        if (!WriteItemBytes(aItem, static_cast<int>(n) + 4))
            return Fail();
        return *this;
    }
    if (!WriteItemBytes(aItem, 4) || !WriteItemBytes(lpszText, static_cast<int>(n)))
        return Fail();
    return *this;
}

chFileStdio& chFileStdio::operator<<(const chFileTextA& sText) {
    return *this << static_cast<const char*>(sText);
}

chFileStdio& chFileStdio::operator<<(int nValue) {
    unsigned char aItem[4];
    putLE32(aItem, static_cast<uint32_t>(nValue));
    if (!WriteItemBytes(aItem, 4))
        return Fail();
    return *this;
}

chFileStdio& chFileStdio::operator>>(chFileTextA& sText) {
    unsigned char aHead[4];
    if (!ReadItemBytes(aHead, 4))
        return Fail();
    uint32_t n = getLE32(aHead);
    if (n > 0x7fffffff)
        return Fail();
    int64_t nLeft = BytesLeft(static_cast<int64_t>(n));
    if (nLeft >= 0 && static_cast<int64_t>(n) > nLeft)
        return Fail();
    if (n == 0) {
        sText.Clear();
        return *this;
    }
    if (m_pReadBuffer != NULL && static_cast<uint32_t>(m_nReadEnd - m_nReadPos) >= n) {
        sText.CopyTextFrom(reinterpret_cast<const char*>(m_pReadBuffer) + m_nReadPos, static_cast<int>(n));
        m_nReadPos += static_cast<int>(n);
        return *this;
    }
    // Read in pieces, so a damaged length on a stream of unknown size costs
    // no more memory than the bytes that really arrive.
    std::vector<char> aText;
    uint32_t nDone = 0;
    while (nDone < n) {
        uint32_t nPiece = std::min<uint32_t>(n - nDone, 65536);
        aText.resize(nDone + nPiece);
        if (!ReadItemBytes(aText.data() + nDone, static_cast<int>(nPiece)))
            return Fail();
        nDone += nPiece;
    }
    sText.CopyTextFrom(aText.data(), static_cast<int>(n));
    return *this;
}

chFileStdio& chFileStdio::operator>>(int& nValue) {
    unsigned char aItem[4];
    if (!ReadItemBytes(aItem, 4))
        return Fail();
    nValue = static_cast<int>(getLE32(aItem));
    return *this;
}

// ---------------------------------------------------------------------------
// chPathNameA

chFileTextA chPathNameA::ReplaceExternOnly(const char* lpszPath, const char* lpszExt) {
    std::string sPath = lpszPath ? lpszPath : "";
    size_t nNameStart = sPath.rfind('/');
    nNameStart = nNameStart == std::string::npos ? 0 : nNameStart + 1;
    size_t nDot = sPath.rfind('.');
    if (nDot != std::string::npos && nDot > nNameStart)
        sPath.erase(nDot);
    if (!textEMPTY(lpszExt)) {
        if (lpszExt[0] != '.')
            sPath += '.';
        sPath += lpszExt;
    }
    return chFileTextA(sPath.c_str(), static_cast<int>(sPath.size()));
}

void chPathNameA::ReplaceExternOnly(const char* lpszExt) {
    m_sPath = ReplaceExternOnly(static_cast<const char*>(m_sPath), lpszExt);
}

// ---------------------------------------------------------------------------
// Whole files

bool kivWriteBinFile(const char* lpszPath, const void* pData, int nBytes) {
    return kivReplaceFile(lpszPath, pData, nBytes);
}

namespace kivInternal {

bool readWholeFile(const char* lpszPhonePath, std::string& sData, int& nErr, int nMaxBytes) {
    sData.clear();
    std::string sHost;
    if (!hostPath(lpszPhonePath, sHost)) {
        nErr = ENAMETOOLONG;
        return false;
    }
    int fd = ::open(sHost.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        nErr = errno;
        return false;
    }
    struct stat st;
    nErr = 0;
    if (fstat(fd, &st) != 0)
        nErr = errno;
    else if (S_ISDIR(st.st_mode))
        nErr = EISDIR;
    else if (S_ISREG(st.st_mode) && st.st_size > nMaxBytes)
        nErr = EFBIG;
    if (nErr != 0) {
        ::close(fd);
        return false;
    }
    // The size is a hint only: /proc files say 0, and a file may change.
    // Read straight into the string, a file of known size in one read; a
    // small read past the end tells whether more came. A file larger than
    // the memory left is not read (ENOMEM): callers are C-style and many
    // run where an exception would end the process.
    try {
        sData.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
        size_t nHave = 0;
        char aBuf[4096];
        for (;;) {
            bool bRoom = nHave < sData.size();
            ssize_t n = bRoom ? ::read(fd, &sData[nHave], sData.size() - nHave) : ::read(fd, aBuf, sizeof(aBuf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || nHave + static_cast<size_t>(n) > static_cast<size_t>(nMaxBytes)) {
                nErr = n < 0 ? errno : EFBIG;
                ::close(fd);
                sData.clear();
                return false;
            }
            if (n == 0)
                break;
            if (!bRoom) {
                sData.resize(nHave);
                sData.append(aBuf, static_cast<size_t>(n));
            }
            nHave += static_cast<size_t>(n);
        }
        sData.resize(nHave);
    } catch (const std::bad_alloc&) {
        nErr = ENOMEM;
        ::close(fd);
        std::string().swap(sData);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace kivInternal

static bool readWholeFile(const char* lpszPath, std::string& sData) {
    int nErr = 0;
    return kivInternal::readWholeFile(lpszPath, sData, nErr, 0x7fffffff);
}

bool kivDumpBinFile(const char* lpszPath, chFileBytes& objData) {
    std::string sData;
    if (!readWholeFile(lpszPath, sData)) {
        objData.SetArraySize(0);
        return false;
    }
    // A file past the array's int count, or no memory for it, is not read.
    if (sData.size() > static_cast<size_t>(INT_MAX) || !objData.SetArraySize(static_cast<int>(sData.size()))) {
        objData.SetArraySize(0);
        kivTrace(2, "kivDumpBinFile: \"%s\" of %zu bytes does not fit in memory", lpszPath, sData.size());
        return false;
    }
    if (!sData.empty())
        memcpy(objData.GetBuffer(), sData.data(), sData.size());
    return true;
}

bool kivDumpTextFileW(const char* lpszPath, KIV_StringHelper::chReferenceStringT<unsigned short>& sText) {
    std::string sData;
    if (!readWholeFile(lpszPath, sData)) {
        sText.Clear();
        return false;
    }
    const unsigned char* aData = reinterpret_cast<const unsigned char*>(sData.data());
    const size_t nData = sData.size();
    size_t nPos = 0;
    bool bBigEndian = false;
    if (nData >= 2 && aData[0] == 0xff && aData[1] == 0xfe) {
        nPos = 2;
    } else if (nData >= 2 && aData[0] == 0xfe && aData[1] == 0xff) {
        nPos = 2;
        bBigEndian = true;
    }
    // The units up to the first NUL, decoded straight into the string.
    const int nHigh = bBigEndian ? 0 : 1;
    size_t nUnits = 0;
    for (size_t i = nPos; i + 1 < nData && (aData[i] | aData[i + 1]) != 0; i += 2)
        ++nUnits;
    if (nUnits == 0) {
        sText.Clear();
        return true;
    }
    if (!kivCHECK(kSource, nUnits < static_cast<size_t>(INT_MAX / 2 - 64)))
        return false;
    unsigned short* pOut = sText.GetBuffer(static_cast<int>(nUnits));
    if (pOut == NULL)
        return false;
    for (size_t k = 0; k < nUnits; ++k, nPos += 2)
        pOut[k] = static_cast<unsigned short>(aData[nPos + nHigh] << 8 | aData[nPos + 1 - nHigh]);
    sText.ReleaseBuffer(static_cast<int>(nUnits));
    return true;
}

// ---------------------------------------------------------------------------
// Folders

static bool findIn(const std::string& sHostFolder, const std::string& sPhoneFolder, const char* lpszFilter,
                   KIV_ListHelper::chObjList_dynamic<KIV_StringHelper::chReferenceStringT<char>, 16>& list,
                   bool bRecursion, int nDepth) {
    // Deep enough for any real tree; stops a pathological one.
    if (nDepth > 64)
        return false;
    DIR* pDir = opendir(sHostFolder.empty() ? "/" : sHostFolder.c_str());
    if (pDir == NULL)
        return false;
    std::vector<std::string> aNames;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0)
            continue;
        aNames.push_back(pEntry->d_name);
    }
    closedir(pDir);
    std::sort(aNames.begin(), aNames.end());

    bool bFound = false;
    for (const std::string& sName : aNames) {
        // "" stands for the root folder, so children never start with "//".
        std::string sHost = sHostFolder + "/" + sName;
        std::string sPhone = sPhoneFolder + "/" + sName;
        struct stat st;
        if (lstat(sHost.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (bRecursion && findIn(sHost, sPhone, lpszFilter, list, bRecursion, nDepth + 1))
                bFound = true;
            continue;
        }
        // A link to a folder is neither listed nor followed.
        if (S_ISLNK(st.st_mode) && ::stat(sHost.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        if (fnmatch(lpszFilter, sName.c_str(), 0) != 0)
            continue;
        list.push_back(KIV_StringHelper::chReferenceStringT<char>(sPhone.c_str(), static_cast<int>(sPhone.size())));
        bFound = true;
    }
    return bFound;
}

int kivFindFile(const char* lpszFolder, const char* lpszFilter,
                KIV_ListHelper::chObjList_dynamic<KIV_StringHelper::chReferenceStringT<char>, 16>& list,
                int bRecursion) {
    if (!kivCHECK(kSource, !textEMPTY(lpszFolder)))
        return 0;
    std::string sPhone = lpszFolder;
    while (sPhone.size() > 1 && sPhone.back() == '/')
        sPhone.pop_back();
    std::string sHost;
    if (!hostPath(sPhone.c_str(), sHost))
        return 0;
    while (sHost.size() > 1 && sHost.back() == '/')
        sHost.pop_back();
    if (sPhone == "/")
        sPhone.clear(); // children are "/" + name
    if (sHost == "/")
        sHost.clear();
    const char* lpszPattern = textEMPTY(lpszFilter) ? "*" : lpszFilter;
    return findIn(sHost, sPhone, lpszPattern, list, bRecursion != 0, 0) ? 1 : 0;
}

bool kivListFiles(const char* lpszFolder,
                  KIV_ListHelper::chObjList_dynamic<KIV_StringHelper::chReferenceStringT<char>, 16>& list) {
    std::string sHost;
    if (!hostPath(lpszFolder, sHost))
        return false;
    DIR* pDir = opendir(sHost.c_str());
    if (pDir == NULL)
        return false;
    std::vector<std::string> aNames;
    while (struct dirent* pEntry = readdir(pDir)) {
        struct stat st;
        if (fstatat(dirfd(pDir), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            aNames.push_back(pEntry->d_name);
    }
    closedir(pDir);
    std::sort(aNames.begin(), aNames.end());
    for (const std::string& sName : aNames)
        list.push_back(KIV_StringHelper::chReferenceStringT<char>(sName.c_str(), static_cast<int>(sName.size())));
    return true;
}

bool kivMakeFifo(const char* lpszPath, int nMode) {
    std::string sHost;
    return hostPath(lpszPath, sHost) && ::mkfifo(sHost.c_str(), static_cast<mode_t>(nMode)) == 0;
}

bool pathCreateDirectory(const char* lpszPath) {
    std::string sHost;
    if (!hostPath(lpszPath, sHost))
        return false;
    // Create each missing parent in turn; a racing creator is fine.
    for (size_t nPos = 1; nPos <= sHost.size(); nPos++) {
        if (nPos != sHost.size() && sHost[nPos] != '/')
            continue;
        std::string sPart = sHost.substr(0, nPos);
        if (::mkdir(sPart.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::stat(sHost.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathFileExist(const char* lpszPath) {
    std::string sHost;
    if (!hostPath(lpszPath, sHost))
        return false;
    struct stat st;
    return ::stat(sHost.c_str(), &st) == 0;
}

bool pathIsRegularFile(const char* lpszPath) {
    std::string sHost;
    if (!hostPath(lpszPath, sHost))
        return false;
    struct stat st;
    return ::stat(sHost.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
