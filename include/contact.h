// The contact directory: contacts (contactItem) in groups (contactGroup),
// kept by a manager (contactManager) that loads and saves them as XML,
// binary and vCard files.
//
// Shared with the phone's programs, which construct the manager themselves
// and read its lists directly: the base classes and the order of the fields
// are part of the interface.
//
// Ownership: the manager owns every contact (its contactList base) and
// every group (its groupList base) by value; list nodes never move. A group
// lists plain pointers to contacts the manager owns, and a contact points
// back at its group. Pointers handed out stay valid until the object is
// freed, the manager is cleared or a file is loaded into it.
#pragma once

#include <cstdint>

#include "_chBaseClass.h"
#include "_chList.h"
#include "_chString.h"
#include "kivFile.h"
#include "kivShare.h"
#include "kivText.h"
#include "kivXml.h"
#include "phonebaseApi.h"

class contactGroup;

// One contact. Every text is UTF-8. Copies take all twelve fields, the
// group pointer included.
class PHONEBASE_API contactItem {
public:
    chStringA sLocalRename; // the name shown on the phone; the key of FindContact
    chStringA sSIPName;
    chStringA sDisplayName;
    chStringA sServerName;
    chStringA sOfficeNumber;
    chStringA sMobilNumber;
    chStringA sPrivateNumber;
    chStringA sOtherNumber;
    chStringA sRingFile;
    chStringA sImagePath;
    chStringA sE_mail;
    contactGroup* m_pKeeperGroup = NULL; // not owned; null while in no group
};

// One group: its members, as pointers to contacts owned by the manager, in
// the order they were added. Copying copies the pointers, not the contacts.
class PHONEBASE_API contactGroup : public chObjList_dynamic<contactItem*, 16> {
public:
    chStringA sGroupName; // the key of FindGroup
    chStringA sGroupRing;
    int32_t bCustomGroup = 1;

    // The caller holds the manager's lock (the manager's own operations do).
    void AddContact(contactItem* pContact);
    void DeleteContact(contactItem* pContact); // the contact itself stays
};

typedef chObjList_dynamic<contactItem, 16> contactList;
typedef chObjList_dynamic<contactGroup, 16> groupList;

// The directory. Every operation holds m_csContact for its whole run; the
// file operations take the named mutex "contactManager" first, so programs
// sharing a file never see each other's half-written files.
class PHONEBASE_API contactManager : public contactList, public groupList {
public:
    chCriticalSection m_csContact;

    // A new contact copied from a template whose m_pKeeperGroup names one
    // of this manager's groups; it becomes that group's last member.
    contactItem* AllocContact(contactItem* pContact);
    contactItem* FindContact(const char* lpszName);          // first by sLocalRename, or null
    contactItem* FindContactBySIPName(const char* lpszName); // always null
    void FreeContact(contactItem* pContact);
    // A new group copied from a template (meant to have no members).
    contactGroup* AllocGroup(contactGroup* pGroup);
    contactGroup* FindGroup(const char* lpszName); // first by sGroupName, or null
    void FreeGroup(contactGroup* pGroup);          // frees its contacts too
    void ClearData();

    // XML files (the general entry points) and binary files. An import
    // replaces the whole directory; see the .cpp for what a failed one
    // leaves. Exports replace the file atomically: a failed one leaves the
    // old file whole.
    bool ImportContactData(const char* lpszFileName);
    void ExportContactData(const char* lpszFileName);
    bool ImportContactData_xml(const char* lpszFileName);
    void ExportContactData_xml(const char* lpszFileName);
    bool ImportContactData_bin(const char* lpszFileName);
    bool ExportContactData_bin(const char* lpszFileName);

    // One element of the XML form. The Load forms append to the lists; the
    // contact comes back in no group.
    contactGroup* LoadXMLGroup(KIV_FileHelper::xmlElement* pElement);
    contactItem* LoadXMLContact(KIV_FileHelper::xmlElement* pElement);
    void ExportGroup2XML(contactGroup& group, KIV_FileHelper::xmlElement* pElement);
    void ExportContact2XML(contactItem& contact, KIV_FileHelper::xmlElement* pElement);

    // vCard 2.1 files in GB2312. The import merges cards into the directory
    // by full name and group name; false only when the file cannot be opened.
    bool ImportVCardFile(const char* lpszFileName);
    void ExportVCardFile(const char* lpszFileName);
    // One card at the file's position; true when a contact was taken in.
    bool ImportContactFromVCard(KIV_FileHelper::chFileStdio& file);
    void ExportContact2VCard(contactItem& contact, KIV_FileHelper::chFileStdio& file);
};

// The tag that opens a binary contacts file: "contact.file.bin.1".
extern PHONEBASE_API const char* szContactFileFlag;

// The GB2312 code page of the vCard files, loaded by the first vCard import
// or export that finds g_bGB2312Loaded 0 (so a failed load is retried).
extern PHONEBASE_API chCodePage pageGB2312;
extern PHONEBASE_API int32_t g_bGB2312Loaded;
