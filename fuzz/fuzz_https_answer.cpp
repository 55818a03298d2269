// The HTTPS answer reader on any bytes a server sends: an in-process TLS
// server writes the input into a memory BIO, and the client side reads it
// through the library's https_get_return_code, https_read_line,
// https_read_buffer or https_respon_process (the first input byte picks
// which). A 401 answer retries against a closed loopback port, so the
// fuzzer never leaves the machine.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzzSupport.h"
#include "https.h"

namespace {

// A throwaway certificate for the in-process server.
SSL_CTX* serverContext() {
    EVP_PKEY* pKey = EVP_EC_gen("P-256");
    X509* pCert = X509_new();
    if (pKey == nullptr || pCert == nullptr)
        abort();
    ASN1_INTEGER_set(X509_get_serialNumber(pCert), 1);
    X509_gmtime_adj(X509_getm_notBefore(pCert), 0);
    X509_gmtime_adj(X509_getm_notAfter(pCert), 3600);
    X509_set_pubkey(pCert, pKey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(pCert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(pCert, X509_get_subject_name(pCert));
    if (X509_sign(pCert, pKey, EVP_sha256()) == 0)
        abort();
    SSL_CTX* pCtx = SSL_CTX_new(TLS_server_method());
    if (pCtx == nullptr || SSL_CTX_use_certificate(pCtx, pCert) != 1 || SSL_CTX_use_PrivateKey(pCtx, pKey) != 1)
        abort();
    X509_free(pCert);
    EVP_PKEY_free(pKey);
    // Every input is a new connection: keep no sessions.
    SSL_CTX_set_session_cache_mode(pCtx, SSL_SESS_CACHE_OFF);
    return pCtx;
}

// One connection: client and server over two memory BIOs.
struct tlsPair {
    SSL* pClient = nullptr;
    SSL* pServer = nullptr;
    BIO* pToClient = nullptr; // owned by the SSLs

    tlsPair(SSL_CTX* pClientCtx, SSL_CTX* pServerCtx) {
        pClient = SSL_new(pClientCtx);
        pServer = SSL_new(pServerCtx);
        pToClient = BIO_new(BIO_s_mem());
        BIO* pToServer = BIO_new(BIO_s_mem());
        if (pClient == nullptr || pServer == nullptr || pToClient == nullptr || pToServer == nullptr)
            abort();
        BIO_up_ref(pToClient);
        BIO_up_ref(pToServer);
        SSL_set_bio(pClient, pToClient, pToServer);
        SSL_set_bio(pServer, pToServer, pToClient);
        SSL_set_connect_state(pClient);
        SSL_set_accept_state(pServer);
        for (int i = 0; i < 20; ++i) {
            int c = SSL_do_handshake(pClient);
            int s = SSL_do_handshake(pServer);
            if (c == 1 && s == 1)
                return;
        }
        abort();
    }
    ~tlsPair() {
        SSL_free(pClient); // null once the library ended the connection
        SSL_free(pServer);
    }

    // Everything the server says is there before the client reads; then
    // the stream ends.
    void serve(const uint8_t* data, size_t size) {
        for (size_t done = 0; done < size;) {
            int n = SSL_write(pServer, data + done, static_cast<int>(size - done > 16384 ? 16384 : size - done));
            if (n <= 0)
                abort();
            done += static_cast<size_t>(n);
        }
        SSL_shutdown(pServer);
        BIO_set_mem_eof_return(pToClient, 0);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSupport::phoneRoot("fuzz_https_answer");
    APDebugLevel = 0;
    static SSL_CTX* s_pServerCtx = serverContext();
    static SSL_CTX* s_pClientCtx = SSL_CTX_new(TLS_client_method());
    if (size < 1 || size > 200000)
        return 0;
    tlsPair pair(s_pClientCtx, s_pServerCtx);
    pair.serve(data + 1, size - 1);

    char line[HTTP_LINE_MAX + 1];
    switch (data[0] % 4) {
    case 0:
        https_get_return_code(pair.pClient);
        break;
    case 1:
        for (int i = 0; i < 64 && https_read_line(pair.pClient, line, HTTP_LINE_MAX) > 0; ++i)
            if (memchr(line, '\0', sizeof(line)) == nullptr)
                abort();
        break;
    case 2: {
        char buf[4096];
        if (https_read_buffer(pair.pClient, -1, buf, sizeof(buf)) > static_cast<int>(sizeof(buf)))
            abort();
        break;
    }
    default: {
        // The library may end the connection: it frees what it is given.
        SSL_CTX_up_ref(s_pClientCtx);
        SSL_CTX* pCtx = s_pClientCtx;
        int sock = -1;
        char* body = nullptr;
        int bodyLen = 0, contentLength = 0;
        autop_err_info err{};
        http_proxy none{nullptr, 0};
        http_timeout t{1, 1, 1};
        int rc = https_respon_process("https://127.0.0.1:1/f", none, t, 100000, &pair.pClient, &pCtx, &sock, -1,
                                      &body, &bodyLen, &contentLength, &err);
        if (rc == 0 && bodyLen > contentLength)
            abort();
        if (err.code != 0 && memchr(err.desc, '\0', sizeof(err.desc)) == nullptr)
            abort();
        free(body);
        SSL_CTX_free(pCtx);
        if (sock >= 0)
            close(sock);
        break;
    }
    }
    ERR_clear_error();
    return 0;
}
