// The device, network and key text methods on a virtual phone; key presses
// and the flash tools as real processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "childProcess.h"
#include "dotScreen.h"
#include "kivDevice.h"
#include "kivVirtualPhone.h"
#include "phoneDevice.h"
#include "phoneRoot.h"
#include "textMethod.h"
#include "traceCapture.h"
#include "virtualPhone.h"

namespace {

// Runs the text through the method interpreter, the way these tests reach every text method. The
// string is built from pointer and length, so a zero byte inside the result would be compared too
// and not end it early.
std::string expand(const std::string& text) {
    chStringA s = call_text_method(text.c_str());
    return std::string(static_cast<const char*>(s), static_cast<size_t>(s.GetLength()));
}

// Puts --root in front of the arguments, so the tool works on this phone, and drops the output.
// The tests take a result of 0 as success.
int tool(const PhoneRoot& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root.root});
    std::string out;
    return runTool(args, "", out);
}

// ---------------------------------------------------------------------------
// Hardware

TEST(DeviceMethods, IdentityTexts) {
    // The expected version has bits 7 and 8 exchanged: 0x0500 loses 0x100 and gains 0x80, giving
    // 0x0480, while 0x12 has neither bit and stays. The 0x22 in the last type matches bits 8 to 15
    // of the exchanged 0x122C5; the raw value would give 0x23.
    struct Case {
        const char* lpszHwversion;
        const char* lpszExpected;
    } cases[] = {
        {"HWV 0x12 x", "0012 QM3100 QM3100-V0012"},
        {"HWV 0x0500 x", "0480 QM3200DT QM3200DT-V0480"},
        {"HWV 0x12345 x", "122C5 0x22T 0x22T-V122C5"}, // bit 8 set, bit 7 clear
    };
    for (const Case& c : cases) {
        PhoneRoot root;
        root.write("/proc/hwversion", c.lpszHwversion);
        EXPECT_EQ(expand("devGetDeviceVersion() devGetDeviceType() devGetDeviceName()"), c.lpszExpected);
    }
}

TEST(DeviceMethods, ParameterCountsAreChecked) {
    PhoneRoot root;
    root.write("/proc/hwversion", "HWV 0x12 x");
    TraceCapture trace;
    // The brackets make an empty result visible for each call. The first method takes no parameter
    // and the other three take one, so both count checks below must be reported.
    EXPECT_EQ(expand("[devGetDeviceVersion(1)][devGetDeviceAttribute()][readKeyClick(1, 2)][netSetMACText()]"),
              "[][][][]");
    EXPECT_TRUE(trace.checked("objParams.GetSize() == 0"));
    EXPECT_TRUE(trace.checked("objParams.GetSize() == 1"));
}

TEST(DeviceMethods, KeyboardDevice) {
    PhoneRoot root;
    makeVirtualPhone(root);
    EXPECT_EQ(expand("getKeyboardDevice()"), "/dev/input/event0");
    PhoneRoot bare;
    EXPECT_EQ(expand("[getKeyboardDevice()]"), "[]");
}

// An attribute is an element directly under the root whose own range elements are tested. A path
// such as inner/deeper is not followed, and lcd shows that a first range that misses does not end
// the search.
TEST(DeviceMethods, AttributeHoldsWhenTheVersionLiesInARange) {
    const std::string doc =
        "<?xml version=\"1.0\"?><device>"
        "<video><range min=\"0\" max=\"0x7FFF\"/></video>"
        "<lcd><range min=\"0x200\" max=\"0x2FF\"/><x/><range min=\"0x100\"/><range min=\"0x105\" max=\"0x105\"/></lcd>"
        "<high><range min=\"0x8000\" max=\"0xFFFF\"/></high>"
        "<none/>"
        "<inner><deeper><range min=\"0\" max=\"0x7FFF\"/></deeper></inner>"
        "</device>";
    struct Case {
        const char* lpszName;
        const char* lpszExpected;
    } cases[] = {
        {"video", "1"}, {"lcd", "1"},       {"high", ""},  {"none", ""},
        {"missing", ""}, {"inner/deeper", ""}, {"range", ""}, {"", ""},
    };
    PhoneRoot root;
    // The raw 0x0085 lies in none of the lcd ranges, so the result for lcd also shows that the
    // exchanged version is the one compared.
    root.write("/proc/hwversion", "HWV 0x0085 x"); // 0x0105
    root.write("/mini-boot/resource/device-attribute.xml", doc);
    for (const Case& c : cases)
        EXPECT_EQ(expand(std::string("devGetDeviceAttribute(\"") + c.lpszName + "\")"), c.lpszExpected) << c.lpszName;

    // A document cut off in the middle gives no attributes at all. The same phone answered 1 for
    // video just before, so the file has to be read again for this to hold.
    root.write("/mini-boot/resource/device-attribute.xml", "<device><video><range min=\"0\"");
    EXPECT_EQ(expand("[devGetDeviceAttribute(video)]"), "[]");
    // The neg range is the single value -1, so it can only match if both ends belong to the range.
    PhoneRoot unknown; // version 0xFFFFFFFF is -1: below every range from 0
    unknown.write("/mini-boot/resource/device-attribute.xml",
                  "<device><video><range min=\"0\" max=\"0x7FFF\"/></video><neg><range min=\"-1\" max=\"-1\"/></neg></device>");
    EXPECT_EQ(expand("[devGetDeviceAttribute(video)][devGetDeviceAttribute(neg)]"), "[][1]");
}

