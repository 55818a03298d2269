// Code page tables (the phone's GB2312 table) and the conversions over them.
//
// Table file, all numbers big-endian (written by tools/gen_codepage.cpp):
//   0  4  magic "KVCP"
//   4  2  format version, 1
//   6  1  first lead byte     7  1  last lead byte
//   8  1  first trail byte    9  1  last trail byte
//  10  2  number of mapped pairs
//  12  4  CRC-32 (IEEE 802.3) of the entries
//  16  2 * leads * trails entries, lead-major: the 16-bit unit of each pair,
//        0 where the pair has none
// The byte ranges lie within 0xA1..0xFE. Anything else (another size or
// version, a bad range, count or checksum, an entry below 0x80 or in the
// surrogate range) is refused as a whole.
#include "kivText.h"
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using KIV_StringHelper::chReferenceStringT;

static const char* const kSource = "codepage";

namespace {

const int kHeaderSize = 16;
const unsigned kPairFirst = 0xA1, kPairLast = 0xFE; // EUC byte range
const int kMaxFileSize = kHeaderSize + 2 * 94 * 94;

unsigned get16(const uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }
uint32_t get32(const uint8_t* p) { return (uint32_t(get16(p)) << 16) | get16(p + 2); }

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool isPairByte(unsigned b) { return b >= kPairFirst && b <= kPairLast; }

// Reads a whole file of at most nMax bytes into a fresh block; the size in
// *pnSize. Null when it cannot be read or is larger than nMax.
uint8_t* readSmallFile(const char* lpszHost, int nMax, int* pnSize, const char** ppReason) {
    int fd;
    do
        fd = open(lpszHost, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *ppReason = "cannot open";
        return NULL;
    }
    uint8_t* pData = static_cast<uint8_t*>(dynamicAlloc::realloc(NULL, nMax + 1));
    int nSize = 0;
    bool bOk = pData != NULL;
    *ppReason = bOk ? "cannot read" : "out of memory";
    // One byte more than allowed is read, so an oversized file is seen.
    while (bOk && nSize <= nMax) {
        ssize_t n = read(fd, pData + nSize, static_cast<size_t>(nMax + 1 - nSize));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            bOk = false;
        if (n <= 0)
            break;
        nSize += static_cast<int>(n);
    }
    close(fd);
    if (bOk && nSize > nMax) {
        *ppReason = "too large";
        bOk = false;
    }
    if (!bOk) {
        dynamicAlloc::free(pData);
        return NULL;
    }
    *pnSize = nSize;
    return pData;
}

// Why the file cannot be a table, or null when its header, size and
// checksum are right. Reads only the nSize bytes at pFile.
const char* CheckHeader(const uint8_t* h, int nSize) {
    if (nSize < kHeaderSize || memcmp(h, "KVCP", 4) != 0)
        return "not a code page file";
    if (get16(h + 4) != 1)
        return "unknown version";
    if (!isPairByte(h[6]) || !isPairByte(h[7]) || h[6] > h[7] || !isPairByte(h[8]) || !isPairByte(h[9]) ||
        h[8] > h[9])
        return "bad byte range";
    int nEntries = (h[7] - h[6] + 1) * (h[9] - h[8] + 1);
    if (nSize != kHeaderSize + 2 * nEntries)
        return "truncated or oversized";
    if (crc32(h + kHeaderSize, size_t(nSize - kHeaderSize)) != get32(h + 12))
        return "checksum mismatch";
    return NULL;
}

} // namespace

chCodePage::chCodePage()
    : m_pToWide(NULL), m_pToMBCS(NULL), m_nMapped(0), m_nLeadFirst(0), m_nLeadLast(0), m_nTrailFirst(0),
      m_nTrailLast(0) {}

chCodePage::~chCodePage() { Unload(); }

void chCodePage::Unload() {
    dynamicAlloc::free(m_pToWide);
    dynamicAlloc::free(m_pToMBCS);
    m_pToWide = NULL;
    m_pToMBCS = NULL;
    m_nMapped = 0;
    m_nLeadFirst = m_nLeadLast = m_nTrailFirst = m_nTrailLast = 0;
}

bool chCodePage::IsLoaded() const { return m_pToWide != NULL; }

