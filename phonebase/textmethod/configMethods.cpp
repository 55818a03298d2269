// The configuration methods: XML attributes, INI values and the registry.
// Paths are phone paths.
#include "kivFile.h"
#include "kivIni.h"
#include "kivText.h"
#include "kivXml.h"
#include "textmethod/builtinMethods.h"
#include "textmethod/methodCheck.h"

using namespace KIV_StringHelper;
using KIV_FileHelper::xmlBaseNode;
using KIV_FileHelper::xmlElement;
using KIV_FileHelper::xmlFile;

// ---------------------------------------------------------------------------
// XML attributes

namespace {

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

} // namespace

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
