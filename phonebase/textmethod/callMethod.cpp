// The text-method table, the expansion of texts that hold calls, and the
// built-in methods.
//
// Map: the built-in table and its load-time initialiser; walking and
// appending tables; lookup, expansion and the listing; then the methods:
// file text, XML attributes, INI and registry values, messages, scanf,
// C-library services (mkfifo, sleep, system, findFiles), shared texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "kivFile.h"
#include "kivIni.h"
#include "kivMessage.h"
#include "kivShare.h"
#include "kivText.h"
#include "kivXml.h"
#include "screen/dotScreenMethods.h"
#include "rom/romMethods.h"
#include "textMethod.h"
#include "textTrigger.h"
#include "device/phoneDeviceMethods.h"

using namespace KIV_StringHelper;

// Defined before its initialiser below, so it is constructed first.
RoutineMethod s_RoutineTable[40];

// ---------------------------------------------------------------------------
// The built-in table, in slot order. A method not available in this build
// has a null handler: its slot becomes an end marker linking to the next
// slot, so the table is a valid chain whichever methods exist.

namespace {

struct builtinMethod {
    const char* lpszName;
    const char* lpszParameters;
    textRoutine pfnRoutine;
};

// Handlers, defined after the interpreter below.
chStringA methodFileReadText(jsParameter& objParams);
chStringA methodFileFindText(jsParameter& objParams);
chStringA methodXmlGetAttribute(jsParameter& objParams);
chStringA methodXmlGetAttribute2(jsParameter& objParams);
chStringA methodXmlSetAttribute(jsParameter& objParams);
chStringA methodXmlSetAttribute2(jsParameter& objParams);
chStringA methodIniGetString(jsParameter& objParams);
chStringA methodIniSetString(jsParameter& objParams);
chStringA methodRegGetString(jsParameter& objParams);
chStringA methodRegSetString(jsParameter& objParams);
chStringA methodMsgPostMessage(jsParameter& objParams);
chStringA methodMsgSendMessage(jsParameter& objParams);
chStringA methodMsgBroadcastPostMessage(jsParameter& objParams);
chStringA methodMsgPostMessageEx(jsParameter& objParams);
chStringA methodMsgSendMessageEx(jsParameter& objParams);
chStringA methodSscanf(jsParameter& objParams);
chStringA methodFscanf(jsParameter& objParams);
chStringA methodMkfifo(jsParameter& objParams);
chStringA methodSleep(jsParameter& objParams);
chStringA methodSystem(jsParameter& objParams);
chStringA methodFindFiles(jsParameter& objParams);
chStringA methodReadShareText(jsParameter& objParams);
chStringA methodWriteShareText(jsParameter& objParams);

const builtinMethod s_aBuiltins[] = {
    {"fileReadText", "LPCSTR lpszFile, int nOffset, int nBytes", methodFileReadText},
    {"fileFindText", "LPCSTR lpszFile, LPCSTR lpszKeyText, int nBytes", methodFileFindText},
    {"xmlGetAttribute", "LPCSTR lpszFile, LPCSTR lpszElement, ..., LPCSTR lpszAttrName", methodXmlGetAttribute},
    {"xmlGetAttribute2", "LPCSTR lpszFile, LPCSTR lpszElement, ..., LPCSTR lpszAttrName, LPCSTR lpszAttrValue, LPCSTR lpszAttrName2", methodXmlGetAttribute2},
    {"xmlSetAttribute", "LPCSTR lpszFile, LPCSTR lpszElement, ..., LPCSTR lpszAttrName, LPCSTR lpszAttrValue", methodXmlSetAttribute},
    {"xmlSetAttribute2", "LPCSTR lpszFile, LPCSTR lpszElement, ..., LPCSTR lpszAttrName, LPCSTR lpszAttrValue, LPCSTR lpszAttrName2, LPCSTR lpszAttrValue2", methodXmlSetAttribute2},
    {"iniGetString", "LPCSTR lpszFile, LPCSTR lpszSection, LPCSTR lpszKey, LPCSTR lpszDefaultValue", methodIniGetString},
    {"iniSetString", "LPCSTR lpszFile, LPCSTR lpszSection, LPCSTR lpszKey, LPCSTR lpszValue", methodIniSetString},
    {"regGetString", "LPCSTR lpszFile, LPCSTR lpszSection, LPCSTR lpszKey, LPCSTR lpszDefaultValue", methodRegGetString},
    {"regSetString", "LPCSTR lpszFile, LPCSTR lpszSection, LPCSTR lpszKey, LPCSTR lpszValue", methodRegSetString},
    {"msgPostMessage", "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam", methodMsgPostMessage},
    {"msgSendMessage", "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam", methodMsgSendMessage},
    {"msgBroadcastPostMessage", "UINT uMessage, WPARAM wParam, LPARAM lParam", methodMsgBroadcastPostMessage},
    {"msgPostMessageEx", "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam, LPCSTR lpszExtraText", methodMsgPostMessageEx},
    {"msgSendMessageEx", "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam, LPCSTR lpszExtraText", methodMsgSendMessageEx},
    {"getKeyboardDevice", "", methodGetKeyboardDevice},
    {"devGetDeviceVersion", "", methodDevGetDeviceVersion},
    {"devGetDeviceType", "", methodDevGetDeviceType},
    {"devGetDeviceName", "", methodDevGetDeviceName},
    {"devGetDeviceAttribute", "LPCSTR lpszAttributeName", methodDevGetDeviceAttribute},
    {"netGetWanIP", "", methodNetGetWanIP},
    {"netGetMACText", "ACHAR cSplit", methodNetGetMACText},
    {"netSetMACText", "LPCSTR lpszMacText", methodNetSetMACText},
    {"netGetHostByName", "LPCSTR lpszHostName", methodNetGetHostByName},
    {"sscanf", "LPCSTR lpszText, LPCSTR fmt", methodSscanf},
    {"fscanf", "LPCSTR lpszFileName, LPCSTR fmt", methodFscanf},
    {"mkfifo", "LPCSTR lpszFileName", methodMkfifo},
    {"sleep", "int nSeconds", methodSleep},
    {"system", "LPCSTR lpszCommand", methodSystem},
    {"findFiles", "LPCSTR lpszBaseFolder, LPCSTR lpszFilter, BOOL bRecusion", methodFindFiles},
    {"drawPixelFile", "LPCSTR lpszFileName, int x, int y", methodDrawPixelFile},
    {"drawProgress", "int x, int y, int w, int h", methodDrawProgress},
    {"drawText", "int x, int y, LPCSTR lpszText", methodDrawText},
    {"drawRect", "int x, int y, int w, int h, int r, int g, int b", methodDrawRect},
    {"readKeyClick", "int nTimeout", methodReadKeyClick},
    {"readShareText", "LPCSTR lpszObjectname", methodReadShareText},
    {"writeShareText", "LPCSTR lpszObjectname, LPCSTR lpszValue, int nMaxLength", methodWriteShareText},
    {"getROMServer", "", methodGetROMServer},
    {"installROMFile", "LPCSTR kpszURL, BOOL bForce", methodInstallROMFile},
};

// The count comes from the table; the exported table holds one slot more,
// for the end marker.
const int kBuiltinCount = static_cast<int>(sizeof(s_aBuiltins) / sizeof(s_aBuiltins[0]));
static_assert(kBuiltinCount + 1 == static_cast<int>(sizeof(s_RoutineTable) / sizeof(s_RoutineTable[0])),
              "one table slot per built-in method, and the end marker");

void fillRoutineTable() {
    for (int i = 0; i < kBuiltinCount; ++i) {
        RoutineMethod& slot = s_RoutineTable[i];
        const builtinMethod& m = s_aBuiltins[i];
        if (m.pfnRoutine) {
            slot.m_txtName = chConstTextA(m.lpszName);
            slot.m_lpszParameters = m.lpszParameters;
            slot.m_pfnRoutine = m.pfnRoutine;
        } else {
            slot.m_txtName = chConstTextA();
            slot.m_lpszParameters = reinterpret_cast<const char*>(&s_RoutineTable[i + 1]);
            slot.m_pfnRoutine = nullptr;
        }
    }
    RoutineMethod& end = s_RoutineTable[kBuiltinCount];
    end.m_txtName = chConstTextA();
    end.m_lpszParameters = nullptr;
    end.m_pfnRoutine = nullptr;
}

// The end marker's link to a further table, or null.
RoutineMethod* linkOf(const RoutineMethod* pMarker) {
    return reinterpret_cast<RoutineMethod*>(const_cast<char*>(pMarker->m_lpszParameters));
}

// The first method at or after p, following end-marker links; null at the end.
RoutineMethod* methodAtOrAfter(RoutineMethod* p) {
    // A bound on the links followed, so a table chained into itself by a
    // caller ends the walk instead of hanging it.
    for (int nLinks = 0; p != nullptr && nLinks < 100000; ++nLinks) {
        if (p->m_pfnRoutine)
            return p;
        p = linkOf(p);
    }
    return nullptr;
}

RoutineMethod* nextMethod(RoutineMethod* p) { return methodAtOrAfter(p + 1); }

// The last entry reached by AppendRoutineTable: an end marker with a null link.
RoutineMethod* s_pCursor = nullptr;

struct routineTableInitialiser {
    routineTableInitialiser() { fillRoutineTable(); }
} s_routineTableInitialiser;

} // namespace

