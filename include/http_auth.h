/* HTTP authentication: Basic and Digest (RFC 2617: MD5 and MD5-sess, qop
 * "auth" and "auth-int"), and the small C helpers they are built from.
 *
 * The HTTP client zeroes an http_auth record, points user and passwd at the
 * URL's credentials, hands the "www-authenticate" text to Curl_input_auth
 * and asks Curl_output_auth for the header line to send. The line goes to
 * userpwd (proxyuserpwd for a proxy); it is allocated with malloc and the
 * owner releases it with free. It carries the credentials: never log it.
 * Usable from C and C++. */
#pragma once

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <stdarg.h>

#include "phonebaseApi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Challenge data of one side; every text is owned (malloc) and freed by
 * Curl_digest_cleanup_one. */
struct digest_data {
    char* nonce;
    char* cnonce;    /* made by Curl_output_digest when empty */
    char* realm;
    int algo;        /* 0 MD5, 1 MD5-sess */
    bool stale;
    char* opaque;
    char* qop;       /* "auth", "auth-int" or null */
    char* algorithm; /* the value as received, echoed in the answer */
    int nc;          /* nonce count */
};

struct auth_state {
    int picked; /* 1 Basic, 2 Digest, 0 none */
    bool done;  /* a Digest line has been produced */
};

struct http_auth {
    char* user;        /* not owned */
    char* passwd;      /* not owned */
    char* proxyuser;   /* not owned */
    char* proxypasswd; /* not owned */
    struct digest_data digest;
    struct digest_data proxydigest;
    struct auth_state authhost;
    struct auth_state authproxy;
    char* proxyuserpwd; /* owned: "Proxy-Authorization: ...\r\n" */
    char* userpwd;      /* owned: "Authorization: ...\r\n" */
};

/* Results of Curl_input_auth. */
#define CURLAUTH_INPUT_NONE 0     /* neither Digest nor Basic */
#define CURLAUTH_INPUT_BAD 1      /* no nonce, or a repeated nonce not marked stale */
#define CURLAUTH_INPUT_BADALGO 2  /* algorithm other than MD5 and MD5-sess */
#define CURLAUTH_INPUT_NOMEM 3
#define CURLAUTH_INPUT_OK 4

/* Results of Curl_output_auth and Curl_output_digest. */
#define CURLAUTH_OUTPUT_OK 0
#define CURLAUTH_OUTPUT_NOTPICKED 2
#define CURLAUTH_OUTPUT_NOMEM 27

/* Parses a challenge (the header's value, without "www-authenticate:")
 * into the server half, or the proxy half when proxy is true. */
PHONEBASE_API int Curl_input_auth(struct http_auth* a, bool proxy, const char* header);
/* Builds the header line for the picked scheme: 0, 2 when none was
 * picked, 27 when memory ran out or the credentials do not fit. */
PHONEBASE_API int Curl_output_auth(struct http_auth* a, bool proxy, const char* method, const char* uri);
/* The Digest half of Curl_output_auth: 0 (no line without a nonce) or 27. */
PHONEBASE_API int Curl_output_digest(struct http_auth* a, bool proxy, const char* method, const char* uri);
PHONEBASE_API void Curl_digest_cleanup_one(struct digest_data* d);

/* ASCII comparison without case, independent of the locale: 1 when equal
 * (whole texts / the first n characters), else 0. */
PHONEBASE_API int Curl_raw_equal(const char* first, const char* second);
PHONEBASE_API int Curl_raw_nequal(const char* first, const char* second, size_t n);
/* strtok_r: tokens of ptr (then null to go on) separated by any of sep. */
PHONEBASE_API char* Curl_strtok_r(char* ptr, const char* sep, char** end);
/* RFC 4648 base64 of size bytes into a new malloc'd text at *outptr;
 * returns its length. On failure 0 and *outptr null (an empty input gives
 * 0 and an empty text). */
PHONEBASE_API size_t Curl_base64_encode(const char* input, size_t size, char** outptr);
/* RFC 1321 MD5 of a NUL-terminated text: 16 raw bytes into output. */
PHONEBASE_API void Curl_md5it(unsigned char* output, const unsigned char* input);

/* printf family: the a-forms return a malloc'd text (null when out of
 * memory), the sn-forms write at most n bytes with the NUL and return the
 * characters written. */
PHONEBASE_API char* curl_maprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
PHONEBASE_API char* curl_mvaprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
PHONEBASE_API int curl_msnprintf(char* buffer, size_t n, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
PHONEBASE_API int curl_mvsnprintf(char* buffer, size_t n, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}
#endif
