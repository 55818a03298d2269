// Named shared texts, read and written under the global named-object lock.
#include <cstring>

#include "kivShare.h"
#include "kivText.h"
#include "textmethod/builtinMethods.h"
#include "textmethod/methodCheck.h"

using namespace KIV_StringHelper;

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
