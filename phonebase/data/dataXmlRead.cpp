// The strict reader of dataXmlRead.h. Every rule below errs on the side of
// "not sure": a construct is accepted only where the runtime's document
// reads it the same way (its values unescaped the same, its structure the
// same), and anything else sends the file to the document.
#include "data/dataXmlRead.h"

#include <cstring>
#include <new>
#include <vector>

namespace dataXml {

namespace {

enum charClass : unsigned char {
    kSpace = 1,
    kNameStart = 2,
    kNameChar = 4,
    kValueStop = 8, // ends a plain run of an attribute value
};

struct classTable {
    unsigned char a[256] = {};
    constexpr classTable() {
        for (int c = 0; c < 256; ++c) {
            bool bLetter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool bStart = bLetter || c == '_' || c == ':';
            unsigned char f = 0;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                f |= kSpace;
            if (bStart)
                f |= kNameStart | kNameChar;
            if ((c >= '0' && c <= '9') || c == '-' || c == '.')
                f |= kNameChar;
            // Quotes, entities, '<', the white space the document turns
            // into spaces, and the end of the buffer.
            if (c == '"' || c == '\'' || c == '&' || c == '<' || c == '\t' || c == '\n' || c == '\r' || c == 0)
                f |= kValueStop;
            a[c] = f;
        }
    }
};
constexpr classTable s_classes;

inline bool is(char c, unsigned char f) { return (s_classes.a[static_cast<unsigned char>(c)] & f) != 0; }

inline char* skipSpace(char* p) {
    while (is(*p, kSpace))
        ++p;
    return p;
}

// An ASCII XML name at p, or null.
inline char* skipName(char* p) {
    if (!is(*p, kNameStart))
        return NULL;
    ++p;
    while (is(*p, kNameChar))
        ++p;
    return p;
}

inline bool sameText(const char* p, int n, const char* lpszName) {
    return strncmp(p, lpszName, static_cast<size_t>(n)) == 0 && lpszName[n] == '\0';
}

// The character of the entity at p ('&'), as UTF-8 into aOut; its length
// (0: not sure) and the byte after the entity in pAfter.
int entity(const char* p, char* aOut, const char*& pAfter) {
    static const struct {
        const char* lpszName;
        char c;
    } s_aNamed[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};
    ++p;
    if (*p != '#') {
        for (const auto& e : s_aNamed) {
            size_t n = strlen(e.lpszName);
            if (strncmp(p, e.lpszName, n) == 0) {
                aOut[0] = e.c;
                pAfter = p + n;
                return 1;
            }
        }
        return 0;
    }
    ++p;
    bool bHex = *p == 'x';
    if (bHex)
        ++p;
    unsigned int u = 0;
    int nDigits = 0;
    for (;; ++p, ++nDigits) {
        unsigned int d;
        if (*p >= '0' && *p <= '9')
            d = static_cast<unsigned int>(*p - '0');
        else if (bHex && *p >= 'a' && *p <= 'f')
            d = static_cast<unsigned int>(*p - 'a' + 10);
        else if (bHex && *p >= 'A' && *p <= 'F')
            d = static_cast<unsigned int>(*p - 'A' + 10);
        else
            break;
        if (nDigits == 7)
            return 0;
        u = u * (bHex ? 16 : 10) + d;
    }
    if (*p != ';' || nDigits == 0)
        return 0;
    pAfter = p + 1;
    // What XML 1.0 allows as a character, nothing more.
    bool bAllowed = u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD) ||
                    (u >= 0x10000 && u <= 0x10FFFF);
    if (!bAllowed)
        return 0;
    if (u < 0x80) {
        aOut[0] = static_cast<char>(u);
        return 1;
    }
    if (u < 0x800) {
        aOut[0] = static_cast<char>(0xC0 | (u >> 6));
        aOut[1] = static_cast<char>(0x80 | (u & 0x3F));
        return 2;
    }
    if (u < 0x10000) {
        aOut[0] = static_cast<char>(0xE0 | (u >> 12));
        aOut[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        aOut[2] = static_cast<char>(0x80 | (u & 0x3F));
        return 3;
    }
    aOut[0] = static_cast<char>(0xF0 | (u >> 18));
    aOut[1] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    aOut[2] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    aOut[3] = static_cast<char>(0x80 | (u & 0x3F));
    return 4;
}

// An attribute value from the byte after its opening quote: the byte after
// its closing quote, or null. Reading decodes it in place and ends it with
// a NUL (over the closing quote at the latest); its text goes to *pValue.
template <bool bRead>
char* value(char* p, char cQuote, textView* pValue) {
    char* pStart = p;
    char* pOut = p;
    for (;;) {
        char* pRun = p;
        while (!is(*p, kValueStop))
            ++p;
        if (bRead && pOut != pRun)
            memmove(pOut, pRun, static_cast<size_t>(p - pRun));
        pOut += p - pRun;
        char c = *p;
        if (c == cQuote)
            break;
        if (c == '"' || c == '\'') { // the other quote
            *pOut++ = c;
            ++p;
            continue;
        }
        if (c != '&')
            return NULL; // '<', raw white space other than ' ', the end
        char aChar[4];
        const char* pAfter = NULL;
        int n = entity(p, aChar, pAfter);
        if (n == 0)
            return NULL;
        if (bRead)
            memcpy(pOut, aChar, static_cast<size_t>(n));
        pOut += n;
        p = const_cast<char*>(pAfter);
    }
    if (bRead) {
        *pOut = '\0';
        if (pValue != NULL) {
            pValue->m_lpszText = pStart;
            pValue->m_nLength = static_cast<int>(pOut - pStart);
        }
    }
    return p + 1;
}

// The declaration at the very start, if any: the byte after it, or null
// when it is one the reader is not sure of. Only version, encoding and
// standalone, plain values, and an encoding (if any) of UTF-8 where a
// reader that looks for the first "en" finds it.
char* declaration(char* p) {
    if (strncmp(p, "<?xm", 4) != 0)
        return p;
    if (strncmp(p, "<?xml", 5) != 0 || !is(p[5], kSpace))
        return NULL;
    char* pEnd = strstr(p, "?>");
    if (pEnd == NULL)
        return NULL;
    const char* pFirstEn = NULL;
    for (const char* q = p + 5; q + 1 < pEnd && pFirstEn == NULL; ++q)
        if (q[0] == 'e' && q[1] == 'n')
            pFirstEn = q;
    bool abSeen[3] = {false, false, false};
    static const char* const s_apNames[3] = {"version", "encoding", "standalone"};
    const char* pEncodingName = NULL;
    char* q = p + 5;
    for (;;) {
        char* pName = skipSpace(q);
        if (pName == pEnd)
            break;
        if (pName == q)
            return NULL; // no space before an attribute
        char* pNameEnd = skipName(pName);
        if (pNameEnd == NULL)
            return NULL;
        int i = 0;
        while (i < 3 && !sameText(pName, static_cast<int>(pNameEnd - pName), s_apNames[i]))
            ++i;
        if (i == 3 || abSeen[i])
            return NULL;
        abSeen[i] = true;
        q = skipSpace(pNameEnd);
        if (*q != '=')
            return NULL;
        q = skipSpace(q + 1);
        char cQuote = *q;
        if (cQuote != '"' && cQuote != '\'')
            return NULL;
        char* pValue = ++q;
        while ((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z') || (*q >= '0' && *q <= '9') || *q == '.' ||
               *q == '-' || *q == '_')
            ++q;
        if (*q != cQuote || q == pValue)
            return NULL;
        if (i == 1) {
            if (q - pValue != 5 || strncasecmp(pValue, "UTF-8", 5) != 0)
                return NULL;
            pEncodingName = pName;
        }
        ++q;
    }
    if (pFirstEn != pEncodingName)
        return NULL;
    return pEnd + 2;
}

// A comment from its "<!--": the byte after it, or null. Two dashes that
// do not end it are not sure.
char* comment(char* p) {
    if (strncmp(p, "<!--", 4) != 0)
        return NULL;
    char* q = p + 4;
    for (;;) {
        q = strchr(q, '-');
        if (q == NULL)
            return NULL;
        if (q[1] == '-')
            return q[2] == '>' ? q + 3 : NULL;
        ++q;
    }
}

const int kMaxWanted = 16;

template <bool bRead>
bool scan(char* pBuffer, const char* pEnd, scanEvents* pEvents) {
    char* p = declaration(pBuffer);
    if (p == NULL)
        return false;
    std::vector<textView> open; // the names of the open elements
    open.reserve(16);
    bool bRootSeen = false;
    textView aValues[kMaxWanted];
    const char* const* apMeasured = NULL; // the names anWanted holds the lengths of
    int anWanted[kMaxWanted];
    for (;;) {
        p = skipSpace(p);
        if (*p == '\0')
            return p == pEnd && bRootSeen && open.empty();
        if (*p != '<')
            return false; // text: the document keeps it as a node
        if (p[1] == '!') {
            p = comment(p);
            if (p == NULL)
                return false;
            continue;
        }
        if (p[1] == '/') {
            char* pName = p + 2;
            char* pNameEnd = skipName(pName);
            if (pNameEnd == NULL || open.empty())
                return false;
            const textView& top = open.back();
            if (top.m_nLength != pNameEnd - pName || memcmp(top.m_lpszText, pName, static_cast<size_t>(top.m_nLength)) != 0)
                return false;
            p = skipSpace(pNameEnd);
            if (*p != '>')
                return false;
            ++p;
            if (bRead)
                pEvents->EndElement(static_cast<int>(open.size()));
            open.pop_back();
            continue;
        }
        // A start tag; anything else ('<?' past the start, a second root)
        // is not sure.
        if (open.empty() && bRootSeen)
            return false;
        char* pName = p + 1;
        char* pNameEnd = skipName(pName);
        if (pNameEnd == NULL)
            return false;
        textView name(pName, static_cast<int>(pNameEnd - pName));
        if (open.empty())
            bRootSeen = true;
        open.push_back(name);
        int nDepth = static_cast<int>(open.size());
        int nWanted = 0;
        const char* const* apWanted = NULL;
        bool bWants = false;
        if (bRead) {
            apWanted = pEvents->StartElement(nDepth, name, nWanted);
            bWants = apWanted != NULL && nWanted > 0 && nWanted <= kMaxWanted;
            if (!bWants)
                nWanted = 0;
            if (bWants && apWanted != apMeasured) {
                for (int i = 0; i < nWanted; ++i)
                    anWanted[i] = static_cast<int>(strlen(apWanted[i]));
                apMeasured = apWanted;
            }
            for (int i = 0; i < nWanted; ++i)
                aValues[i].m_lpszText = NULL, aValues[i].m_nLength = 0;
        }
        bool bClosed = false;
        int iNext = 0; // where the next attribute's name is looked for first
        p = pNameEnd;
        for (;;) {
            char* pAttr = skipSpace(p);
            if (*pAttr == '>') {
                p = pAttr + 1;
                break;
            }
            if (*pAttr == '/') {
                if (pAttr[1] != '>')
                    return false;
                p = pAttr + 2;
                if (bWants)
                    pEvents->Attributes(aValues);
                if (bRead)
                    pEvents->EndElement(nDepth);
                open.pop_back();
                bClosed = true;
                break;
            }
            if (pAttr == p)
                return false; // no space before an attribute
            char* pAttrEnd = skipName(pAttr);
            if (pAttrEnd == NULL)
                return false;
            char* q = skipSpace(pAttrEnd);
            if (*q != '=')
                return false;
            q = skipSpace(q + 1);
            char cQuote = *q;
            if (cQuote != '"' && cQuote != '\'')
                return false;
            textView* pValue = NULL;
            if (bWants) {
                int nName = static_cast<int>(pAttrEnd - pAttr);
                auto same = [&](int j) {
                    return anWanted[j] == nName && memcmp(pAttr, apWanted[j], static_cast<size_t>(nName)) == 0;
                };
                int i = iNext < nWanted && same(iNext) ? iNext : -1;
                for (int j = 0; j < nWanted && i < 0; ++j)
                    if (same(j))
                        i = j;
                if (i >= 0) {
                    iNext = i + 1;
                    if (aValues[i].m_lpszText == NULL) // the first of a name counts
                        pValue = &aValues[i];
                }
            }
            p = value<bRead>(q + 1, cQuote, pValue);
            if (p == NULL)
                return false;
        }
        if (bWants && !bClosed)
            pEvents->Attributes(aValues);
    }
}

} // namespace

bool scanDocument(char* pBuffer, int nBytes, scanEvents* pEvents) {
    if (pBuffer == NULL || nBytes <= 0)
        return false;
    // Every scan stops at a NUL, and one before the end is not sure.
    pBuffer[nBytes] = '\0';
    // Elements open deeper than the memory left can list: not sure (the
    // callers are C-style, an exception would end the process).
    try {
        if (pEvents == NULL)
            return scan<false>(pBuffer, pBuffer + nBytes, NULL);
        return scan<true>(pBuffer, pBuffer + nBytes, pEvents);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace dataXml
