/*
 * Parses the virtual phone's INI settings into an ordered list of sections, writes them back, and
 * turns a section into checked frame-buffer geometry. Load reads the whole file and hands it to
 * LoadText, and Save writes what Text produces, so both directions share one in-memory form. The
 * readers Get and GetNumber go through Find and fall back to the caller's default rather than
 * report an error. frameBufferOf builds on GetNumber, and its later limits depend on values read
 * earlier, so the order of its reads matters.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kivVirtualPhone.h"

namespace vdev {

namespace {

std::string trim(const std::string& s) {
    // The carriage return is in the set so that files with CRLF line ends read the same; getline
    // has already taken the newline.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

} // namespace

bool Settings::Load(const std::string& sHostPath) {
    // Cleared before the open, so a failed load leaves no sections of an earlier one behind.
    m_parts.clear();
    std::ifstream in(sHostPath, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    LoadText(ss.str());
    return true;
}

// Lines before the first section header and lines without "=" are dropped. A repeated section
// continues the earlier one, and a repeated key keeps its first place but takes the last value.
// Comments count only at the start of a line: "width = 480 ; note" stores "480 ; note", which
// GetNumber then rejects. Comments are not stored, so a Load followed by Save loses them.
void Settings::LoadText(const std::string& sText) {
    m_parts.clear();
    std::istringstream in(sText);
    std::string sLine;
    Part* pPart = nullptr;
    while (std::getline(in, sLine)) {
        std::string s = trim(sLine);
        if (s.empty() || s[0] == ';' || s[0] == '#')
            continue;
        if (s[0] == '[') {
            size_t nEnd = s.find(']');
            // Without a closing bracket the rest of the line is the name, so "[fb0" still opens
            // fb0.
            std::string sName = trim(s.substr(1, nEnd == std::string::npos ? std::string::npos : nEnd - 1));
            pPart = nullptr;
            for (Part& p : m_parts)
                if (p.sName == sName)
                    pPart = &p;
            if (pPart == nullptr) {
                m_parts.push_back(Part{sName, {}});
                // Taken after push_back, which may move the parts and leave older pointers into
                // the vector dangling.
                pPart = &m_parts.back();
            }
            continue;
        }
        size_t nEq = s.find('=');
        if (nEq == std::string::npos || pPart == nullptr)
            continue;
        std::string sKey = trim(s.substr(0, nEq));
        std::string sValue = trim(s.substr(nEq + 1));
        bool bFound = false;
        for (auto& kv : pPart->keys)
            if (kv.first == sKey) {
                kv.second = sValue;
                bFound = true;
            }
        if (!bFound)
            pPart->keys.emplace_back(sKey, sValue);
    }
}

std::string Settings::Text() const {
    std::string s = "; The virtual phone's devices: the drivers read this at every open.\n"
                    "; After changing a screen size run `phonebase init`, so the frame-buffer\n"
                    "; files match.\n";
    for (const Part& p : m_parts) {
        s += "\n[" + p.sName + "]\n";
        for (const auto& kv : p.keys)
            s += kv.first + " = " + kv.second + "\n";
    }
    return s;
}

// Writes a temporary file beside the target and renames it over, so a driver that opens the
// settings meanwhile reads the old text or the new, not half of it.
bool Settings::Save(const std::string& sHostPath) const {
    std::string sTemp = sHostPath + ".XXXXXX";
    int fd = mkstemp(&sTemp[0]);
    if (fd < 0)
        return false;
    std::string sText = Text();
    const char* p = sText.data();
    size_t nLeft = sText.size();
    bool bOk = true;
    while (nLeft > 0) {
        ssize_t n = write(fd, p, nLeft);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            bOk = false;
            break;
        }
        p += n;
        nLeft -= static_cast<size_t>(n);
    }
    // mkstemp creates the file with mode 0600; other users' processes must be able to read the
    // settings.
    fchmod(fd, 0644);
    // The call stands before "&& bOk" so that fsync and close run even after a failed write;
    // otherwise the descriptor would leak.
    bOk = fsync(fd) == 0 && bOk;
    bOk = close(fd) == 0 && bOk;
    if (!bOk || rename(sTemp.c_str(), sHostPath.c_str()) != 0) {
        unlink(sTemp.c_str());
        return false;
    }
    return true;
}

// The pointer goes into the document itself: a later Set or Load may invalidate it. Null means the
// key is missing, while an empty value is found.
const std::string* Settings::Find(const std::string& sSection, const std::string& sKey) const {
    for (const Part& p : m_parts)
        if (p.sName == sSection)
            for (const auto& kv : p.keys)
                if (kv.first == sKey)
                    return &kv.second;
    return nullptr;
}

std::string Settings::Get(const std::string& sSection, const std::string& sKey, const std::string& sDefault) const {
    const std::string* p = Find(sSection, sKey);
    return p ? *p : sDefault;
}

int64_t Settings::GetNumber(const std::string& sSection, const std::string& sKey, int64_t nDefault, int64_t nLow,
                            int64_t nHigh) const {
    const std::string* p = Find(sSection, sKey);
    if (p == nullptr || p->empty())
        return nDefault;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a bad number.
    errno = 0;
    char* pEnd = nullptr;
    long long n = strtoll(p->c_str(), &pEnd, 0);
    // The whole value must be a number: "480px" stops at "p" and gives the default. Values out of
    // range are not clamped but replaced by the default too.
    if (errno != 0 || pEnd == p->c_str() || *pEnd != '\0' || n < nLow || n > nHigh)
        return nDefault;
    return n;
}

void Settings::Set(const std::string& sSection, const std::string& sKey, const std::string& sValue) {
    for (Part& p : m_parts)
        if (p.sName == sSection) {
            for (auto& kv : p.keys)
                if (kv.first == sKey) {
                    kv.second = sValue;
                    return;
                }
            p.keys.emplace_back(sKey, sValue);
            return;
        }
    m_parts.push_back(Part{sSection, {{sKey, sValue}}});
}

std::vector<std::pair<std::string, std::string>> Settings::Section(const std::string& sSection) const {
    for (const Part& p : m_parts)
        if (p.sName == sSection)
            return p.keys;
    return {};
}

Settings defaultSettings() {
    Settings s;
    const std::string sWidth = std::to_string(KIV_VDEV_DEFAULT_WIDTH);
    const std::string sHeight = std::to_string(KIV_VDEV_DEFAULT_HEIGHT);
    for (const char* lpszFb : {"fb0", "fb2"}) {
        s.Set(lpszFb, "width", sWidth);
        s.Set(lpszFb, "height", sHeight);
        s.Set(lpszFb, "stride", sWidth);
        // The transparency device holds the shown plane and a working one.
        s.Set(lpszFb, "pages", lpszFb[2] == '2' ? "2" : "1");
        s.Set(lpszFb, "yoffset", "0");
        s.Set(lpszFb, "bpp", "16");
    }
    s.Set("display", "mode", "3");
    s.Set("keypad", "node", "/dev/input/event0");
    char szVersion[16];
    snprintf(szVersion, sizeof(szVersion), "0x%.4X", KIV_VDEV_DEFAULT_VERSION);
    s.Set("keypad", "version", szVersion);
    s.Set("input", "event0", KIV_VDEV_KEYPAD_NAME);
    return s;
}

bool frameBufferOf(const Settings& settings, const std::string& sSection, FrameBuffer& fb) {
    // Either key alone makes the section a frame buffer, the other taking its default; a section
    // with only a stride counts as missing.
    if (settings.Find(sSection, "width") == nullptr && settings.Find(sSection, "height") == nullptr)
        return false;
    // Bounds keep every product below within 32 bits, as the driver's are.
    fb.nWidth = static_cast<uint32_t>(settings.GetNumber(sSection, "width", KIV_VDEV_DEFAULT_WIDTH, 1, 4096));
    fb.nHeight = static_cast<uint32_t>(settings.GetNumber(sSection, "height", KIV_VDEV_DEFAULT_HEIGHT, 1, 4096));
    fb.nBpp = static_cast<uint32_t>(settings.GetNumber(sSection, "bpp", 16, 1, 32));
    if (fb.nBpp != 8 && fb.nBpp != 16 && fb.nBpp != 32)
        fb.nBpp = 16;
    // A line cannot be shorter than the visible width, so a width of 800 with a stride of 480
    // gives a stride of 800.
    fb.nStride = static_cast<uint32_t>(settings.GetNumber(sSection, "stride", fb.nWidth, fb.nWidth, 8192));
    fb.nPages = static_cast<uint32_t>(settings.GetNumber(sSection, "pages", 1, 1, 4));
    // The last offset that still shows a full screen: 234 lines and 2 pages allow 0 to 234, one
    // page only 0.
    uint32_t nMaxOffset = fb.nHeight * (fb.nPages - 1);
    fb.nYOffset = static_cast<uint32_t>(settings.GetNumber(sSection, "yoffset", 0, 0, nMaxOffset));
    return true;
}

} // namespace vdev