// ---------------------------------------------------------------------------
// Network

TEST(DeviceMethods, NetworkTexts) {
    PhoneRoot root;
    // The argument is the character code of the separator, in decimal or hex: 58 is ':', 0x2D is
    // '-', and 0 puts nothing between the pairs.
    EXPECT_EQ(expand("netGetMACText(58) netGetMACText(0x2D) netGetMACText(0) netGetMACText(314)"),
              "00:00:00:00:00:00 00-00-00-00-00-00 000000000000 00:00:00:00:00:00"); // 314 & 0xFF is ':'
    EXPECT_EQ(expand("netGetWanIP()"), "255.255.255.255"); // no network service: no address
    // A dotted address needs no lookup and comes back unchanged even without a network, unlike the
    // name on the next line.
    EXPECT_EQ(expand("netGetHostByName(10.1.2.3)"), "10.1.2.3");
    EXPECT_EQ(expand("netGetHostByName(localhost)"), "255.255.255.255"); // the network is down
}

// ---------------------------------------------------------------------------
// The MAC address in flash

struct FlashPhone : PhoneRoot {
    // Lets the tool lay out the phone and keeps the flash contents from before the test for
    // comparison. EXPECT is used because the ASSERT macros return from the function, which gtest
    // does not support in constructors.
    FlashPhone() {
        EXPECT_EQ(tool(*this, {"init"}), 0);
        original = read("/dev/mtd1");
    }
    std::string record() const { return read("/dev/mtd1").substr(0, 512); }
    std::string original;
};

TEST(MacInFlash, RecordIsWrittenThroughTheFlashTools) {
    struct Case {
        const char* lpszMac;
    } cases[] = {{"00:15:65:AB:cd:EF"}, {"00-15-65-ab-cd-ef"}, {"001565ABCDEF"}};
    for (const Case& c : cases) {
        FlashPhone phone;
        // Bytes past the MAC field stay as they were read.
        std::string before = phone.original;
        before[100] = 'k';
        phone.write("/dev/mtd1", before);
        EXPECT_EQ(expand(std::string("[netSetMACText(") + c.lpszMac + ")]"), "[]");
        std::string expected = std::string("3200\x01\0\0\0\x01\0\0\0", 12) + c.lpszMac;
        expected.resize(29, '\0');
        expected += before.substr(29, 512 - 29);
        EXPECT_EQ(phone.record(), expected) << c.lpszMac;
        // The erase reached the whole partition; the write only the record.
        std::string after = phone.read("/dev/mtd1");
        EXPECT_EQ(after.size(), before.size());
        EXPECT_EQ(after.substr(512), std::string(after.size() - 512, '\xFF'));
        EXPECT_EQ(phone.list("/tmp"), std::vector<std::string>{}) << "the record file is removed";
    }
}

// A daemon that ignores SIGCHLD still gets the record written: the erase's
// status is not lost to the kernel's reaping.
TEST(MacInFlash, WrittenWhenTheCallerIgnoresSigchld) {
    FlashPhone phone;
    struct sigaction saved;
    sigaction(SIGCHLD, nullptr, &saved);
    ::signal(SIGCHLD, SIG_IGN);
    EXPECT_EQ(expand("[netSetMACText(00:15:65:AB:CD:EF)]"), "[]");
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(phone.record().substr(12, 17), "00:15:65:AB:CD:EF");
    EXPECT_TRUE(std::filesystem::is_empty(phone.path("/tmp")));
}

