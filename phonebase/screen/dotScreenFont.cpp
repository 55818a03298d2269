// Bitmap fonts of the phone's format: loading, glyph lookup, measuring.
//
// A damaged file loads what is whole: every read is checked against what is
// left of the data before anything is allocated for it, so no size in the
// file makes the loader read past its end or allocate more than the file
// could describe.
#include <cstdlib>
#include <cstring>

#include "dotScreen.h"
#include "kivFile.h"
#include "kivText.h"

static const char* const kSource = "dotScreen";

// ---------------------------------------------------------------------------
// bitMemoryFile

bool bitMemoryFile::Open(const char* lpszFile) {
    Close();
    if (!kivDumpBinFile(lpszFile, m_arrData) || m_arrData.GetSize() < 1) {
        Close();
        return false;
    }
    m_pReadPoint = m_arrData.GetBuffer();
    return true;
}

unsigned int bitMemoryFile::Remaining() const {
    if (m_pReadPoint == NULL)
        return 0;
    return static_cast<unsigned int>(m_arrData.GetSize() - (m_pReadPoint - m_arrData.GetBuffer()));
}

unsigned char* bitMemoryFile::Read(unsigned int nBytes) {
    if (!kivCHECK(kSource, m_pReadPoint != NULL))
        return NULL;
    if (nBytes > Remaining())
        return NULL;
    unsigned char* p = m_pReadPoint;
    m_pReadPoint += nBytes;
    return p;
}

void bitMemoryFile::Close() {
    m_arrData.RemoveAll();
    m_pReadPoint = NULL;
}

// ---------------------------------------------------------------------------
// pixelCharGraphy

namespace {

// The eight pixels of every bitmap byte in the default colours: loading a
// large font is then a copy per byte, not a test per bit.
const fbPixel (*whiteOnBlack())[8] {
    static const struct table {
        fbPixel a[256][8];
        table() {
            for (int n = 0; n < 256; ++n)
                for (int k = 0; k < 8; ++k)
                    a[n][k] = (n & (0x80 >> k)) ? 0xFFFF : 0x0000;
        }
    } s_table;
    return s_table.a;
}

} // namespace

bool pixelCharGraphy::LoadFromFile(bitMemoryFile& file) {
    const unsigned char* pHead = file.Read(2);
    if (pHead == NULL)
        return false;
    int nWidth = pHead[0], nHeight = pHead[1];
    unsigned int nBits = static_cast<unsigned int>(nWidth * nHeight);
    const unsigned char* pBits = file.Read((nBits + 7) / 8);
    if (pBits == NULL)
        return false;
    DestroyMemDC();
    if (!CreateMemDC(chSize(nWidth, nHeight)))
        return false;
    // Bits run on across row ends (row r starts at bit r x width), so bit i
    // is pixel i of the context: one byte gives eight pixels in a row.
    fbPixel* p = m_pBufferData;
    unsigned int i = 0;
    if (m_clrBackground == 0x0000 && m_clrForeground == 0xFFFF) {
        const fbPixel(*aExpand)[8] = whiteOnBlack();
        for (; i + 8 <= nBits; i += 8, p += 8)
            memcpy(p, aExpand[pBits[i >> 3]], sizeof(aExpand[0]));
    } else {
        const fbPixel nBack = m_clrBackground, nFlip = static_cast<fbPixel>(m_clrForeground ^ m_clrBackground);
        for (; i + 8 <= nBits; i += 8, p += 8) {
            unsigned int nByte = pBits[i >> 3];
            for (int k = 0; k < 8; ++k)
                p[k] = static_cast<fbPixel>(nBack ^ (nFlip & -static_cast<int>((nByte >> (7 - k)) & 1)));
        }
    }
    for (; i < nBits; ++i, ++p)
        *p = (pBits[i >> 3] & (0x80 >> (i & 7))) ? m_clrForeground : m_clrBackground;
    return true;
}

// ---------------------------------------------------------------------------
// pixelGraphySet

