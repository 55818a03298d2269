// Making the device nodes of a virtual phone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kivVirtualPhone.h"
#include "settings.h"

namespace {

// Makes each folder above sHostPath but not its last part: "/r/dev/fb/0" gives "/r", "/r/dev" and
// "/r/dev/fb". The search starts at index 1, since cutting at the leading slash would give mkdir
// an empty path.
bool makeFolders(const std::string& sHostPath) {
    for (size_t n = sHostPath.find('/', 1); n != std::string::npos; n = sHostPath.find('/', n + 1)) {
        std::string sPart = sHostPath.substr(0, n);
        // A folder left by an earlier run counts as made, so the set-up can be repeated.
        if (mkdir(sPart.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The result is false in every case, so a caller can report and fail in one return. A null buffer
// or a size of 0 drops the message, and a long one is cut to fit.
bool setError(char* lpszError, int nSize, const std::string& sText) {
    if (lpszError != nullptr && nSize > 0)
        snprintf(lpszError, static_cast<size_t>(nSize), "%s", sText.c_str());
    return false;
}

// Reads errno, so call it right after the failure, before another call can change it.
std::string cannot(const std::string& sWhat, const std::string& sPath) {
    return "cannot " + sWhat + " " + sPath + ": " + strerror(errno);
}

// A frame buffer's file holds at least its memory and keeps its pixels. It
// only grows: cutting it would raise SIGBUS in a process that has the
// frame buffer mapped (the driver maps no more than the memory).
bool makeFrameBuffer(const std::string& sPath, uint64_t nBytes, std::string& sError) {
    if (!makeFolders(sPath)) {
        sError = cannot("create the folder of", sPath);
        return false;
    }
    int fd = open(sPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        sError = cannot("create", sPath);
        return false;
    }
    struct stat st;
    // The file is extended only when it is shorter than nBytes; the added part reads as zeros.
    bool bOk = fstat(fd, &st) == 0 &&
               (static_cast<uint64_t>(st.st_size) >= nBytes || ftruncate(fd, static_cast<off_t>(nBytes)) == 0);
    // The message is built before close, which may overwrite errno.
    if (!bOk)
        sError = cannot("size", sPath);
    close(fd);
    return bOk;
}

bool makeFifo(const std::string& sPath, std::string& sError) {
    if (!makeFolders(sPath)) {
        sError = cannot("create the folder of", sPath);
        return false;
    }
    // Whatever is there already stays: the driver serves a file or a link
    // too (a recorded event stream, say), and it is not ours to remove.
    struct stat st;
    // lstat does not follow links, so even a link whose target is missing counts as present;
    // mkfifo would fail on it.
    if (lstat(sPath.c_str(), &st) == 0)
        return true;
    if (mkfifo(sPath.c_str(), 0666) != 0) {
        sError = cannot("create", sPath);
        return false;
    }
    return true;
}

// Without O_TRUNC an existing file keeps its content; a new one is empty.
bool makeFile(const std::string& sPath, std::string& sError) {
    if (!makeFolders(sPath)) {
        sError = cannot("create the folder of", sPath);
        return false;
    }
    int fd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        sError = cannot("create", sPath);
        return false;
    }
    close(fd);
    return true;
}

} // namespace

extern "C" KIV_VDEV_API bool kivVirtualSetupDevices(const char* lpszHostRoot, int nWidth, int nHeight,
                                                    char* lpszError, int nErrorSize) {
    if (lpszHostRoot == nullptr || lpszHostRoot[0] == '\0')
        return setError(lpszError, nErrorSize, "no phone root");
    std::string sRoot = lpszHostRoot;
    // Phone paths bring their own leading slash, so "/phone//" becomes "/phone". A lone "/" stays.
    while (sRoot.size() > 1 && sRoot.back() == '/')
        sRoot.pop_back();
    std::string sSettings = vdev::hostPath(sRoot, KIV_VDEV_SETTINGS);
    vdev::Settings settings;
    bool bHad = settings.Load(sSettings);
    if (!bHad)
        settings = vdev::defaultSettings();
    if (nWidth > 0 && nHeight > 0) {
        // Checked while the settings are changed only in memory, so a refused size leaves the disk
        // untouched.
        if (nWidth > 4096 || nHeight > 4096)
            return setError(lpszError, nErrorSize, "a screen is at most 4096x4096");
        for (const char* lpszFb : {"fb0", "fb2"}) {
            settings.Set(lpszFb, "width", std::to_string(nWidth));
            settings.Set(lpszFb, "height", std::to_string(nHeight));
            settings.Set(lpszFb, "stride", std::to_string(nWidth));
            settings.Set(lpszFb, "yoffset", "0");
        }
    }
    // Saved before the nodes are made: if one of those fails, the new settings are already on
    // disk.
    if (!makeFolders(sSettings) || !settings.Save(sSettings))
        return setError(lpszError, nErrorSize, cannot("write", sSettings));

    std::string sError;
    for (int i = 0; i <= 9; ++i) {
        vdev::FrameBuffer fb;
        // A number without a section is skipped. With stride 480, 16 bpp, height 234 and one page,
        // the file needs 960 x 234 = 224640 bytes.
        if (vdev::frameBufferOf(settings, "fb" + std::to_string(i), fb) &&
            !makeFrameBuffer(vdev::hostPath(sRoot, "/dev/fb/" + std::to_string(i)), fb.MemoryBytes(), sError))
            return setError(lpszError, nErrorSize, sError);
    }
    if (!makeFile(vdev::hostPath(sRoot, "/dev/mixer"), sError))
        return setError(lpszError, nErrorSize, sError);
    for (const auto& kv : settings.Section("input")) {
        // Such names are passed over without an error, which keeps every FIFO directly inside
        // /dev/input.
        if (kv.first.empty() || kv.first.find('/') != std::string::npos || kv.first[0] == '.')
            continue;
        if (!makeFifo(vdev::hostPath(sRoot, "/dev/input/" + kv.first), sError))
            return setError(lpszError, nErrorSize, sError);
    }
    return true;
}

// Refuses the node names that the set-up skips. For a node that exists, only the settings change,
// because makeFifo leaves it in place.
extern "C" KIV_VDEV_API bool kivVirtualAddInputNode(const char* lpszHostRoot, const char* lpszNode,
                                                    const char* lpszName) {
    if (lpszHostRoot == nullptr || lpszNode == nullptr || lpszName == nullptr || lpszNode[0] == '\0' ||
        lpszNode[0] == '.' || strchr(lpszNode, '/') != nullptr)
        return false;
    std::string sRoot = lpszHostRoot;
    std::string sSettings = vdev::hostPath(sRoot, KIV_VDEV_SETTINGS);
    vdev::Settings settings;
    if (!settings.Load(sSettings))
        settings = vdev::defaultSettings();
    settings.Set("input", lpszNode, lpszName);
    std::string sError;
    return makeFolders(sSettings) && settings.Save(sSettings) &&
           makeFifo(vdev::hostPath(sRoot, std::string("/dev/input/") + lpszNode), sError);
}