bool AppendRoutineTable(RoutineMethod* pTable) {
    if (pTable == nullptr)
        return false; // nothing was chained, so not reported as appended
    // Refuse a table already in the chain: linking it again would make a loop.
    for (RoutineMethod* p = methodAtOrAfter(s_RoutineTable); p; p = nextMethod(p))
        if (p == pTable)
            return false;
    RoutineMethod* p = s_pCursor ? s_pCursor : s_RoutineTable;
    for (int nSteps = 0; nSteps < 1000000; ++nSteps) {
        if (p == pTable)
            return false;
        if (p->m_pfnRoutine) {
            ++p;
        } else if (linkOf(p) != nullptr) {
            p = linkOf(p);
        } else {
            p->m_lpszParameters = reinterpret_cast<const char*>(pTable);
            s_pCursor = p;
            return true;
        }
    }
    return false;
}

textRoutine FindMethByName(chConstTextA& name) {
    for (RoutineMethod* p = methodAtOrAfter(s_RoutineTable); p; p = nextMethod(p))
        if (p->m_txtName == name)
            return p->m_pfnRoutine;
    return nullptr;
}

chStringA call_text_method(const char* lpszText) {
    if (textEMPTY(lpszText))
        return chStringA();
    const char* p = lpszText;
    return parse_text_method(p);
}

