// Reads arbitrary bytes as a file of items, as lines and as 16-bit text.
// The first byte picks the order of text and int items (bit set: text).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kivFile.h"

using namespace KIV_FileHelper;

static void setUpRoot() {
    static bool bDone = false;
    if (bDone)
        return;
    // mkdtemp fills in the X's in place, and setenv copies the text, so a local array is enough.
    char szRoot[] = "/tmp/fuzzroot.XXXXXX";
    if (mkdtemp(szRoot))
        setenv("PHONEBASE_ROOT", szRoot, 1);
    bDone = true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // Must come first: the phone path /f.bin resolves under the root set here.
    setUpRoot();
    if (nSize > (1u << 20) || !kivWriteBinFile("/f.bin", pData, (int)nSize))
        return 0;
    unsigned nPick = nSize > 0 ? pData[0] : 0;
    {
        chFileStdio file;
        if (!file.Open("/f.bin", chFileStdio::modeRead))
            return 0;
        // Skips the selector byte, so items start at the second byte.
        file.Seek(1, chFileStdio::seekBegin);
        KIV_StringHelper::chStringA s;
        int n = 0;
        // The pattern repeats every 8 items: with a first byte of 0x05, items 0, 2, 8 and 10 are
        // texts and 1 and 3 to 7 are ints. The cap of 64 bounds the loop.
        for (int i = 0; i < 64 && !(file == chFileStdio::nullStream()); i++) {
            if (nPick & (1u << (i % 8)))
                file >> s;
            else
                file >> n;
        }
    }
    {
        chFileStdio file;
        if (file.Open("/f.bin", chFileStdio::modeRead)) {
            KIV_StringHelper::chStringA sLine;
            while (!file.IsEOF() && file.ReadString(sLine, nPick % 2 ? '\n' : ':')) {
            }
            // Back to the start, as the line loop has moved the position.
            file.Seek(0, chFileStdio::seekBegin);
            chFileBytes aBytes;
            // The count runs from 0 to 255 * 4099 = 1,045,245, so it can far exceed what a small
            // file holds.
            file.ReadObjArray(aBytes, (int)(nPick * 4099u));
        }
    }
    KIV_StringHelper::chReferenceStringT<unsigned short> sWide;
    kivDumpTextFileW("/f.bin", sWide);
    return 0;
}
