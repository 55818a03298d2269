// Language files: 16-bit text converted to UTF-8, one "key = value" line
// each, keys stored upper-cased so lookups ignore case.
#include "translater.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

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

    // The entries are sorted once and linked in order: inserting each into
    // the sorted list would walk it per line. A stable sort keeps equal
    // keys in file order, so the last of them is the one that wins.
    std::vector<std::pair<chStringA, chStringA>> entries;
    chStringA sLine, sKey, sValue;
    const char* p = sText;
    while (kivPeekPhraseByCharTokens(p, sLine, "\n") >= 0) {
        if (!parseLine(sLine, sKey, sValue))
            continue;
        sKey.MakeUpper();
        entries.emplace_back(std::move(sKey), std::move(sValue));
        sKey = chStringA();
        sValue = chStringA();
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::pair<chStringA, chStringA>& a, const std::pair<chStringA, chStringA>& b) {
                         return a.first < b.first;
                     });
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first)
            continue;
        value_type* pEntry = alloc_insert(end());
        if (pEntry == NULL)
            break; // reported by the list
        pEntry->first = std::move(entries[i].first);
        pEntry->second = std::move(entries[i].second);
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
