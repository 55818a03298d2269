// Private to the library (and linked into the tool, the tests and the fuzz
// targets as the static library romtrust): signed ROM images and the
// phone's trust anchors.
//
// A signature file (IMAGE.sig beside IMAGE) is text:
//
//   phonebase rom signature 1
//   head HEX                      SHA-256 of the head as stored: protocol
//                                 bytes, ROM head and module heads
//   module HEX HEX HEX            per module in head order: SHA-256 of its
//                                 pre-install script, body and post-install
//                                 script (an absent piece: of no bytes)
//   end
//   signature HEX                 the signer's signature over every byte
//                                 from the first line through "end\n"
//   [-----BEGIN CERTIFICATE----- the signer's certificate, optional]
//
// HEX is lowercase. RSA and EC keys sign with SHA-256, Ed25519 keys
// directly. An anchor is a PEM certificate or public key; an image is
// trusted when an anchor's key verifies its signature (and, when the file
// carries a certificate, that certificate holds the same key).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace romTrust {

const char* const kKeysFolder = "/mini-boot/keys/";
// A signature file, an anchor: no more bytes than this.
constexpr size_t kMaxFileBytes = 64 * 1024;
constexpr size_t kMaxSignatureBytes = 1024;

typedef std::array<uint8_t, 32> digest;
enum piece { kPre = 0, kBody = 1, kPost = 2 };

struct imageDigests {
    digest head{};
    std::vector<std::array<digest, 3>> modules; // pre, body, post
};

struct signatureFile {
    imageDigests digests;
    std::string signedText;         // the bytes the signature covers
    std::vector<uint8_t> signature;
    std::string certificate;        // the signer's certificate (PEM), "" for none
};

std::string hex(const digest& d);

// SHA-256 a piece at a time.
class hasher {
public:
    hasher();
    ~hasher();
    hasher(const hasher&) = delete;
    hasher& operator=(const hasher&) = delete;
    void update(const void* pData, size_t nBytes);
    digest finish(); // and starts over
private:
    EVP_MD_CTX* m_pContext;
};
digest sha256(const void* pData, size_t nBytes);

// The signed part of a signature file.
std::string manifestText(const imageDigests& digests);

// Reads a signature file. False, with the reason, for anything that is not
// exactly one (a cut-off file included).
bool parse(const void* pData, size_t nBytes, signatureFile& out, std::string& why);

// Signs: the whole signature file, or false with the reason. keyPem is the
// private key; certPem, when not empty, a certificate of that key, carried
// in the file.
bool sign(const imageDigests& digests, const std::string& keyPem, const std::string& certPem, std::string& fileText,
          std::string& why);

struct anchor {
    std::string file;  // its file name in the keys folder
    std::string kind;  // "certificate" or "public key"
    std::string who;   // the certificate's subject, or "key " and the key's fingerprint
    std::string pem;   // the certificate or public key alone, as PEM
    std::shared_ptr<EVP_PKEY> key;
};

// One PEM anchor. False, with the reason, for anything but a certificate or
// a public key.
bool readAnchor(const std::string& pem, anchor& out, std::string& why);

// The phone's anchors: every file in the keys folder that is not hidden
// (temporaries are). Returns how many files there are; those that are not
// anchors are left out of out and named in unreadable. A phone with one
// such file verifies images, whether or not the file can be read, and so
// does one where something other than a readable folder is at the path.
int loadAnchors(std::vector<anchor>& out, std::vector<std::string>* pUnreadable = nullptr);

// Who signed: the carried certificate's subject, else the fingerprint of
// the verifying key, else "an unknown key".
struct verdict {
    bool bTrusted = false;
    std::string anchorFile; // the anchor that verified it
    std::string signer;
    std::string why;        // when not trusted
};
verdict verify(const signatureFile& sig, const std::vector<anchor>& anchors);

} // namespace romTrust