TEST(MacInFlash, AnythingButSixHexPairsChangesNothing) {
    FlashPhone phone;
    TraceCapture trace;
    // The cases cover too few and too many pairs, mixed or unknown separators, a digit that is not
    // hex, and stray spaces. The empty entry produces a call without parameters, which already
    // fails the count check.
    for (const char* bad : {"", "00:15:65:AB:CD", "00:15:65:AB:CD:EF:00", "00:15-65:AB:CD:EF", "0G:15:65:AB:CD:EF",
                            "00:15:65:AB:CD:EF ", "\"x; /sbin/reboot\"", "00.15.65.AB.CD.EF", "00156 5ABCDEF"}) {
        EXPECT_EQ(expand(std::string("[netSetMACText(") + bad + ")]"), "[]");
        EXPECT_EQ(phone.read("/dev/mtd1"), phone.original) << bad;
    }
}

TEST(MacInFlash, AFailedEraseStopsTheWrite) {
    FlashPhone phone;
    phone.write("/sbin/flash_eraseall", "#!/bin/sh\necho erase > \"$PHONEBASE_ROOT/erased\"\nexit 1\n");
    phone.write("/sbin/nandwrite", "#!/bin/sh\necho written > \"$PHONEBASE_ROOT/written\"\n");
    chmod(phone.path("/sbin/flash_eraseall").c_str(), 0755);
    chmod(phone.path("/sbin/nandwrite").c_str(), 0755);
    expand("netSetMACText(00:15:65:AB:CD:EF)");
    EXPECT_TRUE(phone.exists("/erased"));
    EXPECT_FALSE(phone.exists("/written"));
    EXPECT_EQ(phone.list("/tmp"), std::vector<std::string>{});
}

TEST(MacInFlash, NoRecordNoFlashAndAPlantedLinkIsNotFollowed) {
    FlashPhone phone;
    // A link where a fixed temporary name would be written.
    phone.write("/victim", "keep");
    symlink(phone.path("/victim").c_str(), phone.path("/tmp/mtd1.bin").c_str());
    // 300 bytes cannot supply a 512-byte record, so the method must give up before it erases
    // anything.
    phone.write("/dev/mtd1", phone.original.substr(0, 300)); // shorter than a record
    expand("netSetMACText(00:15:65:AB:CD:EF)");
    EXPECT_EQ(phone.read("/dev/mtd1"), phone.original.substr(0, 300));
    phone.write("/dev/mtd1", phone.original);
    expand("netSetMACText(00:15:65:AB:CD:EF)");
    EXPECT_EQ(phone.record().substr(12, 17), "00:15:65:AB:CD:EF");
    EXPECT_EQ(phone.read("/victim"), "keep");
}

// ---------------------------------------------------------------------------
// Keys

void pushEvents(const std::string& bytes) {
    int fd = kivDevOpen("/dev/input/event0", O_WRONLY);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kivDevWrite(fd, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    kivDevClose(fd);
}

// Builds one key click as 64 bytes: press, sync, release, sync. Each event has 16 bytes, with 8
// zero bytes for the time, then type, code and value at offsets 8, 10 and 12. The layout is
// written by hand because the host's own input_event can be larger.
std::string click(uint16_t code) {
    std::string s;
    auto event = [&s](uint16_t type, uint16_t c, int32_t value) {
        char e[16] = {};
        memcpy(e + 8, &type, 2);
        memcpy(e + 10, &c, 2);
        memcpy(e + 12, &value, 4);
        s.append(e, 16);
    };
    event(1, code, 1);
    event(0, 0, 0);
    event(1, code, 0);
    event(0, 0, 0);
    return s;
}

TEST(KeyClick, NoKeypadOrNoKeyIsMinusOne) {
    {
        PhoneRoot bare;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(expand("readKeyClick(5000)"), "-1");
        // The bound is well below the 5000 ms asked for, so waiting out the limit would fail the
        // test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)); // at once
    }
    PhoneRoot root;
    makeVirtualPhone(root);
    EXPECT_EQ(expand("readKeyClick(0)"), "-1");
    EXPECT_EQ(expand("readKeyClick(30)"), "-1");
}

TEST(KeyClick, TheReleaseCodeOfFourEventsEvenWhenTheyArriveInPieces) {
    PhoneRoot root;
    makeVirtualPhone(root);
    // The result is not used; the call comes first so that the keypad is open before events are
    // written. A FIFO opened only for writing normally waits for a reader, and here the same
    // thread reads later.
    get_devCorvaneKeyboard();
    pushEvents(click(0x1234));
    EXPECT_EQ(expand("readKeyClick(0)"), std::to_string(0x1234));

    std::string c = click(28);
    // Offset 10 is the low byte of the first event's code. The release is the third event, with
    // its code at 32 + 10 = 42, and keeps 28.
    c[10] = 99; // the press's code differs: the release counts
    // 40 bytes are two whole events and the first 8 bytes of the release, so the reader has to
    // keep a partial event until the other 24 bytes arrive.
    pushEvents(c.substr(0, 40));
    std::thread rest([&c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pushEvents(c.substr(40));
    });
    EXPECT_EQ(expand("readKeyClick(5000)"), "28");
    rest.join();

    // A click cut short within the limit has no code, and leaves nothing behind.
    pushEvents(click(5).substr(0, 32));
    // The 32 bytes hold the press and its sync but no release, so the wait can only end by the
    // limit.
    EXPECT_EQ(expand("readKeyClick(100)"), "-1");
}

// A key pushed the moment a program first opens the keypad (while it is
// still finding which node is the keypad) is that program's to read.
TEST(KeyClick, AKeyPushedAsTheReaderOpensTheKeypadIsRead) {
    PhoneRoot root;
    makeVirtualPhone(root);
    const std::string fifo = root.path("/dev/input/event0");
    const std::string bytes = click(13);
    std::atomic<bool> spinning{false};
    std::thread pusher([&] {
        // Spins until any reader has the node open, as `phonebase key` retried.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                spinning = true;
                continue;
            }
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(fd);
            return;
        }
        ADD_FAILURE() << "nobody opened the keypad";
    });
    while (!spinning)
        std::this_thread::yield();
    EXPECT_EQ(expand("readKeyClick(5000)"), "13");
    pusher.join();
}

