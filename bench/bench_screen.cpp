// Drawing against the plain memory operations that do the same work,
// measured first in the same run; "x_peer" is each benchmark's time over
// its peer's.
//   FillRect of the whole screen          vs memset of the same bytes
//   BitbltPixelFile of a full-screen file vs memcpy of its pixels (and vs
//                                            reading the file and memcpy)
//   TextOut, glyphs per second            vs a loop copying the same glyph rows
//   LoadFontFromFile of the Unifont BMP   vs reading the file
//   drawRect, drawProgress (text method)  vs FillRect of the same rectangles,
//                                            alternating (bench/benchAlternate.h)
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchAlternate.h"
#include "dotScreen.h"
#include "benchUnifont.h"
#include "fontBuilder.h"
#include "kivDevice.h"
#include "kivFile.h"
#include "kivShare.h"
#include "kivText.h"
#include "kivVirtualPhone.h"
#include "textMethod.h"

namespace {

// At two bytes a pixel the screen is 112,320 pixels or 224,640 bytes, the amount each full-screen
// benchmark moves.
const int kWidth = 480, kHeight = 234;
// 42 ASCII characters and 7 Chinese ones of three UTF-8 bytes each: 49 glyphs in 63 bytes, so the
// loops over it must step by decoded length, not by byte.
const char* const kText = "Upgrading firmware 1.0.1.11 \xE6\xAD\xA3\xE5\x9C\xA8\xE5\x8D\x87\xE7\xBA\xA7, "
                          "please wait \xE8\xAF\xB7\xE7\xA8\x8D\xE5\x80\x99";

// The state shared by all benchmarks here: a virtual phone in a temporary directory, its open
// screen, the test files and the peers' times. A peer stores its time here and the benchmark
// measured against it reads it later, so peers have to be registered first.
struct BenchScreen {
    std::string root;
    fbDevice* screen = nullptr;
    std::vector<fbPixel> picture; // the full-screen pixel file's pixels
    pixelFont font;
    // Nanoseconds per iteration. Zero means the peer has not run, for example when a filter left
    // it out, and the ratio is then not reported.
    double fillPeerNs = 0, copyPeerNs = 0, readCopyPeerNs = 0, textPeerNs = 0, loadPeerNs = 0;

    BenchScreen() {
        // mkdtemp replaces the X's in place, so the array has to be writable and holds the real
        // path afterwards.
        char tmpl[] = "/tmp/pbbench_screen.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        root = tmpl;
        std::ofstream(root + KIV_VIRTUAL_PHONE_MARKER) << "bench\n";
        char error[256];
        if (!kivVirtualSetupDevices(tmpl, kWidth, kHeight, error, sizeof(error)))
            abort();
        // Set once the device files exist and before the first phone path, /dev/fb/0, is opened.
        setenv("PHONEBASE_ROOT", tmpl, 1);
        screen = new fbDevice("/dev/fb/0");
        if (!screen->IsOpen())
            abort();

        // The pixel file is an 8-byte header, width then height as 32-bit integers in host order,
        // followed by the rows of 16-bit pixels: 224,648 bytes here.
        std::string file(8, '\0');
        int32_t size[2] = {kWidth, kHeight};
        memcpy(&file[0], size, 8);
        picture.resize(static_cast<size_t>(kWidth) * kHeight);
        // The product is formed before the shift and the cast keeps its bits 16 to 31, giving
        // scattered but repeatable pixels: 0 for i = 0, 0x9E37 for i = 1.
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = static_cast<fbPixel>(i * 2654435761u >> 16);
        file.append(reinterpret_cast<const char*>(picture.data()), picture.size() * 2);
        if (!kivWriteBinFile("/picture.pix", file.data(), static_cast<int>(file.size())))
            abort();

        // The large font is only written out here; BM_FontReadFile and BM_FontLoad read it. The
        // text benchmarks use simpFont, loaded below.
        fontBuilder::GlyphMap glyphs = readUnifontGlyphs();
        std::string bmp = fontBuilder::encodeFont(glyphs, {});
        if (!kivWriteBinFile("/unifont.dob", bmp.data(), static_cast<int>(bmp.size())))
            abort();
        // The built font is read by its host path, then stored on the phone, because
        // LoadFontFromFile is given a phone path.
        std::ifstream simp(PHONEBASE_RESOURCE_BUILD_DIR "/simpFont.dob", std::ios::binary);
        std::ostringstream simpBytes;
        simpBytes << simp.rdbuf();
        std::string simpFont = simpBytes.str();
        if (!kivWriteBinFile("/simpFont.dob", simpFont.data(), static_cast<int>(simpFont.size())) ||
            !font.LoadFontFromFile("/simpFont.dob"))
            abort();
    }
    ~BenchScreen() {
        // The screen is closed before the shared block and the directory holding its device are
        // removed.
        delete screen;
        kivShareRemoveBlock();
        std::system(("rm -rf '" + root + "'").c_str());
    }
    // Turns a phone path into the host path that the peers hand to plain fopen.
    std::string host(const char* p) const { return root + p; }
};

BenchScreen& bench() {
    // Constructed on the first call, so the setup runs inside the first benchmark, before that one
    // starts its clock.
    static BenchScreen s;
    return s;
}

// Must be called after the loop, when iterations() is final. It divides all wall time since start,
// so nothing untimed may stand between start and the loop.
double nsPerIteration(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() ? ns / static_cast<double>(state.iterations()) : 0;
}

void ratio(benchmark::State& state, std::chrono::steady_clock::time_point start, double peerNs) {
    // A peer time of zero would make the division meaningless, so the counter is left out.
    if (peerNs > 0)
        state.counters["x_peer"] = nsPerIteration(state, start) / peerNs;
}

// ---------------------------------------------------------------------------

void BM_FillMemset(benchmark::State& state) {
    BenchScreen& b = bench();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Both bytes of the pixel are 0x5A, so a byte fill does the whole job.
        memset(b.screen->m_pPixels, 0x5A, static_cast<size_t>(kWidth) * kHeight * 2);
        // Makes the compiler treat the written memory as read, so the stores cannot be dropped.
        benchmark::ClobberMemory();
    }
    // The library may call this function several times with growing iteration counts; each call
    // overwrites the value, so the last one's stays.
    b.fillPeerNs = nsPerIteration(state, start);
}
BENCHMARK(BM_FillMemset);

