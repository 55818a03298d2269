// The runtime's file layer: a stdio-like file with item streams, whole-file
// helpers, folder listing, and the write-fault switch for tests.
//
// Every path argument is a phone path (see kivHostPathBuf in kivBase.h).
//
// Item streams (operator<< and operator>> of chFileStdio), byte form:
//   text item: length N as a little-endian uint32, then the N bytes of the
//              text (no NUL);
//   int item:  the 32-bit value as 4 little-endian bytes.
// Items follow each other with nothing in between. A failed or short read,
// any read or write after a failure, or a text length larger than the bytes
// left in the file yields the null stream: compare with
// chFileStdio::nullStream() to detect failure.
#pragma once

#include "kivBase.h"
#include "_chString.h"
#include "_chArray.h"
#include "_chList.h"

#include <cstdio>

namespace KIV_FileHelper {

typedef KIV_StringHelper::chReferenceStringT<char> chFileTextA;
typedef KIV_ArrayHelper::chObjArray<unsigned char, false, 256> chFileBytes;

// A file opened by phone path. modeRead reads; modeWrite writes, creating or
// truncating: the bytes go to a temporary file in the same folder that
// Close renames over the target only when every write succeeded, so an
// interrupted or failed writer leaves the old file whole. (A target that
// exists and is not a regular file, such as a device node, is written in
// place.) The destructor closes. Not copyable; one thread at a time.
//
// modeWrite writes through a symbolic link to the file it names.
// modeReplace writes like it but puts the new file at the path itself: a
// link, pipe or socket there is replaced, never followed or written into
// (for paths in folders that others may write, such as /tmp). Devices are
// still written in place.
class KIV_API chFileStdio {
public:
    enum {
        modeRead = 0,
        modeWrite = 4097,
        modeReplace = 4098,
    };
    enum { seekBegin = SEEK_SET, seekCurrent = SEEK_CUR, seekEnd = SEEK_END };

    chFileStdio();
    ~chFileStdio();
    chFileStdio(const chFileStdio&) = delete;
    chFileStdio& operator=(const chFileStdio&) = delete;

    // False when the file cannot be opened (or is a folder); an open file is
    // closed first.
    bool Open(const char* lpszPath, int nMode);
    // Reading: closes. Writing: flushes and, when nothing failed, replaces
    // the target; returns false (target untouched) when anything failed.
    bool Close();
    // Writing: drops everything written; the target stays as it was.
    void Discard();
    bool IsOpen() const { return m_pFile != NULL; }
    // True once a write, a stream item or the replacement failed.
    bool IsFailed() const { return m_bFailed; }

    // Whole items, like fread and fwrite; a short Read is not a failure.
    int Read(void* pBuffer, int nSize, int nCount);
    int Write(const void* pBuffer, int nSize, int nCount);
    // nOrigin: seekBegin, seekCurrent or seekEnd.
    bool Seek(int nOffset, int nOrigin);
    int Tell();                 // -1 when not open
    int GetSize();              // bytes in the file, -1 when not open or unknown
    // True when no further byte can be read: at the end, not open, or failed.
    bool IsEOF();

    // Reads up to the stop character (consumed, not stored) or the end of
    // the file. False when nothing at all was left to read. A NUL byte ends
    // the stored text (the rest of the line is still consumed).
    bool ReadString(chFileTextA& sText, int nStop = '\n');
    bool WriteString(const char* lpszText);
    // Sets the array to the bytes read; true only when all nCount were read.
    // A count beyond the bytes left is refused before anything is allocated.
    bool ReadObjArray(chFileBytes& objArray, int nCount);

    chFileStdio& operator<<(const char* lpszText);
    chFileStdio& operator<<(const chFileTextA& sText);
    chFileStdio& operator<<(int nValue);
    chFileStdio& operator>>(chFileTextA& sText);
    chFileStdio& operator>>(int& nValue);

    // The null stream: never open, always failed, shared by the process
    // (nothing ever changes it). A failed stream compares equal to it.
    static chFileStdio& nullStream();
    bool operator==(const chFileStdio& other) const;
    bool operator!=(const chFileStdio& other) const { return !(*this == other); }

private:
    chFileStdio& Fail();
    bool WriteItemBytes(const void* pData, int nBytes);
    bool ReadItemBytes(void* pData, int nBytes);
    // -1 when unknown (not a regular file). May answer from the cached size
    // while that covers nNeed bytes; asks the file again otherwise.
    int64_t BytesLeft(int64_t nNeed);
    int FillReadBuffer();
    size_t ReadBuffered(void* pData, size_t nBytes);

