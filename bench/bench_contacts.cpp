// The contact directory's files at 1,000, 10,000 and 100,000 contacts (200
// to a group), each against its peer measured first in the same run:
//   XML import        pugixml load_buffer of the same bytes   (x_peer)
//   XML export        pugixml save_file of the same document  (x_peer)
//   vCard import      the XML import of the same directory    (x_peer)
//   re-import into a full directory   a fresh import          (x_peer)
// "peak_per_byte" is the most heap held during one operation over the size
// of its file. Growth: compare a row's time across the three sizes.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <pugixml.hpp>

#include "callHistory.h"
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

const int kPerGroup = 200;

std::string readAll(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    std::string s;
    if (f == nullptr)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// A private phone root with the code page, and per size a directory and
// its three files, made on first use.
struct BenchData {
    std::string root;
    std::map<int, std::unique_ptr<contactManager>> dirs;
    std::map<std::string, double> peerNs; // "<row>/<n>"

    BenchData() {
        char tmpl[] = "/tmp/pbbench_contacts.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        root = tmpl;
        setenv("PHONEBASE_ROOT", tmpl, 1);
        std::system(("mkdir -p '" + root + "/phone/resource' '" + root + "/data' && cp '" +
                     PHONEBASE_RESOURCE_BUILD_DIR + "/GB2312.be.codepage' '" + root + "/phone/resource/'")
                        .c_str());
    }
    ~BenchData() {
        dirs.clear();
        kivShareRemoveBlock();
        std::system(("rm -rf '" + root + "'").c_str());
    }
    static std::string name(int n, const char* ext) { return "/data/c" + std::to_string(n) + ext; }
    std::string host(const std::string& phone) const { return root + phone; }

    contactManager& dir(int n) {
        std::unique_ptr<contactManager>& p = dirs[n];
        if (p)
            return *p;
        p.reset(new contactManager);
        contactManager& d = *p;
        for (int g = 0; g * kPerGroup < n; ++g) {
            contactGroup t;
            t.sGroupName = fmtString("group %d", g);
            t.sGroupRing = "/phone/ring/group.wav";
            d.AllocGroup(&t);
        }
        auto itGroup = d.groupList::begin();
        for (int i = 0; i < n; ++i) {
            if (i > 0 && i % kPerGroup == 0)
                ++itGroup;
            contactItem c;
            c.sLocalRename = fmtString("\xE5\xBC\xA0%06d", i); // a Chinese character and a number
            c.sSIPName = fmtString("%d", 100000 + i);
            c.sDisplayName = fmtString("Contact %d", i);
            c.sServerName = "pbx.example.com";
            c.sOfficeNumber = fmtString("0105555%04d", i % 10000);
            c.sMobilNumber = fmtString("1380000%04d", i % 10000);
            c.sPrivateNumber = fmtString("0106666%04d", i % 10000);
            c.sRingFile = "/phone/ring/default.wav";
            c.sE_mail = fmtString("user%d@example.com", i);
            c.m_pKeeperGroup = &*itGroup;
            d.AllocContact(&c);
        }
        d.ExportContactData_xml(name(n, ".xml").c_str());
        d.ExportContactData_bin(name(n, ".bin").c_str());
        d.ExportVCardFile(name(n, ".vcf").c_str());
        return d;
    }
    long long fileSize(const std::string& phonePath) const {
        struct stat st;
        return stat(host(phonePath).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    }
};

BenchData& data() {
    static BenchData s_data;
    return s_data;
}

double cpuNow() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Times fn (setup and teardown untimed), and records the time, the ratio to
// the named peer row (when measured) and the heap peak over the file size.
// A peer row passes its own name as lpszSelf so later rows find it.
template <class Setup, class Fn, class Teardown>
void measure(benchmark::State& state, const char* lpszSelf, const char* lpszPeer, long long fileBytes, Setup setup,
             Fn fn, Teardown teardown) {
    BenchData& d = data();
    long long peak = 0;
    double ns = 0, cpuNs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup();
        state.ResumeTiming();
        long long base = s_heapNow.load();
        s_heapPeak = base;
        double cpuStart = cpuNow();
        auto start = std::chrono::steady_clock::now();
        fn();
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        cpuNs += cpuNow() - cpuStart;
        peak = std::max(peak, s_heapPeak.load() - base);
        state.PauseTiming();
        teardown();
        state.ResumeTiming();
    }
    ns /= static_cast<double>(state.iterations());
    cpuNs /= static_cast<double>(state.iterations());
    std::string n = "/" + std::to_string(state.range(0));
    d.peerNs[lpszSelf + n] = ns;
    d.peerNs[std::string(lpszSelf) + "cpu" + n] = cpuNs;
    auto it = lpszPeer ? d.peerNs.find(lpszPeer + n) : d.peerNs.end();
    if (it != d.peerNs.end() && it->second > 0)
        state.counters["x_peer"] = ns / it->second;
    // Processor time alone: the exports' fsync waits for the flash, the
    // peer's save does not.
    auto itCpu = lpszPeer ? d.peerNs.find(std::string(lpszPeer) + "cpu" + n) : d.peerNs.end();
    if (itCpu != d.peerNs.end() && itCpu->second > 0)
        state.counters["x_peer_cpu"] = cpuNs / itCpu->second;
    if (BENCH_COUNT_HEAP && fileBytes > 0)
        state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(fileBytes);
    state.counters["ms"] = ns / 1e6;
}

void nothing() {}


void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : {1000, 10000, 100000})
        b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