bool pixelGraphySet::LoadFromFile(bitMemoryFile& file) {
    const unsigned char* pHead = file.Read(4);
    if (pHead == NULL)
        return false;
    m_nFirstCode = (pHead[0] << 8) | pHead[1];
    m_nLastCode = (pHead[2] << 8) | pHead[3];
    int nSize = m_nLastCode - m_nFirstCode + 1;
    m_arrGraphy.RemoveAll();
    if (!kivCHECK(kSource, nSize > 0))
        return true;
    // Each glyph record takes at least its two size bytes: a range that
    // claims more glyphs than that fails here, before any is allocated.
    if (static_cast<unsigned int>(nSize) * 2 > file.Remaining())
        return false;
    if (!m_arrGraphy.SetArraySize(nSize))
        return false;
    pixelCharGraphy* pGlyphs = m_arrGraphy.GetBuffer();
    for (int i = 0; i < nSize; ++i)
        if (!pGlyphs[i].LoadFromFile(file))
            return false;
    return true;
}

pixelCharGraphy* pixelGraphySet::FindGraphy(uint16_t wCode) {
    if (wCode < m_nFirstCode || wCode > m_nLastCode || wCode - m_nFirstCode >= m_arrGraphy.GetSize())
        return NULL;
    return m_arrGraphy.GetBuffer() + (wCode - m_nFirstCode);
}

// ---------------------------------------------------------------------------
// pixelFont

pixelFont::pixelFont() : m_nLineHeight(0), m_nIndexedRanges(-1) { memset(m_apIndex, 0, sizeof(m_apIndex)); }

pixelFont::~pixelFont() { FreeIndex(); }

bool pixelFont::LoadFontFromFile(const char* lpszFile) {
    bitMemoryFile file;
    if (!file.Open(lpszFile)) {
        kivTrace(2, "Can't open font file : %s", lpszFile ? lpszFile : "");
        return false;
    }
    FreeIndex();
    m_listGraphySet.clear();
    for (;;) {
        pixelGraphySet* pSet = m_listGraphySet.alloc_insert(m_listGraphySet.end());
        if (pSet == NULL)
            break;
        if (!pSet->LoadFromFile(file)) {
            m_listGraphySet.erase(m_listGraphySet.end() - 1);
            break;
        }
    }
    file.Close();
    BuildIndex();
    pixelCharGraphy* pQuestion = FindGlyph(0x003F);
    if (pQuestion != NULL) {
        m_nLineHeight = pQuestion->m_size.cy;
    } else {
        // Without '?' the line height is taken from the tallest glyph, so
        // lines still measure and stack.
        m_nLineHeight = 0;
        for (auto it = m_listGraphySet.begin(); it != m_listGraphySet.end(); ++it)
            for (int i = 0; i < it->m_arrGraphy.GetSize(); ++i)
                if (it->m_arrGraphy.GetBuffer()[i].m_size.cy > m_nLineHeight)
                    m_nLineHeight = it->m_arrGraphy.GetBuffer()[i].m_size.cy;
    }
    return true;
}

void pixelFont::FreeIndex() {
    m_nIndexedRanges = -1;
    for (auto& pPage : m_apIndex) {
        free(pPage);
        pPage = NULL;
    }
}

void pixelFont::BuildIndex() {
    for (auto it = m_listGraphySet.begin(); it != m_listGraphySet.end(); ++it) {
        pixelGraphySet& set = *it;
        for (int i = 0; i < set.m_arrGraphy.GetSize(); ++i) {
            unsigned int nCode = static_cast<unsigned int>(set.m_nFirstCode + i);
            if (nCode > 0xFFFF)
                break;
            pixelGraphySet**& pPage = m_apIndex[nCode >> 8];
            if (pPage == NULL) {
                pPage = static_cast<pixelGraphySet**>(calloc(256, sizeof(pixelGraphySet*)));
                if (pPage == NULL) {
                    // Without memory for the index, lookups walk the ranges.
                    FreeIndex();
                    return;
                }
            }
            // An earlier range keeps its code.
            if (pPage[nCode & 0xFF] == NULL)
                pPage[nCode & 0xFF] = &set;
        }
    }
    m_nIndexedRanges = m_listGraphySet.size();
}

pixelCharGraphy* pixelFont::FindGlyph(uint16_t wCode) const {
    chObjList_dynamic<pixelGraphySet, 16>& list = const_cast<chObjList_dynamic<pixelGraphySet, 16>&>(m_listGraphySet);
    if (m_nIndexedRanges == list.size()) {
        pixelGraphySet** pPage = m_apIndex[wCode >> 8];
        pixelGraphySet* pSet = pPage ? pPage[wCode & 0xFF] : NULL;
        // Found by address, never read unless it is still one of the list's.
        if (pSet != NULL && list.find_value_pointer(pSet) != list.end()) {
            pixelCharGraphy* p = pSet->FindGraphy(wCode);
            if (p != NULL)
                return p;
        }
    }
    for (auto it = list.begin(); it != list.end(); ++it) {
        pixelCharGraphy* p = it->FindGraphy(wCode);
        if (p != NULL)
            return p;
    }
    return NULL;
}

