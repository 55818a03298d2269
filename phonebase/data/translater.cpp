// Language files: 16-bit text converted to UTF-8, one "key = value" line
// each, keys stored upper-cased so lookups ignore case.
//
// A load is four passes, none of which copies a text twice: the file is
// read in pieces and decoded straight into one UTF-8 buffer; lines are cut
// in that buffer and their keys upper-cased where they lie; the entries are
// sorted by key (a radix sort of 8-byte windows of the keys); then each
// winning entry gets its list node and its two strings. The list's strings
// are the interface's own reference-counted blocks, which a caller may
// edit, grow or free one by one, so each key and each value must own a
// block: two allocations per entry is the floor (nodes come 16 a block).
#include "translater.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kivFile.h"

using namespace KIV_StringHelper;
using KIV_FileHelper::chFileStdio;

namespace {

// ---------------------------------------------------------------------------
// The file as UTF-8, decoded as the runtime's 16-bit reader and its UTF-8
// conversion do: a byte-order mark FF FE or FE FF (else little-endian
// without one), units up to the first NUL unit, an odd last byte dropped,
// a surrogate pair as one four-byte character and a lone surrogate as
// U+FFFD.

// What the runtime refuses: 16-bit text of this many units, UTF-8 of more
// than this many bytes, a file past 2 GiB.
const size_t kMaxUnits = INT_MAX / 2 - 64;
const size_t kMaxText = INT32_MAX - 64;
const size_t kMaxFile = 0x7fffffff;
const int kPiece = 64 * 1024; // bytes read at once
// NULs kept after the text (not part of it), so a key or value is read and
// written in whole 16-byte steps wherever it ends.
const size_t kSlack = 16;

// Grows without zeroing what it will write anyway; realloc lets a large
// buffer grow where it lies.
class textBuffer {
public:
    textBuffer() : m_p(NULL), m_nUsed(0), m_nRoom(0) {}
    ~textBuffer() { free(m_p); }
    textBuffer(const textBuffer&) = delete;
    textBuffer& operator=(const textBuffer&) = delete;

    // Room for nMore bytes past the used ones; false when memory is out.
    bool reserve(size_t nMore) {
        if (m_nRoom - m_nUsed >= nMore)
            return true;
        size_t nRoom = m_nRoom * 2 > m_nUsed + nMore ? m_nRoom * 2 : m_nUsed + nMore;
        char* p = static_cast<char*>(realloc(m_p, nRoom));
        if (p == NULL)
            return false;
        m_p = p;
        m_nRoom = nRoom;
        return true;
    }
    char* data() { return m_p; }
    char* end() { return m_p + m_nUsed; }
    size_t size() const { return m_nUsed; }
    void setEnd(char* pEnd) { m_nUsed = static_cast<size_t>(pEnd - m_p); }

private:
    char* m_p;
    size_t m_nUsed;
    size_t m_nRoom;
};

// Over 16 bytes of units (as the host loads them): nonzero unless every
// unit is ASCII and none is NUL. kLow is the byte of a unit that holds its
// low 8 bits: 0 in little-endian files, 1 in big-endian ones. A unit from 1
// to 0x7F keeps every bit of the mask clear in itself and in itself less
// one; a NUL borrows into them. (A borrow may run into the next unit, but
// only after a unit that has failed already.)
template <int kLow>
inline bool notPlainAscii(uint64_t a, uint64_t b) {
    static const unsigned char s_aOne[8] = {!kLow, kLow, !kLow, kLow, !kLow, kLow, !kLow, kLow};
    static const unsigned char s_aMask[8] = {kLow ? 0xFF : 0x80, kLow ? 0x80 : 0xFF, kLow ? 0xFF : 0x80,
                                             kLow ? 0x80 : 0xFF, kLow ? 0xFF : 0x80, kLow ? 0x80 : 0xFF,
                                             kLow ? 0xFF : 0x80, kLow ? 0x80 : 0xFF};
    uint64_t uOne, uMask;
    memcpy(&uOne, s_aOne, sizeof(uOne));
    memcpy(&uMask, s_aMask, sizeof(uMask));
    return (((a - uOne) | a | (b - uOne) | b) & uMask) != 0;
}

// The low bytes of four ASCII units, in order.
template <int kLow>
inline void packAscii(uint64_t v, const unsigned char* s, char* o) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    (void)s;
    if (kLow)
        v >>= 8;
    v = (v | v >> 8) & 0x0000FFFF0000FFFFull;
    uint32_t u = static_cast<uint32_t>(v | v >> 16);
    memcpy(o, &u, sizeof(u));
#else
    (void)v;
    for (int k = 0; k < 4; ++k)
        o[k] = static_cast<char>(s[2 * k + kLow]);
#endif
}