// Peer of the XML import: pugixml parsing the same bytes from memory.
void BM_PugixmlLoadBuffer(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    d.dir(n);
    std::string bytes = readAll(d.host(BenchData::name(n, ".xml")));
    measure(state, "PugixmlLoadBuffer", nullptr, static_cast<long long>(bytes.size()), nothing, [&] {
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer(bytes.data(), bytes.size()));
    }, nothing);
}
BENCHMARK(BM_PugixmlLoadBuffer)->Apply(Sizes);

// The runtime's document alone (read, parse in place, its node tree): the
// part of the import that is not the records.
void BM_XmlDocumentLoad(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    d.dir(n);
    std::string file = BenchData::name(n, ".xml");
    measure(state, "XmlDocumentLoad", "PugixmlLoadBuffer", d.fileSize(file), nothing, [&] {
        KIV_FileHelper::xmlFile doc;
        benchmark::DoNotOptimize(doc.LoadFromFile(file.c_str()));
    }, nothing);
}
BENCHMARK(BM_XmlDocumentLoad)->Apply(Sizes);

// Into a new, empty manager each time.
void BM_XmlImport(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    d.dir(n);
    std::string file = BenchData::name(n, ".xml");
    std::unique_ptr<contactManager> m;
    bool bLost = false;
    measure(state, "XmlImport", "PugixmlLoadBuffer", d.fileSize(file), [&] { m.reset(new contactManager); },
            [&] { benchmark::DoNotOptimize(m->ImportContactData_xml(file.c_str())); },
            [&] {
                bLost = bLost || m->contactList::size() != n;
                m.reset();
            });
    if (bLost)
        state.SkipWithError("import lost contacts");
}
BENCHMARK(BM_XmlImport)->Apply(Sizes);

// Into a manager that holds the directory already: the import clears it
// first. Its peer is the fresh import above.
void BM_XmlReimportIntoFull(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    d.dir(n);
    std::string file = BenchData::name(n, ".xml");
    contactManager m;
    m.ImportContactData_xml(file.c_str());
    measure(state, "XmlReimportIntoFull", "XmlImport", d.fileSize(file), nothing,
            [&] { benchmark::DoNotOptimize(m.ImportContactData_xml(file.c_str())); }, nothing);
    if (m.contactList::size() != n)
        state.SkipWithError("import lost contacts");
}
BENCHMARK(BM_XmlReimportIntoFull)->Apply(Sizes);

// Peer of the XML export: pugixml writing the same document, already built.
void BM_PugixmlSaveFile(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    d.dir(n);
    pugi::xml_document doc;
    doc.load_file(d.host(BenchData::name(n, ".xml")).c_str());
    std::string out = d.host("/data/pugi_out.xml");
    measure(state, "PugixmlSaveFile", nullptr, d.fileSize(BenchData::name(n, ".xml")), nothing,
            [&] { benchmark::DoNotOptimize(doc.save_file(out.c_str(), "\t")); }, nothing);
}
BENCHMARK(BM_PugixmlSaveFile)->Apply(Sizes);

void BM_XmlExport(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    contactManager& m = d.dir(n);
    measure(state, "XmlExport", "PugixmlSaveFile", d.fileSize(BenchData::name(n, ".xml")), nothing,
            [&] { m.ExportContactData_xml("/data/out.xml"); }, nothing);
}
BENCHMARK(BM_XmlExport)->Apply(Sizes);

// Into an empty directory each time: every card is a new contact. Its peer
// is the XML import of the same directory.
void BM_VcardImport(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    d.dir(n);
    std::string file = BenchData::name(n, ".vcf");
    std::unique_ptr<contactManager> m;
    bool bLost = false;
    measure(state, "VcardImport", "XmlImport", d.fileSize(file), [&] { m.reset(new contactManager); },
            [&] { benchmark::DoNotOptimize(m->ImportVCardFile(file.c_str())); },
            [&] {
                bLost = bLost || m->contactList::size() != n;
                m.reset();
            });
    if (bLost)
        state.SkipWithError("import lost contacts");
}
BENCHMARK(BM_VcardImport)->Apply(Sizes);

