// MD5 (RFC 1321) and AES (FIPS-197), with the library's wrappers around
// them: the digest object and file digest, and array decryption in ECB.
//
// AES runs on 32-bit lookup tables (each entry one column of SubBytes
// followed by MixColumns) generated at first use from the field polynomial
// x^8 + x^4 + x^3 + x + 1 and the affine constant 0x63. Table lookups depend
// on the data, so this is not hardened against cache-timing observers on
// the same machine; the phone's use (decrypting files it was given) does
// not expose it to one.
#include "checksum.h"

#include <cstring>
#include <mutex>

#include "kivBase.h"
#include "kivFile.h"

using namespace KIV_StringHelper;

static const char* const kSource = "crypt";

namespace {

inline uint32_t loadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint32_t loadBE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}
inline void storeBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t rotl32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t rotr32(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// Wipes key material in a way the optimiser cannot drop.
void secureZero(void* p, size_t n) {
    volatile uint8_t* q = static_cast<volatile uint8_t*>(p);
    while (n--)
        *q++ = 0;
}

} // namespace

// ---------------------------------------------------------------------------
// MD5

md5CheckSum::md5CheckSum() { reset(); }

void md5CheckSum::reset() {
    memset(m_aBlock, 0, sizeof(m_aBlock));
    m_nBlockBytes = 0;
    m_nTotalBytes = 0;
    m_nTotalBytesHigh = 0;
    // RFC 1321, 3.3
    m_aState[0] = 0x67452301;
    m_aState[1] = 0xefcdab89;
    m_aState[2] = 0x98badcfe;
    m_aState[3] = 0x10325476;
    m_bDataFinished = false;
}

// RFC 1321, 3.4: four rounds of sixteen steps; the additive constants are
// the integer parts of 2^32 * abs(sin(i)), i = 1..64.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    do {                                 \
        (a) += f((b), (c), (d)) + (x) + (t); \
        (a) = rotl32((a), (s)) + (b);    \
    } while (0)

void md5CheckSum::transform(const uint8_t* pBlock) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = loadLE32(pBlock + 4 * i);
    uint32_t a = m_aState[0], b = m_aState[1], c = m_aState[2], d = m_aState[3];

    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    m_aState[0] += a;
    m_aState[1] += b;
    m_aState[2] += c;
    m_aState[3] += d;
}

void md5CheckSum::addData(const void* pData, int nBytes) {
    if (!kivCHECK(kSource, !m_bDataFinished))
        return; // the digest is final; adding would silently change nothing anyway
    if (pData == NULL || nBytes <= 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    uint32_t n = static_cast<uint32_t>(nBytes);
    uint32_t nOld = m_nTotalBytes;
    m_nTotalBytes += n;
    if (m_nTotalBytes < nOld)
        ++m_nTotalBytesHigh;

    if (m_nBlockBytes > 0) {
        uint32_t nTake = 64 - m_nBlockBytes;
        if (nTake > n)
            nTake = n;
        memcpy(m_aBlock + m_nBlockBytes, p, nTake);
        m_nBlockBytes += nTake;
        p += nTake;
        n -= nTake;
        if (m_nBlockBytes < 64)
            return;
        transform(m_aBlock);
        m_nBlockBytes = 0;
    }
    for (; n >= 64; p += 64, n -= 64)
        transform(p);
    if (n > 0) {
        memcpy(m_aBlock, p, n);
        m_nBlockBytes = n;
    }
}

chStringA md5CheckSum::GetResult() {
    if (!m_bDataFinished) {
        // RFC 1321, 3.1 and 3.2: 0x80, zeros to 56 mod 64, the bit length
        // as 64 bits little-endian.
        uint64_t nBits = ((static_cast<uint64_t>(m_nTotalBytesHigh) << 32) | m_nTotalBytes) << 3;
        uint32_t nUsed = m_nBlockBytes;
        m_aBlock[nUsed++] = 0x80;
        if (nUsed > 56) {
            memset(m_aBlock + nUsed, 0, 64 - nUsed);
            transform(m_aBlock);
            nUsed = 0;
        }
        memset(m_aBlock + nUsed, 0, 56 - nUsed);
        for (int i = 0; i < 8; ++i)
            m_aBlock[56 + i] = static_cast<uint8_t>(nBits >> (8 * i));
        transform(m_aBlock);
        m_nBlockBytes = 0;
        m_bDataFinished = true;
    }
    // The digest is the state words' bytes, low byte first (RFC 1321, 3.5).
    static const char s_aHex[] = "0123456789abcdef";
    char szText[33];
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) {
            uint8_t b = static_cast<uint8_t>(m_aState[w] >> (8 * i));
            szText[8 * w + 2 * i] = s_aHex[b >> 4];
            szText[8 * w + 2 * i + 1] = s_aHex[b & 15];
        }
    szText[32] = 0;
    return chStringA(szText, 32);
}

