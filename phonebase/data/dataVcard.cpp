// vCard import and export of the contact directory. The directory holds
// UTF-8; the export writes vCard 2.1 in GB2312, converted through the
// runtime's code page. The import also reads what other phones and address
// books write: vCard 2.1, 3.0 and 4.0, parameters in any order, TYPE=,
// CHARSET=, quoted-printable values, folded lines, and N when FN is missing.
//
// Map: the code page; reading cards (lines, parameters, charsets); the
// import (one card at a time, merged by full name and group name); the
// export (fourteen lines a card, CR LF after each).
#include "contact.h"
#include "data/dataCommon.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using KIV_FileHelper::chFileStdio;
using KIV_StringHelper::chIsBeginText;
using KIV_StringHelper::chStrlen;

// Constructed empty when the library loads, destroyed when it unloads.
PHONEBASE_API chCodePage pageGB2312;
PHONEBASE_API int32_t g_bGB2312Loaded = 0;

namespace {

const char* const s_szCodePagePath = "/phone/resource/GB2312.be.codepage";

// Not guarded: the first vCard call of a process must not race another.
void loadGB2312() {
    if (!g_bGB2312Loaded)
        g_bGB2312Loaded = pageGB2312.LoadCodePageFile(s_szCodePagePath) ? 1 : 0;
}

// The longest value a property line gives.
const int s_nMaxValue = 1023;

// chIsWhiteSpace's set, inline: it is asked for every byte of a card.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isGBByte(unsigned char c) { return c >= 0xA1 && c <= 0xFE; }

// The file form of a value: GB2312 bytes. A line break inside a value would
// end the line early and let the rest pass for another property, so breaks
// are written as spaces.
chStringA toCardText(const char* lpszValue) {
    chStringA sValue(lpszValue);
    sValue.Replace('\r', ' ');
    sValue.Replace('\n', ' ');
    return pageGB2312.W2MBCS(chUTF82W(sValue));
}

} // namespace

// ---------------------------------------------------------------------------
// Reading cards

