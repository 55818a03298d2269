// The frame buffer on small virtual screens, pixel by pixel: fills and
// pictures partly or wholly off-screen, lying pixel-file headers, the
// process-wide mapping and its visible page, the drawing text methods, and
// the tool's screenshots matched against a reference picture.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "childProcess.h"
#include "dotScreen.h"
#include "fileStream.h"
#include "kivDevice.h"
#include "fontFixture.h"
#include "kivShare.h"
#include "kivVirtualPhone.h"
#include "phoneRoot.h"
#include "textMethod.h"
#include "traceCapture.h"
#include "virtualPhone.h"

namespace {

struct geometry {
    int width, height, stride, pages, yoffset, bpp;
};

// A virtual phone whose frame buffers have this geometry.
void makeScreen(PhoneRoot& root, const geometry& g) {
    std::string section = "width = " + std::to_string(g.width) + "\nheight = " + std::to_string(g.height) +
                          "\nstride = " + std::to_string(g.stride) + "\npages = " + std::to_string(g.pages) +
                          "\nyoffset = " + std::to_string(g.yoffset) + "\nbpp = " + std::to_string(g.bpp) + "\n";
    root.write(KIV_VDEV_SETTINGS, "[fb0]\n" + section + "[fb2]\n" + section);
    makeVirtualPhone(root);
}

// The frame buffer's memory as pixels.
std::vector<fbPixel> screenPixels(const PhoneRoot& root, const char* device = "/dev/fb/0") {
    std::string bytes = root.read(device);
    std::vector<fbPixel> pixels(bytes.size() / 2);
    memcpy(pixels.data(), bytes.data(), pixels.size() * 2);
    return pixels;
}

void setScreen(const PhoneRoot& root, fbPixel value) {
    std::vector<fbPixel> pixels = screenPixels(root);
    for (auto& p : pixels)
        p = value;
    root.write("/dev/fb/0", std::string(reinterpret_cast<const char*>(pixels.data()), pixels.size() * 2));
}

std::string le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

// A pixel file whose pixel (x, y) is 0x100 * (y + 1) + x + 1, so every
// pixel names its place.
std::string pixelFile(int w, int h, int32_t headerW = 0, int32_t headerH = 0) {
    std::string out = le32(headerW ? headerW : w) + le32(headerH ? headerH : h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            fbPixel p = static_cast<fbPixel>(0x100 * (y + 1) + x + 1);
            out += static_cast<char>(p & 0xFF);
            out += static_cast<char>(p >> 8);
        }
    return out;
}

const geometry kSmall = {8, 6, 10, 1, 0, 16}; // 8 x 6 visible, 10 pixels a line

// A write past the end of a small mapping lands in the rest of its last
// page: no fault, and the file never shows it. That rest reads as zeros
// until something writes there, so it is checked through the mapping.
bool pastTheMappingUntouched(const fbDevice& screen) {
    size_t nMapped = static_cast<size_t>(screen.m_nStride) * 2 * static_cast<size_t>(screen.m_nHeight);
    size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(screen.m_pPixels);
    for (size_t i = nMapped; i % nPage != 0; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace

TEST(FrameBuffer, OpensSixteenBitScreensOnly) {
    PhoneRoot root;
    makeScreen(root, kSmall);
    fbDevice screen("/dev/fb/0");
    ASSERT_TRUE(screen.IsOpen());
    EXPECT_EQ(screen.m_nStride, 10);
    EXPECT_EQ(screen.m_nWidth, 8);
    EXPECT_EQ(screen.m_nHeight, 6);
    EXPECT_EQ(screen.m_nYRes, 6);
    EXPECT_EQ(screen.m_nBitsPerPixel, 16);

    // ResetPiex covers the whole mapping, stride x height.
    EXPECT_TRUE(screen.ResetPiex(0xA5A5));
    EXPECT_TRUE(pastTheMappingUntouched(screen));
    std::vector<fbPixel> pixels = screenPixels(root);
    ASSERT_EQ(pixels.size(), 60u);
    for (fbPixel p : pixels)
        EXPECT_EQ(p, 0xA5A5);
    screen.Close();
    EXPECT_FALSE(screen.ResetPiex(0));
    EXPECT_FALSE(screen.FillRect(0, chRect(0, 0, 1, 1)));
    EXPECT_FALSE(screen.BitbltPixelFile("/p.pix", 0, 0));

    EXPECT_FALSE(fbDevice("/dev/fb/7").IsOpen());
    EXPECT_FALSE(fbDevice("").IsOpen());
    // A failed request or mapping leaves the device closed.
    for (int nth : {2, 3, 4}) { // open, fixed info, variable info, map
        kivFaultFailDevice(nth, 0);
        EXPECT_FALSE(fbDevice("/dev/fb/0").IsOpen()) << nth;
        kivFaultFailDevice(0, 0);
    }
    PhoneRoot wide;
    makeScreen(wide, {8, 6, 8, 1, 0, 32});
    EXPECT_FALSE(fbDevice("/dev/fb/0").IsOpen());
}

TEST(FrameBuffer, FillIsClippedToTheMapping) {
    PhoneRoot root;
    makeScreen(root, kSmall);
    const struct {
        chRect rect;
        bool result;
    } cases[] = {
        {{2, 1, 5, 3}, true},
        {{-3, -2, 2, 2}, true},           // off the top-left
        {{7, 4, 100, 100}, true},         // into the stride's spare pixels and past the last line
        {{10, 0, 20, 6}, true},           // wholly past the lines
        {{0, 6, 10, 9}, true},            // wholly below
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, true},
        {{5, 5, 5, 9}, false},            // empty
        {{5, 5, 2, 2}, false},            // negative size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rect.left << "," << c.rect.top << "," << c.rect.right << ","
                                          << c.rect.bottom);
        setScreen(root, 0);
        fbDevice screen("/dev/fb/0");
        EXPECT_EQ(screen.FillRect(0xF800, c.rect), c.result);
        EXPECT_TRUE(pastTheMappingUntouched(screen));
        std::vector<fbPixel> pixels = screenPixels(root);
        ASSERT_EQ(pixels.size(), 60u); // the file never grows
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 10; ++x) {
                bool in = c.result && x >= c.rect.left && x < c.rect.right && y >= c.rect.top && y < c.rect.bottom;
                EXPECT_EQ(pixels[static_cast<size_t>(y * 10 + x)], in ? 0xF800 : 0) << x << "," << y;
            }
    }
}

