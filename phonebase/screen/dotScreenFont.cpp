// Bitmap fonts of the phone's format: loading, glyph lookup, measuring.
//
// A damaged file loads what is whole: every read is checked against what is
// left of the data before anything is allocated for it, so no size in the
// file makes the loader read past its end or allocate more than the file
// could describe.
//
// A font keeps its file's bitmaps, not its glyphs' pixels: loading sets
// every glyph's size and moves its bitmap down over the record heads in
// the file's own buffer, and a glyph's pixels (16 bits for every bit) are
// made the first time it is used. The full basic plane then costs its
// bitmaps, one glyph object and about one byte more per glyph.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <new>

#include "dotScreen.h"
#include "forkSafe.h"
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
// Glyph pixels

namespace {

// The eight pixels of every bitmap byte in the default colours: making a
// glyph is then a copy per byte, not a test per bit.
// Built by the compiler: a table made at the first call would be half made
// in a child forked meanwhile, which would wait for good on its guard.
const fbPixel (*whiteOnBlack())[8] {
    static constexpr struct table {
        fbPixel a[256][8] = {};
        constexpr table() {
            for (int n = 0; n < 256; ++n)
                for (int k = 0; k < 8; ++k)
                    a[n][k] = (n & (0x80 >> k)) ? 0xFFFF : 0x0000;
        }
    } s_table;
    return s_table.a;
}

unsigned int bitmapBytes(unsigned int nWidth, unsigned int nHeight) { return (nWidth * nHeight + 7) / 8; }

// nBits pixels from the bitmap. Bits run on across row ends (row r starts
// at bit r x width), so bit i is pixel i: one byte gives eight pixels.
void expandBits(fbPixel* p, const unsigned char* pBits, unsigned int nBits, fbPixel nBack, fbPixel nFore) {
    unsigned int i = 0;
    if (nBack == 0x0000 && nFore == 0xFFFF) {
        const fbPixel(*aExpand)[8] = whiteOnBlack();
        for (; i + 8 <= nBits; i += 8, p += 8)
            memcpy(p, aExpand[pBits[i >> 3]], sizeof(aExpand[0]));
    } else {
        const fbPixel nFlip = static_cast<fbPixel>(nFore ^ nBack);
        for (; i + 8 <= nBits; i += 8, p += 8) {
            unsigned int nByte = pBits[i >> 3];
            for (int k = 0; k < 8; ++k)
                p[k] = static_cast<fbPixel>(nBack ^ (nFlip & -static_cast<int>((nByte >> (7 - k)) & 1)));
        }
    }
    for (; i < nBits; ++i, ++p)
        *p = (pBits[i >> 3] & (0x80 >> (i & 7))) ? nFore : nBack;
}

// A glyph's pixel pointer is published once, after its pixels are whole:
// readers that find it set see them complete.
fbPixel* pixelsOf(const pixelCharGraphy& g) { return __atomic_load_n(&g.m_pBufferData, __ATOMIC_ACQUIRE); }

// Pixels are made under one lock of the process. A child forked while
// another thread held it would wait for that thread for good: it takes a
// lock of its own (a glyph that thread was making has no pixels in the
// child yet, so the child makes it again).
struct pixelsTag {
    static void dropped() {}
};
kivInternal::forkSafeMutex<pixelsTag> s_pixelLock;

} // namespace

// The bitmaps of a loaded font and what finds them, and the index of its
// ranges as loaded.
struct pixelFontBits {
    // Glyph k's bitmap lies at aCheck[k / kCheckEvery] plus the bitmap
    // sizes of the glyphs before it since that checkpoint. Sizes are kept
    // here, not taken from the glyphs, which a program may change.
    enum { kCheckEvery = 64 };
    unsigned char* pBytes = NULL; // the bitmaps, end to end; owned
    size_t nBytes = 0;
    int32_t nGlyphs = 0;
    uint32_t* aCheck = NULL;      // owned
    // Sizes as width << 8 | height: a class per glyph while the font has
    // at most 256 sizes, else the size itself. Classes are a byte each
    // while loading, then packed into as few bits as the font needs (one
    // bit for the basic plane's two sizes), glyph k in the low bits first.
    uint8_t* aClass = NULL;       // owned
    int32_t nClassBits = 8;       // 0, 1, 2, 4 or 8
    uint16_t* aSize = NULL;       // owned
    uint16_t aClassSize[256];
    int32_t nClasses = 0;
    // Loading only: size to class, open addressing, each entry
    // size << 16 | class + 1 (0 free); at most 256 of its 512 are used.
    uint32_t aClassOf[512];
    int32_t nCapacity = 0;

