// The call history: one record per call (callItem) and the store that keeps
// them by kind (callManager), with its XML and binary files.
//
// Shared with the phone's programs, which construct the store themselves
// and read its lists directly: the base classes and the order of the fields
// are part of the interface.
//
// Ownership: the store owns every record by value in its base list (nodes
// never move). m_listAllCall and the four kind lists hold plain pointers to
// those records; a pointer stays valid until the record is freed or the
// store is cleared or loaded again. Nothing here is owned by the caller.
#pragma once

#include <cstdint>

#include "_chBaseClass.h"
#include "_chList.h"
#include "_chString.h"
#include "kivFile.h"
#include "kivShare.h"
#include "kivTypes.h"
#include "kivXml.h"
#include "phonebaseApi.h"

// The kind of a call. Stored as a 32-bit integer in records and files; a
// value read from a file may lie outside the names below.
enum CALL_TYPE : int32_t {
    CT_UNKNOW = 0,
    CT_OUTGOING = 1,
    CT_MISSED = 2,
    CT_INCOMING = 3,
    CT_FORWARD = 4,
};

// The tag that opens a binary call-history file: "callhistory.file.bin.1".
extern PHONEBASE_API const char* szCallHistoryFileFlag;

// The time text ("%Y-%m-%d %H:%M:%S", local time).
PHONEBASE_API chStringA toString(const chTime& time);
// Reads a time text of six numbers ("2011-3-5 7:8:9" too). False, with the
// time unchanged, when fewer than six are found.
PHONEBASE_API bool operator>>(const chStringA& sText, chTime& time);
// The binary time: its 4 bytes, least significant first. Both return the
// null stream when the stream had failed already or the bytes could not be
// written or read.
PHONEBASE_API KIV_FileHelper::chFileStdio& operator<<(KIV_FileHelper::chFileStdio& file, const chTime& time);
PHONEBASE_API KIV_FileHelper::chFileStdio& operator>>(KIV_FileHelper::chFileStdio& file, chTime& time);

// One call. A plain value: copies are whole and independent.
class PHONEBASE_API callItem {
public:
    chStringA sDisplayName;
    chStringA sSrcSIPName;
    chStringA sSrcServerName;
    chStringA sDstSIPName;
    chStringA sDstServerName;
    chTime timeBegin;
    chTime timeEnd;
    CALL_TYPE eCallType = CT_UNKNOW;

    // Sets every field whose attribute is present (a time only when its text
    // parses); eCallType is not read.
    void ImportFromXMLObject(KIV_FileHelper::xmlElement* pxmlCallItem);
    // Sets the seven attributes of the file form, in field order.
    void ExportToXMLObject(KIV_FileHelper::xmlElement* pElement);
    // A one-element text, as ExportToXMLText writes it; also reads eCallType.
    callItem& ImportFromXMLText(const char* lpszText);
    chStringA ExportToXMLText();
};

// The store. Every operation holds its lock for its whole run; the file
// operations also take the named mutex "callManager" (first) so that
// programs never see each other's half-written files.
class PHONEBASE_API callManager : public chObjList_dynamic<callItem, 16> {
public:
    chCriticalSection m_csCallList;
    chObjList_dynamic<callItem*, 16> m_listAllCall;
    chObjList_dynamic<callItem*, 16> m_listMissedCall;
    chObjList_dynamic<callItem*, 16> m_listOutgoingCall;
    chObjList_dynamic<callItem*, 16> m_listIncomingCall;
    chObjList_dynamic<callItem*, 16> m_listForwardCall;

    // A new record from a record text, or as a copy; it joins m_listAllCall
    // and the list of its kind. The store owns it.
    callItem* AllocCallItem(const char* lpszCallDesc);
    callItem* AllocCallItem(callItem* pCall);
    void FreeCallItem(callItem* pCall);
    // Frees every record *pList points to (all of them for m_listAllCall).
    void FreeCallList(chObjList_dynamic<callItem*, 16>* pList);
    void ClearData();

    // The general entry points use the binary file of the same name with
    // the extension ".bin".
    bool ImportCallData(const char* lpszFileName);
    void ExportCallData(const char* lpszFileName);

    bool ImportCallData_xml(const char* lpszFileName);
    bool ExportCallData_xml(const char* lpszFileName);
    bool ImportCallData_bin(const char* lpszFileName);
    bool ExportCallData_bin(const char* lpszFileName);

    // One list block of each file form; the caller holds the lock.
    bool LoadCallList_xml(chObjList_dynamic<callItem*, 16>& objCallList, KIV_FileHelper::xmlElement* pElement,
                          CALL_TYPE eType);
    void SaveCallList_xml(chObjList_dynamic<callItem*, 16>& objCallList, KIV_FileHelper::xmlElement* pElement);
    bool LoadCallList_bin(chObjList_dynamic<callItem*, 16>& objCallList, KIV_FileHelper::chFileStdio& file);
    bool SaveCallList_bin(chObjList_dynamic<callItem*, 16>& objCallList, KIV_FileHelper::chFileStdio& file);

private:
    // Helpers, hidden: the class is exported, its internals are not.
    // The kind list of a type, or null for a value outside 1 to 4.
    __attribute__((visibility("hidden"))) chObjList_dynamic<callItem*, 16>* GetKindList(int eType);
    __attribute__((visibility("hidden"))) callItem* AppendRecord(); // a new empty record at the end of the base list
    __attribute__((visibility("hidden"))) iterator FindRecord(const callItem* pCall);
    __attribute__((visibility("hidden"))) void ForgetPointer(callItem* pCall,
                                                             const chObjList_dynamic<callItem*, 16>* pSkip);
};