TEST(FrameBuffer, PixelFilesAreClippedAndCheckedBeforeAnyPixelIsDrawn) {
    PhoneRoot root;
    makeScreen(root, kSmall);
    struct {
        const char* what;
        std::string file;
        int x, y;
        bool result;
        int w, h; // of the picture drawn, when it is
    } cases[] = {
        {"inside", pixelFile(3, 2), 1, 1, true, 3, 2},
        {"off the top-left", pixelFile(4, 4), -2, -3, true, 4, 4},
        {"off the bottom-right", pixelFile(4, 4), 8, 4, true, 4, 4},
        {"larger than the screen", pixelFile(30, 20), -5, -5, true, 30, 20},
        {"wholly off-screen", pixelFile(2, 2), INT_MAX, INT_MIN, true, 2, 2},
        {"extra bytes after the pixels", pixelFile(2, 2) + "tail", 0, 0, true, 2, 2},
        {"header only", le32(2) + le32(2), 0, 0, false, 0, 0},
        {"short header", le32(2) + "\x02", 0, 0, false, 0, 0},
        {"one pixel short", pixelFile(3, 3).substr(0, 8 + 17), 0, 0, false, 0, 0},
        {"header claims more rows", pixelFile(3, 3, 3, 4), 0, 0, false, 0, 0},
        {"width 1280", pixelFile(1, 1, 1280, 1), 0, 0, false, 0, 0},
        {"height 1024", pixelFile(1, 1, 1, 1024), 0, 0, false, 0, 0},
        {"width 0", le32(0) + le32(1) + "ab", 0, 0, false, 0, 0},
        {"negative width", pixelFile(1, 1, -1, 1), 0, 0, false, 0, 0},
        {"negative height", pixelFile(1, 1, 1, INT_MIN), 0, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setScreen(root, 0);
        root.write("/p.pix", c.file);
        fbDevice screen("/dev/fb/0");
        EXPECT_EQ(screen.BitbltPixelFile("/p.pix", c.x, c.y), c.result);
        EXPECT_TRUE(pastTheMappingUntouched(screen));
        std::vector<fbPixel> pixels = screenPixels(root);
        ASSERT_EQ(pixels.size(), 60u);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 10; ++x) {
                int64_t px = static_cast<int64_t>(x) - c.x, py = static_cast<int64_t>(y) - c.y;
                bool in = c.result && px >= 0 && px < c.w && py >= 0 && py < c.h;
                fbPixel expected = in ? static_cast<fbPixel>(0x100 * (py + 1) + px + 1) : 0;
                EXPECT_EQ(pixels[static_cast<size_t>(y * 10 + x)], expected) << x << "," << y;
            }
    }
    // The largest picture the format allows is taken.
    root.write("/big.pix", pixelFile(1279, 1023));
    EXPECT_TRUE(fbDevice("/dev/fb/0").BitbltPixelFile("/big.pix", 0, 0));
    EXPECT_FALSE(fbDevice("/dev/fb/0").BitbltPixelFile("/missing.pix", 0, 0));
}

TEST(FrameBuffer, ProcessMappingShowsTheVisiblePage) {
    PhoneRoot root;
    makeScreen(root, {8, 6, 10, 2, 6, 16}); // two pages, the second shown
    fbBuffer buffer("/dev/fb/0");
    ASSERT_NE(buffer.m_pPixels, nullptr);
    EXPECT_EQ(buffer.GetCanvasSize(), chSize(10, 6));
    EXPECT_EQ(buffer.GetScreenSize(), chSize(8, 6));
    EXPECT_EQ(buffer.m_nYOffset, 6);
    EXPECT_EQ(buffer.GetFrameBuffer(), buffer.m_pPixels + 10 * 6);
    EXPECT_EQ(buffer.m_nMapBytes, 10u * 12 * 2);

    TraceCapture trace;
    PhoneRoot other;
    makeScreen(other, {8, 6, 8, 1, 0, 32});
    fbBuffer wide("/dev/fb/0");
    EXPECT_EQ(wide.GetFrameBuffer(), nullptr);
    EXPECT_TRUE(trace.checked("var_info.bits_per_pixel == sizeof(fbPixel) * 8"));
    EXPECT_TRUE(trace.checked("File to open frame buffer device [/dev/fb/0]"));
    fbBuffer missing("/dev/fb/5");
    EXPECT_EQ(missing.GetFrameBuffer(), nullptr);
    EXPECT_EQ(missing.GetCanvasSize(), chSize());
}

