// The contact directory's files with 10,000 contacts in 50 groups, against
// pugixml alone parsing the same XML file, measured first in the same run.
// "x_pugixml" is each benchmark's time over the peer's; "peak_per_byte" the
// most heap held during one operation over the size of its file.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include <pugixml.hpp>

#include "contact.h"

// ---------------------------------------------------------------------------
// Heap accounting: the executable's malloc family wraps glibc's, so the
// libraries' blocks are counted too. Left out under a sanitizer, which owns
// malloc itself.
#if defined(__SANITIZE_ADDRESS__)
#define BENCH_COUNT_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_COUNT_HEAP 0
#endif
#endif
#ifndef BENCH_COUNT_HEAP
#define BENCH_COUNT_HEAP 1
#endif

namespace {
std::atomic<long long> s_heapNow{0};
std::atomic<long long> s_heapPeak{0};

void heapAdd(void* p) {
    if (p == nullptr)
        return;
    long long now = s_heapNow += static_cast<long long>(malloc_usable_size(p));
    long long peak = s_heapPeak.load();
    while (now > peak && !s_heapPeak.compare_exchange_weak(peak, now)) {
    }
}
void heapSub(void* p) {
    if (p != nullptr)
        s_heapNow -= static_cast<long long>(malloc_usable_size(p));
}
} // namespace

#if BENCH_COUNT_HEAP
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    heapAdd(p);
    return p;
}
void* calloc(size_t n, size_t m) {
    void* p = __libc_calloc(n, m);
    heapAdd(p);
    return p;
}
void* realloc(void* old, size_t n) {
    heapSub(old);
    void* p = __libc_realloc(old, n);
    heapAdd(p != nullptr ? p : (n == 0 ? nullptr : old));
    return p;
}
void* memalign(size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    heapAdd(p);
    return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** pp, size_t a, size_t n) {
    void* p = memalign(a, n);
    if (p == nullptr)
        return 12; // ENOMEM
    *pp = p;
    return 0;
}
void free(void* p) {
    heapSub(p);
    __libc_free(p);
}
}
#endif

namespace {

using KIV_StringHelper::fmtString;

const int kContacts = 10000;
const int kGroups = 50;

// A private phone root with the code page and the three files, made once.
struct BenchData {
    std::string root;
    contactManager dir;
    long long xmlBytes = 0, binBytes = 0, vcfBytes = 0;
    double pugiNs = 0; // the peer's time, set by the first benchmark

