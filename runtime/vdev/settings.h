// The virtual devices' settings file (kivVirtualPhone.h), read and written
// by the drivers and the set-up alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vdev {

// A small INI document that keeps its sections and keys in file order.
class Settings {
public:
    bool Load(const std::string& sHostPath); // false when missing; the document is then empty
    bool Save(const std::string& sHostPath) const;
    void LoadText(const std::string& sText);
    std::string Text() const;

    const std::string* Find(const std::string& sSection, const std::string& sKey) const;
    std::string Get(const std::string& sSection, const std::string& sKey, const std::string& sDefault) const;
    // A number in decimal or 0x hex; the default when missing, malformed or
    // outside [nLow, nHigh].
    int64_t GetNumber(const std::string& sSection, const std::string& sKey, int64_t nDefault, int64_t nLow,
                      int64_t nHigh) const;
    void Set(const std::string& sSection, const std::string& sKey, const std::string& sValue);
    // The keys of a section, in order.
    std::vector<std::pair<std::string, std::string>> Section(const std::string& sSection) const;

private:
    struct Part {
        std::string sName;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    std::vector<Part> m_parts;
};

// The settings a fresh virtual phone gets.
Settings defaultSettings();

// One frame buffer's geometry, from section "fb<N>".
struct FrameBuffer {
    uint32_t nWidth = 0, nHeight = 0, nStride = 0, nPages = 1, nYOffset = 0, nBpp = 16;
    uint32_t LineLength() const { return nStride * nBpp / 8; }
    uint64_t MemoryBytes() const { return static_cast<uint64_t>(LineLength()) * nHeight * nPages; }
};
// False when the section is missing.
bool frameBufferOf(const Settings& settings, const std::string& sSection, FrameBuffer& fb);

// Host path of a phone path under a root folder.
inline std::string hostPath(const std::string& sRoot, const std::string& sPhonePath) {
    return sRoot + sPhonePath;
}

} // namespace vdev