// The process-wide frame buffer binds to the root of its first use, so
// the screen context is tried in a child of its own.
TEST(FrameBuffer, ScreenContextDrawsOnTheVisiblePage) {
    PhoneRoot root;
    makeScreen(root, {480, 4, 512, 2, 4, 16});
    ChildProcess drawer;
    ASSERT_TRUE(drawer.startForked([] {
        iScreenDC dc;
        bool ok = dc.m_size == chSize(512, 4) && dc.m_rcClip == chRect(0, 0, 512, 4);
        dc.FillSolidRect(chRect(-10, 1, 3, 100), 0x07E0);
        return ok ? 0 : 1;
    }));
    EXPECT_EQ(drawer.wait(10000), 0);
    std::vector<fbPixel> pixels = screenPixels(root);
    ASSERT_EQ(pixels.size(), 512u * 8);
    for (size_t i = 0; i < pixels.size(); ++i) {
        size_t y = i / 512, x = i % 512;
        bool in = y >= 5 && x < 3; // lines 1..3 of the page that starts at line 4
        ASSERT_EQ(pixels[i], in ? 0x07E0 : 0) << x << "," << y;
    }
}

// ---------------------------------------------------------------------------
// The drawing text methods

namespace {

std::string call(const std::string& text) { return static_cast<const char*>(call_text_method(text.c_str())); }

void setObject(const char* name, int size, const std::string& text) {
    char* p = static_cast<char*>(chNamedObjectManager::GetSystemManager().GetNamedObject(name, size));
    ASSERT_NE(p, nullptr);
    memset(p, 0, static_cast<size_t>(size));
    memcpy(p, text.data(), std::min(text.size(), static_cast<size_t>(size)));
}

std::string objectText(const char* name) {
    int size = 0;
    const char* p = static_cast<const char*>(chNamedObjectManager::GetSystemManager().FindNamedObject(name, &size));
    return p ? std::string(p, strnlen(p, static_cast<size_t>(size))) : "";
}

// Pixels of line y from x0 to x1 (exclusive) of a 480-wide screen.
std::vector<fbPixel> lineOf(const PhoneRoot& root, int y, int x0, int x1) {
    std::vector<fbPixel> p = screenPixels(root);
    return std::vector<fbPixel>(p.begin() + y * 480 + x0, p.begin() + y * 480 + x1);
}

} // namespace

TEST(DrawMethods, RectanglesAndPictures) {
    PhoneRoot root;
    makeVirtualPhone(root);
    EXPECT_EQ(call("drawRect(0, 0, 10, 10, 255, 255, 255)"), "");
    EXPECT_EQ(lineOf(root, 9, 8, 11), (std::vector<fbPixel>{0xFFFF, 0xFFFF, 0}));
    call("drawRect(0, 0, 10, 10, 255, 0, 0)");
    EXPECT_EQ(lineOf(root, 0, 0, 1)[0], 0xF800);
    call("drawRect(0x10, 0, 2, 1, 0, 255, 0)"); // numbers may be hexadecimal
    EXPECT_EQ(lineOf(root, 0, 16, 18), (std::vector<fbPixel>{0x07E0, 0x07E0}));
    call("drawRect(470, 230, 100, 100, 0, 0, 255)"); // clipped at the corner
    EXPECT_EQ(lineOf(root, 233, 469, 480).front(), 0);
    EXPECT_EQ(lineOf(root, 233, 469, 480).back(), 0x001F);
    call("drawRect(2147483647, 2147483647, 2147483647, 2147483647, 0, 0, 255)");

    root.write("/p.pix", pixelFile(2, 2));
    call("drawPixelFile(/p.pix, 478, 232)");
    EXPECT_EQ(lineOf(root, 233, 478, 480), (std::vector<fbPixel>{0x0201, 0x0202}));
    // A picture that cannot be drawn clears the screen to black.
    root.write("/bad.pix", pixelFile(2, 2, 2, 3));
    call("drawPixelFile(/bad.pix, 0, 0)");
    for (fbPixel p : screenPixels(root))
        ASSERT_EQ(p, 0);

    const struct {
        const char* text;
        const char* check;
    } counts[] = {
        {"drawRect(0, 0, 1, 1, 2, 3)", "objParams.GetSize() == 7"},
        {"drawPixelFile(/p.pix, 0)", "objParams.GetSize() == 3"},
        {"drawText(0, 0)", "objParams.GetSize() == 3"},
        {"drawProgress(0, 0, 1)", "objParams.GetSize() == 4"},
    };
    for (const auto& c : counts) {
        TraceCapture trace;
        EXPECT_EQ(call(c.text), "");
        EXPECT_TRUE(trace.checked(c.check)) << c.text;
    }
    for (fbPixel p : screenPixels(root))
        ASSERT_EQ(p, 0);
}

