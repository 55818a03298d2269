// Bytes read from a file and not yet consumed, for the text methods that
// read a file piece by piece and look for a key in it.
#pragma once

#include "_chArray.h"
#include "_chString.h"
#include "kivFile.h"
#include "phonebaseApi.h"

// Owns its bytes (a growable array); the file it reads belongs to the caller.
class PHONEBASE_API textTrigger : public KIV_ArrayHelper::chObjArray<unsigned char, false, 256> {
public:
    textTrigger() {}

    // Appends up to nBytes read from the file and returns how many were read;
    // the held bytes stay as they were when nothing could be read.
    int ReadBytes(KIV_FileHelper::chFileStdio& file, int nBytes);
    // Looks for the nLength bytes of lpszKey among the held bytes. Found: drops
    // everything up to and including the key and returns 1. Not found: keeps
    // only the last nLength - 1 bytes, which may start a key that the next read
    // completes, and returns 0. An empty key is found at once.
    int TriggerText(const char* lpszKey, int nLength);
    // At most nBytes as text, from the held bytes and then the file. The
    // text ends at the first NUL byte.
    chStringA ReadText(KIV_FileHelper::chFileStdio& file, int nBytes);
};