chStringA parse_text_method(const char*& lpszText) {
    chStringA result;
    if (lpszText == nullptr)
        return result;
    const char* p = lpszText;
    for (;;) {
        chConstTextA name;
        const char* pAfter = PeekMethodName(p, name);
        if (pAfter == nullptr)
            break;
        result.AppendTextFrom(p, static_cast<int>(name.m_lpszText - p));
        p = pAfter;
        lpszText = p;
        textRoutine pfn = nullptr;
        if (*chSkipWhiteSpace(p) == '(' && (pfn = FindMethByName(name)) != nullptr) {
            jsParameter params(p);
            lpszText = p;
            result += pfn(params);
        } else {
            result.AppendTextFrom(name.m_lpszText, name.m_nLength);
        }
    }
    result += p;
    return result;
}

chStringA dump_all_text_method() {
    chStringA result;
    int nNumber = 0;
    for (RoutineMethod* p = methodAtOrAfter(s_RoutineTable); p; p = nextMethod(p)) {
        result << fmtString("%.4d ", ++nNumber);
        result.AppendTextFrom(p->m_txtName.m_lpszText, p->m_txtName.m_nLength);
        result << "(" << (p->m_lpszParameters ? p->m_lpszParameters : "") << ")\n";
    }
    return result;
}

// ===========================================================================
// The file, configuration and message methods. Each checks its parameter
// count first and, when it is wrong, returns the empty text without
// reading a parameter. Paths are phone paths.

