// Device files, hardware identity, the shared record, audio, indicators,
// display and OSD, all against the virtual phone's recording drivers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "childProcess.h"
#include "kivDevice.h"
#include "kivShare.h"
#include "kivVirtualPhone.h"
#include "phoneDevice.h"
#include "phoneRoot.h"
#include "traceCapture.h"
#include "virtualPhone.h"

namespace {

typedef std::tuple<std::string, unsigned, std::string> Req; // device, number, argument

const char* const kMixer = "/dev/mixer";
const char* const kFb0 = "/dev/fb/0";
const char* const kKeypad = "/dev/input/event0";

// The log without discovery's name requests, or only one device's lines.
std::vector<Req> requests(const PhoneRoot& root, const std::string& device = "") {
    std::vector<Req> v;
    for (const auto& r : deviceRequests(root))
        if (device.empty() ? r.request != KIV_EVIOCGNAME_256 : r.device == device)
            v.emplace_back(r.device, r.request, r.argument);
    return v;
}

// The requests the shared record's creation sends, in order.
const std::vector<Req> kStartUp = {
    {kMixer, KIV_MIXER_PRIVATE_START, "1"},        {kMixer, KIV_MIXER_OUTPUT_CHANNEL, "0"},
    {kMixer, KIV_MIXER_OUTPUT_MUTE, "0"},          {kMixer, KIV_MIXER_INPUT_MUTE, "0"},
    {kMixer, KIV_SOUND_MIXER_WRITE_SPEAKER, "0"},  {kFb0, KIV_FB_GET_DISPLAY_MODE, "0"},
    {kMixer, KIV_SOUND_MIXER_WRITE_VOLUME, "100"}, {kMixer, KIV_MIXER_OUTPUT_VOLUME, "17990"},
    {kMixer, KIV_SOUND_MIXER_WRITE_LINE, "10"},    {kMixer, KIV_MIXER_INPUT_VOLUME, "10280"},
};

// A virtual phone whose shared record exists, with an empty request log.
struct Phone : PhoneRoot {
    // Creating the shared record sends the start-up requests, so they are triggered and cleared
    // here and a test's log begins with its own calls. Pass false to watch the creation itself or
    // to prepare files before it.
    explicit Phone(bool bStarted = true) {
        makeVirtualPhone(*this);
        if (bStarted) {
            get_deviceInfo();
            clearDeviceRequests(*this);
        }
    }
    std::vector<Req> log(const std::string& device = "") const { return requests(*this, device); }
};

// --- Helper processes: a second program on the same phone

enum { HELPER_READ_RECORD = 1 };

// The result becomes the helper's exit code: 0 when the record holds what the parent set, 1 when
// it differs, 2 for an unknown id.
int runHelper(int id) {
    if (id == HELPER_READ_RECORD) {
        deviceInfo* p = get_deviceInfo();
        return p->m_nOutputVolume == 45 && p->m_bOutputMute == 1 && p->m_nOutputChannel == 2 ? 0 : 1;
    }
    return 2;
}

// The constructor of the static object runs before main. A process started as a helper therefore
// does its job and exits without running a test, while in an ordinary run helperRequested is false
// and nothing happens.
struct HelperHook {
    HelperHook() {
        int id = 0, rounds = 0;
        if (helperRequested("DEVICES_HELPER", id, rounds))
            _exit(runHelper(id));
    }
} s_helperHook;

// ---------------------------------------------------------------------------
// Hardware identity

TEST(HardwareIdentity, VersionTypeAndNameFromProcHwversion) {
    // Bits 7 and 8 trade places: 0x0085 has bit 7 set, which becomes bit 8 and gives 0x0105, while
    // 0x0200 and 0x0005 have neither and stay as they are. In the results, the rows with bit 7 set
    // (0x0080, 0x0480, 0xFFFFFFFF) carry a type ending in T.
    struct Case {
        const char* lpszText;
        uint32_t nVersion;
        const char* lpszType;
        const char* lpszName;
    } cases[] = {
        {"HWV 0x0100 board\n", 0x0080, "QM3100T", "QM3100T-V0080"}, // bit 8 moves to bit 7
        {"HWV 0x0085 board\n", 0x0105, "QM3200", "QM3200-V0105"},
        {"HWV 0x0500 x", 0x0480, "QM3200DT", "QM3200DT-V0480"},
        {"HWV 0x0200 x", 0x0200, "0x02", "0x02-V0200"},
        {"HWV 0x5 x", 0x0005, "QM3100", "QM3100-V0005"},
        {"HWV 0x123456789 x", 0xFFFFFFFF, "0x7FT", "0x7FT-VFFFFFFFF"}, // past 32 bits
    };
    for (const Case& c : cases) {
        // A new root for each row, since type and name are cached and one root could not show
        // several versions.
        PhoneRoot root;
        root.write("/proc/hwversion", c.lpszText);
        EXPECT_EQ(dev_get_hardware_version(), c.nVersion) << c.lpszText;
        EXPECT_STREQ(dev_get_hardware_type(), c.lpszType) << c.lpszText;
        EXPECT_STREQ(dev_get_hardware_name(), c.lpszName) << c.lpszText;
    }
}

TEST(HardwareIdentity, AnOverlongWordIsNotCopiedAnywhere) {
    PhoneRoot root;
    // The long word follows the version on the same line; the version before it must still be
    // read, as 0x0105 after the bit exchange.
    root.write("/proc/hwversion", "HWV 0x0085 " + std::string(100000, 'w') + "\n");
    EXPECT_EQ(dev_get_hardware_version(), 0x0105u);
}

TEST(HardwareIdentity, KeypadAnswersWhenTheFileIsMissing) {
    Phone phone(false);
    EXPECT_EQ(dev_get_hardware_version(), 0x0105u); // the keypad's 0x0085, bits exchanged
    auto log = phone.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), Req(kKeypad, KIV_KEYPAD_GET_HWVERSION, "0"));
}