namespace {

// The card's lines between VERSION and END, in file order (the export's).
struct vcardLine {
    const char* lpszProperty;
    chStringA contactItem::*pField; // null for the group name
};
const vcardLine s_aCardLines[] = {
    {"FN:", &contactItem::sLocalRename},
    {"TEL;SIP;VOICE:", &contactItem::sSIPName},
    {"DISPLAYNAME:", &contactItem::sDisplayName},
    {"SERVERNAME:", &contactItem::sServerName},
    {"TEL;WORK;VOICE:", &contactItem::sOfficeNumber},
    {"TEL;HOME;VOICE:", &contactItem::sPrivateNumber},
    {"TEL;CELL;VOICE:", &contactItem::sMobilNumber},
    {"TEL;OTHER;VOICE:", &contactItem::sOtherNumber},
    {"RINGFILE:", &contactItem::sRingFile},
    {"EMAIL;PREF;INTERNET:", &contactItem::sE_mail},
    {"GROUPNAME:", NULL},
};

enum class cardCharset { gb2312, utf8, guess };

// What the lines read so far say about the rest of the card.
struct cardState {
    bool bVersion3 = false;     // VERSION 3.0 or 4.0: UTF-8, backslash escapes
    bool bUTF8File = false;     // a UTF-8 byte order mark, or a file that is plainly UTF-8
};

// One property line, unfolded, with the parameters that matter here.
struct cardProperty {
    std::string sName;          // without a "group." prefix; case kept
    std::vector<std::string> types; // upper case: "CELL", "WORK", ...
    bool bQuotedPrintable = false;
    bool bBase64 = false;
    bool bUri = false;
    cardCharset eCharset = cardCharset::guess;
    std::string sValue;         // raw, trimmed
};

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

void trim(std::string& s) {
    size_t nEnd = s.size();
    while (nEnd > 0 && isSpace(static_cast<unsigned char>(s[nEnd - 1])))
        --nEnd;
    size_t nStart = 0;
    while (nStart < nEnd && isSpace(static_cast<unsigned char>(s[nStart])))
        ++nStart;
    s = s.substr(nStart, nEnd - nStart);
}

// The next byte of the file without taking it; -1 at the end.
int peekByte(chFileStdio& file) {
    int nAt = file.Tell();
    unsigned char c = 0;
    if (nAt < 0 || file.Read(&c, 1, 1) != 1)
        return -1;
    file.Seek(nAt, chFileStdio::seekBegin);
    return c;
}

// One physical line without its line end; false at the end of the file.
bool readPhysical(chFileStdio& file, std::string& sLine) {
    chStringA sText;
    if (file.IsEOF() || !file.ReadString(sText, '\n'))
        return false;
    sLine.assign(static_cast<const char*>(sText), static_cast<size_t>(sText.GetLength()));
    if (!sLine.empty() && sLine.back() == '\r')
        sLine.pop_back();
    return true;
}

// A physical line and the lines folded under it (each begins with a space
// or a tab, which goes with the line break).
bool readFolded(chFileStdio& file, std::string& sLine) {
    if (!readPhysical(file, sLine))
        return false;
    std::string sMore;
    for (int c = peekByte(file); (c == ' ' || c == '\t') && readPhysical(file, sMore); c = peekByte(file))
        sLine.append(sMore, 1, std::string::npos);
    return true;
}

// Splits "[group.]NAME;PARAM;KEY=VALUE,VALUE:value"; false when the line
// has no colon after its name.
bool parseProperty(const std::string& sLine, cardProperty& prop) {
    size_t nEnd = sLine.find_first_of(";:");
    if (nEnd == std::string::npos)
        return false;
    prop.sName = sLine.substr(0, nEnd);
    size_t nDot = prop.sName.rfind('.');
    if (nDot != std::string::npos)
        prop.sName.erase(0, nDot + 1);
    size_t i = nEnd;
    while (i < sLine.size() && sLine[i] == ';') {
        // One parameter, up to the next ';' or ':' outside quotes.
        std::string sParam;
        bool bQuoted = false;
        for (++i; i < sLine.size(); ++i) {
            char c = sLine[i];
            if (c == '"')
                bQuoted = !bQuoted;
            else if (!bQuoted && (c == ';' || c == ':'))
                break;
            else
                sParam += c;
        }
        size_t nEqual = sParam.find('=');
        std::string sKey = upper(nEqual == std::string::npos ? std::string() : sParam.substr(0, nEqual));
        std::string sValues = upper(nEqual == std::string::npos ? sParam : sParam.substr(nEqual + 1));
        trim(sKey);
        if (sKey == "CHARSET") {
            trim(sValues);
            prop.eCharset = sValues == "UTF-8" || sValues == "UTF8" ? cardCharset::utf8 : cardCharset::gb2312;
            continue;
        }
        size_t nStart = 0;
        while (nStart <= sValues.size()) {
            size_t nComma = sValues.find(',', nStart);
            std::string sValue = sValues.substr(nStart, nComma == std::string::npos ? std::string::npos : nComma - nStart);
            trim(sValue);
            if (sKey == "ENCODING" || (sKey.empty() && (sValue == "QUOTED-PRINTABLE" || sValue == "BASE64"))) {
                prop.bQuotedPrintable = prop.bQuotedPrintable || sValue == "QUOTED-PRINTABLE";
                prop.bBase64 = prop.bBase64 || sValue == "BASE64" || sValue == "B";
            } else if (sKey == "VALUE") {
                prop.bUri = prop.bUri || sValue == "URI";
            } else if (sKey.empty() || sKey == "TYPE") {
                prop.types.push_back(sValue);
            }
            if (nComma == std::string::npos)
                break;
            nStart = nComma + 1;
        }
    }
    if (i >= sLine.size())
        return false;
    prop.sValue = sLine.substr(i + 1);
    trim(prop.sValue);
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// "=XX" to its byte; a soft break ("=" at the end) was joined already.
std::string decodeQuotedPrintable(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        int nHigh = -1;
        int nLow = -1;
        if (s[i] == '=' && i + 2 < s.size() + 0 && (nHigh = hexDigit(s[i + 1])) >= 0 && (nLow = hexDigit(s[i + 2])) >= 0) {
            out += static_cast<char>(nHigh * 16 + nLow);
            i += 2;
        } else if (s[i] == '=' && i + 1 == s.size()) {
            break;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Backslash escapes of vCard 3.0 and 4.0 text.
std::string unescape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'n' || c == 'N' ? '\n' : c;
    }
    return out;
}

// The parts of a structured value, split at ';' that no backslash escapes.
std::vector<std::string> splitStructured(const std::string& s, bool bEscapes) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            parts.back() += s[i];
            parts.back() += s[++i];
        } else if (s[i] == ';') {
            parts.emplace_back();
        } else {
            parts.back() += s[i];
        }
    }
    for (std::string& part : parts) {
        if (bEscapes)
            part = unescape(part);
        trim(part);
    }
    return parts;
}

