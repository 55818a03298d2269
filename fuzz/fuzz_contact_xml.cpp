// XML contacts files from arbitrary bytes: the import never crashes, keeps
// the directory consistent, and whatever loads is written out and read
// back; from the first reload on, saving and loading change nothing (the
// first save writes what XML cannot carry as U+FFFD).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "contact.h"
#include "fuzzContacts.h"
#include "fuzzSupport.h"

using namespace fuzzSupport;


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phoneRoot("fuzz_contact_xml");
    writeInput("/in.xml", data, size);

    contactManager dir;
    bool bLoaded = dir.ImportContactData_xml("/in.xml");
    checkConsistent(dir);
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
