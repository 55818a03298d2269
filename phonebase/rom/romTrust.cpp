// Signed ROM images: the signature file, signing, the phone's anchors and
// verification.
#include "rom/romTrust.h"

#include <cstring>

#include "crypto/tlsLibrary.h"

#include "kivFile.h"

namespace {
// libcrypto, loaded at its first use (crypto/tlsLibrary.h).
const tlsLibrary::cryptoFunctions& libcrypto() { return tlsLibrary::crypto(); }
} // namespace

namespace romTrust {

namespace {

// The first line of every signed text: manifestText writes it and parse demands it byte for byte.
// It lies inside the signed bytes, so any change to it makes existing signature files unreadable.
const char kMagic[] = "phonebase rom signature 1\n";
// parse compares the last line of the signed text with a literal of its own, so a change here has
// to be made there too.
const char kEnd[] = "end\n";
const char kSignature[] = "signature ";
const char kCertBegin[] = "-----BEGIN CERTIFICATE-----";

// The deleters find the free functions through the table loaded at run time. A unique_ptr never
// calls its deleter on null, so a failed allocation or read needs no extra care.
struct bioFree {
    void operator()(BIO* p) const { libcrypto().BIO_free(p); }
};
struct x509Free {
    void operator()(X509* p) const { libcrypto().X509_free(p); }
};
struct mdCtxFree {
    void operator()(EVP_MD_CTX* p) const { libcrypto().EVP_MD_CTX_free(p); }
};
typedef std::unique_ptr<BIO, bioFree> bioPtr;
typedef std::unique_ptr<X509, x509Free> x509Ptr;
typedef std::unique_ptr<EVP_MD_CTX, mdCtxFree> mdCtxPtr;

// Every PEM read passes this: without it OpenSSL asks the terminal for the
// pass phrase of a block that says it is encrypted, and an install with a
// terminal (a console at boot) would wait there for good.
int noPassphrase(char*, int, int, void*) { return -1; }

// Shared, because an anchor is copied into the list and each copy keeps the same key alive. A null
// p is allowed: the result tests false, and EVP_PKEY_free ignores null.
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, libcrypto().EVP_PKEY_free); }

