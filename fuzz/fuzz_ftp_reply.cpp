// FTP replies: any bytes from a server go through the control connection's
// reply reader (lines bounded, multi-line replies, time-out at the end of
// the bytes) and each reply line through the code, SIZE and PASV parsers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "transfer/fileStreamWire.h"
#include "fileStream.h"

using namespace fileStreamInternal;

namespace {

void quiet(void*, const kivTraceRecord&) {}

void parseLine(const char* line) {
    int code = ftpReplyCode(line);
    if (code < -1 || code > 999)
        abort();
    int size = ftpParseSize(line);
    if (size < -1 || (size >= 0 && code != 213))
        abort();
    int numbers[6];
    if (ftpParsePassive(line, numbers)) {
        if (code != 227)
            abort();
        for (int v : numbers)
            if (v < 0 || v > 255)
                abort();
    }
    if (sockFTP::IsEndingRespond(line) && (code < 100 || code > 559))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_bQuiet = (kivSetTraceSink(quiet, nullptr), true);
    (void)s_bQuiet;
    if (size > 60000) // fits a socket buffer, so the write below never blocks
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    parseLine(text.c_str());

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    int sndbuf = 1 << 17;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    if (write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    close(fds[1]);
    sockFTP control;
    control.Attach(fds[0]);
    for (int i = 0; i < 64; ++i) {
        chStringA reply = control.ReceiveFTPRespond(50);
        if (reply.GetLength() == 0)
            break;
        if (reply.GetLength() > sockFTP::MAX_REPLY_LINE || !sockFTP::IsEndingRespond(reply))
            abort();
        parseLine(reply);
    }
    return 0;
}
