// Scanning helpers of the text-method interpreter: method names, quoted
// pieces and parameter lists; textTrigger, the byte buffer of the file text
// methods. The library's version text lives here too.
#include <cstring>

#include "kivText.h"
#include "phonebaseVersion.h"
#include "textMethod.h"
#include "textTrigger.h"

using namespace KIV_StringHelper;

extern "C" PHONEBASE_API const char _szVersion_VER_QM_LIB[] = "1.0.1.11";

#define PB_CHECK(cond) kivErrorMessage(!!(cond), "phoneBase", __LINE__, #cond)

static bool isNameStart(char c) { return chIsAlpha(static_cast<unsigned char>(c)) || c == '_'; }
static bool isNameChar(char c) { return isNameStart(c) || chIsDigit(static_cast<unsigned char>(c)); }

const char* PeekMethodName(const char* lpszText, chConstTextA& name) {
    if (lpszText == nullptr)
        return nullptr;
    const char* p = lpszText;
    while (*p && !isNameStart(*p))
        ++p;
    const char* pBegin = p;
    while (*p && isNameChar(*p))
        ++p;
    if (*p == 0)
        return nullptr; // the text ended, inside a name or before one
    name = chConstTextA(pBegin, static_cast<int>(p - pBegin));
    return p;
}

const char* PeekContentFromQuotaString(const char* lpszParamText, chStringA& strOut) {
    PB_CHECK(lpszParamText[-1] == '\"');
    strOut.Clear();
    const char* p = lpszParamText;
    for (;;) {
        const char* pRun = p;
        while (*p && *p != '"' && *p != '\\')
            ++p;
        strOut.AppendTextFrom(pRun, static_cast<int>(p - pRun));
        if (*p == 0)
            return p; // unterminated: accepted up to the end
        if (*p == '"')
            return p + 1;
        // a backslash escape
        ++p;
        char c = *p;
        if (c == 0)
            return p;
        switch (c) {
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'v': c = '\v'; break;
        default: break;
        }
        strOut += c;
        ++p;
    }
}

const char* jsParameter::ParseFunctionText(const char* lpszParamText) {
    // Reported, then stepped over like the '(' it should be; only the end of
    // the text is not stepped over, as that would read past it.
    if (!PB_CHECK(lpszParamText[0] == '(') && lpszParamText[0] == 0)
        throw lpszParamText;
    const char* p = lpszParamText + 1;
    Clear();
    chStringA current;
    bool bQuoted = false;
    const char* lpszParamBegin = nullptr; // start of the quoted pieces of the current parameter
    for (;;) {
        if (*p == 0)
            throw p;
        p = chSkipWhiteSpace(p);
        char c = *p;
        if (c == 0)
            throw p;
        if (c == '"') {
            if (lpszParamBegin == nullptr)
                lpszParamBegin = p;
            chStringA piece;
            p = PeekContentFromQuotaString(p + 1, piece);
            current += piece;
            bQuoted = true;
        } else if (c == ',') {
            if (!bQuoted)
                throw p;
            Add(current);
            current.Clear();
            bQuoted = false;
            lpszParamBegin = nullptr;
            ++p;
        } else if (c == ')') {
            if (bQuoted) {
                Add(current);
                return p + 1;
            }
            if (GetSize() == 0)
                return p + 1;
            throw p; // a ',' right before the ')'
        } else {
            PB_CHECK(lpszParamBegin == NULL);
            const char* pPhrase = p;
            chStringA phrase;
            int nStop = kivPeekPhraseByCharTokens(p, phrase, ",)");
            if (nStop < 0)
                throw pPhrase;
            current += phrase;
            Add(current);
            current.Clear();
            bQuoted = false;
            lpszParamBegin = nullptr;
            if (nStop == 1)
                return p;
        }
    }
}

jsParameter::jsParameter(const char*& text) {
    if (text == nullptr)
        return;
    const char* p = chSkipWhiteSpace(text);
    try {
        text = ParseFunctionText(p);
    } catch (const char* pError) {
        kivTrace(2, "Error from %s", pError);
    }
}

// ---------------------------------------------------------------------------
// textTrigger

namespace {

// The bytes up to the first NUL (or all nBytes) as text.
chStringA bytesAsText(const unsigned char* pBytes, int nBytes) {
    const void* pNul = nBytes > 0 ? memchr(pBytes, 0, static_cast<size_t>(nBytes)) : nullptr;
    if (pNul)
        nBytes = static_cast<int>(static_cast<const unsigned char*>(pNul) - pBytes);
    return chStringA(reinterpret_cast<const char*>(pBytes), nBytes);
}

} // namespace

int textTrigger::ReadBytes(KIV_FileHelper::chFileStdio& file, int nBytes) {
    if (!PB_CHECK(nBytes > 0))
        return 0;
    // Grown a piece at a time, so a huge count given by a script costs only
    // what the file really holds.
    const int nPiece = 4096;
    int nHeld = GetSize();
    int nTotal = 0;
    int nResult = 0;
    while (nTotal < nBytes) {
        int nWant = nBytes - nTotal < nPiece ? nBytes - nTotal : nPiece;
        int nAt = nHeld + nTotal;
        if (!SetArraySize(nAt + nWant))
            break;
        nResult = file.Read(GetBuffer() + nAt, 1, nWant);
        int nGot = nResult > 0 ? nResult : 0;
        SetArraySize(nAt + nGot);
        nTotal += nGot;
        if (nGot < nWant)
            break;
    }
    return nTotal > 0 ? nTotal : nResult;
}

int textTrigger::TriggerText(const char* lpszKey, int nLength) {
    if (nLength <= 0 || lpszKey == nullptr)
        return 1;
    int nHeld = GetSize();
    const unsigned char* pHeld = GetBuffer();
    if (nHeld >= nLength) {
        const void* pFound = memmem(pHeld, static_cast<size_t>(nHeld), lpszKey, static_cast<size_t>(nLength));
        if (pFound) {
            int nAt = static_cast<int>(static_cast<const unsigned char*>(pFound) - pHeld);
            RemoveAt(0, nAt + nLength);
            return 1;
        }
    }
    if (nHeld > nLength - 1)
        RemoveAt(0, nHeld - (nLength - 1));
    return 0;
}

chStringA textTrigger::ReadText(KIV_FileHelper::chFileStdio& file, int nBytes) {
    if (nBytes <= 0)
        return chStringA();
    int nHeld = GetSize();
    if (nHeld >= nBytes)
        return bytesAsText(GetBuffer(), nBytes);
    chStringA sText = bytesAsText(GetBuffer(), nHeld);
    if (sText.GetLength() < nHeld)
        return sText; // a NUL among the held bytes ends the text
    Clear();
    if (ReadBytes(file, nBytes - nHeld) > 0)
        sText += bytesAsText(GetBuffer(), GetSize());
    return sText;
}
