// The contact directory: groups and contacts in memory, and the XML and
// binary files.
//
// Map: contactGroup membership; the manager's list operations; the XML
// file; the binary file.
//
// Locking: the named mutex "contactManager" guards the file between
// programs and is always taken before the manager's critical section
// (recursive, so an operation may call another). Files are replaced
// atomically (chFileStdio::modeWrite and xmlFile::SaveToFile write a
// temporary and rename it), so a reader under the mutex sees the old file
// or the new one, and a failed or killed export leaves the old one whole.
#include "contact.h"
#include "data/dataCommon.h"
#include "data/dataXmlRead.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>


using KIV_FileHelper::chFileStdio;
using KIV_FileHelper::xmlElement;
using KIV_FileHelper::xmlFile;
using dataCommon::streamFailed;

PHONEBASE_API const char* szContactFileFlag = "contact.file.bin.1";

namespace {

const char* const s_szContactMutex = "contactManager";

// The eleven texts of a contact, in field order: the XML attributes and
// the items of the binary form.
struct contactField {
    const char* lpszName;
    chStringA contactItem::*pField;
};
const contactField s_aContactFields[] = {
    {"sLocalRename", &contactItem::sLocalRename},     {"sSIPName", &contactItem::sSIPName},
    {"sDisplayName", &contactItem::sDisplayName},     {"sServerName", &contactItem::sServerName},
    {"sOfficeNumber", &contactItem::sOfficeNumber},   {"sMobilNumber", &contactItem::sMobilNumber},
    {"sPrivateNumber", &contactItem::sPrivateNumber}, {"sOtherNumber", &contactItem::sOtherNumber},
    {"sRingFile", &contactItem::sRingFile},           {"sImagePath", &contactItem::sImagePath},
    {"sE_mail", &contactItem::sE_mail},
};
const int kContactFields = static_cast<int>(sizeof(s_aContactFields) / sizeof(s_aContactFields[0]));
const char* const s_apContactNames[] = {
    "sLocalRename", "sSIPName",     "sDisplayName", "sServerName", "sOfficeNumber", "sMobilNumber",
    "sPrivateNumber", "sOtherNumber", "sRingFile",  "sImagePath",  "sE_mail",
};
static_assert(sizeof(s_apContactNames) / sizeof(s_apContactNames[0]) == kContactFields, "one name a field");

const char* const s_apGroupNames[] = {"sGroupName", "sGroupRing", "bCustomGroup"};

} // namespace

// ---------------------------------------------------------------------------
// Group membership

void contactGroup::AddContact(contactItem* pContact) {
    if (!DATA_CHECK(pContact != NULL && pContact->m_pKeeperGroup == NULL))
        return;
    if (push_back(pContact) != NULL)
        pContact->m_pKeeperGroup = this;
}

void contactGroup::DeleteContact(contactItem* pContact) {
    if (!DATA_CHECK(pContact != NULL && pContact->m_pKeeperGroup == this))
        return;
    // Near the last member found: freeing a group's members in order or in
    // reverse takes a step or two each.
    iterator itInGroup = dataCommon::findNear(*this, pContact);
    if (!DATA_CHECK(itInGroup != end()))
        return;
    erase(itInGroup);
    pContact->m_pKeeperGroup = NULL;
}

// ---------------------------------------------------------------------------
// The manager's lists

contactItem* contactManager::AllocContact(contactItem* pContact) {
    if (!DATA_CHECK(pContact != NULL && pContact->m_pKeeperGroup != NULL))
        return NULL;
    chAutoLock<chCriticalSection> lock(m_csContact);
    if (!DATA_CHECK(groupList::find_value_pointer(pContact->m_pKeeperGroup) != groupList::end()))
        return NULL;
    // Only reported: a copy of one of our own contacts is still a new contact.
    DATA_CHECK(contactList::find_value_pointer(pContact) == contactList::end());
    contactItem* pNew = contactList::alloc_insert(contactList::end());
    if (pNew == NULL)
        return NULL;
    // The template may be one of ours: nodes never move.
    for (const contactField& field : s_aContactFields)
        dataCommon::copyText(pNew->*field.pField, pContact->*field.pField);
    pNew->m_pKeeperGroup = NULL;
    pContact->m_pKeeperGroup->AddContact(pNew);
    return pNew;
}

