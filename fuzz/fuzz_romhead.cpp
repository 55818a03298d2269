// ROM image heads: any bytes decode without reading past the input, every
// decoded text stays within its field's width, and a module head written
// back from its record decodes to the same record. The installer's own head
// reader, fed the same bytes through a file stream, agrees with the
// decoder: it accepts exactly the heads the decoder accepts whose module
// names are plain and whose bytes fit 32-bit counts, with the same record.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzzSupport.h"
#include "romImage.h"
#include "romParser.h"

static bool sameModules(const versionDevice& a, const versionDevice& b) {
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (strcmp(i->sName, j->sName) != 0 || strcmp(i->sVersion, j->sVersion) != 0 || i->bForce != j->bForce ||
            i->bScript != j->bScript || i->nPreSize != j->nPreSize || i->nBodySize != j->nBodySize ||
            i->nPostSize != j->nPostSize)
            return false;
    return true;
}

static void checkParser(const uint8_t* data, size_t size, romHeadResult decoded, const versionDevice& device,
                        int32_t nHeadBytes) {
    fuzzSupport::phoneRoot("fuzz_romhead");
    fuzzSupport::writeInput("/img.rom", data, size);
    bool bExpected = decoded == ROM_HEAD_OK && romTransferBytes(nHeadBytes, device) <= INT32_MAX;
    for (auto it = device.begin(); bExpected && it != device.end(); ++it)
        bExpected = romIsPlainModuleName(it->sName);
    romParser parser;
    localStream* pStream = new localStream;
    if (!pStream->OpenStream("/img.rom"))
        abort();
    parser.objDownload.AttachDownloadStream(pStream);
    bool bLoaded = parser.LoadROMVersionToFile("/tmp/version.xml");
    if (bLoaded != bExpected)
        abort();
    if (bLoaded && (!sameModules(parser.objNewVersion, device) || strcmp(parser.objNewVersion.sName, device.sName) ||
                    strcmp(parser.objNewVersion.sVersion, device.sVersion)))
        abort();
    if (bLoaded)
        parser.IsModuleNeedUpgrade();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so a read past the end is caught by the sanitizer.
    std::vector<uint8_t> image(data, data + size);
    versionDevice device;
    int32_t bRomForce = -1, nHeadBytes = 0;
    romHeadResult result = romDecodeImageHead(image.data(), image.size(), device, bRomForce, &nHeadBytes);
    if (size <= 64 * 1024)
        checkParser(data, size, result, device, nHeadBytes);
    if (result != ROM_HEAD_OK)
        return 0;
    if ((bRomForce != 0 && bRomForce != 1) || device.sName.GetLength() > 8 || device.sOEM.GetLength() > 8 ||
        device.sVersion.GetLength() > 16)
        abort();
    if (nHeadBytes != ROM_HEAD_BYTES_1005 && nHeadBytes != ROM_HEAD_BYTES_1006)
        abort();
    if (device.size() > ROM_MAX_BLOCK_COUNT ||
        4 + static_cast<size_t>(nHeadBytes) + 68 * static_cast<size_t>(device.size()) > size)
        abort();
    if (romTransferBytes(nHeadBytes, device) < 4u + static_cast<uint64_t>(nHeadBytes) + 68u * device.size())
        abort();
    for (versionModuleList::const_iterator it = device.begin(); it != device.end(); ++it) {
        const versionModule& m = *it;
        if (m.sName.GetLength() > 32 || m.sVersion.GetLength() > 16 || (m.bForce & ~1) || (m.bScript & ~1))
            abort();
        romIsPlainModuleName(m.sName);
        romModuleHead head;
        head.FromModule(m);
        versionModule again;
        head.ToModule(again);
        if (strcmp(again.sName, m.sName) != 0 || strcmp(again.sVersion, m.sVersion) != 0 ||
            again.bForce != m.bForce || again.bScript != m.bScript || again.nExtra != m.nExtra ||
            again.nPreSize != m.nPreSize || again.nBodySize != m.nBodySize || again.nPostSize != m.nPostSize)
            abort();
    }
    return 0;
}
