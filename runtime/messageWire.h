// The datagram of a message, shared by runtime/message.cpp and its fuzz
// target. Little-endian fields:
//   0 "KMSG"   4 version (16 bits) = 1   6 kind (16 bits)   8 sequence
//   12 sender task id   16 message   20 wParam   24 lParam   28 result
//   32 extra byte count   36 extra bytes (at most MSG_MAX_EXTRA_BYTES)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kivMessage.h"

namespace kivmsg_internal {

enum { RECORD_HEAD = 36, RECORD_VERSION = 1 };
// KIND_REFUSED answers a send that the queue does not take (its sender does
// not share the root), so the sender stops waiting.
enum recordKind { KIND_POST = 1, KIND_SEND = 2, KIND_REPLY = 3, KIND_REFUSED = 4 };

struct record {
    uint16_t nKind;
    uint32_t nSequence;
    int32_t nSenderTaskID;
    uint32_t nMessage;
    uint32_t wParam;
    uint32_t lParam;
    int32_t nResult;
    uint32_t nExtraBytes;
    const unsigned char* pExtra; // points into the decoded datagram
};

inline void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Writes the record into pOut (RECORD_HEAD + MSG_MAX_EXTRA_BYTES bytes);
// returns its length, or 0 when the extra data is too long.
inline size_t encodeRecord(const record& r, unsigned char* pOut) {
    if (r.nExtraBytes > MSG_MAX_EXTRA_BYTES || (r.nExtraBytes > 0 && r.pExtra == nullptr))
        return 0;
    memcpy(pOut, "KMSG", 4);
    pOut[4] = RECORD_VERSION;
    pOut[5] = 0;
    pOut[6] = static_cast<unsigned char>(r.nKind);
    pOut[7] = static_cast<unsigned char>(r.nKind >> 8);
    put32(pOut + 8, r.nSequence);
    put32(pOut + 12, static_cast<uint32_t>(r.nSenderTaskID));
    put32(pOut + 16, r.nMessage);
    put32(pOut + 20, r.wParam);
    put32(pOut + 24, r.lParam);
    put32(pOut + 28, static_cast<uint32_t>(r.nResult));
    put32(pOut + 32, r.nExtraBytes);
    if (r.nExtraBytes > 0)
        memcpy(pOut + RECORD_HEAD, r.pExtra, r.nExtraBytes);
    return RECORD_HEAD + r.nExtraBytes;
}

// Reads a datagram from outside: false unless it is a whole, well-formed
// record whose stated extra length matches the datagram's length.
inline bool decodeRecord(const unsigned char* p, size_t nLength, record& r) {
    if (p == nullptr || nLength < RECORD_HEAD || memcmp(p, "KMSG", 4) != 0)
        return false;
    if ((p[4] | p[5] << 8) != RECORD_VERSION)
        return false;
    r.nKind = static_cast<uint16_t>(p[6] | p[7] << 8);
    if (r.nKind < KIND_POST || r.nKind > KIND_REFUSED)
        return false;
    r.nSequence = get32(p + 8);
    r.nSenderTaskID = static_cast<int32_t>(get32(p + 12));
    r.nMessage = get32(p + 16);
    r.wParam = get32(p + 20);
    r.lParam = get32(p + 24);
    r.nResult = static_cast<int32_t>(get32(p + 28));
    r.nExtraBytes = get32(p + 32);
    if (r.nExtraBytes > MSG_MAX_EXTRA_BYTES || nLength != RECORD_HEAD + r.nExtraBytes)
        return false;
    r.pExtra = p + RECORD_HEAD;
    return true;
}

} // namespace kivmsg_internal