// 0xF800 has unequal bytes: the pixel loop, not memset.
// drawRect and drawProgress through the text method, each against FillRect
// of the same rectangles on the open screen, alternating in one run. Every
// result is counted, and the screen is checked afterwards.
void BM_DrawRectVsFillRect(benchmark::State& state) {
    BenchScreen& b = bench();
    // Edges, with right and bottom exclusive: the same rectangle as x 40, y 190, width 400, height
    // 14 in the text call below.
    const chRect bar(40, 190, 440, 204);
    const int kCalls = 200;
    int64_t nDone = 0;
    benchAlternate::run(
        state,
        [&] {
            for (int i = 0; i < kCalls; ++i)
                nDone += b.screen->FillRect(0x001F, bar);
            benchmark::ClobberMemory();
        },
        [&] {
            // The text method reports success as an empty string, which adds one to the count just
            // as a successful FillRect does.
            for (int i = 0; i < kCalls; ++i)
                nDone += call_text_method("drawRect(40, 190, 400, 14, 0, 0, 255)").IsEmpty();
        });
    // Both sides add 200 a round, and the check expects one round more than iterations(): with 7
    // iterations, 2 * 200 * 8 = 3200. The pixel tested, x 439 and y 203, is the bar's last corner.
    if (nDone != 2 * kCalls * static_cast<int64_t>(state.iterations() + 1) ||
        b.screen->m_pPixels[203 * kWidth + 439] != 0x001F)
        state.SkipWithError("a rectangle was not drawn");
    // ours_ms covers a round of 200 calls, so 2 ms would come out as 10 microseconds a call.
    state.counters["ours_us_per_call"] = state.counters["ours_ms"] * 1000 / kCalls;
    state.counters["ours_min_us_per_call"] = state.counters["ours_min_ms"] * 1000 / kCalls;
    state.counters["ours_max_us_per_call"] = state.counters["ours_max_ms"] * 1000 / kCalls;
    // What each call must ask the driver (the shown page, the sizes): on
    // the virtual phone a request also logs a line.
    int fd = kivDevOpen("/dev/fb/0", O_RDWR);
    kivFbVarScreenInfo var;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i)
        if (kivDevIoctlPtr(fd, KIV_FBIOGET_VSCREENINFO, &var) < 0)
            abort();
    state.counters["driver_us_per_request"] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kCalls;
    kivDevClose(fd);
}
BENCHMARK(BM_DrawRectVsFillRect)->Iterations(7);

