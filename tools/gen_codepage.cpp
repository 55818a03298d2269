// Builds the GB2312 code page table of the runtime from the C library's
// iconv, so the phone itself needs no conversion modules.
//
//   gen_codepage OUTPUT
//
// The file layout is the one runtime/codepage.cpp reads (all big-endian):
//   0  4  magic "KVCP"
//   4  2  format version, 1
//   6  1  first lead byte     7  1  last lead byte
//   8  1  first trail byte    9  1  last trail byte
//  10  2  number of mapped characters
//  12  4  CRC-32 (IEEE 802.3) of the entries
//  16  2 * leads * trails entries, lead-major: the UTF-16 unit of the pair,
//        0 where the pair is unmapped
// The loader refuses any other size, version, range or checksum.

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const unsigned kLeadFirst = 0xA1, kLeadLast = 0xF7;
const unsigned kTrailFirst = 0xA1, kTrailLast = 0xFE;

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

// The UTF-16 unit of one two-byte GB2312 sequence, 0 when iconv has none
// (or when it needs more than one unit, which GB2312 never does).
unsigned convertPair(iconv_t cd, unsigned lead, unsigned trail) {
    char in[2] = {char(lead), char(trail)};
    char out[8];
    char* pin = in;
    char* pout = out;
    size_t nin = sizeof in, nout = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // fresh shift state
    if (iconv(cd, &pin, &nin, &pout, &nout) == size_t(-1) || nin != 0)
        return 0;
    if (pout - out != 2)
        return 0;
    unsigned w = (unsigned(uint8_t(out[0])) << 8) | uint8_t(out[1]);
    if (w < 0x80 || (w >= 0xD800 && w <= 0xDFFF))
        return 0;
    return w;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    const char* output = argv[1];

    iconv_t cd = iconv_open("UTF-16BE", "GB2312");
    if (cd == iconv_t(-1)) {
        std::fprintf(stderr, "gen_codepage: iconv cannot convert GB2312: %s\n", std::strerror(errno));
        return 1;
    }

    std::vector<uint8_t> entries;
    unsigned mapped = 0;
    for (unsigned lead = kLeadFirst; lead <= kLeadLast; ++lead)
        for (unsigned trail = kTrailFirst; trail <= kTrailLast; ++trail) {
            unsigned w = convertPair(cd, lead, trail);
            mapped += w != 0;
            put16(entries, w);
        }
    iconv_close(cd);

    // GB2312 has 7445 characters; far fewer means a broken iconv module.
    if (mapped < 7000) {
        std::fprintf(stderr, "gen_codepage: only %u characters mapped, refusing\n", mapped);
        return 1;
    }

    std::vector<uint8_t> file = {'K', 'V', 'C', 'P'};
    put16(file, 1);
    file.push_back(uint8_t(kLeadFirst));
    file.push_back(uint8_t(kLeadLast));
    file.push_back(uint8_t(kTrailFirst));
    file.push_back(uint8_t(kTrailLast));
    put16(file, mapped);
    uint32_t crc = crc32(entries.data(), entries.size());
    put16(file, crc >> 16);
    put16(file, crc & 0xFFFFu);
    file.insert(file.end(), entries.begin(), entries.end());

    // Written beside the target and renamed, so an interrupted build never
    // leaves a half table that a later build would take as up to date.
    std::string temp = std::string(output) + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "gen_codepage: cannot write %s: %s\n", temp.c_str(), std::strerror(errno));
        return 1;
    }
    bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(temp.c_str(), output) != 0) {
        std::fprintf(stderr, "gen_codepage: cannot write %s: %s\n", output, std::strerror(errno));
        std::remove(temp.c_str());
        return 1;
    }
    return 0;
}