contactItem* contactManager::FindContact(const char* lpszName) {
    if (lpszName == NULL)
        return NULL;
    chAutoLock<chCriticalSection> lock(m_csContact);
    for (contactList::iterator it = contactList::begin(); it != contactList::end(); ++it)
        if (it->sLocalRename == lpszName)
            return &*it;
    return NULL;
}

contactItem* contactManager::FindContactBySIPName(const char*) { return NULL; }

void contactManager::FreeContact(contactItem* pContact) {
    if (!DATA_CHECK(pContact != NULL && pContact->m_pKeeperGroup != NULL))
        return;
    chAutoLock<chCriticalSection> lock(m_csContact);
    // Found first, so a contact that is not ours leaves its group alone.
    contactList::iterator itInContactList = contactList::find_value_pointer(pContact);
    if (!DATA_CHECK(itInContactList != contactList::end()))
        return;
    pContact->m_pKeeperGroup->DeleteContact(pContact);
    contactList::erase(itInContactList);
}

contactGroup* contactManager::AllocGroup(contactGroup* pGroup) {
    if (!DATA_CHECK(pGroup != NULL))
        return NULL;
    chAutoLock<chCriticalSection> lock(m_csContact);
    contactGroup* pNew = groupList::alloc_insert(groupList::end());
    if (pNew != NULL)
        *pNew = *pGroup;
    return pNew;
}

contactGroup* contactManager::FindGroup(const char* lpszName) {
    if (lpszName == NULL)
        return NULL;
    chAutoLock<chCriticalSection> lock(m_csContact);
    for (groupList::iterator it = groupList::begin(); it != groupList::end(); ++it)
        if (it->sGroupName == lpszName)
            return &*it;
    return NULL;
}

void contactManager::FreeGroup(contactGroup* pGroup) {
    chAutoLock<chCriticalSection> lock(m_csContact);
    groupList::iterator itInGroupList = groupList::find_value_pointer(pGroup);
    if (!DATA_CHECK(itInGroupList != groupList::end()))
        return;
    for (contactGroup::iterator it = pGroup->begin(); it != pGroup->end(); ++it) {
        contactList::iterator itContact = contactList::find_value_pointer(*it);
        if (itContact != contactList::end())
            contactList::erase(itContact);
    }
    pGroup->clear();
    groupList::erase(itInGroupList);
}

void contactManager::ClearData() {
    chAutoLock<chCriticalSection> lock(m_csContact);
    contactList::clear();
    groupList::clear();
}

// ---------------------------------------------------------------------------
// The XML file

bool contactManager::ImportContactData(const char* lpszFileName) { return ImportContactData_xml(lpszFileName); }

void contactManager::ExportContactData(const char* lpszFileName) { ExportContactData_xml(lpszFileName); }

