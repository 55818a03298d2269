/* The HTTPS client and the store of trusted certificates.
 *
 * The client is the TLS twin of the HTTP client (http_client.h): the same
 * records, URL parser, User-Agent, connect function, error record and debug
 * log (source name "https"). A TLS connection is a triple: the connection
 * object (SSL), its own context (SSL_CTX) and the TCP socket. Functions that
 * open one fill the caller's three variables; whoever ends it frees the
 * object, then the context, closes the socket and sets the socket to -1.
 * The functions here that end a connection through pointers also set the
 * object and context variables to null.
 *
 * Certificates are checked unless section "https", key "TrustCertificates"
 * of "/corvane/config/Setting/Setting.cfg" is explicitly 0 (then each
 * connection logs a warning): the chain must verify against the trusted
 * directory "/corvane/config/certs" or the system's CA store, and the host
 * of the URL must match the certificate (subject alternative names, then
 * common name; case ignored; an IP address against the address entries).
 * TLS 1.2 is the oldest version spoken, and the host is sent as SNI.
 *
 * Every read on a connection waits at most the call's receive limit (the
 * client's default receive limit when that is not positive).
 *
 * The store keeps at most ten trusted certificates in "/corvane/config/certs/",
 * each as a file named by its subject-name hash ("%08x") with a symbolic link
 * "%08x.0" to it (the hashed-directory lookup of the TLS library), and the
 * phone's own server certificate with its key in
 * "/corvane/config/certs/server/WebServer.pem". Every path is a phone path.
 *
 * One thread at a time: the client shares the HTTP client's process-wide
 * records. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "http_client.h"
#include "phonebaseApi.h"

/* The TLS library's own types, declared here so that a program including
 * this header needs none of its headers. */
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct asn1_string_st ASN1_TIME;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- HTTPS client ------------------------------------------------------ */

/* Bytes that https_head_generate may write. */
#define HTTPS_HEAD_SIZE 1024

/* A new client context with the trusted directory loaded, or null. */
PHONEBASE_API SSL_CTX* initialize_ctx(void);
/* 0 when the peer of ssl is accepted for host, -1 when refused. */
PHONEBASE_API int check_cert_chain(SSL* ssl, const char* host);
/* Connected TCP socket to the proxy (host and port both set) or the URL's
 * host; -1 name not resolved, -2 no socket, -3 connect failed. */
PHONEBASE_API int https_connect(struct url_info url, struct http_proxy proxy, struct http_timeout t);
/* Opens and checks a TLS connection into the three variables: 0 or -1
 * (then nothing is left open). */
PHONEBASE_API int ssl_init(struct url_info url, struct http_proxy proxy, struct http_timeout t, SSL_CTX** ctx,
                           SSL** ssl, int* sock);
/* Writes the GET request head into out (HTTPS_HEAD_SIZE bytes). */
PHONEBASE_API void https_head_generate(struct url_info url, struct http_proxy proxy, char* out);
/* Connects and sends the request head; extra is an authorization line
 * ending in "\r\n" (never logged) or null. 0, or 255 with nothing open. */
PHONEBASE_API int https_connect_init(const char* urlText, struct http_proxy proxy, const char* extra,
                                     struct http_timeout t, SSL** ssl, SSL_CTX** ctx, int* sock,
                                     struct autop_err_info* err);
/* One write: bytes written, 0 when the TLS layer asks to be called again,
 * -1 on error. */
PHONEBASE_API int https_send(SSL* ssl, int sock, const char* buf, int len);
/* One read: bytes read, 0 at the end, -1 on error or time-out (retry = 1
 * when the TLS layer only asked to be called again). */
PHONEBASE_API int https_recv(SSL* ssl, char* buf, int len, int* retry);
/* One line into buf (max + 1 bytes), CR and LF not stored; the bytes
 * consumed, or minus the count when the connection failed first. */
PHONEBASE_API int https_read_line(SSL* ssl, char* buf, int max);
/* The status of the answer's status line; -6 nothing read, -7 unparsable. */
PHONEBASE_API int https_get_return_code(SSL* ssl);
/* Reads up to len bytes; the count that arrived. */
PHONEBASE_API int https_read_buffer(SSL* ssl, int sock, char* buf, int len);
/* Reads the answer of a request sent by https_connect_init, answering one
 * "401" challenge with the URL's credentials. On 0 the announced length is
 * in contentLength and min(wantLen, length) body bytes (all of them for
 * wantLen -1) are in *data (malloc'd, the caller frees) with their count
 * in dataLen; the connection stays open. Negative: failure, err filled. */
PHONEBASE_API int https_respon_process(const char* urlText, struct http_proxy proxy, struct http_timeout t,
                                       unsigned maxSize, SSL** ssl, SSL_CTX** ctx, int* sock, int wantLen,
                                       char** data, int* dataLen, int* contentLength,
                                       struct autop_err_info* err);
