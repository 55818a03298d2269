// The virtual phone's devices: their nodes and resources at init, key
// presses, the recorded requests, the screen size.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivDevice.h"
#include "kivVirtualPhone.h"
#include "phoneDevice.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

const char* const kVolumeTables =
    "; Percent to mixer level, one table per audio path: entry i is the level\n"
    "; for i x 10 percent. Phones whose version word has bit 15 set read\n"
    "; [volumeMap-2010].\n"
    "[volumeMap]\n"
    "tabOutputHandfree = 00, 44, 48, 52, 56, 60, 64, 66, 68, 70, 72\n"
    "tabOutputHandset = 00, 15, 30, 40, 50, 60, 70, 78, 86, 93, 100\n"
    "tabOutputEarPhone = 00, 15, 30, 40, 50, 60, 70, 78, 86, 93, 100\n"
    "tabInputHandfree = 00, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70\n"
    "tabInputHandset = 00, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75\n"
    "tabInputEarPhone = 00, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70\n"
    "\n"
    "[volumeMap-2010]\n"
    "tabOutputHandfree = 00, 40, 46, 52, 56, 60, 64, 66, 68, 70, 72\n"
    "tabOutputHandset = 00, 15, 30, 40, 50, 60, 70, 78, 86, 93, 100\n"
    "tabOutputEarPhone = 00, 15, 30, 40, 50, 60, 70, 78, 86, 93, 100\n"
    "tabInputHandfree = 00, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70\n"
    "tabInputHandset = 00, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75\n"
    "tabInputEarPhone = 00, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70\n";

// Ranges of the version word (after the exchange of bits 7 and 8).
const char* const kDeviceAttributes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- An attribute holds when the hardware version lies in one of its ranges. -->\n"
    "<device>\n"
    "  <video>\n"
    "    <range min=\"0x0000\" max=\"0x7FFF\"/>\n"
    "  </video>\n"
    "  <lcd>\n"
    "    <range min=\"0x0100\" max=\"0x01FF\"/>\n"
    "    <range min=\"0x0400\" max=\"0x04FF\"/>\n"
    "  </lcd>\n"
    "  <keypadLight>\n"
    "    <range min=\"0x0080\" max=\"0x00FF\"/>\n"
    "    <range min=\"0x0180\" max=\"0x01FF\"/>\n"
    "  </keypadLight>\n"
    "</device>\n";

// Stand-ins for the phone's flash tools: the partitions are files of the
// root, and the tools' arguments are phone paths.
const char* const kFlashErase =
    "#!/bin/sh\n"
    "# Virtual phone: erases an MTD partition (a file under the phone root) to 0xFF.\n"
    "[ $# -eq 1 ] || { echo \"usage: flash_eraseall DEVICE\" >&2; exit 1; }\n"
    "dev=\"${PHONEBASE_ROOT}$1\"\n"
    "[ -f \"$dev\" ] || { echo \"flash_eraseall: $1: no such device\" >&2; exit 1; }\n"
    "size=$(wc -c < \"$dev\") || exit 1\n"
    "head -c \"$size\" /dev/zero | tr '\\000' '\\377' | dd of=\"$dev\" conv=notrunc status=none\n";

// Options are read while more than two arguments remain, so the last two are taken as DEVICE and
// FILE. With bs=1 the seek counts bytes: -s 2048 starts 2048 bytes into the partition.
// conv=notrunc keeps the bytes after the written part, which dd would otherwise cut off.
const char* const kNandWrite =
    "#!/bin/sh\n"
    "# Virtual phone: writes FILE into an MTD partition (files under the phone root).\n"
    "start=0\n"
    "while [ $# -gt 2 ]; do\n"
    "  case \"$1\" in\n"
    "    -p) shift ;;\n"
    "    -s) start=\"$2\"; shift 2 ;;\n"
    "    *) echo \"nandwrite: unknown option $1\" >&2; exit 1 ;;\n"
    "  esac\n"
    "done\n"
    "[ $# -eq 2 ] || { echo \"usage: nandwrite [-p] [-s START] DEVICE FILE\" >&2; exit 1; }\n"
    "dev=\"${PHONEBASE_ROOT}$1\"\n"
    "file=\"${PHONEBASE_ROOT}$2\"\n"
    "[ -f \"$dev\" ] && [ -f \"$file\" ] || { echo \"nandwrite: no such device or file\" >&2; exit 1; }\n"
    "dd if=\"$file\" of=\"$dev\" bs=1 seek=\"$start\" conv=notrunc status=none\n";