pixelCharGraphy* pixelFont::GetCharGraphy(uint16_t wWord) {
    pixelCharGraphy* p = FindGlyph(wWord);
    if (p != NULL)
        return p;
    // '?' stands in for what is missing; when '?' itself is missing there
    // is nothing to give (never a second lookup of the same code).
    if (!kivCHECK(kSource, wWord != 0x003F))
        return NULL;
    p = FindGlyph(0x003F);
    if (p == NULL)
        kivCHECK_TEXT(kSource, false, "wWord != 0x003F");
    return p;
}

namespace {

// One character of a UTF-8 text, with the count of characters left: false
// at the end of the text or when the count is used up.
bool nextCharacter(const char*& p, int& nCount, unsigned int& nCode) {
    if (nCount == 0 || *p == '\0')
        return false;
    int nLength = 0;
    nCode = chUTF8Word(p, &nLength);
    if (nLength < 1)
        return false;
    p += nLength;
    if (nCount != -1)
        --nCount;
    return true;
}

uint16_t glyphCode(unsigned int nCode) { return nCode > 0xFFFF ? 0x003F : static_cast<uint16_t>(nCode); }

} // namespace

chSize pixelFont::GetPixelSizeOfLineText(const char* lpszText, int nCount) {
    chSize size(0, m_nLineHeight);
    if (!kivCHECK(kSource, lpszText != NULL))
        return size;
    // 64-bit sum: a text of millions of wide glyphs must not wrap.
    int64_t nWidth = 0;
    unsigned int nCode = 0;
    for (const char* p = lpszText; nextCharacter(p, nCount, nCode);) {
        if (nCode == 0x0A || nCode == 0x0D)
            continue;
        pixelCharGraphy* pGlyph = GetCharGraphy(glyphCode(nCode));
        if (pGlyph == NULL)
            continue;
        nWidth += pGlyph->m_size.cx;
        if (pGlyph->m_size.cy > size.cy)
            size.cy = pGlyph->m_size.cy;
    }
    size.cx = nWidth > INT32_MAX ? INT32_MAX : static_cast<int>(nWidth);
    return size;
}

chSize pixelFont::GetPixelSizeOfBlockText(const char* lpszText, int nCount) {
    chSize total;
    if (!kivCHECK(kSource, lpszText != NULL))
        return total;
    int64_t nTotalWidth = 0, nTotalHeight = 0, nLineWidth = 0, nLineHeight = m_nLineHeight;
    unsigned int nCode = 0;
    for (const char* p = lpszText; nextCharacter(p, nCount, nCode);) {
        if (nCode == 0x0A) {
            nTotalHeight += nLineHeight;
            if (nLineWidth > nTotalWidth)
                nTotalWidth = nLineWidth;
            nLineWidth = 0;
            nLineHeight = m_nLineHeight;
            continue;
        }
        if (nCode == 0x0D)
            continue;
        pixelCharGraphy* pGlyph = GetCharGraphy(glyphCode(nCode));
        if (pGlyph == NULL)
            continue;
        nLineWidth += pGlyph->m_size.cx;
        if (pGlyph->m_size.cy > nLineHeight)
            nLineHeight = pGlyph->m_size.cy;
    }
    nTotalHeight += nLineHeight;
    if (nLineWidth > nTotalWidth)
        nTotalWidth = nLineWidth;
    total.cx = nTotalWidth > INT32_MAX ? INT32_MAX : static_cast<int>(nTotalWidth);
    total.cy = nTotalHeight > INT32_MAX ? INT32_MAX : static_cast<int>(nTotalHeight);
    return total;
}

// ---------------------------------------------------------------------------
// Word scanners

int GetEnglishWordFromText(const unsigned short* lpszText) {
    int n = 0;
    if (lpszText != NULL)
        while ((lpszText[n] >= 'A' && lpszText[n] <= 'Z') || (lpszText[n] >= 'a' && lpszText[n] <= 'z'))
            ++n;
    return n;
}

int GetDigitWordFromText(const unsigned short* lpszText) {
    int n = 0;
    if (lpszText != NULL)
        while (lpszText[n] >= '0' && lpszText[n] <= '9')
            ++n;
    return n;
}