inline unsigned int unitAt(const unsigned char* p, int nLow) {
    return p[nLow] | static_cast<unsigned int>(p[1 - nLow]) << 8;
}

// Decodes the whole units of s[0, nBytes) into pOut, which has room for
// three bytes a unit; returns the bytes used, and sets bNul when a NUL
// unit ended the text. With bLast false a high surrogate at the very end
// waits for the next piece, as does an odd byte; with bLast true both end
// the text (the surrogate as U+FFFD).
template <int kLow>
size_t decodeUnits(const unsigned char* s, size_t nBytes, bool bLast, char*& pOut, bool& bNul) {
    char* o = pOut;
    size_t i = 0;
    while (i + 2 <= nBytes) {
#ifdef __SSE2__
        // Runs of ASCII, sixteen units at a time.
        while (i + 32 <= nBytes) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
            if (kLow) { // each unit's low byte first
                a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
                b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
            }
            const __m128i kZero = _mm_setzero_si128();
            __m128i uHigh = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)));
            __m128i uNul = _mm_or_si128(_mm_cmpeq_epi16(a, kZero), _mm_cmpeq_epi16(b, kZero));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(uHigh, kZero)) != 0xFFFF || _mm_movemask_epi8(uNul) != 0)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
            o += 16;
            i += 32;
        }