TEST(DrawMethods, ProgressBarFromTheDownloadObjects) {
    PhoneRoot root;
    makeVirtualPhone(root);
    const std::vector<fbPixel> red(50, 0xF800), white(150, 0xFFFF);
    fileDownload server;
    ASSERT_TRUE(server.OpenRomServer());
    setObject("romFileSize", 12, "1000");
    setObject("romRecvSize", 12, "250");
    call("drawProgress(10, 100, 200, 8)");
    EXPECT_EQ(lineOf(root, 100, 10, 60), red);
    EXPECT_EQ(lineOf(root, 107, 60, 210), white);
    EXPECT_EQ(lineOf(root, 108, 10, 11)[0], 0);
    EXPECT_EQ(lineOf(root, 100, 9, 10)[0], 0);
    EXPECT_EQ(lineOf(root, 100, 210, 211)[0], 0);

    // More received than the total: a full bar, never one past its edge.
    setObject("romRecvSize", 12, "5000");
    call("drawProgress(10, 120, 200, 1)");
    EXPECT_EQ(lineOf(root, 120, 10, 210), std::vector<fbPixel>(200, 0xF800));
    EXPECT_EQ(lineOf(root, 120, 210, 211)[0], 0);

    // Nothing received, or no server: nothing drawn.
    setScreen(root, 0);
    setObject("romRecvSize", 12, "0");
    call("drawProgress(10, 100, 200, 8)");
    // A total of 1 or less is not known yet (the image head is still being
    // read): nothing drawn, so the bar only grows.
    for (const char* total : {"1", "0", "-5"}) {
        setObject("romFileSize", 12, total);
        setObject("romRecvSize", 12, "1");
        call("drawProgress(10, 100, 200, 8)");
    }
    setObject("romFileSize", 12, "1000");
    // A server id of a process that has ended: the transfer is marked failed.
    server.CloseRomServer();
    ChildProcess ended;
    ASSERT_TRUE(ended.startForked([] { return 0; }));
    pid_t dead = ended.pid();
    ASSERT_EQ(ended.wait(10000), 0);
    // Nobody holds the role: a dead server's id, or one that names a live
    // process now (a reused pid), is a server that crashed.
    for (pid_t id : {dead, getppid()}) {
        SCOPED_TRACE(id);
        setObject("romRecvSize", 12, "250");
        setObject("romTranStat", 32, "downloading");
        setObject("romServerID", 12, std::to_string(id));
        call("drawProgress(10, 100, 200, 8)");
        EXPECT_EQ(objectText("romTranStat"), "failed");
        EXPECT_EQ(objectText("romTranInfo"), "server crashed");
        for (fbPixel p : screenPixels(root))
            ASSERT_EQ(p, 0);
    }
}

// The bar is drawn in part when only its split moved, yet every call
// leaves the screen exactly as drawing the whole bar over what it showed
// would: growing, going back, past the total, its box moved, grown, cut or
// partly off the screen, after a pan, and after this process or another
// one drew over it.
TEST(DrawMethods, ProgressBarDrawnInPartMatchesAWholeRedraw) {
    PhoneRoot root;
    const int kStride = 40, kHeight = 8;
    makeScreen(root, {32, kHeight, kStride, 2, 0, 16});
    root.write("/mini-boot/resource/simpFont.dob", fontFixture::range('A', 'A', {fontFixture::glyph({"#.#"})}));
    pixelFont font;
    ASSERT_TRUE(font.LoadFontFromFile("/mini-boot/resource/simpFont.dob"));
    fileDownload server;
    ASSERT_TRUE(server.OpenRomServer());
    setObject("romFileSize", 12, "1000");
    // What the screen should show after drawProgress(x, y, w, h) with
    // recv received: the bar drawn whole over the page shown.
    auto wholeBar = [&](std::vector<fbPixel> p, int page, int x, int y, int w, int h, int recv) {
        int split = x + static_cast<int>(static_cast<double>(w) * std::min(recv, 1000) / 1000);
        for (int row = std::max(y, 0); row < std::min(y + h, kHeight); ++row)
            for (int col = std::max(x, 0); col < std::min(x + w, kStride); ++col)
                p[static_cast<size_t>((page * kHeight + row) * kStride + col)] = col < split ? 0xF800 : 0xFFFF;
        return p;
    };
    struct Step {
        int x, y, w, h, recv;
        const char* before; // drawn first: "" nothing, "rect", "fbDevice", "screenDC", "child", "pan"
    };
    const Step steps[] = {
        {4, 2, 24, 3, 100, ""},      {4, 2, 24, 3, 400, ""},      {4, 2, 24, 3, 400, ""},
        {4, 2, 24, 3, 250, ""},      {4, 2, 24, 3, 999, ""},      {4, 2, 24, 3, 5000, ""},
        {4, 2, 24, 3, 10, ""},       {4, 2, 24, 3, 600, "rect"},  {4, 2, 24, 3, 700, "fbDevice"},
        {4, 2, 24, 3, 750, "screenDC"}, {4, 2, 24, 3, 760, "screenDC text"},
        {4, 2, 24, 3, 300, "child"}, {5, 2, 24, 3, 300, ""},      {5, 1, 24, 5, 800, ""},
        {5, 1, 20, 5, 200, ""},      {20, 6, 30, 4, 500, ""},     {20, 6, 30, 4, 900, ""},
        {-6, 0, 12, 2, 700, ""},     {-6, 0, 12, 2, 100, ""},     {4, 2, 24, 3, 500, "pan"},
        {4, 2, 24, 3, 700, ""},      {4, 2, 24, 3, 200, "pan"},   {12, 0, -5, 1, 300, ""},
        {12, 0, -5, 1, 900, ""},     {4, 4, 24, -2, 100, ""},     {4, 4, 24, -2, 800, ""},
        // Wider and taller than the screen: none of its corners shows.
        {-2, -2, 44, 12, 300, ""},   {-2, -2, 44, 12, 400, "child"},
    };
    int page = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(std::to_string(st.x) + "," + std::to_string(st.y) + "," + std::to_string(st.w) + "," +
                     std::to_string(st.h) + " recv " + std::to_string(st.recv) + " " + st.before);
        std::string before = st.before;
        if (before == "rect") {
            call("drawRect(22, 3, 2, 1, 0, 255, 0)"); // where no corner or split lies
        } else if (before == "fbDevice") {
            fbDevice other("/dev/fb/0");
            ASSERT_TRUE(other.FillRect(0x1234, chRect(0, 2, 10, 3)));
        } else if (before == "screenDC") {
            // The drawing context on the screen, inside the bar: no corner
            // or split edge shows it.
            iScreenDC dc;
            dc.FillSolidRect(chRect(8, 3, 12, 4), 0x1111);
        } else if (before == "screenDC text") {
            iScreenDC dc;
            dc.TextOut("A", chPoint(9, 2), font);
        } else if (before == "child") {
            ChildProcess child;
            ASSERT_TRUE(child.startForked([] {
                fbDevice other("/dev/fb/0");
                return other.FillRect(0x4321, chRect(0, 0, 40, 8)) ? 0 : 1;
            }));
            ASSERT_EQ(child.wait(10000), 0);
        } else if (before == "pan") {
            page = 1 - page;
            makeScreen(root, {32, kHeight, kStride, 2, page * kHeight, 16});
        }
        std::vector<fbPixel> expected = wholeBar(screenPixels(root), page, st.x, st.y, st.w, st.h, st.recv);
        setObject("romRecvSize", 12, std::to_string(st.recv));
        call("drawProgress(" + std::to_string(st.x) + ", " + std::to_string(st.y) + ", " + std::to_string(st.w) +
             ", " + std::to_string(st.h) + ")");
        ASSERT_EQ(screenPixels(root), expected);
    }
}

