// ROM images for the installer tests, built byte by byte (all integers
// big-endian, texts zero-filled to their widths), and a virtual phone set
// up for installing: the installed version file and a stand-in boot
// program that runs the resume script's text-method call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RomModule {
    std::string name, version;
    bool force = false, script = false;
    std::string pre, body, post;
};

struct RomSpec {
    int protocol = 6; // 5: "1.0.0.5" with a dotted version, 6: "1.0.0.6"
    std::string device = "T46", oem = "acme", version = "2.0.0.1";
    uint32_t flags = 0; // bit 0: the ROM force flag
    std::vector<RomModule> modules;
};

std::string buildRomImage(const RomSpec& spec);
// Offsets in an image: the block count, and field `field` (0 name, 48
// flags, 56 pre, 60 body, 64 post size) of module head i.
size_t romBlockCountOffset(int protocol);
size_t romModuleFieldOffset(int protocol, int i, int field);
void romPatchBE32(std::string& image, size_t offset, uint32_t value);

// A shell script that appends "<tag>" and a line end to <root>/trace,
// then exits with status.
std::string romTraceScript(const std::string& tag, int status = 0);

// The installed version file: <rom name= OEM= version=> with modules.
std::string romVersionXml(const std::string& device, const std::string& oem,
                          const std::vector<std::pair<std::string, std::string>>& modules);

// Writes /mini-boot/bin/idleBox.exx into the root: a script that hands its
// one argument to `phonebase expand`, as the boot program would.
void romInstallBootProgram(const std::string& root);
// Runs the root's resume script as the boot shell would ("/bin/sh
// script", with the boot program's phone path mapped into the root);
// its exit status, -1 when there is none.
int romRunResumeScript(const std::string& root, std::string* pOutput = nullptr);