TEST(KeyClick, TheToolsKeyReachesAWaitingReader) {
    PhoneRoot root;
    makeVirtualPhone(root);
    std::string result;
    std::thread reader([&result] { result = expand("readKeyClick(60000)"); });
    // The tool refuses while nobody has the keypad open; the reader opens it.
    int status = -1;
    for (int i = 0; i < 600 && status != 0; ++i) {
        status = tool(root, {"key", "13"});
        if (status != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reader.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(result, "13");

    // A reader that already holds the keypad sees the key within 50 ms.
    ASSERT_EQ(tool(root, {"key", "0x1C"}), 0);
    EXPECT_EQ(expand("readKeyClick(50)"), "28");
    ASSERT_EQ(tool(root, {"key", "013"}), 0); // decimal, as the method's result
    EXPECT_EQ(expand("readKeyClick(50)"), "13");
    // Names, as `phonebase help key` lists them.
    for (const char* name : {"enter", "KEY_ENTER"}) {
        ASSERT_EQ(tool(root, {"key", name}), 0) << name;
        EXPECT_EQ(expand("readKeyClick(50)"), "28");
    }
    ASSERT_EQ(tool(root, {"key", "KEY_1"}), 0);
    EXPECT_EQ(expand("readKeyClick(50)"), "2");
    EXPECT_EQ(tool(root, {"key", "65536"}), 2);
    EXPECT_EQ(tool(root, {"key", "x"}), 2);
}

// ---------------------------------------------------------------------------
// The tool's view of the recorded requests

TEST(DevicesTool, LogNamesEachRequestAndClears) {
    PhoneRoot root;
    ASSERT_EQ(tool(root, {"init"}), 0);
    dev_set_output_mute(1);
    dev_set_display_mode(2);
    std::string out;
    ASSERT_EQ(runTool({"--root", root.root, "devices", "log"}, "", out), 0);
    EXPECT_NE(out.find("/dev/mixer         0xC0044D24 MIXER_OUTPUT_MUTE          1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/fb/0          0x80014652 FB_GET_DISPLAY_MODE        0 -> 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0x40014651 FB_SET_DISPLAY_MODE        2\n"), std::string::npos) << out;
    ASSERT_EQ(runTool({"--root", root.root, "devices", "log", "--clear"}, "", out), 0);
    ASSERT_EQ(runTool({"--root", root.root, "devices", "log"}, "", out), 0);
    EXPECT_EQ(out, "");

    ASSERT_EQ(runTool({"--root", root.root, "devices", "screen", "800x480"}, "", out), 0);
    EXPECT_EQ(std::filesystem::file_size(root.path("/dev/fb/0")), 800u * 480 * 2);
    EXPECT_NE(runTool({"--root", root.root, "devices", "screen", "800"}, "", out), 0);

    // A smaller screen while another process has the frame buffer mapped:
    // that process draws on over its whole mapping, never meets SIGBUS.
    int aGo[2];
    ASSERT_EQ(pipe(aGo), 0);
    ChildProcess drawer;
    ChildOptions capture;
    capture.bCaptureStdout = true;
    ASSERT_TRUE(drawer.startForked(
        [&aGo] {
            fbBuffer buffer("/dev/fb/0");
            char c = 0;
            if (buffer.m_pPixels == nullptr || write(1, "y\n", 2) != 2 || read(aGo[0], &c, 1) != 1)
                return 2;
            for (uint32_t i = 0; i < buffer.m_nMapBytes / 2; ++i)
                buffer.m_pPixels[i] = 0x1234;
            return 0;
        },
        capture));
    close(aGo[0]);
    std::string sReady;
    EXPECT_TRUE(drawer.readLine(sReady, 20000));
    EXPECT_EQ(sReady, "y");
    EXPECT_EQ(runTool({"--root", root.root, "devices", "screen", "4x4"}, "", out), 0) << out;
    EXPECT_EQ(write(aGo[1], "g", 1), 1);
    close(aGo[1]);
    EXPECT_EQ(drawer.wait(20000), 0) << "128 + 7 is SIGBUS";
    EXPECT_EQ(std::filesystem::file_size(root.path("/dev/fb/0")), 800u * 480 * 2); // never cut
    fbDevice small("/dev/fb/0");
    EXPECT_EQ(small.m_nWidth, 4);
}

// Files the tool writes past a limit: a write beyond it fails with EFBIG.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t nBytes) {
        getrlimit(RLIMIT_FSIZE, &old);
        // By default SIGXFSZ ends the process. Ignored signals and resource limits both pass to
        // child processes, so the tool sees a failing write and can clean up after it.
        oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit rl = old;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        rl.rlim_cur = nBytes;
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
    }
    rlimit old;
    sighandler_t oldHandler;
};