chStringA md5GetFileCheckSum(const char* lpszPath) {
    KIV_FileHelper::chFileStdio file;
    if (lpszPath == NULL || !file.Open(lpszPath, KIV_FileHelper::chFileStdio::modeRead))
        return chStringA();
    md5CheckSum digest;
    uint8_t aBuffer[4096];
    for (;;) {
        int n = file.Read(aBuffer, 1, static_cast<int>(sizeof(aBuffer)));
        if (n > 0)
            digest.addData(aBuffer, n);
        if (n < static_cast<int>(sizeof(aBuffer))) {
            // A short read is the end or a read error; a digest of part of
            // the file must not pass for the file's.
            if (!file.IsEOF()) {
                kivTrace(2, "md5GetFileCheckSum: read error in %s", lpszPath);
                return chStringA();
            }
            break;
        }
    }
    return digest.GetResult();
}

// ---------------------------------------------------------------------------
// AES tables

namespace {

struct aesTables {
    uint8_t sbox[256];
    uint8_t inv_sbox[256];
    uint32_t te[4][256]; // SubBytes + MixColumns, one column each, rotated per row
    uint32_t td[4][256]; // InvSubBytes + InvMixColumns
    uint32_t rcon[10];
};

aesTables s_tabs;
std::once_flag s_tabsOnce;

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (0x11b).
uint8_t gfMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return r;
}

