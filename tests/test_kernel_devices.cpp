// The device code against Linux's own drivers, in the ARM guest of
// tools/vm (sh tools/dev.sh test armhf-vm): the CLCD frame buffer, a uinput
// keyboard as the keypad's node and the OSS mixer. The guest names its
// nodes in PHONEBASE_VM_FB, PHONEBASE_VM_KEYPAD and PHONEBASE_VM_MIXER;
// elsewhere the suite skips. One process runs every case (the nodes are
// the guest's only ones), and the phone's private requests stay on the
// virtual drivers, which each case checks in the request log.
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/fs.h>
#include <linux/soundcard.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "childProcess.h"
#include "dotScreen.h"
#include "fileStream.h"
#include "httpPeers.h"
#include "kivShare.h"
#include "kivVirtualPhone.h"
#include "phoneDevice.h"
#include "phoneRoot.h"
#include "textMethod.h"
#include "virtualPhone.h"

namespace {

const char* env(const char* name) {
    const char* p = getenv(name);
    return p != nullptr && p[0] != '\0' ? p : nullptr;
}

#define NEED_GUEST()                                                                                             \
    if (env("PHONEBASE_VM_FB") == nullptr)                                                                       \
        GTEST_SKIP() << "runs in the ARM guest (sh tools/dev.sh test armhf-vm), where Linux's drivers are";

std::string call(const std::string& text) { return static_cast<const char*>(call_text_method(text.c_str())); }

// A virtual phone whose frame buffer, keypad node and mixer are the guest's
// kernel nodes; the OSD plane and the display driver stay virtual. One for
// the whole run: the library's device objects are process-wide.
struct KernelPhone {
    PhoneRoot root;
    std::string work;
    KernelPhone() : work(root.path("/work")) {
        std::string out;
        EXPECT_EQ(runTool({"--root", root.root, "init"}, "", out, 120000, true), 0) << out;
        std::filesystem::create_directories(work);
        std::string settings = root.read(KIV_VDEV_SETTINGS);
        settings += "\n[kernel]\n/dev/fb/0 = " + std::string(env("PHONEBASE_VM_FB")) +
                    "\n/dev/input/event0 = " + env("PHONEBASE_VM_KEYPAD") +
                    "\n/dev/mixer = " + env("PHONEBASE_VM_MIXER") + "\n";
        root.write(KIV_VDEV_SETTINGS, settings);
        // The hardware version then comes from the keypad's driver.
        std::filesystem::remove(root.path("/proc/hwversion"));
        clearDeviceRequests(root);
    }
    int tool(const std::vector<std::string>& args, std::string& out) {
        std::vector<std::string> argv = {"--root", root.root};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTool(argv, work, out, 120000, true);
    }
    // Requests of the run by name: whether the kernel answered each.
    std::map<std::string, std::string> answers() const {
        std::map<std::string, std::string> m;
        for (const DeviceRequest& r : deviceRequests(root))
            m[r.device + " " + r.name] = r.answer.rfind("kernel", 0) == 0 ? "kernel" : "virtual";
        return m;
    }
};

// The kernel's own view of the frame buffer, without the library.
struct KernelScreen {
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    bool read() {
        int fd = open(env("PHONEBASE_VM_FB"), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = ioctl(fd, FBIOGET_VSCREENINFO, &var) == 0 && ioctl(fd, FBIOGET_FSCREENINFO, &fix) == 0;
        close(fd);
        return ok;
    }
    // The visible page's pixels, line by line without the rest of each line.
    std::vector<fbPixel> pixels() const {
        std::vector<fbPixel> out;
        int fd = open(env("PHONEBASE_VM_FB"), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return out;
        void* p = mmap(nullptr, fix.smem_len, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED)
            return out;
        const unsigned char* base = static_cast<const unsigned char*>(p) + var.yoffset * fix.line_length;
        for (uint32_t y = 0; y < var.yres; ++y) {
            const fbPixel* line = reinterpret_cast<const fbPixel*>(base + y * fix.line_length);
            out.insert(out.end(), line, line + var.xres);
        }
        munmap(p, fix.smem_len);
        return out;
    }
};

std::string le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

void setObject(const char* name, int size, const std::string& text) {
    char* p = static_cast<char*>(chNamedObjectManager::GetSystemManager().GetNamedObject(name, size));
    ASSERT_NE(p, nullptr);
    memset(p, 0, static_cast<size_t>(size));
    memcpy(p, text.data(), std::min(text.size(), static_cast<size_t>(size)));
}

KernelPhone& kernelPhone() {
    static KernelPhone* s_pPhone = new KernelPhone;
    return *s_pPhone;
}

} // namespace

// The library opens the CLCD through the phone's path and sees what the
// kernel says; the OSD plane and the display driver stay virtual.
TEST(KernelScreen, TheLibrarySeesTheDriversGeometry) {
    NEED_GUEST();
    KernelPhone& phone = kernelPhone();
    KernelScreen k;
    ASSERT_TRUE(k.read());
    EXPECT_STREQ(k.fix.id, "CLCD FB");
    const fb_var_screeninfo& v = k.var;
    const fb_fix_screeninfo& f = k.fix;
    std::printf("kernel: xres %u yres %u virtual %ux%u offset %u,%u bpp %u gray %u rgb %u/%u %u/%u %u/%u "
                "transp %u/%u nonstd %u activate %u mm %ux%u pixclock %u vmode %u\n"
                "        smem_len %u type %u visual %u panstep %u,%u ywrap %u line %u accel %u caps %u\n",
                v.xres, v.yres, v.xres_virtual, v.yres_virtual, v.xoffset, v.yoffset, v.bits_per_pixel,
                v.grayscale, v.red.offset, v.red.length, v.green.offset, v.green.length, v.blue.offset,
                v.blue.length, v.transp.offset, v.transp.length, v.nonstd, v.activate, v.height, v.width,
                v.pixclock, v.vmode, f.smem_len, f.type, f.visual, f.xpanstep, f.ypanstep, f.ywrapstep,
                f.line_length, f.accel, f.capabilities);
    ASSERT_EQ(k.var.bits_per_pixel, 16u) << "the guest's device tree sets the phone's 16 bits";
    EXPECT_EQ(k.var.red.offset, 11u);
    EXPECT_EQ(k.var.green.length, 6u);
    fbDevice screen("/dev/fb/0");
    ASSERT_TRUE(screen.IsOpen());
    EXPECT_EQ(screen.m_nWidth, static_cast<int>(k.var.xres));
    EXPECT_EQ(screen.m_nYRes, static_cast<int>(k.var.yres));
    EXPECT_EQ(screen.m_nStride, static_cast<int>(k.fix.line_length / 2));
    screen.Close();

    fbBuffer whole("/dev/fb/0");
    ASSERT_NE(whole.GetFrameBuffer(), nullptr);
    EXPECT_EQ(whole.m_nMapBytes, k.fix.smem_len);
    EXPECT_EQ(whole.GetScreenSize().cx, static_cast<int>(k.var.xres));

    auto a = phone.answers();
    EXPECT_EQ(a["/dev/fb/0 FBIOGET_FSCREENINFO"], "kernel");
    EXPECT_EQ(a["/dev/fb/0 FBIOGET_VSCREENINFO"], "kernel");
}

// A known picture drawn through the library lands in the CLCD's memory
// and `screen png` shows exactly it.
TEST(KernelScreen, AKnownPictureMatchesTheScreenshotPixelByPixel) {
    NEED_GUEST();
    KernelPhone& phone = kernelPhone();
    KernelScreen k;
    ASSERT_TRUE(k.read());
    const int w = static_cast<int>(k.var.xres), h = static_cast<int>(k.var.yres);
    // A pixel file whose pixels name their place, and three fills.
    std::string file = le32(64) + le32(40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x) {
            fbPixel p = static_cast<fbPixel>(0x100 * (y + 1) + x + 1);
            file += static_cast<char>(p & 0xFF);
            file += static_cast<char>(p >> 8);
        }
    phone.root.write("/work/known.pix", file);
    EXPECT_EQ(call("drawRect(0, 0, " + std::to_string(w) + ", " + std::to_string(h) + ", 0, 0, 255)"), "");
    call("drawRect(10, 20, 100, 30, 255, 0, 0)");
    call("drawRect(" + std::to_string(w - 5) + ", " + std::to_string(h - 5) + ", 50, 50, 0, 255, 0)");
    call("drawPixelFile(/work/known.pix, 200, 100)");

    std::vector<fbPixel> expected(static_cast<size_t>(w) * h, 0x001F);
    auto put = [&](int x, int y, fbPixel p) { expected[static_cast<size_t>(y) * w + x] = p; };
    for (int y = 20; y < 50; ++y)
        for (int x = 10; x < 110; ++x)
            put(x, y, 0xF800);
    for (int y = h - 5; y < h; ++y)
        for (int x = w - 5; x < w; ++x)
            put(x, y, 0x07E0);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x)
            put(200 + x, 100 + y, static_cast<fbPixel>(0x100 * (y + 1) + x + 1));
    std::vector<fbPixel> shown = k.pixels();
    ASSERT_EQ(shown.size(), expected.size());
    size_t wrong = 0;
    for (size_t i = 0; i < shown.size(); ++i)
        wrong += shown[i] != expected[i];
    EXPECT_EQ(wrong, 0u) << "pixels of the CLCD's memory that differ from what was drawn";

