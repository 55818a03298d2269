// Helpers the ARM guest needs before the tests run, where Linux's drivers
// want a program: an ALSA user control for the OSS mixer to map, and a
// uinput keyboard that stands where the phone's keypad node is.
//
//   pb-vm-guest alsa-control CONTROL_NODE NAME   integer stereo 0..100
//   pb-vm-guest keyboard NAME READY_FILE         keeps the keyboard until killed
#include <fcntl.h>
#include <linux/uinput.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

int fail(const char* lpszWhat) {
    std::fprintf(stderr, "pb-vm-guest: %s: %s\n", lpszWhat, std::strerror(errno));
    return 1;
}

int alsaControl(const char* lpszNode, const char* lpszName) {
    int fd = open(lpszNode, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fail(lpszNode);
    snd_ctl_elem_info info;
    std::memset(&info, 0, sizeof(info));
    info.id.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
    std::snprintf(reinterpret_cast<char*>(info.id.name), sizeof(info.id.name), "%s", lpszName);
    info.type = SNDRV_CTL_ELEM_TYPE_INTEGER;
    info.access = SNDRV_CTL_ELEM_ACCESS_READWRITE;
    info.count = 2;
    info.value.integer.min = 0;
    info.value.integer.max = 100;
    info.value.integer.step = 1;
    if (ioctl(fd, SNDRV_CTL_IOCTL_ELEM_ADD, &info) != 0 && errno != EBUSY)
        return fail("SNDRV_CTL_IOCTL_ELEM_ADD");
    close(fd);
    return 0;
}

volatile sig_atomic_t s_stop = 0;
void onSignal(int) { s_stop = 1; }

int keyboard(const char* lpszName, const char* lpszReady) {
    int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("/dev/uinput");
    // Every key, so events written to the evdev node are delivered too.
    if (ioctl(fd, UI_SET_EVBIT, EV_KEY) != 0 || ioctl(fd, UI_SET_EVBIT, EV_SYN) != 0)
        return fail("UI_SET_EVBIT");
    for (int k = 1; k < KEY_MAX; ++k)
        ioctl(fd, UI_SET_KEYBIT, k);
    uinput_setup setup;
    std::memset(&setup, 0, sizeof(setup));
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1;
    setup.id.product = 0x1;
    std::snprintf(setup.name, sizeof(setup.name), "%s", lpszName);
    if (ioctl(fd, UI_DEV_SETUP, &setup) != 0)
        return fail("UI_DEV_SETUP");
    if (ioctl(fd, UI_DEV_CREATE) != 0)
        return fail("UI_DEV_CREATE");
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    FILE* p = std::fopen(lpszReady, "w");
    if (p != nullptr)
        std::fclose(p);
    while (!s_stop)
        pause();
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "alsa-control") == 0)
        return alsaControl(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "keyboard") == 0)
        return keyboard(argv[2], argv[3]);
    std::fprintf(stderr, "usage: pb-vm-guest alsa-control NODE NAME | keyboard NAME READY_FILE\n");
    return 2;
}
