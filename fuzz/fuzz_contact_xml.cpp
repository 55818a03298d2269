// XML contacts files from arbitrary bytes: the import never crashes, keeps
// the directory consistent, and whatever loads is written out and read
// back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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
        }
    if (nMembers != dir.contactList::size())
        abort();
}

std::string describe(contactManager& dir) {
    std::string s;
    for (auto g = dir.groupList::begin(); g != dir.groupList::end(); ++g) {
        s += std::string(g->sGroupName) + "\x01" + std::string(g->sGroupRing) + "\x01" + std::to_string(g->bCustomGroup);
        for (auto m = g->begin(); m != g->end(); ++m)
            s += "\x02" + std::string((*m)->sLocalRename) + "\x01" + std::string((*m)->sSIPName) + "\x01" +
                 std::string((*m)->sE_mail);
        s += "\x03";
    }
    return s;
}

const std::string& fuzzRoot() {
    static std::string s_root = [] {
        char tmpl[] = "/tmp/fuzz_contact_xml.XXXXXX";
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
    std::string file = fuzzRoot() + "/in.xml";
    FILE* f = fopen(file.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);

    contactManager dir;
    bool bLoaded = dir.ImportContactData_xml("/in.xml");
    checkConsistent(dir);
    if (bLoaded) {
        // The export may refuse names the file cannot hold; then the old
        // file stays and there is nothing to compare.
        remove((fuzzRoot() + "/out.xml").c_str());
        dir.ExportContactData_xml("/out.xml");
        contactManager again;
        if (again.ImportContactData_xml("/out.xml") && describe(again) != describe(dir))
            abort();
        checkConsistent(again);
    }
    return 0;
}