// A download's bar: each call sees 1/200 more received (the bar grows 2
// pixels), as "romRecvSize" is written between the calls; the peer fills
// the bar whole for the same count. Both write the count the same way.
void BM_DrawProgressVsFillRect(benchmark::State& state) {
    BenchScreen& b = bench();
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    // Points at the received count inside the shared object; both sides write their progress
    // straight through it.
    char* pReceived = nullptr;
    {
        // The inner braces release the lock before the timed rounds begin.
        chGlobalLock lock;
        for (const char* lpszPair : {"romFileSize=1000000", "romRecvSize=0", "romServerID=0"}) {
            std::string sPair(lpszPair);
            // Splits name from value: for "romFileSize=1000000" the '=' is at 11, so the name is
            // the first 11 characters and the value starts at 12. Each value must fit the object's
            // 12 bytes with its NUL.
            size_t nAt = sPair.find('=');
            char* p = static_cast<char*>(manager.GetNamedObject(sPair.substr(0, nAt).c_str(), 12));
            if (p == nullptr) {
                state.SkipWithError("transfer objects");
                return;
            }
            std::snprintf(p, 12, "%s", sPair.c_str() + nAt + 1);
            if (sPair.compare(0, nAt, "romRecvSize") == 0)
                pReceived = p;
        }
    }
    const int kCalls = 200;
    int64_t nDone = 0;
    benchAlternate::run(
        state,
        [&] {
            for (int i = 1; i <= kCalls; ++i) {
                std::snprintf(pReceived, 12, "%d", i * 5000);
                // The boundary between received and remaining: i = 1 gives 5000 of 1,000,000
                // bytes, 2 of the 400 pixels, so 42; i = 200 gives 440.
                int nSplit = 40 + static_cast<int>(400.0 * (i * 5000) / 1000000);
                nDone += b.screen->FillRect(0xF800, chRect(40, 190, nSplit, 204));
                // At 440 nothing remains to fill, so the step is counted as done without a call
                // and every i still adds two.
                nDone += nSplit == 440 || b.screen->FillRect(0xFFFF, chRect(nSplit, 190, 440, 204));
            }
            benchmark::ClobberMemory();
        },
        [&] {
            for (int i = 1; i <= kCalls; ++i) {
                std::snprintf(pReceived, 12, "%d", i * 5000);
                // Counted twice to match the two fills of the peer.
                nDone += 2 * call_text_method("drawProgress(40, 190, 400, 14)").IsEmpty();
            }
        });
    // With 7 iterations this is 4 * 200 * 8 = 6400. Either side ends on a full bar, so the last
    // corner has to be in the received colour.
    if (nDone != 4 * kCalls * static_cast<int64_t>(state.iterations() + 1) ||
        b.screen->m_pPixels[203 * kWidth + 439] != 0xF800)
        state.SkipWithError("a bar was not drawn");
    state.counters["ours_us_per_call"] = state.counters["ours_ms"] * 1000 / kCalls;
    state.counters["ours_min_us_per_call"] = state.counters["ours_min_ms"] * 1000 / kCalls;
    state.counters["ours_max_us_per_call"] = state.counters["ours_max_ms"] * 1000 / kCalls;
}
BENCHMARK(BM_DrawProgressVsFillRect)->Iterations(7);

void BM_FillRect(benchmark::State& state) {
    BenchScreen& b = bench();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Covers the same bytes as BM_FillMemset, whose time is the divisor below.
        b.screen->FillRect(0xF800, chRect(0, 0, kWidth, kHeight));
        benchmark::ClobberMemory();
    }
    ratio(state, start, b.fillPeerNs);
}
BENCHMARK(BM_FillRect);

void BM_BitbltMemcpy(benchmark::State& state) {
    BenchScreen& b = bench();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        memcpy(b.screen->m_pPixels, b.picture.data(), b.picture.size() * 2);
        benchmark::ClobberMemory();
    }
    b.copyPeerNs = nsPerIteration(state, start);
}
BENCHMARK(BM_BitbltMemcpy);

void BM_BitbltReadAndMemcpy(benchmark::State& state) {
    BenchScreen& b = bench();
    // Holds header and pixels together, allocated before the clock starts so that only reading and
    // copying are timed.
    std::vector<char> buffer(8 + b.picture.size() * 2);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Opened anew in each iteration, since BitbltPixelFile is also given a path every time.
        FILE* f = fopen(b.host("/picture.pix").c_str(), "rb");
        if (!f || fread(buffer.data(), 1, buffer.size(), f) != buffer.size())
            abort();
        fclose(f);
        // Skips the 8-byte header to reach the pixels.
        memcpy(b.screen->m_pPixels, buffer.data() + 8, b.picture.size() * 2);
        benchmark::ClobberMemory();
    }
    b.readCopyPeerNs = nsPerIteration(state, start);
}
BENCHMARK(BM_BitbltReadAndMemcpy);

