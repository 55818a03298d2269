// The virtual phone's drivers: frame buffers as pixel files, the mixer,
// the input nodes (the keypad among them) as FIFOs. Each answers the
// requests of the phone's own driver and writes one log line per request.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivDevice.h"
#include "kivVirtualDrivers.h"
#include "kivVirtualPhone.h"
#include "settings.h"

namespace {

using vdev::FrameBuffer;
using vdev::Settings;

// Set once from the path at open. It then selects the request handler and limits which rows of
// kNames can match, since one request number may mean different things to different drivers.
enum class Kind { FrameBuffer, Mixer, Input };

struct Node {
    Kind eKind;
    std::string sRoot;      // host folder of the phone root
    std::string sPhonePath; // as opened
    int nFbIndex = -1;      // frame buffers: N of /dev/fb/N
    FrameBuffer fb;
    std::string sName;      // input nodes: the device name
    bool bKeypad = false;   // the input node with the phone's private requests
    uint32_t nVersion = KIV_VDEV_DEFAULT_VERSION;
    int nDefaultMode = 3;
    // Served by a kernel driver (section [kernel] of the settings): the
    // descriptor is the kernel node's, and only the phone's private
    // requests stay here.
    bool bKernel = false;
    uint32_t nKernelMixers = 0;  // mixers: the kernel's channels (SOUND_MIXER_READ_DEVMASK)
    uint32_t nKernelRecords = 0; // and its recording sources (SOUND_MIXER_READ_RECMASK)
    // Frame buffers: the settings' generation whose sizes fb holds whole.
    bool bFollowed = false;
    uint64_t nFollowed = 0;
};

// Never freed: other libraries close their devices from their destructors,
// which may run after ours.
std::mutex& s_lock = *new std::mutex;
// Keyed by descriptor, and touched only with s_lock held.
std::map<int, Node>& s_nodes = *new std::map<int, Node>;

// Copies the entry out under the lock, so the caller can do slow work such as writing the log
// without holding it, and a close in another thread cannot pull the entry away meanwhile. False
// means the descriptor was not opened through vdevOpen or is closed.
bool lookup(int fd, Node& node) {
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_nodes.find(fd);
    if (it == s_nodes.end())
        return false;
    node = it->second;
    return true;
}

// --- The names of the requests (kivDevice.h), for the log

struct RequestName {
    unsigned nRequest;
    Kind eKind;
    const char* lpszName;
};
const RequestName kNames[] = {
    {KIV_FBIOGET_VSCREENINFO, Kind::FrameBuffer, "FBIOGET_VSCREENINFO"},
    {KIV_FBIOGET_FSCREENINFO, Kind::FrameBuffer, "FBIOGET_FSCREENINFO"},
    {KIV_FBIO_WAITFORVSYNC, Kind::FrameBuffer, "FBIO_WAITFORVSYNC"},
    {KIV_FB_SET_DISPLAY_MODE, Kind::FrameBuffer, "FB_SET_DISPLAY_MODE"},
    {KIV_FB_GET_DISPLAY_MODE, Kind::FrameBuffer, "FB_GET_DISPLAY_MODE"},
    {KIV_FB_SET_BACKLIGHT, Kind::FrameBuffer, "FB_SET_BACKLIGHT"},
    {KIV_FB_SET_BACKLIGHT_LEVEL, Kind::FrameBuffer, "FB_SET_BACKLIGHT_LEVEL"},
    {KIV_FB_SET_LCD_BRIGHTNESS, Kind::FrameBuffer, "FB_SET_LCD_BRIGHTNESS"},
    {KIV_FB_SET_LCD_CONTRAST, Kind::FrameBuffer, "FB_SET_LCD_CONTRAST"},
    {KIV_FB_SET_RGB_VALUE, Kind::FrameBuffer, "FB_SET_RGB_VALUE"},
    {KIV_MIXER_PRIVATE_START, Kind::Mixer, "MIXER_PRIVATE_START"},
    {KIV_SOUND_MIXER_WRITE_VOLUME, Kind::Mixer, "SOUND_MIXER_WRITE_VOLUME"},
    {KIV_SOUND_MIXER_WRITE_SPEAKER, Kind::Mixer, "SOUND_MIXER_WRITE_SPEAKER"},
    {KIV_SOUND_MIXER_WRITE_LINE, Kind::Mixer, "SOUND_MIXER_WRITE_LINE"},
    {KIV_MIXER_INPUT_VOLUME, Kind::Mixer, "MIXER_INPUT_VOLUME"},
    {KIV_MIXER_OUTPUT_VOLUME, Kind::Mixer, "MIXER_OUTPUT_VOLUME"},
    {KIV_MIXER_INPUT_MUTE, Kind::Mixer, "MIXER_INPUT_MUTE"},
    {KIV_MIXER_OUTPUT_MUTE, Kind::Mixer, "MIXER_OUTPUT_MUTE"},
    {KIV_MIXER_OUTPUT_CHANNEL, Kind::Mixer, "MIXER_OUTPUT_CHANNEL"},
    {KIV_SOUND_MIXER_WRITE_RECSRC, Kind::Mixer, "SOUND_MIXER_WRITE_RECSRC"},
    {KIV_KEYPAD_GET_HWVERSION, Kind::Input, "KEYPAD_GET_HWVERSION"},
    {KIV_KEYPAD_MSG_LED, Kind::Input, "KEYPAD_MSG_LED"},
    {KIV_KEYPAD_CONTROL, Kind::Input, "KEYPAD_CONTROL"},
    {KIV_KEYPAD_REDIRECT_UDP, Kind::Input, "KEYPAD_REDIRECT_UDP"},
    {KIV_KEYPAD_FEED_WATCHDOG, Kind::Input, "KEYPAD_FEED_WATCHDOG"},
};

// Decides from the path text alone, without touching the disk. On false eKind is left unset, so
// callers must not read it; nFbIndex is written only for a frame buffer.
bool kindOfPath(const std::string& sPhonePath, Kind& eKind, int& nFbIndex) {
    if (sPhonePath == "/dev/mixer") {
        eKind = Kind::Mixer;
        return true;
    }
    // The prefix has 8 characters and the total must be 9, so exactly one digit fits: /dev/fb/0 is
    // accepted, /dev/fb/10 is not.
    if (sPhonePath.rfind("/dev/fb/", 0) == 0 && sPhonePath.size() == 9 && sPhonePath[8] >= '0' &&
        sPhonePath[8] <= '9') {
        eKind = Kind::FrameBuffer;
        nFbIndex = sPhonePath[8] - '0';
        return true;
    }
    // The name after the 11-character prefix must not be empty and must not lead into a subfolder.
    if (sPhonePath.rfind("/dev/input/", 0) == 0 && sPhonePath.size() > 11 &&
        sPhonePath.find('/', 11) == std::string::npos) {
        eKind = Kind::Input;
        return true;
    }
    return false;
}

const char* nameOf(Kind eKind, unsigned nRequest) {
    if (eKind == Kind::Input && (nRequest & KIV_EVIOCGNAME_MASK) == KIV_EVIOCGNAME)
        return "EVIOCGNAME";
    for (const RequestName& r : kNames)
        if (r.nRequest == nRequest && r.eKind == eKind)
            return r.lpszName;
    return "?";
}

// --- The log

std::string hexBytes(const void* p, size_t n) {
    std::string s;
    // Two digits and the terminating NUL.
    char sz[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(sz, sizeof(sz), "%.2x", static_cast<const unsigned char*>(p)[i]);
        s += sz;
    }
    return s;
}

// --- What the drivers keep of a root between requests
//
// A request that reads the settings or writes a log line must cost little
// (the drawing methods ask for the screen at every call), yet must see what
// the files hold now. So the parsed settings are kept with the identity of
// the file they came from and parsed again whenever a stat shows another
// file, size or time; and the log stays open while its path still names
// the file opened (a log that was cleared by removal is opened afresh).

struct FileStamp {
    dev_t nDev = 0;
    ino_t nIno = 0;
    off_t nSize = -1;
    int64_t nMtime = 0, nCtime = 0;
    bool operator==(const FileStamp& o) const {
        return nDev == o.nDev && nIno == o.nIno && nSize == o.nSize && nMtime == o.nMtime && nCtime == o.nCtime;
    }
};

FileStamp stampOf(const struct stat& st) {
    FileStamp f;
    f.nDev = st.st_dev;
    f.nIno = st.st_ino;
    f.nSize = st.st_size;
    f.nMtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.nCtime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return f;
}

int64_t realtimeNs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A file's times come from a clock that ticks every few milliseconds (FAT
// keeps them to 2 s): a file changed in place within a tick of its last
// reading may keep its stamp. A reading is trusted only once the file's
// times lie this far before it; until then every request reads the file
// again.
const int64_t kStampTickNs = 3000LL * 1000000;

struct RootState {
    std::string sRoot;
    // The settings as last read; null when the file was missing.
    std::shared_ptr<const Settings> pSettings;
    bool bRead = false;
    bool bTrusted = false;
    FileStamp stamp;
    uint64_t nGeneration = 0; // of the reading in force: unique among all roots
};

struct LogFile {
    std::string sPath;
    int fd = -1;
    dev_t nDev = 0;
    ino_t nIno = 0;
};

// Never freed (as s_nodes). A few roots' settings (tests move from root to
// root); one open log, so a process that visits many roots holds one
// descriptor.
std::mutex& s_rootLock = *new std::mutex;
std::vector<RootState>& s_roots = *new std::vector<RootState>;
LogFile& s_log = *new LogFile;
const size_t kKeptRoots = 4;
uint64_t s_nGenerations = 0;

// The files of one root watched by inotify, so a request learns with one
// read that nothing changed instead of a stat per file. The root itself is
// watched too, so a root that is removed or made anew is noticed. Without
// inotify every request falls back to the stats.
struct Watch {
    bool bTried = false;
    int fd = -1;
    std::string sRoot; // watched; empty when not established
    int wdRoot = -1, wdDir = -1, wdSettings = -1;
    // Something changed since the settings, or the log's path, were last
    // checked against the files.
    bool bSettingsDirty = true, bLogDirty = true;
};
Watch& s_watch = *new Watch;

void unwatch(Watch& w) {
    for (int* pWd : {&w.wdRoot, &w.wdDir, &w.wdSettings}) {
        if (*pWd >= 0 && w.fd >= 0)
            inotify_rm_watch(w.fd, *pWd);
        *pWd = -1;
    }
    w.sRoot.clear();
}

// Watches the settings file's inode as the path names it now (after a
// change that may have replaced it). False when a file that may be there
// could not be watched (the watch limit reached, a file we may not read):
// its changes would then raise nothing.
bool rewatchSettings(Watch& w) {
    if (w.fd < 0 || w.sRoot.empty())
        return false;
    int wd = inotify_add_watch(w.fd, vdev::hostPath(w.sRoot, KIV_VDEV_SETTINGS).c_str(),
                               IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
    int nErr = errno;
    if (w.wdSettings >= 0 && wd != w.wdSettings)
        inotify_rm_watch(w.fd, w.wdSettings);
    w.wdSettings = wd;
    // No file there: the folder's watch sees one come.
    return wd >= 0 || nErr == ENOENT || nErr == ENOTDIR;
}

// Set when the settings were just checked for a request that logs a line
// next: a change between the two is no different from one just after the
// line, so the log needs no read of its own.
thread_local bool t_bJustWatched = false;

// Under s_rootLock. True when sRoot is watched: the dirty flags then say
// whether anything changed since they were cleared.
bool watchRoot(const std::string& sRoot, bool bDrain = true) {
    Watch& w = s_watch;
    if (!w.bTried) {
        w.bTried = true;
        w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (w.fd < 0)
        return false;
    if (!bDrain && w.sRoot == sRoot)
        return true;
    // Drain first: a change made after this read is found by the next one.
    bool bChanged = false, bAgain = false;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(w.fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bChanged = true;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
            // The folders' own events mean watching afresh; those of a
            // settings file replaced (or of a watch removed) mean nothing more.
            if ((e->mask & IN_Q_OVERFLOW) != 0 || (e->wd >= 0 && e->wd == w.wdRoot) ||
                (e->wd >= 0 && e->wd == w.wdDir && (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0))
                bAgain = true;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
    }
    if (bChanged) {
        w.bSettingsDirty = true;
        w.bLogDirty = true;
    }
    if (w.sRoot == sRoot && !bAgain)
        return true;
    unwatch(w);
    w.bSettingsDirty = true;
    w.bLogDirty = true;
    // The root's own entries (the drivers' folder made or removed) and
    // the root going away; then the folder's entries (a file made,
    // removed or renamed over) and the settings' contents. Our own log
    // lines raise nothing.
    w.wdRoot = inotify_add_watch(w.fd, sRoot.c_str(),
                                 IN_ONLYDIR | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF);
    if (w.wdRoot < 0)
        return false;
    w.sRoot = sRoot;
    w.wdDir = inotify_add_watch(w.fd, vdev::hostPath(sRoot, "/.virtual-devices").c_str(),
                                IN_ONLYDIR | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                    IN_MOVE_SELF);
    // A folder that is there but cannot be watched would hide a settings
    // file made or renamed over: the stats serve instead.
    if (w.wdDir < 0 && errno != ENOENT && errno != ENOTDIR) {
        unwatch(w);
        return false;
    }
    rewatchSettings(w);
    return true;
}

// The root's settings as the file holds them now (null when it is
// missing), and the generation of that reading.
std::shared_ptr<const Settings> settingsOf(const std::string& sRoot, uint64_t* pGeneration = nullptr) {
    std::string sPath = vdev::hostPath(sRoot, KIV_VDEV_SETTINGS);
    std::lock_guard<std::mutex> guard(s_rootLock);
    RootState* pState = nullptr;
    for (size_t i = 0; i < s_roots.size(); ++i)
        if (s_roots[i].sRoot == sRoot) {
            pState = &s_roots[i];
            if (i != 0) { // the most recent first
                std::swap(s_roots[i], s_roots[0]);
                pState = &s_roots[0];
            }
            break;
        }
    if (pState == nullptr) {
        if (s_roots.size() >= kKeptRoots)
            s_roots.pop_back();
        s_roots.insert(s_roots.begin(), RootState());
        pState = &s_roots[0];
        pState->sRoot = sRoot;
    }
    RootState& state = *pState;
    bool bWatched = watchRoot(sRoot);
    if (bWatched && !s_watch.bSettingsDirty && state.bRead)
        goto done;
    {
        struct stat st;
        bool bPresent = stat(sPath.c_str(), &st) == 0;
        if (bWatched) {
            // From here on a change raises an event; what changed before
            // is found by the stat below.
            // A file whose watch failed is checked again at every request.
            s_watch.bSettingsDirty = !rewatchSettings(s_watch);
        }
        if (state.bRead && state.bTrusted) {
            if (!bPresent && state.pSettings == nullptr)
                goto done;
            if (bPresent && state.pSettings != nullptr && stampOf(st) == state.stamp)
                goto done;
        }
        int64_t nStart = realtimeNs();
        std::shared_ptr<Settings> pNew;
        FileStamp stamp;
        int fd = bPresent ? open(sPath.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            std::string sText;
            if (fstat(fd, &st) == 0) {
                stamp = stampOf(st);
                char buffer[4096];
                ssize_t n;
                while ((n = read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))
                    if (n > 0)
                        sText.append(buffer, static_cast<size_t>(n));
                pNew = std::make_shared<Settings>();
                pNew->LoadText(sText);
            }
            close(fd);
        }
        // Another file (a root made again) counts as a change even with the
        // same text: the nodes check that their files are still the root's.
        bool bChanged = !state.bRead || (pNew == nullptr) != (state.pSettings == nullptr) ||
                        (pNew != nullptr && (stamp.nDev != state.stamp.nDev || stamp.nIno != state.stamp.nIno ||
                                             pNew->Text() != state.pSettings->Text()));
        if (bChanged)
            state.nGeneration = ++s_nGenerations;
        state.pSettings = pNew;
        state.stamp = stamp;
        state.bRead = true;
        // A missing file is asked for again at every request (the stat is
        // that check); a present one is trusted once its times are old.
        state.bTrusted = pNew == nullptr ||
                         (nStart - stamp.nMtime > kStampTickNs && nStart - stamp.nCtime > kStampTickNs);
    }
done:
    if (pGeneration != nullptr)
        *pGeneration = state.nGeneration;
    return state.pSettings;
}

// Appends one line to the root's log: one write, so the lines of several
// processes never interleave and a reader finds every line complete.
void appendLog(const std::string& sRoot, const std::string& sLine) {
    std::string sPath = vdev::hostPath(sRoot, KIV_VDEV_REQUEST_LOG);
    std::lock_guard<std::mutex> guard(s_rootLock);
    LogFile& log = s_log;
    bool bWatched = watchRoot(sRoot, !t_bJustWatched);
    t_bJustWatched = false;
    if (log.fd >= 0 && (log.sPath != sPath || !bWatched || s_watch.bLogDirty)) {
        struct stat st;
        if (bWatched)
            s_watch.bLogDirty = false;
        if (log.sPath != sPath || stat(sPath.c_str(), &st) != 0 || st.st_dev != log.nDev || st.st_ino != log.nIno) {
            close(log.fd);
            log.fd = -1;
        }
    }
    if (log.fd < 0) {
        int fd = open(sPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            mkdir(vdev::hostPath(sRoot, "/.virtual-devices").c_str(), 0755);
            fd = open(sPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        }
        struct stat st;
        if (fd < 0)
            return;
        if (fstat(fd, &st) != 0) {
            close(fd);
            return;
        }
        log.sPath = sPath;
        log.fd = fd;
        log.nDev = st.st_dev;
        log.nIno = st.st_ino;
    }
    ssize_t n;
    do
        n = write(log.fd, sLine.data(), sLine.size());
    while (n < 0 && errno == EINTR);
}

// getpid is a system call; the child of a fork learns its own below.
std::atomic<pid_t> s_pid{0};
pid_t ownPid() {
    pid_t n = s_pid.load(std::memory_order_relaxed);
    if (n == 0)
        s_pid.store(n = getpid(), std::memory_order_relaxed);
    return n;
}

// A lock held by another thread at fork stays held in the child: take them
// around it, so the child finds them free (the test runner and the
// interpreter's system method fork from threaded programs).
void lockForFork() {
    s_lock.lock();
    s_rootLock.lock();
}
void unlockAfterFork() {
    s_rootLock.unlock();
    s_lock.unlock();
}
// The child shares the parent's inotify queue: reading it would take the
// parent's events. It watches on its own from its first request.
void childAfterFork() {
    if (s_watch.fd >= 0)
        close(s_watch.fd);
    s_watch = Watch();
    s_pid.store(getpid(), std::memory_order_relaxed);
    unlockAfterFork();
}
[[maybe_unused]] const int s_atFork = pthread_atfork(lockForFork, unlockAfterFork, childAfterFork);

void logRequest(const Node& node, unsigned nRequest, const std::string& sArgument, const std::string& sAnswer) {
    std::string sLine = std::to_string(ownPid()) + "\t" + node.sPhonePath + "\t";
    char szRequest[16];
    snprintf(szRequest, sizeof(szRequest), "0x%.8X", nRequest);
    sLine += szRequest;
    sLine += "\t";
    sLine += nameOf(node.eKind, nRequest);
    sLine += "\t" + sArgument;
    if (!sAnswer.empty())
        sLine += "\t" + sAnswer;
    sLine += "\n";
    appendLog(node.sRoot, sLine);
}

// --- Display mode, kept in the root so every process sees the driver's one

int displayMode(const Node& node) {
    std::string sPath = vdev::hostPath(node.sRoot, KIV_VDEV_DISPLAY_MODE);
    FILE* p = fopen(sPath.c_str(), "re");
    int nMode = node.nDefaultMode;
    if (p != nullptr) {
        int n = 0;
        // An unreadable or out-of-range number leaves the default in place, so the result does not
        // depend on the file being well formed.
        if (fscanf(p, "%d", &n) == 1 && n >= 1 && n <= 3)
            nMode = n;
        fclose(p);
    }
    return nMode;
}

// Writes a temporary file beside the target and renames it over the old one, so another process
// reading the mode finds either the old number or the new one, never a half-written file. Failure
// is not reported to the caller.
void storeDisplayMode(const Node& node, int nMode) {
    std::string sPath = vdev::hostPath(node.sRoot, KIV_VDEV_DISPLAY_MODE);
    std::string sTemp = sPath + ".XXXXXX";
    mkdir(vdev::hostPath(node.sRoot, "/.virtual-devices").c_str(), 0755);
    // mkstemp replaces the X characters in place, so from here on sTemp holds the real name that
    // rename and unlink need.
    int fd = mkstemp(&sTemp[0]);
    if (fd < 0)
        return;
    std::string sText = std::to_string(nMode) + "\n";
    bool bOk = write(fd, sText.data(), sText.size()) == static_cast<ssize_t>(sText.size());
    // mkstemp creates the file with mode 0600; processes of other users must be able to read the
    // mode too.
    fchmod(fd, 0644);
    // close stands first in the expression so that it runs even after a failed write.
    bOk = close(fd) == 0 && bOk;
    if (!bOk || rename(sTemp.c_str(), sPath.c_str()) != 0)
        unlink(sTemp.c_str());
}

// --- Requests

int fail(int nErr) {
    errno = nErr;
    return -1;
}

// The int at an address, as the driver's get_user would read it.
bool readInt(uintptr_t nArg, int32_t& nValue) {
    // Null is the only address caught here; any other must point to four readable bytes. The copy
    // by memcpy allows an unaligned address.
    if (nArg == 0)
        return false;
    memcpy(&nValue, reinterpret_cast<const void*>(nArg), sizeof(nValue));
    return true;
}

// The screen as the settings say now, as a real driver answers every open
// descriptor after a mode change or a pan: the node takes the new sizes
// when its file holds their memory (setup grows it, never cuts it), else
// only the new offset when the sizes are the same.
void followSettings(int fd, Node& node) {
    uint64_t nGeneration = 0;
    std::shared_ptr<const Settings> pSettings = settingsOf(node.sRoot, &nGeneration);
    t_bJustWatched = true; // the request's log line follows at once
    // Taken whole from these very settings already: nothing can differ.
    if (pSettings != nullptr && node.bFollowed && node.nFollowed == nGeneration)
        return;
    FrameBuffer now;
    if (pSettings == nullptr || !vdev::frameBufferOf(*pSettings, "fb" + std::to_string(node.nFbIndex), now))
        return;
    struct stat st;
    bool bHeld = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= now.MemoryBytes();
    if (!bHeld) {
        if (now.nHeight != node.fb.nHeight || now.nPages != node.fb.nPages)
            return;
        FrameBuffer panned = node.fb;
        panned.nYOffset = now.nYOffset;
        now = panned;
    }
    node.fb = now;
    node.bFollowed = bHeld;
    node.nFollowed = nGeneration;
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_nodes.find(fd);
    if (it != s_nodes.end()) {
        it->second.fb = now;
        it->second.bFollowed = bHeld;
        it->second.nFollowed = nGeneration;
    }
}

int frameBufferRequest(int fd, Node& node, unsigned nRequest, uintptr_t nArg) {
    if (nRequest == KIV_FBIOGET_VSCREENINFO || nRequest == KIV_FBIOGET_FSCREENINFO)
        followSettings(fd, node);
    const FrameBuffer& fb = node.fb;
    void* p = reinterpret_cast<void*>(nArg);
    switch (nRequest) {
    case KIV_FBIOGET_VSCREENINFO: {
        logRequest(node, nRequest, "-", "");
        if (p == nullptr)
            return fail(EFAULT);
        kivFbVarScreenInfo v;
        memset(&v, 0, sizeof(v));
        v.xres = fb.nWidth;
        v.yres = fb.nHeight;
        v.xres_virtual = fb.nStride;
        v.yres_virtual = fb.nHeight * fb.nPages;
        v.yoffset = fb.nYOffset;
        v.bits_per_pixel = fb.nBpp;
        if (fb.nBpp == 16) {
            v.red = {11, 5, 0};
            v.green = {5, 6, 0};
            v.blue = {0, 5, 0};
        } else if (fb.nBpp == 32) {
            v.red = {16, 8, 0};
            v.green = {8, 8, 0};
            v.blue = {0, 8, 0};
            v.transp = {24, 8, 0};
        } else {
            v.grayscale = 1;
        }
        v.height = 0xFFFFFFFFu; // size in millimetres: not known
        v.width = 0xFFFFFFFFu;
        memcpy(p, &v, sizeof(v));
        return 0;
    }
    case KIV_FBIOGET_FSCREENINFO: {
        logRequest(node, nRequest, "-", "");
        if (p == nullptr)
            return fail(EFAULT);
        kivFbFixScreenInfo f;
        memset(&f, 0, sizeof(f));
        snprintf(f.id, sizeof(f.id), "virtual fb%d", node.nFbIndex);
        f.smem_len = static_cast<uint32_t>(fb.MemoryBytes());
        f.type = 0;   // packed pixels
        f.visual = fb.nBpp >= 16 ? 2 : 3; // true colour, or pseudo colour
        f.ypanstep = fb.nPages > 1 ? 1 : 0;
        f.line_length = fb.LineLength();
        memcpy(p, &f, sizeof(f));
        return 0;
    }
    case KIV_FBIO_WAITFORVSYNC:
        // The phone's driver takes a null argument here.
        logRequest(node, nRequest, std::to_string(static_cast<unsigned long long>(nArg)), "");
        return 0;
    default:
        break;
    }
    if (node.nFbIndex != 0) {
        logRequest(node, nRequest, std::to_string(static_cast<long long>(static_cast<intptr_t>(nArg))), "");
        return fail(EINVAL);
    }
    int32_t nValue = static_cast<int32_t>(nArg);
    switch (nRequest) {
    case KIV_FB_SET_DISPLAY_MODE:
        logRequest(node, nRequest, std::to_string(nValue), "");
        if (nValue < 1 || nValue > 3)
            return fail(EINVAL);
        storeDisplayMode(node, nValue);
        return 0;
    case KIV_FB_GET_DISPLAY_MODE: {
        int32_t nIn = 0;
        if (!readInt(nArg, nIn)) {
            logRequest(node, nRequest, "fault", "");
            return fail(EFAULT);
        }
        int32_t nMode = displayMode(node);
        logRequest(node, nRequest, std::to_string(nIn), std::to_string(nMode));
        memcpy(p, &nMode, sizeof(nMode));
        return 0;
    }
    case KIV_FB_SET_BACKLIGHT:
    case KIV_FB_SET_BACKLIGHT_LEVEL:
    case KIV_FB_SET_LCD_BRIGHTNESS:
    case KIV_FB_SET_LCD_CONTRAST:
        logRequest(node, nRequest, std::to_string(nValue), "");
        return 0;
    case KIV_FB_SET_RGB_VALUE: {
        if (p == nullptr) {
            logRequest(node, nRequest, "fault", "");
            return fail(EFAULT);
        }
        int32_t a[4];
        memcpy(a, p, sizeof(a));
        logRequest(node, nRequest,
                   std::to_string(a[0]) + " " + std::to_string(a[1]) + " " + std::to_string(a[2]) + " " +
                       std::to_string(a[3]),
                   "");
        return 0;
    }
    default:
        logRequest(node, nRequest, std::to_string(static_cast<long long>(static_cast<intptr_t>(nArg))), "");
        return fail(EINVAL);
    }
}

// Every mixer request passes the address of an int. The address is tested before the number, so an
// unknown request with a null argument fails with EFAULT, not EINVAL.
int mixerRequest(const Node& node, unsigned nRequest, uintptr_t nArg) {
    int32_t nValue = 0;
    if (!readInt(nArg, nValue)) {
        logRequest(node, nRequest, "fault", "");
        return fail(EFAULT);
    }
    logRequest(node, nRequest, std::to_string(nValue), "");
    if (std::string(nameOf(Kind::Mixer, nRequest)) == "?")
        return fail(EINVAL);
    // Levels and switches are taken as given, so the value reads back unchanged.
    return 0;
}

int inputRequest(const Node& node, unsigned nRequest, uintptr_t nArg) {
    void* p = reinterpret_cast<void*>(nArg);
    if ((nRequest & KIV_EVIOCGNAME_MASK) == KIV_EVIOCGNAME) {
        size_t nSize = (nRequest >> 16) & 0x3FFF;
        logRequest(node, nRequest, "-", "\"" + node.sName + "\"");
        if (p == nullptr)
            return fail(EFAULT);
        // As the input core: at most nSize bytes, the NUL included when it fits.
        size_t nCopy = node.sName.size() + 1 < nSize ? node.sName.size() + 1 : nSize;
        memcpy(p, node.sName.c_str(), nCopy);
        return static_cast<int>(nCopy);
    }
    if (!node.bKeypad || std::string(nameOf(Kind::Input, nRequest)) == "?") {
        logRequest(node, nRequest, std::to_string(static_cast<long long>(static_cast<intptr_t>(nArg))), "");
        return fail(EINVAL);
    }
    if (nRequest == KIV_KEYPAD_REDIRECT_UDP) {
        if (p == nullptr) {
            logRequest(node, nRequest, "fault", "");
            return fail(EFAULT);
        }
        logRequest(node, nRequest, hexBytes(p, 12), "");
        return 0;
    }
    int32_t nValue = 0;
    if (!readInt(nArg, nValue)) {
        logRequest(node, nRequest, "fault", "");
        return fail(EFAULT);
    }
    if (nRequest == KIV_KEYPAD_GET_HWVERSION) {
        int32_t nVersion = static_cast<int32_t>(node.nVersion);
        char sz[16];
        snprintf(sz, sizeof(sz), "0x%.4X", node.nVersion);
        logRequest(node, nRequest, std::to_string(nValue), sz);
        memcpy(p, &nVersion, sizeof(nVersion));
        return 0;
    }
    logRequest(node, nRequest, std::to_string(nValue), "");
    return 0;
}

// --- Kernel nodes

// Whether a request on a kernel node goes to the kernel: the standard
// requests (and any the phone's drivers do not know) do; the phone's own
// ones (display mode, backlight, keypad, the private mixer paths) stay
// with the virtual drivers.
bool kernelServes(const Node& node, unsigned nRequest) {
    switch (node.eKind) {
    case Kind::FrameBuffer:
        return nRequest == KIV_FBIOGET_VSCREENINFO || nRequest == KIV_FBIOGET_FSCREENINFO ||
               nRequest == KIV_FBIO_WAITFORVSYNC || std::string(nameOf(node.eKind, nRequest)) == "?";
    case Kind::Mixer:
        if (nRequest == KIV_SOUND_MIXER_WRITE_RECSRC)
            return node.nKernelRecords != 0;
        // SOUND_MIXER_WRITE(channel): the channel is the request's number.
        if ((nRequest & 0xFFFFFF00u) == 0xC0044D00u && (nRequest & 0xFFu) < 32)
            return (node.nKernelMixers >> (nRequest & 0xFFu)) & 1u;
        return false;
    case Kind::Input:
        return (nRequest & KIV_EVIOCGNAME_MASK) == KIV_EVIOCGNAME || std::string(nameOf(node.eKind, nRequest)) == "?";
    }
    return false;
}

int kernelRequest(const Node& node, int fd, unsigned nRequest, uintptr_t nArg) {
    int32_t nIn = 0;
    bool bValue = node.eKind == Kind::Mixer && readInt(nArg, nIn);
    int nResult = ::ioctl(fd, static_cast<unsigned long>(nRequest), nArg);
    int nErr = errno;
    std::string sAnswer = "kernel";
    if (nResult < 0)
        sAnswer += " " + std::string(strerror(nErr));
    else if (node.eKind == Kind::Mixer && nArg != 0)
        sAnswer += " " + std::to_string(*reinterpret_cast<const int32_t*>(nArg));
    else if (node.eKind == Kind::Input && nArg != 0)
        sAnswer += " \"" + std::string(reinterpret_cast<const char*>(nArg), nResult > 0 ? strnlen(reinterpret_cast<const char*>(nArg), static_cast<size_t>(nResult)) : 0) + "\"";
    logRequest(node, nRequest, bValue ? std::to_string(nIn) : std::string("-"), sAnswer);
    errno = nErr;
    return nResult;
}

// --- The driver table

int vdevOpen(const char* lpszHostRoot, const char* lpszPhonePath, int nFlags) {
    Node node;
    std::string sPhonePath = lpszPhonePath;
    if (!kindOfPath(sPhonePath, node.eKind, node.nFbIndex))
        return KIV_VDEV_NOT_MINE;
    node.sRoot = lpszHostRoot;
    node.sPhonePath = sPhonePath;
    std::shared_ptr<const Settings> pSettings = settingsOf(node.sRoot);
    if (pSettings == nullptr)
        pSettings = std::make_shared<const Settings>(vdev::defaultSettings());
    const Settings& settings = *pSettings;
    node.nDefaultMode = static_cast<int>(settings.GetNumber("display", "mode", 3, 1, 3));
    const std::string* pKernel = settings.Find("kernel", sPhonePath);
    if (pKernel != nullptr && !pKernel->empty()) {
        int fd = open(pKernel->c_str(), nFlags);
        if (fd < 0)
            return -1;
        node.bKernel = true;
        if (node.eKind == Kind::Input) {
            node.bKeypad = settings.Get("keypad", "node", "") == sPhonePath;
            node.nVersion = static_cast<uint32_t>(
                settings.GetNumber("keypad", "version", KIV_VDEV_DEFAULT_VERSION, 0, 0xFFFFFFFFll));
        } else if (node.eKind == Kind::Mixer) {
            int32_t nMask = 0;
            if (::ioctl(fd, KIV_SOUND_MIXER_READ_DEVMASK, &nMask) == 0)
                node.nKernelMixers = static_cast<uint32_t>(nMask);
            nMask = 0;
            if (::ioctl(fd, KIV_SOUND_MIXER_READ_RECMASK, &nMask) == 0)
                node.nKernelRecords = static_cast<uint32_t>(nMask);
        }
        std::lock_guard<std::mutex> guard(s_lock);
        s_nodes[fd] = node;
        return fd;
    }
    std::string sHost = vdev::hostPath(node.sRoot, sPhonePath);
    struct stat st;
    if (stat(sHost.c_str(), &st) != 0)
        return -1; // no node: ENOENT, as on the phone

    int fd = -1;
    switch (node.eKind) {
    case Kind::FrameBuffer:
        if (!vdev::frameBufferOf(settings, "fb" + std::to_string(node.nFbIndex), node.fb))
            return KIV_VDEV_NOT_MINE;
        fd = open(sHost.c_str(), nFlags);
        if (fd >= 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < node.fb.MemoryBytes() &&
            (nFlags & O_ACCMODE) != O_RDONLY) {
            // The driver's memory is whole even when the file was cut.
            if (ftruncate(fd, static_cast<off_t>(node.fb.MemoryBytes())) != 0) {
                int nErr = errno;
                close(fd);
                return fail(nErr);
            }
        }
        break;
    case Kind::Mixer:
        fd = open(sHost.c_str(), nFlags);
        break;
    case Kind::Input: {
        std::string sBase = sPhonePath.substr(11);
        node.sName = settings.Get("input", sBase, "virtual input device");
        node.bKeypad = settings.Get("keypad", "node", "") == sPhonePath;
        node.nVersion = static_cast<uint32_t>(
            settings.GetNumber("keypad", "version", KIV_VDEV_DEFAULT_VERSION, 0, 0xFFFFFFFFll));
        if (!S_ISFIFO(st.st_mode)) {
            fd = open(sHost.c_str(), nFlags);
        } else if ((nFlags & O_ACCMODE) == O_WRONLY) {
            // A writer pushes events; with nobody reading they would be lost.
            fd = open(sHost.c_str(), nFlags | O_NONBLOCK);
            if (fd >= 0 && !(nFlags & O_NONBLOCK))
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        } else {
            // Read-write never waits for a writer, as an input node never does.
            fd = open(sHost.c_str(), (nFlags & ~O_ACCMODE) | O_RDWR);
        }
        break;
    }
    }
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> guard(s_lock);
    s_nodes[fd] = node;
    return fd;
}

bool vdevOwns(int fd) {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_nodes.count(fd) != 0;
}

int vdevClose(int fd) {
    {
        std::lock_guard<std::mutex> guard(s_lock);
        // Must come before close: once closed, the number can be reused by another thread's
        // vdevOpen, and erasing afterwards would remove that new entry.
        s_nodes.erase(fd);
    }
    return close(fd);
}

int vdevIoctl(int fd, unsigned int nRequest, uintptr_t nArg) {
    Node node;
    if (!lookup(fd, node))
        return fail(EBADF);
    if (node.bKernel && kernelServes(node, nRequest))
        return kernelRequest(node, fd, nRequest, nArg);
    switch (node.eKind) {
    case Kind::FrameBuffer:
        return frameBufferRequest(fd, node, nRequest, nArg);
    case Kind::Mixer:
        return mixerRequest(node, nRequest, nArg);
    case Kind::Input:
        return inputRequest(node, nRequest, nArg);
    }
    return fail(EINVAL);
}

void* vdevMmap(int fd, size_t nLength, int nProt, int nFlags, int64_t nOffset) {
    Node node;
    if (!lookup(fd, node)) {
        errno = EBADF;
        return MAP_FAILED;
    }
    if (node.eKind != Kind::FrameBuffer) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    if (node.bKernel)
        return mmap(nullptr, nLength, nProt, nFlags, fd, static_cast<off_t>(nOffset));
    // As the frame-buffer core: nothing beyond the device's memory.
    uint64_t nMemory = node.fb.MemoryBytes();
    if (nLength == 0 || static_cast<uint64_t>(nOffset) > nMemory || nLength > nMemory - static_cast<uint64_t>(nOffset)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < nMemory) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return mmap(nullptr, nLength, nProt, nFlags, fd, static_cast<off_t>(nOffset));
}

// The entries are positional and must follow the member order of kivVirtualDriverOps.
const kivVirtualDriverOps s_ops = {KIV_VIRTUAL_DRIVERS_VERSION, vdevOpen, vdevOwns, vdevClose, vdevIoctl, vdevMmap};

} // namespace

// The table is static and constant, so the caller must not free it.
extern "C" KIV_VDEV_API const kivVirtualDriverOps* kivVirtualDrivers(void) { return &s_ops; }

// Needs no open device, only the path, which settles the kind. A path of no known kind gets "?",
// the same answer as an unknown request.
extern "C" KIV_VDEV_API const char* kivVirtualRequestName(const char* lpszPhonePath, unsigned int nRequest) {
    Kind eKind;
    int nFb = -1;
    if (lpszPhonePath == nullptr || !kindOfPath(lpszPhonePath, eKind, nFb))
        return "?";
    return nameOf(eKind, nRequest);
}
