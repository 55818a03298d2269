// The message datagram decoder: any bytes from any local program. A datagram
// it accepts must encode back to exactly the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../runtime/messageWire.h"

using namespace kivmsg_internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    record r;
    if (!decodeRecord(data, size, r))
        return 0;
    static unsigned char out[RECORD_HEAD + MSG_MAX_EXTRA_BYTES];
    size_t n = encodeRecord(r, out);
    // Bytes 4..5 hold the version, which decoding checked; everything else
    // is carried as is.
    if (n != size || memcmp(out, data, size) != 0)
        abort();
    return 0;
}
