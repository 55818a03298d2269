// The file text methods: fileReadText and fileFindText read a span of a
// file, from an offset or after a key text. Paths are phone paths.
#include "kivFile.h"
#include "kivText.h"
#include "textTrigger.h"
#include "textmethod/builtinMethods.h"
#include "textmethod/methodCheck.h"

using namespace KIV_StringHelper;
using KIV_FileHelper::chFileStdio;

// ---------------------------------------------------------------------------
// File text

namespace {

// nBytes of the file methods: -1 stands for 4096.
int byteCount(const chStringA& sBytes) {
    int n = txtToi(static_cast<const char*>(sBytes));
    return n == -1 ? 4096 : n;
}

} // namespace

chStringA methodFileReadText(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 3))
        return chStringA();
    chFileStdio file;
    if (!file.Open(objParams[0], chFileStdio::modeRead))
        return chStringA();
    // A negative offset cannot be sought; reading from the start instead
    // would hand back the wrong bytes.
    if (!file.Seek(txtToi(static_cast<const char*>(objParams[1])), chFileStdio::seekBegin))
        return chStringA();
    textTrigger trigger;
    return trigger.ReadText(file, byteCount(objParams[2]));
}

chStringA methodFileFindText(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 3))
        return chStringA();
    chFileStdio file;
    if (!file.Open(objParams[0], chFileStdio::modeRead))
        return chStringA();
    const chStringA& sKey = objParams[1];
    int nBytes = byteCount(objParams[2]);
    textTrigger trigger;
    for (;;) {
        if (trigger.ReadBytes(file, 4096) < 1)
            return chStringA();
        if (trigger.TriggerText(sKey, sKey.GetLength()))
            break;
    }
    return trigger.ReadText(file, nBytes);
}
