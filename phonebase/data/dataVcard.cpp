// vCard 2.1 import and export of the contact directory. The directory holds
// UTF-8; the file holds GB2312, converted through the runtime's code page.
//
// Map: the code page; reading one property line; the import (one card at a
// time, merged by full name and group name); the export (fourteen lines a
// card, CR LF after each).
#include "contact.h"
#include "data/dataCommon.h"

#include <string>
#include <unordered_map>
#include <utility>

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

// "PROPERTY:" followed by a value: white space after the colon is skipped
// and the value is the first run without white space, at most 1023 bytes
// (a cut never splits a double-byte character). False when the line does
// not start with the property (case counts) or no value follows.
bool takeValue(const char* lpszLine, const char* lpszProperty, chStringA& sValue) {
    if (!chIsBeginText(lpszLine, lpszProperty))
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(lpszLine) + chStrlen(lpszProperty);
    while (*p != 0 && isSpace(*p))
        ++p;
    int n = 0;
    while (p[n] != 0 && !isSpace(p[n]) && n < s_nMaxValue) {
        int nChar = isGBByte(p[n]) && isGBByte(p[n + 1]) ? 2 : 1;
        if (n + nChar > s_nMaxValue)
            break;
        n += nChar;
    }
    if (n == 0)
        return false;
    // ASCII is the same in GB2312, wide text and UTF-8: most values (numbers,
    // addresses) need no conversion.
    bool bAscii = true;
    for (int i = 0; i < n && bAscii; ++i)
        bAscii = p[i] < 0x80;
    if (bAscii)
        sValue.CopyTextFrom(reinterpret_cast<const char*>(p), n);
    else
        sValue = chW2UTF8(pageGB2312.MBCS2W(reinterpret_cast<const char*>(p), n));
    return true;
}

// The card's lines between VERSION and END, in file order; the import
// tries the properties in the same order.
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
// The file form of a value: GB2312 bytes. A line break inside a value would
// end the line early and let the rest pass for another property, so breaks
// are written as spaces (the import stops at white space anyway).
chStringA toCardText(const char* lpszValue) {
    chStringA sValue(lpszValue);
    sValue.Replace('\r', ' ');
    sValue.Replace('\n', ' ');
    return pageGB2312.W2MBCS(chUTF82W(sValue));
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

// Reads one card from the file's position into card and sGroupName; false
// when it has no full name (and is dropped).
bool readCard(chFileStdio& file, contactItem& card, chStringA& sGroupName) {
    chStringA sLine;
    while (!file.IsEOF() && file.ReadString(sLine, '\n')) {
        sLine.TrimBothWhiteSpace();
        const char* lpszLine = sLine;
        if ((lpszLine[0] == 'E' || lpszLine[0] == 'e') && chIsBeginText<false>(lpszLine, "END:VCARD"))
            break;
        for (const vcardLine& line : s_aCardLines) {
            // The first letter rules out most properties at once.
            if (lpszLine[0] != line.lpszProperty[0])
                continue;
            chStringA& sTarget = line.pField != NULL ? card.*line.pField : sGroupName;
            if (sTarget.IsEmpty() && takeValue(lpszLine, line.lpszProperty, sTarget))
                break;
        }
    }
    return !card.sLocalRename.IsEmpty();
}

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
    cardIndex index(*this);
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
        if (readCard(file, card, sGroupName))
            mergeCard(*this, card, sGroupName, &index);
    }
    file.Close();
    return true;
}

bool contactManager::ImportContactFromVCard(chFileStdio& file) {
    contactItem card;
    chStringA sGroupName;
    if (!readCard(file, card, sGroupName))
        return false;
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