void BM_VcardExport(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    contactManager& m = d.dir(n);
    measure(state, "VcardExport", "XmlExport", d.fileSize(BenchData::name(n, ".vcf")), nothing,
            [&] { m.ExportVCardFile("/data/out.vcf"); }, nothing);
}
BENCHMARK(BM_VcardExport)->Apply(Sizes);

void BM_BinImport(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    d.dir(n);
    std::string file = BenchData::name(n, ".bin");
    std::unique_ptr<contactManager> m;
    measure(state, "BinImport", "XmlImport", d.fileSize(file), [&] { m.reset(new contactManager); },
            [&] { benchmark::DoNotOptimize(m->ImportContactData_bin(file.c_str())); }, [&] { m.reset(); });
}
BENCHMARK(BM_BinImport)->Apply(Sizes);

void BM_BinExport(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    contactManager& m = d.dir(n);
    measure(state, "BinExport", "XmlExport", d.fileSize(BenchData::name(n, ".bin")), nothing,
            [&] { benchmark::DoNotOptimize(m.ExportContactData_bin("/data/out.bin")); }, nothing);
}
BENCHMARK(BM_BinExport)->Apply(Sizes);

// Adding the directory one contact at a time from one template, as a
// program that builds it does. Its peer is the binary import of as many.
void BM_AddOneByOne(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::unique_ptr<contactManager> m;
    contactGroup* pGroup = nullptr;
    measure(state, "AddOneByOne", "BinImport", 0, [&] {
        m.reset(new contactManager);
        contactGroup g;
        g.sGroupName = "All";
        pGroup = m->AllocGroup(&g);
    }, [&] {
        contactItem c;
        c.sDisplayName = "Contact";
        c.m_pKeeperGroup = pGroup;
        for (int i = 0; i < n; ++i)
            benchmark::DoNotOptimize(m->AllocContact(&c));
    }, [&] { m.reset(); });
}
BENCHMARK(BM_AddOneByOne)->Apply(Sizes);

// Freeing the second of two groups of n members. Its peer is clearing the
// whole directory.
template <bool bFreeGroup>
void freeAll(benchmark::State& state, const char* lpszSelf, const char* lpszPeer) {
    int n = static_cast<int>(state.range(0));
    std::unique_ptr<contactManager> m;
    contactGroup* pGroup = nullptr;
    measure(state, lpszSelf, lpszPeer, 0, [&] {
        m.reset(new contactManager);
        for (int k = 0; k < 2; ++k) {
            contactGroup g;
            pGroup = m->AllocGroup(&g);
            contactItem c;
            c.m_pKeeperGroup = pGroup;
            for (int i = 0; i < n; ++i)
                m->AllocContact(&c);
        }
    }, [&] {
        if (bFreeGroup)
            m->FreeGroup(pGroup);
        else
            m->ClearData();
    }, [&] { m.reset(); });
}
void BM_ClearData(benchmark::State& state) { freeAll<false>(state, "ClearData", nullptr); }
BENCHMARK(BM_ClearData)->Apply(Sizes);
void BM_FreeGroup(benchmark::State& state) { freeAll<true>(state, "FreeGroup", "ClearData"); }
BENCHMARK(BM_FreeGroup)->Apply(Sizes);

// Freeing the missed calls of a history of n missed and n outgoing calls,
// interleaved. Its peer is clearing the whole history.
template <bool bFreeList>
void freeCalls(benchmark::State& state, const char* lpszSelf, const char* lpszPeer) {
    int n = static_cast<int>(state.range(0));
    std::unique_ptr<callManager> m;
    measure(state, lpszSelf, lpszPeer, 0, [&] {
        m.reset(new callManager);
        callItem call;
        call.sDisplayName = "Caller";
        for (int i = 0; i < 2 * n; ++i) {
            call.eCallType = i % 2 ? CT_OUTGOING : CT_MISSED;
            m->AllocCallItem(&call);
        }
    }, [&] {
        if (bFreeList)
            m->FreeCallList(&m->m_listMissedCall);
        else
            m->ClearData();
    }, [&] { m.reset(); });
}
void BM_CallClearData(benchmark::State& state) { freeCalls<false>(state, "CallClearData", nullptr); }
BENCHMARK(BM_CallClearData)->Apply(Sizes);
void BM_FreeCallList(benchmark::State& state) { freeCalls<true>(state, "FreeCallList", "CallClearData"); }
BENCHMARK(BM_FreeCallList)->Apply(Sizes);

} // namespace