void buildTables() {
    // Powers and logarithms of the generator 3 give the inverses.
    uint8_t aPow[256], aLog[256];
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        aPow[i] = x;
        aLog[x] = static_cast<uint8_t>(i);
        x = static_cast<uint8_t>(x ^ gfMul(x, 2));
    }
    aPow[255] = aPow[0];
    aLog[0] = 0;
    for (int i = 0; i < 256; ++i) {
        uint8_t inv = i == 0 ? 0 : aPow[255 - aLog[i]];
        // FIPS-197 5.1.1: the affine transformation with the constant 0x63.
        uint8_t s = inv;
        uint8_t r = inv;
        for (int k = 0; k < 4; ++k) {
            r = static_cast<uint8_t>((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        s_tabs.sbox[i] = s;
        s_tabs.inv_sbox[s] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 256; ++i) {
        uint8_t s = s_tabs.sbox[i];
        uint32_t e = static_cast<uint32_t>(gfMul(s, 2)) << 24 | static_cast<uint32_t>(s) << 16 |
                     static_cast<uint32_t>(s) << 8 | gfMul(s, 3);
        uint8_t v = s_tabs.inv_sbox[i];
        uint32_t d = static_cast<uint32_t>(gfMul(v, 14)) << 24 | static_cast<uint32_t>(gfMul(v, 9)) << 16 |
                     static_cast<uint32_t>(gfMul(v, 13)) << 8 | gfMul(v, 11);
        for (int r = 0; r < 4; ++r) {
            s_tabs.te[r][i] = r == 0 ? e : rotr32(e, 8 * r);
            s_tabs.td[r][i] = r == 0 ? d : rotr32(d, 8 * r);
        }
    }
    uint8_t rc = 1;
    for (int i = 0; i < 10; ++i) {
        s_tabs.rcon[i] = static_cast<uint32_t>(rc) << 24;
        rc = gfMul(rc, 2);
    }
}

inline uint32_t subWord(uint32_t w) {
    const uint8_t* s = s_tabs.sbox;
    return static_cast<uint32_t>(s[w >> 24]) << 24 | static_cast<uint32_t>(s[(w >> 16) & 0xff]) << 16 |
           static_cast<uint32_t>(s[(w >> 8) & 0xff]) << 8 | s[w & 0xff];
}

// InvMixColumns of one word: td undoes SubBytes too, so apply sbox first.
inline uint32_t invMixWord(uint32_t w) {
    const uint8_t* s = s_tabs.sbox;
    return s_tabs.td[0][s[w >> 24]] ^ s_tabs.td[1][s[(w >> 16) & 0xff]] ^ s_tabs.td[2][s[(w >> 8) & 0xff]] ^
           s_tabs.td[3][s[w & 0xff]];
}

} // namespace

extern "C" {

void gen_tabs(void) { std::call_once(s_tabsOnce, buildTables); }

int aes_set_key(aes_ctx* ctx, const uint8_t* in_key, unsigned int key_len) {
    if (ctx == NULL || in_key == NULL || (key_len != 16 && key_len != 24 && key_len != 32))
        return -1;
    gen_tabs();
    // FIPS-197 5.2
    const int nk = static_cast<int>(key_len / 4);
    const int nr = nk + 6;
    const int nWords = 4 * (nr + 1);
    uint32_t* w = ctx->key_enc;
    for (int i = 0; i < nk; ++i)
        w[i] = loadBE32(in_key + 4 * i);
    for (int i = nk; i < nWords; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0)
            t = subWord(rotl32(t, 8)) ^ s_tabs.rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = subWord(t);
        w[i] = w[i - nk] ^ t;
    }
    // FIPS-197 5.3.5, the equivalent inverse cipher: round keys in reverse
    // order, InvMixColumns applied to all but the first and the last.
    uint32_t* dk = ctx->key_dec;
    for (int r = 0; r <= nr; ++r)
        for (int c = 0; c < 4; ++c) {
            uint32_t k = w[4 * (nr - r) + c];
            dk[4 * r + c] = (r == 0 || r == nr) ? k : invMixWord(k);
        }
    for (int i = nWords; i < 60; ++i)
        w[i] = dk[i] = 0;
    ctx->key_length = key_len;
    ctx->rounds = static_cast<uint32_t>(nr);
    return 0;
}

void aes_encrypt(const aes_ctx* ctx, uint8_t* out, const uint8_t* in) {
    const uint32_t* rk = ctx->key_enc;
    const uint32_t(*te)[256] = s_tabs.te;
    const uint8_t* sb = s_tabs.sbox;
    uint32_t s0 = loadBE32(in) ^ rk[0], s1 = loadBE32(in + 4) ^ rk[1];
    uint32_t s2 = loadBE32(in + 8) ^ rk[2], s3 = loadBE32(in + 12) ^ rk[3];
    int nr = static_cast<int>(ctx->rounds);
    if (nr != 10 && nr != 12 && nr != 14)
        nr = 10; // a context never set: stay inside the schedule
    for (int r = 1; r < nr; ++r) {
        rk += 4;
        uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xff] ^ te[2][(s2 >> 8) & 0xff] ^ te[3][s3 & 0xff] ^ rk[0];
        uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xff] ^ te[2][(s3 >> 8) & 0xff] ^ te[3][s0 & 0xff] ^ rk[1];
        uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xff] ^ te[2][(s0 >> 8) & 0xff] ^ te[3][s1 & 0xff] ^ rk[2];
        uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xff] ^ te[2][(s1 >> 8) & 0xff] ^ te[3][s2 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
#define AES_LAST(a, b, c, d)                                                                                   \
    (static_cast<uint32_t>(sb[(a) >> 24]) << 24 | static_cast<uint32_t>(sb[((b) >> 16) & 0xff]) << 16 |    \
     static_cast<uint32_t>(sb[((c) >> 8) & 0xff]) << 8 | static_cast<uint32_t>(sb[(d) & 0xff]))
    storeBE32(out, AES_LAST(s0, s1, s2, s3) ^ rk[0]);
    storeBE32(out + 4, AES_LAST(s1, s2, s3, s0) ^ rk[1]);
    storeBE32(out + 8, AES_LAST(s2, s3, s0, s1) ^ rk[2]);
    storeBE32(out + 12, AES_LAST(s3, s0, s1, s2) ^ rk[3]);
}

