// The runtime's device seam and the virtual phone's drivers behind it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "childProcess.h"
#include "kivDevice.h"
#include "kivVirtualPhone.h"
#include "phoneRoot.h"
#include "virtualPhone.h"

namespace {

// The settings of a 16 x 8 frame buffer of two pages showing page yoffset.
std::string fbSettings(int yoffset) {
    return "[fb0]\nwidth = 16\nheight = 8\nstride = 16\npages = 2\nyoffset = " + std::to_string(yoffset) + "\n";
}

// One input event as the phone's input core writes it (32-bit time fields).
struct KeyEvent {
    uint32_t sec, usec;
    uint16_t type, code;
    int32_t value;
};
// The fields add up to 4 + 4 + 2 + 2 + 4 = 16 bytes with no padding, so an array of them can be
// written and read as raw bytes.
static_assert(sizeof(KeyEvent) == 16, "input event");

// Returns fewer than n bytes when the file ends early and an empty string when it cannot be
// opened, so a short file fails a comparison instead of matching on padding zeros.
std::string fileBytes(const std::string& path, size_t offset, size_t n) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string s(n, '\0');
    in.read(&s[0], static_cast<std::streamsize>(n));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

TEST(DeviceSeam, PlainRootOpensHostNodesOnly) {
    PhoneRoot root;
    EXPECT_FALSE(kivDevIsVirtualPhone());
    // Cleared first so that the ENOENT below must come from this open and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(kivDevOpen("/dev/fb/0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    // A file of the root is a plain descriptor: requests reach the kernel.
    root.write("/dev/fb/0", std::string(64, '\0'));
    int fd = kivDevOpen("/dev/fb/0", O_RDWR);
    ASSERT_GE(fd, 0);
    kivFbFixScreenInfo fix;
    EXPECT_EQ(kivDevIoctlPtr(fd, KIV_FBIOGET_FSCREENINFO, &fix), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(kivDevClose(fd), 0);
    EXPECT_FALSE(root.exists(KIV_VDEV_REQUEST_LOG));
}

TEST(DeviceSeam, FrameBufferAnswersScreenInformationAndMapsItsFile) {
    PhoneRoot root;
    makeVirtualPhone(root);
    ASSERT_TRUE(kivDevIsVirtualPhone());
    int fd = kivDevOpen("/dev/fb/0", O_RDWR);
    ASSERT_GE(fd, 0);
    kivFbFixScreenInfo fix;
    kivFbVarScreenInfo var;
    ASSERT_EQ(kivDevIoctlPtr(fd, KIV_FBIOGET_FSCREENINFO, &fix), 0);
    ASSERT_EQ(kivDevIoctlPtr(fd, KIV_FBIOGET_VSCREENINFO, &var), 0);
    EXPECT_EQ(var.xres, 480u);
    EXPECT_EQ(var.yres, 234u);
    EXPECT_EQ(var.bits_per_pixel, 16u);
    // Red starts at bit 11 and green has 6 bits: the 5-6-5 layout, in which the 0xF800 written
    // below is full red.
    EXPECT_EQ(var.red.offset, 11u);
    EXPECT_EQ(var.green.length, 6u);
    EXPECT_EQ(fix.line_length, 960u);
    // A single plane: 480 pixels of 2 bytes make 960 bytes a line, and 234 lines make 224640
    // bytes.
    EXPECT_EQ(fix.smem_len, 960u * 234);

    // Beyond the memory nothing maps, as with the real driver.
    EXPECT_EQ(kivDevMmap(fd, fix.smem_len + 1, KIV_PROT_READ | KIV_PROT_WRITE, KIV_MAP_SHARED, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    auto* p = static_cast<uint16_t*>(kivDevMmap(fd, fix.smem_len, KIV_PROT_READ | KIV_PROT_WRITE, KIV_MAP_SHARED, 0));
    ASSERT_NE(p, nullptr);
    // Index 112319 is byte offset 224638, the final 2 bytes of the mapping.
    p[480 * 233 + 479] = 0xF800; // the last pixel
    EXPECT_EQ(kivDevMunmap(p, fix.smem_len), 0);
    EXPECT_EQ(kivDevClose(fd), 0);
    // The write must have reached the file through the shared mapping. Stored low byte first,
    // 0xF800 reads 00 F8; the explicit length 2 keeps the expected string from ending at its
    // leading zero.
    EXPECT_EQ(fileBytes(root.path("/dev/fb/0"), 960 * 234 - 2, 2), std::string("\x00\xF8", 2));

    auto log = deviceRequests(root);
    // Open, the refused mapping, munmap and close leave no line; the two answered ioctl requests
    // do.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].device, "/dev/fb/0");
    EXPECT_EQ(log[0].request, KIV_FBIOGET_FSCREENINFO);
    EXPECT_EQ(log[0].name, "FBIOGET_FSCREENINFO");
    EXPECT_EQ(log[0].argument, "-");
    EXPECT_EQ(log[1].request, KIV_FBIOGET_VSCREENINFO);
    EXPECT_EQ(log[1].pid, getpid());
}

// The drivers keep the settings parsed and the log open between requests;
// every change to either file shows at the very next request, however it
// was made: rewritten in place within one clock tick, renamed over, moved
// aside as an editor does, the log removed, moved away or emptied, and by
// the parent while a forked child makes requests of its own.
TEST(DeviceSeam, SettingsAndLogFollowTheirFilesAtEveryRequest) {
    PhoneRoot root;
    makeVirtualPhone(root, 16, 8);
    root.write(KIV_VDEV_SETTINGS, fbSettings(0));
    int fd = kivDevOpen("/dev/fb/0", O_RDWR);
    ASSERT_GE(fd, 0);
    auto yoffset = [fd] {
        kivFbVarScreenInfo var;
        return kivDevIoctlPtr(fd, KIV_FBIOGET_VSCREENINFO, &var) == 0 ? static_cast<int>(var.yoffset) : -1;
    };
    EXPECT_EQ(yoffset(), 0);
    // Same size, same inode, well within a tick of the file's clock.
    for (int i = 1; i <= 20; ++i) {
        root.write(KIV_VDEV_SETTINGS, fbSettings(i % 2 ? 8 : 0));
        ASSERT_EQ(yoffset(), i % 2 ? 8 : 0) << i;
    }
    std::string path = root.path(KIV_VDEV_SETTINGS);
    {
        std::ofstream(path + ".new") << fbSettings(3);
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(yoffset(), 3);
    // An editor keeps the old file as a backup and writes a new one.
    ASSERT_EQ(rename(path.c_str(), (path + "~").c_str()), 0);
    std::ofstream(path) << fbSettings(5);
    EXPECT_EQ(yoffset(), 5);
    std::ofstream(path + "~") << fbSettings(6);
    EXPECT_EQ(yoffset(), 5);
    // Settings gone: the node keeps what it has.
    ASSERT_EQ(remove(path.c_str()), 0);
    EXPECT_EQ(yoffset(), 5);
    std::ofstream(path) << fbSettings(7);
    EXPECT_EQ(yoffset(), 7);

    std::string log = root.path(KIV_VDEV_REQUEST_LOG);
    ASSERT_EQ(remove(log.c_str()), 0); // as `devices log --clear`
    yoffset();
    EXPECT_EQ(deviceRequests(root).size(), 1u);
    ASSERT_EQ(rename(log.c_str(), (log + ".old").c_str()), 0);
    yoffset();
    EXPECT_EQ(deviceRequests(root).size(), 1u);
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(std::ifstream(log + ".old").rdbuf()), {}, '\n'), 1);
    clearDeviceRequests(root); // emptied in place
    yoffset();
    yoffset();
    EXPECT_EQ(deviceRequests(root).size(), 2u);

    // The child's requests are logged as its own and take none of the
    // parent's notice of a change.
    clearDeviceRequests(root);
    root.write(KIV_VDEV_SETTINGS, fbSettings(2));
    ChildProcess child;
    ASSERT_TRUE(child.startForked([&] { return yoffset() == 2 ? 0 : 1; }));
    pid_t childPid = child.pid();
    ASSERT_EQ(child.wait(10000), 0);
    EXPECT_EQ(yoffset(), 2);
    root.write(KIV_VDEV_SETTINGS, fbSettings(4));
    ChildProcess second;
    ASSERT_TRUE(second.startForked([&] { return yoffset() == 4 ? 0 : 1; }));
    pid_t secondPid = second.pid();
    ASSERT_EQ(second.wait(10000), 0);
    EXPECT_EQ(yoffset(), 4);
    auto requests = deviceRequests(root);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].pid, childPid);
    EXPECT_EQ(requests[1].pid, getpid());
    EXPECT_EQ(requests[2].pid, secondPid);
    kivDevClose(fd);
}

// A settings file that cannot be watched (here: one we may not read yet;
// the watch limit reached does the same) is checked at every request, so
// it is read once it may be read.
TEST(DeviceSeam, SettingsThatCannotBeWatchedAreCheckedAtEveryRequest) {
    PhoneRoot root;
    makeVirtualPhone(root, 16, 8);
    root.write(KIV_VDEV_SETTINGS, fbSettings(0));
    // A file's mode binds no superuser: the child drops to another user,
    // who owns the root.
    const uid_t kNobody = 65534;
    bool bDrop = geteuid() == 0;
    if (bDrop) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path("/")))
            ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
        ASSERT_EQ(chown(root.path("/").c_str(), kNobody, kNobody), 0);
    }
    std::string path = root.path(KIV_VDEV_SETTINGS);
    ChildProcess child;
    ASSERT_TRUE(child.startForked([&] {
        if (bDrop && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
            return 10;
        int fd = kivDevOpen("/dev/fb/0", O_RDWR);
        if (fd < 0)
            return 11;
        auto yoffset = [fd] {
            kivFbVarScreenInfo var;
            return kivDevIoctlPtr(fd, KIV_FBIOGET_VSCREENINFO, &var) == 0 ? static_cast<int>(var.yoffset) : -1;
        };
        if (yoffset() != 0)
            return 12;
        // A new file renamed over the old one, not yet readable.
        int nNew = open((path + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0200);
        std::string text = fbSettings(8);
        if (nNew < 0 || write(nNew, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            close(nNew) != 0 || rename((path + ".new").c_str(), path.c_str()) != 0)
            return 13;
        if (yoffset() != 0) // unreadable: the screen stays as it was
            return 14;
        if (chmod(path.c_str(), 0644) != 0)
            return 15;
        return yoffset() == 8 ? 0 : 16;
    }));
    EXPECT_EQ(child.wait(10000), 0);
}

TEST(DeviceSeam, ScreenSizeAndTwoPlanesComeFromTheRoot) {
    PhoneRoot root;
    makeVirtualPhone(root, 800, 480);
    EXPECT_EQ(std::ifstream(root.path("/dev/fb/0"), std::ios::ate | std::ios::binary).tellg(), 800 * 480 * 2);
    int fd = kivDevOpen("/dev/fb/2", O_RDWR);
    ASSERT_GE(fd, 0);
    kivFbFixScreenInfo fix;
    kivFbVarScreenInfo var;
    ASSERT_EQ(kivDevIoctlPtr(fd, KIV_FBIOGET_FSCREENINFO, &fix), 0);
    ASSERT_EQ(kivDevIoctlPtr(fd, KIV_FBIOGET_VSCREENINFO, &var), 0);
    EXPECT_EQ(var.xres, 800u);
    EXPECT_EQ(var.yres_virtual, 960u);
    EXPECT_EQ(fix.smem_len, 1600u * 960); // room for the shown and the working plane
    EXPECT_EQ(kivDevIoctl(fd, KIV_FBIO_WAITFORVSYNC, 0), 0);
    // The display driver's private requests are fb0's alone.
    EXPECT_EQ(kivDevIoctl(fd, KIV_FB_SET_DISPLAY_MODE, 2), -1);
    EXPECT_EQ(errno, EINVAL);
    kivDevClose(fd);
}

TEST(DeviceSeam, DisplayModeIsTheDriversAcrossOpens) {
    PhoneRoot root;
    makeVirtualPhone(root);
    auto mode = [] {
        int fd = kivDevOpen("/dev/fb/0", O_RDONLY);
        int32_t n = 0;
        kivDevIoctlPtr(fd, KIV_FB_GET_DISPLAY_MODE, &n);
        kivDevClose(fd);
        return n;
    };
    EXPECT_EQ(mode(), 3);
    int fd = kivDevOpen("/dev/fb/0", O_RDONLY);
    EXPECT_EQ(kivDevIoctl(fd, KIV_FB_SET_DISPLAY_MODE, 2), 0);
    EXPECT_EQ(kivDevIoctl(fd, KIV_FB_SET_DISPLAY_MODE, 7), -1); // no such mode
    kivDevClose(fd);
    EXPECT_EQ(mode(), 2);
    auto log = deviceRequests(root);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].argument, "0");
    EXPECT_EQ(log[0].answer, "3");
    EXPECT_EQ(log[1].name, "FB_SET_DISPLAY_MODE");
    EXPECT_EQ(log[1].argument, "2");
    EXPECT_EQ(log[2].argument, "7");
}

