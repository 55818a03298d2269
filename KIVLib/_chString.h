// The reference-counted, copy-on-write string of the whole library, the
// non-owning text view, and the free text helpers.
//
// Ownership: a chReferenceStringT owns a share of one heap block
// (chStringDataT); copies share the block and writing to a string first
// makes its block private, so no write ever shows through another string.
// The text pointer is never null: without a block it points at the
// runtime's szNULL. A text pointer obtained from a string stays valid until
// that string is next changed or destroyed.
//
// Map of this header: block layout; free text helpers; chConstTextT;
// chReferenceStringT (blocks, text operations, formatting, editing);
// free operators and small conversions.
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>
#include <strings.h>

#include "kivBase.h"

namespace KIV_StringHelper {

#define chSTRING_CHECK(cond) kivErrorMessage(!!(cond), "_chString", __LINE__, #cond)
// True when the condition fails (after reporting it); written so that the
// compiler sees the condition itself guard the code after it.
#define chSTRING_FAILED(cond) ((cond) ? false : (kivErrorMessage(false, "_chString", __LINE__, #cond), true))

// ---------------------------------------------------------------------------
// The block: three 32-bit words, then capacity + 1 characters (the text, its
// NUL and NUL bytes in the rest of the capacity).

template <typename T>
struct chStringDataT {
    int32_t m_nAllocLength;    // capacity in characters, without the NUL
    int32_t m_nReferenceCount; // strings sharing the block, at least 1
    int32_t m_nDataLength;     // text length, -1 when it must be counted