TEST(HardwareIdentity, AFailedKeypadRequestLeavesTheVersionUnknown) {
    Phone phone(false);
    // Discovery makes device calls of its own. It is done before the fault is armed, so that the
    // one failing call is the version request and not an open or a name request.
    get_devCorvaneKeyboard();
    kivFaultFailDevice(1, EIO);
    EXPECT_EQ(dev_get_hardware_version(), 0xFFFFFFFFu); // not 0
    EXPECT_EQ(dev_get_hardware_version(), 0x0105u);     // asked again
}

TEST(HardwareIdentity, UnknownTypeAndNameAreCachedWhileTheVersionIsAskedAgain) {
    PhoneRoot root; // neither the file nor a keypad
    EXPECT_EQ(dev_get_hardware_version(), 0xFFFFFFFFu);
    EXPECT_STREQ(dev_get_hardware_type(), "0x7FT");
    EXPECT_STREQ(dev_get_hardware_name(), "0x7FT-VFFFFFFFF");
    root.write("/proc/hwversion", "HWV 0x0085 x\n");
    EXPECT_EQ(dev_get_hardware_version(), 0x0105u);
    // The type was fixed by the first question, when the version was still unknown, and does not
    // follow the version that has since become readable.
    EXPECT_STREQ(dev_get_hardware_type(), "0x7FT");
}

// ---------------------------------------------------------------------------
// Keypad discovery

TEST(KeypadDiscovery, FirstMatchingNodeOfContiguousNumbers) {
    // The event nodes are tried from 0 upwards until a number is missing, then the keypad nodes.
    // In the fourth row "Keyboard" alone is no match and event1 does not exist, so the search goes
    // on to keypad0. The third row shows that the wanted text may stand anywhere in the name.
    struct Case {
        std::vector<std::pair<std::string, std::string>> nodes; // node, device name
        std::string expected;
    } cases[] = {
        {{{"event0", "Corvane Mouse"}, {"event1", "Corvane USB Keyboard"}}, "/dev/input/event1"},
        {{{"event0", "Corvane Mouse"}, {"event2", "videophone keypad"}}, ""}, // event1 missing ends it
        {{{"event0", "xx videophone keypad xx"}}, "/dev/input/event0"},
        {{{"event0", "Keyboard"}, {"keypad0", "Corvane Keyboard"}}, "/dev/input/keypad0"},
        {{{"event0", "corvane keyboard"}}, ""}, // case counts
    };
    for (const Case& c : cases) {
        PhoneRoot root;
        root.write(KIV_VIRTUAL_PHONE_MARKER, "");
        // The phone's own keypad is pointed at a path that no row uses, so the names found are
        // those the row gives.
        root.write(KIV_VDEV_SETTINGS, "[keypad]\nnode = /dev/input/none\n");
        for (const auto& n : c.nodes)
            ASSERT_TRUE(kivVirtualAddInputNode(root.root.c_str(), n.first.c_str(), n.second.c_str()));
        EXPECT_EQ(std::string(getCorvaneKeyboardFilename()), c.expected) << c.nodes.front().second;
    }
}

