// vCard files from arbitrary bytes, converted through the real GB2312 code
// page: the import never crashes or hangs, keeps the directory consistent,
// and the directory it builds can be exported and read again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "contact.h"

namespace {

void quiet(void*, const kivTraceRecord&) {}

void checkConsistent(contactManager& dir) {
    int nMembers = 0;
    for (auto g = dir.groupList::begin(); g != dir.groupList::end(); ++g)
        for (auto m = g->begin(); m != g->end(); ++m) {
            ++nMembers;
            if ((*m)->m_pKeeperGroup != &*g || dir.contactList::find_value_pointer(*m) == dir.contactList::end())
                abort();
            if ((*m)->sLocalRename.IsEmpty() || (*m)->sLocalRename.GetLength() > 3 * 1023)
                abort();
        }
    if (nMembers != dir.contactList::size())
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

// A private phone root holding the code page.
const std::string& fuzzRoot() {
    static std::string s_root = [] {
        char tmpl[] = "/tmp/fuzz_vcard.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        std::string root = tmpl;
        mkdir((root + "/phone").c_str(), 0700);
        mkdir((root + "/phone/resource").c_str(), 0700);
        copyFile(std::string(PHONEBASE_RESOURCE_BUILD_DIR) + "/GB2312.be.codepage",
                 root + "/phone/resource/GB2312.be.codepage");
        setenv("PHONEBASE_ROOT", tmpl, 1);
        kivSetTraceSink(quiet, nullptr);
        atexit([] { // the root's system-wide block and folder
            kivShareRemoveBlock();
            std::filesystem::remove_all(fuzzRoot());
        });
        return root;
    }();
    return s_root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string file = fuzzRoot() + "/in.vcf";
    FILE* f = fopen(file.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);

    contactManager dir;
    if (!dir.ImportVCardFile("/in.vcf") || !g_bGB2312Loaded)
        abort();
    checkConsistent(dir);
    // A second import of the same file changes no count: it merges by name.
    int nContacts = dir.contactList::size();
    dir.ImportVCardFile("/in.vcf");
    if (dir.contactList::size() != nContacts)
        abort();
    checkConsistent(dir);

    dir.ExportVCardFile("/out.vcf");
    contactManager again;
    if (!again.ImportVCardFile("/out.vcf") || again.contactList::size() > nContacts)
        abort();
    checkConsistent(again);
    return 0;
}