void aes_decrypt(const aes_ctx* ctx, uint8_t* out, const uint8_t* in) {
    const uint32_t* rk = ctx->key_dec;
    const uint32_t(*td)[256] = s_tabs.td;
    const uint8_t* sb = s_tabs.inv_sbox;
    uint32_t s0 = loadBE32(in) ^ rk[0], s1 = loadBE32(in + 4) ^ rk[1];
    uint32_t s2 = loadBE32(in + 8) ^ rk[2], s3 = loadBE32(in + 12) ^ rk[3];
    int nr = static_cast<int>(ctx->rounds);
    if (nr != 10 && nr != 12 && nr != 14)
        nr = 10;
    for (int r = 1; r < nr; ++r) {
        rk += 4;
        uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xff] ^ td[2][(s2 >> 8) & 0xff] ^ td[3][s1 & 0xff] ^ rk[0];
        uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xff] ^ td[2][(s3 >> 8) & 0xff] ^ td[3][s2 & 0xff] ^ rk[1];
        uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xff] ^ td[2][(s0 >> 8) & 0xff] ^ td[3][s3 & 0xff] ^ rk[2];
        uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xff] ^ td[2][(s1 >> 8) & 0xff] ^ td[3][s0 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    storeBE32(out, AES_LAST(s0, s3, s2, s1) ^ rk[0]);
    storeBE32(out + 4, AES_LAST(s1, s0, s3, s2) ^ rk[1]);
    storeBE32(out + 8, AES_LAST(s2, s1, s0, s3) ^ rk[2]);
    storeBE32(out + 12, AES_LAST(s3, s2, s1, s0) ^ rk[3]);
#undef AES_LAST
}

} // extern "C"

// ---------------------------------------------------------------------------
// aesCrypt

aesCrypt::aesCrypt(const unsigned char* pKey16) {
    memset(&m_ctx, 0, sizeof(m_ctx));
    gen_tabs();
    if (pKey16 != NULL)
        aes_set_key(&m_ctx, pKey16, 16);
}

aesCrypt::~aesCrypt() { secureZero(&m_ctx, sizeof(m_ctx)); }

void aesCrypt::decrypt(KIV_ArrayHelper::chObjArray<unsigned char, false, 256>& data) {
    int nSize = data.GetSize();
    if (nSize <= 0)
        return;
    int64_t nPadded = (static_cast<int64_t>(nSize) + 15) / 16 * 16;
    if (nPadded > INT32_MAX || !data.SetArraySize(static_cast<int>(nPadded)))
        return; // cannot grow: leave the data as it was rather than half done
    unsigned char* p = data.GetBuffer();
    memset(p + nSize, 0x20, static_cast<size_t>(nPadded - nSize));
    for (int64_t i = 0; i < nPadded; i += 16)
        aes_decrypt(&m_ctx, p + i, p + i);
}