namespace {

// The bytes of a file, with one byte more for the reader's NUL; malloc'd,
// so nothing clears them first.
struct fileBytes {
    char* pData = NULL;
    int nBytes = 0;
    fileBytes() {}
    fileBytes(const fileBytes&) = delete;
    fileBytes& operator=(const fileBytes&) = delete;
    ~fileBytes() { Free(); }
    void Free() {
        free(pData);
        pData = NULL;
        nBytes = 0;
    }
    // False for whatever the document should judge instead: a file it
    // cannot open or read, one past the XML read limit, one that changes
    // size while read, and anything but a regular file. A FIFO or a
    // device is not even opened here: its bytes may come only once, to
    // the first reader, and the document must be that reader.
    bool Read(const char* lpszPath) {
        char szHost[4096];
        struct stat st;
        if (!kivHostPathBuf(lpszPath, szHost, static_cast<int>(sizeof(szHost))) || stat(szHost, &st) != 0 ||
            !S_ISREG(st.st_mode))
            return false;
        chFileStdio file;
        if (!file.Open(lpszPath, chFileStdio::modeRead))
            return false;
        int nSize = file.GetSize();
        if (nSize <= 0 || nSize > KIV_FileHelper::xmlGetReadLimit() || nSize == INT_MAX)
            return false;
        pData = static_cast<char*>(malloc(static_cast<size_t>(nSize) + 1));
        if (pData == NULL)
            return false;
        char cMore;
        if (file.Read(pData, 1, nSize) != nSize || file.Read(&cMore, 1, 1) != 0) {
            Free();
            return false;
        }
        nBytes = nSize;
        return true;
    }
};

// Sets an empty string to nBytes of text that hold no NUL, in a block
// like the one CopyTextFrom gives it (the same capacity, NULs after the
// text), without the general cases CopyTextFrom must weigh first: the
// reader makes about ten of these a contact.
void setNewText(chStringA& s, const char* pText, int nBytes) {
    typedef chStringA::data_type data_type;
    if (nBytes <= 0 || static_cast<const char*>(s) != szNULL || nBytes > 0x10000) {
        s.CopyTextFrom(pText, nBytes);
        return;
    }
    int nCapacity = (nBytes + 15) & ~15;
    int nBlock = (static_cast<int>(sizeof(data_type)) + nCapacity + 1 + 3) & ~3;
    data_type* pData = static_cast<data_type*>(dynamicAlloc::realloc(NULL, nBlock));
    if (pData == NULL) {
        s.CopyTextFrom(pText, nBytes); // reports the failure as ever
        return;
    }
    pData->m_nAllocLength = nCapacity;
    pData->m_nReferenceCount = 1;
    pData->m_nDataLength = nBytes;
    char* pTo = pData->data();
    memcpy(pTo, pText, static_cast<size_t>(nBytes));
    memset(pTo + nBytes, 0, static_cast<size_t>(nCapacity - nBytes + 1));
    s.m_lpszStringData = pTo;
}

bool isName(const dataXml::textView& name, const char* lpszName) {
    return strncmp(name.m_lpszText, lpszName, static_cast<size_t>(name.m_nLength)) == 0 &&
           lpszName[name.m_nLength] == '\0';
}

// The directory straight from the strict reader's events, read as
// ImportContactData_xml reads a document: from the first "group" child of
// a root "contactData" on, every child element is a group (LoadXMLGroup),
// and in each, from the first "contact" child on, every child element is
// a contact (LoadXMLContact). The groups and contacts are appended after
// the directory's own, which Finish then frees, or Undo frees the new
// ones: either way the lists hold one whole directory. The caller holds
// the manager's lock throughout.
class contactXmlReader : public dataXml::scanEvents {
public:
    explicit contactXmlReader(contactManager& dir)
        : m_dir(dir), m_nOldGroups(dir.groupList::size()), m_nOldContacts(dir.contactList::size()) {}

    // After a scan that said true: whether the file was a directory.
    bool IsDirectory() const { return m_bRootSeen && !m_bWrongRoot; }

    void Finish() {
        for (int i = 0; i < m_nOldContacts; ++i)
            m_dir.contactList::erase(m_dir.contactList::begin());
        for (int i = 0; i < m_nOldGroups; ++i)
            m_dir.groupList::erase(m_dir.groupList::begin());
    }

    void Undo() {
        while (m_dir.contactList::size() > m_nOldContacts)
            m_dir.contactList::erase(m_dir.contactList::end() - 1);
        while (m_dir.groupList::size() > m_nOldGroups)
            m_dir.groupList::erase(m_dir.groupList::end() - 1);
    }

    const char* const* StartElement(int nDepth, const dataXml::textView& name, int& nNames) override {
        m_nPending = 0;
        if (nDepth == 1) {
            m_bRootSeen = true;
            m_bWrongRoot = !isName(name, "contactData");
            return NULL;
        }
        if (m_bWrongRoot)
            return NULL;
        if (nDepth == 2 && !m_bStopped) {
            m_pGroup = NULL;
            if (!m_bInGroups && isName(name, "group"))
                m_bInGroups = true;
            if (!m_bInGroups)
                return NULL;
            m_pGroup = m_dir.groupList::alloc_insert(m_dir.groupList::end());
            if (m_pGroup == NULL) {
                m_bStopped = true; // as a failed LoadXMLGroup ends the import
                return NULL;
            }
            m_bInContacts = m_bGroupStopped = false;
            m_nPending = 2;
            nNames = 3;
            return s_apGroupNames;
        }
        if (nDepth == 3 && m_pGroup != NULL && !m_bGroupStopped) {
            if (!m_bInContacts && isName(name, "contact"))
                m_bInContacts = true;
            if (!m_bInContacts)
                return NULL;
            m_nPending = 3;
            nNames = kContactFields;
            return s_apContactNames;
        }
        return NULL;
    }

