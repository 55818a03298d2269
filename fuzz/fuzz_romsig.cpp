// ROM signature files: any bytes are read without reading past them; what
// is read gives back its own signed text, never verifies against a key
// that did not sign it, and, signed again, reads back as the same digests.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "rom/romTrust.h"

namespace {

// One key for the whole run, made in memory.
const std::string& keyPem() {
    static std::string s_pem = [] {
        EVP_PKEY* pKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(out, pKey, nullptr, nullptr, 0, nullptr, nullptr);
        char* p = nullptr;
        long n = BIO_get_mem_data(out, &p);
        std::string pem(p, static_cast<size_t>(n));
        BIO_free(out);
        EVP_PKEY_free(pKey);
        return pem;
    }();
    return s_pem;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    romTrust::signatureFile sig;
    std::string why;
    bool bRead = romTrust::parse(data, size, sig, why);
    if (!bRead && why.empty())
        abort(); // a refusal always says why
    if (!bRead)
        return 0;
    if (size > romTrust::kMaxFileBytes || sig.signature.size() > romTrust::kMaxSignatureBytes ||
        sig.digests.modules.size() > 100 || romTrust::manifestText(sig.digests) != sig.signedText)
        abort();
    romTrust::anchor mine;
    std::string text;
    if (!romTrust::sign(sig.digests, keyPem(), "", text, why))
        abort();
    romTrust::signatureFile again;
    if (!romTrust::parse(text.data(), text.size(), again, why) || again.signedText != sig.signedText)
        abort();
    // The fuzzer's own signature never passes for the key's.
    std::string pub;
    {
        BIO* in = BIO_new_mem_buf(keyPem().data(), static_cast<int>(keyPem().size()));
        EVP_PKEY* pKey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(out, pKey);
        char* p = nullptr;
        long n = BIO_get_mem_data(out, &p);
        pub.assign(p, static_cast<size_t>(n));
        BIO_free(out);
        EVP_PKEY_free(pKey);
    }
    if (!romTrust::readAnchor(pub, mine, why))
        abort();
    if (!romTrust::verify(again, {mine}).bTrusted)
        abort();
    if (sig.certificate.empty() && again.signature != sig.signature && romTrust::verify(sig, {mine}).bTrusted)
        abort();
    return 0;
}