using KIV_FileHelper::chFileStdio;
using KIV_FileHelper::xmlBaseNode;
using KIV_FileHelper::xmlElement;
using KIV_FileHelper::xmlFile;

// The report's text is the condition as written, so every handler names its
// list objParams ("objParams.GetSize() == 3").
#define METHOD_COUNT_CHECK(cond) kivErrorMessage(!!(cond), "callMethod", __LINE__, #cond)

namespace {

// nBytes of the file methods: -1 stands for 4096.
int byteCount(const chStringA& sBytes) {
    int n = txtToi(static_cast<const char*>(sBytes));
    return n == -1 ? 4096 : n;
}

// ---------------------------------------------------------------------------
// File text

chStringA methodFileReadText(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 3))
        return chStringA();
    chFileStdio file;
    if (!file.Open(objParams[0], chFileStdio::modeRead))
        return chStringA();
    // A negative offset cannot be sought; reading from the start instead
    // would hand back the wrong bytes.
    if (!file.Seek(txtToi(static_cast<const char*>(objParams[1])), chFileStdio::seekBegin))
        return chStringA();
    textTrigger trigger;
    return trigger.ReadText(file, byteCount(objParams[2]));
}

chStringA methodFileFindText(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 3))
        return chStringA();
    chFileStdio file;
    if (!file.Open(objParams[0], chFileStdio::modeRead))
        return chStringA();
    const chStringA& sKey = objParams[1];
    int nBytes = byteCount(objParams[2]);
    textTrigger trigger;
    for (;;) {
        if (trigger.ReadBytes(file, 4096) < 1)
            return chStringA();
        if (trigger.TriggerText(sKey, sKey.GetLength()))
            break;
    }
    return trigger.ReadText(file, nBytes);
}

// ---------------------------------------------------------------------------
// XML attributes

// A component that is a decimal number in canonical form ("0", "12", "-1")
// selects an element child by index; anything else ("01", "+1", "1a")
// names one.
bool isIndexComponent(const chStringA& sComponent, int& nIndex) {
    nIndex = chAtoi(static_cast<const char*>(sComponent), 10);
    return toString(nIndex) == sComponent;
}

// The element reached from the document node along parameters iFirst to
// iLast (inclusive); null when a step finds nothing or no element is named.
xmlElement* walkElementPath(xmlFile& doc, jsParameter& objParams, int iFirst, int iLast) {
    xmlBaseNode* pNode = &doc;
    if (iFirst > iLast)
        return nullptr;
    for (int i = iFirst; i <= iLast && pNode; ++i) {
        int nIndex = 0;
        if (isIndexComponent(objParams[i], nIndex))
            pNode = pNode->GetChildElement(nIndex); // null for a negative index
        else
            pNode = pNode->FindChildElement(objParams[i]);
    }
    return pNode ? pNode->AsElement() : nullptr;
}

// The child of pParent whose attribute lpszName has the value lpszValue.
xmlElement* childByAttribute(xmlElement* pParent, const char* lpszName, const char* lpszValue) {
    if (pParent == nullptr || pParent->GetFirstChild() == nullptr)
        return nullptr;
    return KIV_FileHelper::xmlFindElementByAttribute(pParent->GetFirstChild(), lpszName, lpszValue);
}

chStringA attributeOf(xmlElement* pElement, const char* lpszName) {
    const chStringA* pValue = pElement ? pElement->FindAttributeValue(lpszName) : nullptr;
    return pValue ? *pValue : chStringA();
}

chStringA methodXmlGetAttribute(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() >= 3))
        return chStringA();
    int nCount = objParams.GetSize();
    xmlFile doc(objParams[0]);
    return attributeOf(walkElementPath(doc, objParams, 1, nCount - 2), objParams[nCount - 1]);
}

chStringA methodXmlGetAttribute2(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() >= 5))
        return chStringA();
    int nCount = objParams.GetSize();
    xmlFile doc(objParams[0]);
    xmlElement* pParent = walkElementPath(doc, objParams, 1, nCount - 4);
    xmlElement* pChild = childByAttribute(pParent, objParams[nCount - 3], objParams[nCount - 2]);
    return attributeOf(pChild, objParams[nCount - 1]);
}