    std::string out;
    ASSERT_EQ(phone.tool({"screen", "png", "screen.png"}, out), 0) << out;
    ASSERT_EQ(phone.tool({"picture", "convert", "screen.png", "screen.pix"}, out), 0) << out;
    std::string shot = phone.root.read("/work/screen.pix");
    ASSERT_EQ(shot.size(), 8u + expected.size() * 2);
    EXPECT_EQ(shot.substr(0, 8), le32(w) + le32(h));
    wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        fbPixel p = static_cast<fbPixel>(static_cast<unsigned char>(shot[8 + 2 * i]) |
                                         static_cast<unsigned char>(shot[9 + 2 * i]) << 8);
        wrong += p != expected[i];
    }
    EXPECT_EQ(wrong, 0u) << "pixels of `screen png` that differ from what was drawn; see " << phone.work;
    EXPECT_EQ(phone.answers()["/dev/fb/0 FBIOGET_FSCREENINFO"], "kernel");
}

TEST(KernelScreen, ProgressAndTextDrawOnTheClcd) {
    NEED_GUEST();
    kernelPhone();
    KernelScreen k;
    ASSERT_TRUE(k.read());
    call("drawRect(0, 0, 480, 272, 0, 0, 0)");
    fileDownload server;
    ASSERT_TRUE(server.OpenRomServer());
    setObject("romFileSize", 12, "1000");
    setObject("romRecvSize", 12, "250");
    call("drawProgress(10, 100, 200, 8)");
    std::vector<fbPixel> p = k.pixels();
    const int w = static_cast<int>(k.var.xres);
    auto at = [&](int x, int y) { return p[static_cast<size_t>(y) * w + x]; };
    EXPECT_EQ(at(10, 100), 0xF800);
    EXPECT_EQ(at(59, 107), 0xF800);
    EXPECT_EQ(at(60, 107), 0xFFFF);
    EXPECT_EQ(at(209, 100), 0xFFFF);
    EXPECT_EQ(at(210, 100), 0);
    EXPECT_EQ(at(10, 108), 0);

    // Text: some pixels of the glyphs' box are lit, none outside it.
    call("drawRect(0, 0, 480, 272, 0, 0, 0)");
    call("drawText(20, 150, \"Hello 你好\")");
    p = k.pixels();
    int lit = 0, outside = 0;
    for (int y = 0; y < static_cast<int>(k.var.yres); ++y)
        for (int x = 0; x < w; ++x)
            if (at(x, y) != 0)
                (y >= 150 && y < 166 && x >= 20 && x < 20 + 8 * 6 + 16 * 2 ? lit : outside)++;
    EXPECT_GT(lit, 50);
    EXPECT_EQ(outside, 0);
}