// Valid UTF-8 with at least one character beyond ASCII.
bool isWideUTF8(const std::string& s) {
    bool bWide = false;
    for (size_t i = 0; i < s.size();) {
        int nLength = 0;
        unsigned int nChar = chUTF8Word(s.data() + i, static_cast<int>(s.size() - i), &nLength);
        if (nChar == 0xFFFD && !(nLength == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0))
            return false;
        bWide = bWide || nChar >= 0x80;
        i += static_cast<size_t>(nLength > 0 ? nLength : 1);
    }
    return bWide;
}

// Pairs of GB2312 bytes and ASCII, nothing else.
bool isGB2312(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80)
            continue;
        if (!isGBByte(c) || i + 1 == s.size() || !isGBByte(static_cast<unsigned char>(s[i + 1])))
            return false;
        ++i;
    }
    return true;
}

// The value's first 1023 bytes at most, never half a character.
std::string bounded(const std::string& s, bool bUTF8) {
    if (s.size() <= static_cast<size_t>(s_nMaxValue))
        return s;
    size_t n = 0;
    while (n < s.size()) {
        size_t nChar = 1;
        if (bUTF8) {
            int nLength = 1;
            chUTF8Word(s.data() + n, static_cast<int>(s.size() - n), &nLength);
            nChar = static_cast<size_t>(nLength > 0 ? nLength : 1); // a NUL has no length
        } else if (isGBByte(static_cast<unsigned char>(s[n])) && n + 1 < s.size() &&
                   isGBByte(static_cast<unsigned char>(s[n + 1]))) {
            nChar = 2;
        }
        if (n + nChar > static_cast<size_t>(s_nMaxValue))
            break;
        n += nChar;
    }
    return s.substr(0, n);
}

// A value's bytes as UTF-8: vCard 3.0 and 4.0, CHARSET=UTF-8 and files
// marked as UTF-8 are UTF-8; the rest is GB2312, unless it cannot be GB2312
// and is plainly UTF-8 (what many phones write into a 2.1 card).
chStringA toUTF8(const std::string& sBytes, bool bUTF8) {
    bool bAscii = true;
    for (size_t i = 0; i < sBytes.size() && bAscii; ++i)
        bAscii = static_cast<unsigned char>(sBytes[i]) < 0x80;
    chStringA sValue;
    // ASCII is the same in GB2312, wide text and UTF-8: most values
    // (numbers, addresses) need no conversion.
    if (bAscii)
        sValue.CopyTextFrom(sBytes.data(), static_cast<int>(sBytes.size()));
    else if (bUTF8)
        sValue = chW2UTF8(chUTF82W(sBytes.data(), static_cast<int>(sBytes.size())));
    else
        sValue = chW2UTF8(pageGB2312.MBCS2W(sBytes.data(), static_cast<int>(sBytes.size())));
    return sValue;
}

// A file whose bytes are valid UTF-8 and cannot all be GB2312 is UTF-8 in
// every value: one value alone (two characters, six bytes) may pass for
// GB2312 and be garbled. Leaves the file at its start.
bool isUTF8File(chFileStdio& file) {
    std::string sAll;
    char aChunk[65536];
    for (int n; (n = file.Read(aChunk, 1, sizeof aChunk)) > 0;)
        sAll.append(aChunk, static_cast<size_t>(n));
    file.Seek(0, chFileStdio::seekBegin);
    return isWideUTF8(sAll) && !isGB2312(sAll);
}