chStringA methodXmlSetAttribute(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() >= 4))
        return chStringA();
    int nCount = objParams.GetSize();
    xmlFile doc(objParams[0]);
    xmlElement* pElement = walkElementPath(doc, objParams, 1, nCount - 3);
    if (pElement) {
        pElement->GetAttributeValue(objParams[nCount - 2]) = objParams[nCount - 1];
        doc.SaveToFile(nullptr);
    }
    return chStringA();
}

chStringA methodXmlSetAttribute2(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() >= 6))
        return chStringA();
    int nCount = objParams.GetSize();
    xmlFile doc(objParams[0]);
    xmlElement* pParent = walkElementPath(doc, objParams, 1, nCount - 5);
    xmlElement* pChild = childByAttribute(pParent, objParams[nCount - 4], objParams[nCount - 3]);
    if (pChild) {
        pChild->GetAttributeValue(objParams[nCount - 2]) = objParams[nCount - 1];
        doc.SaveToFile(nullptr);
    }
    return chStringA();
}

// ---------------------------------------------------------------------------
// INI files and the registry

chStringA methodIniGetString(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 4))
        return chStringA();
    KIV_FileHelper::iniFile ini(objParams[0]);
    return ini.GetTextValue(objParams[1], objParams[2], objParams[3]);
}

chStringA methodIniSetString(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 4))
        return chStringA();
    KIV_FileHelper::iniFile ini(objParams[0]);
    int r = ini.SetTextValue(objParams[1], objParams[2], objParams[3]);
    // A value that never reached the file is not stored.
    if (r != 0 && !ini.SaveToFile(nullptr))
        r = 0;
    return toString(r);
}

chStringA methodRegGetString(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 4))
        return chStringA();
    return kivGetRegistryString(objParams[0], objParams[1], objParams[2], objParams[3]);
}

chStringA methodRegSetString(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 4))
        return chStringA();
    return toString(kivSetRegistryString(objParams[0], objParams[1], objParams[2], objParams[3]));
}

// ---------------------------------------------------------------------------
// Messages to other programs

UINT numberParam(const chStringA& s) { return static_cast<UINT>(txtToi(static_cast<const char*>(s))); }

chStringA methodMsgPostMessage(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 4))
        return chStringA();
    int nThread = msgGetThreadByName(objParams[0]);
    msgPostMsgToThread(nThread, numberParam(objParams[1]), numberParam(objParams[2]), numberParam(objParams[3]));
    return chStringA();
}

chStringA methodMsgSendMessage(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 4))
        return chStringA();
    int r = -1;
    int nThread = msgGetThreadByName(objParams[0]);
    if (nThread != 0)
        r = msgSendMsgToThread(nThread, numberParam(objParams[1]), numberParam(objParams[2]),
                               numberParam(objParams[3]));
    return toString(r);
}

chStringA methodMsgBroadcastPostMessage(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 3))
        return chStringA();
    msgBroadpostThreadMsg(numberParam(objParams[0]), numberParam(objParams[1]), numberParam(objParams[2]));
    return chStringA();
}

chStringA methodMsgPostMessageEx(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 5))
        return chStringA();
    int r = 0;
    int nThread = msgGetThreadByName(objParams[0]);
    const chStringA& sExtra = objParams[4];
    if (nThread != 0) // the text travels with its NUL
        r = msgPostMsgToThreadEx(nThread, numberParam(objParams[1]), numberParam(objParams[2]),
                                 numberParam(objParams[3]), sExtra.GetLength() + 1,
                                 static_cast<const char*>(sExtra));
    return toString(r);
}

chStringA methodMsgSendMessageEx(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 5))
        return chStringA();
    int r = -1;
    int nThread = msgGetThreadByName(objParams[0]);
    const chStringA& sExtra = objParams[4];
    if (nThread != 0)
        r = msgSendMsgToThreadEx(nThread, numberParam(objParams[1]), numberParam(objParams[2]),
                                 numberParam(objParams[3]), sExtra.GetLength() + 1,
                                 static_cast<const char*>(sExtra));
    return toString(r);
}

