// The file layer: chFileStdio and its item streams, path names, whole-file
// helpers, folder listing and creation. Host paths come from kivHostPathBuf
// only; replacement and the write-fault switch live in root.cpp.
// 64-bit file offsets and inode numbers on 32-bit ARM too: without them
// readdir and stat fail with EOVERFLOW on large file systems.
#define _FILE_OFFSET_BITS 64

#include "kivFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace KIV_FileHelper;

static const char* s_lpszFile = "kivFile";

// From root.cpp.
int kivFaultTakeWrite();
namespace kivInternal {
std::string replacementTarget(const std::string& sHostPath);
int createTempBeside(const std::string& sHostPath, std::string& sTemp);
bool commitTemp(int fd, const std::string& sTemp, const std::string& sHostPath);
void discardTemp(int fd, const std::string& sTemp);
} // namespace kivInternal

static bool hostPath(const char* lpszPhonePath, std::string& sHost) {
    char szHost[4096];
    if (textEMPTY(lpszPhonePath) || !kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)) || szHost[0] == '\0')
        return false;
    sHost = szHost;
    return true;
}

static char* dupText(const std::string& s) {
    char* p = (char*)malloc(s.size() + 1);
    if (p)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// ---------------------------------------------------------------------------
// chFileStdio

chFileStdio::chFileStdio()
    : m_pFile(NULL), m_nMode(modeRead), m_bFailed(false), m_bRegular(false), m_lpszTempPath(NULL),
      m_lpszTargetPath(NULL) {}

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
    if (!kivCHECK(s_lpszFile, nMode == modeRead || nMode == modeWrite))
        return false;
    std::string sHost;
    if (!hostPath(lpszPath, sHost))
        return false;

    struct stat st;
    bool bExists = ::stat(sHost.c_str(), &st) == 0;
    if (bExists && S_ISDIR(st.st_mode))
        return false;

    if (nMode == modeRead) {
        m_pFile = fopen(sHost.c_str(), "rbe");
        if (m_pFile == NULL)
            return false;
        struct stat stOpen;
        m_bRegular = fstat(fileno(m_pFile), &stOpen) == 0 && S_ISREG(stOpen.st_mode);
        m_nMode = modeRead;
        return true;
    }

    if (bExists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: there is nothing to replace, write through.
        m_pFile = fopen(sHost.c_str(), "wbe");
        if (m_pFile == NULL)
            return false;
        m_bRegular = false;
        m_nMode = modeWrite;
        return true;
    }

    sHost = kivInternal::replacementTarget(sHost);
    std::string sTemp;
    int fd = kivInternal::createTempBeside(sHost, sTemp);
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
    if (m_pFile != NULL && m_lpszTempPath != NULL)
        m_bFailed = true;
    Close();
}

chFileStdio& chFileStdio::Fail() {
    if (this != &nullStream())
        m_bFailed = true;
    return nullStream();
}

int chFileStdio::Read(void* pBuffer, int nSize, int nCount) {
    if (m_pFile == NULL || pBuffer == NULL || nSize <= 0 || nCount <= 0)
        return 0;
    return (int)fread(pBuffer, (size_t)nSize, (size_t)nCount, m_pFile);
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
    size_t nDone = fwrite(pBuffer, (size_t)nSize, (size_t)nCount, m_pFile);
    if (nDone != (size_t)nCount)
        m_bFailed = true;
    return (int)nDone;
}

bool chFileStdio::Seek(int nOffset, int nOrigin) {
    if (m_pFile == NULL)
        return false;
    if (nOrigin != seekBegin && nOrigin != seekCurrent && nOrigin != seekEnd)
        return false;
    return fseek(m_pFile, nOffset, nOrigin) == 0;
}

int chFileStdio::Tell() {
    if (m_pFile == NULL)
        return -1;
    long nPos = ftell(m_pFile);
    return nPos < 0 || nPos > 0x7fffffff ? -1 : (int)nPos;
}