// `phonebase key` writes the click into the kernel's event node (evdev
// injects it into the uinput keyboard) and readKeyClick reads it back with
// the kernel's own timestamps and SYN events.
TEST(KernelKeypad, TheToolsKeyReachesReadKeyClick) {
    NEED_GUEST();
    KernelPhone& phone = kernelPhone();
    EXPECT_EQ(std::string(static_cast<const char*>(getCorvaneKeyboardFilename())), "/dev/input/event0");
    ASSERT_TRUE(get_devCorvaneKeyboard()->IsOpened());
    for (const char* code : {"28", "13", "0x1C"}) {
        std::string result;
        std::thread reader([&result] { result = call("readKeyClick(20000)"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string out;
        EXPECT_EQ(phone.tool({"key", code}, out), 0) << out;
        reader.join();
        EXPECT_EQ(result, std::to_string(std::strtol(code, nullptr, 0))) << code;
    }
    EXPECT_EQ(call("readKeyClick(50)"), "-1");
    auto a = phone.answers();
    EXPECT_EQ(a["/dev/input/event0 EVIOCGNAME"], "kernel");
}

// The OSS mixer's volume reaches the kernel, which keeps the level; the
// phone's own paths (speaker, line, the private volume and mute requests)
// are not in its device mask and stay virtual.
TEST(KernelMixer, TheVolumeGoesToTheOssMixer) {
    NEED_GUEST();
    KernelPhone& phone = kernelPhone();
    EXPECT_EQ(dev_ioctl(static_cast<int>(SOUND_MIXER_WRITE_VOLUME), "volume", 0x3C3C), 0x3C3C);
    int fd = open(env("PHONEBASE_VM_MIXER"), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int level = 0;
    ASSERT_EQ(ioctl(fd, SOUND_MIXER_READ_VOLUME, &level), 0);
    EXPECT_EQ(level, 0x3C3C);
    EXPECT_EQ(dev_ioctl(static_cast<int>(SOUND_MIXER_WRITE_VOLUME), "volume", 0x0A50), 0x0A50);
    ASSERT_EQ(ioctl(fd, SOUND_MIXER_READ_VOLUME, &level), 0);
    EXPECT_EQ(level, 0x0A50);
    close(fd);

    dev_set_output_volume(40);
    dev_set_speaker_open(1);
    auto a = phone.answers();
    EXPECT_EQ(a["/dev/mixer SOUND_MIXER_WRITE_VOLUME"], "kernel");
    EXPECT_EQ(a["/dev/mixer MIXER_OUTPUT_VOLUME"], "virtual");
    EXPECT_EQ(a["/dev/mixer SOUND_MIXER_WRITE_SPEAKER"], "virtual");
}

// What stays on the virtual drivers, said once for the run's log.
TEST(KernelDevices, WhatStaysVirtual) {
    NEED_GUEST();
    KernelPhone& phone = kernelPhone();
    get_devCorvaneKeyboard();
    EXPECT_NE(dev_get_hardware_version(), 0xFFFFFFFFu);
    dev_SetVideoDisplayOSDTransparency(128);
    get_DisplayDevice()->GetIoctl(static_cast<int>(0x80014652u));
    auto a = phone.answers();
    EXPECT_EQ(a["/dev/input/event0 KEYPAD_GET_HWVERSION"], "virtual");
    EXPECT_EQ(a["/dev/fb/0 FB_GET_DISPLAY_MODE"], "virtual");
    std::string line;
    for (const auto& r : a)
        line += "  " + r.first + ": " + r.second + "\n";
    std::printf("requests and who answered them:\n%s", line.c_str());
}

// netSetMACText on the phone's own terms: the root is "/", the partition is
// nandsim's /dev/mtd1 (and /dev/mtdblock1), and the erase and the write are
// Debian's flash_eraseall and nandwrite; nanddump reads it back.
TEST(KernelFlash, TheMacRecordIsWrittenWithTheRealTools) {
    NEED_GUEST();
    const char* mtd = env("PHONEBASE_VM_MTD");
    ASSERT_NE(mtd, nullptr);
    kernelPhone();
    std::string scratch = kernelPhone().root.path("/work");
    auto run = [](const std::vector<std::string>& argv) {
        std::string out;
        return std::make_pair(peerRun(argv, &out), out);
    };
    // The partition before: a record page whose bytes name their place, and
    // a second page that the erase must clear.
    std::string before(1024, '\0');
    for (size_t i = 0; i < before.size(); ++i)
        before[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    before.replace(0, 4, "3200");
    peerWriteFile(scratch + "/before.bin", before);
    auto r = run({"/sbin/flash_eraseall", mtd});
    ASSERT_EQ(r.first, 0) << r.second;
    r = run({"/sbin/nandwrite", "-p", mtd, scratch + "/before.bin"});
    ASSERT_EQ(r.first, 0) << r.second;

    std::string out;
    // The tools say what they do on the same output (flash_eraseall also
    // that it is now flash_erase).
    ASSERT_EQ(runTool({"--root", "/", "expand", "[netSetMACText(00:15:65:AB:cd:EF)]"}, "", out, 120000, true), 0)
        << out;
    EXPECT_NE(out.find("[]"), std::string::npos) << out;

    r = run({"/sbin/nanddump", "-q", "-f", scratch + "/after.bin", mtd});
    ASSERT_EQ(r.first, 0) << r.second;
    std::string after = peerReadFile(scratch + "/after.bin");
    ASSERT_EQ(after.size(), 32768u) << "the partition: two blocks of 16 KiB";
    EXPECT_EQ(after.substr(0, 4), "3200");
    EXPECT_EQ(after.substr(4, 8), std::string("\x01\0\0\0\x01\0\0\0", 8));
    EXPECT_EQ(after.substr(12, 17), "00:15:65:AB:cd:EF");
    EXPECT_EQ(after.substr(29, 512 - 29), before.substr(29, 512 - 29)) << "the rest of the record as read";
    EXPECT_EQ(after.substr(512, 16384 - 512), std::string(16384 - 512, '\xFF')) << "block 0 erased but for the record";
    EXPECT_EQ(after.substr(16384, 512), after.substr(0, 512)) << "the copy in block 1";
    EXPECT_EQ(after.substr(16384 + 512), std::string(16384 - 512, '\xFF'));
}

namespace {

// What a reader of the partition finds at a block after a boot: the MAC
// text of a valid record, "no record" or "read error" (a page that fails
// its ECC). It reads through the block device, as the phone's programs do,
// without the page cache of earlier reads.
std::string macAt(uint32_t offset) {
    int fd = open("/dev/mtdblock1", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "no device";
    ioctl(fd, BLKFLSBUF, 0);
    char record[512];
    ssize_t n = pread(fd, record, sizeof(record), offset);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof(record)))
        return "read error";
    std::string r(record, sizeof(record));
    std::string mac = r.substr(12, 17);
    mac.resize(strlen(mac.c_str()));
    bool hex = mac.size() == 12 || mac.size() == 17;
    for (size_t i = 0; i < mac.size() && hex; ++i)
        hex = mac.size() == 17 && i % 3 == 2 ? mac[i] == mac[2] && (mac[2] == ':' || mac[2] == '-')
                                             : std::isxdigit(static_cast<unsigned char>(mac[i])) != 0;
    if (r.compare(0, 12, std::string("3200\x01\0\0\0\x01\0\0\0", 12)) != 0 || !hex ||
        r.find_first_not_of('\0', 12 + mac.size()) < 29)
        return "no record";
    return mac;
}

// The boot loader reads the first block only; a reader of both blocks
// takes the first valid record. "none": no valid record, whether the
// page reads as erased, with an ECC error or miscorrected into garbage
// (a page cut mid-program gives either, by its bits).
struct Boot {
    std::string loader, reader;
};
std::string validMacAt(uint32_t offset) {
    std::string mac = macAt(offset);
    return mac == "no record" || mac == "read error" ? "none" : mac;
}
Boot boot() {
    Boot b{validMacAt(0), validMacAt(0)};
    if (b.reader == "none")
        b.reader = validMacAt(16384);
    return b;
}

std::string macRecord(const std::string& mac, const std::string& rest) {
    std::string r = std::string("3200\x01\0\0\0\x01\0\0\0", 12) + mac;
    r.resize(29, '\0');
    return r + rest;
}

// A phone root whose flash tools are the real ones behind a cut: the call
// named in "cut" ("N before|part|after UP") ends the program that ran the
// tool with SIGKILL, before the tool, after it, or after part of its work
// ("N fail": the call fails at once and nothing is cut; "N lie": it
// exits 0 at once, having done nothing)
// (UP 1: the tool's parent, a shell; 2: its grandparent, as the library
// runs a program through a process that collects its status).
// nandsim completes every page program and block erase it starts, so a
// killed tool leaves exactly the blocks and pages it did; "part" does
// what the tool would have done when cut: the first of two blocks of a
// whole-partition erase, or a page whose cells were cut mid-program (half
// the record's zero bits programmed, the ECC bytes not), written raw.
struct FlashCuts {
    std::string root;
    explicit FlashCuts(const std::string& r) : root(r) {
        std::filesystem::create_directories(root + "/sbin");
        std::filesystem::create_directories(root + "/dev");
        std::filesystem::create_directories(root + "/tmp");
        std::filesystem::create_symlink("/dev/mtd1", root + "/dev/mtd1");
        std::filesystem::create_symlink("/dev/mtdblock1", root + "/dev/mtdblock1");
        const std::string head = "#!/bin/sh\nr=" + root +
                                 "\nn=$(( $(cat $r/calls) + 1 )); echo $n >$r/calls; read at how up <$r/cut\n"
                                 "echo \"${0##*/} $*\" >>$r/log\n";
        const std::string tail = "if [ \"$n\" = \"$at\" ]; then\n"
                                 "  case $how in fail) exit 1 ;; lie) exit 0 ;; after) real ;; part) part ;; esac\n"
                                 "  p=$PPID; [ $up = 2 ] && read -r _ _ _ p _ </proc/$PPID/stat\n"
                                 "  kill -KILL $p; exit 1\nfi\nreal\n";
        // The arguments hold no blanks.
        tool("flash_erase", head + "args=$*\nreal() { /sbin/flash_erase -q $args >>$r/log 2>&1; }\n"
                                   "part() { real; }\n" + tail);
        tool("flash_eraseall", head + "dev=$1\nreal() { /sbin/flash_erase -q $dev 0 0 >>$r/log 2>&1; }\n"
                                      "part() { /sbin/flash_erase -q $dev 0 1 >>$r/log 2>&1; }\n" + tail);
        tool("nandwrite", head + "s=0; while [ $# -gt 2 ]; do case $1 in -s) s=$2; shift ;; esac; shift; done\n"
                                 "dev=$1 file=$r$2\n"
                                 "real() { /sbin/nandwrite -q -p -s $s $dev $file >>$r/log 2>&1; }\n"
                                 "part() { /sbin/nandwrite -q -n -o -s $s $dev $r/part.bin >>$r/log 2>&1; }\n" + tail);
    }
    void tool(const std::string& name, const std::string& text) {
        peerWriteFile(root + "/sbin/" + name, text);
        chmod((root + "/sbin/" + name).c_str(), 0755);
    }
    // The partition holds `block0` at its start and `block1` at its second
    // block, each written with the real tools (block 0 as a page cut
    // mid-program when `raw0`).
    void start(const std::string& block0, const std::string& block1, bool raw0 = false) {
        ASSERT_EQ(peerRun({"/sbin/flash_erase", "-q", "/dev/mtd1", "0", "0"}), 0);
        for (uint32_t at : {0u, 16384u}) {
            const std::string& bytes = at == 0 ? block0 : block1;
            if (bytes.empty())
                continue;
            peerWriteFile(root + "/state.bin", bytes);
            std::vector<std::string> argv = {"/sbin/nandwrite", "-q", "-p", "-s", std::to_string(at)};
            if (at == 0 && raw0) {
                peerWriteFile(root + "/state.bin", cutPage(bytes));
                argv = {"/sbin/nandwrite", "-q", "-n", "-o", "-s", "0"};
            }
            argv.insert(argv.end(), {"/dev/mtd1", root + "/state.bin"});
            ASSERT_EQ(peerRun(argv), 0);
        }
    }
    // Runs `argv` with the cut armed; the part-written page is `record`'s.
    int run(const std::vector<std::string>& argv, int at, const std::string& how, const std::string& record) {
        arm(at, how, record, 1);
        ChildProcess child;
        if (!child.start(argv))
            return -1;
        return child.wait(120000);
    }
    // A page cut mid-program, as the raw page and its spare area: half of
    // the record's zero bits programmed, the ECC bytes still erased.
    static std::string cutPage(const std::string& record) {
        std::string page = record;
        for (char& c : page)
            c = static_cast<char>(static_cast<unsigned char>(c) | 0xAA);
        return page + std::string(16, '\xFF');
    }
    void arm(int at, const std::string& how, const std::string& record, int up) {
        peerWriteFile(root + "/part.bin", cutPage(record));
        peerWriteFile(root + "/calls", "0\n");
        peerWriteFile(root + "/cut", std::to_string(at) + " " + how + " " + std::to_string(up) + "\n");
        peerWriteFile(root + "/log", "");
    }
    int setMac(const std::string& mac, int at, const std::string& how, const std::string& record) {
        arm(at, how, record, 2);
        std::string out;
        return runTool({"--root", root, "expand", "netSetMACText(" + mac + ")"}, "", out, 120000, true);
    }
    std::string log() const { return peerReadFile(root + "/log"); }
    // The tool calls of a run, without the record file's name (nor what
    // the tools said).
    std::string calls() const {
        std::string text = log(), out;
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = text.substr(at, end - at);
            for (const char* call : {"flash_erase /", "flash_eraseall /", "nandwrite -"})
                if (line.rfind(call, 0) == 0)
                    out += line.substr(0, line.find(" /tmp/")) + "; ";
        }
        return out;
    }
};

struct CutCase {
    int at;
    const char* how;
    const char* loader; // what the boot loader then finds
    const char* reader; // what a reader of both blocks finds
};

std::string cutName(const CutCase& c) { return std::to_string(c.at) + " " + c.how; }

} // namespace

// The phone's own command, "flash_eraseall ; nandwrite -s 0", cut: the
// record is gone from the erase on. A later netSetMACText keeps the bytes
// past the MAC that it finds: 0xFF after a cut erase, garbage after a page
// cut mid-program that the ECC miscorrects.
TEST(KernelFlash, ACutOfThePhonesCommandLosesTheRecord) {
    NEED_GUEST();
    kernelPhone();
    std::string rest(512 - 29, '\0');
    for (size_t i = 0; i < rest.size(); ++i)
        rest[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    const std::string a = macRecord("00:15:65:00:00:0A", rest), b = macRecord("00:15:65:00:00:0B", rest);
    FlashCuts flash(kernelPhone().root.path("/work/cut-old"));
    peerWriteFile(flash.root + "/tmp/rec.bin", b);
    // The command as a script whose shell outlives it, so the cut ends the
    // shell, as it ends the library's process.
    peerWriteFile(flash.root + "/old.sh", flash.root + "/sbin/flash_eraseall /dev/mtd1 ; " + flash.root +
                                              "/sbin/nandwrite -p -s 0 /dev/mtd1 /tmp/rec.bin\nexit $?\n");
    const std::vector<std::string> command = {"/bin/sh", flash.root + "/old.sh"};
    const CutCase cases[] = {
        {1, "before", "00:15:65:00:00:0A", "00:15:65:00:00:0A"},
        {1, "after", "none", "none"},
        {2, "part", "none", "none"},
        {2, "after", "00:15:65:00:00:0B", "00:15:65:00:00:0B"},
    };
    for (const CutCase& c : cases) {
        flash.start(a, "");
        EXPECT_EQ(flash.run(command, c.at, c.how, b), 128 + SIGKILL) << cutName(c) << flash.log();
        Boot after = boot();
        EXPECT_EQ(after.loader, c.loader) << cutName(c) << "\n" << flash.log();
        EXPECT_EQ(after.reader, c.reader) << cutName(c);
    }
    flash.start(a, "");
    EXPECT_EQ(flash.run(command, 2, "part", b), 128 + SIGKILL);
    auto counter = [](const char* name) {
        std::string text = peerReadFile(std::string("/sys/class/mtd/mtd1/") + name);
        return text.substr(0, text.find('\n'));
    };
    std::printf("a page cut mid-program, read through /dev/mtdblock1: %s; ECC failures %s, corrected bits %s\n",
                macAt(0).c_str(), counter("ecc_failures").c_str(), counter("corrected_bits").c_str());
    EXPECT_EQ(flash.setMac("00:15:65:00:00:0C", 0, "none", b), 0);
    EXPECT_EQ(macAt(0), "00:15:65:00:00:0C") << flash.log();
    std::string dump = flash.root + "/dump.bin";
    ASSERT_EQ(peerRun({"/sbin/nanddump", "-q", "-f", dump, "/dev/mtd1"}), 0);
    EXPECT_NE(peerReadFile(dump).substr(29, 512 - 29), rest) << "the bytes past the MAC are the cut page's";
}

// netSetMACText writes the second block first and checks it, then the
// first: a cut at any moment leaves the old record or the new one valid in
// one of the two. A cut while the first block is being rewritten leaves
// the boot loader without a record (as the phone's command did), but the
// copy holds the new one, and the next netSetMACText starts from the copy
// (its bytes past the MAC as they were) and rewrites the first block first.
TEST(KernelFlash, NoCutOfTheTwoBlockWriteLosesTheRecord) {
    NEED_GUEST();
    kernelPhone();
    std::string rest(512 - 29, '\0');
    for (size_t i = 0; i < rest.size(); ++i)
        rest[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    const std::string a = macRecord("00:15:65:00:00:0A", rest), b = macRecord("00:15:65:00:00:0B", rest),
                      c = macRecord("00:15:65:00:00:0C", rest);
    FlashCuts flash(kernelPhone().root.path("/work/cut-new"));
    // From a phone written by the old command (no copy yet) to B. The
    // calls: erase block 1, write it, erase block 0, write it.
    const CutCase toB[] = {
        {1, "before", "00:15:65:00:00:0A", "00:15:65:00:00:0A"},
        {1, "after", "00:15:65:00:00:0A", "00:15:65:00:00:0A"},
        {2, "part", "00:15:65:00:00:0A", "00:15:65:00:00:0A"},
        {2, "after", "00:15:65:00:00:0A", "00:15:65:00:00:0A"},
        {3, "after", "none", "00:15:65:00:00:0B"},
        {4, "part", "none", "00:15:65:00:00:0B"},
    };
    for (const CutCase& k : toB) {
        flash.start(a, "");
        EXPECT_EQ(flash.setMac("00:15:65:00:00:0B", k.at, k.how, b), 128 + SIGKILL) << cutName(k) << flash.log();
        Boot after = boot();
        EXPECT_EQ(after.loader, k.loader) << cutName(k) << "\n" << flash.log();
        EXPECT_EQ(after.reader, k.reader) << cutName(k);
    }
    // From the last cut (block 0 unreadable, the copy B) to C: block 0
    // first, then the copy.
    const CutCase toC[] = {
        {1, "after", "none", "00:15:65:00:00:0B"},
        {2, "part", "none", "00:15:65:00:00:0B"},
        {2, "after", "00:15:65:00:00:0C", "00:15:65:00:00:0C"},
        {3, "after", "00:15:65:00:00:0C", "00:15:65:00:00:0C"},
        {4, "part", "00:15:65:00:00:0C", "00:15:65:00:00:0C"},
    };
    for (const CutCase& k : toC) {
        flash.start(b, b, true);
        EXPECT_EQ(flash.setMac("00:15:65:00:00:0C", k.at, k.how, c), 128 + SIGKILL) << cutName(k) << flash.log();
        Boot after = boot();
        EXPECT_EQ(after.loader, k.loader) << cutName(k) << "\n" << flash.log();
        EXPECT_EQ(after.reader, k.reader) << cutName(k);
    }
    // Uncut, both blocks end byte for byte the new record.
    flash.start(b, b, true);
    EXPECT_EQ(flash.setMac("00:15:65:00:00:0C", 0, "none", c), 0) << flash.log();
    std::string dump = flash.root + "/dump.bin";
    ASSERT_EQ(peerRun({"/sbin/nanddump", "-q", "-f", dump, "/dev/mtd1"}), 0);
    std::string after = peerReadFile(dump);
    ASSERT_EQ(after.size(), 32768u);
    EXPECT_EQ(after.substr(0, 512), c);
    EXPECT_EQ(after.substr(16384, 512), c);
}

// A failed step is no cut: a copy that cannot be written gives the single
// write of before (so does a phone without flash_erase), and a first block
// that cannot be written while only the copy holds a record keeps the copy.
// A write that says it succeeded but wrote nothing is found by the read
// back, as a failure.
TEST(KernelFlash, AFailedCopyFallsBackAndAFailedFirstBlockKeepsTheCopy) {
    NEED_GUEST();
    kernelPhone();
    const std::string rest(512 - 29, 'r');
    const std::string a = macRecord("00:15:65:00:00:0A", rest), b = macRecord("00:15:65:00:00:0B", rest);
    FlashCuts flash(kernelPhone().root.path("/work/cut-fail"));
    struct Case {
        const char* what;
        int failAt;
        const char* how;
        bool withoutFlashErase;
        const char* calls;
        const char* block0;
        const char* block1;
    } cases[] = {
        {"the copy's write fails", 2, "fail", false,
         "flash_erase /dev/mtd1 16384 1; nandwrite -p -s 16384 /dev/mtd1; flash_eraseall /dev/mtd1; "
         "nandwrite -p -s 0 /dev/mtd1; ",
         "00:15:65:00:00:0B", "none"},
        {"the copy's write writes nothing", 2, "lie", false,
         "flash_erase /dev/mtd1 16384 1; nandwrite -p -s 16384 /dev/mtd1; flash_eraseall /dev/mtd1; "
         "nandwrite -p -s 0 /dev/mtd1; ",
         "00:15:65:00:00:0B", "none"},
        {"no flash_erase", 0, "fail", true, "flash_eraseall /dev/mtd1; nandwrite -p -s 0 /dev/mtd1; ", "00:15:65:00:00:0B",
         "none"},
    };
    for (const Case& c : cases) {
        if (c.withoutFlashErase)
            std::filesystem::rename(flash.root + "/sbin/flash_erase", flash.root + "/sbin/flash_erase.off");
        flash.start(a, "");
        EXPECT_EQ(flash.setMac("00:15:65:00:00:0B", c.failAt, c.how, b), 0) << c.what;
        EXPECT_EQ(flash.calls(), c.calls) << c.what;
        EXPECT_EQ(validMacAt(0), c.block0) << c.what;
        EXPECT_EQ(validMacAt(16384), c.block1) << c.what;
        if (c.withoutFlashErase)
            std::filesystem::rename(flash.root + "/sbin/flash_erase.off", flash.root + "/sbin/flash_erase");
    }
    // Only the copy is valid and block 0's write fails: the copy stays.
    for (const char* how : {"fail", "lie"}) {
        flash.start(b, b, true);
        EXPECT_EQ(flash.setMac("00:15:65:00:00:0C", 2, how, b), 0) << how;
        EXPECT_EQ(flash.calls(), "flash_erase /dev/mtd1 0 1; nandwrite -p -s 0 /dev/mtd1; ") << how;
        EXPECT_EQ(validMacAt(0), "none") << how;
        EXPECT_EQ(validMacAt(16384), "00:15:65:00:00:0B") << how;
    }
}

namespace {

// nandsim loaded afresh, as tools/vm/guest-setup.sh loads it, with the
// chip's erase blocks `bad` marked bad (mtd1 begins at the chip's block 2);
// loaded again without them when it goes.
struct NandsimWithBadBlocks {
    bool ok;
    explicit NandsimWithBadBlocks(const std::string& bad) : ok(load(bad)) {}
    ~NandsimWithBadBlocks() { EXPECT_TRUE(load("")) << "nandsim as before"; }
    static bool load(const std::string& bad) {
        std::vector<std::string> argv = {"/bin/insmod", "/tmp/nandsim.ko", "first_id_byte=0xec", "second_id_byte=0x73",
                                         "parts=2,2"};
        if (!bad.empty())
            argv.push_back("badblocks=" + bad);
        std::string out;
        struct stat st;
        bool loaded = stat("/sys/module/nandsim", &st) == 0;
        if ((loaded && peerRun({"/bin/rmmod", "nandsim"}, &out) != 0) || peerRun(argv, &out) != 0) {
            ADD_FAILURE() << out;
            return false;
        }
        for (int i = 0; i < 100; ++i) {
            if (stat("/dev/mtd1", &st) == 0 && stat("/dev/mtdblock1", &st) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

} // namespace

// A bad block in the first two: the tools skip it (its erase does nothing,
// a write goes on to the next good block), so no copy is kept and the
// single write of before runs, which leaves the record in the first good
// block, as the phone's command always did. With block 0 bad, a copy had
// the first block's write program over it: the first change was lost, the
// second left no record. (A bad block 1 cost only a failed copy; the
// reload of nandsim takes seconds here, so that case is left out.)
TEST(KernelFlash, ABadBlockGivesTheSingleWrite) {
    NEED_GUEST();
    kernelPhone();
    const std::string rest(512 - 29, 'r');
    FlashCuts flash(kernelPhone().root.path("/work/cut-bad"));
    NandsimWithBadBlocks chip("2");
    ASSERT_TRUE(chip.ok);
    flash.start(macRecord("00:15:65:00:00:0A", rest), "");
    ASSERT_EQ(validMacAt(16384), "00:15:65:00:00:0A");
    for (const char* mac : {"00:15:65:00:00:0B", "00:15:65:00:00:0C"}) {
        EXPECT_EQ(flash.setMac(mac, 0, "none", macRecord(mac, rest)), 0) << mac;
        EXPECT_EQ(flash.calls(), "flash_eraseall /dev/mtd1; nandwrite -p -s 0 /dev/mtd1; ") << mac;
        EXPECT_EQ(validMacAt(16384), mac) << flash.log();
    }
}

// Two programs changing the MAC at once take turns (a lock on the
// partition's device): both blocks end with one of the two records,
// whole. Interleaved, each erased a block the other had just written, and
// both programmed the same page: it took the AND of the two records.
TEST(KernelFlash, TwoWritersAtOnceLeaveOneWholeRecord) {
    NEED_GUEST();
    kernelPhone();
    const std::string rest(512 - 29, 'r');
    FlashCuts flash(kernelPhone().root.path("/work/cut-two"));
    const std::string b = "00:15:65:00:00:0B", c = "00:15:65:00:00:0C";
    for (int round = 0; round < 2; ++round) {
        flash.start(macRecord("00:15:65:00:00:0A", rest), "");
        flash.arm(0, "none", rest, 2);
        int status[2] = {-1, -1};
        auto setMac = [&flash](const std::string& mac, int& s) {
            std::string out;
            s = runTool({"--root", flash.root, "expand", "netSetMACText(" + mac + ")"}, "", out, 120000, true);
        };
        std::thread other(setMac, c, std::ref(status[1]));
        setMac(b, status[0]);
        other.join();
        EXPECT_EQ(status[0], 0);
        EXPECT_EQ(status[1], 0);
        std::string first = validMacAt(0);
        EXPECT_TRUE(first == b || first == c) << round << ": " << first << "\n" << flash.log();
        EXPECT_EQ(validMacAt(16384), first) << round;
    }
}
