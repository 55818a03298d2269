// The contact directory and the call history at 1,000, 10,000 and 100,000
// records (200 contacts to a group), each row against its peer in
// alternating runs of one benchmark (bench/benchAlternate.h), both on the
// same warm heap:
//   XML import        pugixml load_buffer of the same bytes
//   XML export        pugixml save_file of the same document, then fsync
//   vCard import      the XML import of the same directory
//   list operations   their cheap order or the whole-list operation
// "x_peer" is the median of ours over the peer's, with its range. Growth:
// compare a row's time across the three sizes. BM_FreshProcessHeapPeak runs
// each import in a process of its own and reports its heap peak per byte of
// the file.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <fcntl.h>
#include <sys/wait.h>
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

#include "benchRoot.h"
#include "benchAlternate.h"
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

    BenchData() {
        root = makeBenchRoot("contacts");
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


void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : {1000, 10000, 100000})
        b->Arg(n);
    b->Unit(benchmark::kMillisecond)->Iterations(5);
}


// XML import into a new, empty manager against pugixml parsing the same
// bytes from memory.
void BM_XmlImportVsPugixml(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    d.dir(n);
    std::string file = BenchData::name(n, ".xml");
    std::string bytes = readAll(d.host(file));
    std::unique_ptr<contactManager> m;
    // Freed in the untimed teardown, as our directory is: each side is
    // timed building what it read, not taking it down.
    std::unique_ptr<pugi::xml_document> peerDoc;
    size_t nPeerNodes = 0;
    int nOurs = 0;
    auto peer = [&] {
        peerDoc.reset(new pugi::xml_document);
        pugi::xml_document& doc = *peerDoc;
        doc.load_buffer(bytes.data(), bytes.size());
        nPeerNodes = 0;
        for (pugi::xml_node g : doc.child("contactData").children())
            for (pugi::xml_node c : g.children()) {
                (void)c;
                ++nPeerNodes;
            }
    };
    auto ours = [&] {
        m->ImportContactData_xml(file.c_str());
        nOurs = m->contactList::size();
    };
    auto teardown = [&] {
        m.reset();
        peerDoc.reset();
    };
    // A pair more before the run's own untimed pair: after one import of
    // ours the heap has not yet settled, and pugixml's first timed parse
    // found it cold (2.5 times its median).
    m.reset(new contactManager);
    peer();
    ours();
    teardown();
    benchAlternate::run(state, [&] { m.reset(new contactManager); }, peer, ours, teardown);
    if (nOurs != n || nPeerNodes != static_cast<size_t>(n))
        state.SkipWithError("import lost contacts");
}
BENCHMARK(BM_XmlImportVsPugixml)->Apply(Sizes);

// Export against pugixml saving the same document as durably (written,
// flushed to the disk).
void BM_XmlExportVsPugixml(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    contactManager& m = d.dir(n);
    pugi::xml_document doc;
    doc.load_file(d.host(BenchData::name(n, ".xml")).c_str());
    std::string out = d.host("/data/pugi_out.xml");
    bool bOk = true;
    benchAlternate::run(
        state,
        [&] {
            FILE* f = fopen(out.c_str(), "wb");
            pugi::xml_writer_file writer(f);
            doc.save(writer, "\t");
            bOk = fflush(f) == 0 && fsync(fileno(f)) == 0 && bOk;
            fclose(f);
        },
        [&] { m.ExportContactData_xml("/data/out.xml"); });
    if (!bOk || d.fileSize("/data/out.xml") == 0)
        state.SkipWithError("export failed");
}
BENCHMARK(BM_XmlExportVsPugixml)->Apply(Sizes);

// vCard import against the XML import of the same directory.
void BM_VcardImportVsXmlImport(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    d.dir(n);
    std::unique_ptr<contactManager> m;
    bool bLost = false;
    benchAlternate::run(
        state, [&] { m.reset(new contactManager); },
        [&] { m->ImportContactData_xml(BenchData::name(n, ".xml").c_str()); },
        [&] { m->ImportVCardFile(BenchData::name(n, ".vcf").c_str()); },
        [&] {
            bLost = bLost || m->contactList::size() != n;
            m.reset();
        });
    if (bLost)
        state.SkipWithError("import lost contacts");
}
BENCHMARK(BM_VcardImportVsXmlImport)->Apply(Sizes);

// ---------------------------------------------------------------------------
// List operations: each against the same work in its cheap order.

contactItem makeTemplate(contactGroup* pGroup, int i) {
    contactItem c;
    c.sLocalRename = fmtString("Contact %d", i);
    c.m_pKeeperGroup = pGroup;
    return c;
}