int chFileStdio::GetSize() {
    if (m_pFile == NULL)
        return -1;
    if (m_nMode == modeWrite)
        fflush(m_pFile);
    struct stat st;
    if (fstat(fileno(m_pFile), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7fffffff)
        return -1;
    return (int)st.st_size;
}

int chFileStdio::BytesLeft() {
    if (!m_bRegular)
        return -1;
    int nSize = GetSize();
    int nPos = Tell();
    if (nSize < 0 || nPos < 0)
        return -1;
    return nPos >= nSize ? 0 : nSize - nPos;
}

bool chFileStdio::IsEOF() {
    if (m_pFile == NULL || m_bFailed)
        return true;
    if (m_bRegular)
        return BytesLeft() == 0;
    // Unknown size: look one byte ahead.
    int c = fgetc(m_pFile);
    if (c == EOF)
        return true;
    ungetc(c, m_pFile);
    return false;
}

bool chFileStdio::ReadString(chFileTextA& sText, int nStop) {
    sText.Clear();
    if (m_pFile == NULL)
        return false;
    std::string sLine;
    bool bAny = false;
    int c;
    while ((c = fgetc(m_pFile)) != EOF) {
        bAny = true;
        if (c == (nStop & 0xff))
            break;
        sLine += (char)c;
    }
    // CopyTextFrom stops at a NUL byte, which is what the comment promises.
    sText.CopyTextFrom(sLine.c_str(), (int)sLine.size());
    return bAny;
}

bool chFileStdio::WriteString(const char* lpszText) {
    if (lpszText == NULL)
        return false;
    int n = (int)strlen(lpszText);
    if (n == 0)
        return m_pFile != NULL && m_nMode == modeWrite && !m_bFailed;
    return Write(lpszText, 1, n) == n;
}

bool chFileStdio::ReadObjArray(chFileBytes& objArray, int nCount) {
    if (!kivCHECK(s_lpszFile, nCount >= 0)) {
        objArray.SetArraySize(0);
        return false;
    }
    int nLeft = BytesLeft();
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
    return Read(pData, 1, nBytes) == nBytes;
}

static void putLE32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static uint32_t getLE32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

chFileStdio& chFileStdio::operator<<(const char* lpszText) {
    if (lpszText == NULL)
        lpszText = "";
    size_t n = strlen(lpszText);
    if (n > 0x7fffffff)
        return Fail();
    unsigned char aHead[4];
    putLE32(aHead, (uint32_t)n);
    if (!WriteItemBytes(aHead, 4) || !WriteItemBytes(lpszText, (int)n))
        return Fail();
    return *this;
}

chFileStdio& chFileStdio::operator<<(const chFileTextA& sText) {
    return *this << (const char*)sText;
}

chFileStdio& chFileStdio::operator<<(int nValue) {
    unsigned char aItem[4];
    putLE32(aItem, (uint32_t)nValue);
    if (!WriteItemBytes(aItem, 4))
        return Fail();
    return *this;
}

chFileStdio& chFileStdio::operator>>(chFileTextA& sText) {
    unsigned char aHead[4];
    if (!ReadItemBytes(aHead, 4))
        return Fail();
    uint32_t n = getLE32(aHead);
    int nLeft = BytesLeft();
    if (n > 0x7fffffff || (nLeft >= 0 && n > (uint32_t)nLeft))
        return Fail();
    // Read in pieces, so a damaged length on a stream of unknown size costs
    // no more memory than the bytes that really arrive.
    std::vector<char> aText;
    uint32_t nDone = 0;
    while (nDone < n) {
        uint32_t nPiece = std::min<uint32_t>(n - nDone, 65536);
        aText.resize(nDone + nPiece);
        if (!ReadItemBytes(aText.data() + nDone, (int)nPiece))
            return Fail();
        nDone += nPiece;
    }
    if (n == 0)
        sText.Clear();
    else
        sText.CopyTextFrom(aText.data(), (int)n);
    return *this;
}

chFileStdio& chFileStdio::operator>>(int& nValue) {
    unsigned char aItem[4];
    if (!ReadItemBytes(aItem, 4))
        return Fail();
    nValue = (int)getLE32(aItem);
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
    return chFileTextA(sPath.c_str(), (int)sPath.size());
}

void chPathNameA::ReplaceExternOnly(const char* lpszExt) {
    m_sPath = ReplaceExternOnly((const char*)m_sPath, lpszExt);
}

// ---------------------------------------------------------------------------
// Whole files

bool kivWriteBinFile(const char* lpszPath, const void* pData, int nBytes) {
    return kivReplaceFile(lpszPath, pData, nBytes);
}

static bool readWholeFile(const char* lpszPath, std::vector<unsigned char>& aData) {
    aData.clear();
    std::string sHost;
    if (!hostPath(lpszPath, sHost))
        return false;
    int fd = ::open(sHost.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0x7fffffff) {
        ::close(fd);
        return false;
    }
    // The size is a hint only: /proc files say 0, and a file may change.
    aData.reserve(S_ISREG(st.st_mode) && st.st_size > 0 ? (size_t)st.st_size : 4096);
    unsigned char aBuf[4096];
    for (;;) {
        ssize_t n = ::read(fd, aBuf, sizeof(aBuf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            aData.clear();
            return false;
        }
        if (n == 0)
            break;
        if (aData.size() + (size_t)n > 0x7fffffff) {
            ::close(fd);
            aData.clear();
            return false;
        }
        aData.insert(aData.end(), aBuf, aBuf + n);
    }
    ::close(fd);
    return true;
}

bool kivDumpBinFile(const char* lpszPath, chFileBytes& objData) {
    std::vector<unsigned char> aData;
    if (!readWholeFile(lpszPath, aData)) {
        objData.SetArraySize(0);
        return false;
    }
    objData.SetArraySize((int)aData.size());
    if (!aData.empty())
        memcpy(objData.GetBuffer(), aData.data(), aData.size());
    return true;
}

bool kivDumpTextFileW(const char* lpszPath, KIV_StringHelper::chReferenceStringT<unsigned short>& sText) {
    std::vector<unsigned char> aData;
    if (!readWholeFile(lpszPath, aData)) {
        sText.Clear();
        return false;
    }
    size_t nPos = 0;
    bool bBigEndian = false;
    if (aData.size() >= 2 && aData[0] == 0xff && aData[1] == 0xfe) {
        nPos = 2;
    } else if (aData.size() >= 2 && aData[0] == 0xfe && aData[1] == 0xff) {
        nPos = 2;
        bBigEndian = true;
    }
    std::vector<unsigned short> aUnits;
    aUnits.reserve((aData.size() - nPos) / 2 + 1);
    for (; nPos + 1 < aData.size(); nPos += 2) {
        unsigned short u = bBigEndian ? (unsigned short)((aData[nPos] << 8) | aData[nPos + 1])
                                      : (unsigned short)(aData[nPos] | (aData[nPos + 1] << 8));
        if (u == 0)
            break;
        aUnits.push_back(u);
    }
    if (aUnits.empty()) {
        sText.Clear();
        return true;
    }
    aUnits.push_back(0);
    sText.CopyTextFrom(aUnits.data(), (int)aUnits.size() - 1);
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
        list.push_back(KIV_StringHelper::chReferenceStringT<char>(sPhone.c_str(), (int)sPhone.size()));
        bFound = true;
    }
    return bFound;
}

int kivFindFile(const char* lpszFolder, const char* lpszFilter,
                KIV_ListHelper::chObjList_dynamic<KIV_StringHelper::chReferenceStringT<char>, 16>& list,
                int bRecursion) {
    if (!kivCHECK(s_lpszFile, !textEMPTY(lpszFolder)))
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