bool chCodePage::LoadCodePageFile(const char* lpszPhonePath) {
    Unload();
    if (!kivCHECK(kSource, lpszPhonePath != NULL))
        return false;

    char szHost[4096];
    const char* lpszReason = "path too long";
    uint8_t* pFile = NULL;
    int nSize = 0;
    if (kivHostPathBuf(lpszPhonePath, szHost, sizeof szHost))
        pFile = readSmallFile(szHost, kMaxFileSize, &nSize, &lpszReason);

    uint16_t* pToWide = NULL;
    uint32_t* pToMBCS = NULL;
    int nMapped = 0;
    if (pFile != NULL) {
        lpszReason = CheckHeader(pFile, nSize);
        const uint8_t* h = pFile;
        unsigned nTrails = 1;
        int nEntries = 0;
        if (lpszReason == NULL) {
            nTrails = h[9] - h[8] + 1u;
            nEntries = (nSize - kHeaderSize) / 2;
        }
        if (lpszReason == NULL) {
            pToWide = static_cast<uint16_t*>(dynamicAlloc::realloc(NULL, nEntries * 2));
            pToMBCS = static_cast<uint32_t*>(dynamicAlloc::realloc(NULL, nEntries * 4));
            if (pToWide == NULL || pToMBCS == NULL)
                lpszReason = "out of memory";
        }
        for (int i = 0; lpszReason == NULL && i < nEntries; ++i) {
            unsigned w = get16(h + kHeaderSize + 2 * i);
            pToWide[i] = uint16_t(w);
            if (w == 0)
                continue;
            if (w < 0x80 || (w >= 0xD800 && w <= 0xDFFF)) {
                lpszReason = "bad entry";
                break;
            }
            unsigned nPair = ((h[6] + i / nTrails) << 8) | (h[8] + i % nTrails);
            pToMBCS[nMapped++] = (uint32_t(w) << 16) | nPair;
        }
        if (lpszReason == NULL && nMapped != int(get16(h + 10)))
            lpszReason = "count mismatch";
        if (lpszReason == NULL) {
            // Entries were taken in pair order, so a unit that two pairs map
            // to converts back to the lower pair.
            std::stable_sort(pToMBCS, pToMBCS + nMapped,
                             [](uint32_t a, uint32_t b) { return (a >> 16) < (b >> 16); });
            m_nLeadFirst = h[6];
            m_nLeadLast = h[7];
            m_nTrailFirst = h[8];
            m_nTrailLast = h[9];
        }
        dynamicAlloc::free(pFile);
    }

    if (lpszReason != NULL) {
        dynamicAlloc::free(pToWide);
        dynamicAlloc::free(pToMBCS);
        kivTrace(2, "Code page %s refused: %s", lpszPhonePath, lpszReason);
        return false;
    }
    m_pToWide = pToWide;
    m_pToMBCS = pToMBCS;
    m_nMapped = nMapped;
    return true;
}

unsigned int chCodePage::PairToWide(unsigned int nLead, unsigned int nTrail) const {
    if (m_pToWide == NULL || nLead < m_nLeadFirst || nLead > m_nLeadLast || nTrail < m_nTrailFirst ||
        nTrail > m_nTrailLast)
        return 0;
    unsigned nTrails = m_nTrailLast - m_nTrailFirst + 1u;
    return m_pToWide[(nLead - m_nLeadFirst) * nTrails + (nTrail - m_nTrailFirst)];
}

unsigned int chCodePage::WideToPair(unsigned int nWide) const {
    if (m_pToMBCS == NULL || nWide == 0 || nWide > 0xFFFF)
        return 0;
    const uint32_t* pBegin = m_pToMBCS;
    const uint32_t* pEnd = pBegin + m_nMapped;
    const uint32_t* p =
        std::lower_bound(pBegin, pEnd, nWide, [](uint32_t e, unsigned int w) { return (e >> 16) < w; });
    if (p == pEnd || (*p >> 16) != nWide)
        return 0;
    return *p & 0xFFFFu;
}

chReferenceStringT<unsigned short> chCodePage::MBCS2W(const char* lpszText, int nBytes) const {
    if (lpszText == NULL)
        return chReferenceStringT<unsigned short>();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(lpszText);
    return kivInternal::convertCounted<unsigned short>(kSource, [&](auto emit) {
        int64_t nUnits = 0;
        for (int i = 0; (nBytes < 0 || i < nBytes) && s[i] != 0; ++nUnits) {
            unsigned b = s[i];
            if (b < 0x80) {
                emit(static_cast<unsigned short>(b));
                i += 1;
            } else if (isPairByte(b) && (nBytes < 0 || i + 1 < nBytes) && isPairByte(s[i + 1])) {
                unsigned w = PairToWide(b, s[i + 1]);
                emit(static_cast<unsigned short>(w ? w : kivREPLACEMENT_CHARACTER));
                i += 2;
            } else {
                emit(static_cast<unsigned short>(kivREPLACEMENT_CHARACTER));
                i += 1;
            }
        }
        return nUnits;
    });
}

chReferenceStringT<char> chCodePage::W2MBCS(const unsigned short* lpszText, int nCount) const {
    if (lpszText == NULL)
        return chReferenceStringT<char>();
    return kivInternal::convertCounted<char>(kSource, [&](auto emit) {
        int64_t nOut = 0;
        for (int i = 0; (nCount < 0 || i < nCount) && lpszText[i] != 0; ++i) {
            unsigned w = lpszText[i];
            if (w < 0x80) {
                emit(static_cast<char>(w));
                nOut += 1;
                continue;
            }
            if (w >= 0xD800 && w <= 0xDBFF && (nCount < 0 || i + 1 < nCount) && lpszText[i + 1] >= 0xDC00 &&
                lpszText[i + 1] <= 0xDFFF)
                ++i; // a pair stands for one character: one '?'
            unsigned nPair = WideToPair(w);
            if (nPair == 0) {
                emit('?');
                nOut += 1;
            } else {
                emit(static_cast<char>(nPair >> 8));
                emit(static_cast<char>(nPair & 0xFF));
                nOut += 2;
            }
        }
        return nOut;
    });
}