bool isUTF8Value(const cardProperty& prop, const cardState& state, const std::string& sBytes) {
    if (prop.eCharset != cardCharset::guess)
        return prop.eCharset == cardCharset::utf8;
    if (state.bVersion3 || state.bUTF8File)
        return true;
    return !isGB2312(sBytes) && isWideUTF8(sBytes);
}

bool hasType(const cardProperty& prop, const char* lpszType) {
    for (const std::string& sType : prop.types)
        if (sType == lpszType)
            return true;
    return false;
}

// The field a TEL line fills: SIP, then work, home, cell (the export's
// order); a fax, a pager, an untyped or an "OTHER" number is the other one.
chStringA contactItem::*telField(const cardProperty& prop) {
    if (hasType(prop, "SIP"))
        return &contactItem::sSIPName;
    if (hasType(prop, "FAX") || hasType(prop, "PAGER"))
        return &contactItem::sOtherNumber;
    if (hasType(prop, "WORK"))
        return &contactItem::sOfficeNumber;
    if (hasType(prop, "HOME"))
        return &contactItem::sPrivateNumber;
    if (hasType(prop, "CELL"))
        return &contactItem::sMobilNumber;
    return &contactItem::sOtherNumber;
}

// The full name an N line gives: family name first, without spaces, for
// names beyond ASCII (Chinese "张三"), else "Prefix Given Middle Family
// Suffix".
chStringA nameFromN(const std::vector<std::string>& parts) {
    auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    std::string sFamily = part(0);
    std::string sGiven = part(1);
    bool bAscii = true;
    for (char c : sFamily + sGiven)
        bAscii = bAscii && static_cast<unsigned char>(c) < 0x80;
    std::string sName;
    if (!bAscii) {
        sName = sFamily + sGiven + part(2);
    } else {
        for (const std::string& s : {part(3), sGiven, part(2), sFamily, part(4)})
            if (!s.empty())
                sName += (sName.empty() ? "" : " ") + s;
    }
    chStringA sValue;
    sValue.CopyTextFrom(sName.data(), static_cast<int>(sName.size()));
    return sValue;
}

// Reads one card from the file's position into card and sGroupName; false
// when it has no full name (and is dropped).
bool readCard(chFileStdio& file, contactItem& card, chStringA& sGroupName, cardState& state) {
    std::string sLine;
    std::string sMore;
    chStringA sNameFromN;
    state.bVersion3 = false;
    while (readFolded(file, sLine)) {
        if (sLine.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            state.bUTF8File = true;
            sLine.erase(0, 3);
        }
        trim(sLine);
        const char* lpszLine = sLine.c_str();
        if ((lpszLine[0] == 'E' || lpszLine[0] == 'e') && chIsBeginText<false>(lpszLine, "END:VCARD"))
            break;
        cardProperty prop;
        if (!parseProperty(sLine, prop))
            continue;
        // A quoted-printable value ending in "=" goes on in the next line.
        while (prop.bQuotedPrintable && !prop.sValue.empty() && prop.sValue.back() == '=' && readPhysical(file, sMore)) {
            prop.sValue.pop_back();
            trim(sMore);
            prop.sValue += sMore;
        }
        if (prop.sName == "VERSION") {
            state.bVersion3 = prop.sValue == "3.0" || prop.sValue == "4.0";
            continue;
        }
        if (prop.bBase64)
            continue;
        chStringA contactItem::*pField = NULL;
        chStringA* pTarget = NULL;
        if (prop.sName == "FN")
            pField = &contactItem::sLocalRename;
        else if (prop.sName == "TEL")
            pField = telField(prop);
        else if (prop.sName == "DISPLAYNAME")
            pField = &contactItem::sDisplayName;
        else if (prop.sName == "SERVERNAME")
            pField = &contactItem::sServerName;
        else if (prop.sName == "RINGFILE")
            pField = &contactItem::sRingFile;
        else if (prop.sName == "EMAIL")
            pField = &contactItem::sE_mail;
        else if (prop.sName == "GROUPNAME")
            pTarget = &sGroupName;
        else if (prop.sName == "N")
            pTarget = &sNameFromN;
        if (pField != NULL)
            pTarget = &(card.*pField);
        if (pTarget == NULL || !pTarget->IsEmpty())
            continue;

        std::string sBytes = prop.bQuotedPrintable ? decodeQuotedPrintable(prop.sValue) : prop.sValue;
        // Text ends at a NUL, as a line's text does ("=00" gives one).
        sBytes.resize(strnlen(sBytes.c_str(), sBytes.size()));
        bool bUTF8 = isUTF8Value(prop, state, sBytes);
        if (pTarget == &sNameFromN) {
            std::vector<std::string> parts = splitStructured(bounded(sBytes, bUTF8), state.bVersion3);
            for (std::string& part : parts)
                part = static_cast<const char*>(toUTF8(part, bUTF8));
            sNameFromN = nameFromN(parts);
            continue;
        }
        if (state.bVersion3)
            sBytes = unescape(sBytes);
        if (prop.bUri && pField != &contactItem::sSIPName && chIsBeginText<false>(sBytes.c_str(), "tel:"))
            sBytes.erase(0, 4);
        trim(sBytes);
        *pTarget = toUTF8(bounded(sBytes, bUTF8), bUTF8);
    }
    if (card.sLocalRename.IsEmpty())
        card.sLocalRename = sNameFromN;
    return !card.sLocalRename.IsEmpty();
}

} // namespace