#endif
        // Runs of ASCII, eight units at a time.
        while (i + 16 <= nBytes) {
            uint64_t a, b;
            memcpy(&a, s + i, sizeof(a));
            memcpy(&b, s + i + 8, sizeof(b));
            if (notPlainAscii<kLow>(a, b))
                break;
            packAscii<kLow>(a, s + i, o);
            packAscii<kLow>(b, s + i + 8, o + 4);
            o += 8;
            i += 16;
        }
        if (i + 2 > nBytes)
            break;
        unsigned int w = unitAt(s + i, kLow);
        if (w == 0) {
            bNul = true;
            break;
        }
        if (w < 0x80) {
            *o++ = static_cast<char>(w);
            i += 2;
            continue;
        }
        size_t nTaken = 2;
        if (w >= 0xD800 && w <= 0xDBFF) {
            if (i + 4 <= nBytes) {
                unsigned int w2 = unitAt(s + i + 2, kLow);
                if (w2 >= 0xDC00 && w2 <= 0xDFFF) {
                    w = 0x10000 + ((w - 0xD800) << 10) + (w2 - 0xDC00);
                    nTaken = 4;
                } else {
                    w = 0xFFFD;
                }
            } else if (!bLast) {
                break; // its partner may start the next piece
            } else {
                w = 0xFFFD;
            }
        } else if (w >= 0xDC00 && w <= 0xDFFF) {
            w = 0xFFFD;
        }
        if (w < 0x800) {
            *o++ = static_cast<char>(0xC0 | (w >> 6));
            *o++ = static_cast<char>(0x80 | (w & 0x3F));
        } else if (w < 0x10000) {
            *o++ = static_cast<char>(0xE0 | (w >> 12));
            *o++ = static_cast<char>(0x80 | ((w >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (w & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (w >> 18));
            *o++ = static_cast<char>(0x80 | ((w >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((w >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (w & 0x3F));
        }
        i += nTaken;
    }
    pOut = o;
    return i;
}

// The file's text as UTF-8 (no NUL in it); false, and the text is not to
// be used, when the file cannot be read or its text is too large.
bool readLanguageText(const char* lpszPath, textBuffer& text) {
    chFileStdio file;
    if (!file.Open(lpszPath, chFileStdio::modeRead))
        return false;
    std::vector<unsigned char> aPiece(static_cast<size_t>(kPiece) + 4);
    unsigned char* pIn = aPiece.data();
    // Room for the text of an ASCII file of the size the file has now.
    int nSize = file.GetSize();
    if (!text.reserve((nSize > 0 ? static_cast<size_t>(nSize) / 2 : 0) + kPiece / 2 * 3 + 16))
        return false;
    int nLow = 0;
    bool bStarted = false; // the byte-order mark is known
    bool bNul = false;     // a NUL unit ended the text
    size_t nUnits = 0;
    size_t nHeld = 0;  // bytes at pIn not yet decoded
    size_t nRead = 0;  // bytes of the file
    bool bDone = false;
    for (;;) {
        int nGot = file.Read(pIn + nHeld, 1, kPiece);
        if (nGot < 0)
            nGot = 0;
        nRead += static_cast<size_t>(nGot);
        if (nRead > kMaxFile)
            return false;
        bool bLast = nGot == 0;
        if (bDone) { // after a NUL the rest is read, as the runtime does, not used
            if (bLast)
                break;
            continue;
        }
        nHeld += static_cast<size_t>(nGot);
        size_t nStart = 0;
        if (!bStarted) {
            if (nHeld < 2 && !bLast)
                continue; // the byte-order mark is not whole yet
            if (nHeld >= 2 && pIn[0] == 0xff && pIn[1] == 0xfe) {
                nStart = 2;
            } else if (nHeld >= 2 && pIn[0] == 0xfe && pIn[1] == 0xff) {
                nStart = 2;
                nLow = 1;
            }
            bStarted = true;
        }
        if (!text.reserve((nHeld - nStart) / 2 * 3))
            return false;
        char* pOut = text.end();
        size_t nDecoded = nLow ? decodeUnits<1>(pIn + nStart, nHeld - nStart, bLast, pOut, bNul)
                               : decodeUnits<0>(pIn + nStart, nHeld - nStart, bLast, pOut, bNul);
        text.setEnd(pOut);
        nUnits += nDecoded / 2;
        size_t nUsed = nStart + nDecoded;
        if (nUnits >= kMaxUnits || text.size() > kMaxText)
            return false;
        if (bLast)
            break;
        bDone = bNul;
        // At most three bytes wait: an odd byte, or a high surrogate and one.
        nHeld = bDone ? 0 : nHeld - nUsed;
        memmove(pIn, pIn + nUsed, nHeld);
    }
    // A read that stopped short of the file's end failed.
    int nNow = file.GetSize();
    if (nNow >= 0 && nRead < static_cast<size_t>(nNow))
        return false;
    if (!text.reserve(kSlack))
        return false;
    memset(text.end(), 0, kSlack);
    return true;
}

// ---------------------------------------------------------------------------
// Lines

// One entry: its key and value within the text, in the order of the lines.
struct entry {
    uint32_t nKey, nKeyLength;
    uint32_t nValue, nValueLength;
};

inline const char* skipBlanks(const char* p, const char* pEnd) {
    while (p < pEnd && (*p == ' ' || *p == '\t'))
        ++p;
    return p;
}

// A quoted piece starting after its opening quote: up to the next double
// quote, or to the end of the line when it has none. Taken as it stands:
// language files have no escapes, so a backslash (in a path, say) stays a
// backslash. Returns the position after the closing quote.
inline const char* peekQuoted(const char* p, const char* pEnd, const char*& pPiece, size_t& nPiece) {
    const char* q = static_cast<const char*>(memchr(p, '"', static_cast<size_t>(pEnd - p)));
    pPiece = p;
    if (q == NULL) {
        nPiece = static_cast<size_t>(pEnd - p);
        return pEnd;
    }
    nPiece = static_cast<size_t>(q - p);
    return q + 1;
}

// Parses the line [p, pEnd) (its line feed not included); false when it
// holds no entry.
bool parseLine(const char* p, const char* pEnd, const char*& pKey, size_t& nKey, const char*& pValue,
               size_t& nValue) {
    if (p < pEnd && *p == '"') {
        p = skipBlanks(peekQuoted(p + 1, pEnd, pKey, nKey), pEnd);
        if (p == pEnd || *p != '=')
            return false;
        ++p;
    } else {
        const char* pEquals = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(pEnd - p)));
        if (pEquals == NULL)
            return false;
        pKey = p;
        nKey = static_cast<size_t>(pEquals - p);
        p = pEquals + 1;
    }
    if (nKey == 0)
        return false;
    p = skipBlanks(p, pEnd);
    if (p < pEnd && *p == '"') {
        peekQuoted(p + 1, pEnd, pValue, nValue); // what follows the closing quote is ignored
    } else {
        pValue = p;
        nValue = static_cast<size_t>(pEnd - p);
    }
    return nValue > 0;
}

// Upper-cases the ASCII letters of [p, p + n), eight bytes at a time while
// pEnd leaves room (sixteen with SSE2, where the text's slack always
// leaves it); other bytes (parts of UTF-8 characters) stay.
inline void upperCase(char* p, size_t n, const char* pEnd) {
#ifdef __SSE2__
    (void)pEnd;
    const __m128i kBeforeA = _mm_set1_epi8('a' - 1), kAfterZ = _mm_set1_epi8('z' + 1);
    const __m128i kIndex = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (size_t i = 0; i < n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Signed: bytes above ASCII are negative, so never lower-case letters.
        __m128i uLower = _mm_and_si128(_mm_cmpgt_epi8(v, kBeforeA), _mm_cmplt_epi8(v, kAfterZ));
        if (n - i < 16) // only the key's own bytes
            uLower = _mm_and_si128(uLower, _mm_cmplt_epi8(kIndex, _mm_set1_epi8(static_cast<char>(n - i))));
        v = _mm_xor_si128(v, _mm_and_si128(uLower, _mm_set1_epi8(0x20)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
    }
    return;
#endif
    const uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n || (i < n && pEnd - (p + i) >= 8); i += 8) {
        uint64_t w;
        memcpy(&w, p + i, sizeof(w));
        uint64_t uLow = w & ~kHighs;
        // High bit set in each byte from 'a' to 'z' that is ASCII.
        uint64_t uLower = (uLow + (0x80 - 'a') * kOnes) & ~(uLow + (0x80 - 'z' - 1) * kOnes) & ~w & kHighs;
        if (n - i < 8) { // only the key's own bytes, the first n - i in memory
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            uLower &= ~0ull >> (64 - 8 * (n - i));
#else
            uLower &= ~0ull << (64 - 8 * (n - i));
#endif
        }
        w ^= uLower >> 2; // 0x80 >> 2 is the case bit
        memcpy(p + i, &w, sizeof(w));
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i] - 'a') < 26)
            p[i] = static_cast<char>(p[i] - ('a' - 'A'));
}

// The entries of every line ended by a line feed, keys upper-cased in the
// text (ASCII letters only: other bytes are parts of UTF-8 characters).
void cutLines(char* pText, size_t nText, std::vector<entry>& entries) {
    const char* pEnd = pText + nText;
    entries.reserve(nText / 40 + 16); // a guess: lines of a language file are short
    for (char* p = pText; p < pEnd;) {
        char* pFeed = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(pEnd - p)));
        if (pFeed == NULL)
            break; // a last line without a line feed is no entry
        const char *pKey, *pValue;
        size_t nKey, nValue;
        if (parseLine(p, pFeed, pKey, nKey, pValue, nValue)) {
            upperCase(const_cast<char*>(pKey), nKey, pEnd + kSlack);
            entries.push_back(entry{static_cast<uint32_t>(pKey - pText), static_cast<uint32_t>(nKey),
                                    static_cast<uint32_t>(pValue - pText), static_cast<uint32_t>(nValue)});
        }
        p = pFeed + 1;
    }
}