TEST(KeypadDiscovery, ProbesAskEachNodeForItsNameUntilTheKeypad) {
    Phone phone(false);
    ASSERT_TRUE(kivVirtualAddInputNode(phone.root.c_str(), "event0", "Corvane Mouse"));
    ASSERT_TRUE(kivVirtualAddInputNode(phone.root.c_str(), "event1", "videophone keypad"));
    EXPECT_EQ(std::string(getCorvaneKeyboardFilename()), "/dev/input/event1");
    std::vector<Req> expected = {{"/dev/input/event0", KIV_EVIOCGNAME_256, "-"},
                                 {"/dev/input/event1", KIV_EVIOCGNAME_256, "-"}};
    EXPECT_EQ(requests(phone, "/dev/input/event0"), std::vector<Req>({expected[0]}));
    EXPECT_EQ(requests(phone, "/dev/input/event1"), std::vector<Req>({expected[1]}));
}

TEST(KeypadDiscovery, AKeypadThatAppearsLaterIsPickedUp) {
    PhoneRoot root;
    root.write(KIV_VIRTUAL_PHONE_MARKER, "");
    root.write(KIV_VDEV_SETTINGS, "[keypad]\nnode = /dev/input/event0\n");
    // Without a keypad the caller still gets an object, a closed one, and not a null pointer.
    EXPECT_FALSE(get_devCorvaneKeyboard()->IsOpened());
    ASSERT_TRUE(kivVirtualAddInputNode(root.root.c_str(), "event0", "videophone keypad"));
    xDeviceFile* p = get_devCorvaneKeyboard();
    EXPECT_TRUE(p->IsOpened());
    // Once the device is open, further calls hand out the same object, so callers share one
    // descriptor.
    EXPECT_EQ(get_devCorvaneKeyboard(), p);
}

// ---------------------------------------------------------------------------
// Device files

TEST(DeviceFile, ClosedFileDoesNothingAndOpenRefusesAnOpenOne) {
    Phone phone;
    TraceCapture trace;
    xDeviceFile missing("/dev/nothing", O_RDONLY);
    EXPECT_TRUE(trace.contains("Fail to open [/dev/nothing]"));
    char c;
    EXPECT_EQ(missing.Read(&c, 1), 0);
    EXPECT_FALSE(missing.Write(&c, 1));
    EXPECT_EQ(missing.GetIoctl(KIV_FB_GET_DISPLAY_MODE), 0);
    EXPECT_EQ(missing.SetIoctlAddr(KIV_MIXER_PRIVATE_START, 1), -1);

    xDeviceFile fb(kFb0, O_RDONLY);
    ASSERT_TRUE(fb.IsOpened());
    int fd = fb;
    EXPECT_FALSE(fb.Open(kMixer, O_RDONLY));
    EXPECT_TRUE(trace.checked("m_fdDevice == -1"));
    EXPECT_EQ(static_cast<int>(fb), fd);
    EXPECT_EQ(fb.GetIoctl(KIV_FB_GET_DISPLAY_MODE), 3);
    fb.SetIoctlRef(KIV_FB_SET_BACKLIGHT, 7);
    std::vector<Req> expected = {{kFb0, KIV_FB_GET_DISPLAY_MODE, "0"}, {kFb0, KIV_FB_SET_BACKLIGHT, "7"}};
    EXPECT_EQ(phone.log(), expected);
}

TEST(DeviceFile, DevIoctlOpensTheMixerForOneRequest) {
    Phone phone;
    TraceCapture trace;
    EXPECT_EQ(dev_ioctl(static_cast<int>(KIV_SOUND_MIXER_WRITE_LINE), "line", 0x1234), 0x1234);
    EXPECT_TRUE(trace.contains("ioctl line 52"));
    EXPECT_EQ(phone.log(), std::vector<Req>({{kMixer, KIV_SOUND_MIXER_WRITE_LINE, "4660"}}));
    PhoneRoot bare;
    EXPECT_EQ(dev_ioctl(static_cast<int>(KIV_SOUND_MIXER_WRITE_LINE), "line", 1), -1);
}