    // Ranges as loaded (list order) and how many of them are still alive.
    pixelGraphySet** apRanges = NULL; // owned array
    int32_t nRanges = 0;
    int32_t nAlive = 0;
    // Codes to ranges: disjoint spans in ascending order, each with the
    // first range (in list order) that held its codes.
    struct span {
        uint16_t wLow, wHigh;
        int32_t nRange;
    };
    span* aSpans = NULL; // owned
    int32_t nSpans = 0;

    ~pixelFontBits() {
        free(pBytes);
        free(aCheck);
        free(aClass);
        free(aSize);
        free(apRanges);
        free(aSpans);
    }

    // The class of the size, 0 when it has none yet; else class + 1.
    uint32_t* classSlot(uint16_t wSize) {
        uint32_t h = (wSize * 40503u) >> 7;
        for (;; ++h)
            if (aClassOf[h & 511] == 0 || aClassOf[h & 511] >> 16 == wSize)
                return &aClassOf[h & 511];
    }
    uint16_t sizeOf(int32_t k) const {
        if (aClass == NULL)
            return aSize[k];
        if (nClassBits == 8)
            return aClassSize[aClass[k]];
        size_t nBit = static_cast<size_t>(k) * static_cast<size_t>(nClassBits);
        return aClassSize[(aClass[nBit / 8] >> (nBit % 8)) & ((1u << nClassBits) - 1)];
    }
    size_t offsetOf(int32_t k) const {
        size_t n = aCheck[k / kCheckEvery];
        for (int32_t j = k - k % kCheckEvery; j < k; ++j) {
            uint16_t s = sizeOf(j);
            n += bitmapBytes(s >> 8, s & 0xFF);
        }
        return n;
    }

    // Room for nMore glyphs after nGlyphs.
    bool reserve(int32_t nMore);
    // Appends glyph nGlyphs of the size whose bitmap starts at nOffset.
    bool addGlyph(unsigned int nWidth, unsigned int nHeight, size_t nOffset);
    // Forgets the glyphs from k on (a range that failed to load).
    void dropGlyphs(int32_t k) { nGlyphs = k; }
    // Frees what only loading needs and gives back what it over-reserved.
    void finishLoading();
    bool buildIndex(chObjList_dynamic<pixelGraphySet, 16>& list);

    bool trusted(const chObjList_dynamic<pixelGraphySet, 16>& list) const {
        return aSpans != NULL && nAlive == nRanges && list.size() == nRanges;
    }
    // The range that held the code at load, null when none did.
    pixelGraphySet* indexed(uint16_t wCode) const {
        int32_t nLow = 0, nHigh = nSpans - 1;
        while (nLow <= nHigh) {
            int32_t nMid = nLow + (nHigh - nLow) / 2;
            if (wCode < aSpans[nMid].wLow)
                nHigh = nMid - 1;
            else if (wCode > aSpans[nMid].wHigh)
                nLow = nMid + 1;
            else
                return apRanges[aSpans[nMid].nRange];
        }
        return NULL;
    }

    // The glyph at index i of the range, null when it does not hold the
    // code. Never makes pixels.
    static pixelCharGraphy* holding(pixelGraphySet& set, uint16_t wCode) {
        if (wCode < set.m_nFirstCode || wCode > set.m_nLastCode || wCode - set.m_nFirstCode >= set.m_arrGraphy.GetSize())
            return NULL;
        return set.m_arrGraphy.GetBuffer() + (wCode - set.m_nFirstCode);
    }
    // The loaded range of this font whose glyph storage the range holds
    // now (its own, or one a program moved to it), null when none does.
    const pixelGraphySet* loadedHolder(const pixelGraphySet& set) const;
    // Makes the pixels of glyph i of the range when it is still a glyph
    // the font loaded (same size, no pixels yet).
    static void makePixels(pixelFontBits* pBits, pixelGraphySet& set, int i);
    static void mark(pixelGraphySet& set, pixelFontBits* pBits, int32_t nFirstGlyph, int32_t nGlyphs) {
        set.m_load.Clear();
        set.m_load.pBits = pBits;
        set.m_load.pAlive = &pBits->nAlive;
        set.m_load.nFirstGlyph = nFirstGlyph;
        set.m_load.nGlyphs = nGlyphs;
        set.m_load.pGlyphs = set.m_arrGraphy.GetBuffer();
        ++pBits->nAlive;
    }
};