// ---------------------------------------------------------------------------
// The order of the list: keys as their strings compare (bytes as unsigned,
// a key before its extensions), equal keys in the order of their lines.
//
// Runs of entries that share their first d bytes are sorted by the next
// 8 bytes of their keys (a "window", zero past a key's end: keys hold no
// NUL, so a shorter key comes first), with a stable radix sort. Entries
// whose windows tie go on as a run of their own at d + 8, unless the key
// ended within the window: then their keys are equal. A window that a
// whole run shares is passed over; after two, the bytes that the run
// shares are skipped in one walk, so long common beginnings cost one walk,
// not one pass each 8 bytes.

struct sortItem {
    uint64_t uWindow;
    uint32_t nEntry;
    uint32_t bSuperseded; // a later line has the same key
};

class keySorter {
public:
    keySorter(const char* pText, size_t nText, const std::vector<entry>& entries)
        : m_pText(pText), m_pTextEnd(pText + nText), m_entries(entries) {}

    void sort(sortItem* pItems, size_t nItems) {
        m_scratch.reset(new sortItem[nItems]); // not cleared: every item is written before it is read
        std::vector<run> todo;
        todo.push_back(run{0, nItems, 0});
        while (!todo.empty()) {
            run r = todo.back();
            todo.pop_back();
            sortRun(pItems + r.nBegin, r.nEnd - r.nBegin, r.nDepth, r.nBegin, todo);
        }
    }

private:
    struct run {
        size_t nBegin, nEnd, nDepth;
    };
    enum { kSmall = 24, kMaxDigitBits = 12 };

