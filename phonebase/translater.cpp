// Language files: 16-bit text converted to UTF-8, one "key = value" line
// each, keys stored upper-cased so lookups ignore case.
#include "translater.h"

#include <cstring>

#include "kivFile.h"
#include "kivText.h"

using namespace KIV_StringHelper;

namespace {

const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// A quoted piece: the characters up to the next double quote, or to the end
// of the line when it has none. Taken as they stand: language files have no
// escapes, so a backslash in a text (a path, say) stays a backslash.
// Returns the position after the closing quote.
const char* peekQuoted(const char* p, chStringA& sOut) {
    const char* pEnd = strchr(p, '"');
    if (pEnd == NULL) {
        sOut = p;
        return p + strlen(p);
    }
    sOut.CopyTextFrom(p, static_cast<int>(pEnd - p));
    return pEnd + 1;
}

// Parses one line (without its line feed); false when it holds no entry.
bool parseLine(const char* p, chStringA& sKey, chStringA& sValue) {
    if (*p == '"') {
        p = peekQuoted(p + 1, sKey);
        p = skipBlanks(p);
        if (*p != '=')
            return false;
        ++p;
    } else {
        const char* pEquals = strchr(p, '=');
        if (pEquals == NULL)
            return false;
        sKey.CopyTextFrom(p, static_cast<int>(pEquals - p));
        p = pEquals + 1;
    }
    if (sKey.IsEmpty())
        return false;
    p = skipBlanks(p);
    if (*p == '"')
        peekQuoted(p + 1, sValue); // what follows the closing quote is ignored
    else
        sValue = p;
    return !sValue.IsEmpty();
}

} // namespace

bool chTranslater::LoadLanguage(const char* lpszPath) {
    clear();
    chStringW sWide;
    if (lpszPath == NULL || !kivDumpTextFileW(lpszPath, sWide))
        return true;
    chStringA sText = chW2UTF8(sWide, sWide.GetLength());
    sWide = chStringW();

    chStringA sLine, sKey, sValue;
    const char* p = sText;
    while (kivPeekPhraseByCharTokens(p, sLine, "\n") >= 0) {
        if (!parseLine(sLine, sKey, sValue))
            continue;
        sKey.MakeUpper();
        (*this)[sKey] = sValue;
    }
    return true;
}

const char* chTranslater::TransText(const char* lpszText) const {
    if (lpszText == NULL || lpszText[0] == 0)
        return lpszText;
    chStringA sKey(lpszText);
    sKey.MakeUpper();
    const_iterator it = find_key(sKey);
    if (it == end())
        return lpszText;
    return it->second;
}
