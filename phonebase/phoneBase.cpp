// Scanning helpers of the text-method interpreter: method names, quoted
// pieces and parameter lists. The library's version text lives here too.
#include "kivText.h"
#include "phonebaseVersion.h"
#include "textMethod.h"

using namespace KIV_StringHelper;

// Scans script text for method names and parameter lists, and exports the version text under an
// unmangled C name. The jsParameter constructor runs ParseFunctionText, which collects one
// parameter after another and reads quoted pieces through PeekContentFromQuotaString. A syntax
// error is thrown as a pointer to the place in the text and caught in the constructor, so the
// caller's position moves only when the whole list was read.
extern "C" PHONEBASE_API const char _szVersion_VER_QM_LIB[] = "1.0.1.11";

#define PB_CHECK(cond) kivErrorMessage(!!(cond), "phoneBase", __LINE__, #cond)

// The cast keeps a byte above 0x7F from reaching chIsAlpha as a negative number where char is
// signed.
static bool isNameStart(char c) { return chIsAlpha(static_cast<unsigned char>(c)) || c == '_'; }
static bool isNameChar(char c) { return isNameStart(c) || chIsDigit(static_cast<unsigned char>(c)); }

const char* PeekMethodName(const char* lpszText, chConstTextA& name) {
    if (lpszText == nullptr)
        return nullptr;
    const char* p = lpszText;
    // Whatever cannot start a name is passed over, digits too: "12ab(" gives the name "ab" and a
    // result that points at the '('.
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
    // The caller passes the position just behind the opening quote, so the character before it
    // must exist.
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
        // A backslash at the very end is dropped. The result then points at the terminator, where
        // ParseFunctionText throws.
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
    if (!PB_CHECK(lpszParamText[0] == '('))
        throw lpszParamText; // never step over what is not a '('
    const char* p = lpszParamText + 1;
    // Emptied before parsing because GetSize() == 0 at a ')' is what tells "()" from a list that
    // ends in a comma.
    Clear();
    chStringA current;
    bool bQuoted = false;
    const char* lpszParamBegin = NULL; // start of the quoted pieces of the current parameter
    for (;;) {
        if (*p == 0)
            throw p;
        p = chSkipWhiteSpace(p);
        char c = *p;
        if (c == 0)
            throw p;
        if (c == '"') {
            if (lpszParamBegin == NULL)
                lpszParamBegin = p;
            chStringA piece;
            p = PeekContentFromQuotaString(p + 1, piece);
            // Quoted pieces that follow each other without a comma join: "ab" "cd" is the one
            // parameter abcd.
            current += piece;
            bQuoted = true;
        } else if (c == ',') {
            // A quoted parameter is added only here or at the ')', so a comma with no quoted piece
            // before it marks an empty parameter.
            if (!bQuoted)
                throw p;
            Add(current);
            current.Clear();
            bQuoted = false;
            lpszParamBegin = NULL;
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
            lpszParamBegin = NULL;
            // nStop is the index in ",)" of the character that ended the phrase, so 1 means that
            // the list is closed.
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
        // On a throw the assignment does not happen and text keeps its old position; parameters
        // added before the error stay in the list.
        text = ParseFunctionText(p);
    } catch (const char* pError) {
        kivTrace(2, "Error from %s", pError);
    }
}