// ---------------------------------------------------------------------------
// sscanf and fscanf. The format comes from a script, so it is checked before
// the C library sees it. Accepted: ordinary characters, white space, "%%",
// conversions suppressed with '*' (any width and length modifier, not %n),
// and exactly one storing conversion, which must store text into the
// buffer: %s, %[...] or %c, with an optional width and no length modifier,
// 'm' flag or "n$" position. Its width is bounded to 1023 (and %s or %[
// without one get 1023), so the 1024-byte buffer cannot overflow. Anything
// else (%n, %d, two storing conversions, none) is refused.

const int SCAN_BUFFER = 1024;

// The conversion at p (just after '%'), scanned up to its last character:
// sets bStores, the width (-1 when absent) and the spans around the width.
// False when it is not a conversion the methods accept.
bool scanConversion(const char*& p, chStringA& sOut, bool& bStores) {
    bool bSuppressed = false;
    if (*p == '*') {
        bSuppressed = true;
        ++p;
    }
    const char* pWidth = p;
    long long nWidth = -1;
    while (*p >= '0' && *p <= '9') {
        nWidth = (nWidth < 0 ? 0 : nWidth) * 10 + (*p - '0');
        if (nWidth > 100000)
            nWidth = 100000;
        ++p;
    }
    if (*p == '$')
        return false; // positional arguments name arguments we do not pass
    const char* pAfterWidth = p;
    bool bModifier = false;
    while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 't' ||
           *p == 'm') {
        if (*p == 'm')
            return false; // allocates, and stores a pointer
        bModifier = true;
        ++p;
    }
    char c = *p;
    if (c == 0 || c == 'n')
        return false;
    if (c == '[') {
        ++p;
        if (*p == '^')
            ++p;
        if (*p == ']')
            ++p;
        while (*p && *p != ']')
            ++p;
        if (*p == 0)
            return false;
    } else if (!strchr("diouxXaAeEfFgGscp", c)) {
        return false;
    }
    const char* pEnd = p + 1;
    if (bSuppressed) {
        bStores = false;
        sOut.AppendTextFrom(pWidth - 2, static_cast<int>(pEnd - (pWidth - 2)));
        p = pEnd;
        return true;
    }
    if (bModifier || !(c == 's' || c == 'c' || c == '[') || nWidth == 0)
        return false;
    bStores = true;
    if (nWidth < 0)
        nWidth = c == 'c' ? 1 : SCAN_BUFFER - 1;
    if (nWidth > SCAN_BUFFER - 1)
        nWidth = SCAN_BUFFER - 1;
    sOut << "%" << toString(static_cast<int>(nWidth));
    sOut.AppendTextFrom(pAfterWidth, static_cast<int>(pEnd - pAfterWidth));
    p = pEnd;
    return true;
}

// The format with its one storing conversion bounded; false to refuse it.
bool boundScanFormat(const char* lpszFormat, chStringA& sOut) {
    sOut.Clear();
    int nStoring = 0;
    const char* p = lpszFormat;
    while (*p) {
        if (*p != '%') {
            const char* pRun = p;
            while (*p && *p != '%')
                ++p;
            sOut.AppendTextFrom(pRun, static_cast<int>(p - pRun));
            continue;
        }
        ++p;
        if (*p == '%') {
            sOut << "%%";
            ++p;
            continue;
        }
        bool bStores = false;
        if (!scanConversion(p, sOut, bStores))
            return false;
        if (bStores && ++nStoring > 1)
            return false;
    }
    return nStoring == 1;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

chStringA methodSscanf(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 2))
        return chStringA();
    chStringA sFormat;
    if (!boundScanFormat(objParams[1], sFormat))
        return chStringA();
    char szBuffer[SCAN_BUFFER] = {}; // zeroed: %c stores no NUL
    if (sscanf(objParams[0], sFormat, szBuffer) != 1)
        return chStringA();
    return chStringA(szBuffer);
}

