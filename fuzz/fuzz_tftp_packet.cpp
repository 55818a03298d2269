// TFTP datagrams: any bytes parse without reading past the datagram, an
// OACK body grants only what was asked, and the packets the client builds
// from any name or message stay within their buffers and read back as what
// went in.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transfer/fileStreamWire.h"

using namespace fileStreamInternal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000)
        return 0;
    tftpPacket packet;
    bool bParsed = tftpParsePacket(data, static_cast<int>(size), packet);
    if (bParsed != (size >= 4))
        abort();
    if (bParsed) {
        if (packet.pData != data + 4 || packet.nDataLength < 0 || packet.nDataLength > static_cast<int>(size) - 4)
            abort();
        if (packet.nOpcode == TFTP_ERROR && memchr(packet.pData, 0, static_cast<size_t>(packet.nDataLength)))
            abort();
    }

    // The input as an OACK body against what the stream asks.
    tftpOptions asked;
    asked.nBlockSize = 1468;
    asked.nWindowSize = 4;
    asked.nTransferSize = 0;
    tftpOptions granted;
    if (tftpParseOack(data, static_cast<int>(size), asked, granted)) {
        if (granted.nBlockSize != 0 && (granted.nBlockSize < TFTP_MIN_BLOCK || granted.nBlockSize > 1468))
            abort();
        if (granted.nWindowSize != 0 && (granted.nWindowSize < 1 || granted.nWindowSize > 4))
            abort();
        if (granted.nTransferSize < -1 || granted.nTransferSize > 0x7fffffff)
            abort();
    }

    // The input as a file name and as an error message.
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* name = text.c_str(); // up to its first NUL, as the stream gets it
    uint8_t request[tftpStream::TFTP_REQUEST_SIZE];
    int n = tftpBuildReadRequest(name, request, sizeof(request));
    size_t nameLength = strlen(name);
    if ((n != 0) != (nameLength <= tftpStream::TFTP_MAX_FILE_NAME))
        abort();
    if (n != 0 && (n > static_cast<int>(sizeof(request)) || memcmp(request + 2, name, nameLength) != 0 ||
                   memcmp(request + n - 6, "octet", 6) != 0))
        abort();
    n = tftpBuildOptionRequest(name, asked, request, sizeof(request));
    if (n != 0 && (n > static_cast<int>(sizeof(request)) || memcmp(request + 2, name, nameLength) != 0))
        abort();
    uint8_t error[64];
    n = tftpBuildError(5, name, error, sizeof(error));
    if (n < 5 || n > static_cast<int>(sizeof(error)) || error[n - 1] != 0)
        abort();
    if (!tftpParsePacket(error, n, packet) || packet.nOpcode != TFTP_ERROR || packet.nBlock != 5 ||
        memcmp(packet.pData, name, static_cast<size_t>(packet.nDataLength)) != 0)
        abort();
    return 0;
}
