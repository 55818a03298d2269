// The text-method table and the expansion of texts that hold calls.
//
// Map: the built-in table and its load-time initialiser; walking and
// appending tables; lookup, expansion and the listing.
#include "kivText.h"
#include "textMethod.h"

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

const builtinMethod s_aBuiltins[39] = {
    {"fileReadText", "LPCSTR lpszFile, int nOffset, int nBytes", nullptr},
    {"fileFindText", "LPCSTR lpszFile, LPCSTR lpszKeyText, int nBytes", nullptr},
    {"xmlGetAttribute", "LPCSTR lpszFile, LPCSTR lpszElement, ..., LPCSTR lpszAttrName", nullptr},
    {"xmlGetAttribute2", "LPCSTR lpszFile, LPCSTR lpszElement, ..., LPCSTR lpszAttrName, LPCSTR lpszAttrValue, LPCSTR lpszAttrName2", nullptr},
    {"xmlSetAttribute", "LPCSTR lpszFile, LPCSTR lpszElement, ..., LPCSTR lpszAttrName, LPCSTR lpszAttrValue", nullptr},
    {"xmlSetAttribute2", "LPCSTR lpszFile, LPCSTR lpszElement, ..., LPCSTR lpszAttrName, LPCSTR lpszAttrValue, LPCSTR lpszAttrName2, LPCSTR lpszAttrValue2", nullptr},
    {"iniGetString", "LPCSTR lpszFile, LPCSTR lpszSection, LPCSTR lpszKey, LPCSTR lpszDefaultValue", nullptr},
    {"iniSetString", "LPCSTR lpszFile, LPCSTR lpszSection, LPCSTR lpszKey, LPCSTR lpszValue", nullptr},
    {"regGetString", "LPCSTR lpszFile, LPCSTR lpszSection, LPCSTR lpszKey, LPCSTR lpszDefaultValue", nullptr},
    {"regSetString", "LPCSTR lpszFile, LPCSTR lpszSection, LPCSTR lpszKey, LPCSTR lpszValue", nullptr},
    {"msgPostMessage", "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam", nullptr},
    {"msgSendMessage", "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam", nullptr},
    {"msgBroadcastPostMessage", "UINT uMessage, WPARAM wParam, LPARAM lParam", nullptr},
    {"msgPostMessageEx", "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam, LPCSTR lpszExtraText", nullptr},
    {"msgSendMessageEx", "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam, LPCSTR lpszExtraText", nullptr},
    {"getKeyboardDevice", "", nullptr},
    {"devGetDeviceVersion", "", nullptr},
    {"devGetDeviceType", "", nullptr},
    {"devGetDeviceName", "", nullptr},
    {"devGetDeviceAttribute", "LPCSTR lpszAttributeName", nullptr},
    {"netGetWanIP", "", nullptr},
    {"netGetMACText", "ACHAR cSplit", nullptr},
    {"netSetMACText", "LPCSTR lpszMacText", nullptr},
    {"netGetHostByName", "LPCSTR lpszHostName", nullptr},
    {"sscanf", "LPCSTR lpszText, LPCSTR fmt", nullptr},
    {"fscanf", "LPCSTR lpszFileName, LPCSTR fmt", nullptr},
    {"mkfifo", "LPCSTR lpszFileName", nullptr},
    {"sleep", "int nSeconds", nullptr},
    {"system", "LPCSTR lpszCommand", nullptr},
    {"findFiles", "LPCSTR lpszBaseFolder, LPCSTR lpszFilter, BOOL bRecusion", nullptr},
    {"drawPixelFile", "LPCSTR lpszFileName, int x, int y", nullptr},
    {"drawProgress", "int x, int y, int w, int h", nullptr},
    {"drawText", "int x, int y, LPCSTR lpszText", nullptr},
    {"drawRect", "int x, int y, int w, int h, int r, int g, int b", nullptr},
    {"readKeyClick", "int nTimeout", nullptr},
    {"readShareText", "LPCSTR lpszObjectname", nullptr},
    {"writeShareText", "LPCSTR lpszObjectname, LPCSTR lpszValue, int nMaxLength", nullptr},
    {"getROMServer", "", nullptr},
    {"installROMFile", "LPCSTR kpszURL, BOOL bForce", nullptr},
};

void fillRoutineTable() {
    for (int i = 0; i < 39; ++i) {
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
    s_RoutineTable[39].m_txtName = chConstTextA();
    s_RoutineTable[39].m_lpszParameters = nullptr;
    s_RoutineTable[39].m_pfnRoutine = nullptr;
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
        return false;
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