// Rectangles and text land on the page the screen shows, also after the
// phone pans to another page, and on the screen of the root in force.
TEST(DrawMethods, DrawOnTheShownPageOfTheRootInForce) {
    using namespace fontFixture;
    PhoneRoot first;
    makeScreen(first, {16, 8, 16, 2, 8, 16}); // two pages, the second shown
    first.write("/mini-boot/resource/simpFont.dob", range('?', '?', {block(1, 1)}) + range('A', 'A', {block(2, 2)}));
    auto at = [](const PhoneRoot& r, int page, int x, int y) {
        return screenPixels(r)[static_cast<size_t>((page * 8 + y) * 16 + x)];
    };
    call("drawRect(0, 0, 2, 2, 255, 0, 0)");
    call("drawText(4, 0, \"A\")");
    EXPECT_EQ(at(first, 1, 0, 0), 0xF800);
    EXPECT_EQ(at(first, 1, 4, 0), 0xFFFF);
    EXPECT_EQ(at(first, 0, 0, 0), 0);
    EXPECT_EQ(at(first, 0, 4, 0), 0);
    // The phone pans to the first page.
    makeScreen(first, {16, 8, 16, 2, 0, 16});
    call("drawRect(0, 4, 2, 2, 0, 0, 255)");
    call("drawText(4, 4, \"A\")");
    EXPECT_EQ(at(first, 0, 0, 4), 0x001F);
    EXPECT_EQ(at(first, 0, 4, 4), 0xFFFF);
    EXPECT_EQ(at(first, 1, 0, 4), 0);
    EXPECT_EQ(at(first, 1, 4, 4), 0);
    {
        // Another root: its own screen and its own font.
        PhoneRoot second;
        makeScreen(second, {16, 8, 16, 1, 0, 16});
        second.write("/mini-boot/resource/simpFont.dob",
                     range('?', '?', {block(1, 1)}) + range('A', 'A', {block(3, 3)}));
        std::string before = first.read("/dev/fb/0");
        call("drawText(8, 0, \"A\")");
        EXPECT_EQ(at(second, 0, 8, 0), 0xFFFF);
        EXPECT_EQ(at(second, 0, 10, 2), 0xFFFF);
        iScreenDC dc;
        EXPECT_EQ(dc.m_pBufferData, xGetFrameBufferObject()->GetFrameBuffer());
        EXPECT_EQ(first.read("/dev/fb/0"), before);
    }
}