// ---------------------------------------------------------------------------
// The shared record

TEST(SharedRecord, CreationSendsTheStartUpRequestsOnce) {
    Phone phone(false);
    deviceInfo* p = get_deviceInfo();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(phone.log(), kStartUp);
    // The start-up sends volume words to the mixer but leaves the stored volumes at -1, meaning
    // not set yet; the first read of a volume applies its default. The display mode 3 is the
    // driver's answer to the start-up's request on fb0.
    EXPECT_EQ(p->m_nOutputVolume, -1);
    EXPECT_EQ(p->m_nInputVolume, -1);
    EXPECT_EQ(p->m_nDisplayMode, 3);
    EXPECT_EQ(get_deviceInfo(), p);
    // The second call found the record in place and added no request.
    EXPECT_EQ(phone.log().size(), kStartUp.size());
}

TEST(SharedRecord, ThreadsRacingToCreateItSendTheStartUpOnce) {
    Phone phone(false);
    // With the file present the hardware version needs no request to the keypad. The volume tables
    // depend on that version, and a keypad line would break the exact comparison below.
    phone.write("/proc/hwversion", "HWV 0x0085 x\n");
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock; the elements are read after the joins.
    std::vector<deviceInfo*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] {
            seen[i] = get_deviceInfo();
            get_volumeMaper();
        });
    for (auto& t : threads)
        t.join();
    for (deviceInfo* p : seen)
        EXPECT_EQ(p, seen[0]);
    // Comparing the whole log catches a second start-up as well as one whose requests are
    // interleaved with another thread's.
    EXPECT_EQ(phone.log(), kStartUp);
}

TEST(SharedRecord, ASecondProcessSeesTheValuesAndSendsNothing) {
    Phone phone;
    // These values differ from the ones a new record would show, so the helper can find them only
    // in the shared memory.
    dev_set_output_volume(45);
    dev_set_output_mute(1);
    dev_set_output_channel(2);
    // Clearing after the setters leaves a log in which any line would come from the helper
    // attaching to the record.
    clearDeviceRequests(phone);
    pid_t pid = startHelper("test_devices", "DEVICES_HELPER", HELPER_READ_RECORD, 0);
    EXPECT_EQ(waitChild(pid, 60000), 0);
    EXPECT_TRUE(phone.log().empty());
}

TEST(SharedRecord, ARefusedObjectLeavesAPrivateRecord) {
    Phone phone(false);
    // Another program holds the name with another size.
    ASSERT_NE(chNamedObjectManager::GetSystemManager().GetNamedObject("objMixerInfo", 16), nullptr);
    deviceInfo* p = get_deviceInfo();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_nOutputVolume, -1);
    // The private record is initialized like a shared one, start-up requests included, and the
    // setter and getter below work on it within this process.
    EXPECT_EQ(phone.log(), kStartUp);
    dev_set_output_mute(1);
    EXPECT_EQ(dev_get_output_mute(), 1);
}

// ---------------------------------------------------------------------------
// Audio

TEST(Audio, VolumeDefaultsAndSettersSendTheLevelWord) {
    Phone phone;
    TraceCapture trace;
    EXPECT_EQ(dev_get_output_volume(), 70);
    EXPECT_EQ(dev_get_input_volume(), 30);
    dev_set_output_volume(45);
    dev_set_output_volume(45);  // stored: nothing
    dev_set_output_volume(-5);  // 0
    dev_set_input_volume(150);  // 100
    dev_set_input_volume(150);  // 150 is not the stored 100: sent again
    std::vector<Req> expected = {
        {kMixer, KIV_MIXER_OUTPUT_VOLUME, std::to_string(0x4E4E)}, // 70 % handset: 78
        {kMixer, KIV_MIXER_INPUT_VOLUME, std::to_string(0x2828)}, // 30 % input handset: 40
        {kMixer, KIV_MIXER_OUTPUT_VOLUME, std::to_string(0x3737)}, // 45 %: 55
        {kMixer, KIV_MIXER_OUTPUT_VOLUME, "0"},
        {kMixer, KIV_MIXER_INPUT_VOLUME, std::to_string(0x4B4B)},
        {kMixer, KIV_MIXER_INPUT_VOLUME, std::to_string(0x4B4B)},
    };
    EXPECT_EQ(phone.log(kMixer), expected);
    EXPECT_TRUE(trace.contains("set output volume = 45 -> 55"));
    EXPECT_TRUE(trace.contains("set input volume = 100 -> 75"));
    EXPECT_EQ(dev_get_output_volume(), 0);
    EXPECT_EQ(dev_get_input_volume(), 100);
}