TEST(DevicesTool, AnInitCutShortLeavesNoPartOfAFileForTheNextOne) {
    struct Case {
        const char* lpszFile;
        rlim_t nLimit; // above what init writes before the file
    } cases[] = {{"/phone/resource/volumeSet.ini", 800}, {"/dev/mtd1", 64 * 1024}};
    for (const Case& c : cases) {
        PhoneRoot root;
        ASSERT_EQ(tool(root, {"init"}), 0);
        std::string whole = root.read(c.lpszFile);
        // If the whole file fitted under the limit, init would succeed and the case would prove
        // nothing.
        ASSERT_GT(whole.size(), c.nLimit);
        // Init keeps files that exist, so the file has to be gone for init to write it again under
        // the limit.
        std::filesystem::remove(root.path(c.lpszFile));
        {
            // Resources of the build are larger than the limit: none here.
            PhoneRoot noResources;
            setenv("PHONEBASE_RESOURCES", noResources.root.c_str(), 1);
            FileSizeLimit limit(c.nLimit);
            EXPECT_NE(tool(root, {"init"}), 0) << c.lpszFile;
        }
        unsetenv("PHONEBASE_RESOURCES");
        // A part left behind would count as an existing file, and the next init would keep it cut
        // short.
        EXPECT_FALSE(root.exists(c.lpszFile)) << c.lpszFile;
        ASSERT_EQ(tool(root, {"init"}), 0);
        // Comparing inside EXPECT_TRUE keeps a failure from printing the whole partition.
        EXPECT_TRUE(root.read(c.lpszFile) == whole) << c.lpszFile;
    }
}

TEST(DevicesTool, WhatIsThereAlreadyIsKept) {
    PhoneRoot root;
    ASSERT_EQ(tool(root, {"init"}), 0);
    // A flash tool of the user's own, one that fails, say.
    root.write("/sbin/nandwrite", "#!/bin/sh\nexit 1\n");
    // A recorded event stream in place of the keypad's FIFO.
    std::filesystem::remove(root.path("/dev/input/event0"));
    root.write("/dev/input/event0", click(3));
    ASSERT_EQ(tool(root, {"init"}), 0);
    // This has to stop the test before the read below: if init had put a FIFO back, reading it
    // could wait for a writer.
    ASSERT_TRUE(std::filesystem::is_regular_file(root.path("/dev/input/event0")));
    EXPECT_EQ(root.read("/dev/input/event0"), click(3));
    EXPECT_EQ(root.read("/sbin/nandwrite"), "#!/bin/sh\nexit 1\n");

    // A folder that is no virtual phone gets no device files.
    PhoneRoot plain;
    // Init never ran here, so the presence of a /dev/fb/0 alone must not make the folder pass for
    // a virtual phone.
    plain.write("/dev/fb/0", "mine");
    std::string out;
    EXPECT_NE(runTool({"--root", plain.root, "devices", "screen", "800x480"}, "", out), 0);
    EXPECT_EQ(plain.read("/dev/fb/0"), "mine");
    EXPECT_FALSE(plain.exists(KIV_VDEV_SETTINGS));
}

} // namespace
