// XML contacts files from arbitrary bytes: the import never crashes, keeps
// the directory consistent, gives what the runtime's document gives (the
// import reads plain files without one), and whatever loads is written out
// and read back; from the first reload on, saving and loading change
// nothing (the first save writes what XML cannot carry as U+FFFD).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "contact.h"
#include "fuzzContacts.h"
#include "fuzzSupport.h"

using namespace fuzzSupport;


namespace {

// Every field of every group and member, in order.
std::string describeAll(contactManager& dir) {
    std::string s;
    for (auto g = dir.groupList::begin(); g != dir.groupList::end(); ++g) {
        s += std::string(g->sGroupName) + "\x01" + std::string(g->sGroupRing) + "\x01" + std::to_string(g->bCustomGroup);
        for (auto m = g->begin(); m != g->end(); ++m) {
            const contactItem& c = **m;
            for (const chStringA* p : {&c.sLocalRename, &c.sSIPName, &c.sDisplayName, &c.sServerName, &c.sOfficeNumber,
                                       &c.sMobilNumber, &c.sPrivateNumber, &c.sOtherNumber, &c.sRingFile, &c.sImagePath,
                                       &c.sE_mail})
                s += "\x02" + std::string(*p, static_cast<size_t>(p->GetLength()));
        }
        s += "\x03";
    }
    return s;
}

// The import as the document reads it, through the interface's steps.
bool importThroughDocument(contactManager& dir, const char* lpszPath) {
    KIV_FileHelper::xmlFile doc;
    if (!doc.LoadFromFile(lpszPath))
        return false;
    KIV_FileHelper::xmlElement* pContactData = doc.FindChildElement("contactData");
    if (pContactData == nullptr)
        return false;
    dir.ClearData();
    for (KIV_FileHelper::xmlElement* g = pContactData->FindChildElement("group"); g != nullptr;
         g = g->GetNextSiblingElement())
        if (dir.LoadXMLGroup(g) == nullptr)
            break;
    return true;
}

void addOld(contactManager& dir) {
    contactGroup g;
    g.sGroupName = "old";
    contactItem c;
    c.sLocalRename = "keep";
    c.m_pKeeperGroup = dir.AllocGroup(&g);
    dir.AllocContact(&c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phoneRoot("fuzz_contact_xml");
    writeInput("/in.xml", data, size);

    contactManager dir, expected;
    addOld(dir);
    addOld(expected);
    bool bLoaded = dir.ImportContactData_xml("/in.xml");
    checkConsistent(dir);
    if (importThroughDocument(expected, "/in.xml") != bLoaded || describeAll(expected) != describeAll(dir))
        abort();
    if (bLoaded) {
        // The export may refuse names the file cannot hold; then the old
        // file stays and there is nothing to compare.
        remove(hostPath("/out.xml").c_str());
        dir.ExportContactData_xml("/out.xml");
        contactManager again;
        if (again.ImportContactData_xml("/out.xml")) {
            checkConsistent(again);
            remove(hostPath("/out2.xml").c_str());
            again.ExportContactData_xml("/out2.xml");
            contactManager third;
            if (!third.ImportContactData_xml("/out2.xml") || describe(third) != describe(again))
                abort();
        }
    }
    return 0;
}