// ---------------------------------------------------------------------------
// Import

namespace {

// Names of one import's contacts and groups, so each card finds its contact
// and group without walking the lists: built once under the manager's lock,
// which the import holds throughout, and kept up to date as it allocates.
// Each name maps to the first allocated contact or group of that name, the
// one FindContact and FindGroup return.
struct cardIndex {
    std::unordered_map<std::string, contactItem*> contacts;
    std::unordered_map<std::string, contactGroup*> groups;

    explicit cardIndex(contactManager& dir) {
        contacts.reserve(static_cast<size_t>(dir.contactList::size()) * 2);
        for (contactList::iterator it = dir.contactList::begin(); it != dir.contactList::end(); ++it)
            contacts.emplace(key(it->sLocalRename), &*it);
        for (groupList::iterator it = dir.groupList::begin(); it != dir.groupList::end(); ++it)
            groups.emplace(key(it->sGroupName), &*it);
    }
    static std::string key(const chStringA& s) {
        return std::string(static_cast<const char*>(s), static_cast<size_t>(s.GetLength()));
    }
};

// Merges a card into the directory; the caller holds the manager's lock.
// With pIndex the names are found there, else by the manager's finds.
bool mergeCard(contactManager& dir, contactItem& card, chStringA& sGroupName, cardIndex* pIndex) {
    contactItem* pContact = NULL;
    if (pIndex != NULL) {
        auto it = pIndex->contacts.find(cardIndex::key(card.sLocalRename));
        pContact = it == pIndex->contacts.end() ? NULL : it->second;
    } else {
        pContact = dir.FindContact(card.sLocalRename);
    }
    bool bNewContact = pContact == NULL;
    if (bNewContact) {
        pContact = dir.contactList::alloc_insert(dir.contactList::end());
        if (pContact == NULL)
            return false;
    }
    contactGroup* pOldGroup = pContact->m_pKeeperGroup;
    // Moved, not shared: the card goes after the lock, and a block's share
    // count is only safe under it.
    *pContact = std::move(card); // every field the card left out becomes empty
    pContact->m_pKeeperGroup = pOldGroup;

    contactGroup* pGroup = NULL;
    if (pIndex != NULL) {
        auto it = pIndex->groups.find(cardIndex::key(sGroupName));
        pGroup = it == pIndex->groups.end() ? NULL : it->second;
    } else {
        pGroup = dir.FindGroup(sGroupName);
    }
    if (pGroup == NULL) {
        pGroup = dir.groupList::alloc_insert(dir.groupList::end());
        if (pGroup == NULL) {
            // A new contact must not stay behind in no group.
            if (bNewContact)
                dir.contactList::erase(dir.contactList::find_value_pointer(pContact));
            return !bNewContact;
        }
        pGroup->sGroupName = std::move(sGroupName);
        if (pIndex != NULL)
            pIndex->groups.emplace(cardIndex::key(pGroup->sGroupName), pGroup);
    }
    if (bNewContact && pIndex != NULL)
        pIndex->contacts.emplace(cardIndex::key(pContact->sLocalRename), pContact);
    if (pOldGroup != pGroup) {
        if (pOldGroup != NULL)
            pOldGroup->DeleteContact(pContact);
        pGroup->AddContact(pContact);
    }
    return true;
}

} // namespace