// Matters only when makeFlash creates the partition: the erase script measures the existing file
// with wc instead of relying on this number.
const int kFlashPartitionBytes = 128 * 1024; // one erase block

// Replaces a file of the root as a whole: a temporary beside it, flushed and
// renamed, so a failure leaves the old file or none, never a part of one.
// Temporaries of a tool killed before its rename go at the next write.
bool replaceFile(const fs::path& path, const std::string& bytes, mode_t mode, std::string& error) {
    std::error_code ec;
    // A failure here is not reported by itself: without the folder mkostemp fails below, and its
    // errno goes into the message.
    fs::create_directories(path.parent_path(), ec);
    const std::string prefix = "." + path.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
        std::string name = entry.path().filename().string();
        // The length test spares other files that merely begin alike. For volumeSet.ini the prefix
        // is ".volumeSet.ini." with 15 characters, so only names of exactly 21 are removed, the
        // six being what mkostemp puts in place of the X's.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            fs::remove(entry.path(), ec);
    }
    // In the same folder as the target, because rename cannot cross file systems. The string must
    // be writable: mkostemp puts the real name into it, and rename and unlink use that name later.
    std::string temp = (path.parent_path() / (prefix + "XXXXXX")).string();
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write " + path.string() + ": " + strerror(errno);
        return false;
    }
    const char* p = bytes.data();
    size_t left = bytes.size();
    bool ok = true;
    while (ok && left > 0) {
        // write may take fewer bytes than asked, so the loop advances by what was taken. An
        // interrupted call is repeated, while a result of 0 counts as failure, since the loop
        // might otherwise never end.
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    // mkostemp creates the file for its owner only, so the wanted mode is set here, unaffected by
    // the umask. The data is synced before the rename, or a power cut could leave the final name
    // on an empty or partial file.
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // Kept now, because close and unlink may change errno before the message is built.
    int err = errno;
    // close stands first in the condition so that the descriptor is released even when an earlier
    // step failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        error = "cannot write " + path.string() + ": " + strerror(err);
        return false;
    }
    // The rename itself must survive a power cut.
    int dir = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a folder that cannot be opened or synced
    // is no error.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

// A file the user may have changed: written only when missing.
bool writeNew(const fs::path& path, const std::string& text, std::string& error, mode_t mode = 0644) {
    std::error_code ec;
    // Makes a repeated init harmless to edited files. It also means that a changed built-in text
    // does not reach a phone that already has the file.
    if (fs::exists(path, ec))
        return true;
    return replaceFile(path, text, mode, error);
}

