// Language files from arbitrary bytes: loading never fails, the list holds
// exactly the entries that the line grammar gives for the text as the
// runtime reads it (kivDumpTextFileW, then chW2UTF8), in key order, and
// every stored entry is found again by its key in any letter case. Each
// loaded string's block is the one the string class makes for that text
// (length, capacity, a reference of its own, NULs to the capacity's end),
// and a value grows as one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzzSupport.h"
#include "kivFile.h"
#include "kivText.h"
#include "translater.h"

using namespace fuzzSupport;

namespace {

// The grammar, line by line, over the runtime's reading of the file.
std::map<std::string, std::string> expectedEntries(const char* lpszPath) {
    std::map<std::string, std::string> entries;
    chStringW wide;
    if (!kivDumpTextFileW(lpszPath, wide))
        return entries;
    chStringA utf8 = chW2UTF8(wide, wide.GetLength());
    std::string text(utf8, static_cast<size_t>(utf8.GetLength()));
    auto blanks = [](const std::string& s, size_t i) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        return i;
    };
    for (size_t nFeed, nPos = 0; (nFeed = text.find('\n', nPos)) != std::string::npos; nPos = nFeed + 1) {
        std::string line = text.substr(nPos, nFeed - nPos);
        std::string key, value;
        size_t i;
        if (!line.empty() && line[0] == '"') {
            size_t q = line.find('"', 1);
            key = line.substr(1, q == std::string::npos ? std::string::npos : q - 1);
            i = blanks(line, q == std::string::npos ? line.size() : q + 1);
            if (i == line.size() || line[i] != '=')
                continue;
            ++i;
        } else {
            size_t e = line.find('=');
            if (e == std::string::npos)
                continue;
            key = line.substr(0, e);
            i = e + 1;
        }
        i = blanks(line, i);
        if (i < line.size() && line[i] == '"') {
            size_t q = line.find('"', i + 1);
            value = line.substr(i + 1, q == std::string::npos ? std::string::npos : q - i - 1);
        } else {
            value = line.substr(i);
        }
        if (key.empty() || value.empty())
            continue;
        for (char& c : key)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        entries[key] = value;
    }
    return entries;
}

// The loader makes its strings' blocks itself: each must be what
// CopyTextFrom makes of the same text, byte for byte to the capacity's end.
void checkBlock(chStringA& s, bool bGrow) {
    const char* p = s;
    int n = s.GetLength();
    chStringA made;
    made.CopyTextFrom(p, n);
    if (n != static_cast<int>(strlen(p)) || s.GetReferenceCount() != 1 || s.GetAllocLength() != made.GetAllocLength() ||
        memcmp(p, static_cast<const char*>(made), static_cast<size_t>(made.GetAllocLength()) + 1) != 0)
        abort();
    if (!bGrow)
        return; // a key stays: the lookups of the keys after it need the order
    std::string grown = std::string(p) + "+";
    s += "+";
    if (grown != static_cast<const char*>(s))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phoneRoot("fuzz_translater");
    writeInput("/lang", data, size);
    chTranslater t;
    if (!t.LoadLanguage("/lang"))
        abort();
    std::map<std::string, std::string> expected = expectedEntries("/lang");
    if (t.size() != static_cast<int>(expected.size()))
        abort();
    auto want = expected.begin();
    for (auto it = t.begin(); it != t.end(); ++it, ++want) {
        if (want->first != static_cast<const char*>(it->first) || want->second != static_cast<const char*>(it->second))
            abort();
        std::string lower(static_cast<const char*>(it->first));
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (std::string(t.TransText(lower.c_str())) != static_cast<const char*>(it->second))
            abort();
        checkBlock(it->first, false);
        checkBlock(it->second, true);
    }
    t.TransText("anything");
    return 0;
}