bool pixelFontBits::reserve(int32_t nMore) {
    while (nCapacity - nGlyphs < nMore) {
        if (nCapacity > INT32_MAX / 4 || nMore > INT32_MAX / 2 - kCheckEvery)
            return false;
        int32_t nNew = nCapacity < 1024 ? 1024 : nCapacity * 2;
        if (nNew < nGlyphs + nMore)
            nNew = (nGlyphs + nMore + kCheckEvery - 1) / kCheckEvery * kCheckEvery;
        uint8_t* pClass = aClass ? static_cast<uint8_t*>(realloc(aClass, static_cast<size_t>(nNew))) : NULL;
        if (aClass && !pClass)
            return false;
        if (pClass)
            aClass = pClass;
        uint16_t* pSize = aSize ? static_cast<uint16_t*>(realloc(aSize, static_cast<size_t>(nNew) * 2)) : NULL;
        if (aSize && !pSize)
            return false;
        if (pSize)
            aSize = pSize;
        uint32_t* pCheck =
            static_cast<uint32_t*>(realloc(aCheck, static_cast<size_t>(nNew / kCheckEvery) * sizeof(uint32_t)));
        if (!pCheck)
            return false;
        aCheck = pCheck;
        nCapacity = nNew;
    }
    return true;
}

bool pixelFontBits::addGlyph(unsigned int nWidth, unsigned int nHeight, size_t nOffset) {
    if (!reserve(1) || nOffset > UINT32_MAX)
        return false;
    if (nGlyphs % kCheckEvery == 0)
        aCheck[nGlyphs / kCheckEvery] = static_cast<uint32_t>(nOffset);
    uint16_t wSize = static_cast<uint16_t>(nWidth << 8 | nHeight);
    if (aClass != NULL) {
        uint32_t* pSlot = classSlot(wSize);
        if (*pSlot == 0 && nClasses < 256) {
            aClassSize[nClasses] = wSize;
            *pSlot = static_cast<uint32_t>(wSize) << 16 | static_cast<uint32_t>(++nClasses);
        }
        if (*pSlot != 0) {
            aClass[nGlyphs++] = static_cast<uint8_t>((*pSlot & 0xFFFF) - 1);
            return true;
        }
        // A 257th size: every glyph keeps its size from now on.
        uint16_t* pSize = static_cast<uint16_t*>(malloc(static_cast<size_t>(nCapacity) * 2));
        if (!pSize)
            return false;
        for (int32_t k = 0; k < nGlyphs; ++k)
            pSize[k] = aClassSize[aClass[k]];
        free(aClass);
        aClass = NULL;
        aSize = pSize;
    }
    aSize[nGlyphs++] = wSize;
    return true;
}

