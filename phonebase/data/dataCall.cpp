// The call history: records, the store and its two file forms.
//
// Map: the time text and the binary time; callItem and its XML forms; the
// store's list operations; the XML file; the binary file.
//
// Locking: the named mutex "callManager" guards the file between programs
// and is always taken before the store's critical section. Files are
// replaced atomically (chFileStdio::modeWrite and xmlFile::SaveToFile write
// a temporary and rename it), so a reader under the mutex sees either the
// old file or the new one, and a failed or killed export leaves the old one.
#include "callHistory.h"
#include "data/dataCommon.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <unordered_set>

using KIV_FileHelper::chFileStdio;
using KIV_FileHelper::chPathNameA;
using KIV_FileHelper::xmlElement;
using KIV_FileHelper::xmlFile;

using dataCommon::streamFailed;

PHONEBASE_API const char* szCallHistoryFileFlag = "callhistory.file.bin.1";

namespace {

const char* const s_szCallMutex = "callManager";
const char* const s_szTimeFormat = "%Y-%m-%d %H:%M:%S";

// The list elements of the XML file, in file order, with their kinds.
struct callListName {
    const char* lpszElement;
    CALL_TYPE eType;
};
// The attributes of a call element, in file order.
const char* const s_apCallAttributes[] = {"sDisplayName", "sSrcSIPName", "sSrcServerName", "sDstSIPName",
                                          "sDstServerName", "timeBegin", "timeEnd"};
const int kCallAttributes = 7;
static_assert(sizeof(s_apCallAttributes) / sizeof(s_apCallAttributes[0]) == kCallAttributes, "seven attributes");

const callListName s_aListNames[] = {
    {"missed", CT_MISSED},
    {"outgoing", CT_OUTGOING},
    {"incoming", CT_INCOMING},
    {"forward", CT_FORWARD},
};

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One "%u" of scanf: white space, an optional sign, at least one digit.
// Saturates instead of overflowing; a minus wraps as scanf's does.
bool scanUnsigned(const char*& p, uint32_t& uValue) {
    while (isSpace(*p))
        ++p;
    bool bNegative = false;
    if (*p == '+' || *p == '-')
        bNegative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    uint64_t u = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (u <= UINT32_MAX)
            u = u * 10 + static_cast<uint64_t>(*p - '0');
    uValue = u > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(u);
    if (bNegative)
        uValue = 0u - uValue;
    return true;
}

// Scans "%u-%u-%u %u:%u:%u" and returns how many numbers it found.
// Written out rather than given to sscanf, whose overflow is undefined.
int scanTimeText(const char* p, uint32_t aValues[6]) {
    static const char s_aSeparators[6] = {'\0', '-', '-', ' ', ':', ':'};
    for (int i = 0; i < 6; ++i) {
        char c = s_aSeparators[i];
        if (c == ' ') {
            while (isSpace(*p))
                ++p;
        } else if (c != '\0') {
            if (*p != c)
                return i;
            ++p;
        }
        if (!scanUnsigned(p, aValues[i]))
            return i;
    }
    return 6;
}

// Erases the record's pointer from the list, looked for near the last one
// found (records freed in list order are found at once) within nMaxSteps
// elements (all when negative); false when not found there.
bool eraseOne(chObjList_dynamic<callItem*, 16>& list, callItem* pCall, int nMaxSteps = -1) {
    chObjList_dynamic<callItem*, 16>::iterator it = dataCommon::findNear(list, pCall, nMaxSteps);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Time text and binary time

chStringA toString(const chTime& time) { return time.Format(s_szTimeFormat); }

namespace {

bool readTimeText(const char* lpszText, chTime& time) {
    uint32_t aValues[6] = {0, 0, 0, 0, 0, 0};
    if (scanTimeText(lpszText, aValues) != 6)
        return false;
    // Values beyond int wrap negative and are refused by chTime like any
    // other out-of-range field. A refused time is not read: taking chTime's
    // zero would turn it into the epoch without a word.
    chTime read(static_cast<int>(aValues[0]), static_cast<int>(aValues[1]), static_cast<int>(aValues[2]),
                static_cast<int>(aValues[3]), static_cast<int>(aValues[4]), static_cast<int>(aValues[5]), -1);
    if (read.GetTime() == 0) {
        // Zero is also a real moment, the epoch: only its own fields give it.
        uint32_t aEpoch[6] = {0, 0, 0, 0, 0, 0};
        if (scanTimeText(toString(read), aEpoch) != 6 || !std::equal(aEpoch, aEpoch + 6, aValues))
            return false;
    }
    time = read;
    return true;
}

// Reads a record's time attribute; an unreadable one is reported and the
// time keeps its value, as a text without six numbers does.
void readRecordTime(const callItem& record, const char* lpszName, const char* lpszText, chTime& time) {
    if (!readTimeText(lpszText, time))
        kivTrace(2, "calls: the call \"%s\" has a time that cannot be read, %s=\"%s\"; it stays %s",
                 static_cast<const char*>(record.sDisplayName), lpszName, lpszText,
                 static_cast<const char*>(toString(time)));
}

} // namespace

bool operator>>(const chStringA& sText, chTime& time) { return readTimeText(sText, time); }

// Little-endian explicitly: the target's memory order, on every host.
chFileStdio& operator<<(chFileStdio& file, const chTime& time) {
    if (file == chFileStdio::nullStream())
        return chFileStdio::nullStream();
    uint32_t u = time.GetTime();
    unsigned char aBytes[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                               static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
    if (file.Write(aBytes, 4, 1) != 1)
        return chFileStdio::nullStream();
    return file;
}

chFileStdio& operator>>(chFileStdio& file, chTime& time) {
    if (file == chFileStdio::nullStream())
        return chFileStdio::nullStream();
    unsigned char aBytes[4];
    if (file.Read(aBytes, 4, 1) != 1)
        return chFileStdio::nullStream();
    time = chTime(static_cast<uint32_t>(aBytes[0]) | static_cast<uint32_t>(aBytes[1]) << 8 |
                  static_cast<uint32_t>(aBytes[2]) << 16 | static_cast<uint32_t>(aBytes[3]) << 24);
    return file;
}

// ---------------------------------------------------------------------------
// callItem

void callItem::ImportFromXMLObject(xmlElement* pxmlCallItem) {
    if (!DATA_CHECK(pxmlCallItem != NULL))
        return;
    // One pass over the attributes, which a file of ours holds in this order.
    chStringA* apTexts[] = {&sDisplayName, &sSrcSIPName, &sSrcServerName, &sDstSIPName, &sDstServerName};
    const char* apValues[kCallAttributes];
    pxmlCallItem->FindAttributeTexts(s_apCallAttributes, kCallAttributes, apValues);
    for (int i = 0; i < 5; ++i)
        if (apValues[i] != NULL)
            *apTexts[i] = apValues[i];
    if (apValues[5] != NULL)
        readRecordTime(*this, "timeBegin", apValues[5], timeBegin);
    if (apValues[6] != NULL)
        readRecordTime(*this, "timeEnd", apValues[6], timeEnd);
}

void callItem::ExportToXMLObject(xmlElement* pElement) {
    if (!DATA_CHECK(pElement != NULL))
        return;
    // Copies: the element's document may outlive the store's lock.
    dataCommon::copyText(pElement->GetAttributeValue("sDisplayName"), sDisplayName);
    dataCommon::copyText(pElement->GetAttributeValue("sSrcSIPName"), sSrcSIPName);
    dataCommon::copyText(pElement->GetAttributeValue("sSrcServerName"), sSrcServerName);
    dataCommon::copyText(pElement->GetAttributeValue("sDstSIPName"), sDstSIPName);
    dataCommon::copyText(pElement->GetAttributeValue("sDstServerName"), sDstServerName);
    pElement->GetAttributeValue("timeBegin") = toString(timeBegin);
    pElement->GetAttributeValue("timeEnd") = toString(timeEnd);
}

callItem& callItem::ImportFromXMLText(const char* lpszText) {
    xmlElement element;
    if (lpszText == NULL || !KIV_FileHelper::xmlParseElementFromText(&element, lpszText)) {
        ImportFromXMLObject(NULL); // reports the text that gave no element
        return *this;
    }
    ImportFromXMLObject(&element);
    int nType = 0;
    if (const chStringA* pValue = element.FindAttributeValue("eCallType"))
        if (*pValue >> nType)
            eCallType = static_cast<CALL_TYPE>(nType);
    return *this;
}

chStringA callItem::ExportToXMLText() {
    xmlElement element("call");
    ExportToXMLObject(&element);
    element.GetAttributeValue("eCallType") = KIV_StringHelper::toString(static_cast<int>(eCallType));
    return element.ExportToText();
}

// ---------------------------------------------------------------------------
// The store's lists

chObjList_dynamic<callItem*, 16>* callManager::GetKindList(int eType) {
    switch (eType) {
    case CT_OUTGOING:
        return &m_listOutgoingCall;
    case CT_MISSED:
        return &m_listMissedCall;
    case CT_INCOMING:
        return &m_listIncomingCall;
    case CT_FORWARD:
        return &m_listForwardCall;
    default:
        return NULL;
    }
}

callItem* callManager::AppendRecord() { return alloc_insert(end()); }

callManager::iterator callManager::FindRecord(const callItem* pCall) { return find_value_pointer(pCall); }

// The record's pointer leaves the list of its kind. A record of a binary
// file sits in the list of its block whatever its own eCallType says, and a
// program may change eCallType after adding it, so when its own kind's list
// does not hold it the other kind lists are searched: none may keep the
// pointer of a freed record.
//
// The lists are searched side by side, each near its last find, with a
// limit that doubles per round: a pointer that is not where its kind says
// costs a few times its distance from the last find, not a whole list.
void callManager::ForgetPointer(callItem* pCall, const chObjList_dynamic<callItem*, 16>* pSkip) {
    chObjList_dynamic<callItem*, 16>* pOwn = GetKindList(pCall->eCallType);
    chObjList_dynamic<callItem*, 16>* aLists[] = {pOwn, &m_listMissedCall, &m_listOutgoingCall, &m_listIncomingCall,
                                                  &m_listForwardCall};
    for (int nMaxSteps = 8;; nMaxSteps = nMaxSteps > INT_MAX / 2 ? INT_MAX : 2 * nMaxSteps) {
        bool bAllWhole = true;
        for (size_t i = 0; i < sizeof(aLists) / sizeof(aLists[0]); ++i) {
            chObjList_dynamic<callItem*, 16>* pList = aLists[i];
            if (pList == NULL || pList == pSkip || (i > 0 && pList == pOwn))
                continue;
            if (eraseOne(*pList, pCall, nMaxSteps))
                return;
            if (pList->size() > nMaxSteps)
                bAllWhole = false;
        }
        if (bAllWhole)
            return;
    }
}

callItem* callManager::AllocCallItem(const char* lpszCallDesc) {
    if (!DATA_CHECK(!textEMPTY(lpszCallDesc)))
        return NULL;
    chAutoLock<chCriticalSection> lock(m_csCallList);
    callItem* pNew = AppendRecord();
    if (pNew == NULL)
        return NULL;
    callItem& objCall = *pNew;
    objCall.ImportFromXMLText(lpszCallDesc);
    m_listAllCall.push_back(&objCall);
    DATA_CHECK(objCall.eCallType != CT_UNKNOW);
    if (chObjList_dynamic<callItem*, 16>* pKind = GetKindList(objCall.eCallType))
        pKind->push_back(&objCall);
    return &objCall;
}

callItem* callManager::AllocCallItem(callItem* pCall) {
    if (!DATA_CHECK(pCall != NULL))
        return NULL;
    chAutoLock<chCriticalSection> lock(m_csCallList);
    callItem* pNew = AppendRecord();
    if (pNew == NULL)
        return NULL;
    callItem& objCall = *pNew;
    // pCall may be one of ours: list nodes never move.
    objCall.timeBegin = pCall->timeBegin;
    objCall.timeEnd = pCall->timeEnd;
    objCall.eCallType = pCall->eCallType;
    for (chStringA callItem::*pText : {&callItem::sDisplayName, &callItem::sSrcSIPName, &callItem::sSrcServerName,
                                       &callItem::sDstSIPName, &callItem::sDstServerName})
        dataCommon::copyText(objCall.*pText, pCall->*pText);
    m_listAllCall.push_back(&objCall);
    DATA_CHECK(objCall.eCallType != CT_UNKNOW);
    if (chObjList_dynamic<callItem*, 16>* pKind = GetKindList(objCall.eCallType))
        pKind->push_back(&objCall);
    return &objCall;
}

void callManager::FreeCallItem(callItem* pCall) {
    chAutoLock<chCriticalSection> lock(m_csCallList);
    iterator itInCallList = FindRecord(pCall);
    if (!DATA_CHECK(itInCallList != end()))
        return;
    CALL_TYPE eType = pCall->eCallType;
    eraseOne(m_listAllCall, pCall);
    if (eType == CT_UNKNOW)
        DATA_CHECK(FALSE);
    ForgetPointer(pCall, NULL);
    erase(itInCallList);
}

void callManager::FreeCallList(chObjList_dynamic<callItem*, 16>* pList) {
    if (!DATA_CHECK(pList != NULL))
        return;
    if (pList == &m_listAllCall) {
        ClearData();
        return;
    }
    chAutoLock<chCriticalSection> lock(m_csCallList);
    // One walk of each list for all the records, not one per record. A
    // pointer listed twice, or one that is not a record of ours, is
    // reported as its search would be.
    std::unordered_set<const callItem*> listed;
    listed.reserve(static_cast<size_t>(pList->size()));
    for (chObjList_dynamic<callItem*, 16>::iterator it = pList->begin(); it != pList->end(); ++it) {
        iterator itInCallList = end();
        if (!listed.insert(*it).second)
            DATA_CHECK(itInCallList != end());
    }
    std::unordered_set<const callItem*> freed;
    freed.reserve(listed.size());
    for (iterator it = begin(); it != end();) {
        if (listed.count(&*it) != 0) {
            freed.insert(&*it);
            it = erase(it);
        } else {
            ++it;
        }
    }
    for (size_t i = freed.size(); i < listed.size(); ++i) {
        iterator itInCallList = end();
        DATA_CHECK(itInCallList != end());
    }
    chObjList_dynamic<callItem*, 16>* aLists[] = {&m_listMissedCall, &m_listOutgoingCall, &m_listIncomingCall,
                                                  &m_listForwardCall};
    for (chObjList_dynamic<callItem*, 16>* pKind : aLists)
        if (pKind != pList)
            for (chObjList_dynamic<callItem*, 16>::iterator it = pKind->begin(); it != pKind->end();)
                it = freed.count(*it) != 0 ? pKind->erase(it) : ++it;
    pList->clear();
    m_listAllCall.clear();
    for (iterator it = begin(); it != end(); ++it)
        m_listAllCall.push_back(&*it);
}

void callManager::ClearData() {
    chAutoLock<chCriticalSection> lock(m_csCallList);
    clear();
    m_listAllCall.clear();
    m_listMissedCall.clear();
    m_listOutgoingCall.clear();
    m_listIncomingCall.clear();
    m_listForwardCall.clear();
}

// ---------------------------------------------------------------------------
// Files: the general entry points

bool callManager::ImportCallData(const char* lpszFileName) {
    // Checked here: the empty name would become ".bin".
    if (!DATA_CHECK(!textEMPTY(lpszFileName)))
        return false;
    chStringA sBinName = chPathNameA::ReplaceExternOnly(lpszFileName, ".bin");
    return ImportCallData_bin(sBinName);
}

void callManager::ExportCallData(const char* lpszFileName) {
    if (!DATA_CHECK(!textEMPTY(lpszFileName)))
        return;
    chStringA sBinName = chPathNameA::ReplaceExternOnly(lpszFileName, ".bin");
    ExportCallData_bin(sBinName);
}

// ---------------------------------------------------------------------------
// The XML file

bool callManager::ImportCallData_xml(const char* lpszFileName) {
    if (!DATA_CHECK(!textEMPTY(lpszFileName)))
        return false;
    xmlFile doc;
    {
        chTempMutex mutex(s_szCallMutex);
        if (!doc.LoadFromFile(lpszFileName)) {
            kivTrace(2, "call history: cannot load %s", lpszFileName);
            return false;
        }
    }
    xmlElement* pCallData = doc.FindChildElement("callData");
    if (pCallData == NULL) {
        kivTrace(2, "call history: %s holds no callData", lpszFileName);
        return false;
    }
    // Lock before clearing, so no thread sees the store half loaded.
    chAutoLock<chCriticalSection> lock(m_csCallList);
    ClearData();
    for (const callListName& list : s_aListNames)
        LoadCallList_xml(*GetKindList(list.eType), pCallData->FindChildElement(list.lpszElement), list.eType);
    return true;
}

bool callManager::LoadCallList_xml(chObjList_dynamic<callItem*, 16>& objCallList, xmlElement* pElement,
                                   CALL_TYPE eType) {
    if (!DATA_CHECK(&m_listAllCall != &objCallList))
        return false;
    if (pElement == NULL)
        return true; // a missing list is an empty one
    chAutoLock<chCriticalSection> lock(m_csCallList);
    for (xmlElement* pCall = pElement->FindChildElement("call"); pCall != NULL;
         pCall = pCall->GetNextSiblingElement()) {
        callItem* pNew = AppendRecord();
        if (pNew == NULL)
            return false;
        objCallList.push_back(pNew);
        m_listAllCall.push_back(pNew);
        pNew->ImportFromXMLObject(pCall);
        pNew->eCallType = eType; // the parent element decides the kind
    }
    return true;
}

bool callManager::ExportCallData_xml(const char* lpszFileName) {
    if (!DATA_CHECK(!textEMPTY(lpszFileName)))
        return false;
    // Written as the lists are walked, nothing built first; the named mutex
    // comes first, as everywhere.
    chTempMutex mutex(s_szCallMutex);
    chAutoLock<chCriticalSection> lock(m_csCallList);
    KIV_FileHelper::xmlStreamWriter writer;
    if (!writer.Open(lpszFileName)) {
        kivTrace(2, "call history: cannot create %s", lpszFileName);
        return false;
    }
    writer.Declaration("1.0", "UTF-8");
    writer.StartElement("callData");
    for (const callListName& list : s_aListNames) {
        writer.StartElement(list.lpszElement);
        chObjList_dynamic<callItem*, 16>& calls = *GetKindList(list.eType);
        for (chObjList_dynamic<callItem*, 16>::iterator it = calls.begin(); it != calls.end(); ++it) {
            const callItem& call = **it;
            const char* apValues[kCallAttributes - 2] = {call.sDisplayName, call.sSrcSIPName, call.sSrcServerName,
                                                         call.sDstSIPName, call.sDstServerName};
            writer.StartElement("call");
            for (int i = 0; i < kCallAttributes - 2; ++i)
                writer.Attribute(s_apCallAttributes[i], apValues[i]);
            writer.Attribute("timeBegin", toString(call.timeBegin));
            writer.Attribute("timeEnd", toString(call.timeEnd));
            writer.EndElement();
        }
        writer.EndElement();
    }
    writer.EndElement();
    // A failed save returns false: true would tell the caller that a history
    // was kept which is not on the flash.
    if (!writer.Close()) {
        kivTrace(2, "call history: cannot write %s", lpszFileName);
        return false;
    }
    return true;
}

void callManager::SaveCallList_xml(chObjList_dynamic<callItem*, 16>& objCallList, xmlElement* pElement) {
    if (!DATA_CHECK(pElement != NULL))
        return;
    chAutoLock<chCriticalSection> lock(m_csCallList);
    for (chObjList_dynamic<callItem*, 16>::iterator it = objCallList.begin(); it != objCallList.end(); ++it)
        (*it)->ExportToXMLObject(pElement->AddChildElement("call"));
}

// ---------------------------------------------------------------------------
// The binary file

bool callManager::ImportCallData_bin(const char* lpszFileName) {
    if (!DATA_CHECK(!textEMPTY(lpszFileName)))
        return false;
    chTempMutex mutex(s_szCallMutex);
    chFileStdio file;
    if (!file.Open(lpszFileName, chFileStdio::modeRead))
        return false;
    chStringA sTag;
    if (streamFailed(file >> sTag) || !(sTag == szCallHistoryFileFlag)) {
        kivTrace(2, "call history: %s is not a call history file", lpszFileName);
        return false;
    }
    chAutoLock<chCriticalSection> lock(m_csCallList);
    ClearData();
    for (const callListName& list : s_aListNames) {
        if (!LoadCallList_bin(*GetKindList(list.eType), file)) {
            kivTrace(2, "call history: %s is damaged in its %s list", lpszFileName, list.lpszElement);
            return false;
        }
    }
    return true;
}

bool callManager::LoadCallList_bin(chObjList_dynamic<callItem*, 16>& objCallList, chFileStdio& file) {
    chAutoLock<chCriticalSection> lock(m_csCallList);
    int nCount = 0;
    // A count beyond the bytes left is damage: it sizes nothing.
    if (streamFailed(file >> nCount) || !dataCommon::countFits(file, nCount))
        return false;
    for (int i = 0; i < nCount; ++i) {
        callItem* pNew = AppendRecord();
        if (pNew == NULL)
            return false;
        int nType = 0;
        chFileStdio& result = file >> pNew->sDisplayName >> pNew->sSrcSIPName >> pNew->sSrcServerName >>
                              pNew->sDstSIPName >> pNew->sDstServerName >> pNew->timeBegin >> pNew->timeEnd >> nType;
        if (streamFailed(result)) {
            erase(end() - 1);
            return false;
        }
        pNew->eCallType = static_cast<CALL_TYPE>(nType);
        m_listAllCall.push_back(pNew);
        objCallList.push_back(pNew);
    }
    return true;
}

bool callManager::ExportCallData_bin(const char* lpszFileName) {
    if (!DATA_CHECK(!textEMPTY(lpszFileName)))
        return false;
    chTempMutex mutex(s_szCallMutex);
    chFileStdio file;
    if (!file.Open(lpszFileName, chFileStdio::modeWrite)) {
        kivTrace(2, "call history: cannot create %s", lpszFileName);
        return false;
    }
    if (streamFailed(file << szCallHistoryFileFlag)) {
        file.Discard();
        kivTrace(2, "call history: cannot write %s", lpszFileName);
        return false;
    }
    {
        chAutoLock<chCriticalSection> lock(m_csCallList);
        for (const callListName& list : s_aListNames) {
            if (!SaveCallList_bin(*GetKindList(list.eType), file)) {
                file.Discard(); // the old file stays whole
                kivTrace(2, "call history: cannot write %s", lpszFileName);
                return false;
            }
        }
    }
    if (!file.Close()) {
        kivTrace(2, "call history: cannot replace %s", lpszFileName);
        return false;
    }
    return true;
}

bool callManager::SaveCallList_bin(chObjList_dynamic<callItem*, 16>& objCallList, chFileStdio& file) {
    chAutoLock<chCriticalSection> lock(m_csCallList);
    if (streamFailed(file << objCallList.size()))
        return false;
    for (chObjList_dynamic<callItem*, 16>::iterator it = objCallList.begin(); it != objCallList.end(); ++it) {
        const callItem& objCall = **it;
        chFileStdio& result = file << objCall.sDisplayName << objCall.sSrcSIPName << objCall.sSrcServerName
                                   << objCall.sDstSIPName << objCall.sDstServerName << objCall.timeBegin
                                   << objCall.timeEnd << static_cast<int>(objCall.eCallType);
        if (streamFailed(result))
            return false;
    }
    return true;
}