    void Attributes(const dataXml::textView* aValues) override {
        if (m_nPending == 2) {
            if (aValues[0].m_lpszText != NULL)
                m_pGroup->sGroupName.CopyTextFrom(aValues[0].m_lpszText, aValues[0].m_nLength);
            if (aValues[1].m_lpszText != NULL)
                m_pGroup->sGroupRing.CopyTextFrom(aValues[1].m_lpszText, aValues[1].m_nLength);
            int nCustom = 0;
            const char* lpszCustom = aValues[2].m_lpszText;
            if (lpszCustom != NULL && KIV_StringHelper::chStrtol<char>(lpszCustom, &nCustom, 10) != lpszCustom)
                m_pGroup->bCustomGroup = nCustom;
        } else if (m_nPending == 3) {
            contactItem* pItem = m_dir.contactList::alloc_insert(m_dir.contactList::end());
            if (pItem == NULL) {
                m_bGroupStopped = true; // as a failed LoadXMLContact ends the group
                return;
            }
            for (int i = 0; i < kContactFields; ++i)
                if (aValues[i].m_lpszText != NULL)
                    setNewText(pItem->*s_aContactFields[i].pField, aValues[i].m_lpszText, aValues[i].m_nLength);
            // AddContact without its checks: the contact is new, the group ours.
            if (m_pGroup->push_back(pItem) != NULL)
                pItem->m_pKeeperGroup = m_pGroup;
        }
        m_nPending = 0;
    }

    void EndElement(int nDepth) override {
        if (nDepth == 2)
            m_pGroup = NULL;
    }

private:
    contactManager& m_dir;
    int m_nOldGroups;
    int m_nOldContacts;
    contactGroup* m_pGroup = NULL;
    int m_nPending = 0; // 2: a group's attributes come next, 3: a contact's
    bool m_bInGroups = false;
    bool m_bInContacts = false;
    bool m_bStopped = false;
    bool m_bGroupStopped = false;
    bool m_bRootSeen = false;
    bool m_bWrongRoot = false;
};

} // namespace

bool contactManager::ImportContactData_xml(const char* lpszFileName) {
    if (!DATA_CHECK(!textEMPTY(lpszFileName)))
        return false;
    // The usual file goes through the strict reader: the bytes are read
    // once and the contacts built from them in place as they are parsed.
    // Any file it is not sure of goes through the document below, which
    // decides what that file holds.
    {
        fileBytes bytes;
        bool bRead;
        {
            chTempMutex mutex(s_szContactMutex);
            bRead = bytes.Read(lpszFileName);
        }
        if (bRead) {
            chAutoLock<chCriticalSection> lock(m_csContact);
            contactXmlReader reader(*this);
            if (dataXml::scanDocument(bytes.pData, bytes.nBytes, &reader) && reader.IsDirectory()) {
                reader.Finish();
                return true;
            }
            reader.Undo();
        }
    }
    xmlFile doc;
    {
        chTempMutex mutex(s_szContactMutex);
        if (!doc.LoadFromFile(lpszFileName)) {
            kivTrace(2, "contacts: cannot load %s", lpszFileName);
            return false;
        }
    }
    xmlElement* pContactData = doc.FindChildElement("contactData");
    if (pContactData == NULL) {
        kivTrace(2, "contacts: %s holds no contactData", lpszFileName);
        return false;
    }
    // Locked before clearing, so no thread sees the directory half loaded.
    chAutoLock<chCriticalSection> lock(m_csContact);
    ClearData();
    for (xmlElement* pGroup = pContactData->FindChildElement("group"); pGroup != NULL;
         pGroup = pGroup->GetNextSiblingElement())
        if (LoadXMLGroup(pGroup) == NULL)
            break;
    return true;
}

