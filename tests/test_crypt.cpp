// MD5 and AES against their published vectors and against md5sum and the
// openssl command on the same bytes: the incremental digest, the file digest
// and array decryption with its space padding.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "checksum.h"
#include "kivFile.h"
#include "exportedSymbols.h"
#include "phoneRoot.h"
#include "testBytes.h"
#include "traceCapture.h"

using KIV_StringHelper::chStringA;
typedef KIV_ArrayHelper::chObjArray<unsigned char, false, 256> byteArray;

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string md5sumOf(const std::string& hostPath) { return run("md5sum '" + hostPath + "'").substr(0, 32); }

std::string md5Of(const std::string& data) {
    md5CheckSum digest;
    digest.addData(data.data(), static_cast<int>(data.size()));
    return static_cast<const char*>(digest.GetResult());
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
}

std::string toHex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

} // namespace

TEST(Md5, Rfc1321TestSuite) {
    // RFC 1321, appendix A.5.
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5Of(c.text), c.digest) << '"' << c.text << '"';
}

// Every split of the data into pieces gives the one-call digest, across the
// one- and two-block padding boundaries; md5sum of the same bytes agrees.
TEST(Md5, PiecesAndPaddingBoundariesAgreeWithMd5sum) {
    PhoneRoot root;
    for (size_t n : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        std::string data = randomBytes(n, static_cast<unsigned>(n));
        root.write("/data.bin", data);
        std::string expected = md5sumOf(root.path("/data.bin"));
        EXPECT_EQ(md5Of(data), expected) << n << " bytes";
        for (size_t step : {1u, 3u, 63u, 64u}) {
            md5CheckSum digest;
            for (size_t i = 0; i < n; i += step)
                digest.addData(data.data() + i, static_cast<int>(std::min(step, n - i)));
            EXPECT_EQ(std::string(digest.GetResult()), expected) << n << " bytes in pieces of " << step;
        }
    }
}

