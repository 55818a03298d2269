/* A small HTTP/1.0 client over plain records: whole files to memory or to
 * disk, or the head of a file first and the rest later, directly or through
 * a proxy, answering one 401 challenge with the URL's credentials.
 *
 * Every wait is bounded by the http_timeout limits. Failures return negative
 * codes (see below) and, where the call takes an autop_err_info, fill it with
 * code 511 and a description. Debug lines go to syslog at LOG_DEBUG, gated by
 * APDebugLevel; passwords and Authorization lines are never logged.
 *
 * The User-Agent buffer is process-wide: make one request at a time per
 * process. Usable from C and C++. */
#pragma once

#include <stdint.h>

#include "phonebaseApi.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;

/* Filled by the URL parsers; the texts are malloc'd and owned by the record
 * until url_info_free. */
struct url_info {
    char scheme[12];   /* "http", "https" (a longer scheme is cut) */
    char* host;
    uint16_t port;     /* 80 after url_info_init */
    char* usr;         /* may be null */
    char* pswd;        /* may be null; never logged */
    char* filename;    /* path ["?" query] ["#" fragment]; "" when none */
};

/* Used only when both host and port are set. host is not owned. */
struct http_proxy {
    char* host;
    uint16_t port;
};

/* Whole seconds. */
struct http_timeout {
    int dns;
    int connect;
    int recv;      /* < 1: http_read_buffer uses the default of http_set_timeout */
};

struct autop_err_info {
    int32_t code;  /* callers set 0 before a call; 511 after a failure */
    char desc[100];
};

#define AUTOP_ERR_CODE 511

/* Results of the request functions. */
#define HTTP_ERR_RESOLVE (-1)    /* host name not resolved */
#define HTTP_ERR_SOCKET (-2)     /* no socket */
#define HTTP_ERR_CONNECT (-3)    /* connect failed or timed out */
#define HTTP_ERR_SEND (-4)       /* request not sent completely, or refused as too long */
#define HTTP_ERR_RECV (-6)       /* no status line, a header or body read failed */
#define HTTP_ERR_STATUS (-7)     /* bad status line, unexpected status, 401 without challenge */
#define HTTP_ERR_TOO_BIG (-9)    /* announced size above the limit */
#define HTTP_ERR_NOMEM (-10)
#define HTTP_ERR_REMAIN (-11)    /* rest of a file not received */
#define HTTP_ERR_SCHEME (-12)    /* strict parser: not http:// or https:// */
#define HTTP_ERR_PORT (-13)      /* strict parser: bad port */
#define HTTP_ERR_AUTH (-14)      /* challenge or credentials not usable */

/* Size of the request buffer that http_query fills and of its one send
 * buffer: head and body together must fit. */
#define HTTP_REQUEST_SIZE 1024
/* Bounds of the request line; a longer target or proxy host is refused. */
#define HTTP_MAX_TARGET 256
#define HTTP_MAX_PROXY_HOST 128
#define HTTP_USER_AGENT_SIZE 100
/* http_read_line: callers pass max 511 and a 512-byte buffer. */
#define HTTP_LINE_MAX 511

/* Debug threshold of every log line (initially 5; 0 silences them). */
extern PHONEBASE_API int APDebugLevel;

PHONEBASE_API void autop_err(int code, const char* desc, struct autop_err_info* err);
/* Levels below 6 are taken, larger ones ignored. */
PHONEBASE_API void set_debug_level(int level);

PHONEBASE_API void url_info_init(struct url_info* url);
PHONEBASE_API void url_info_free(struct url_info* url);
/* Lenient parser (any scheme, the URL record's rules): 0, or -10 when
 * memory ran out. */
PHONEBASE_API int http_parse_url(const char* url, struct url_info* out, struct autop_err_info* err);
/* Strict parser: 0, -10, -12 or -13. */
PHONEBASE_API int http_parse_url_c(const char* url, struct url_info* out, struct autop_err_info* err);

