// Private to the library (and linked into the tool, the tests and the fuzz
// targets with romtrust): TLS, X.509, digests and the traditional crypt,
// reached through tables of the system libraries' functions.
//
// Nothing links libssl, libcrypto or libcrypt: a program that never makes
// a TLS connection, checks a signature or a password does not pay for
// loading them at start. The first use by any thread loads the library
// (its exact soname, once; never unloaded) and resolves every function of
// its table. When the library or one of the functions is missing, the
// table says why and each of its functions is a stand-in that does nothing
// and answers a failure (0 or null; for the two whose 0 is success, the
// failure they know): a missing library fails the feature, it never
// crashes through a null pointer nor passes a check.
//
// The members are named as the functions, so the libraries' own macros
// work through a table: c.OPENSSL_free(p) is c.CRYPTO_free(p, ...), and
// s.SSL_CTX_set_min_proto_version(ctx, v) is s.SSL_CTX_ctrl(ctx, ...).
#pragma once

#include <crypt.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace tlsLibrary {

const char* const kCryptoLibrary = "libcrypto.so.3";
const char* const kSslLibrary = "libssl.so.3";
const char* const kCryptLibrary = "libcrypt.so.1";

#define PHONEBASE_CRYPTO_FUNCTIONS(F)                                                                            \
    F(ASN1_STRING_get0_data) F(ASN1_STRING_length) F(ASN1_STRING_type) F(BIO_clear_flags) F(BIO_ctrl)           \
    F(BIO_free) F(BIO_free_all) F(BIO_get_data) F(BIO_get_new_index) F(BIO_meth_new) F(BIO_meth_set_create)     \
    F(BIO_meth_set_ctrl) F(BIO_meth_set_destroy) F(BIO_meth_set_read) F(BIO_meth_set_write) F(BIO_method_type) \
    F(BIO_new) F(BIO_new_mem_buf) F(BIO_read) F(BIO_s_mem) F(BIO_set_data) F(BIO_set_flags) F(BIO_set_init)     \
    F(CRYPTO_free) F(ERR_clear_error) F(ERR_error_string_n) F(ERR_get_error) F(EVP_DigestFinal_ex)              \
    F(EVP_DigestInit_ex) F(EVP_DigestSign) F(EVP_DigestSignInit) F(EVP_DigestUpdate) F(EVP_DigestVerify)        \
    F(EVP_DigestVerifyInit) F(EVP_MD_CTX_free) F(EVP_MD_CTX_new) F(EVP_PKEY_eq) F(EVP_PKEY_free)                \
    F(EVP_PKEY_get_id) F(EVP_sha256) F(OPENSSL_sk_num) F(OPENSSL_sk_pop_free) F(OPENSSL_sk_value)               \
    F(PEM_X509_INFO_read_bio) F(PEM_read_bio_PUBKEY) F(PEM_read_bio_PrivateKey) F(PEM_read_bio_X509)            \
    F(PEM_write_bio_PUBKEY) F(PEM_write_bio_X509) F(RAND_status) F(X509_INFO_free) F(X509_NAME_get_text_by_NID) \
    F(X509_NAME_oneline) F(X509_NAME_print_ex) F(X509_check_host) F(X509_check_ip_asc)                          \
    F(X509_check_private_key) F(X509_free) F(X509_get0_notAfter) F(X509_get_pubkey) F(X509_get_subject_name)    \
    F(X509_subject_name_hash) F(X509_verify_cert_error_string) F(i2d_PUBKEY)

#define PHONEBASE_SSL_FUNCTIONS(F)                                                                               \
    F(OPENSSL_init_ssl) F(SSL_CTX_check_private_key) F(SSL_CTX_ctrl) F(SSL_CTX_free)                            \
    F(SSL_CTX_load_verify_locations) F(SSL_CTX_new) F(SSL_CTX_set_default_passwd_cb)                            \
    F(SSL_CTX_set_default_verify_paths) F(SSL_CTX_set_verify_depth) F(SSL_CTX_use_PrivateKey)                   \
    F(SSL_CTX_use_certificate) F(SSL_connect) F(SSL_ctrl) F(SSL_free) F(SSL_get1_peer_certificate)              \
    F(SSL_get_error) F(SSL_get_rbio) F(SSL_get_verify_result) F(SSL_new) F(SSL_read) F(SSL_set_bio)             \
    F(SSL_set_default_read_buffer_len) F(SSL_set_fd) F(SSL_set_read_ahead) F(SSL_write) F(TLS_client_method)    \
    F(TLS_method)

#define PHONEBASE_CRYPT_FUNCTIONS(F) F(crypt_r)

// The stand-in of a function that could not be loaded.
template <class F>
struct missing;
template <class R, class... A>
struct missing<R (*)(A...)> {
    static R call(A...) { return R(); }
};
template <class R, class... A>
struct missing<R (*)(A...) noexcept> {
    static R call(A...) noexcept { return R(); }
};

#define PHONEBASE_TLS_MEMBER(name) decltype(&::name) name = &missing<decltype(&::name)>::call;

struct loadState {
    bool bLoaded = false;
    std::string why; // when not loaded: the library and what is missing
};

struct cryptoFunctions : loadState {
    PHONEBASE_CRYPTO_FUNCTIONS(PHONEBASE_TLS_MEMBER)
};

// libssl's functions and libcrypto's: what a TLS connection needs.
struct sslFunctions : cryptoFunctions {
    PHONEBASE_SSL_FUNCTIONS(PHONEBASE_TLS_MEMBER)

    // Two answer 0 for success: their stand-ins answer a failure, so that
    // no peer is ever taken for verified, nor a failed call for a done one.
    sslFunctions() {
        SSL_get_verify_result = [](const SSL*) -> long { return X509_V_ERR_UNSPECIFIED; };
        SSL_get_error = [](const SSL*, int) { return SSL_ERROR_SSL; };
    }
};

struct cryptFunctions : loadState {
    PHONEBASE_CRYPT_FUNCTIONS(PHONEBASE_TLS_MEMBER)
};

#undef PHONEBASE_TLS_MEMBER

// Loaded the first time any thread calls; the same table ever after.
const cryptoFunctions& crypto();
const sslFunctions& ssl();
const cryptFunctions& crypt();

// What the tables are made with (and the tests use): the library opened by
// its soname, never closed, and a function of it; null, with the reason in
// why, when the library or the name is missing.
void* openLibrary(const char* lpszSoname, std::string& why);
void* findFunction(void* pLibrary, const char* lpszSoname, const char* lpszName, std::string& why);

} // namespace tlsLibrary