// The rectangle methods keep the screen open and mapped: a mode change
// made while it is (smaller, then larger than the memory mapped) and a
// program drawing beside them are still what the screen shows.
TEST(DrawMethods, KeptScreenFollowsAModeChange) {
    PhoneRoot root;
    makeScreen(root, {16, 8, 16, 2, 8, 16});
    auto pixel = [&](size_t i) { return screenPixels(root)[i]; };
    call("drawRect(0, 0, 1, 1, 255, 0, 0)");
    EXPECT_EQ(pixel(16 * 8), 0xF800);
    makeScreen(root, {8, 4, 8, 1, 0, 16});
    setScreen(root, 0);
    call("drawRect(0, 1, 8, 1, 0, 0, 255)");
    std::vector<fbPixel> p = screenPixels(root);
    EXPECT_EQ(std::vector<fbPixel>(p.begin() + 8, p.begin() + 16), std::vector<fbPixel>(8, 0x001F));
    EXPECT_EQ(p[7], 0);
    EXPECT_EQ(p[16], 0);
    makeScreen(root, {32, 8, 40, 2, 8, 16});
    setScreen(root, 0);
    {
        // Another program's drawing stays until the bar is drawn over it.
        fbDevice other("/dev/fb/0");
        ASSERT_TRUE(other.IsOpen());
        EXPECT_TRUE(other.FillRect(0x1234, chRect(0, 0, 40, 8)));
    }
    call("drawRect(0, 7, 50, 1, 255, 255, 255)");
    p = screenPixels(root);
    ASSERT_EQ(p.size(), 40u * 16);
    EXPECT_EQ(p[(8 + 7) * 40 + 31], 0xFFFF);
    EXPECT_EQ(p[(8 + 7) * 40 + 39], 0xFFFF); // the line's hidden part too, as fbDevice fills
    EXPECT_EQ(p[(8 + 6) * 40], 0x1234);
    EXPECT_EQ(p[7 * 40], 0);
}

// Threads of one program share the kept screen.
TEST(DrawMethods, ThreadsDrawOnOneKeptScreen) {
    PhoneRoot root;
    makeScreen(root, {16, 8, 16, 2, 8, 16});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::string text = "drawRect(0, " + std::to_string(t) + ", 16, 1, 0, 0, " + std::to_string(64 * t + 8) + ")";
            for (int i = 0; i < 50; ++i)
                call(text.c_str());
        });
    for (auto& t : threads)
        t.join();
    std::vector<fbPixel> p = screenPixels(root);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(std::vector<fbPixel>(p.begin() + (8 + t) * 16, p.begin() + (9 + t) * 16),
                  std::vector<fbPixel>(16, fbRGB(0, 0, 64 * t + 8)))
            << t;
}

// A rectangle drawn inside the bar by another thread while the bar is
// drawn (through the method, or fbDevice) is no part of the bar the next
// call finds: that call leaves the bar whole.
TEST(DrawMethods, ABarDrawnOverByAnotherThreadIsWholeAtTheNextCall) {
    PhoneRoot root;
    makeScreen(root, {32, 8, 32, 1, 0, 16});
    fileDownload server;
    ASSERT_TRUE(server.OpenRomServer());
    setObject("romFileSize", 12, "1000");
    setObject("romRecvSize", 12, "500");
    auto barIsWhole = [&] {
        std::vector<fbPixel> p = screenPixels(root);
        for (int y = 2; y < 5; ++y)
            for (int x = 2; x < 30; ++x)
                if (p[static_cast<size_t>(y * 32 + x)] != (x < 16 ? 0xF800 : 0xFFFF))
                    return false;
        return true;
    };
    call("drawProgress(2, 2, 28, 3)");
    // Inside the done part, away from its corners and split edges.
    for (int round = 0; round < 1000; ++round) {
        std::thread other([round] {
            if (round % 2 == 0) {
                call("drawRect(10, 3, 4, 1, 0, 255, 0)");
            } else {
                fbDevice screen("/dev/fb/0");
                screen.FillRect(0x07E0, chRect(10, 3, 14, 4));
            }
        });
        call("drawProgress(2, 2, 28, 3)");
        other.join();
        call("drawProgress(2, 2, 28, 3)");
        ASSERT_TRUE(barIsWhole()) << "round " << round;
    }
}