    T* data() { return reinterpret_cast<T*>(this + 1); }
};
static_assert(sizeof(chStringDataT<char>) == 12, "string block header is three 32-bit words");
static_assert(sizeof(chStringDataT<unsigned short>) == 12, "16-bit string block header is three 32-bit words");

template <typename T> inline const T* chEmptyText();
template <> inline const char* chEmptyText<char>() { return szNULL; }
template <> inline const unsigned short* chEmptyText<unsigned short>() { return wszNULL; }

// Character code of one unit, independent of char's signedness.
template <typename T> inline unsigned int chCode(T c) { return static_cast<unsigned int>(c); }
template <> inline unsigned int chCode<char>(char c) { return static_cast<unsigned char>(c); }

// ---------------------------------------------------------------------------
// Free text helpers. Each checks its pointers and, after the report, does
// the harmless thing (nothing, 0, null) instead of touching memory.

template <typename T>
int chStrlen(const T* lpszText) {
    if (chSTRING_FAILED(lpszText != NULL))
        return 0;
    const T* p = lpszText;
    while (*p)
        ++p;
    return static_cast<int>(p - lpszText);
}

template <typename T>
void chStrncpy(T* lpszDes, const T* lpszSrc, int nCount) {
    if (chSTRING_FAILED(lpszSrc != NULL && lpszDes != NULL && nCount >= 0))
        return;
    if (lpszDes == lpszSrc || nCount < 1)
        return;
    int i = 0;
    for (; i < nCount && lpszSrc[i]; ++i)
        lpszDes[i] = lpszSrc[i];
    lpszDes[i] = 0;
    lpszDes[nCount] = 0;
}

template <typename T>
void chStrcpy(T* lpszDes, const T* lpszSrc) {
    if (chSTRING_FAILED(lpszSrc != NULL && lpszDes != NULL))
        return;
    if (lpszDes == lpszSrc)
        return;
    while ((*lpszDes++ = *lpszSrc++) != 0) {
    }
}

// Like strtol, but the value saturates at the 32-bit range on every
// platform, so results do not depend on the width of long.
template <typename T>
const T* chStrtol(const T* lpszText, int* pValue, int ibase) {
    if (chSTRING_FAILED(lpszText != NULL && ibase >= 2 && ibase < 36))
        if (lpszText == NULL || ibase < 2 || ibase > 36)
            return lpszText;
    const T* p = lpszText;
    while (chIsWhiteSpace(static_cast<int>(chCode(*p))))
        ++p;
    bool bNegative = false;
    if (*p == '+' || *p == '-') {
        bNegative = (*p == '-');
        ++p;
    }
    if (ibase == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        unsigned int c = chCode(p[2]);
        bool bHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (bHex)
            p += 2;
    }
    const T* pDigits = p;
    long long nValue = 0;
    bool bOverflow = false;
    for (;; ++p) {
        unsigned int c = chCode(*p);
        int nDigit;
        if (c >= '0' && c <= '9')
            nDigit = static_cast<int>(c - '0');
        else if (c >= 'a' && c <= 'z')
            nDigit = static_cast<int>(c - 'a') + 10;
        else if (c >= 'A' && c <= 'Z')
            nDigit = static_cast<int>(c - 'A') + 10;
        else
            break;
        if (nDigit >= ibase)
            break;
        if (!bOverflow) {
            nValue = nValue * ibase + nDigit;
            if (nValue > 0x80000000LL)
                bOverflow = true;
        }
    }
    if (p == pDigits) {
        if (pValue)
            *pValue = 0;
        return lpszText; // no digits: nothing was converted
    }
    if (bNegative)
        nValue = -nValue;
    if (bOverflow || nValue > INT32_MAX)
        nValue = bNegative ? INT32_MIN : INT32_MAX;
    if (nValue < INT32_MIN)
        nValue = INT32_MIN;
    if (pValue)
        *pValue = static_cast<int>(nValue);
    return p;
}

template <typename T>
int chAtoi(const T* lpszText, int ibase = 10) {
    int nValue = 0;
    chStrtol(lpszText, &nValue, ibase);
    return nValue;
}

// Hexadecimal after "0x" or "0X", else decimal; 0 when not a number.
template <typename T>
int txtToi(const T* lpszText) {
    if (lpszText && lpszText[0] == '0' && (lpszText[1] == 'x' || lpszText[1] == 'X'))
        return chAtoi(lpszText, 16);
    return chAtoi(lpszText, 10);
}

// No size limit: the caller's buffer must be large enough.
inline int chSprintf(char* lpszBuffer, const char* lpszFormat, ...) __attribute__((format(printf, 2, 3)));
inline int chSprintf(char* lpszBuffer, const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    int n = chVsprintf(lpszBuffer, INT_MAX, lpszFormat, args);
    va_end(args);
    return n;
}

template <typename T>
const T* chSkipWhiteSpace(const T* p) {
    if (p == NULL)
        return p;
    while (*p && chIsWhiteSpace(static_cast<int>(chCode(*p))))
        ++p;
    return p;
}

template <typename T>
const T* chResverSkipWhiteSpace(const T* lpszBegin, const T* lpszEnding) {
    if (chSTRING_FAILED(lpszBegin != NULL && lpszEnding >= lpszBegin))
        return lpszBegin;
    const T* p = lpszEnding;
    while (p > lpszBegin && chIsWhiteSpace(static_cast<int>(chCode(p[-1]))))
        --p;
    return p;
}

template <typename T>
const T* chStrinc(const T* szThis) {
    if (chSTRING_FAILED(szThis != NULL))
        return szThis;
    if (*szThis == 0)
        return szThis;
    if (sizeof(T) == 1 && chIsLeadbyte(static_cast<char>(*szThis)) && szThis[1] != 0)
        return szThis + 2;
    return szThis + 1;
}

template <typename T>
const T* chStrdec(const T* szHead, const T* szThis) {
    if (chSTRING_FAILED(szThis != NULL && szHead != NULL && szThis >= szHead))
        return NULL;
    if (szThis <= szHead)
        return NULL;
    const T* p = szThis - 1;
    if (sizeof(T) == 1 && p > szHead &&
        chIsTrailbyte(reinterpret_cast<const char*>(szHead), reinterpret_cast<const char*>(p)))
        --p;
    return p;
}

// The character code at szText: a lead byte's pair as second << 8 | first.
template <typename T>
unsigned int chWord(const T* szText) {
    if (chSTRING_FAILED(szText != NULL))
        return 0;
    unsigned int c = chCode(szText[0]);
    if (sizeof(T) == 1 && chIsLeadbyte(static_cast<char>(szText[0])) && szText[1] != 0)
        return (chCode(szText[1]) << 8) | c;
    return c;
}

template <typename T, bool bCase>
struct uCTextHelper {
    static unsigned int fold(unsigned int c) {
        if (!bCase && c < 128)
            return static_cast<unsigned int>(chLower(static_cast<int>(c)));
        return c;
    }
    static int chStrcmp(const T* s1, const T* s2) {
        if (chSTRING_FAILED(s1 != NULL && s2 != NULL))
            return (s1 == NULL ? 0 : 1) - (s2 == NULL ? 0 : 1);
        if (s1 == s2)
            return 0;
        for (;; ++s1, ++s2) {
            unsigned int a = fold(chCode(*s1)), b = fold(chCode(*s2));
            if (a != b)
                return a < b ? -1 : 1;
            if (a == 0)
                return 0;
        }
    }
    static int chStrncmp(const T* s1, const T* s2, int nCount) {
        if (chSTRING_FAILED(s1 != NULL && s2 != NULL && nCount >= 0))
            return (s1 == NULL ? 0 : 1) - (s2 == NULL ? 0 : 1);
        if (s1 == s2 || nCount == 0)
            return 0;
        for (int i = 0; i < nCount; ++i) {
            unsigned int a = fold(chCode(s1[i])), b = fold(chCode(s2[i]));
            if (a != b)
                return a < b ? -1 : 1;
            if (a == 0)
                return 0;
        }
        return 0;
    }
};

// With case the byte form is the system library's strcmp, which compares
// as unsigned char on every platform.
template <>
inline int uCTextHelper<char, true>::chStrcmp(const char* s1, const char* s2) {
    if (chSTRING_FAILED(s1 != NULL && s2 != NULL))
        return (s1 == NULL ? 0 : 1) - (s2 == NULL ? 0 : 1);
    if (s1 == s2)
        return 0;
    int r = strcmp(s1, s2);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Without case the byte form is the system library's strncasecmp.
template <>
inline int uCTextHelper<char, false>::chStrncmp(const char* s1, const char* s2, int nCount) {
    if (chSTRING_FAILED(s1 != NULL && s2 != NULL && nCount >= 0))
        return (s1 == NULL ? 0 : 1) - (s2 == NULL ? 0 : 1);
    if (s1 == s2 || nCount == 0)
        return 0;
    return strncasecmp(s1, s2, static_cast<size_t>(nCount));
}

// chIsBeginText(text, prefix) with case; chIsBeginText<false>(...) without.
template <bool bCase = true, typename T>
bool chIsBeginText(const T* lpszText, const T* lpszSubText) {
    if (chSTRING_FAILED(lpszText != NULL && !textEMPTY(lpszSubText)))
        return false;
    if (lpszText == lpszSubText)
        return true;
    return uCTextHelper<T, bCase>::chStrncmp(lpszText, lpszSubText, chStrlen(lpszSubText)) == 0;
}

// First position of lpszSubText in lpszText, without case; null when none.
template <typename T>
const T* chFind(const T* lpszText, const T* lpszSubText) {
    if (chSTRING_FAILED(lpszText != NULL && !textEMPTY(lpszSubText)))
        return NULL;
    if (lpszText == lpszSubText)
        return lpszText;
    int nSub = chStrlen(lpszSubText);
    for (const T* p = lpszText; *p; p = chStrinc(p))
        if (uCTextHelper<T, false>::chStrncmp(p, lpszSubText, nSub) == 0)
            return p;
    return NULL;
}

// Moves nCount units; overlapping ranges are handled.
template <typename T>
void CopyObjects(T* pDest, const T* pSrc, int nCount) {
    if (chSTRING_FAILED(pDest != NULL && pSrc != NULL && nCount >= 0))
        return;
    if (nCount > 0 && pDest != pSrc)
        memmove(pDest, pSrc, static_cast<size_t>(nCount) * sizeof(T));
}

// An upper estimate of the length of a formatted text (see FormatV); -1,
// reported, for a format it cannot count (chVsprintf refuses the same).
// %S, %ls, %C and %lc take 16-bit text and characters, written as UTF-8.
KIV_API int chGetFormattedLength(const char* lpszFormat, va_list args);
// Both in one walk, for FormatV: writes at most nSize - 1 bytes into the
// buffer (not terminated) and returns the whole text's length, -1 when
// refused; *pnEstimate gets chGetFormattedLength's result.
KIV_API int chFormatAndEstimate(char* lpszBuffer, int nSize, const char* lpszFormat, va_list args,
                                int* pnEstimate);

// ---------------------------------------------------------------------------
// A view of a piece of text: owns nothing, not NUL-terminated by contract.

template <typename T>
class chConstTextT {
public:
    int32_t m_nLength;
    const T* m_lpszText;

    chConstTextT() : m_nLength(0), m_lpszText(chEmptyText<T>()) {}
    chConstTextT(const T* lpszText, int nLength = -1)
        : m_nLength(nLength == -1 ? chStrlen(lpszText) : nLength),
          m_lpszText(lpszText ? lpszText : chEmptyText<T>()) {
        if (m_nLength < 0 || lpszText == NULL)
            m_nLength = 0;
    }
    chConstTextT(const chConstTextT&) = default;
    chConstTextT& operator=(const chConstTextT&) = default;

    operator const T*() const { return m_lpszText; }
    int GetLength() const { return m_nLength; }
    bool operator==(const chConstTextT& other) const {
        return m_nLength == other.m_nLength &&
               uCTextHelper<T, true>::chStrncmp(m_lpszText, other.m_lpszText, m_nLength) == 0;
    }
    bool operator!=(const chConstTextT& other) const { return !(*this == other); }
};

// The view is handed across the interface by value: length first, then the
// pointer at its own alignment; two pointers in all.
static_assert(offsetof(chConstTextT<char>, m_nLength) == 0, "chConstTextT: length first");
static_assert(offsetof(chConstTextT<char>, m_lpszText) ==
                  (sizeof(int32_t) + alignof(const char*) - 1) / alignof(const char*) * alignof(const char*),
              "chConstTextT: pointer right after the length");
static_assert(sizeof(chConstTextT<char>) == 2 * sizeof(const char*), "chConstTextT is two pointers");
static_assert(sizeof(void*) != 4 || sizeof(chConstTextT<char>) == 8, "chConstTextT is 8 bytes on the phone");

// ---------------------------------------------------------------------------
// The string.

template <typename T>
class chReferenceStringT {
public:
    typedef chStringDataT<T> data_type;

    T* m_lpszStringData;

    chReferenceStringT() : m_lpszStringData(EmptyText()) {}
    chReferenceStringT(const T* lpszText, int nCount = -1) : m_lpszStringData(EmptyText()) {
        CopyTextFrom(lpszText, nCount);
    }
    chReferenceStringT(const chConstTextT<T>& text) : m_lpszStringData(EmptyText()) {
        CopyTextFrom(text.m_lpszText, text.m_nLength);
    }
    chReferenceStringT(const chReferenceStringT& other) : m_lpszStringData(EmptyText()) {
        CopyFromObject(other);
    }
    chReferenceStringT(chReferenceStringT&& other) noexcept : m_lpszStringData(other.m_lpszStringData) {
        other.m_lpszStringData = EmptyText();
    }
    ~chReferenceStringT() { ReleaseBlock(); }

    chReferenceStringT& operator=(const chReferenceStringT& other) {
        CopyFromObject(other);
        return *this;
    }
    chReferenceStringT& operator=(chReferenceStringT&& other) noexcept {
        if (this != &other) {
            ReleaseBlock();
            m_lpszStringData = other.m_lpszStringData;
            other.m_lpszStringData = EmptyText();
        }
        return *this;
    }
    chReferenceStringT& operator=(const T* lpszText) {
        CopyTextFrom(lpszText, -1);
        return *this;
    }
    chReferenceStringT& operator=(const chConstTextT<T>& text) {
        CopyTextFrom(text.m_lpszText, text.m_nLength);
        return *this;
    }

    operator const T*() const { return m_lpszStringData; }

    int GetLength() const {
        if (!HasBlock())
            return 0;
        data_type* pData = GetData();
        if (pData->m_nDataLength == -1) {
            // Counted within the block: a caller of GetBuffer may have
            // filled it to the brim without a NUL.
            int n = 0;
            while (n < pData->m_nAllocLength && m_lpszStringData[n])
                ++n;
            m_lpszStringData[n] = 0;
            pData->m_nDataLength = n;
        }
        return pData->m_nDataLength;
    }

    bool IsEmpty() const { return m_lpszStringData[0] == 0; }

    void Clear() {
        if (!HasBlock())
            return;
        data_type* pData = GetData();
        if (pData->m_nReferenceCount == 1) {
            int n = pData->m_nDataLength == -1 ? pData->m_nAllocLength : pData->m_nDataLength;
            if (n > pData->m_nAllocLength)
                n = pData->m_nAllocLength;
            memset(m_lpszStringData, 0, static_cast<size_t>(n) * sizeof(T));
            pData->m_nDataLength = 0;
        } else {
            ReleaseBlock();
        }
    }

    void CopyTextFrom(const T* lpszText, int nCount = -1) {
        if (lpszText == NULL || lpszText[0] == 0 || nCount == 0) {
            Clear();
            return;
        }
        if (lpszText == m_lpszStringData)
            return;
        if (nCount < 0)
            nCount = chStrlen(lpszText);
        if (PointsIntoBlock(lpszText)) {
            // The source lives in this block: preparing it could move or cut it.
            chReferenceStringT copy(lpszText, nCount);
            CopyFromObject(copy);
            return;
        }
        if (PrepareTextBuffer(nCount) == NULL)
            return;
        int n = 0;
        if (sizeof(T) == 1) {
            // The common case, copied whole: up to a NUL within nCount.
            const void* pNul = memchr(lpszText, 0, static_cast<size_t>(nCount));
            n = pNul != NULL ? static_cast<int>(static_cast<const char*>(pNul) - reinterpret_cast<const char*>(lpszText))
                             : nCount;
            memcpy(m_lpszStringData, lpszText, static_cast<size_t>(n));
        } else {
            for (; n < nCount && lpszText[n]; ++n)
                m_lpszStringData[n] = lpszText[n];
        }
        memset(m_lpszStringData + n, 0, static_cast<size_t>(nCount - n + 1) * sizeof(T));
        GetData()->m_nDataLength = n;
    }

    void AppendTextFrom(const T* lpszText, int nCount = -1) {
        if (lpszText == NULL || lpszText[0] == 0)
            return;
        if (nCount == -1)
            nCount = chStrlen(lpszText);
        if (nCount <= 0)
            return;
        if (PointsIntoBlock(lpszText)) {
            chReferenceStringT copy(lpszText, nCount);
            AppendTextFrom(copy.m_lpszStringData, copy.GetLength());
            return;
        }
        int nLength = GetLength();
        if (nCount > INT_MAX - 64 - nLength)
            return; // would overflow the 32-bit capacity
        if (PrepareTextBuffer(nLength + nCount) == NULL)
            return;
        int n = 0;
        for (; n < nCount && lpszText[n]; ++n)
            m_lpszStringData[nLength + n] = lpszText[n];
        m_lpszStringData[nLength + n] = 0;
        GetData()->m_nDataLength = nLength + n;
    }

    void AppendFromObject(const chReferenceStringT& other) {
        if (&other == this || other.IsEmpty())
            return;
        AppendTextFrom(other.m_lpszStringData, other.GetLength());
    }

    void CopyFromObject(const chReferenceStringT& other) {
        if (&other == this || other.m_lpszStringData == m_lpszStringData)
            return;
        ReleaseBlock();
        if (other.HasBlock()) {
            m_lpszStringData = other.m_lpszStringData;
            ++GetData()->m_nReferenceCount;
        }
    }

    chReferenceStringT& operator+=(T c) {
        if (c == 0)
            return *this;
        if (HasBlock()) {
            // The common case needs no preparation: a private block with room.
            data_type* pData = GetData();
            int n = pData->m_nDataLength;
            if (pData->m_nReferenceCount == 1 && n >= 0 && n < pData->m_nAllocLength) {
                m_lpszStringData[n] = c;
                m_lpszStringData[n + 1] = 0;
                pData->m_nDataLength = n + 1;
                return *this;
            }
        }
        int nLength = GetLength();
        if (PrepareTextBuffer(nLength + 1) == NULL)
            return *this;
        m_lpszStringData[nLength] = c;
        m_lpszStringData[nLength + 1] = 0;
        GetData()->m_nDataLength = nLength + 1;
        return *this;
    }
    chReferenceStringT& operator+=(const T* lpszText) {
        AppendTextFrom(lpszText, -1);
        return *this;
    }
    chReferenceStringT& operator+=(const chReferenceStringT& other) {
        AppendFromObject(other);
        return *this;
    }
    chReferenceStringT& operator<<(const T* lpszText) {
        AppendTextFrom(lpszText, -1);
        return *this;
    }
    chReferenceStringT& operator<<(const chReferenceStringT& other) {
        AppendFromObject(other);
        return *this;
    }

    // A writable buffer of at least nMinLength characters (plus the NUL);
    // the length is counted again when next asked for.
    T* GetBuffer(int nMinLength) {
        chSTRING_CHECK(nMinLength >= 0 || nMinLength == -1);
        if (PrepareTextBuffer(nMinLength) == NULL)
            return NULL;
        GetData()->m_nDataLength = -1;
        return m_lpszStringData;
    }
    // After writing nLength characters into GetBuffer's buffer: ends the
    // text there, so its length need not be counted.
    void ReleaseBuffer(int nLength) {
        if (!HasBlock())
            return;
        data_type* pData = GetData();
        if (chSTRING_FAILED(pData->m_nReferenceCount == 1 && nLength >= 0 && nLength <= pData->m_nAllocLength))
            return;
        m_lpszStringData[nLength] = 0;
        pData->m_nDataLength = nLength;
    }

    int Compare(const T* lpszText) const {
        if (chSTRING_FAILED(lpszText != NULL))
            lpszText = EmptyText();
        return uCTextHelper<T, true>::chStrcmp(m_lpszStringData, lpszText);
    }

    bool FormatV(const char* lpszFormat, va_list args);
    bool Format(const char* lpszFormat, ...) __attribute__((format(printf, 2, 3)));

    void RemoveAt(int iIndex, int nCount) {
        int nLength = GetLength();
        if (chSTRING_FAILED(iIndex >= 0 && iIndex <= GetLength()))
            return;
        if (IsEmpty() || nCount <= 0)
            return;
        if (PrepareTextBuffer(-1) == NULL)
            return;
        const T* lpszRemoveFrom = m_lpszStringData + iIndex;
        // The casts serve 16-bit strings; the report names the condition itself.
        kivErrorMessage(!chIsTrailbyte(reinterpret_cast<const char*>(m_lpszStringData),
                                       reinterpret_cast<const char*>(lpszRemoveFrom)),
                        "_chString", __LINE__, "!chIsTrailbyte(m_lpszStringData, lpszRemoveFrom)");
        int nRest = nLength - iIndex;
        int k = nCount < nRest ? nCount : nRest;
        CopyObjects(m_lpszStringData + iIndex, m_lpszStringData + iIndex + k, nRest - k);
        int nNewLength = iIndex + nRest - k;
        memset(m_lpszStringData + nNewLength, 0, static_cast<size_t>(k) * sizeof(T));
        GetData()->m_nDataLength = nNewLength;
    }

    void TrimLeftWhiteSpace() {
        const T* p = chSkipWhiteSpace<T>(m_lpszStringData);
        if (*p == 0)
            Clear();
        else if (p != m_lpszStringData)
            RemoveAt(0, static_cast<int>(p - m_lpszStringData));
    }
    void TrimRightWhiteSpace() {
        int nLength = GetLength();
        const T* pEnd = m_lpszStringData + nLength;
        const T* q = chResverSkipWhiteSpace<T>(m_lpszStringData, pEnd);
        if (q == m_lpszStringData)
            Clear();
        else if (q != pEnd)
            RemoveAt(static_cast<int>(q - m_lpszStringData), static_cast<int>(pEnd - q));
    }
    void TrimBothWhiteSpace() {
        TrimRightWhiteSpace();
        TrimLeftWhiteSpace();
    }

    // The last nCount characters; the whole string when nCount is larger.
    chReferenceStringT RightLetters(int nCount) const {
        chSTRING_CHECK(nCount >= 0 && nCount <= GetLength());
        if (nCount < 1)
            return chReferenceStringT();
        const T* pHead = m_lpszStringData;
        const T* p = pHead + GetLength();
        for (int i = 0; i < nCount; ++i) {
            const T* q = chStrdec(pHead, p);
            if (q == NULL)
                return *this;
            p = q;
        }
        if (p == pHead)
            return *this;
        return chReferenceStringT(p, static_cast<int>(pHead + GetLength() - p));
    }

    void Replace(T chOld, T chNew) {
        chSTRING_CHECK(chNew != '\0');
        if (IsEmpty() || chNew == 0)
            return;
        if (PrepareTextBuffer(-1) == NULL)
            return;
        for (T* p = m_lpszStringData; *p; p = const_cast<T*>(chStrinc<T>(p)))
            if (chWord<T>(p) == chCode(chOld))
                *p = chNew;
    }

    void MakeUpper() {
        if (IsEmpty())
            return;
        if (PrepareTextBuffer(-1) == NULL)
            return;
        for (T* p = m_lpszStringData; *p; p = const_cast<T*>(chStrinc<T>(p)))
            if (chCode(*p) < 128)
                *p = static_cast<T>(chUpper(static_cast<int>(chCode(*p))));
    }

    // The one place where blocks are created or changed: leaves the string
    // with a private block of at least nLength characters (nLength < 0:
    // keep the capacity) and returns it; null when memory is exhausted.
    data_type* PrepareTextBuffer(int nLength);

    // Capacity of the block in characters (0 without a block).
    int GetAllocLength() const { return HasBlock() ? GetData()->m_nAllocLength : 0; }
    // Strings sharing the block (0 without a block).
    int GetReferenceCount() const { return HasBlock() ? GetData()->m_nReferenceCount : 0; }

private:
    static T* EmptyText() { return const_cast<T*>(chEmptyText<T>()); }
    bool HasBlock() const { return m_lpszStringData != chEmptyText<T>(); }
    data_type* GetData() const {
        return reinterpret_cast<data_type*>(reinterpret_cast<char*>(m_lpszStringData) - sizeof(data_type));
    }
    bool PointsIntoBlock(const T* p) const {
        if (!HasBlock())
            return false;
        const T* pBegin = m_lpszStringData;
        return p >= pBegin && p <= pBegin + GetData()->m_nAllocLength;
    }
    static int RoundUp(int n) { return (n + 15) & ~15; }
    static data_type* AllocBlock(int nCapacity) {
        if (nCapacity < 0 || nCapacity > (INT_MAX - 64) / static_cast<int>(sizeof(T)))
            return NULL;
        int nBytes = BlockBytes(nCapacity);
        return static_cast<data_type*>(dynamicAlloc::realloc(NULL, nBytes));
    }
    // Capacity C takes the header, C + 1 characters, rounded to 4 bytes
    // (C + 16 bytes for char).
    static int BlockBytes(int nCapacity) {
        int n = static_cast<int>(sizeof(data_type)) + (nCapacity + 1) * static_cast<int>(sizeof(T));
        return (n + 3) & ~3;
    }
    void ReleaseBlock() {
        if (!HasBlock())
            return;
        data_type* pStringData = GetData();
        m_lpszStringData = EmptyText();
        if (chSTRING_FAILED(pStringData->m_nReferenceCount >= 1))
            return; // a damaged count: leaking beats a double free
        if (--pStringData->m_nReferenceCount == 0)
            dynamicAlloc::free(pStringData);
    }
};

template <typename T>
typename chReferenceStringT<T>::data_type* chReferenceStringT<T>::PrepareTextBuffer(int nLength) {
    data_type* pNewStringData = NULL;
    if (nLength > INT_MAX - 64)
        nLength = INT_MAX - 64; // cannot be allocated: fails below
    if (!HasBlock()) {
        int nCapacity = nLength >= 1 ? RoundUp(nLength) : 16;
        pNewStringData = AllocBlock(nCapacity);
        if (pNewStringData) {
            pNewStringData->m_nAllocLength = nCapacity;
            pNewStringData->m_nReferenceCount = 1;
            pNewStringData->m_nDataLength = 0;
            memset(pNewStringData->data(), 0, static_cast<size_t>(nCapacity + 1) * sizeof(T));
        }
    } else if (GetData()->m_nReferenceCount != 1) {
        data_type* pOld = GetData();
        int nCapacity;
        if (nLength >= 1)
            nCapacity = RoundUp(nLength);
        else if (nLength == 0)
            nCapacity = 16;
        else if (pOld->m_nDataLength != -1)
            nCapacity = pOld->m_nDataLength > 0 ? RoundUp(pOld->m_nDataLength) : 16;
        else
            nCapacity = pOld->m_nAllocLength;
        pNewStringData = AllocBlock(nCapacity);
        if (pNewStringData) {
            T* pNew = pNewStringData->data();
            const T* pOldText = pOld->data();
            if (pOld->m_nAllocLength >= nCapacity) {
                memcpy(pNew, pOldText, static_cast<size_t>(nCapacity) * sizeof(T));
                pNew[nCapacity] = 0;
                int nOldLength = pOld->m_nDataLength;
                pNewStringData->m_nDataLength = nOldLength < nCapacity ? nOldLength : nCapacity;
            } else {
                memcpy(pNew, pOldText, static_cast<size_t>(pOld->m_nAllocLength) * sizeof(T));
                memset(pNew + pOld->m_nAllocLength, 0,
                       static_cast<size_t>(nCapacity - pOld->m_nAllocLength + 1) * sizeof(T));
                pNewStringData->m_nDataLength = pOld->m_nDataLength;
            }
            pNewStringData->m_nAllocLength = nCapacity;
            pNewStringData->m_nReferenceCount = 1;
            ReleaseBlock(); // our share only: the others keep the old block
        }
    } else if (nLength >= 0) {
        pNewStringData = GetData();
        int nOldCapacity = pNewStringData->m_nAllocLength;
        if (nOldCapacity < nLength) {
            int nCapacity = RoundUp(nLength);
            data_type* pGrown = NULL;
            if (nCapacity <= (INT_MAX - 64) / static_cast<int>(sizeof(T)))
                pGrown = static_cast<data_type*>(dynamicAlloc::realloc(pNewStringData, BlockBytes(nCapacity)));
            if (pGrown) {
                memset(pGrown->data() + nOldCapacity + 1, 0,
                       static_cast<size_t>(nCapacity - nOldCapacity) * sizeof(T));
                pGrown->m_nAllocLength = nCapacity;
            }
            pNewStringData = pGrown; // on failure the old block stays, untouched
        } else if (pNewStringData->m_nDataLength == -1) {
            memset(pNewStringData->data() + nLength, 0, static_cast<size_t>(nOldCapacity - nLength) * sizeof(T));
        } else if (pNewStringData->m_nDataLength > nLength) {
            memset(pNewStringData->data() + nLength, 0,
                   static_cast<size_t>(pNewStringData->m_nDataLength - nLength) * sizeof(T));
            pNewStringData->m_nDataLength = nLength;
        }
    } else {
        pNewStringData = GetData();
    }
    if (chSTRING_FAILED(pNewStringData != NULL))
        return NULL;
    m_lpszStringData = pNewStringData->data();
    return pNewStringData;
}

// Formats into a fresh block, so arguments that point into this string's
// own text stay valid while they are read; the old block is released after.
template <typename T>
bool chReferenceStringT<T>::FormatV(const char* lpszFormat, va_list args) {
    static_assert(sizeof(T) == 1, "only 8-bit strings are formatted");
    // Most texts are short: formatted and measured in one walk on the
    // stack, then copied into a block of the estimate's size.
    char aShort[256];
    int nMaxLen = 0;
    va_list firstArgs;
    va_copy(firstArgs, args);
    int nLength = chFormatAndEstimate(aShort, sizeof aShort, lpszFormat, firstArgs, &nMaxLen); // reports a null format
    va_end(firstArgs);
    chReferenceStringT result;
    if (lpszFormat == NULL || nMaxLen < 0) { // refused (reported): empty, never a guess
        *this = static_cast<chReferenceStringT&&>(result);
        return true;
    }
    if (result.PrepareTextBuffer(nMaxLen) == NULL)
        return true;
    int nActualSize;
    if (nLength >= 0 && nLength < static_cast<int>(sizeof aShort) && nLength <= nMaxLen) {
        memcpy(result.m_lpszStringData, aShort, static_cast<size_t>(nLength));
        nActualSize = nLength;
    } else {
        nActualSize = chVsprintf(result.m_lpszStringData, nMaxLen + 1, lpszFormat, args);
    }
    chSTRING_CHECK(nActualSize <= nMaxLen && nActualSize >= 0);
    if (nActualSize < 0)
        nActualSize = 0;
    if (nActualSize > nMaxLen)
        nActualSize = nMaxLen;
    result.m_lpszStringData[nActualSize] = 0;
    result.GetData()->m_nDataLength = nActualSize;
    *this = static_cast<chReferenceStringT&&>(result);
    return true;
}

template <typename T>
bool chReferenceStringT<T>::Format(const char* lpszFormat, ...) {
    chSTRING_CHECK(lpszFormat != NULL);
    va_list args;
    va_start(args, lpszFormat);
    bool b = FormatV(lpszFormat, args);
    va_end(args);
    return b;
}

// ---------------------------------------------------------------------------
// Free operators and conversions.

template <typename T>
bool operator==(const chReferenceStringT<T>& a, const T* b) { return a.Compare(b) == 0; }
template <typename T>
bool operator!=(const chReferenceStringT<T>& a, const T* b) { return a.Compare(b) != 0; }
template <typename T>
bool operator==(const T* a, const chReferenceStringT<T>& b) { return b.Compare(a) == 0; }
template <typename T>
bool operator!=(const T* a, const chReferenceStringT<T>& b) { return b.Compare(a) != 0; }
template <typename T>
bool operator==(const chReferenceStringT<T>& a, const chReferenceStringT<T>& b) {
    return a.GetLength() == b.GetLength() && a.Compare(b) == 0;
}
template <typename T>
bool operator!=(const chReferenceStringT<T>& a, const chReferenceStringT<T>& b) { return !(a == b); }
template <typename T>
bool operator<(const chReferenceStringT<T>& a, const chReferenceStringT<T>& b) { return a.Compare(b) < 0; }

typedef chReferenceStringT<char> chStringA;
typedef chReferenceStringT<unsigned short> chStringW;
typedef chConstTextT<char> chConstTextA;

inline chStringA fmtString(const char* lpszFormat, ...) __attribute__((format(printf, 1, 2)));
inline chStringA fmtString(const char* lpszFormat, ...) {
    chStringA s;
    va_list args;
    va_start(args, lpszFormat);
    s.FormatV(lpszFormat, args);
    va_end(args);
    return s;
}

inline chStringA toString(int nValue) { return fmtString("%d", nValue); }
inline chStringA toString(unsigned int nValue) { return fmtString("%u", nValue); }

// Text to value, as the file readers use them: the string takes the text;
// the integer is decimal (false when the text holds no number).
inline bool operator>>(const chConstTextA& text, chStringA& strValue) {
    strValue = text;
    return true;
}
inline bool operator>>(const chConstTextA& text, int& nValue) {
    chStringA s(text); // a view need not end in a NUL
    return chStrtol<char>(s, &nValue, 10) != static_cast<const char*>(s);
}
inline bool operator>>(const chStringA& text, chStringA& strValue) {
    strValue = text;
    return true;
}
inline bool operator>>(const chStringA& text, int& nValue) {
    return chStrtol<char>(text, &nValue, 10) != static_cast<const char*>(text);
}

} // namespace KIV_StringHelper

using KIV_StringHelper::chStringA;
using KIV_StringHelper::chStringW;
using KIV_StringHelper::chConstTextA;