chStringA methodFscanf(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 2))
        return chStringA();
    chStringA sFormat;
    if (!boundScanFormat(objParams[1], sFormat))
        return chStringA();
    // The C library's fscanf over a stream whose bytes come from the
    // runtime's file class: the scan reads exactly what a stream would.
    KIV_FileHelper::chFileStdio file;
    if (!file.Open(objParams[0], KIV_FileHelper::chFileStdio::modeRead))
        return chStringA();
    cookie_io_functions_t io = {};
    io.read = [](void* pCookie, char* pBuffer, size_t nBytes) -> ssize_t {
        int nWant = nBytes > (1u << 30) ? (1 << 30) : static_cast<int>(nBytes);
        return static_cast<KIV_FileHelper::chFileStdio*>(pCookie)->Read(pBuffer, 1, nWant);
    };
    FILE* pStream = fopencookie(&file, "r", io);
    if (pStream == nullptr)
        return chStringA();
    char szBuffer[SCAN_BUFFER] = {};
    if (fscanf(pStream, sFormat, szBuffer) != 1)
        szBuffer[0] = 0;
    fclose(pStream);
    return chStringA(szBuffer);
}

#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// C-library services

chStringA methodMkfifo(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 1))
        return chStringA();
    char szHost[4096];
    if (kivHostPathBuf(objParams[0], szHost, sizeof(szHost)))
        ::mkfifo(szHost, 0777);
    return chStringA();
}

chStringA methodSleep(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 1))
        return chStringA();
    long long nMs = static_cast<long long>(txtToi(static_cast<const char*>(objParams[0]))) * 1000;
    if (nMs > INT32_MAX)
        nMs = INT32_MAX;
    if (nMs > 0)
        kivSleep(static_cast<int>(nMs));
    return chStringA();
}

chStringA methodSystem(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 1))
        return chStringA();
    // Running the script's command through the shell is this method's job;
    // the child inherits PHONEBASE_ROOT.
    fflush(nullptr); // what we printed comes before what the command prints
    int nStatus = ::system(objParams[0]);
    (void)nStatus;
    return chStringA();
}

chStringA methodFindFiles(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 3))
        return chStringA();
    KIV_ListHelper::chObjList_dynamic<chStringA, 16> list;
    chStringA sResult;
    if (kivFindFile(objParams[0], objParams[1], list, txtToi(static_cast<const char*>(objParams[2]))) != 0)
        for (auto it = list.begin(); it != list.end(); ++it)
            sResult << *it << "\n";
    return sResult;
}

// ---------------------------------------------------------------------------
// Named shared texts, under the global named-object lock

chStringA methodReadShareText(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 1))
        return chStringA();
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    chGlobalLock lock;
    chStringA sText;
    int nSize = 0;
    const char* pObject = static_cast<const char*>(manager.FindNamedObject(objParams[0], &nSize));
    // An object that another program filled to the end has no NUL.
    if (pObject && nSize > 0)
        sText.CopyTextFrom(pObject, static_cast<int>(strnlen(pObject, static_cast<size_t>(nSize))));
    return sText;
}

chStringA methodWriteShareText(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 3))
        return chStringA();
    int nMax = chAtoi(static_cast<const char*>(objParams[2]), 10);
    const chStringA& sValue = objParams[1];
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    chGlobalLock lock;
    // An object that exists keeps its size: the copy is bounded by the
    // smaller of that size and nMax, so it stays within the object.
    int nSize = 0;
    char* pObject = static_cast<char*>(manager.FindNamedObject(objParams[0], &nSize));
    if (pObject == nullptr) {
        pObject = static_cast<char*>(manager.GetNamedObject(objParams[0], nMax));
        nSize = nMax;
    } else if (nMax < nSize) {
        nSize = nMax;
    }
    if (pObject && nSize > 0) {
        int nCopy = sValue.GetLength() < nSize - 1 ? sValue.GetLength() : nSize - 1;
        memcpy(pObject, static_cast<const char*>(sValue), static_cast<size_t>(nCopy));
        memset(pObject + nCopy, 0, static_cast<size_t>(nSize - nCopy));
    }
    return chStringA();
}

} // namespace