// Threads draw bars, rectangles and text while the phone pans and a thread
// forks children that draw too: no child waits for a lock that a parent's
// thread held, and the bar ends as a whole redraw leaves it.
TEST(DrawMethods, ThreadsAndForkedChildrenShareTheKeptScreen) {
    using namespace fontFixture;
    PhoneRoot root;
    makeScreen(root, {32, 8, 32, 2, 0, 16});
    root.write("/mini-boot/resource/simpFont.dob", range('?', '?', {block(1, 1)}) + range('A', 'A', {block(2, 1)}));
    fileDownload server;
    ASSERT_TRUE(server.OpenRomServer());
    {
        chGlobalLock lock;
        setObject("romFileSize", 12, "1000");
        setObject("romRecvSize", 12, "1");
    }
    std::atomic<bool> stop{false};
    std::atomic<int> childFailures{0}, badStatus{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                {
                    chGlobalLock lock;
                    setObject("romRecvSize", 12, std::to_string((i * 37 + t * 500) % 1000 + 1));
                }
                call("drawProgress(2, 2, 28, 3)");
            }
        });
    threads.emplace_back([&] {
        while (!stop) {
            call("drawRect(0, 6, 32, 1, 0, 255, 0)");
            call("drawText(0, 0, \"A\")");
        }
    });
    threads.emplace_back([&] {
#if defined(__SANITIZE_ADDRESS__)
        // This sanitizer's allocator takes no lock around fork: a child
        // forked while another thread allocates waits for good in malloc.
        return;
#endif
        for (int i = 0; i < 10; ++i) {
            ChildProcess child;
            if (!child.startForked([] {
                    call("drawRect(0, 7, 32, 1, 0, 0, 255)");
                    call("drawProgress(2, 2, 28, 3)");
                    call("drawText(4, 0, \"A\")");
                    return 0;
                })) {
                ++childFailures;
                continue;
            }
            int status = child.wait(10000);
            if (status != 0) {
                badStatus = status; // -1: still waiting after 10 s
                ++childFailures;
            }
        }
    });
    for (int i = 0; i < 6; ++i)
        makeScreen(root, {32, 8, 32, 2, (i % 2) * 8, 16});
    makeScreen(root, {32, 8, 32, 2, 8, 16});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    threads[0].join();
    threads[1].join();
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(childFailures, 0) << "a child's status " << badStatus;
    {
        chGlobalLock lock;
        setObject("romRecvSize", 12, "500");
    }
    call("drawProgress(2, 2, 28, 3)");
    std::vector<fbPixel> p = screenPixels(root);
    for (int y = 2; y < 5; ++y)
        for (int x = 2; x < 30; ++x)
            ASSERT_EQ(p[static_cast<size_t>((8 + y) * 32 + x)], x < 16 ? 0xF800 : 0xFFFF) << x << "," << y;
}

// ---------------------------------------------------------------------------
// The tool

namespace {

struct ToolRoot {
    PhoneRoot root;
    std::string work;
    // The work folder lies in the root, so init needs --force.
    ToolRoot() : work(root.path("/work")) { std::filesystem::create_directories(work); }
    int run(const std::vector<std::string>& args, std::string& out) {
        std::vector<std::string> argv = {"--root", root.root};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTool(argv, work, out);
    }
};

} // namespace

// A boot script draws a picture, text and a rectangle; the screenshot
// matches the reference picture pixel for pixel (compared as pixel files,
// so the PNG encoder's choices do not matter).
TEST(ScreenTool, BootScriptScreenMatchesTheReference) {
    ToolRoot t;
    std::string out;
    ASSERT_EQ(t.run({"init", "--force"}, out), 0) << out;
    ASSERT_EQ(t.run({"picture", "convert", PHONEBASE_TEST_SOURCE_DIR "/data/screen_logo.png", "logo.pix"}, out), 0);
    t.root.write("/work/boot.script",
                 "drawRect(0, 0, 480, 234, 0, 0, 128)\n"
                 "drawPixelFile(/work/logo.pix, 400, 180)\n"
                 "drawText(20, 100, \"Upgrading firmware 升级中\")\n"
                 "drawText(-4, 226, \"edge\")\n"
                 "drawRect(20, 130, 200, 10, 255, 255, 0)\n");
    ASSERT_EQ(t.run({"expand", "-f", "boot.script"}, out), 0) << out;
    ASSERT_EQ(t.run({"screen", "png", "screen.png"}, out), 0) << out;
    ASSERT_EQ(t.run({"picture", "convert", "screen.png", "screen.pix"}, out), 0) << out;
    ASSERT_EQ(t.run({"picture", "convert", PHONEBASE_TEST_SOURCE_DIR "/data/screen_reference.png", "ref.pix"}, out), 0);
    std::string shot = t.root.read("/work/screen.pix"), ref = t.root.read("/work/ref.pix");
    ASSERT_EQ(shot.size(), 8u + 480 * 234 * 2);
    EXPECT_TRUE(shot == ref) << "the screen differs from tests/data/screen_reference.png; see " << t.work
                             << "/screen.png";
}

TEST(ScreenTool, PicturesRoundTripAndBadInputKeepsTheOutput) {
    ToolRoot t;
    std::string out;
    ASSERT_EQ(t.run({"init", "--force"}, out), 0);
    t.root.write("/work/a.pix", pixelFile(5, 3));
    ASSERT_EQ(t.run({"picture", "convert", "a.pix", "a.png"}, out), 0);
    ASSERT_EQ(t.run({"picture", "convert", "a.png", "b.pix"}, out), 0);
    EXPECT_EQ(t.root.read("/work/b.pix"), pixelFile(5, 3));

    t.root.write("/work/keep.pix", "old");
    for (const char* bad : {"short.pix", "missing.png", "huge.pix"}) {
        if (std::string(bad) == "short.pix")
            t.root.write("/work/short.pix", pixelFile(3, 3).substr(0, 20));
        if (std::string(bad) == "huge.pix")
            t.root.write("/work/huge.pix", pixelFile(1, 1, 2000, 1));
        EXPECT_NE(t.run({"picture", "convert", bad, "keep.pix"}, out), 0) << bad;
        EXPECT_EQ(t.root.read("/work/keep.pix"), "old");
    }
    EXPECT_NE(t.run({"screen", "png", "--fb", "1", "x.png"}, out), 0);
    // An option without its value is no file name.
    EXPECT_NE(t.run({"screen", "png", "--fb"}, out), 0);
    EXPECT_NE(t.run({"screen", "png", "--bf", "x.png"}, out), 0);
    EXPECT_FALSE(t.root.exists("/work/--fb"));
    EXPECT_FALSE(t.root.exists("/work/--bf"));
    ASSERT_EQ(t.run({"screen", "png", "--fb", "2", "fb2.png"}, out), 0);
    EXPECT_TRUE(t.root.exists("/work/fb2.png"));
}