TEST(DeviceSeam, MixerRecordsTheIntBehindTheAddress) {
    PhoneRoot root;
    makeVirtualPhone(root);
    int fd = kivDevOpen("/dev/mixer", O_RDWR);
    ASSERT_GE(fd, 0);
    int32_t n = 0x4646;
    EXPECT_EQ(kivDevIoctlPtr(fd, KIV_MIXER_OUTPUT_VOLUME, &n), 0);
    EXPECT_EQ(n, 0x4646);
    EXPECT_EQ(kivDevIoctlPtr(fd, 0xC0044D99u, &n), -1);
    EXPECT_EQ(kivDevIoctl(fd, KIV_MIXER_OUTPUT_VOLUME, 0), -1);
    EXPECT_EQ(errno, EFAULT);
    kivDevClose(fd);
    auto log = deviceRequests(root);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].name, "MIXER_OUTPUT_VOLUME");
    EXPECT_EQ(log[0].argument, "17990");
    EXPECT_EQ(log[1].name, "?");
    EXPECT_EQ(log[2].argument, "fault");
}

TEST(DeviceSeam, KeypadNamesItselfAndDeliversEventsOfAnotherProcess) {
    PhoneRoot root;
    makeVirtualPhone(root);
    // Nobody reads the keypad: a pushed event would be lost, so it is refused.
    EXPECT_EQ(kivDevOpen("/dev/input/event0", O_WRONLY), -1);
    EXPECT_EQ(errno, ENXIO);

    int fd = kivDevOpen("/dev/input/event0", O_RDONLY);
    ASSERT_GE(fd, 0);
    char name[256] = {};
    EXPECT_EQ(kivDevIoctlPtr(fd, KIV_EVIOCGNAME_256, name), 18);
    EXPECT_STREQ(name, "videophone keypad");
    char small[4];
    EXPECT_EQ(kivDevIoctlPtr(fd, 0x80044506u, small), 4); // EVIOCGNAME(4): cut, no NUL
    EXPECT_EQ(std::string(small, 4), "vide");
    int32_t version = 0;
    EXPECT_EQ(kivDevIoctlPtr(fd, KIV_KEYPAD_GET_HWVERSION, &version), 0);
    EXPECT_EQ(version, static_cast<int32_t>(KIV_VDEV_DEFAULT_VERSION));
    EXPECT_EQ(kivDevWaitReadable(fd, 0), 0);

    ChildProcess writer;
    ASSERT_TRUE(writer.startForked([] {
        int w = kivDevOpen("/dev/input/event0", O_WRONLY);
        KeyEvent e[4] = {{0, 0, 1, 13, 1}, {0, 0, 0, 0, 0}, {0, 0, 1, 13, 0}, {0, 0, 0, 0, 0}};
        return w >= 0 && kivDevWrite(w, e, sizeof(e)) == static_cast<int>(sizeof(e)) ? 0 : 1;
    }));
    ASSERT_EQ(writer.wait(10000), 0);
    ASSERT_EQ(kivDevWaitReadable(fd, 5000), 1);
    KeyEvent e[4];
    ASSERT_EQ(kivDevRead(fd, e, sizeof(e)), static_cast<int>(sizeof(e)));
    EXPECT_EQ(e[2].code, 13);
    EXPECT_EQ(e[2].value, 0);
    kivDevClose(fd);
}

