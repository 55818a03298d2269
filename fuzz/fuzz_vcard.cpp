// vCard files from arbitrary bytes, converted through the real GB2312 code
// page: the import never crashes or hangs, keeps the directory consistent,
// and the directory it builds can be exported and read again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "contact.h"
#include "fuzzContacts.h"
#include "fuzzSupport.h"

using namespace fuzzSupport;

namespace {

// Consistent, and every contact has a name within the length it may hold.
void checkDirectory(contactManager& dir) {
    checkConsistent(dir);
    for (auto it = dir.contactList::begin(); it != dir.contactList::end(); ++it)
        if (it->sLocalRename.IsEmpty() || it->sLocalRename.GetLength() > 3 * 1023)
            abort();
}

void copyFile(const std::string& from, const std::string& to) {
    FILE* in = fopen(from.c_str(), "rb");
    FILE* out = fopen(to.c_str(), "wb");
    if (!in || !out)
        abort();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        fwrite(buf, 1, n, out);
    fclose(in);
    fclose(out);
}

// The phone root holds the code page.
void addCodePage(const std::string& root) {
    mkdir((root + "/phone").c_str(), 0700);
    mkdir((root + "/phone/resource").c_str(), 0700);
    copyFile(std::string(PHONEBASE_RESOURCE_BUILD_DIR) + "/GB2312.be.codepage",
             root + "/phone/resource/GB2312.be.codepage");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    phoneRoot("fuzz_vcard", addCodePage);
    writeInput("/in.vcf", data, size);

    contactManager dir;
    if (!dir.ImportVCardFile("/in.vcf") || !g_bGB2312Loaded)
        abort();
    checkDirectory(dir);
    // A second import of the same file changes no count: it merges by name.
    int nContacts = dir.contactList::size();
    dir.ImportVCardFile("/in.vcf");
    if (dir.contactList::size() != nContacts)
        abort();
    checkDirectory(dir);

    dir.ExportVCardFile("/out.vcf");
    contactManager again;
    if (!again.ImportVCardFile("/out.vcf") || again.contactList::size() > nContacts)
        abort();
    checkDirectory(again);
    return 0;
}
