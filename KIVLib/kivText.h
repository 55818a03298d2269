// Text services of the base runtime: the phrase reader, UTF-8 <-> 16-bit
// conversion, and code pages (GB2312) loaded from a table file.
//
// Every converter here reads only the bytes or units it is given: a
// NUL-terminated text is never read past its NUL, a counted one never past
// its count. Malformed input becomes replacement characters, never a crash.
#pragma once

#include <cstdint>

#include "_chString.h"
#include "kivBase.h"

// ---------------------------------------------------------------------------
// Phrase reader

// Takes the text at p up to the first byte that is one of lpszStops into
// phrase (blanks kept as they are) and returns the index of that stop in
// lpszStops, with p moved past it. When the text ends before any stop:
// returns -1, phrase holds the rest of the text and p points at its NUL, so
// a loop over a text always ends. A null p or lpszStops is reported and
// gives -1 with an empty phrase (p unchanged). p must not point into
// phrase's own text: phrase is rewritten while p still reads from it.
KIV_API int kivPeekPhraseByCharTokens(const char*& p, KIV_StringHelper::chReferenceStringT<char>& phrase,
                                      const char* lpszStops);
// The same with one stop: 0 when it was found, -1 at the end of the text.
KIV_API int kivPeekPhraseByCharToken(const char*& p, KIV_StringHelper::chReferenceStringT<char>& phrase,
                                     char cStop);

// ---------------------------------------------------------------------------
// UTF-8 and 16-bit text

// The replacement for anything that cannot be decoded or mapped.
const unsigned int kivREPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the UTF-8 character at lpszText (NUL-terminated) and returns its
// code point; *pnLength (when not null) receives its length in bytes: 0 at
// the NUL (code 0). A malformed sequence (stray continuation byte, overlong
// form, surrogate, beyond U+10FFFF, cut short) gives U+FFFD with the length
// of its longest valid beginning, at least 1, so the next call resumes at
// the first byte that could start a character.
KIV_API unsigned int chUTF8Word(const char* lpszText, int* pnLength = NULL);
// The same over at most nBytes bytes (a NUL still ends the text): a
// sequence cut by the count is malformed. 0 with length 0 when nBytes < 1.
KIV_API unsigned int chUTF8Word(const char* pText, int nBytes, int* pnLength);

// UTF-8 to 16-bit text: code points above U+FFFF become surrogate pairs,
// malformed sequences U+FFFD. nBytes -1 reads up to the NUL; otherwise at
// most nBytes bytes, stopping at a NUL. A null text gives an empty string.
KIV_API KIV_StringHelper::chReferenceStringT<unsigned short> chUTF82W(const char* lpszText, int nBytes = -1);
// 16-bit text to UTF-8: surrogate pairs become one 4-byte character, a lone
// surrogate becomes U+FFFD. nCount as above, in 16-bit units.
KIV_API KIV_StringHelper::chReferenceStringT<char> chW2UTF8(const unsigned short* lpszText, int nCount = -1);

// ---------------------------------------------------------------------------
// Code pages

// A double-byte code page (EUC form: a pair is two bytes 0xA1..0xFE) with
// its 16-bit mapping both ways, loaded from a table file. Owns its tables.
//
// Conversions of a page that is not loaded (the empty page) pass bytes and
// units below 0x80 through and replace everything else. Replacements:
// MBCS2W gives U+FFFD for a pair without mapping (one per pair) and for any
// other byte from 0x80 up (one per byte, so a following ASCII byte is never
// swallowed); W2MBCS gives '?' for a unit without mapping, for a surrogate
// pair (one '?') and for a lone surrogate.
//
// Conversions only read the tables, so threads may convert at the same
// time; loading must not overlap any other use of the same object.
class KIV_API chCodePage {
public:
    chCodePage();
    ~chCodePage();
    chCodePage(const chCodePage&) = delete;
    chCodePage& operator=(const chCodePage&) = delete;

    // Loads the table file at a phone path (versioned, big-endian entries,
    // checksummed; see runtime/codepage.cpp). A missing, damaged or
    // truncated file is refused with a level-2 trace and leaves the page
    // empty, also when it was loaded before.
    bool LoadCodePageFile(const char* lpszPhonePath);
    bool IsLoaded() const;
    // Back to the empty page.
    void Unload();

    // Multibyte text to 16-bit text. nBytes -1 reads up to the NUL;
    // otherwise at most nBytes bytes, stopping at a NUL.
    KIV_StringHelper::chReferenceStringT<unsigned short> MBCS2W(const char* lpszText, int nBytes = -1) const;
    // 16-bit text to multibyte text; nCount in 16-bit units, as above.
    KIV_StringHelper::chReferenceStringT<char> W2MBCS(const unsigned short* lpszText, int nCount = -1) const;

    // The 16-bit unit of one pair, 0 when unmapped or not loaded.
    unsigned int PairToWide(unsigned int nLead, unsigned int nTrail) const;
    // The pair (lead << 8 | trail) of one unit, 0 when unmapped.
    unsigned int WideToPair(unsigned int nWide) const;

private:
    uint16_t* m_pToWide;    // lead-major entries of the table's pair range, 0 = unmapped
    uint32_t* m_pToMBCS;    // (wide << 16 | pair) sorted by wide, for W2MBCS
    int32_t m_nMapped;      // entries in m_pToMBCS
    uint8_t m_nLeadFirst, m_nLeadLast, m_nTrailFirst, m_nTrailLast;
};
