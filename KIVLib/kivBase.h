// The base runtime's core: checks and traces, allocators, character classes
// and the bounded formatter. Everything else in KIVLib and in the library
// stands on these declarations; they need no other header of ours.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define KIV_API __attribute__((visibility("default")))

#ifndef NULL
#define NULL nullptr
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

typedef int BOOL;
typedef const char* LPCSTR;
typedef unsigned int UINT;
typedef unsigned int WPARAM;
typedef unsigned int LPARAM;

#define textEMPTY(p) ((p) == NULL || (p)[0] == '\0')

// ---------------------------------------------------------------------------
// Checks and traces. A failed check is reported and the caller carries on;
// nothing here aborts.

enum kivTraceKind {
    KIV_TRACE_ERROR = 0,    // kivErrorMessage: a broken precondition or invariant
    KIV_TRACE_WARNING = 1,  // kivWarningMessage
    KIV_TRACE_TRACE = 2,    // kivTrace(level, ...)
    KIV_TRACE_PRINT = 3,    // tracePrintf
};

struct kivTraceRecord {
    int nKind;              // kivTraceKind
    int nLevel;             // kivTrace's level; 0 for the others
    const char* lpszFile;   // source name of a check, null for traces
    int nLine;              // line of a check, 0 for traces
    const char* lpszText;   // condition text, or the formatted trace line
};

// The sink receives every report; it may be called from any thread (calls
// are serialised by the runtime). Passing null restores the stderr sink.
typedef void (*kivTraceSinkFn)(void* pContext, const kivTraceRecord& record);
KIV_API void kivSetTraceSink(kivTraceSinkFn pfnSink, void* pContext);

// Reports when bCondition is false; returns bCondition.
KIV_API bool kivErrorMessage(bool bCondition, const char* lpszFile, int nLine, const char* lpszText);
KIV_API bool kivWarningMessage(bool bCondition, const char* lpszFile, int nLine, const char* lpszText);
// Level 2 is used for errors, higher levels for detail. The stderr sink shows
// levels up to PHONEBASE_TRACE (default 2); checks and warnings always show.
KIV_API void kivTrace(int nLevel, const char* lpszFormat, ...) __attribute__((format(printf, 2, 3)));
KIV_API void kivTraceV(int nLevel, const char* lpszFormat, va_list args);
KIV_API void tracePrintf(const char* lpszFormat, ...) __attribute__((format(printf, 1, 2)));
// The level the stderr sink shows (from PHONEBASE_TRACE, read once).
KIV_API int kivTraceLevel();

// The condition's own source text is the report's text, so the code and the
// report cannot drift apart. Do not wrap kivCHECK in another macro: the
// wrapper would expand the condition (NULL becomes __null) before it is
// turned into text. A wrapper must stringify #cond itself. A check that
// holds costs no call: list and string paths make several per element.
#define kivCHECK(file, cond) (!!(cond) || kivErrorMessage(false, file, __LINE__, #cond))
#define kivCHECK_TEXT(file, cond, text) kivErrorMessage(!!(cond), file, __LINE__, text)
#define kivWARN(file, cond) kivWarningMessage(!!(cond), file, __LINE__, #cond)

// ---------------------------------------------------------------------------
// Allocators. Blocks of strings and containers come from here.

class KIV_API dynamicAlloc {
public:
    // realloc(null, n) allocates; the old contents are kept up to the
    // smaller size. Returns null when nBytes < 1 or memory is exhausted.
    static void* realloc(void* pBlock, int nBytes);
    static void free(void* pBlock);
};

// Grows or allocates an element buffer from nOldCount to nNewCount elements
// of nElementSize bytes, keeping the old contents; new bytes are zero.
// Null on failure, and pBuffer then stays valid and unchanged.
KIV_API void* base_alloc_buffer(void* pBuffer, int nOldCount, int nNewCount, int nElementSize);
KIV_API void base_free_buffer(void* pBuffer);

// The blocks of one node allocator in ascending address order, kept by the
// runtime: the list templates read it to find the node that holds an
// address without walking the list or reading the address.
struct baseNodeBlocks {
    unsigned char** m_apBlocks; // m_nBlocks blocks, ascending
    int32_t m_nBlocks;
    int32_t m_nCapacity;
    int32_t m_nNodesPerBlock; // nodes start at each block's first byte
};

// Node allocator of one list: nodes are carved from blocks of nBlock nodes
// and never move; blocks are freed when the allocator is destroyed. A block
// starts zero-filled, so a node never borrowed has null links.
class KIV_API baseDynamicNodeAlloc {
public:
    baseDynamicNodeAlloc();
    ~baseDynamicNodeAlloc();
    baseDynamicNodeAlloc(const baseDynamicNodeAlloc&) = delete;
    baseDynamicNodeAlloc& operator=(const baseDynamicNodeAlloc&) = delete;

