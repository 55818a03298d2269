// Language files: 16-bit text converted to UTF-8, one "key = value" line
// each, keys stored upper-cased so lookups ignore case.
#include "translater.h"

#include <algorithm>
#include <cstdint>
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

// A piece of a line: its start and length within the loaded text.
struct piece {
    char* p;
    int n;
};

// A quoted piece: the characters up to the next double quote, or to the end
// of the line when it has none. Taken as they stand: language files have no
// escapes, so a backslash in a text (a path, say) stays a backslash.
// Returns the position after the closing quote.
char* peekQuoted(char* p, piece& out) {
    char* pEnd = strchr(p, '"');
    if (pEnd == NULL) {
        out = {p, static_cast<int>(strlen(p))};
        return p + out.n;
    }
    out = {p, static_cast<int>(pEnd - p)};
    return pEnd + 1;
}

// Parses one line, ended by a NUL in place of its line feed; false when it
// holds no entry.
bool parseLine(char* p, piece& key, piece& value) {
    if (*p == '"') {
        p = peekQuoted(p + 1, key);
        p = const_cast<char*>(skipBlanks(p));
        if (*p != '=')
            return false;
        ++p;
    } else {
        char* pEquals = strchr(p, '=');
        if (pEquals == NULL)
            return false;
        key = {p, static_cast<int>(pEquals - p)};
        p = pEquals + 1;
    }
    if (key.n == 0)
        return false;
    p = const_cast<char*>(skipBlanks(p));
    if (*p == '"')
        peekQuoted(p + 1, value); // what follows the closing quote is ignored
    else
        value = {p, static_cast<int>(strlen(p))};
    return value.n > 0;
}

struct entry {
    piece key, value;
};

// What the sort moves: the key's first 16 bytes, most significant first
// and zero after its end, and the entry's line (equal keys: the later
// line wins).
struct sortKey {
    uint64_t aPrefix[2];
    uint32_t nLine;
};

sortKey makeSortKey(const piece& key, uint32_t nLine) {
    sortKey k;
    for (int w = 0; w < 2; ++w) {
        uint64_t n = 0;
        for (int i = 0; i < 8; ++i) {
            int j = w * 8 + i;
            n = n << 8 | (j < key.n ? static_cast<unsigned char>(key.p[j]) : 0u);
        }
        k.aPrefix[w] = n;
    }
    k.nLine = nLine;
    return k;
}

// The order of the list: the keys' bytes, as their strings compare (a key
// holds no NUL, so the zeros after a short key sort it first).
struct keyBefore {
    const std::vector<entry>& entries;
    bool operator()(const sortKey& a, const sortKey& b) const {
        if (a.aPrefix[0] != b.aPrefix[0])
            return a.aPrefix[0] < b.aPrefix[0];
        if (a.aPrefix[1] != b.aPrefix[1])
            return a.aPrefix[1] < b.aPrefix[1];
        const piece& ka = entries[a.nLine].key;
        const piece& kb = entries[b.nLine].key;
        if (ka.n > 16 && kb.n > 16) {
            int r = memcmp(ka.p + 16, kb.p + 16, static_cast<size_t>((ka.n < kb.n ? ka.n : kb.n) - 16));
            if (r != 0)
                return r < 0;
        }
        if (ka.n != kb.n)
            return ka.n < kb.n;
        return a.nLine < b.nLine;
    }
};

bool sameKey(const piece& a, const piece& b) {
    return a.n == b.n && memcmp(a.p, b.p, static_cast<size_t>(a.n)) == 0;
}

} // namespace

bool chTranslater::LoadLanguage(const char* lpszPath) {
    clear();
    chStringW sWide;
    if (lpszPath == NULL || !kivDumpTextFileW(lpszPath, sWide))
        return true;
    chStringA sText = chW2UTF8(sWide, sWide.GetLength());
    sWide = chStringW();
    int nText = sText.GetLength();
    if (nText == 0)
        return true;
    // Parsed in place: lines are cut at their line feeds and keys
    // upper-cased where they lie, so nothing is copied until the entries,
    // sorted once, are linked in order (inserting each into the sorted list
    // would walk it per line).
    char* pText = sText.GetBuffer(nText);
    if (pText == NULL)
        return true;
    std::vector<entry> entries;
    std::vector<sortKey> order;
    char* pEnd = pText + strlen(pText); // a NUL ends the text
    for (char* p = pText; p < pEnd;) {
        char* pFeed = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(pEnd - p)));
        if (pFeed == NULL)
            break; // a last line without a line feed is no entry
        *pFeed = '\0';
        entry e;
        if (parseLine(p, e.key, e.value)) {
            for (int i = 0; i < e.key.n; ++i)
                e.key.p[i] = static_cast<char>(chUpper(static_cast<unsigned char>(e.key.p[i])));
            order.push_back(makeSortKey(e.key, static_cast<uint32_t>(entries.size())));
            entries.push_back(e);
        }
        p = pFeed + 1;
    }
    std::sort(order.begin(), order.end(), keyBefore{entries});
    for (size_t i = 0; i < order.size(); ++i) {
        const entry& e = entries[order[i].nLine];
        if (i + 1 < order.size() && sameKey(entries[order[i + 1].nLine].key, e.key))
            continue;
        value_type* pEntry = alloc_insert(end());
        if (pEntry == NULL)
            break; // reported by the list
        pEntry->first.CopyTextFrom(e.key.p, e.key.n);
        pEntry->second.CopyTextFrom(e.value.p, e.value.n);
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