    FILE* m_pFile;              // owned; reading: only holds the descriptor
    int m_nMode;
    bool m_bFailed;
    bool m_bRegular;            // a regular file: size and bytes left are known
    char* m_lpszTempPath;       // host path of the temporary (writing), owned
    char* m_lpszTargetPath;     // host path of the target (writing), owned
    // Reading bypasses stdio: read(2) into this buffer, so an item costs a
    // copy, not a system call. The file size is cached at Open.
    unsigned char* m_pReadBuffer; // owned, reading only
    int m_nReadPos;             // next byte held
    int m_nReadEnd;             // end of the bytes held
    int64_t m_nFilePos;         // descriptor offset (after the held bytes), -1 on a pipe
    int64_t m_nFileSize;        // cached size of a regular file being read
};

// A path text; owns its text.
class KIV_API chPathNameA {
public:
    chPathNameA() {}
    chPathNameA(const char* lpszPath) : m_sPath(lpszPath) {}
    // Replaces the extension of the last component (from its last '.', a
    // leading '.' of a hidden name not counting) with lpszExt, or appends
    // lpszExt when there is none. "x" and ".x" both give ".x"; an empty
    // extension removes it.
    void ReplaceExternOnly(const char* lpszExt);
    static chFileTextA ReplaceExternOnly(const char* lpszPath, const char* lpszExt);
    operator const char*() const { return m_sPath; }
    const chFileTextA& GetPath() const { return m_sPath; }

private:
    chFileTextA m_sPath;
};

} // namespace KIV_FileHelper

// Replaces the file with nBytes of data, atomically (kivReplaceFile).
KIV_API bool kivWriteBinFile(const char* lpszPath, const void* pData, int nBytes);
// Reads the whole file into the array; false (array empty) when it cannot be
// read. Works for files whose size is not known beforehand (/proc).
KIV_API bool kivDumpBinFile(const char* lpszPath, KIV_FileHelper::chFileBytes& objData);
// Reads 16-bit text. Accepted: UTF-16LE with the BOM FF FE, UTF-16BE with
// FE FF, and UTF-16LE without a BOM. The BOM is not stored; an odd last byte
// is dropped; a NUL unit ends the text. False when the file cannot be read.
KIV_API bool kivDumpTextFileW(const char* lpszPath, KIV_StringHelper::chReferenceStringT<unsigned short>& sText);
// Appends to list the phone paths (lpszFolder + "/" + name) of the files in
// the folder whose names match lpszFilter (shell wildcards, "*" or null for
// all), names in byte order; with bRecursion the subfolders too, each at its
// place in that order. Folders themselves are not listed, nor followed
// through symbolic links. Returns nonzero when something was found.
KIV_API int kivFindFile(const char* lpszFolder, const char* lpszFilter,
                        KIV_ListHelper::chObjList_dynamic<KIV_StringHelper::chReferenceStringT<char>, 16>& list,
                        int bRecursion);
// Appends to list the names of the regular files in the folder at a phone
// path (links are not followed, so neither listed), in byte order. False
// when the folder cannot be read.
KIV_API bool kivListFiles(const char* lpszFolder,
                          KIV_ListHelper::chObjList_dynamic<KIV_StringHelper::chReferenceStringT<char>, 16>& list);
// Makes a named pipe at the phone path (mode nMode less the umask). False
// (errno set) when it cannot, something there already included.
KIV_API bool kivMakeFifo(const char* lpszPath, int nMode);
// Removes, in the folder at a phone path and every folder below it, the
// temporaries that writers killed mid-write left beside their targets (each
// write removes those of its own target). Returns how many went.
KIV_API int kivRemoveStaleTemporaries(const char* lpszPhoneFolder);
// Creates the folder and its missing parents; true when it exists afterwards.
KIV_API bool pathCreateDirectory(const char* lpszPath);
// True when something (file, folder, device) exists at the path.
KIV_API bool pathFileExist(const char* lpszPath);
// True when the path names a regular file, through links: not a folder,
// pipe, device or socket (a reader that must not wait asks this first).
KIV_API bool pathIsRegularFile(const char* lpszPath);

// Removes the file (or link, never its target) at the phone path, and
// flushes its folder so the removal survives a power cut. True when
// nothing is there afterwards.
KIV_API bool kivRemoveFile(const char* lpszPath);
// kivRemoveFile of a scratch file, whose removal need not survive a power
// cut (one in /tmp, RAM on the phone): its folder is not flushed.
KIV_API bool kivRemoveScratchFile(const char* lpszPath);

// Points the symbolic link at the phone path to lpszTarget, replacing
// whatever is there in one step (a new link ".NAME.<pid>-XXXXXX", a name
// of this writer's own, renamed over it; the folder is then flushed).
// Temporaries that killed writers left beside it go first.
KIV_API bool kivReplaceLink(const char* lpszPath, const char* lpszTarget);

// kivReplaceFile giving the new file the mode nMode (permission bits)
// rather than the old file's; nMode -1 keeps the old file's.
KIV_API bool kivReplaceFileMode(const char* lpszPath, const void* pData, int nBytes, int nMode);


// Tests: the nth following write of the file layer (chFileStdio::Write and
// its items, kivReplaceFile, kivWriteBinFile) fails with err (ENOSPC when 0),
// and every write after it too, as on a full disk; nth 0 switches it off.
// Process-wide.
KIV_API void kivFaultFailWrite(int nth, int err);
