// Checksums and ciphers: an incremental MD5 digest (RFC 1321) giving the
// usual 32-digit lower-case hex text, and AES (FIPS-197) block decryption of
// byte arrays in place. No key lives in the library: callers pass their own.
#pragma once

#include <cstdint>

#include "_chArray.h"
#include "_chString.h"
#include "phonebaseApi.h"

// One MD5 digest: reset (or construct), addData any number of times, then
// GetResult. After GetResult the object must be reset before it is reused.
class PHONEBASE_API md5CheckSum {
public:
    md5CheckSum();

    void reset();
    // Data after GetResult is a caller error: it is reported and ignored.
    void addData(const void* pData, int nBytes);
    // The digest text; the first call pads and finishes, later calls give the
    // same text again.
    KIV_StringHelper::chReferenceStringT<char> GetResult();

    uint8_t m_aBlock[64];      // bytes of the current block
    uint32_t m_nBlockBytes;    // bytes held in m_aBlock, 0..63 between calls
    uint32_t m_nTotalBytes;    // bytes added, modulo 2^32
    uint32_t m_aState[4];      // A, B, C, D
    bool m_bDataFinished;      // padding applied
    uint32_t m_nTotalBytesHigh; // carries of m_nTotalBytes, so digests past 4 GiB stay standard

private:
    // Hidden: the class is exported, its internals are not.
    __attribute__((visibility("hidden"))) void transform(const uint8_t* pBlock);
};

// The digest text of a file's bytes (a phone path). The empty text when the
// file cannot be opened or a read fails before its end.
PHONEBASE_API KIV_StringHelper::chReferenceStringT<char> md5GetFileCheckSum(const char* lpszPath);

// ---------------------------------------------------------------------------
// AES core. The tables behind it are built once per process and shared.

extern "C" {

// A key schedule. Plain data: copying a context copies the key.
struct aes_ctx {
    uint32_t key_length;  // key bytes: 16, 24 or 32 (0 before aes_set_key)
    uint32_t rounds;      // 10, 12 or 14
    uint32_t key_enc[60]; // round keys for encryption, (rounds + 1) * 4 words
    uint32_t key_dec[60]; // round keys for the equivalent inverse cipher
};

// Builds the shared S-box and round tables; any number of calls, from any
// thread, build them once.
PHONEBASE_API void gen_tabs(void);
// 0, or -1 (context untouched) when key_len is not 16, 24 or 32 or a pointer is null.
PHONEBASE_API int aes_set_key(aes_ctx* ctx, const uint8_t* in_key, unsigned int key_len);
// One 16-byte block; out may be the same buffer as in.
PHONEBASE_API void aes_encrypt(const aes_ctx* ctx, uint8_t* out, const uint8_t* in);
PHONEBASE_API void aes_decrypt(const aes_ctx* ctx, uint8_t* out, const uint8_t* in);

} // extern "C"

// AES-128 decryption of whole arrays, ECB: blocks decrypt on their own,
// with no chaining. The key is copied in; the object holds it for its life.
class PHONEBASE_API aesCrypt {
public:
    explicit aesCrypt(const unsigned char* pKey16);
    ~aesCrypt();
    aesCrypt(const aesCrypt&) = delete;
    aesCrypt& operator=(const aesCrypt&) = delete;

    // Pads the array with spaces (0x20) to whole 16-byte blocks and decrypts
    // every block in place; nothing is removed afterwards.
    void decrypt(KIV_ArrayHelper::chObjArray<unsigned char, false, 256>& data);

    aes_ctx m_ctx;
};