    BenchData() {
        char tmpl[] = "/tmp/pbbench_contacts.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        root = tmpl;
        setenv("PHONEBASE_ROOT", tmpl, 1);
        std::system(("mkdir -p '" + root + "/phone/resource' '" + root + "/data' && cp '" +
                     PHONEBASE_RESOURCE_BUILD_DIR + "/GB2312.be.codepage' '" + root + "/phone/resource/'")
                        .c_str());
        for (int g = 0; g < kGroups; ++g) {
            contactGroup t;
            t.sGroupName = fmtString("group %d", g);
            t.sGroupRing = "/phone/ring/group.wav";
            dir.AllocGroup(&t);
        }
        auto itGroup = dir.groupList::begin();
        for (int i = 0; i < kContacts; ++i, ++itGroup) {
            if (itGroup == dir.groupList::end())
                itGroup = dir.groupList::begin();
            contactItem c;
            c.sLocalRename = fmtString("\xE5\xBC\xA0%05d", i); // a Chinese character and a number
            c.sSIPName = fmtString("%d", 100000 + i);
            c.sDisplayName = fmtString("Contact %d", i);
            c.sServerName = "pbx.example.com";
            c.sOfficeNumber = fmtString("0105555%04d", i);
            c.sMobilNumber = fmtString("1380000%04d", i);
            c.sPrivateNumber = fmtString("0106666%04d", i);
            c.sOtherNumber = "";
            c.sRingFile = "/phone/ring/default.wav";
            c.sImagePath = "";
            c.sE_mail = fmtString("user%d@example.com", i);
            c.m_pKeeperGroup = &*itGroup;
            dir.AllocContact(&c);
        }
        dir.ExportContactData_xml("/data/c.xml");
        dir.ExportContactData_bin("/data/c.bin");
        dir.ExportVCardFile("/data/c.vcf");
        xmlBytes = fileSize("/data/c.xml");
        binBytes = fileSize("/data/c.bin");
        vcfBytes = fileSize("/data/c.vcf");
    }
    ~BenchData() {
        kivShareRemoveBlock();
        std::system(("rm -rf '" + root + "'").c_str());
    }
    long long fileSize(const char* phonePath) const {
        struct stat st;
        return stat((root + phonePath).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    }
};

BenchData& data() {
    static BenchData s_data;
    return s_data;
}

// Times the loop and records the ratio to the peer and the heap peak of
// one operation over the file's size.
template <class Fn>
void measure(benchmark::State& state, long long fileBytes, Fn fn) {
    BenchData& d = data();
    long long peak = 0;
    double ns = 0;
    for (auto _ : state) {
        long long base = s_heapNow.load();
        s_heapPeak = base;
        auto start = std::chrono::steady_clock::now();
        fn();
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        peak = std::max(peak, s_heapPeak.load() - base);
    }
    ns /= static_cast<double>(state.iterations());
    if (d.pugiNs > 0)
        state.counters["x_pugixml"] = ns / d.pugiNs;
    if (BENCH_COUNT_HEAP && fileBytes > 0)
        state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(fileBytes);
    state.counters["file_bytes"] = static_cast<double>(fileBytes);
}

void BM_PugixmlParse(benchmark::State& state) {
    BenchData& d = data();
    std::string path = d.root + "/data/c.xml";
    long long peak = 0;
    double ns = 0;
    for (auto _ : state) {
        long long base = s_heapNow.load();
        s_heapPeak = base;
        auto start = std::chrono::steady_clock::now();
        {
            pugi::xml_document doc;
            benchmark::DoNotOptimize(doc.load_file(path.c_str()));
        }
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        peak = std::max(peak, s_heapPeak.load() - base);
    }
    d.pugiNs = ns / static_cast<double>(state.iterations());
    if (BENCH_COUNT_HEAP)
        state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(d.xmlBytes);
    state.counters["file_bytes"] = static_cast<double>(d.xmlBytes);
}
BENCHMARK(BM_PugixmlParse)->Unit(benchmark::kMillisecond);

void BM_XmlExport(benchmark::State& state) {
    measure(state, data().xmlBytes, [] { data().dir.ExportContactData_xml("/data/out.xml"); });
}
BENCHMARK(BM_XmlExport)->Unit(benchmark::kMillisecond);

void BM_XmlImport(benchmark::State& state) {
    contactManager m;
    measure(state, data().xmlBytes, [&] { benchmark::DoNotOptimize(m.ImportContactData_xml("/data/c.xml")); });
    if (m.contactList::size() != kContacts)
        state.SkipWithError("import lost contacts");
}
BENCHMARK(BM_XmlImport)->Unit(benchmark::kMillisecond);

void BM_BinExport(benchmark::State& state) {
    measure(state, data().binBytes, [] { benchmark::DoNotOptimize(data().dir.ExportContactData_bin("/data/out.bin")); });
}
BENCHMARK(BM_BinExport)->Unit(benchmark::kMillisecond);

void BM_BinImport(benchmark::State& state) {
    contactManager m;
    measure(state, data().binBytes, [&] { benchmark::DoNotOptimize(m.ImportContactData_bin("/data/c.bin")); });
    if (m.contactList::size() != kContacts)
        state.SkipWithError("import lost contacts");
}
BENCHMARK(BM_BinImport)->Unit(benchmark::kMillisecond);

void BM_VcardExport(benchmark::State& state) {
    measure(state, data().vcfBytes, [] { data().dir.ExportVCardFile("/data/out.vcf"); });
}
BENCHMARK(BM_VcardExport)->Unit(benchmark::kMillisecond);

// Into an empty directory each time: every card is a new contact.
void BM_VcardImport(benchmark::State& state) {
    contactManager m;
    measure(state, data().vcfBytes, [&] {
        m.ClearData();
        benchmark::DoNotOptimize(m.ImportVCardFile("/data/c.vcf"));
    });
    if (m.contactList::size() != kContacts)
        state.SkipWithError("import lost contacts");
}
BENCHMARK(BM_VcardImport)->Unit(benchmark::kMillisecond);

void BM_FindLastContact(benchmark::State& state) {
    chStringA sLast = fmtString("\xE5\xBC\xA0%05d", kContacts - 1);
    measure(state, 0, [&] { benchmark::DoNotOptimize(data().dir.FindContact(sLast)); });
}
BENCHMARK(BM_FindLastContact)->Unit(benchmark::kMicrosecond);

} // namespace