// The BIO reads straight from text without copying it, so the string has to outlive the BIO and
// stay unchanged meanwhile.
bioPtr memoryBio(const std::string& text) {
    return bioPtr(libcrypto().BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Uppercase digits give -1 on purpose of the format: each digest then has exactly one spelling,
// the one hexOf writes.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Lowercase hex of exactly nBytes bytes, nothing else.
bool readHex(const char* p, size_t nChars, uint8_t* pOut, size_t nBytes) {
    // Checked before any character is read, so the loop stays inside both buffers. On a bad digit
    // further on, pOut is already partly written.
    if (nChars != 2 * nBytes)
        return false;
    for (size_t i = 0; i < nBytes; i++) {
        int hi = hexValue(p[2 * i]), lo = hexValue(p[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // For "a7", hi is 10 and lo is 7, which gives 160 + 7 = 167.
        pOut[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string hexOf(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// Ed25519 and Ed448 sign the message itself; the others its SHA-256.
const EVP_MD* digestFor(EVP_PKEY* pKey) {
    int id = libcrypto().EVP_PKEY_get_id(pKey);
    return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : libcrypto().EVP_sha256();
}

// Names a bare key by hashing its DER public key form and keeping the first 16 of the 32 digest
// bytes, shown as 32 hex digits. It is for people to read; verify compares whole keys.
std::string fingerprint(EVP_PKEY* pKey) {
    unsigned char* pDer = nullptr;
    // With pDer null, OpenSSL allocates the buffer itself, which is why it goes back through
    // OPENSSL_free once hashed.
    int n = libcrypto().i2d_PUBKEY(pKey, &pDer);
    if (n <= 0)
        return "an unknown key";
    digest d = sha256(pDer, static_cast<size_t>(n));
    libcrypto().OPENSSL_free(pDer);
    return "key sha256:" + hexOf(d.data(), 16);
}

std::string subjectOf(X509* pCert) {
    bioPtr out(libcrypto().BIO_new(libcrypto().BIO_s_mem()));
    if (!out || libcrypto().X509_NAME_print_ex(out.get(), libcrypto().X509_get_subject_name(pCert), 0, XN_FLAG_RFC2253) < 0)
        return "an unnamed certificate";
    char* p = nullptr;
    long n = libcrypto().BIO_get_mem_data(out.get(), &p);
    // The memory belongs to the BIO and goes with it on return, so the text is copied out. Control
    // characters then become '?', which keeps the name on one line in messages.
    std::string s(p, static_cast<size_t>(n > 0 ? n : 0));
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s.empty() ? "an unnamed certificate" : s;
}

// Gives the first certificate in the text, or null. The PEM reader passes over other text and
// blocks of other kinds on its way, so a private key ahead of the certificate does not stop it.
x509Ptr readCertificate(const std::string& pem) {
    bioPtr in = memoryBio(pem);
    return x509Ptr(in ? libcrypto().PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
}

} // namespace

std::string hex(const digest& d) { return hexOf(d.data(), d.size()); }

hasher::hasher() : m_pContext(libcrypto().EVP_MD_CTX_new()) {
    if (m_pContext)
        libcrypto().EVP_DigestInit_ex(m_pContext, libcrypto().EVP_sha256(), nullptr);
}

hasher::~hasher() { libcrypto().EVP_MD_CTX_free(m_pContext); }

void hasher::update(const void* pData, size_t nBytes) {
    if (m_pContext && nBytes > 0)
        libcrypto().EVP_DigestUpdate(m_pContext, pData, nBytes);
}

// Ends the running digest and starts a fresh one in the same context, so the hasher can take the
// next piece of data at once.
digest hasher::finish() {
    digest d{};
    unsigned int n = 0;
    if (m_pContext) {
        libcrypto().EVP_DigestFinal_ex(m_pContext, d.data(), &n);
        libcrypto().EVP_DigestInit_ex(m_pContext, libcrypto().EVP_sha256(), nullptr);
    }
    return d;
}

digest sha256(const void* pData, size_t nBytes) {
    hasher h;
    h.update(pData, nBytes);
    return h.finish();
}

// Builds the exact bytes that get signed; the order of the modules is part of them. With one
// module that is 26 bytes of first line, 70 of head, 202 of module and 4 of end, 302 in all.
std::string manifestText(const imageDigests& digests) {
    std::string s = kMagic;
    s += "head " + hex(digests.head) + "\n";
    for (const auto& m : digests.modules)
        s += "module " + hex(m[kPre]) + " " + hex(m[kBody]) + " " + hex(m[kPost]) + "\n";
    s += kEnd;
    return s;
}

// Reads the file strictly from front to back, with one accepted form for each line up to the
// signature. It checks form only; whether the signature holds is for verify. After a false return,
// out may be partly filled and must not be used.
bool parse(const void* pData, size_t nBytes, signatureFile& out, std::string& why) {
    out = signatureFile();
    if (pData == nullptr || nBytes == 0) {
        why = "the signature file is empty";
        return false;
    }
    if (nBytes > kMaxFileBytes) {
        why = "the signature file is larger than 64 KiB";
        return false;
    }
    const char* p = static_cast<const char*>(pData);
    const char* pEnd = p + nBytes;
    if (memchr(p, 0, nBytes) != nullptr) {
        why = "the signature file holds a zero byte";
        return false;
    }
    // One line at a time: [p, pLineEnd) without its '\n'; false when the
    // file ends before the line does.
    const char* pLineEnd = nullptr;
    // Moves only pLineEnd; the caller advances p past the line once it has accepted it. At the end
    // of the file the search covers zero bytes and the result is false.
    auto nextLine = [&]() {
        pLineEnd = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(pEnd - p)));
        return pLineEnd != nullptr;
    };
    const size_t nMagic = sizeof(kMagic) - 1;
    if (nBytes < nMagic || memcmp(p, kMagic, nMagic) != 0) {
        why = "not a ROM signature file";
        return false;
    }
    p += nMagic;
    const size_t nHex = 64;
    // The length is compared before the contents, so the fixed offsets cannot run past the line. A
    // carriage return before the newline makes the line one byte too long and is refused.
    if (!nextLine() || static_cast<size_t>(pLineEnd - p) != 5 + nHex || memcmp(p, "head ", 5) != 0 ||
        !readHex(p + 5, nHex, out.digests.head.data(), 32)) {
        why = "the signature file has no head digest";
        return false;
    }
    p = pLineEnd + 1;
    for (;;) {
        if (!nextLine()) {
            why = "the signature file is cut off";
            return false;
        }
        size_t nLine = static_cast<size_t>(pLineEnd - p);
        if (nLine == 3 && memcmp(p, "end", 3) == 0)
            break;
        std::array<digest, 3> m;
        // A module line is 7 + 3 * 64 + 2 = 201 characters: digests start at 7, 72 and 137, with
        // single spaces at 71 and 136. The length test has to come first, as the others index into
        // the line.
        if (nLine != 7 + 3 * nHex + 2 || memcmp(p, "module ", 7) != 0 || p[7 + nHex] != ' ' ||
            p[8 + 2 * nHex] != ' ' || !readHex(p + 7, nHex, m[kPre].data(), 32) ||
            !readHex(p + 8 + nHex, nHex, m[kBody].data(), 32) ||
            !readHex(p + 9 + 2 * nHex, nHex, m[kPost].data(), 32)) {
            why = "the signature file has a damaged module line";
            return false;
        }
        // Tested before the push, so the hundredth module is still accepted and the next one
        // refused.
        if (out.digests.modules.size() >= 100) {
            why = "the signature file lists more than 100 modules";
            return false;
        }
        out.digests.modules.push_back(m);
        p = pLineEnd + 1;
    }
    p = pLineEnd + 1;
    // p now stands just past the end line, so this takes the file's own bytes from its start
    // through "end\n". verify checks the signature over them, and the lines after them are not
    // covered by it.
    out.signedText.assign(static_cast<const char*>(pData), static_cast<size_t>(p - static_cast<const char*>(pData)));
    const size_t nSigKey = sizeof(kSignature) - 1;
    // The comparison is <= so that a signature line with no digits at all is refused as well.
    if (!nextLine() || static_cast<size_t>(pLineEnd - p) <= nSigKey || memcmp(p, kSignature, nSigKey) != 0) {
        why = "the signature file is cut off before its signature";
        return false;
    }
    size_t nSigHex = static_cast<size_t>(pLineEnd - p) - nSigKey;
    out.signature.resize(nSigHex / 2);
    // The odd count is tested by itself because halving hides it: 5 digits would round down to 2
    // bytes. The resize above stays small, since the whole file is already limited in size.
    if (nSigHex % 2 != 0 || nSigHex / 2 > kMaxSignatureBytes ||
        !readHex(p + nSigKey, nSigHex, out.signature.data(), nSigHex / 2)) {
        why = "the signature file has a damaged signature";
        return false;
    }
    p = pLineEnd + 1;
    // What follows: nothing, or the signer's certificate and nothing else.
    while (p < pEnd && (*p == '\n' || *p == '\r' || *p == ' ' || *p == '\t'))
        p++;
    if (p == pEnd)
        return true;
    const size_t nBegin = sizeof(kCertBegin) - 1;
    if (static_cast<size_t>(pEnd - p) < nBegin || memcmp(p, kCertBegin, nBegin) != 0) {
        why = "the signature file has bytes after its signature";
        return false;
    }
    // libcrypto is needed only from here on, so a file that carries no certificate can be parsed
    // without the library.
    if (!libcrypto().bLoaded) {
        why = libcrypto().why;
        return false;
    }
    std::string pem(p, static_cast<size_t>(pEnd - p));
    bioPtr in = memoryBio(pem);
    x509Ptr cert(in ? libcrypto().PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!cert) {
        why = "the signature file's certificate cannot be read";
        return false;
    }
    // Exactly one certificate: what is left after it is white space.
    char c;
    // The PEM reader leaves the BIO just after the certificate's last line, so reading on from the
    // same BIO yields exactly what follows it.
    while (libcrypto().BIO_read(in.get(), &c, 1) == 1)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
            why = "the signature file has bytes after its certificate";
            return false;
        }
    out.certificate = pem;
    return true;
}

// Produces the file that parse reads: the manifest, the signature line and, if given, the
// certificate. Use fileText only after a true return, as it is already set when writing the
// certificate fails.
bool sign(const imageDigests& digests, const std::string& keyPem, const std::string& certPem, std::string& fileText,
          std::string& why) {
    if (!libcrypto().bLoaded) {
        why = libcrypto().why;
        return false;
    }
    bioPtr in = memoryBio(keyPem);
    // An encrypted key ends up null here too, because noPassphrase refuses to give a pass phrase.
    std::shared_ptr<EVP_PKEY> key = ownKey(in ? libcrypto().PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!key) {
        why = "not a private key in PEM (an encrypted key is not supported)";
        return false;
    }
    x509Ptr cert;
    if (!certPem.empty()) {
        cert = readCertificate(certPem);
        if (!cert) {
            why = "not a certificate in PEM";
            return false;
        }
        // verify skips every anchor whose key differs from the carried certificate's, so a
        // certificate of another key would make a file that cannot verify.
        if (libcrypto().X509_check_private_key(cert.get(), key.get()) != 1) {
            why = "the certificate is not of this key";
            return false;
        }
    }
    std::string text = manifestText(digests);
    mdCtxPtr ctx(libcrypto().EVP_MD_CTX_new());
    size_t nSig = 0;
    // The first EVP_DigestSign has no output buffer and only reports the largest size the
    // signature can have. That size is held to the same limit parse applies.
    if (!ctx || libcrypto().EVP_DigestSignInit(ctx.get(), nullptr, digestFor(key.get()), nullptr, key.get()) != 1 ||
        libcrypto().EVP_DigestSign(ctx.get(), nullptr, &nSig, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1 ||
        nSig > kMaxSignatureBytes) {
        why = "this key cannot sign (RSA, EC and Ed25519 keys can)";
        return false;
    }
    std::vector<uint8_t> sig(nSig);
    if (libcrypto().EVP_DigestSign(ctx.get(), sig.data(), &nSig, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1) {
        why = "signing failed";
        return false;
    }
    // The second call sets nSig to the real length, which for EC keys can be below the maximum,
    // for example 71 bytes where 72 were reserved. Hence nSig and not sig.size().
    fileText = text + kSignature + hexOf(sig.data(), nSig) + "\n";
    if (cert) {
        bioPtr out(libcrypto().BIO_new(libcrypto().BIO_s_mem()));
        char* p = nullptr;
        if (!out || libcrypto().PEM_write_bio_X509(out.get(), cert.get()) != 1) {
            why = "the certificate cannot be written";
            return false;
        }
        long n = libcrypto().BIO_get_mem_data(out.get(), &p);
        fileText.append(p, static_cast<size_t>(n));
    }
    return true;
}

// Takes a certificate if the text holds one, otherwise a public key. On success both out.key and
// out.pem are set; on failure out.key is null.
bool readAnchor(const std::string& pem, anchor& out, std::string& why) {
    out = anchor();
    if (pem.size() > kMaxFileBytes) {
        why = "larger than 64 KiB";
        return false;
    }
    if (!libcrypto().bLoaded) {
        why = libcrypto().why;
        return false;
    }
    // The PEM written again from what was read: a file may also hold the
    // private key, which must never travel with the anchor.
    bioPtr written(libcrypto().BIO_new(libcrypto().BIO_s_mem()));
    bool bWritten = false;
    if (x509Ptr cert = readCertificate(pem)) {
        out.key = ownKey(libcrypto().X509_get_pubkey(cert.get()));
        out.kind = "certificate";
        out.who = subjectOf(cert.get());
        bWritten = written && libcrypto().PEM_write_bio_X509(written.get(), cert.get()) == 1;
    } else {
        bioPtr in = memoryBio(pem);
        out.key = ownKey(in ? libcrypto().PEM_read_bio_PUBKEY(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
        out.kind = "public key";
        if (out.key) {
            out.who = fingerprint(out.key.get());
            bWritten = written && libcrypto().PEM_write_bio_PUBKEY(written.get(), out.key.get()) == 1;
        }
    }
    if (bWritten) {
        char* p = nullptr;
        long n = libcrypto().BIO_get_mem_data(written.get(), &p);
        out.pem.assign(p, static_cast<size_t>(n > 0 ? n : 0));
    }
    if (out.key && out.pem.empty()) {
        why = "the key cannot be written as PEM";
        // Dropped so that a set key always comes with its PEM.
        out.key.reset();
        return false;
    }
    if (!out.key) {
        why = pem.find("PRIVATE KEY") != std::string::npos
                  ? "a private key: the phone takes the certificate or public key"
                  : "not a certificate or public key in PEM";
        return false;
    }
    return true;
}

// Returns how many files were found, not how many could be used. A result above zero with an empty
// list means anchors are there but unreadable, which a caller must tell apart from a phone without
// anchors.
int loadAnchors(std::vector<anchor>& out, std::vector<std::string>* pUnreadable) {
    out.clear();
    KIV_ListHelper::chObjList_dynamic<chStringA, 16> list;
    // The last character is left off because the split into parent and name further down needs a
    // path without a closing slash; with one, the name would be empty.
    std::string folder(kKeysFolder, strlen(kKeysFolder) - 1);
    kivFindFile(folder.c_str(), "*", list, 0);
    int nFiles = 0;
    for (auto it = list.begin(); it != list.end(); ++it) {
        const char* lpszPath = *it;
        const char* lpszName = strrchr(lpszPath, '/');
        lpszName = lpszName ? lpszName + 1 : lpszPath;
        if (lpszName[0] == '.' || lpszName[0] == 0)
            continue;
        // Counted before the file is opened, so one that cannot be read still counts. Names
        // starting with a dot are passed over and do not.
        nFiles++;
        std::string pem;
        KIV_FileHelper::chFileStdio file;
        // A pipe or device here is damage, and opening a pipe would wait
        // for a writer.
        if (pathIsRegularFile(lpszPath) && file.Open(lpszPath, KIV_FileHelper::chFileStdio::modeRead)) {
            char buf[4096];
            int n;
            // Reading stops once the limit is passed, at most one buffer beyond it. That is enough
            // for readAnchor to refuse the file as too large, without loading all of a huge one.
            while (pem.size() <= kMaxFileBytes && (n = file.Read(buf, 1, sizeof(buf))) > 0)
                pem.append(buf, static_cast<size_t>(n));
        }
        anchor a;
        std::string why;
        if (!pem.empty() && readAnchor(pem, a, why)) {
            a.file = lpszName;
            out.push_back(a);
        } else if (pUnreadable) {
            pUnreadable->push_back(lpszName);
        }
    }
    // Something at the folder's path that is no folder to read (a file, a
    // link to a partition that is not mounted) is damage too: it must not
    // turn verification off.
    KIV_ListHelper::chObjList_dynamic<chStringA, 16> names;
    const size_t nSlash = folder.rfind('/');
    const std::string parent = folder.substr(0, nSlash), name = folder.substr(nSlash + 1);
    // A folder that is simply absent leaves the count at 0. The search in the parent looks for the
    // name itself, which also catches an entry whose target is missing.
    if (nFiles == 0 && !kivListFiles(folder.c_str(), names) &&
        (pathFileExist(folder.c_str()) || kivFindFile(parent.c_str(), name.c_str(), names, 0) != 0)) {
        kivTrace(2, "Error %s cannot be read as a folder: no image is trusted", kKeysFolder);
        // Counts the damaged folder as one file while the list stays empty, so the result differs
        // from that of a phone without anchors.
        nFiles = 1;
    }
    return nFiles;
}

// Tries the anchors in order and stops at the first whose key verifies the signed text. The
// certificate in the file grants no trust: it only narrows the anchors to those with its key and
// supplies the signer's name.
verdict verify(const signatureFile& sig, const std::vector<anchor>& anchors) {
    verdict v;
    if (!libcrypto().bLoaded) {
        v.signer = "an unknown key";
        v.why = libcrypto().why;
        return v;
    }
    std::shared_ptr<EVP_PKEY> certKey;
    if (!sig.certificate.empty()) {
        x509Ptr cert = readCertificate(sig.certificate);
        if (cert) {
            certKey = ownKey(libcrypto().X509_get_pubkey(cert.get()));
            // Set before anything is verified, so in a verdict that is not trusted the signer is
            // only what the file claims.
            v.signer = subjectOf(cert.get());
        }
        if (!certKey) {
            v.why = "its certificate cannot be read";
            return v;
        }
    }
    const unsigned char* pText = reinterpret_cast<const unsigned char*>(sig.signedText.data());
    for (const anchor& a : anchors) {
        if (!a.key)
            continue;
        // A carried certificate names the signer: it must hold the key that
        // signed, or the name would not be the signer's.
        if (certKey && libcrypto().EVP_PKEY_eq(certKey.get(), a.key.get()) != 1)
            continue;
        // Each attempt gets a new context, so a failed one leaves nothing behind for the next
        // anchor.
        mdCtxPtr ctx(libcrypto().EVP_MD_CTX_new());
        if (ctx && libcrypto().EVP_DigestVerifyInit(ctx.get(), nullptr, digestFor(a.key.get()), nullptr, a.key.get()) == 1 &&
            libcrypto().EVP_DigestVerify(ctx.get(), sig.signature.data(), sig.signature.size(), pText, sig.signedText.size()) ==
                1) {
            v.bTrusted = true;
            v.anchorFile = a.file;
            // Without a carried certificate the name comes from the anchor: the subject if it is a
            // certificate, else the key's fingerprint.
            if (v.signer.empty())
                v.signer = a.kind == "certificate" ? a.who : fingerprint(a.key.get());
            return v;
        }
    }
    if (v.signer.empty())
        v.signer = "an unknown key";
    v.why = anchors.empty() ? "no trust anchor on the phone" : "no trust anchor verifies it";
    return v;
}

} // namespace romTrust
