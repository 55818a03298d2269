// Loading a pixel font against reading its file, at four sizes: ASCII
// (1.7 KB), the Latin, Greek and Cyrillic blocks (about 13x), the boot font
// of ASCII and GB2312 (about 150x) and the full Unifont basic plane (about
// 1000x, 1.8 MB).
//   BM_Load/<font>   LoadFontFromFile vs fopen + fread of the same file into
//                    a fresh buffer, alternating (bench/benchAlternate.h);
//                    both allocate while timed and free afterwards.
//   BM_Rss/<font>    resident memory a fresh process gains: loading the font
//                    vs reading the file (medians of 5 processes each,
//                    alternating), and after every glyph has been drawn once.
//                    Under qemu-user set PBBENCH_EMULATOR="qemu-arm -L /" so
//                    that the child runs too.
//   BM_FirstDraw/<font>  drawing every glyph once right after the load (each
//                    makes its pixels) vs drawing them again.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "benchRoot.h"
#include "benchAlternate.h"
#include "benchFiles.h"
#include "dotScreen.h"
#include "benchUnifont.h"
#include "fontBuilder.h"
#include "kivFile.h"
#include "kivShare.h"

extern char** environ;

namespace {

const char* const kFonts[] = {"/ascii.dob", "/latin.dob", "/boot.dob", "/unifont.dob"};

long rssKb() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, "VmRSS:", 6) == 0)
            kb = strtol(line + 6, nullptr, 10);
    fclose(f);
    return kb;
}

size_t fileSize(const std::string& host) {
    std::ifstream in(host, std::ios::binary | std::ios::ate);
    return static_cast<size_t>(in.tellg());
}

// Reads the file as the peer does into a fresh buffer, which the caller
// frees; the bytes are the result.
char* readPeer(const std::string& host) {
    size_t nSize = 0, nRead = 0;
    char* p = freadWhole(host.c_str(), nSize, nRead);
    if (nSize == 0 || nRead != nSize)
        abort();
    benchmark::DoNotOptimize(p[nSize - 1]);
    return p;
}

// Draws every glyph of the font once; returns the glyphs drawn.
long drawAll(pixelFont& font, iMemoryDC& dc) {
    long n = 0;
    for (auto it = font.m_listGraphySet.begin(); it != font.m_listGraphySet.end(); ++it)
        for (int32_t c = it->m_nFirstCode; c <= it->m_nLastCode; ++c) {
            pixelCharGraphy* g = font.GetCharGraphy(static_cast<uint16_t>(c));
            if (g != nullptr && g->m_pBufferData != nullptr) {
                iDC::dcCopyRect(*g, chRect(0, 0, g->m_size.cx, g->m_size.cy), dc, chPoint(0, 0));
                ++n;
            }
        }
    return n;
}

// The child's side of BM_Rss: PBBENCH_FONT_RSS="ours|peer PHONEPATH HOSTPATH"
// measures before main and prints "rss <load kb> <all drawn kb>".
struct RssChild {
    RssChild() {
        const char* job = getenv("PBBENCH_FONT_RSS");
        if (job == nullptr)
            return;
        char mode[8], phone[256], host[512];
        if (sscanf(job, "%7s %255s %511s", mode, phone, host) != 3)
            _exit(2);
        // Warm the code and the allocator with a tiny font (or file) first.
        pixelFont warm;
        warm.LoadFontFromFile(kFonts[0]);
        free(readPeer(std::string(getenv("PHONEBASE_ROOT")) + kFonts[0]));
        long before = rssKb(), loaded = 0, drawn = 0;
        if (strcmp(mode, "ours") == 0) {
            auto* font = new pixelFont;
            if (!font->LoadFontFromFile(phone))
                _exit(3);
            loaded = rssKb() - before;
            iMemoryDC dc(chSize(256, 256));
            drawAll(*font, dc);
            drawn = rssKb() - before;
        } else {
            FILE* f = fopen(host, "rb");
            size_t n = fileSize(host);
            char* p = static_cast<char*>(malloc(n));
            if (f == nullptr || p == nullptr || fread(p, 1, n, f) != n)
                _exit(3);
            fclose(f);
            loaded = drawn = rssKb() - before;
            benchmark::DoNotOptimize(p[n - 1]);
        }
        printf("rss %ld %ld\n", loaded, drawn);
        fflush(stdout);
        _exit(0);
    }
} s_rssChild;

struct BenchFont {
    std::string root;
    BenchFont() {
        root = makeBenchRoot("font");
        fontBuilder::GlyphMap glyphs = readUnifontGlyphs();
        std::set<uint32_t> latin;
        for (uint32_t c = 0x20; c <= 0x4FF; ++c)
            latin.insert(c);
        write(kFonts[0], fontBuilder::encodeFont(glyphs, fontBuilder::asciiCodePoints()));
        write(kFonts[1], fontBuilder::encodeFont(glyphs, latin));
        std::ifstream boot(PHONEBASE_RESOURCE_BUILD_DIR "/simpFont.dob", std::ios::binary);
        std::ostringstream bootBytes;
        bootBytes << boot.rdbuf();
        write(kFonts[2], bootBytes.str());
        write(kFonts[3], fontBuilder::encodeFont(glyphs, {}));
    }
    ~BenchFont() {
        kivShareRemoveBlock();
        std::system(("rm -rf '" + root + "'").c_str());
    }
    void write(const char* phone, const std::string& bytes) {
        if (bytes.empty() || !kivWriteBinFile(phone, bytes.data(), static_cast<int>(bytes.size())))
            abort();
    }
    std::string host(const char* phone) const { return root + phone; }
};