TEST(ScreenTool, FontsFromHexAndBdf) {
    ToolRoot t;
    std::string out;
    ASSERT_EQ(t.run({"init", "--force"}, out), 0);
    // 'A' 8 x 16 and U+4E00 16 x 16 in .hex form.
    t.root.write("/work/f.hex", "0041:0000000018242442427E424242420000\n"
                                "4E00:0000000000000000000000000000FFFE00000000000000000000000000000000\n"
                                "003F:0000003C424202040810100010100000\n");
    ASSERT_EQ(t.run({"font", "build", "--range", "0041-0041", "--range", "003F", "f.hex", "f.dob"}, out), 0) << out;
    pixelFont font;
    ASSERT_TRUE(font.LoadFontFromFile("/work/f.dob"));
    EXPECT_EQ(font.m_listGraphySet.size(), 2); // '?' and 'A' are not consecutive
    EXPECT_EQ(font.GetCharGraphy('A')->GetSize(), chSize(8, 16));
    EXPECT_EQ(font.GetCharGraphy(0x4E00), font.GetCharGraphy('?')); // not asked for
    // Row 4 of 'A' is 0x18: two pixels set in the middle.
    pixelCharGraphy* a = font.GetCharGraphy('A');
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(a->m_pBufferData[4 * 8 + x], (x == 3 || x == 4) ? 0xFFFF : 0) << x;

    // BDF: glyphs placed on the font's baseline in cells of their advance.
    t.root.write("/work/f.bdf", "STARTFONT 2.1\nFONTBOUNDINGBOX 6 8 0 -2\nCHARS 2\n"
                                "STARTCHAR question\nENCODING 63\nDWIDTH 6 0\nBBX 4 6 1 0\nBITMAP\n"
                                "60\n90\n10\n20\n00\n20\nENDCHAR\n"
                                "STARTCHAR g\nENCODING 103\nDWIDTH 5 0\nBBX 3 4 0 -2\nBITMAP\nE0\nA0\nE0\n20\nENDCHAR\n"
                                "ENDFONT\n");
    ASSERT_EQ(t.run({"font", "build", "f.bdf", "b.dob"}, out), 0) << out;
    ASSERT_TRUE(font.LoadFontFromFile("/work/b.dob"));
    EXPECT_EQ(font.m_nLineHeight, 8);
    pixelCharGraphy* g = font.GetCharGraphy('g');
    ASSERT_EQ(g->GetSize(), chSize(5, 8));
    // Baseline at row 6: 'g' occupies rows 4..7, its tail below the line.
    std::string rows;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 5; ++x)
            rows += g->m_pBufferData[y * 5 + x] ? '#' : '.';
        rows += '\n';
    }
    EXPECT_EQ(rows, ".....\n.....\n.....\n.....\n###..\n#.#..\n###..\n..#..\n");
    pixelCharGraphy* q = font.GetCharGraphy('?');
    EXPECT_EQ(q->m_pBufferData[0 * 6 + 2], 0xFFFF); // row 0 of the cell, column 1 + 1
    EXPECT_EQ(q->m_pBufferData[6 * 6 + 1], 0);      // the baseline row is clear

    // A font box that starts left of the pen moves no glyph: both edge
    // columns of the cell stay.
    t.root.write("/work/left.bdf", "STARTFONT 2.1\nFONTBOUNDINGBOX 6 8 -1 -2\nCHARS 1\n"
                                   "STARTCHAR I\nENCODING 73\nDWIDTH 4 0\nBBX 4 8 0 -2\nBITMAP\n"
                                   "90\n90\n90\n90\n90\n90\n90\n90\nENDCHAR\nENDFONT\n");
    ASSERT_EQ(t.run({"font", "build", "left.bdf", "left.dob"}, out), 0) << out;
    ASSERT_TRUE(font.LoadFontFromFile("/work/left.dob"));
    pixelCharGraphy* i = font.GetCharGraphy('I');
    ASSERT_EQ(i->GetSize(), chSize(4, 8));
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(i->m_pBufferData[3 * 4 + x], (x == 0 || x == 3) ? 0xFFFF : 0) << x;

    t.root.write("/work/keep.dob", "old");
    t.root.write("/work/bad.hex", "0041:XYZ\n");
    EXPECT_NE(t.run({"font", "build", "bad.hex", "keep.dob"}, out), 0);
    EXPECT_NE(t.run({"font", "build", "--range", "7-3", "f.hex", "keep.dob"}, out), 0);
    EXPECT_NE(t.run({"font", "build", "--range", "4E01", "f.hex", "keep.dob"}, out), 0); // no glyph of it
    // An option without its value, or misspelt, is no file name.
    EXPECT_NE(t.run({"font", "build", "f.hex", "--range"}, out), 0);
    EXPECT_NE(t.run({"font", "build", "f.hex", "--asci"}, out), 0);
    EXPECT_FALSE(t.root.exists("/work/--range"));
    EXPECT_FALSE(t.root.exists("/work/--asci"));
    EXPECT_EQ(t.root.read("/work/keep.dob"), "old");
}