void pixelFontBits::finishLoading() {
    if (nBytes == 0) {
        free(pBytes);
        pBytes = NULL;
    } else if (void* p = realloc(pBytes, nBytes)) {
        pBytes = static_cast<unsigned char*>(p);
    }
    size_t nClassBytes = static_cast<size_t>(nGlyphs > 0 ? nGlyphs : 1);
    if (aClass != NULL) {
        nClassBits = nClasses <= 1 ? 0 : nClasses <= 2 ? 1 : nClasses <= 4 ? 2 : nClasses <= 16 ? 4 : 8;
        if (nClassBits < 8) {
            // In place: glyph k's bits land in byte k x bits / 8, never
            // after k, so no class is overwritten before it is read.
            const int nShift = nClassBits == 4 ? 2 : nClassBits == 2 ? 1 : 0;
            size_t k = 0;
            if (nClassBits == 1) {
                // Eight 0/1 bytes to one byte at a time: the multiply
                // gathers byte i's low bit into bit 56 + i.
                for (; k + 8 <= static_cast<size_t>(nGlyphs); k += 8) {
                    uint64_t x = 0;
                    for (int i = 0; i < 8; ++i)
                        x |= static_cast<uint64_t>(aClass[k + static_cast<size_t>(i)]) << (8 * i);
                    aClass[k / 8] = static_cast<uint8_t>((x * UINT64_C(0x0102040810204080)) >> 56);
                }
            }
            for (; nClassBits > 0 && k < static_cast<size_t>(nGlyphs); ++k) {
                unsigned int nClass = aClass[k];
                size_t nBit = k << nShift;
                if (nBit % 8 == 0)
                    aClass[nBit / 8] = static_cast<uint8_t>(nClass);
                else
                    aClass[nBit / 8] = static_cast<uint8_t>(aClass[nBit / 8] | nClass << (nBit % 8));
            }
            size_t nPacked = (static_cast<size_t>(nGlyphs) * static_cast<size_t>(nClassBits) + 7) / 8;
            nClassBytes = nPacked > 0 ? nPacked : 1;
        }
    }
    if (nGlyphs < nCapacity) {
        size_t nKeep = static_cast<size_t>(nGlyphs > 0 ? nGlyphs : 1);
        if (aClass)
            if (void* p = realloc(aClass, nClassBytes))
                aClass = static_cast<uint8_t*>(p);
        if (aSize)
            if (void* p = realloc(aSize, nKeep * 2))
                aSize = static_cast<uint16_t*>(p);
        size_t nChecks = (nKeep + kCheckEvery - 1) / kCheckEvery;
        if (void* p = realloc(aCheck, nChecks * sizeof(uint32_t)))
            aCheck = static_cast<uint32_t*>(p);
    }
}

bool pixelFontBits::buildIndex(chObjList_dynamic<pixelGraphySet, 16>& list) {
    nRanges = list.size();
    apRanges = static_cast<pixelGraphySet**>(malloc(static_cast<size_t>(nRanges > 0 ? nRanges : 1) * sizeof(pixelGraphySet*)));
    if (!apRanges) {
        nRanges = 0;
        return false;
    }
    // Every loaded range knows its entry, which it clears when it goes.
    int32_t nRange = 0;
    for (auto it = list.begin(); it != list.end(); ++it, ++nRange) {
        apRanges[nRange] = &*it;
        it->m_load.ppSlot = &apRanges[nRange];
    }
    aSpans = static_cast<span*>(malloc(static_cast<size_t>(nRanges > 0 ? nRanges : 1) * sizeof(span)));
    if (!aSpans)
        return false;
    // A font built from a code list has ascending, disjoint ranges: one
    // span each. Any other order takes a pass over the codes.
    bool bOrdered = true;
    int32_t nLastHigh = -1;
    nRange = 0;
    for (auto it = list.begin(); it != list.end(); ++it, ++nRange) {
        pixelGraphySet& set = *it;
        int nCount = set.m_arrGraphy.GetSize();
        if (nCount < 1)
            continue;
        if (set.m_nFirstCode <= nLastHigh)
            bOrdered = false;
        nLastHigh = set.m_nFirstCode + nCount - 1;
        if (bOrdered)
            aSpans[nSpans++] = span{static_cast<uint16_t>(set.m_nFirstCode), static_cast<uint16_t>(nLastHigh), nRange};
    }
    if (bOrdered)
        return true;
    int32_t* aOwner = static_cast<int32_t*>(malloc(0x10000 * sizeof(int32_t)));
    if (!aOwner)
        return false;
    for (int32_t c = 0; c < 0x10000; ++c)
        aOwner[c] = -1;
    // Later ranges first, so the earliest holder of a code is left.
    for (int32_t k = nRanges - 1; k >= 0; --k) {
        pixelGraphySet& set = *apRanges[k];
        for (int32_t c = set.m_nFirstCode; c < set.m_nFirstCode + set.m_arrGraphy.GetSize() && c < 0x10000; ++c)
            aOwner[c] = k;
    }
    nSpans = 0;
    int32_t nNeed = 0;
    for (int32_t c = 0; c < 0x10000; ++c)
        if (aOwner[c] >= 0 && (c == 0 || aOwner[c - 1] != aOwner[c]))
            ++nNeed;
    span* aMore = static_cast<span*>(realloc(aSpans, static_cast<size_t>(nNeed > 0 ? nNeed : 1) * sizeof(span)));
    if (!aMore) {
        free(aOwner);
        return false;
    }
    aSpans = aMore;
    for (int32_t c = 0; c < 0x10000; ++c) {
        if (aOwner[c] < 0)
            continue;
        if (c > 0 && aOwner[c - 1] == aOwner[c])
            aSpans[nSpans - 1].wHigh = static_cast<uint16_t>(c);
        else
            aSpans[nSpans++] = span{static_cast<uint16_t>(c), static_cast<uint16_t>(c), aOwner[c]};
    }
    free(aOwner);
    return true;
}