// The flash partition that holds the MAC record, erased but for the record.
bool makeFlash(const fs::path& root, std::string& error) {
    fs::path mtd = root / "dev/mtd1";
    std::error_code ec;
    if (!fs::exists(mtd, ec)) {
        std::string bytes(kFlashPartitionBytes, '\xFF');
        // The literal is split on purpose: joined, the last \0 and the two zeros after it would
        // read as one octal escape and swallow the digits. The record is 4 + 4 + 4 + 17 = 29
        // bytes, taken with sizeof because strlen would stop at the first zero byte.
        const char record[] = "3200\x01\0\0\0\x01\0\0\0" "00:15:65:00:00:01";
        bytes.replace(0, sizeof(record) - 1, record, sizeof(record) - 1);
        // Zeroes bytes 29 to 511, so the record fills up the first 512 bytes; from 512 on the
        // partition stays 0xFF.
        bytes.replace(29, 483, 483, '\0');
        if (!replaceFile(mtd, bytes, 0644, error))
            return false;
    }
    // The block device and the character device are one partition.
    fs::path block = root / "dev/mtdblock1";
    // exists() follows links and is false for a dangling one, so is_symlink is asked as well;
    // creating the link over it would fail. The target is relative, so the link still holds when
    // the whole root is moved.
    if (!fs::is_symlink(block, ec) && !fs::exists(block, ec))
        fs::create_symlink("mtd1", block, ec);
    if (ec) {
        error = "cannot link " + block.string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace

namespace pbtool {

// Expects the full workstation path, root included: nothing is put in front of it here.
bool replaceRootFile(const std::string& path, const std::string& bytes, unsigned mode, std::string& error) {
    return replaceFile(path, bytes, static_cast<mode_t>(mode), error);
}

// Safe to repeat after a failure: the steps stop at the first one that fails, with its reason in
// error, and the next run skips the files already there.
bool initDevices(const std::string& root, std::string& error) {
    char szError[512];
    if (!kivVirtualSetupDevices(root.c_str(), 0, 0, szError, sizeof(szError))) {
        error = szError;
        return false;
    }
    fs::path r(root);
    char version[64];
    // Pads the version to four hex digits: 0x80 would be written as "HWV 0x0080 virtual".
    snprintf(version, sizeof(version), "HWV 0x%.4X virtual\n", KIV_VDEV_DEFAULT_VERSION);
    return writeNew(r / "phone/resource/volumeSet.ini", kVolumeTables, error) &&
           writeNew(r / "mini-boot/resource/device-attribute.xml", kDeviceAttributes, error) &&
           writeNew(r / "proc/hwversion", version, error) && makeFlash(r, error) &&
           writeNew(r / "sbin/flash_eraseall", kFlashErase, error, 0755) &&
           writeNew(r / "sbin/nandwrite", kNandWrite, error, 0755);
}

} // namespace pbtool

namespace {

// One input event as the keypad driver delivers it: 32-bit time stamp,
// type, code, value, little-endian.
void putEvent(unsigned char* p, const timeval& tv, uint16_t type, uint16_t code, int32_t value) {
    // Writes the low n bytes of v, lowest first, and moves p on, as p is captured by reference:
    // put(0x0120, 2) stores 20 01. The five calls below add up to 16 bytes, the spacing cmdKey
    // uses. The host's own input_event is no substitute, since a 64-bit system has wider time
    // fields.
    auto put = [&p](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            *p++ = static_cast<unsigned char>(v >> (8 * i));
    };
    put(static_cast<uint32_t>(tv.tv_sec), 4);
    put(static_cast<uint32_t>(tv.tv_usec), 4);
    put(type, 2);
    put(code, 2);
    put(static_cast<uint32_t>(value), 4);
}

// Key names and their input event codes (the kernel's numbering, which the
// keypad driver reports).
const struct {
    // In capitals and without KEY_, the shape keyByName brings its argument into; an entry spelt
    // otherwise would never match.
    const char* name;
    int code;
} kKeys[] = {
    {"ESC", KEY_ESC},   {"1", KEY_1},         {"2", KEY_2},           {"3", KEY_3},
    {"4", KEY_4},       {"5", KEY_5},         {"6", KEY_6},           {"7", KEY_7},
    {"8", KEY_8},       {"9", KEY_9},         {"0", KEY_0},           {"BACKSPACE", KEY_BACKSPACE},
    {"ENTER", KEY_ENTER}, {"STAR", KEY_NUMERIC_STAR}, {"POUND", KEY_NUMERIC_POUND}, {"UP", KEY_UP},
    {"DOWN", KEY_DOWN}, {"LEFT", KEY_LEFT},   {"RIGHT", KEY_RIGHT},   {"OK", KEY_OK},
    {"MUTE", KEY_MUTE}, {"VOLUMEDOWN", KEY_VOLUMEDOWN}, {"VOLUMEUP", KEY_VOLUMEUP}, {"F1", KEY_F1},
    {"F2", KEY_F2},     {"F3", KEY_F3},       {"F4", KEY_F4},         {"MENU", KEY_MENU},
    {"PHONE", KEY_PHONE}, {"HOME", KEY_HOME},
};

// -1 for a name not in the table; case and a "KEY_" before it do not matter.
long keyByName(std::string name) {
    // Goes through unsigned char because toupper is undefined for negative values, which a plain
    // char can have. For example, "key_volumeup" becomes "KEY_VOLUMEUP", loses its first four
    // characters and matches VOLUMEUP.
    for (char& c : name)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (name.rfind("KEY_", 0) == 0)
        name.erase(0, 4);
    for (const auto& k : kKeys)
        if (name == k.name)
            return k.code;
    return -1;
}

// Builds the help from kKeys, so a new key appears in it without further work.
std::string keyHelp() {
    std::string s = "CODE is a key code (decimal, or hex after 0x: the input event code the keypad\n"
                    "reports, as readKeyClick returns it) or one of these names (any case, KEY_ may\n"
                    "lead):\n";
    std::string line = " ";
    for (const auto& k : kKeys) {
        // The single digits are left out here and explained in the closing text, because a plain 1
        // on the command line is a code and not the digit key.
        if (isdigit(static_cast<unsigned char>(k.name[0])) && k.name[1] == '\0')
            continue;
        std::string item = std::string(" ") + k.name + "=" + std::to_string(k.code);
        // Breaks before an item that would take the line past 78 characters. Each line starts with
        // one blank and each item brings its own, which gives an indent of two.
        if (line.size() + item.size() > 78) {
            s += line + "\n";
            line = " ";
        }
        line += item;
    }
    s += line + "\n  KEY_1 to KEY_9, KEY_0 (2 to 11): the digits (a plain 1 is the code 1)\n";
    s += "A program must have the keypad open (readKeyClick waiting, say): a key pushed\n"
         "while none does is refused, as it would be lost.\n";
    return s;
}
// Must stay above the PBTOOL_COMMAND line for key, which takes its c_str(): objects of one source
// file are initialised in the order of their definitions. It must also stay unchanged, or that
// pointer could dangle.
const std::string s_keyHelp = keyHelp();

// Settles what to send before looking for the keypad, so a mistyped key gives exit code 2 whatever
// state the phone is in.
int cmdKey(pbtool::Context& ctx) {
    if (ctx.args.size() != 1)
        return pbtool::usageError(ctx);
    char* end = nullptr;
    errno = 0;
    // Decimal, or hexadecimal after "0x": a leading zero is no octal here.
    const std::string& text = ctx.args[0];
    // The size test keeps a bare "0x" out: it is read as decimal, stops at the x and is refused.
    // "010" is ten, and "0x10" is sixteen.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    long code = strtol(text.c_str(), &end, hex ? 16 : 10);
    // No digits were read, so the text can only be a name. "1" therefore sends code 1, which is
    // ESC, while "KEY_1" comes here and sends code 2.
    if (end == text.c_str()) {
        code = keyByName(text);
        if (code < 0) {
            fprintf(stderr, "phonebase: no key named '%s' (phonebase help key lists the names)\n", text.c_str());
            return 2;
        }
    } else if (errno != 0 || *end != '\0' || code < 0 || code > 0xFFFF) {
        // The event has 16 bits for the code; without this limit 65537 would be cut to 1 and press
        // another key.
        fprintf(stderr, "phonebase: a key code is a number from 0 to 65535 or a name, not '%s'\n", text.c_str());
        return 2;
    }
    chStringA node = getCorvaneKeyboardFilename();
    if (node.IsEmpty())
        return pbtool::fail("this phone has no keypad (no input node names one)");
    // A regular file there is a recorded stream the driver serves: writing
    // would overwrite its first events, and no reader would get the key.
    struct stat st;
    // stat needs the workstation path, so the root is put in front; kivDevOpen below gets the
    // phone path as it is.
    if (stat((ctx.root + static_cast<const char*>(node)).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return pbtool::fail(std::string("the keypad ") + static_cast<const char*>(node) +
                            " is no FIFO (a recorded event stream, say): a key cannot be pushed to it");
    int fd = kivDevOpen(node, O_WRONLY);
    if (fd < 0) {
        // ENXIO is the system's answer when a FIFO without a reader is opened for writing without
        // blocking.
        if (errno == ENXIO)
            return pbtool::fail(std::string("no program is reading the keypad ") + static_cast<const char*>(node) +
                                "; the key press would be lost");
        return pbtool::fail(std::string("cannot open ") + static_cast<const char*>(node) + ": " + strerror(errno));
    }
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Press and release, each followed by its synchronisation event.
    unsigned char events[64];
    // Type 1 is a key event, with value 1 for press and 0 for release; type 0 with code 0 ends a
    // report. The offsets follow from putEvent's 16 bytes, and all four events bear the same time.
    putEvent(events, tv, 1, static_cast<uint16_t>(code), 1);
    putEvent(events + 16, tv, 0, 0, 0);
    putEvent(events + 32, tv, 1, static_cast<uint16_t>(code), 0);
    putEvent(events + 48, tv, 0, 0, 0);
    // Press and release go out in a single call; anything less than the full 64 bytes is reported
    // as a failure.
    int n = kivDevWrite(fd, events, sizeof(events));
    int err = errno;
    kivDevClose(fd);
    if (n != static_cast<int>(sizeof(events)))
        return pbtool::fail(std::string("cannot push the key press: ") + (n < 0 ? strerror(err) : "short write"));
    printf("key %ld pushed to %s\n", code, static_cast<const char*>(node));
    return 0;
}

int devicesLog(pbtool::Context& ctx) {
    if (ctx.args.size() == 1 && ctx.args[0] != "--clear")
        return pbtool::usageError(ctx);
    bool clear = ctx.args.size() == 1;
    // The leading slash is cut off because joining a path with an absolute one drops the left
    // side, which would lead out of the phone root.
    fs::path log = fs::path(ctx.root) / std::string(KIV_VDEV_REQUEST_LOG).substr(1);
    if (clear) {
        std::error_code ec;
        // A log that does not exist counts as cleared; only a failed removal is an error.
        if (fs::exists(log, ec) && !fs::remove(log, ec))
            return pbtool::fail("cannot clear " + log.string() + ": " + ec.message());
        printf("device request log cleared\n");
        return 0;
    }
    std::ifstream in(log, std::ios::binary);
    bool bFirst = true;
    std::string line;
    if (ctx.bJson)
        printf("[");
    // A log that cannot be opened skips the loop, so a phone without recorded requests gives [] in
    // JSON and no output otherwise.
    while (in && std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t'))
            f.push_back(field);
        // Five fields are needed, process id to argument. The sixth, the answer, may be absent:
        // JSON then shows null, and the table leaves out the arrow.
        if (f.size() < 5)
            continue;
        if (ctx.bJson) {
            printf("%s\n {\"pid\": %s, \"device\": %s, \"number\": %s, \"request\": %s, \"argument\": %s, "
                   "\"answer\": %s}",
                   bFirst ? "" : ",", pbtool::jsonText(f[0]).c_str(), pbtool::jsonText(f[1]).c_str(),
                   pbtool::jsonText(f[2]).c_str(), pbtool::jsonText(f[3]).c_str(), pbtool::jsonText(f[4]).c_str(),
                   f.size() > 5 ? pbtool::jsonText(f[5]).c_str() : "null");
        } else {
            // The heading waits for the first usable record, so an empty log prints no heading
            // either.
            if (bFirst)
                printf("%-7s %-18s %-10s %-26s %s\n", "PID", "DEVICE", "NUMBER", "REQUEST", "ARGUMENT -> ANSWER");
            printf("%-7s %-18s %s %-26s %s%s%s\n", f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(),
                   f[4].c_str(), f.size() > 5 ? " -> " : "", f.size() > 5 ? f[5].c_str() : "");
        }
        bFirst = false;
    }
    if (ctx.bJson)
        printf("%s]\n", bFirst ? "" : "\n");
    return fflush(stdout) == 0 ? 0 : pbtool::fail("cannot write the output");
}

int devicesScreen(pbtool::Context& ctx) {
    const std::string& size = ctx.args[0];
    // Anywhere else the frame-buffer files would be somebody's own.
    if (!pbtool::isVirtualPhone(ctx.root))
        return pbtool::fail(ctx.root + " is not a virtual phone (run: phonebase --root " + ctx.root + " init)");
    int w = 0, h = 0;
    char rest = 0;
    // The extra %c catches trailing text: "800x480" converts two values and passes, "800x480p"
    // converts three and is refused, as is "800x", which converts one.
    if (sscanf(size.c_str(), "%dx%d%c", &w, &h, &rest) != 2 || w < 1 || h < 1)
        return pbtool::fail("a screen size is WIDTHxHEIGHT, such as 800x480");
    char error[512];
    // The same call as in initDevices, which passes 0 for both sizes; here both are at least 1.
    if (!kivVirtualSetupDevices(ctx.root.c_str(), w, h, error, sizeof(error)))
        return pbtool::fail(error);
    printf("screen %dx%d\n", w, h);
    return 0;
}

// devicesScreen reads args[0] unchecked and relies on its minimum of 1; log takes at most one
// argument, which devicesLog requires to be --clear.
const pbtool::Subcommand s_devicesVerbs[] = {
    {"log", "[--clear] [--json]", "the requests the virtual drivers recorded (--clear: forget them)", devicesLog, 0, 1,
     true},
    {"screen", "WxH", "set the virtual frame buffers' screen size", devicesScreen, 1, 1},
    PBTOOL_SUBCOMMANDS_END,
};

} // namespace

PBTOOL_COMMAND(s_key, "key", "CODE|NAME", "push a key press to the virtual keypad", cmdKey, nullptr, s_keyHelp.c_str());
PBTOOL_COMMAND(s_devices, "devices", "", "the virtual phone's devices", nullptr, s_devicesVerbs);