    const char* key(const sortItem& item) const { return m_pText + m_entries[item.nEntry].nKey; }
    size_t length(const sortItem& item) const { return m_entries[item.nEntry].nKeyLength; }

    // The key's bytes [nDepth, nDepth + 8), most significant first, zero
    // past its end.
    uint64_t window(const sortItem& item, size_t nDepth) const {
        size_t nLeft = length(item) - nDepth;
        const char* p = key(item) + nDepth;
        if (m_pTextEnd - p >= 8) { // the bytes after a key are text too
            uint64_t v;
            memcpy(&v, p, sizeof(v));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            v = __builtin_bswap64(v);
#endif
            if (nLeft >= 8)
                return v;
            return nLeft == 0 ? 0 : v & ~0ull << (8 * (8 - nLeft));
        }
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i)
            v = v << 8 | (i < nLeft ? static_cast<unsigned char>(p[i]) : 0u);
        return v;
    }

    bool sameFrom(const sortItem& a, const sortItem& b, size_t nDepth) const {
        size_t n = length(a);
        return n == length(b) && memcmp(key(a) + nDepth, key(b) + nDepth, n - nDepth) == 0;
    }

    // Keys compared from nDepth on; ties by line.
    bool before(const sortItem& a, const sortItem& b, size_t nDepth) const {
        size_t na = length(a) - nDepth, nb = length(b) - nDepth;
        int r = memcmp(key(a) + nDepth, key(b) + nDepth, na < nb ? na : nb);
        if (r != 0)
            return r < 0;
        if (na != nb)
            return na < nb;
        return a.nEntry < b.nEntry;
    }

    // Bytes from nDepth on that every key of the run shares. Compared in
    // stretches that grow sixteen-fold while every key agrees: walking each
    // key to its full match with the first would cost the whole shared
    // length of every key before one that parts early, and keys sharing
    // ever longer beginnings, one parting at each window, would cost their
    // length squared. So a key is walked at most seventeen times the bytes
    // skipped, plus a word.
    size_t sharedBytes(const sortItem* a, size_t n, size_t nDepth) const {
        size_t nLimit = length(a[0]) - nDepth;
        for (size_t i = 1; i < n && nLimit > 0; ++i)
            if (length(a[i]) - nDepth < nLimit)
                nLimit = length(a[i]) - nDepth;
        const char* pFirst = key(a[0]) + nDepth;
        size_t nShared = 0;
        for (size_t nStretch = 8; nShared < nLimit; nStretch *= 16) {
            size_t nWant = nStretch < nLimit - nShared ? nStretch : nLimit - nShared;
            size_t nSame = nWant;
            for (size_t i = 1; i < n && nSame > 0; ++i)
                nSame = commonBytes(key(a[i]) + nDepth + nShared, pFirst + nShared, nSame);
            nShared += nSame;
            if (nSame < nWant)
                break;
        }
        return nShared;
    }

    // The length of the common beginning of p and q, at most n.
    static size_t commonBytes(const char* p, const char* q, size_t n) {
        size_t k = 0;
        for (uint64_t x, y; k + 8 <= n; k += 8) {
            memcpy(&x, p + k, sizeof(x));
            memcpy(&y, q + k, sizeof(y));
            if (x != y)
                break;
        }
        while (k < n && p[k] == q[k])
            ++k;
        return k;
    }

    void sortRun(sortItem* a, size_t n, size_t nDepth, size_t nOffset, std::vector<run>& todo) {
        if (n < 2)
            return;
        if (n <= kSmall) {
            for (size_t i = 1; i < n; ++i) {
                sortItem x = a[i];
                size_t j = i;
                for (; j > 0 && before(x, a[j - 1], nDepth); --j)
                    a[j] = a[j - 1];
                a[j] = x;
            }
            for (size_t i = 0; i + 1 < n; ++i)
                if (sameFrom(a[i], a[i + 1], nDepth))
                    a[i].bSuperseded = 1;
            return;
        }
        // Windows in which every key agrees are passed over; after two,
        // what the keys share beyond is found in one walk.
        uint64_t uDiffer = 0;
        for (int nSame = 0;; ++nSame) {
            if (nSame >= 2)
                nDepth += sharedBytes(a, n, nDepth);
            uint64_t uFirst = window(a[0], nDepth);
            for (size_t i = 0; i < n; ++i) {
                uint64_t w = window(a[i], nDepth);
                a[i].uWindow = w;
                uDiffer |= w ^ uFirst;
            }
            if (uDiffer != 0)
                break;
            if ((uFirst & 0xFF) == 0) { // every key ended within the window: all one key
                for (size_t k = 0; k + 1 < n; ++k)
                    a[k].bSuperseded = 1;
                return;
            }
            nDepth += 8;
        }
        radixSort(a, n, uDiffer);
        for (size_t i = 0; i < n;) {
            size_t j = i + 1;
            while (j < n && a[j].uWindow == a[i].uWindow)
                ++j;
            if (j - i > 1) {
                if ((a[i].uWindow & 0xFF) != 0)
                    todo.push_back(run{nOffset + i, nOffset + j, nDepth + 8});
                else // the keys ended within the window: all one key
                    for (size_t k = i; k + 1 < j; ++k)
                        a[k].bSuperseded = 1;
            }
            i = j;
        }
    }

    // Stable, by the whole window. Only the span of bits in which the
    // windows differ is sorted, in as few digits as cover it (keys of a
    // language file mostly share most of their bits: ASCII digits and
    // letters, NULs past short keys); a digit that all items share is
    // skipped too. Digits have fewer bits in small runs, whose counts would
    // cost more than their items.
    // uDiffer: the bits in which some windows differ, not 0.
    void radixSort(sortItem* a, size_t n, uint64_t uDiffer) {
        int nLow = __builtin_ctzll(uDiffer);
        int nSpan = 64 - __builtin_clzll(uDiffer) - nLow;
        int nMaxBits = n >= 4096 ? kMaxDigitBits : n >= 512 ? 10 : 8;
        int nDigits = (nSpan + nMaxBits - 1) / nMaxBits;
        int nBits = (nSpan + nDigits - 1) / nDigits;
        const size_t kBuckets = static_cast<size_t>(1) << nBits;
        const uint64_t uMask = kBuckets - 1;
        m_counts.assign(static_cast<size_t>(nDigits) * kBuckets, 0);
        uint32_t* pCounts = m_counts.data();
        for (size_t i = 0; i < n; ++i) {
            uint64_t w = a[i].uWindow >> nLow;
            for (int d = 0; d < nDigits; ++d)
                ++pCounts[static_cast<size_t>(d) * kBuckets + ((w >> (d * nBits)) & uMask)];
        }
        sortItem* pFrom = a;
        sortItem* pTo = m_scratch.get();
        for (int d = 0; d < nDigits; ++d) {
            uint32_t* pCount = pCounts + static_cast<size_t>(d) * kBuckets;
            int nShift = nLow + d * nBits;
            if (pCount[(pFrom[0].uWindow >> nShift) & uMask] == n)
                continue;
            uint32_t nSum = 0;
            for (size_t b = 0; b < kBuckets; ++b) {
                uint32_t c = pCount[b];
                pCount[b] = nSum;
                nSum += c;
            }
            for (size_t i = 0; i < n; ++i)
                pTo[pCount[(pFrom[i].uWindow >> nShift) & uMask]++] = pFrom[i];
            std::swap(pFrom, pTo);
        }
        if (pFrom != a)
            memcpy(a, pFrom, n * sizeof(sortItem));
    }

    const char* m_pText;
    const char* m_pTextEnd;
    const std::vector<entry>& m_entries;
    std::unique_ptr<sortItem[]> m_scratch;
    std::vector<uint32_t> m_counts;
};

} // namespace