TEST(Audio, FlagsSendOnChangeOnly) {
    Phone phone;
    TraceCapture trace;
    dev_set_output_mute(1);
    dev_set_output_mute(1);
    dev_set_input_mute(1);
    dev_set_input_mute(0);
    dev_set_speaker_open(1);
    dev_set_speaker_open(0);
    dev_set_speaker_open(0);
    std::vector<Req> expected = {{kMixer, KIV_MIXER_OUTPUT_MUTE, "1"},
                                 {kMixer, KIV_MIXER_INPUT_MUTE, "1"},
                                 {kMixer, KIV_MIXER_INPUT_MUTE, "0"},
                                 {kMixer, KIV_SOUND_MIXER_WRITE_SPEAKER, "1"},
                                 {kMixer, KIV_SOUND_MIXER_WRITE_SPEAKER, "0"}};
    EXPECT_EQ(phone.log(), expected);
    EXPECT_EQ(trace.count(), 5u);
    for (const char* t : {"set output Mute", "set input Mute", "set input Unmute", "set speak open", "set speak close"})
        EXPECT_TRUE(trace.contains(t)) << t;
    EXPECT_EQ(dev_get_output_mute(), 1);
    EXPECT_EQ(dev_get_input_mute(), 0);
    EXPECT_EQ(dev_get_speaker_open(), 0);
}

TEST(Audio, ChannelChangeReappliesTheVolumeThroughTheNewTable) {
    Phone phone;
    TraceCapture trace;
    dev_set_output_volume(50);
    dev_set_output_channel(2);
    dev_set_output_channel(2);
    dev_set_input_channel(1); // volume unset: the default 30 % first
    dev_set_output_channel(9);
    std::vector<Req> expected = {
        {kMixer, KIV_MIXER_OUTPUT_VOLUME, std::to_string(0x3C3C)}, // 50 % handset: 60
        {kMixer, KIV_MIXER_OUTPUT_CHANNEL, "2"},
        {kMixer, KIV_MIXER_OUTPUT_VOLUME, std::to_string(0x3C3C)}, // 50 % hands-free: 60
        {kMixer, KIV_MIXER_INPUT_VOLUME, std::to_string(0x2828)}, // the input default through handset: 40
        {kMixer, KIV_SOUND_MIXER_WRITE_RECSRC, "1"},
        {kMixer, KIV_MIXER_INPUT_VOLUME, std::to_string(0x2323)}, // 30 % ear-phone: 35
        {kMixer, KIV_MIXER_OUTPUT_CHANNEL, "9"},
        {kMixer, KIV_MIXER_OUTPUT_VOLUME, std::to_string(0x3C3C)}, // unknown paths use the handset table
    };
    EXPECT_EQ(phone.log(kMixer), expected);
    EXPECT_TRUE(trace.contains("set output channel = speaker"));
    EXPECT_TRUE(trace.contains("set input channel = ear-phone"));
    EXPECT_TRUE(trace.contains("set output channel = unknown"));
    EXPECT_EQ(dev_get_output_channel(), 9);
    EXPECT_EQ(dev_get_input_channel(), 1);
}

