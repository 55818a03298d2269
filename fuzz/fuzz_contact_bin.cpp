// Binary contacts files from arbitrary bytes: the import never crashes or
// allocates beyond the file, keeps the directory consistent, and whatever
// loads is written out and read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "contact.h"
#include "fuzzContacts.h"
#include "fuzzSupport.h"

using namespace fuzzSupport;


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phoneRoot("fuzz_contact_bin");
    writeInput("/in.bin", data, size);

    contactManager dir;
    bool bLoaded = dir.ImportContactData_bin("/in.bin");
    checkConsistent(dir);
    if (bLoaded) {
        if (!dir.ExportContactData_bin("/out.bin"))
            abort();
        contactManager again;
        if (!again.ImportContactData_bin("/out.bin") || describe(again) != describe(dir))
            abort();
    }
    return 0;
}