TEST(DeviceSeam, OtherInputNodesAnswerOnlyTheirName) {
    PhoneRoot root;
    makeVirtualPhone(root);
    ASSERT_TRUE(kivVirtualAddInputNode(root.root.c_str(), "event1", "Corvane USB Keyboard"));
    int fd = kivDevOpen("/dev/input/event1", O_RDONLY);
    ASSERT_GE(fd, 0);
    char name[256] = {};
    EXPECT_GT(kivDevIoctlPtr(fd, KIV_EVIOCGNAME_256, name), 0);
    EXPECT_STREQ(name, "Corvane USB Keyboard");
    int32_t n = 0;
    EXPECT_EQ(kivDevIoctlPtr(fd, KIV_KEYPAD_GET_HWVERSION, &n), -1);
    EXPECT_EQ(errno, EINVAL);
    kivDevClose(fd);
    EXPECT_EQ(kivDevOpen("/dev/input/event2", O_RDONLY), -1);
}

TEST(DeviceSeam, FaultFailsExactlyTheNthCall) {
    PhoneRoot root;
    makeVirtualPhone(root);
    int fd = kivDevOpen("/dev/mixer", O_RDWR);
    ASSERT_GE(fd, 0);
    int32_t n = 1;
    kivFaultFailDevice(2, EPERM);
    EXPECT_EQ(kivDevIoctlPtr(fd, KIV_MIXER_OUTPUT_MUTE, &n), 0);
    EXPECT_EQ(kivDevIoctlPtr(fd, KIV_MIXER_OUTPUT_MUTE, &n), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(kivDevIoctlPtr(fd, KIV_MIXER_OUTPUT_MUTE, &n), 0);
    kivFaultFailDevice(1, 0);
    EXPECT_EQ(kivDevOpen("/dev/mixer", O_RDWR), -1);
    EXPECT_EQ(errno, EIO);
    kivDevClose(fd);
    // The failed call never reached the driver.
    EXPECT_EQ(deviceRequests(root).size(), 2u);
}

} // namespace