BenchFont& bench() {
    static BenchFont s;
    return s;
}

void BM_Load(benchmark::State& state) {
    BenchFont& b = bench();
    const char* phone = kFonts[state.range(0)];
    const std::string host = b.host(phone);
    pixelFont* font = nullptr;
    char* peer = nullptr;
    long glyphs = 0;
    benchAlternate::run(
        state, [] {}, [&] { peer = readPeer(host); },
        [&] {
            font = new pixelFont;
            if (!font->LoadFontFromFile(phone))
                abort();
            benchmark::DoNotOptimize(font->m_nLineHeight);
        },
        [&] {
            free(peer);
            peer = nullptr;
            if (font != nullptr) {
                glyphs = 0;
                for (auto it = font->m_listGraphySet.begin(); it != font->m_listGraphySet.end(); ++it)
                    glyphs += it->m_arrGraphy.GetSize();
                delete font;
                font = nullptr;
            }
        });
    state.counters["file_kb"] = static_cast<double>(fileSize(host)) / 1024;
    state.counters["glyphs"] = static_cast<double>(glyphs);
}
BENCHMARK(BM_Load)->DenseRange(0, 3)->Iterations(15)->Unit(benchmark::kMillisecond);

// One fresh process of this program; its "rss" line.
bool runChild(const std::string& job, long& loaded, long& drawn) {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back("PBBENCH_FONT_RSS=" + job);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // The program's own path (under qemu-user /proc/self/exe would name
    // the emulator).
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
        return false;
    // Under an emulator the child needs it too: PBBENCH_EMULATOR="qemu-arm -L /".
    std::vector<std::string> words;
    std::istringstream emulator(getenv("PBBENCH_EMULATOR") ? getenv("PBBENCH_EMULATOR") : "");
    for (std::string w; emulator >> w;)
        words.push_back(w);
    words.push_back(self);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    return sscanf(out.c_str(), "rss %ld %ld", &loaded, &drawn) == 2;
}

void BM_Rss(benchmark::State& state) {
    BenchFont& b = bench();
    const char* phone = kFonts[state.range(0)];
    const std::string host = b.host(phone);
    std::vector<double> ours, oursDrawn, peer;
    for (auto _ : state) {
        long loaded = 0, drawn = 0;
        if (!runChild(std::string("peer ") + phone + " " + host, loaded, drawn)) {
            state.SkipWithError("child");
            return;
        }
        peer.push_back(static_cast<double>(loaded));
        if (!runChild(std::string("ours ") + phone + " " + host, loaded, drawn)) {
            state.SkipWithError("child");
            return;
        }
        ours.push_back(static_cast<double>(loaded));
        oursDrawn.push_back(static_cast<double>(drawn));
    }
    double file = static_cast<double>(fileSize(host)) / 1024;
    state.counters["file_kb"] = file;
    state.counters["ours_kb"] = benchAlternate::median(ours);
    state.counters["ours_min_kb"] = *std::min_element(ours.begin(), ours.end());
    state.counters["ours_max_kb"] = *std::max_element(ours.begin(), ours.end());
    state.counters["peer_kb"] = benchAlternate::median(peer);
    state.counters["x_file"] = benchAlternate::median(ours) / file;
    state.counters["all_drawn_kb"] = benchAlternate::median(oursDrawn);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        state.counters["load1"] = load[0];
}
BENCHMARK(BM_Rss)->DenseRange(0, 3)->Iterations(5)->Unit(benchmark::kMillisecond);

// Drawing every glyph right after the load (each makes its pixels) against
// drawing them all again; the load itself is not timed.
void BM_FirstDraw(benchmark::State& state) {
    const char* phone = kFonts[state.range(0)];
    bench();
    iMemoryDC dc(chSize(256, 256));
    benchAlternate::Samples s;
    auto timed = [&](pixelFont& font, std::vector<double>& wall, std::vector<double>& cpu) {
        double cpuStart = benchAlternate::cpuNowNs();
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(drawAll(font, dc));
        wall.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back(benchAlternate::cpuNowNs() - cpuStart);
    };
    for (auto _ : state) {
        pixelFont font;
        if (!font.LoadFontFromFile(phone))
            abort();
        timed(font, s.oursNs, s.oursCpuNs);
        timed(font, s.peerNs, s.peerCpuNs);
    }
    benchAlternate::report(state, s);
}
BENCHMARK(BM_FirstDraw)->DenseRange(0, 3)->Iterations(7)->Unit(benchmark::kMillisecond);

} // namespace