TEST(Audio, PercentAndLevelMapping) {
    Phone phone;
    volumeMaper* m = get_volumeMaper();
    // Table entries are 10 % apart and values between them are interpolated and cut to whole
    // numbers: 95 % lies between 93 and 100, and 96.5 becomes 96.
    EXPECT_EQ(m->percent_2_volume(1, 45), 55);
    EXPECT_EQ(m->percent_2_volume(1, 95), 96);
    EXPECT_EQ(m->percent_2_volume(1, 100), 100);
    EXPECT_EQ(m->percent_2_volume(1, 1000), 100);
    EXPECT_EQ(m->percent_2_volume(1, -1), 0);
    // The inverse works the same way: 20 is a third of the way from 15 (10 %) to 30 (20 %), so
    // 13.33 becomes 13.
    EXPECT_EQ(m->volume_2_percent(1, 20), 13);
    EXPECT_EQ(m->volume_2_percent(1, 0), 0);
    EXPECT_EQ(m->volume_2_percent(1, 120), 100);
    // At the table's own entries nothing is lost to rounding, so they convert back exactly.
    for (int k = 0; k <= 10; ++k)
        EXPECT_EQ(m->volume_2_percent(1, m->tabOutputHandset[k]), k * 10);

    volumeTable short3;
    // Blanks on either side of a comma are accepted.
    m->parse_volume_text(short3, "10, 20 ,30");
    ASSERT_EQ(short3.GetSize(), 3);
    m->tabOutputHandset = short3;
    // Entries keep their 10 % step however short the table is. 25 % is past the last one and gives
    // its level 30, while level 25 is halfway between 10 % and 20 %.
    EXPECT_EQ(m->percent_2_volume(1, 25), 30); // the table spans 0..20 %
    EXPECT_EQ(m->volume_2_percent(1, 25), 15);
}

TEST(Audio, TablesComeFromTheResourceFileBySection) {
    // With the top bit of the version set, as in 0x8085, the tables come from [volumeMap-2010] and
    // [volumeMap] is ignored. A missing entry silently leaves the built-in table; one that is
    // present but holds no numbers does so too, and is reported. A word that is not a number
    // counts as 0, and negative levels pass unchanged.
    struct Case {
        const char* lpszVersion;
        const char* lpszIni;
        std::vector<int> handset; // the output handset table read
        bool bReported;
    } cases[] = {
        {"HWV 0x0085 x", "[volumeMap]\ntabOutputHandset = 0, 10, 20\n", {0, 10, 20}, false},
        {"HWV 0x8085 x", "[volumeMap]\ntabOutputHandset = 0, 10, 20\n", {0, 15, 30, 40, 50, 60, 70, 78, 86, 93, 100}, false},
        {"HWV 0x8085 x", "[volumeMap-2010]\ntabOutputHandset = 0,2,4\n", {0, 2, 4}, false},
        {"HWV 0x0085 x", "[volumeMap]\ntabOutputHandset = , ,\n", {0, 15, 30, 40, 50, 60, 70, 78, 86, 93, 100}, true},
        {"HWV 0x0085 x", "[volumeMap]\ntabOutputHandset = 7, x, -9\n", {7, 0, -9}, false},
    };
    for (const Case& c : cases) {
        PhoneRoot root;
        root.write("/proc/hwversion", c.lpszVersion);
        root.write("/phone/resource/volumeSet.ini", c.lpszIni);
        // Must exist before get_volumeMaper, because the report of an empty table is made while
        // the tables are being read.
        TraceCapture trace;
        volumeMaper* m = get_volumeMaper();
        std::vector<int> handset(m->tabOutputHandset.GetBuffer(), m->tabOutputHandset.GetBuffer() + m->tabOutputHandset.GetSize());
        EXPECT_EQ(handset, c.handset) << c.lpszIni;
        // No row names this table, so it keeps its 11 built-in entries whatever happens to the
        // handset's.
        EXPECT_EQ(m->tabOutputHandfree.GetSize(), 11);
        EXPECT_EQ(trace.checked("! tab.IsEmpty()"), c.bReported) << c.lpszIni;
    }
}

// ---------------------------------------------------------------------------
// Indicators, watchdog, redirection

TEST(Indicators, KeypadRequests) {
    struct Case {
        const char* lpszVersion;
        void (*pfnCall)();
        unsigned nRequest;
        const char* lpszArgument;
    } cases[] = {
        {"HWV 0x0085 x", [] { dev_msg_led_flash(1); }, KIV_KEYPAD_CONTROL, "249"},
        {"HWV 0x0085 x", [] { dev_msg_led_flash(0); }, KIV_KEYPAD_CONTROL, "248"},
        {"HWV 0x0085 x", [] { reset_watch_dog(249); }, KIV_KEYPAD_CONTROL, "249"},
        {"HWV 0x0085 x", [] { reset_watch_dog(30); }, KIV_KEYPAD_CONTROL, "30"},
        {"HWV 0x0085 x", [] { feed_watch_dog(); }, KIV_KEYPAD_FEED_WATCHDOG, "0"},
        {"HWV 0x0085 x", [] { dev_msg_led_ctrl(1); }, KIV_KEYPAD_CONTROL, "246"}, // model 1
        {"HWV 0x0085 x", [] { dev_msg_led_ctrl(0); }, KIV_KEYPAD_CONTROL, "247"},
        {"HWV 0x0005 x", [] { dev_msg_led_ctrl(5); }, KIV_KEYPAD_MSG_LED, "5"},   // model 0: the flag as given
    };
    for (const Case& c : cases) {
        Phone phone;
        phone.write("/proc/hwversion", c.lpszVersion);
        c.pfnCall();
        EXPECT_EQ(phone.log(), std::vector<Req>({{kKeypad, c.nRequest, c.lpszArgument}})) << c.lpszArgument;
    }
    PhoneRoot bare; // no keypad: nothing happens, nothing breaks
    dev_msg_led_flash(1);
    feed_watch_dog();
}