    void* borrow_node(int nNodeSize, int nBlock);
    void return_node(void* pNode);

    // The start of the node of this allocator (borrowed or free) that holds
    // the byte at p, else null; p itself is never read.
    void* node_holding(const void* p) const {
        const baseNodeBlocks* pDir = static_cast<const baseNodeBlocks*>(m_pBlocks);
        if (pDir == NULL || pDir->m_nBlocks < 1)
            return NULL;
        uintptr_t u = reinterpret_cast<uintptr_t>(p);
        int nLow = 0, nHigh = pDir->m_nBlocks - 1;
        while (nLow < nHigh) { // the last block that starts at or before p
            int nMid = nLow + (nHigh - nLow + 1) / 2;
            if (reinterpret_cast<uintptr_t>(pDir->m_apBlocks[nMid]) <= u)
                nLow = nMid;
            else
                nHigh = nMid - 1;
        }
        uintptr_t uBlock = reinterpret_cast<uintptr_t>(pDir->m_apBlocks[nLow]);
        uintptr_t uSize = static_cast<uintptr_t>(m_nNodeSize);
        if (u < uBlock || u - uBlock >= uSize * static_cast<uintptr_t>(pDir->m_nNodesPerBlock))
            return NULL;
        return pDir->m_apBlocks[nLow] + (u - uBlock) / uSize * uSize;
    }

private:
    void* m_pBlocks;    // the baseNodeBlocks of this allocator, null until the first borrow
    void* m_pFreeNodes; // free nodes, the first word of each links the next
    int m_nNodeSize;
};

// Node allocator over a pool that may be mapped by several processes at
// different addresses: the pool is addressed by offsets only. Callers
// serialise access (the global named-object lock for the shared pool).
class KIV_API baseSharePoolAlloc {
public:
    baseSharePoolAlloc();
    // Formats a pool of nBytes at pPool (8-byte aligned); the creator of
    // the shared memory calls it once. An unformatted pool lends nothing.
    static bool init_pool(void* pPool, int nBytes);
    void set_pPool(void* pPool);
    void* get_pPool() const;
    void* borrow_node(int nNodeSize, int nBlock);
    void return_node(void* pNode);

private:
    // Self-relative offset of the pool, so the allocator itself may live in
    // shared memory; 0 means no pool.
    int32_t m_nPoolOffset;
};

// ---------------------------------------------------------------------------
// Characters. The library's texts are UTF-8. The double-byte stepping model
// of the string helpers (a lead byte followed by one trail byte) cannot
// describe UTF-8's longer sequences, so no byte is a lead or a trail byte
// here: stepping goes byte by byte and visits the start of every UTF-8
// character, a search for a valid UTF-8 text can only match at a character
// start (continuation bytes never begin one), and upper-casing changes ASCII
// letters only, so multi-byte characters are never split or altered.

KIV_API bool chIsLeadbyte(char c);
KIV_API bool chIsTrailbyte(const char* lpszHead, const char* lpszThis);
KIV_API bool chIsWhiteSpace(int c);
KIV_API bool chIsAlpha(int c);
KIV_API bool chIsDigit(int c);
KIV_API int chUpper(int c);
KIV_API int chLower(int c);

// Writes at most nSize bytes, the NUL included, and returns the number of
// characters written (without the NUL); a text longer than the buffer is cut.
// Returns -1 when nSize < 1 or the format is null, and -1 with an empty
// buffer, reported, for a format it refuses (see chGetFormattedLength).
KIV_API int chVsprintf(char* lpszBuffer, int nSize, const char* lpszFormat, va_list args);

// The shared empty text; strings without a block point at it.
extern KIV_API const char szNULL[4];
extern KIV_API const unsigned short wszNULL[2];

// ---------------------------------------------------------------------------
// The phone root. Every absolute path the library opens is a phone path;
// with PHONEBASE_ROOT=/dir set, "/a/b" lives at "/dir/a/b" on the host.
// Relative paths stay relative. Nothing else builds host paths.

// The root in force ("" on the phone itself). Follows setenv and unsetenv
// of PHONEBASE_ROOT, so a test may switch roots (a putenv string rewritten
// in place is not noticed).
KIV_API const char* kivPhoneRoot();
// Writes the host path of lpszPhonePath into lpszHost (nSize bytes with the
// NUL); false, with lpszHost emptied, when it does not fit or a pointer is null.
KIV_API bool kivHostPathBuf(const char* lpszPhonePath, char* lpszHost, int nSize);
// Replaces the file at a phone path with nBytes of data: written to a
// temporary file in the same folder, flushed and renamed over the old one,
// so the old file stays whole when anything fails.
KIV_API bool kivReplaceFile(const char* lpszPhonePath, const void* pData, int nBytes);
