// The C-library services: mkfifo, sleep, system and findFiles.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kivFile.h"
#include "kivMessage.h"
#include "kivProcess.h"
#include "kivText.h"
#include "textmethod/builtinMethods.h"
#include "textmethod/methodCheck.h"

using namespace KIV_StringHelper;

// ---------------------------------------------------------------------------
// C-library services

chStringA methodMkfifo(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 1))
        return chStringA();
    kivMakeFifo(objParams[0], 0777);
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
    kivRunShell(objParams[0]);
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