bool contactManager::ImportVCardFile(const char* lpszFileName) {
    loadGB2312();
    chFileStdio file;
    // A file that cannot be opened imports nothing and says so: true here
    // would report a failure as success.
    if (lpszFileName == NULL || !file.Open(lpszFileName, chFileStdio::modeRead)) {
        kivTrace(2, "contacts: cannot open the vCard file %s", lpszFileName == NULL ? "(null)" : lpszFileName);
        return false;
    }
    chAutoLock<chCriticalSection> lock(m_csContact);
    // The charset is decided over the whole file, and a folded line is held
    // whole: a file larger than the memory left is one that cannot be read
    // (the cards before the failure stay imported).
    try {
        cardIndex index(*this);
        cardState state;
        state.bUTF8File = isUTF8File(file);
        int nLastPosition = -1;
        while (!file.IsEOF()) {
            // Each card consumes at least a line; a read error that consumes
            // nothing must not spin.
            int nPosition = file.Tell();
            if (nPosition >= 0 && nPosition == nLastPosition)
                break;
            nLastPosition = nPosition;
            contactItem card;
            chStringA sGroupName;
            if (readCard(file, card, sGroupName, state))
                mergeCard(*this, card, sGroupName, &index);
        }
    } catch (const std::bad_alloc&) {
        kivTrace(2, "contacts: the vCard file %s does not fit in memory", lpszFileName);
        return false;
    }
    file.Close();
    return true;
}

bool contactManager::ImportContactFromVCard(chFileStdio& file) {
    contactItem card;
    chStringA sGroupName;
    cardState state;
    // A folded line is held whole: one larger than the memory left is a
    // card that cannot be read.
    try {
        if (!readCard(file, card, sGroupName, state))
            return false;
    } catch (const std::bad_alloc&) {
        kivTrace(2, "contacts: a vCard line does not fit in memory");
        return false;
    }
    chAutoLock<chCriticalSection> lock(m_csContact);
    return mergeCard(*this, card, sGroupName, NULL);
}

// ---------------------------------------------------------------------------
// Export

void contactManager::ExportVCardFile(const char* lpszFileName) {
    loadGB2312();
    chFileStdio file;
    if (lpszFileName == NULL || !file.Open(lpszFileName, chFileStdio::modeWrite)) {
        kivTrace(2, "contacts: cannot create the vCard file %s", lpszFileName == NULL ? "(null)" : lpszFileName);
        return;
    }
    {
        chAutoLock<chCriticalSection> lock(m_csContact);
        for (contactList::iterator it = contactList::begin(); it != contactList::end(); ++it)
            ExportContact2VCard(*it, file);
    }
    // Close replaces the file only when every write succeeded.
    if (!file.Close())
        kivTrace(2, "contacts: cannot write the vCard file %s", lpszFileName);
}

void contactManager::ExportContact2VCard(contactItem& contact, chFileStdio& file) {
    chStringA sCard;
    sCard << "BEGIN:" << toCardText("VCARD") << "\r\n";
    sCard << "VERSION:" << toCardText("2.1") << "\r\n";
    for (const vcardLine& line : s_aCardLines) {
        const char* lpszValue = szNULL;
        if (line.pField != NULL)
            lpszValue = contact.*line.pField;
        else if (contact.m_pKeeperGroup != NULL)
            lpszValue = contact.m_pKeeperGroup->sGroupName;
        sCard << line.lpszProperty << toCardText(lpszValue) << "\r\n";
    }
    sCard << "END:" << toCardText("VCARD") << "\r\n";
    file.WriteString(sCard);
}