TEST(Md5, ResultIsFinalAndAddingAfterItIsReported) {
    md5CheckSum digest;
    digest.addData("abc", 3);
    chStringA first = digest.GetResult();
    EXPECT_EQ(std::string(first), "900150983cd24fb0d6963f7d28e17f72");
    TraceCapture trace;
    digest.addData("more", 4);
    EXPECT_TRUE(trace.checked("!m_bDataFinished"));
    ASSERT_FALSE(trace.records.empty());
    EXPECT_EQ(trace.records[0].file, "crypt");
    EXPECT_EQ(std::string(digest.GetResult()), std::string(first));

    digest.reset();
    EXPECT_EQ(std::string(digest.GetResult()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, FileDigestMatchesMd5sum) {
    PhoneRoot root;
    // Around the 4096-byte read size, and a file of many reads.
    for (size_t n : {0u, 4095u, 4096u, 4097u, 3 * 1024 * 1024 + 17u}) {
        root.write("/f/data.bin", randomBytes(n, 7));
        EXPECT_EQ(std::string(md5GetFileCheckSum("/f/data.bin")), md5sumOf(root.path("/f/data.bin"))) << n;
    }
    EXPECT_EQ(std::string(md5GetFileCheckSum("/f/missing.bin")), "");
    EXPECT_EQ(std::string(md5GetFileCheckSum("/f")), ""); // a folder
    EXPECT_EQ(std::string(md5GetFileCheckSum(nullptr)), "");
}

// The length in the padding is a 64-bit count of bits: data beyond 4 GiB
// keeps the standard digest. The state after the blocks does not depend on
// the count, so a count moved to just below 2^32 shows the carry.
TEST(Md5, ByteCountCarriesPastFourGiB) {
    std::string block(64, 'x');
    md5CheckSum a;
    a.addData(block.data(), 64);
    a.m_nTotalBytes = 0xffffffc0u; // as if 2^32 - 64 bytes had been added
    a.addData(block.data(), 64);   // now 2^32 bytes
    EXPECT_EQ(a.m_nTotalBytes, 0u);
    EXPECT_EQ(a.m_nTotalBytesHigh, 1u);
    md5CheckSum b;
    b.addData(block.data(), 64);
    b.addData(block.data(), 64);
    EXPECT_NE(std::string(a.GetResult()), std::string(b.GetResult()));
}

TEST(Aes, Fips197Vectors) {
    // FIPS-197 appendix C (and B for the 128-bit key).
    const struct {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> key = fromHex(c.key), plain = fromHex(c.plain), cipher = fromHex(c.cipher);
        aes_ctx ctx;
        ASSERT_EQ(aes_set_key(&ctx, key.data(), static_cast<unsigned>(key.size())), 0);
        uint8_t out[16];
        aes_encrypt(&ctx, out, plain.data());
        EXPECT_EQ(toHex(out, 16), c.cipher) << c.key;
        aes_decrypt(&ctx, out, cipher.data());
        EXPECT_EQ(toHex(out, 16), c.plain) << c.key;
        // In place.
        memcpy(out, cipher.data(), 16);
        aes_decrypt(&ctx, out, out);
        EXPECT_EQ(toHex(out, 16), c.plain) << c.key;
    }
}

TEST(Aes, KeyLengthsOtherThan128_192_256AreRefused) {
    uint8_t key[40] = {};
    aes_ctx ctx;
    for (unsigned n : {0u, 8u, 15u, 17u, 23u, 31u, 33u, 40u})
        EXPECT_EQ(aes_set_key(&ctx, key, n), -1) << n;
    EXPECT_EQ(aes_set_key(nullptr, key, 16), -1);
    EXPECT_EQ(aes_set_key(&ctx, nullptr, 16), -1);
}

// decrypt pads with spaces to whole blocks and decrypts ECB in place; the
// openssl command decrypts the same padded bytes.
TEST(Aes, DecryptArraysAgreesWithOpenssl) {
    PhoneRoot root;
    const std::string keyHex = "c0ffee00112233445566778899aabbcc";
    std::vector<uint8_t> key = fromHex(keyHex);
    for (size_t n : {1u, 15u, 16u, 17u, 4096u + 5}) {
        std::string data = randomBytes(n, static_cast<unsigned>(n) + 1);
        std::string padded = data + std::string((16 - n % 16) % 16, ' ');
        root.write("/in.bin", padded);
        std::string expected = run("openssl enc -aes-128-ecb -d -nopad -K " + keyHex + " -in '" +
                                   root.path("/in.bin") + "'");
        ASSERT_EQ(expected.size(), padded.size());

        byteArray array;
        array.SetArraySize(static_cast<int>(n));
        memcpy(array.GetBuffer(), data.data(), n);
        aesCrypt aes(key.data());
        aes.decrypt(array);
        ASSERT_EQ(static_cast<size_t>(array.GetSize()), padded.size()) << n;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(array.GetBuffer()), padded.size()), expected) << n;
    }
    byteArray empty;
    aesCrypt aes(key.data());
    aes.decrypt(empty);
    EXPECT_EQ(empty.GetSize(), 0);
}

// The padding bytes are spaces even where the array's storage held other
// bytes before (reused storage keeps its old contents).
TEST(Aes, PaddingIsSpacesInReusedStorage) {
    uint8_t key[16] = {1, 2, 3};
    byteArray array;
    array.SetArraySize(32);
    memset(array.GetBuffer(), 0xAB, 32);
    array.SetArraySize(17);
    aesCrypt aes(key);
    aes.decrypt(array);
    ASSERT_EQ(array.GetSize(), 32);

    aes_ctx ctx;
    aes_set_key(&ctx, key, 16);
    uint8_t block[16];
    aes_encrypt(&ctx, block, array.GetBuffer() + 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block) + 1, 15), std::string(15, ' '));
}

// The exported class exports its interface and not its transform.
TEST(Md5, ExportsOnlyTheInterfaceMembers) {
    std::set<std::string> names = exportedMembers(reinterpret_cast<const void*>(&md5GetFileCheckSum), "md5CheckSum");
    if (names.empty())
        GTEST_SKIP() << "nm cannot read the library here";
    EXPECT_EQ(names, (std::set<std::string>{"GetResult", "addData", "md5CheckSum", "reset"}));
}
