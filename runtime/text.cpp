// The phrase reader and the UTF-8 <-> 16-bit converters.
#include "kivText.h"
#include "internal.h"

#include <cstring>

using KIV_StringHelper::chReferenceStringT;

static const char* const kSource = "text";

// ---------------------------------------------------------------------------
// Phrase reader

int kivPeekPhraseByCharTokens(const char*& p, chReferenceStringT<char>& phrase, const char* lpszStops) {
    if (!kivCHECK(kSource, p != NULL && lpszStops != NULL)) {
        phrase.Clear();
        return -1;
    }
    // Stops are bytes: UTF-8 continuation bytes never equal an ASCII stop,
    // so an ASCII stop can only end a phrase between characters.
    size_t nPhrase = strcspn(p, lpszStops);
    phrase.CopyTextFrom(p, static_cast<int>(nPhrase));
    const char* pStop = p + nPhrase;
    if (*pStop == '\0') {
        p = pStop;
        return -1;
    }
    p = pStop + 1;
    return static_cast<int>(strchr(lpszStops, *pStop) - lpszStops);
}

int kivPeekPhraseByCharToken(const char*& p, chReferenceStringT<char>& phrase, char cStop) {
    const char szStops[2] = {cStop, '\0'};
    return kivPeekPhraseByCharTokens(p, phrase, szStops);
}

// ---------------------------------------------------------------------------
// UTF-8 decoding: the well-formed sequences of Unicode's table 3-7; a bad
// sequence is replaced as far as its longest valid beginning (the "maximal
// subpart" practice), so one bad byte never swallows a good character.

unsigned int chUTF8Word(const char* pText, int nBytes, int* pnLength) {
    int nLength = 0;
    unsigned int nCode = 0;
    if (pText != NULL && nBytes >= 1 && pText[0] != '\0') {
        const unsigned char* s = reinterpret_cast<const unsigned char*>(pText);
        unsigned int b = s[0];
        int nNeed;           // continuation bytes after the first
        unsigned int lo = 0x80, hi = 0xBF; // range of the second byte
        if (b < 0x80) {
            nNeed = 0;
            nCode = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            nNeed = 1;
            nCode = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            nNeed = 2;
            nCode = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0; // overlong below U+0800
            else if (b == 0xED)
                hi = 0x9F; // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            nNeed = 3;
            nCode = b & 0x07;
            if (b == 0xF0)
                lo = 0x90; // overlong below U+10000
            else if (b == 0xF4)
                hi = 0x8F; // beyond U+10FFFF
        } else {
            nNeed = -1; // 0x80..0xC1, 0xF5..0xFF never start a character
        }
        nLength = 1;
        if (nNeed < 0) {
            nCode = kivREPLACEMENT_CHARACTER;
        } else {
            for (int i = 1; i <= nNeed; ++i) {
                // The count is checked first; a NUL fails the range check.
                unsigned int c = i < nBytes ? s[i] : 0;
                if (c < lo || c > hi) {
                    nCode = kivREPLACEMENT_CHARACTER;
                    break;
                }
                nCode = (nCode << 6) | (c & 0x3F);
                nLength = i + 1;
                lo = 0x80;
                hi = 0xBF;
            }
        }
    }
    if (pnLength)
        *pnLength = nLength;
    return nCode;
}

unsigned int chUTF8Word(const char* lpszText, int* pnLength) {
    // 4 bytes suffice for any character, and the decoder stops at the NUL.
    return chUTF8Word(lpszText, 4, pnLength);
}

namespace {

// Runs the UTF-8 decoder over the text, calling emit(unit) for each 16-bit
// unit; returns the number of units.
template <typename Emit>
int64_t walkUTF8(const char* lpszText, int nBytes, Emit emit) {
    int64_t nUnits = 0;
    int nLeft = nBytes < 0 ? 4 : nBytes;
    const char* p = lpszText;
    while (nLeft > 0) {
        int nLength = 0;
        unsigned int nCode = chUTF8Word(p, nLeft < 4 ? nLeft : 4, &nLength);
        if (nLength == 0)
            break; // NUL
        p += nLength;
        if (nBytes >= 0)
            nLeft -= nLength;
        if (nCode >= 0x10000) {
            nCode -= 0x10000;
            emit(static_cast<unsigned short>(0xD800 + (nCode >> 10)));
            emit(static_cast<unsigned short>(0xDC00 + (nCode & 0x3FF)));
            nUnits += 2;
        } else {
            emit(static_cast<unsigned short>(nCode));
            nUnits += 1;
        }
    }
    return nUnits;
}

// Runs over the 16-bit text, calling emit(byte) for each UTF-8 byte;
// returns the number of bytes.
template <typename Emit>
int64_t walkW(const unsigned short* lpszText, int nCount, Emit emit) {
    int64_t nOut = 0;
    for (int i = 0; nCount < 0 || i < nCount; ++i) {
        // Runs of ASCII four units at a time: no unit above 0x7F, none 0.
        while (nCount >= 0 && i + 4 <= nCount) {
            uint64_t v;
            memcpy(&v, lpszText + i, sizeof(v));
            if ((v & 0xFF80FF80FF80FF80ull) != 0 || ((v - 0x0001000100010001ull) & ~v & 0x8000800080008000ull) != 0)
                break;
            for (int k = 0; k < 4; ++k)
                emit(static_cast<char>(lpszText[i + k]));
            nOut += 4;
            i += 4;
        }
        if (nCount >= 0 && i >= nCount)
            break;
        unsigned int w = lpszText[i];
        if (w == 0)
            break;
        if (w >= 0xD800 && w <= 0xDBFF && (nCount < 0 || i + 1 < nCount) && lpszText[i + 1] >= 0xDC00 &&
            lpszText[i + 1] <= 0xDFFF) {
            w = 0x10000 + ((w - 0xD800) << 10) + (lpszText[i + 1] - 0xDC00u);
            ++i;
        } else if (w >= 0xD800 && w <= 0xDFFF) {
            w = kivREPLACEMENT_CHARACTER; // lone surrogate
        }
        if (w < 0x80) {
            emit(static_cast<char>(w));
            nOut += 1;
        } else if (w < 0x800) {
            emit(static_cast<char>(0xC0 | (w >> 6)));
            emit(static_cast<char>(0x80 | (w & 0x3F)));
            nOut += 2;
        } else if (w < 0x10000) {
            emit(static_cast<char>(0xE0 | (w >> 12)));
            emit(static_cast<char>(0x80 | ((w >> 6) & 0x3F)));
            emit(static_cast<char>(0x80 | (w & 0x3F)));
            nOut += 3;
        } else {
            emit(static_cast<char>(0xF0 | (w >> 18)));
            emit(static_cast<char>(0x80 | ((w >> 12) & 0x3F)));
            emit(static_cast<char>(0x80 | ((w >> 6) & 0x3F)));
            emit(static_cast<char>(0x80 | (w & 0x3F)));
            nOut += 4;
        }
    }
    return nOut;
}

} // namespace

chReferenceStringT<unsigned short> chUTF82W(const char* lpszText, int nBytes) {
    if (lpszText == NULL)
        return chReferenceStringT<unsigned short>();
    return kivInternal::convertCounted<unsigned short>(
        kSource, [&](auto emit) { return walkUTF8(lpszText, nBytes, emit); });
}

chReferenceStringT<char> chW2UTF8(const unsigned short* lpszText, int nCount) {
    if (lpszText == NULL)
        return chReferenceStringT<char>();
    return kivInternal::convertCounted<char>(kSource,
                                             [&](auto emit) { return walkW(lpszText, nCount, emit); });
}
