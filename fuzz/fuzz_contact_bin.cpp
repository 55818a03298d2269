// Binary contacts files from arbitrary bytes: the import never crashes or
// allocates beyond the file, keeps the directory consistent, and whatever
// loads is written out and read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "contact.h"

namespace {

void quiet(void*, const kivTraceRecord&) {}

// Every contact in exactly one group, pointing back at it.
void checkConsistent(contactManager& dir) {
    int nMembers = 0;
    for (auto g = dir.groupList::begin(); g != dir.groupList::end(); ++g)
        for (auto m = g->begin(); m != g->end(); ++m) {
            ++nMembers;
            if ((*m)->m_pKeeperGroup != &*g || dir.contactList::find_value_pointer(*m) == dir.contactList::end())
                abort();
        }
    if (nMembers != dir.contactList::size())
        abort();
}

std::string describe(contactManager& dir) {
    std::string s;
    for (auto g = dir.groupList::begin(); g != dir.groupList::end(); ++g) {
        s += std::string(g->sGroupName) + "\x01" + std::string(g->sGroupRing) + "\x01" + std::to_string(g->bCustomGroup);
        for (auto m = g->begin(); m != g->end(); ++m)
            s += "\x02" + std::string((*m)->sLocalRename) + "\x01" + std::string((*m)->sE_mail);
        s += "\x03";
    }
    return s;
}

// A private phone root, so the named mutex and files stay out of the way.
const std::string& fuzzRoot() {
    static std::string s_root = [] {
        char tmpl[] = "/tmp/fuzz_contact_bin.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        setenv("PHONEBASE_ROOT", tmpl, 1);
        kivSetTraceSink(quiet, nullptr);
        atexit([] { // the root's system-wide block and folder
            kivShareRemoveBlock();
            std::filesystem::remove_all(fuzzRoot());
        });
        return std::string(tmpl);
    }();
    return s_root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string file = fuzzRoot() + "/in.bin";
    FILE* f = fopen(file.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);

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
