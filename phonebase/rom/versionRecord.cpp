// Version records and the version file.
//
// The version file is replaced whole after every installed module, so a
// power cut between modules leaves the file of the last module done or of
// the one before it: the rename of a flushed temporary is the only step
// that changes it, and the folder is flushed after the rename.
#include <cstring>
#include <set>
#include <string>

#include "kivFile.h"
#include "kivXml.h"
#include "versionRecord.h"
#include "rom/versionRecordInternal.h"

using namespace KIV_FileHelper;

versionModule* versionDevice::FindModule(const char* lpszName) {
    if (lpszName == NULL)
        return NULL;
    for (iterator it = begin(); it != end(); ++it)
        if (strcmp(it->sName, lpszName) == 0)
            return &*it;
    return NULL;
}

bool versionRecordInternal::BuildDocument(const versionDevice& device, xmlFile& doc) {
    xmlElement* pRom = doc.AddChildElement("rom");
    if (pRom == NULL)
        return false;
    pRom->GetAttributeValue("name") = device.sName;
    pRom->GetAttributeValue("OEM") = device.sOEM;
    pRom->GetAttributeValue("version") = device.sVersion;
    for (versionDevice::const_iterator it = device.begin(); it != device.end(); ++it) {
        xmlElement* pModule = pRom->AddChildElement("module");
        if (pModule == NULL)
            return false;
        pModule->GetAttributeValue("name") = it->sName;
        pModule->GetAttributeValue("version") = it->sVersion;
    }
    return true;
}

bool versionDevice::SaveToFile(const char* lpszPath) const {
    xmlFile doc;
    return versionRecordInternal::BuildDocument(*this, doc) && doc.SaveToFile(lpszPath);
}

localVersion::~localVersion() {}

// Copies an attribute that is present.
static void takeAttribute(const xmlElement* pElement, const char* lpszName, chStringA& sOut) {
    const chStringA* pValue = pElement->FindAttributeValue(lpszName);
    if (pValue)
        sOut = *pValue;
}

bool localVersion::LoadFromXMLFile(const char* lpszPath) {
    xmlFile::LoadFromFile(lpszPath); // a failed load leaves the document empty
    xmlElement* pRom = xmlFindElementFromRoot(this, "rom");
    if (pRom == NULL)
        return true;
    takeAttribute(pRom, "name", sName);
    takeAttribute(pRom, "OEM", sOEM);
    takeAttribute(pRom, "version", versionDevice::sVersion);
    kivTrace(2, "Current device=%s::%s version=%s", static_cast<const char*>(sName), static_cast<const char*>(sOEM),
             static_cast<const char*>(versionDevice::sVersion));
    // A name listed twice is one module: its first element counts, as the
    // installer looks a module up by its first record.
    std::set<std::string> names;
    for (xmlElement* pElement = xmlFindElementByName(pRom->GetFirstChild(), "module"); pElement != NULL;
         pElement = xmlFindElementByName(pElement->GetNextSibling(), "module")) {
        const chStringA* pName = pElement->FindAttributeValue("name");
        if (!names.insert(pName != NULL ? std::string(*pName) : std::string()).second)
            continue;
        versionModule* pModule = alloc_insert(end());
        if (pModule == NULL)
            break;
        takeAttribute(pElement, "name", pModule->sName);
        takeAttribute(pElement, "version", pModule->sVersion);
        kivTrace(2, "    moudle=%s ver=%s", static_cast<const char*>(pModule->sName),
                 static_cast<const char*>(pModule->sVersion));
    }
    return true;
}

// The next module element under rom, from pElement on, whose name is
// lpszName, or null.
static xmlElement* findModuleElement(const xmlBaseNode* pFrom, const char* lpszName) {
    for (xmlElement* pElement = xmlFindElementByName(pFrom, "module"); pElement != NULL;
         pElement = xmlFindElementByName(pElement->GetNextSibling(), "module")) {
        const chStringA* pName = pElement->FindAttributeValue("name");
        if (pName != NULL && strcmp(*pName, lpszName) == 0)
            return pElement;
    }
    return NULL;
}

bool localVersion::SaveToXMLFile(const char* lpszPath) {
    xmlElement* pRom = xmlFindElementFromRoot(this, "rom");
    if (pRom == NULL) {
        // A well-formed file of another kind holds nothing of ours; a second
        // root element beside it could never be saved.
        if (GetRootElement() != NULL)
            LoadFromText("<rom/>");
        pRom = GetRootElement() ? GetRootElement() : AddChildElement("rom");
        if (pRom == NULL)
            return false;
    }
    pRom->GetAttributeValue("name") = sName;
    pRom->GetAttributeValue("OEM") = sOEM;
    pRom->GetAttributeValue("version") = versionDevice::sVersion;
    std::set<std::string> saved;
    for (iterator it = begin(); it != end(); ++it) {
        // The first record of a name is the module's (a later one is stale),
        // and every element of that name says its version.
        if (!saved.insert(std::string(it->sName)).second)
            continue;
        // Only a module element stands for a module: another element of
        // the same name (a partition, say) keeps its attributes.
        xmlElement* pModule = findModuleElement(pRom->GetFirstChild(), it->sName);
        if (pModule == NULL) {
            pModule = pRom->AddChildElement("module");
            if (pModule == NULL)
                return false;
            pModule->GetAttributeValue("name") = it->sName;
        }
        for (; pModule != NULL; pModule = findModuleElement(pModule->GetNextSibling(), it->sName))
            pModule->GetAttributeValue("version") = it->sVersion;
    }
    return xmlFile::SaveToFile(lpszPath);
}