/* Default receive limit in seconds (initially 20). */
PHONEBASE_API void http_set_timeout(int seconds);
/* Reads one line a byte at a time into buf (max bytes plus the NUL): the
 * bytes consumed including CR and LF; 0 on time-out (t.recv, no default);
 * minus the count when the peer closed or a read failed. CR and LF are not
 * stored. */
PHONEBASE_API int http_read_line(int fd, char* buf, int max, struct http_timeout t);
/* Reads len bytes: the count read (short when the peer closed), 0 when a
 * wait ran out. */
PHONEBASE_API int http_read_buffer(int fd, struct http_timeout t, char* buf, int len);

/* The MAC address as "xx:xx:xx:xx:xx:xx" into 18 bytes: 0, or 255. */
PHONEBASE_API int corvane_mac_rd(char* buf);
PHONEBASE_API int corvane_mac_rd_from_path(char* buf);
/* "<Useragent> <ProductName> <version> <mac>" into ua (100 bytes, cut to fit). */
PHONEBASE_API void http_user_agent_update(char* ua);

/* 0 when connected within seconds (a blocking connect when seconds < 1),
 * else 255. The socket is blocking again afterwards. */
PHONEBASE_API int connect_timeout(int fd, const struct sockaddr* addr, int seconds);

/* Connects, sends method, head, extra (complete header lines) and body, and
 * reads the status line: the status code or a negative code. request
 * receives the head (HTTP_REQUEST_SIZE bytes; may be null). With keepOpen 1
 * *sock stays open for the answer, else it is closed and set to -1. */
PHONEBASE_API int http_query(const char* method, struct http_proxy proxy, struct url_info url, const char* extra,
                             int keepOpen, const char* body, int bodyLen, struct http_timeout t, int* sock,
                             char* request);
/* Reads the answer after the status line: 200 reads the head and wantLen
 * body bytes (-1: the announced length) into *data (malloc'd, owned by the
 * caller, NUL-terminated); 401 answers the challenge once. 0 or negative. */
PHONEBASE_API int http_respon_process(int status, const char* method, struct url_info url, char* request,
                                      int wantLen, int* sock, struct http_timeout t, unsigned maxSize, char** data,
                                      int* dataLen, int* contentLength, struct autop_err_info* err);
/* Up to 512 body bytes into head (512 bytes); *sock stays open when more
 * is to come, for http_remain_to_ram. */
PHONEBASE_API int http_recv_head(const char* url, struct http_proxy proxy, struct http_timeout t, unsigned maxSize,
                                 char* head, int* headLen, int* sock, int* contentLength,
                                 struct autop_err_info* err);
/* head then the rest into out (total bytes): total, or -11. Closes sock. */
PHONEBASE_API int http_remain_to_ram(int sock, const char* head, int headLen, int total, char* out,
                                     struct http_timeout t, struct autop_err_info* err);
/* The whole body into *data (malloc'd, the caller frees it) and *len. */
PHONEBASE_API int http_recv_to_ram(const char* url, struct http_proxy proxy, struct http_timeout t, unsigned maxSize,
                                   char** data, int* len, struct autop_err_info* err);
/* The body into path (a phone path; null: the URL's last path part): 0 or 255. */
PHONEBASE_API int http_recv_to_file(const char* url, struct http_proxy proxy, struct http_timeout t,
                                    unsigned maxSize, const char* path, struct autop_err_info* err);
/* Streams the body to path in 4096-byte blocks: 1 when the whole announced
 * body was stored, 0 on any failure. */
PHONEBASE_API int httpDownloadToFile(const char* url, int timeoutMs, const char* path);

/* Resolver retries (2) and per-try limit from the nameserver count. */
PHONEBASE_API int dns_parse_timeout(int total, int* retries, int* perTry);

#ifdef __cplusplus
}
#endif