/* The first 512 bytes of a file into head (512 bytes). When all of the file
 * came the connection is ended; otherwise it stays open for
 * https_remain_to_ram. 0 or -1. */
PHONEBASE_API int https_recv_head(const char* urlText, struct http_proxy proxy, struct http_timeout t,
                                  unsigned maxSize, char* head, int* headLen, SSL** ssl, SSL_CTX** ctx,
                                  int* sock, int* contentLength, struct autop_err_info* err);
/* head and the rest of a file into out (total bytes). When bytes are missing
 * they are read and the connection is ended: the caller's three variables
 * are stale afterwards. total, headLen when nothing was missing, -11 when
 * the rest did not arrive, 0 when headLen > total. */
PHONEBASE_API int https_remain_to_ram(SSL* ssl, SSL_CTX* ctx, int sock, const char* head, int headLen, int total,
                                      char* out, struct http_timeout t, struct autop_err_info* err);
/* A whole file into *data (malloc'd, the caller frees) and its length into
 * len. 0, -1 when no answer, -11 when the body came short. */
PHONEBASE_API int https_recv_to_ram(const char* urlText, struct http_proxy proxy, struct http_timeout t,
                                    unsigned maxSize, char** data, int* len, struct autop_err_info* err);
/* A whole file to path, or when null to the last part of the URL's path.
 * 0 or 255. */
PHONEBASE_API int https_recv_to_file(const char* urlText, struct http_proxy proxy, struct http_timeout t,
                                     unsigned maxSize, const char* path, struct autop_err_info* err);
/* Streams a file to path without holding it in memory; every limit is
 * timeoutMs / 1000 seconds. 1 when the whole file was written, else 0. */
PHONEBASE_API int httpsDownloadToFile(const char* urlText, int timeoutMs, const char* path);

/* ---- Certificate store ------------------------------------------------- */

#define CA_STORE_MAX 10

/* One certificate for the configuration screens. */
struct ca_cert_info {
    char issued_to[50]; /* subject CN */
    char issued_by[50]; /* subject O */
    char expires[52];   /* end of validity, e.g. "Mar  5 08:00:00 2031 GMT" */
    uint32_t hash;      /* subject-name hash */
};

struct ca_dir_entry {
    struct ca_cert_info info;
    char path[52]; /* phone path of the certificate file */
};

struct ca_dir_list {
    int32_t count;
    struct ca_dir_entry entry[CA_STORE_MAX];
};

#ifdef __cplusplus
static_assert(sizeof(ca_cert_info) == 156, "ca_cert_info is 156 bytes");
static_assert(offsetof(ca_cert_info, issued_by) == 50 && offsetof(ca_cert_info, expires) == 100 &&
                  offsetof(ca_cert_info, hash) == 152,
              "ca_cert_info field offsets");
static_assert(sizeof(ca_dir_entry) == 208 && offsetof(ca_dir_entry, path) == 156, "ca_dir_entry layout");
static_assert(sizeof(ca_dir_list) == 4 + 10 * 208, "ca_dir_list layout");
#endif

/* Installs the first certificate of a PEM file as trusted: 0, -1 unreadable
 * or not a certificate, -2 store full, -3 already installed. */
PHONEBASE_API int install_ca(const char* path);
/* Removes an installed certificate file and its link: 0 or -1 (a file that
 * is not a certificate is removed all the same). */
PHONEBASE_API int del_ca(const char* path);
/* Describes the certificate in a PEM file: 0 or -1. */
PHONEBASE_API int ca_info(const char* path, struct ca_cert_info* info);
/* Lists the trusted certificates (creating the folder when missing); a file
 * there that is not a certificate is removed. 0 or -1. */
PHONEBASE_API int ca_dir_info(struct ca_dir_list* list);
/* issued_to, issued_by and the first 50 bytes of expires of the server
 * certificate, 150 bytes into out: 0 or -1. */
PHONEBASE_API int ser_ca_info(char* out);
/* Installs a PEM file holding the server certificate and its private key:
 * 0; -5 TLS library or not a certificate list, -3 no certificate, -2 no
 * key, -4 key of another certificate, -6 folder or file not written. */
PHONEBASE_API int install_ser_ca(const char* path);
/* Splits a one-line name ("/C=../O=../CN=..") into CN and O (50 bytes each;
 * missing parts leave the target unchanged). 0. */
PHONEBASE_API int issuer_name_parse(char* name, char* issuedTo, char* issuedBy);
/* A validity time as "Mar  5 08:00:00 2031 GMT" into out (52 bytes): 0 or -1. */
PHONEBASE_API int asn1_time_parse(ASN1_TIME* t, char* out);
PHONEBASE_API int asn1_utc_time_parse(ASN1_TIME* t, char* out);
PHONEBASE_API int asn1_generalized_time_parse(ASN1_TIME* t, char* out);

#ifdef __cplusplus
}
#endif