TEST(Indicators, WatchdogTraces) {
    Phone phone;
    TraceCapture trace;
    reset_watch_dog(12);
    feed_watch_dog();
    EXPECT_TRUE(trace.contains("set watch dog at 12 seconds later"));
    EXPECT_TRUE(trace.contains("feed watch dog ."));
}

TEST(Indicators, RedirectRecordAndRefusedAddresses) {
    Phone phone;
    TraceCapture trace;
    EXPECT_EQ(redirect_udp_packet(5060, "192.168.0.1", "10.0.0.2"), 0);
    EXPECT_TRUE(trace.contains("redirect 192.168.0.1 -> 10.0.0.2 at 5060"));
    EXPECT_EQ(redirect_udp_packet(5060, "192.168.0.1", ""), 0);
    EXPECT_EQ(redirect_udp_packet(5060, nullptr, "10.0.0.2"), 0);
    for (const char* bad : {"255.255.255.256", "host.example", "1.2.3", "0x7f.1.1.1", " 1.2.3.4"})
        EXPECT_EQ(redirect_udp_packet(5060, bad, "10.0.0.2"), -1) << bad;
    std::string zero(24, '0');
    std::vector<Req> expected = {{kKeypad, KIV_KEYPAD_REDIRECT_UDP, "13c40000c0a800010a000002"},
                                 {kKeypad, KIV_KEYPAD_REDIRECT_UDP, zero},
                                 {kKeypad, KIV_KEYPAD_REDIRECT_UDP, zero}};
    EXPECT_EQ(phone.log(), expected);
    PhoneRoot bare;
    EXPECT_EQ(redirect_udp_packet(5060, "1.2.3.4", "5.6.7.8"), -1);
}

// ---------------------------------------------------------------------------
// Display

TEST(Display, ModeBacklightLcdAndColours) {
    Phone phone;
    TraceCapture trace;
    dev_set_display_mode(2);
    dev_set_display_mode(2);
    dev_set_backlight_ctrl(1);
    dev_set_backlight_level(4);
    dev_set_lcd_brightness(5);
    dev_set_lcd_contrast(6);
    dev_set_rgb_value(0x1A, -2, 3, 0x4000);
    std::vector<Req> expected = {{kFb0, KIV_FB_SET_DISPLAY_MODE, "2"},    {kFb0, KIV_FB_SET_BACKLIGHT, "1"},
                                 {kFb0, KIV_FB_SET_BACKLIGHT_LEVEL, "4"}, {kFb0, KIV_FB_SET_LCD_BRIGHTNESS, "5"},
                                 {kFb0, KIV_FB_SET_LCD_CONTRAST, "6"},    {kFb0, KIV_FB_SET_RGB_VALUE, "26 -2 3 16384"}};
    EXPECT_EQ(phone.log(), expected);
    EXPECT_EQ(dev_get_display_mode(), 2);
    EXPECT_EQ(dev_get_lcd_brightness(), 0);
    EXPECT_EQ(dev_get_lcd_contrast(), 0);
    EXPECT_EQ(dev_get_backlight_ctrl(), 0);
    EXPECT_EQ(dev_get_backlight_level(), 0);
    for (const char* t : {"set display 2:PAL=720x576", "set lcd brightness level 5", "set lcd contrast level 6",
                          "set rgb value RV=0x001A GU=0xFFFFFFFE GV=0x0003 BU=0x4000"})
        EXPECT_TRUE(trace.contains(t)) << t;
    dev_set_display_mode(9);
    EXPECT_TRUE(trace.contains("set display 9:unknown"));
}