contactGroup* contactManager::LoadXMLGroup(xmlElement* pElement) {
    if (!DATA_CHECK(pElement != NULL))
        return NULL;
    chAutoLock<chCriticalSection> lock(m_csContact);
    contactGroup* pGroup = groupList::alloc_insert(groupList::end());
    if (pGroup == NULL)
        return NULL;
    const char* apValues[3];
    pElement->FindAttributeTexts(s_apGroupNames, 3, apValues);
    if (apValues[0] != NULL)
        pGroup->sGroupName = apValues[0];
    if (apValues[1] != NULL)
        pGroup->sGroupRing = apValues[1];
    int nCustom = 0;
    if (apValues[2] != NULL && KIV_StringHelper::chStrtol<char>(apValues[2], &nCustom, 10) != apValues[2])
        pGroup->bCustomGroup = nCustom;
    for (xmlElement* pContact = pElement->FindChildElement("contact"); pContact != NULL;
         pContact = pContact->GetNextSiblingElement()) {
        contactItem* pItem = LoadXMLContact(pContact);
        if (pItem == NULL)
            break;
        pGroup->AddContact(pItem);
    }
    return pGroup;
}

contactItem* contactManager::LoadXMLContact(xmlElement* pElement) {
    if (!DATA_CHECK(pElement != NULL))
        return NULL;
    chAutoLock<chCriticalSection> lock(m_csContact);
    contactItem* pItem = contactList::alloc_insert(contactList::end());
    if (pItem == NULL)
        return NULL;
    // One pass over the attributes, which a file of ours holds in this order.
    const char* apValues[kContactFields];
    pElement->FindAttributeTexts(s_apContactNames, kContactFields, apValues);
    for (int i = 0; i < kContactFields; ++i)
        if (apValues[i] != NULL)
            pItem->*s_aContactFields[i].pField = apValues[i];
    return pItem;
}

void contactManager::ExportContactData_xml(const char* lpszFileName) {
    if (!DATA_CHECK(!textEMPTY(lpszFileName)))
        return;
    // Written as the lists are walked, nothing built first, so the file's
    // size is bounded by the flash alone; the named mutex comes first, as
    // everywhere.
    chTempMutex mutex(s_szContactMutex);
    chAutoLock<chCriticalSection> lock(m_csContact);
    KIV_FileHelper::xmlStreamWriter writer;
    if (!writer.Open(lpszFileName)) {
        kivTrace(2, "contacts: cannot create %s", lpszFileName);
        return;
    }
    writer.Declaration("1.0", "UTF-8");
    writer.StartElement("contactData");
    for (groupList::iterator it = groupList::begin(); it != groupList::end(); ++it) {
        const contactGroup& group = *it;
        writer.StartElement("group");
        writer.Attribute("sGroupName", group.sGroupName);
        writer.Attribute("sGroupRing", group.sGroupRing);
        writer.Attribute("bCustomGroup", KIV_StringHelper::toString(static_cast<int>(group.bCustomGroup)));
        for (contactGroup::const_iterator itMember = group.begin(); itMember != group.end(); ++itMember) {
            writer.StartElement("contact");
            for (const contactField& field : s_aContactFields)
                writer.Attribute(field.lpszName, (*itMember)->*field.pField);
            writer.EndElement();
        }
        writer.EndElement();
    }
    writer.EndElement();
    if (!writer.Close())
        kivTrace(2, "contacts: cannot write %s", lpszFileName);
}

void contactManager::ExportGroup2XML(contactGroup& group, xmlElement* pElement) {
    if (!DATA_CHECK(pElement != NULL))
        return;
    chAutoLock<chCriticalSection> lock(m_csContact);
    // Copies: the caller's document outlives the lock.
    dataCommon::copyText(pElement->GetAttributeValue("sGroupName"), group.sGroupName);
    dataCommon::copyText(pElement->GetAttributeValue("sGroupRing"), group.sGroupRing);
    pElement->GetAttributeValue("bCustomGroup") = KIV_StringHelper::toString(static_cast<int>(group.bCustomGroup));
    for (contactGroup::iterator it = group.begin(); it != group.end(); ++it)
        ExportContact2XML(**it, pElement->AddChildElement("contact"));
}