// n contacts from two alternating templates against one template.
void BM_AllocTwoTemplatesVsOne(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::unique_ptr<contactManager> m;
    contactGroup* pGroup = nullptr;
    int nSize = 0;
    benchAlternate::run(
        state,
        [&] {
            m.reset(new contactManager);
            contactGroup g;
            pGroup = m->AllocGroup(&g);
        },
        [&] {
            contactItem c = makeTemplate(pGroup, 0);
            for (int i = 0; i < n; ++i)
                m->AllocContact(&c);
            nSize = m->contactList::size();
        },
        [&] {
            contactItem a = makeTemplate(pGroup, 0), b = makeTemplate(pGroup, 1);
            for (int i = 0; i < n; ++i)
                m->AllocContact(i % 2 ? &b : &a);
            nSize += m->contactList::size();
        },
        [&] { m.reset(); });
    if (nSize != 2 * n)
        state.SkipWithError("contacts lost");
}
BENCHMARK(BM_AllocTwoTemplatesVsOne)->Apply(Sizes);

// n contacts into n/10 groups (round robin) against n contacts into one.
void BM_AllocIntoGroupsVsOne(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::unique_ptr<contactManager> m;
    std::vector<contactGroup*> groups;
    int nSize = 0;
    benchAlternate::run(
        state,
        [&] {
            m.reset(new contactManager);
            groups.clear();
            for (int g = 0; g < n / 10; ++g) {
                contactGroup t;
                groups.push_back(m->AllocGroup(&t));
            }
        },
        [&] {
            contactItem c = makeTemplate(groups[0], 0);
            for (int i = 0; i < n; ++i)
                m->AllocContact(&c);
            nSize = m->contactList::size();
        },
        [&] {
            contactItem c = makeTemplate(groups[0], 0);
            for (int i = 0; i < n; ++i) {
                c.m_pKeeperGroup = groups[static_cast<size_t>(i) % groups.size()];
                m->AllocContact(&c);
            }
            nSize += m->contactList::size();
        },
        [&] { m.reset(); });
    if (nSize != 2 * n)
        state.SkipWithError("contacts lost");
}
BENCHMARK(BM_AllocIntoGroupsVsOne)->Apply(Sizes);

// A manager of n contacts in one group; the contacts in allocation order.
std::vector<contactItem*> fillOneGroup(std::unique_ptr<contactManager>& m, int n, contactGroup*& pGroup) {
    m.reset(new contactManager);
    contactGroup g;
    pGroup = m->AllocGroup(&g);
    contactItem c = makeTemplate(pGroup, 0);
    std::vector<contactItem*> all;
    for (int i = 0; i < n; ++i)
        all.push_back(m->AllocContact(&c));
    return all;
}

// FreeContact of every contact back to front against front to back.
void BM_FreeContactBackVsFront(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::unique_ptr<contactManager> m;
    contactGroup* pGroup = nullptr;
    std::vector<contactItem*> all;
    bool bLeft = false;
    benchAlternate::run(
        state, [&] { all = fillOneGroup(m, n, pGroup); },
        [&] {
            for (contactItem* p : all)
                m->FreeContact(p);
            bLeft = bLeft || m->contactList::size() != 0;
        },
        [&] {
            for (size_t i = all.size(); i-- > 0;)
                m->FreeContact(all[i]);
            bLeft = bLeft || m->contactList::size() != 0 || pGroup->size() != 0;
        },
        [&] { m.reset(); });
    if (bLeft)
        state.SkipWithError("contacts left");
}
BENCHMARK(BM_FreeContactBackVsFront)->Apply(Sizes);

// FreeGroup of a group whose members were added in the reverse of the
// contact list's order, against ClearData of the same directory.
void BM_FreeGroupReverseVsClear(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::unique_ptr<contactManager> m;
    contactGroup* pGroup = nullptr;
    bool bLeft = false;
    benchAlternate::run(
        state,
        [&] {
            std::vector<contactItem*> all = fillOneGroup(m, n, pGroup);
            pGroup->clear();
            for (size_t i = all.size(); i-- > 0;)
                pGroup->push_back(all[i]);
        },
        [&] { m->ClearData(); },
        [&] {
            m->FreeGroup(pGroup);
            bLeft = bLeft || m->contactList::size() != 0 || m->groupList::size() != 0;
        },
        [&] { m.reset(); });
    if (bLeft)
        state.SkipWithError("contacts left");
}
BENCHMARK(BM_FreeGroupReverseVsClear)->Apply(Sizes);

// n empty groups freed last first, against ClearData.
void BM_FreeEmptyGroupsLastFirstVsClear(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::unique_ptr<contactManager> m;
    std::vector<contactGroup*> groups;
    bool bLeft = false;
    benchAlternate::run(
        state,
        [&] {
            m.reset(new contactManager);
            groups.clear();
            for (int g = 0; g < n; ++g) {
                contactGroup t;
                groups.push_back(m->AllocGroup(&t));
            }
        },
        [&] { m->ClearData(); },
        [&] {
            for (size_t i = groups.size(); i-- > 0;)
                m->FreeGroup(groups[i]);
            bLeft = bLeft || m->groupList::size() != 0;
        },
        [&] { m.reset(); });
    if (bLeft)
        state.SkipWithError("groups left");
}
BENCHMARK(BM_FreeEmptyGroupsLastFirstVsClear)->Apply(Sizes);

