// An HTTP answer from any server: status line, head and body read through
// http_read_line and http_respon_process over a socket pair. A 401 answer
// retries against a closed loopback port, so the fuzzer never leaves the
// machine.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Small enough for the socket buffer, so one write never blocks.
    if (size > 60000)
        return 0;
    APDebugLevel = 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    int buf = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    close(fds[1]);

    http_timeout t = {1, 1, 1};
    char line[HTTP_LINE_MAX + 1];
    int sock = fds[0];
    int status = 0;
    if (http_read_line(sock, line, HTTP_LINE_MAX, t) > 0 && sscanf(line, "HTTP/1.%*d %03d", &status) == 1) {
        url_info url;
        url_info_init(&url);
        url.host = strdup("127.0.0.1");
        url.port = 9;
        url.usr = strdup("u");
        url.pswd = strdup("p");
        url.filename = strdup("/f");
        char request[HTTP_REQUEST_SIZE];
        char* body = nullptr;
        int bodyLen = 0, contentLength = 0;
        autop_err_info err{};
        int rc = http_respon_process(status, "GET", url, request, -1, &sock, t, 100000, &body, &bodyLen,
                                     &contentLength, &err);
        if (rc == 0 && contentLength > 0 && bodyLen > contentLength)
            abort();
        if (err.code != 0 && memchr(err.desc, '\0', sizeof(err.desc)) == nullptr)
            abort();
        free(body);
        url_info_free(&url);
    }
    if (sock >= 0)
        close(sock);
    return 0;
}