void contactManager::ExportContact2XML(contactItem& contact, xmlElement* pElement) {
    if (!DATA_CHECK(pElement != NULL))
        return;
    for (const contactField& field : s_aContactFields)
        dataCommon::copyText(pElement->GetAttributeValue(field.lpszName), contact.*field.pField);
}

// ---------------------------------------------------------------------------
// The binary file

bool contactManager::ImportContactData_bin(const char* lpszFileName) {
    if (!DATA_CHECK(!textEMPTY(lpszFileName)))
        return false;
    chTempMutex mutex(s_szContactMutex);
    chFileStdio file;
    if (!file.Open(lpszFileName, chFileStdio::modeRead))
        return false;
    chStringA sTag;
    if (streamFailed(file >> sTag) || !(sTag == szContactFileFlag)) {
        kivTrace(2, "contacts: %s is not a contacts file", lpszFileName);
        return false;
    }
    chAutoLock<chCriticalSection> lock(m_csContact);
    ClearData();
    int nGroups = 0;
    if (streamFailed(file >> nGroups) || !dataCommon::countFits(file, nGroups)) {
        kivTrace(2, "contacts: %s is damaged (group count)", lpszFileName);
        return false;
    }
    for (int g = 0; g < nGroups; ++g) {
        contactGroup* pGroup = groupList::alloc_insert(groupList::end());
        if (pGroup == NULL)
            return false;
        int nCustom = 0;
        if (streamFailed(file >> pGroup->sGroupName >> pGroup->sGroupRing >> nCustom)) {
            groupList::erase(groupList::end() - 1);
            kivTrace(2, "contacts: %s is damaged in group %d", lpszFileName, g);
            return false;
        }
        pGroup->bCustomGroup = nCustom;
        int nMembers = 0;
        if (streamFailed(file >> nMembers) || !dataCommon::countFits(file, nMembers)) {
            kivTrace(2, "contacts: %s is damaged in group %d", lpszFileName, g);
            return false;
        }
        for (int m = 0; m < nMembers; ++m) {
            contactItem* pItem = contactList::alloc_insert(contactList::end());
            if (pItem == NULL)
                return false;
            for (const contactField& field : s_aContactFields)
                file >> pItem->*field.pField; // a read after a failure fails too
            if (streamFailed(file)) {
                contactList::erase(contactList::end() - 1);
                kivTrace(2, "contacts: %s is damaged in group %d", lpszFileName, g);
                return false;
            }
            pGroup->AddContact(pItem);
        }
    }
    file.Close();
    return true;
}

bool contactManager::ExportContactData_bin(const char* lpszFileName) {
    if (!DATA_CHECK(!textEMPTY(lpszFileName)))
        return false;
    chTempMutex mutex(s_szContactMutex);
    chFileStdio file;
    if (!file.Open(lpszFileName, chFileStdio::modeWrite)) {
        kivTrace(2, "contacts: cannot create %s", lpszFileName);
        return false;
    }
    bool bWritten = true;
    {
        chAutoLock<chCriticalSection> lock(m_csContact);
        bWritten = !streamFailed(file << szContactFileFlag << groupList::size());
        for (groupList::iterator it = groupList::begin(); bWritten && it != groupList::end(); ++it) {
            contactGroup& group = *it;
            bWritten = !streamFailed(file << group.sGroupName << group.sGroupRing
                                          << static_cast<int>(group.bCustomGroup) << group.size());
            for (contactGroup::iterator itMember = group.begin(); bWritten && itMember != group.end(); ++itMember) {
                for (const contactField& field : s_aContactFields)
                    file << (*itMember)->*field.pField;
                bWritten = !streamFailed(file);
            }
        }
    }
    if (!bWritten) {
        file.Discard(); // the old file stays whole
        kivTrace(2, "contacts: cannot write %s", lpszFileName);
        return false;
    }
    if (!file.Close()) {
        kivTrace(2, "contacts: cannot replace %s", lpszFileName);
        return false;
    }
    return true;
}