const pixelGraphySet* pixelFontBits::loadedHolder(const pixelGraphySet& set) const {
    const pixelCharGraphy* pGlyphs = set.m_arrGraphy.GetBuffer();
    if (set.m_load.pBits == this && set.m_load.pGlyphs == pGlyphs)
        return &set;
    // Storage swapped or moved between ranges by a program (CutFromObject)
    // carries its glyphs with it: their bitmaps are the storage's, not the
    // range's. Storage this font did not load (regrown, another font's)
    // gets none, rather than a wrong one.
    for (int32_t k = 0; k < nRanges; ++k)
        if (apRanges != NULL && apRanges[k] != NULL && apRanges[k]->m_load.pGlyphs == pGlyphs)
            return apRanges[k];
    return NULL;
}

void pixelFontBits::makePixels(pixelFontBits* pBits, pixelGraphySet& set, int i) {
    pixelCharGraphy& g = set.m_arrGraphy.GetBuffer()[i];
    if (pixelsOf(g) != NULL || pBits == NULL)
        return;
    const pixelGraphySet* pLoaded = pBits->loadedHolder(set);
    if (pLoaded == NULL || i >= pLoaded->m_load.nGlyphs)
        return;
    int32_t k = pLoaded->m_load.nFirstGlyph + i;
    uint16_t wSize = pBits->sizeOf(k);
    unsigned int nWidth = wSize >> 8, nHeight = wSize & 0xFF;
    if (g.m_size != chSize(static_cast<int>(nWidth), static_cast<int>(nHeight)) || nWidth * nHeight == 0)
        return;
    std::lock_guard<kivInternal::forkSafeMutex<pixelsTag>> guard(s_pixelLock);
    if (__atomic_load_n(&g.m_pBufferData, __ATOMIC_RELAXED) != NULL)
        return;
    size_t nOffset = pBits->offsetOf(k);
    // Checked when the font was loaded; never read past the bitmaps.
    if (nOffset > pBits->nBytes || bitmapBytes(nWidth, nHeight) > pBits->nBytes - nOffset)
        return;
    fbPixel* p = static_cast<fbPixel*>(malloc(static_cast<size_t>(nWidth * nHeight) * sizeof(fbPixel)));
    if (p == NULL)
        return;
    // In the colours the glyph had at the load (a fresh glyph's), as if
    // made then: a colour a program sets later must not reach pixels made
    // later, or what is drawn would depend on which glyphs were used first.
    expandBits(p, pBits->pBytes + nOffset, nWidth * nHeight, 0x0000, 0xFFFF);
    __atomic_store_n(&g.m_pBufferData, p, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// pixelCharGraphy

bool pixelCharGraphy::LoadFromFile(bitMemoryFile& file) {
    const unsigned char* pHead = file.Read(2);
    if (pHead == NULL)
        return false;
    int nWidth = pHead[0], nHeight = pHead[1];
    const unsigned char* pBits = file.Read(bitmapBytes(nWidth, nHeight));
    if (pBits == NULL)
        return false;
    DestroyMemDC();
    if (!CreateMemDC(chSize(nWidth, nHeight)))
        return false;
    if (m_pBufferData != NULL)
        expandBits(m_pBufferData, pBits, static_cast<unsigned int>(nWidth * nHeight), m_clrBackground, m_clrForeground);
    return true;
}

// ---------------------------------------------------------------------------
// pixelGraphySet

bool pixelGraphySet::LoadFromFile(bitMemoryFile& file) {
    // Read from another file: no longer the range its font loaded.
    m_load.Clear();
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
    pixelCharGraphy* p = pixelFontBits::holding(*this, wCode);
    if (p != NULL)
        pixelFontBits::makePixels(m_load.pBits, *this, static_cast<int>(p - m_arrGraphy.GetBuffer()));
    return p;
}

// ---------------------------------------------------------------------------
// pixelFont

namespace {

// The whole file in one buffer of the C allocator (null when it cannot be
// read or is empty).
unsigned char* readFontFile(const char* lpszFile, size_t& nSize) {
    nSize = 0;
    KIV_FileHelper::chFileStdio file;
    if (lpszFile == NULL || !file.Open(lpszFile, KIV_FileHelper::chFileStdio::modeRead))
        return NULL;
    int nFileSize = file.GetSize();
    if (nFileSize > 0) {
        unsigned char* p = static_cast<unsigned char*>(malloc(static_cast<size_t>(nFileSize)));
        if (p == NULL)
            return NULL;
        int nRead = file.Read(p, 1, nFileSize);
        if (nRead > 0) {
            nSize = static_cast<size_t>(nRead);
            return p;
        }
        free(p);
        return NULL;
    }
    if (nFileSize == 0)
        return NULL;
    // Not a regular file: read until it ends.
    file.Close();
    KIV_FileHelper::chFileBytes bytes;
    if (!kivDumpBinFile(lpszFile, bytes) || bytes.GetSize() < 1)
        return NULL;
    unsigned char* p = static_cast<unsigned char*>(malloc(static_cast<size_t>(bytes.GetSize())));
    if (p == NULL)
        return NULL;
    memcpy(p, bytes.GetBuffer(), static_cast<size_t>(bytes.GetSize()));
    nSize = static_cast<size_t>(bytes.GetSize());
    return p;
}

} // namespace

pixelFont::pixelFont() : m_nLineHeight(0), m_pBits(NULL) {}

pixelFont::~pixelFont() {
    // The ranges first: a loaded range counts itself out in m_pBits.
    m_listGraphySet.clear();
    FreeLoaded();
}

void pixelFont::FreeLoaded() {
    delete m_pBits;
    m_pBits = NULL;
}

bool pixelFont::LoadFontFromFile(const char* lpszFile) {
    size_t nData = 0;
    unsigned char* pData = readFontFile(lpszFile, nData);
    pixelFontBits* pBits = pData ? new (std::nothrow) pixelFontBits : NULL;
    if (pBits != NULL) {
        memset(pBits->aClassOf, 0, sizeof(pBits->aClassOf));
        pBits->aClass = static_cast<uint8_t*>(malloc(1));
    }
    if (pBits == NULL || pBits->aClass == NULL) {
        delete pBits;
        free(pData);
        kivTrace(2, "Can't open font file : %s", lpszFile ? lpszFile : "");
        return false;
    }
    m_listGraphySet.clear();
    FreeLoaded();
    m_pBits = pBits;
    pBits->pBytes = pData;
    // Room for as many glyphs as the file could hold (two bytes each) at
    // once: a large reservation is mapped memory of which only what is used
    // is ever touched, and finishLoading gives the rest back, where growing
    // step by step would leave the smaller steps in the heap.
    pBits->reserve(static_cast<int32_t>(nData / 2 + 1));

    // Range records until one fails. Bitmaps move down over the heads in
    // the same buffer (nWrite never passes nRead), so they end up end to end.
    size_t nRead = 0, nWrite = 0;
    for (;;) {
        if (nData - nRead < 4)
            break;
        pixelGraphySet* pSet = m_listGraphySet.alloc_insert(m_listGraphySet.end());
        if (pSet == NULL)
            break;
        const unsigned char* pHead = pData + nRead;
        nRead += 4;
        pSet->m_nFirstCode = (pHead[0] << 8) | pHead[1];
        pSet->m_nLastCode = (pHead[2] << 8) | pHead[3];
        int nSize = pSet->m_nLastCode - pSet->m_nFirstCode + 1;
        if (nSize <= 0) {
            kivCHECK_TEXT(kSource, false, "nSize > 0");
            pixelFontBits::mark(*pSet, pBits, pBits->nGlyphs, 0);
            continue;
        }
        const int32_t nFirstGlyph = pBits->nGlyphs;
        const size_t nWriteStart = nWrite;
        bool bWhole = static_cast<size_t>(nSize) * 2 <= nData - nRead && pBits->reserve(nSize) &&
                      pSet->m_arrGraphy.SetArraySize(nSize);
        pixelCharGraphy* pGlyphs = pSet->m_arrGraphy.GetBuffer();
        for (int i = 0; bWhole && i < nSize; ++i) {
            if (nData - nRead < 2) {
                bWhole = false;
                break;
            }
            unsigned int nWidth = pData[nRead], nHeight = pData[nRead + 1];
            size_t nBytes = bitmapBytes(nWidth, nHeight);
            nRead += 2;
            if (nData - nRead < nBytes) {
                bWhole = false;
                break;
            }
            // Room is reserved and the file is under 2 GiB: a size already
            // seen needs only its class byte (and every 64th a checkpoint).
            uint32_t nClass = *pBits->classSlot(static_cast<uint16_t>(nWidth << 8 | nHeight)) & 0xFFFF;
            uint8_t* aClass = pBits->aClass;
            int32_t k = pBits->nGlyphs;
            if (aClass != NULL && nClass != 0) {
                if (k % pixelFontBits::kCheckEvery == 0)
                    pBits->aCheck[k / pixelFontBits::kCheckEvery] = static_cast<uint32_t>(nWrite);
                aClass[k] = static_cast<uint8_t>(nClass - 1);
                pBits->nGlyphs = k + 1;
            } else if (!pBits->addGlyph(nWidth, nHeight, nWrite)) {
                bWhole = false;
                break;
            }
            // Down by at least six bytes: words copied forward never
            // overwrite bytes not yet read.
            size_t j = 0;
            for (; j + 8 <= nBytes; j += 8)
                memcpy(pData + nWrite + j, pData + nRead + j, 8);
            for (; j < nBytes; ++j)
                pData[nWrite + j] = pData[nRead + j];
            nRead += nBytes;
            nWrite += nBytes;
            pGlyphs[i].m_size = chSize(static_cast<int>(nWidth), static_cast<int>(nHeight));
            pGlyphs[i].m_rcClip = chRect(0, 0, static_cast<int>(nWidth), static_cast<int>(nHeight));
        }
        if (!bWhole) {
            pBits->dropGlyphs(nFirstGlyph);
            nWrite = nWriteStart;
            m_listGraphySet.erase(m_listGraphySet.end() - 1);
            break;
        }
        pixelFontBits::mark(*pSet, pBits, nFirstGlyph, nSize);
    }
    pBits->nBytes = nWrite;
    pBits->finishLoading();
    if (!pBits->buildIndex(m_listGraphySet)) {
        // Without memory for the index, lookups walk the ranges.
        free(pBits->aSpans);
        pBits->aSpans = NULL;
    }

    pixelCharGraphy* pQuestion = FindGlyph(0x003F, false);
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

pixelCharGraphy* pixelFont::FindGlyph(uint16_t wCode, bool bPixels) {
    pixelGraphySet* pSet = NULL;
    pixelCharGraphy* p = NULL;
    if (m_pBits != NULL && m_pBits->trusted(m_listGraphySet)) {
        // The list holds exactly the ranges as loaded: the index names
        // the first that held the code, read as it is now.
        pSet = m_pBits->indexed(wCode);
        if (pSet == NULL)
            return NULL;
        p = pixelFontBits::holding(*pSet, wCode);
    }
    if (p == NULL) {
        for (auto it = m_listGraphySet.begin(); it != m_listGraphySet.end(); ++it) {
            p = pixelFontBits::holding(*it, wCode);
            if (p != NULL) {
                pSet = &*it;
                break;
            }
        }
    }
    if (p != NULL && bPixels)
        pixelFontBits::makePixels(m_pBits, *pSet, static_cast<int>(p - pSet->m_arrGraphy.GetBuffer()));
    return p;
}

pixelCharGraphy* pixelFont::CharGlyph(uint16_t wWord, bool bPixels) {
    pixelCharGraphy* p = FindGlyph(wWord, bPixels);
    if (p != NULL)
        return p;
    // '?' stands in for what is missing; when '?' itself is missing there
    // is nothing to give (never a second lookup of the same code).
    if (!kivCHECK(kSource, wWord != 0x003F))
        return NULL;
    p = FindGlyph(0x003F, bPixels);
    if (p == NULL)
        kivCHECK_TEXT(kSource, false, "wWord != 0x003F");
    return p;
}

pixelCharGraphy* pixelFont::GetCharGraphy(uint16_t wWord) { return CharGlyph(wWord, true); }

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
        pixelCharGraphy* pGlyph = CharGlyph(glyphCode(nCode), false);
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
        pixelCharGraphy* pGlyph = CharGlyph(glyphCode(nCode), false);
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
