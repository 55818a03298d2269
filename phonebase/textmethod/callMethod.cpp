// The text-method table, the expansion of texts that hold calls, and the
// listing. The built-in methods are in the *Methods.cpp files of this
// folder and of the subsystems they serve.
//
// Map: the built-in table and its load-time initialiser; walking and
// appending tables; lookup, expansion and the listing.
#include <cstring>

#include "kivText.h"
#include "device/phoneDeviceMethods.h"
#include "rom/romMethods.h"
#include "screen/dotScreenMethods.h"
#include "textMethod.h"
#include "textmethod/builtinMethods.h"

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
