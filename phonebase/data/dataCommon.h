// Helpers shared by the phone-data files (contacts, call history). Internal:
// nothing here is exported.
#pragma once

#include "kivBase.h"
#include "kivFile.h"

// Checks of the phone-data classes report under one source name. The
// condition is stringified here: passing it on to kivCHECK would expand
// NULL and textEMPTY before they became the report's text.
#define DATA_CHECK(cond) kivErrorMessage(!!(cond), "dataContactCall", __LINE__, #cond)

namespace dataCommon {

// A private copy of a text. A record must not share a block with a string
// that its caller drops on another thread without the manager's lock: a
// block's share count is a plain integer.
inline void copyText(chStringA& sTo, const chStringA& sFrom) { sTo.CopyTextFrom(sFrom, sFrom.GetLength()); }

// True once the stream has failed (the runtime's null-stream comparison).
inline bool streamFailed(KIV_FileHelper::chFileStdio& file) {
    return file == KIV_FileHelper::chFileStdio::nullStream();
}

// Whether a count read from a file can be genuine: every counted record
// takes at least one byte, so a count beyond the bytes left is damage and
// must not size anything. Streams of unknown size only refuse negatives.
inline bool countFits(KIV_FileHelper::chFileStdio& file, int nCount) {
    if (nCount < 0)
        return false;
    int nSize = file.GetSize();
    int nPos = file.Tell();
    if (nSize < 0 || nPos < 0)
        return true;
    return nCount <= (nPos >= nSize ? 0 : nSize - nPos);
}

} // namespace dataCommon