void BM_BitbltPixelFile(benchmark::State& state) {
    BenchScreen& b = bench();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!b.screen->BitbltPixelFile("/picture.pix", 0, 0))
            abort();
    // Two ratios from one run: x_peer against the copy alone, x_read_memcpy against reading the
    // file and copying.
    ratio(state, start, b.copyPeerNs);
    if (b.readCopyPeerNs > 0)
        state.counters["x_read_memcpy"] = nsPerIteration(state, start) / b.readCopyPeerNs;
}
BENCHMARK(BM_BitbltPixelFile);

// The same glyphs, looked up once beforehand, copied row by row.
void BM_TextPlainCopy(benchmark::State& state) {
    BenchScreen& b = bench();
    // The pointers are borrowed from the shared font and used through the whole timed loop, so
    // that font must not be reloaded meanwhile.
    std::vector<pixelCharGraphy*> glyphs;
    for (const char* p = kText; *p;) {
        int n = 0;
        // n receives the character's length in bytes, which moves p on. The cast to 16 bits loses
        // nothing as long as kText stays within the Basic Multilingual Plane.
        unsigned int code = chUTF8Word(p, &n);
        p += n;
        glyphs.push_back(b.font.GetCharGraphy(static_cast<uint16_t>(code)));
    }
    iMemoryDC dc(chSize(kWidth, kHeight));
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int x = 0;
        for (pixelCharGraphy* g : glyphs) {
            for (int row = 0; row < g->m_size.cy; ++row)
                memcpy(dc.m_pBufferData + (10 + row) * kWidth + x, g->m_pBufferData + row * g->m_size.cx,
                       static_cast<size_t>(g->m_size.cx) * 2);
            x += g->m_size.cx;
        }
        benchmark::ClobberMemory();
    }
    b.textPeerNs = nsPerIteration(state, start);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(glyphs.size()));
}
BENCHMARK(BM_TextPlainCopy);

void BM_TextOut(benchmark::State& state) {
    BenchScreen& b = bench();
    iMemoryDC dc(chSize(kWidth, kHeight));
    int64_t nGlyphs = 0;
    // Counts characters with the same decoder, so both text benchmarks report their rate over the
    // same 49 glyphs.
    for (const char* p = kText; *p; ++nGlyphs) {
        int n = 0;
        chUTF8Word(p, &n);
        p += n;
    }
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Decoding and glyph lookup are inside the timing here, while the peer did both
        // beforehand; x_peer includes that cost.
        dc.TextOut(kText, chPoint(0, 10), b.font);
        benchmark::ClobberMemory();
    }
    ratio(state, start, b.textPeerNs);
    state.SetItemsProcessed(state.iterations() * nGlyphs);
}
BENCHMARK(BM_TextOut);

void BM_FontReadFile(benchmark::State& state) {
    BenchScreen& b = bench();
    std::vector<char> buffer;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        FILE* f = fopen(b.host("/unifont.dob").c_str(), "rb");
        if (!f)
            abort();
        fseek(f, 0, SEEK_END);
        // The first iteration allocates; later ones find the size unchanged and reuse the memory.
        buffer.resize(static_cast<size_t>(ftell(f)));
        fseek(f, 0, SEEK_SET);
        if (fread(buffer.data(), 1, buffer.size(), f) != buffer.size())
            abort();
        fclose(f);
        benchmark::DoNotOptimize(buffer.data());
    }
    b.loadPeerNs = nsPerIteration(state, start);
}
BENCHMARK(BM_FontReadFile)->Unit(benchmark::kMillisecond);

void BM_FontLoad(benchmark::State& state) {
    BenchScreen& b = bench();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A new font each time, so no iteration profits from an earlier load; its destruction is
        // timed as well.
        pixelFont font;
        if (!font.LoadFontFromFile("/unifont.dob"))
            abort();
        benchmark::DoNotOptimize(font.m_nLineHeight);
    }
    ratio(state, start, b.loadPeerNs);
}
BENCHMARK(BM_FontLoad)->Unit(benchmark::kMillisecond);

} // namespace