// ---------------------------------------------------------------------------
// The OSD transparency plane

struct Plane {
    std::string bytes;
    int rowBytes;
    // The cast matters where char is signed: 0xBF would otherwise come back negative and never
    // equal the expected value.
    unsigned char at(int row, int byte) const { return static_cast<unsigned char>(bytes[row * rowBytes + byte]); }
};

// Reads the first 224640 bytes of fb2, the front one of its two planes. Bytes the file does not
// have stay 0.
Plane frontPlane(const PhoneRoot& root) {
    std::ifstream in(root.path("/dev/fb/2"), std::ios::binary);
    std::string s(960 * 234, '\0');
    in.read(&s[0], static_cast<std::streamsize>(s.size()));
    return {s, 960};
}

TEST(Transparency, RectangleOverTheComplementClippedToThePlane) {
    struct Case {
        int x, y, w, h;
        int x0, y0, x1, y1; // the rectangle in pixels after clipping (x1, y1 excluded)
    } cases[] = {
        {10, 20, 100, 50, 10, 20, 110, 70},
        {-5, -7, 20, 10, 0, 0, 15, 3},
        {470, 230, 50, 50, 470, 230, 480, 234},
        {10, 10, 0, 5, 0, 0, 0, 0},
        {10, 10, 5, -1, 0, 0, 0, 0},
        {2000000000, 10, 2000000000, 5, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Phone phone;
        dev_SetVideoDisplayOSDTransparency(0x40, c.x, c.y, c.w, c.h);
        Plane p = frontPlane(phone);
        int wrong = 0;
        for (int row = 0; row < 234; ++row)
            for (int b = 0; b < 960; ++b) {
                bool inside = row >= c.y0 && row < c.y1 && b >= c.x0 * 2 && b < c.x1 * 2;
                wrong += p.at(row, b) != (inside ? 0x40 : 0xBF);
            }
        EXPECT_EQ(wrong, 0) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        auto log = phone.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), Req("/dev/fb/2", KIV_FBIO_WAITFORVSYNC, "0"));
    }
}

TEST(Transparency, WholePlaneAndAMemoryWithoutRoomForTwo) {
    {
        Phone phone;
        // Without a rectangle the value itself fills the plane and no complement is used.
        dev_SetVideoDisplayOSDTransparency(0x11);
        Plane p = frontPlane(phone);
        EXPECT_EQ(p.bytes, std::string(p.bytes.size(), '\x11'));
    }
    PhoneRoot root;
    // Written before makeVirtualPhone so that fb2 is built with one page: 234 lines of memory,
    // where two planes need 468.
    root.write(KIV_VDEV_SETTINGS, "[fb0]\nwidth = 480\nheight = 234\n[fb2]\nwidth = 480\nheight = 234\npages = 1\n");
    makeVirtualPhone(root);
    TraceCapture trace;
    dev_SetVideoDisplayOSDTransparency(0x11, 0, 0, 10, 10);
    EXPECT_TRUE(trace.contains("fix_info.smem_len / fix_info.line_length >= var_info.yres * 2"));
    Plane p = frontPlane(root);
    // When the room is missing the call reports it and leaves the memory untouched.
    EXPECT_EQ(p.bytes, std::string(p.bytes.size(), '\0'));
}

TEST(Transparency, PlanesFollowTheDisplayMode) {
    Phone phone;
    fbTransDevice* p = get_fbTransDevice();
    ASSERT_NE(p->m_pBackPlane, nullptr);
    EXPECT_EQ(p->m_nPlaneWidth, 480);
    EXPECT_EQ(p->m_nPlaneSize, 960 * 234);
    EXPECT_EQ(p->m_nDisplayMode, 3);
    clearDeviceRequests(phone);
    // Constructing the object compares the stored display mode with the current one and refreshes
    // the planes when they differ.
    fbTransparency same; // same mode: nothing asked again
    EXPECT_TRUE(phone.log().empty());
    dev_set_display_mode(1);
    // Drops the mode request itself, so the two lines counted below belong to the refresh.
    clearDeviceRequests(phone);
    fbTransparency other;
    EXPECT_EQ(p->m_nDisplayMode, 1);
    EXPECT_EQ(phone.log().size(), 2u); // fixed and variable screen information again
}

} // namespace