namespace {

// Gives the empty string s a block of its own holding the n bytes at p
// (none of them NUL), as CopyTextFrom leaves one: capacity n rounded up to
// 16, the text, then NULs to the end of the capacity. Made here without
// the string's general preparation, which clears the whole block first.
inline void fillString(chStringA& s, const char* p, uint32_t n) {
    typedef chStringA::data_type data_type;
    size_t nCapacity = (static_cast<size_t>(n) + 15) & ~static_cast<size_t>(15);
    if (nCapacity > static_cast<size_t>(INT_MAX - 64))
        throw std::bad_alloc(); // no string holds this much
    size_t nBytes = (sizeof(data_type) + nCapacity + 1 + 3) & ~static_cast<size_t>(3);
    data_type* pData = static_cast<data_type*>(dynamicAlloc::realloc(NULL, static_cast<int>(nBytes)));
    if (pData == NULL)
        throw std::bad_alloc(); // an entry without its text would be a wrong entry
    pData->m_nAllocLength = static_cast<int32_t>(nCapacity);
    pData->m_nReferenceCount = 1;
    pData->m_nDataLength = static_cast<int32_t>(n);
    char* pText = pData->data();
    if (n > 64) {
        memcpy(pText, p, n);
        memset(pText + n, 0, nCapacity + 1 - n);
        s.m_lpszStringData = pText;
        return;
    }
    // Short texts eight bytes at a time over the whole capacity, without a
    // call: the source may be read up to 15 bytes past its end (the text's
    // slack), the bytes past n are written as NULs.
    for (size_t k = 0; k < nCapacity; k += 8) {
        uint64_t w;
        memcpy(&w, p + k, sizeof(w));
        if (k + 8 > n) {
            if (k >= n)
                w = 0;
            else
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                w &= ~0ull >> (64 - 8 * (n - k));
#else
                w &= ~0ull << (64 - 8 * (n - k));
#endif
        }
        memcpy(pText + k, &w, sizeof(w));
    }
    pText[nCapacity] = 0;
    s.m_lpszStringData = pText;
}

void loadEntries(chTranslater& list, const char* lpszPath) {
    textBuffer text;
    if (!readLanguageText(lpszPath, text) || text.size() == 0)
        return;
    std::vector<entry> entries;
    cutLines(text.data(), text.size(), entries);
    size_t nOrder = entries.size();
    std::unique_ptr<sortItem[]> order(new sortItem[nOrder]);
    for (size_t i = 0; i < nOrder; ++i)
        order[i] = sortItem{0, static_cast<uint32_t>(i), 0};
    keySorter(text.data(), text.size(), entries).sort(order.get(), nOrder);
    const char* pText = text.data();
    const size_t nAhead = 8; // the texts come in key order, from all over the buffer
    for (size_t i = 0; i < nOrder; ++i) {
        if (i + nAhead < nOrder) {
            const entry& later = entries[order[i + nAhead].nEntry];
            __builtin_prefetch(pText + later.nKey);
            __builtin_prefetch(pText + later.nValue);
            if (i + 2 * nAhead < nOrder)
                __builtin_prefetch(&entries[order[i + 2 * nAhead].nEntry]);
        }
        const sortItem& item = order[i];
        if (item.bSuperseded)
            continue; // a later line of this key wins
        const entry& e = entries[item.nEntry];
        chTranslater::value_type* pEntry = list.alloc_insert(list.end());
        if (pEntry == NULL)
            throw std::bad_alloc(); // reported by the list; none rather than some
        fillString(pEntry->first, pText + e.nKey, e.nKeyLength);
        fillString(pEntry->second, pText + e.nValue, e.nValueLength);
    }
}

} // namespace

bool chTranslater::LoadLanguage(const char* lpszPath) {
    clear();
    if (lpszPath == NULL)
        return true;
    try {
        loadEntries(*this, lpszPath);
    } catch (const std::bad_alloc&) {
        // A file too large for the memory left: as if it could not be read.
        clear();
        kivTrace(2, "Language file %s: too large for the memory left", lpszPath);
    }
    return true;
}

const char* chTranslater::TransText(const char* lpszText) const {
    if (lpszText == NULL || lpszText[0] == 0)
        return lpszText;
    chStringA sKey(lpszText);
    sKey.MakeUpper();
    const_iterator it = find_key(sKey);
    if (it == end())
        return lpszText;
    return it->second;
}