// A history of n missed and n outgoing calls, interleaved.
std::vector<callItem*> fillCalls(std::unique_ptr<callManager>& m, int n) {
    m.reset(new callManager);
    callItem call;
    call.sDisplayName = "Caller";
    std::vector<callItem*> all;
    for (int i = 0; i < 2 * n; ++i) {
        call.eCallType = i % 2 ? CT_OUTGOING : CT_MISSED;
        all.push_back(m->AllocCallItem(&call));
    }
    return all;
}

// FreeCallItem of every missed call, oldest first, against FreeCallList of
// the missed calls.
void BM_FreeCallItemVsFreeCallList(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::unique_ptr<callManager> m;
    std::vector<callItem*> all;
    bool bWrong = false;
    benchAlternate::run(
        state, [&] { all = fillCalls(m, n); },
        [&] {
            m->FreeCallList(&m->m_listMissedCall);
            bWrong = bWrong || m->size() != n;
        },
        [&] {
            for (size_t i = 0; i < all.size(); i += 2)
                m->FreeCallItem(all[i]);
            bWrong = bWrong || m->size() != n || !m->m_listMissedCall.empty();
        },
        [&] { m.reset(); });
    if (bWrong)
        state.SkipWithError("calls left");
}
BENCHMARK(BM_FreeCallItemVsFreeCallList)->Apply(Sizes);

// ---------------------------------------------------------------------------
// The heap peak of a fresh process: this program again, told by the
// environment to import one file (ours, or pugixml's load_file) and to
// print its heap peak and its maximum resident size.

const char* const kChildVariable = "PBBENCH_CONTACTS_CHILD";

#if BENCH_COUNT_HEAP
__attribute__((constructor)) void childImport() {
    const char* lpszMode = getenv(kChildVariable);
    if (lpszMode == nullptr)
        return;
    std::string sMode(lpszMode);
    std::string sFile = sMode.substr(sMode.find(':') + 1);
    long long base = s_heapNow.load();
    s_heapPeak = base;
    bool bOk = false;
    if (sMode.compare(0, 4, "ours") == 0) {
        contactManager m;
        bOk = m.ImportContactData_xml(sFile.c_str()) && m.contactList::size() > 0;
        std::printf("%lld\n", s_heapPeak.load() - base);
    } else {
        pugi::xml_document doc;
        const char* lpszRoot = getenv("PHONEBASE_ROOT");
        bOk = doc.load_file((std::string(lpszRoot ? lpszRoot : "") + sFile).c_str());
        std::printf("%lld\n", s_heapPeak.load() - base);
    }
    // The resident peak of this image (VmHWM): getrusage's would carry the
    // parent's from before the exec.
    long nHwmKiB = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char szLine[256];
        while (std::fgets(szLine, sizeof szLine, f))
            if (std::sscanf(szLine, "VmHWM: %ld", &nHwmKiB) == 1)
                break;
        std::fclose(f);
    }
    std::printf("%ld\n", nHwmKiB);
    std::fflush(stdout);
    _exit(bOk ? 0 : 1);
}
#endif

// Runs the child; false when it failed. Its heap peak and maximum RSS (KiB).
bool runChild(const std::string& sMode, long long& peak, long long& maxRssKiB) {
    int aPipe[2];
    if (pipe(aPipe) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(aPipe[1], 1);
        close(aPipe[0]);
        setenv(kChildVariable, sMode.c_str(), 1);
        execl("/proc/self/exe", "bench_contacts", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(aPipe[1]);
    std::string out;
    char buf[256];
    ssize_t k;
    while ((k = read(aPipe[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(k));
    close(aPipe[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    return std::sscanf(out.c_str(), "%lld %lld", &peak, &maxRssKiB) == 2;
}

void BM_FreshProcessHeapPeak(benchmark::State& state) {
    if (!BENCH_COUNT_HEAP) {
        state.SkipWithError("no heap accounting under a sanitizer");
        return;
    }
    int n = static_cast<int>(state.range(0));
    BenchData& d = data();
    d.dir(n);
    std::string file = BenchData::name(n, ".xml");
    double bytes = static_cast<double>(d.fileSize(file));
    std::vector<double> ours, peer, oursRss, peerRss;
    bool bOk = true;
    for (auto _ : state) {
        long long peak = 0, rss = 0;
        bOk = runChild("pugi:" + file, peak, rss) && bOk;
        peer.push_back(static_cast<double>(peak) / bytes);
        peerRss.push_back(static_cast<double>(rss));
        bOk = runChild("ours:" + file, peak, rss) && bOk;
        ours.push_back(static_cast<double>(peak) / bytes);
        oursRss.push_back(static_cast<double>(rss));
    }
    if (!bOk) {
        state.SkipWithError("a child failed");
        return;
    }
    state.counters["ours_peak_per_byte"] = benchAlternate::median(ours);
    state.counters["pugi_peak_per_byte"] = benchAlternate::median(peer);
    state.counters["ours_maxrss_kib"] = benchAlternate::median(oursRss);
    state.counters["pugi_maxrss_kib"] = benchAlternate::median(peerRss);
}
BENCHMARK(BM_FreshProcessHeapPeak)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
