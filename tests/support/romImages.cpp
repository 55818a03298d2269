/*
 * Builds installer images as byte strings and prepares a phone root to run the resume step. An
 * image is a fixed header, then one 68-byte head per module, then the modules' data; the offset
 * functions repeat the layout that buildRomImage writes, so they must change together. For the
 * resume step, romInstallBootProgram must come first, since romRunResumeScript runs the program it
 * puts in the root.
 */
#include "romImages.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "httpPeers.h"
#include "targetExec.h"

namespace {

void putBE32(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// Text longer than width is cut, and text that fills it has no terminating zero.
void putText(std::string& out, const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out += i < text.size() ? text[i] : '\0';
}

} // namespace

// The 20 bytes before the version, the version (4 or 16) and the flags (4) give 28 or 40.
size_t romBlockCountOffset(int protocol) { return protocol == 5 ? 28 : 40; }

// For protocol 6, module 1, field 60: 40 + 4 + 68 + 60 = 172.
size_t romModuleFieldOffset(int protocol, int i, int field) {
    return romBlockCountOffset(protocol) + 4 + 68 * static_cast<size_t>(i) + static_cast<size_t>(field);
}

// Overwrites in place; the four bytes must already exist, or the image would grow or replace would
// throw.
void romPatchBE32(std::string& image, size_t offset, uint32_t value) {
    std::string word;
    putBE32(word, value);
    image.replace(offset, 4, word);
}

std::string buildRomImage(const RomSpec& spec) {
    std::string out;
    out += '\1';
    out += '\0';
    out += '\0';
    out += static_cast<char>(spec.protocol);
    putText(out, spec.device, 8);
    putText(out, spec.oem, 8);
    if (spec.protocol == 5) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        sscanf(spec.version.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        out += static_cast<char>(a);
        out += static_cast<char>(b);
        out += static_cast<char>(c);
        out += static_cast<char>(d);
    } else {
        putText(out, spec.version, 16);
    }
    putBE32(out, spec.flags);
    putBE32(out, static_cast<uint32_t>(spec.modules.size()));
    for (const RomModule& m : spec.modules) {
        putText(out, m.name, 32);
        putText(out, m.version, 16);
        // Force is bit 0 and script bit 2, so a module with both gets 5.
        putBE32(out, (m.force ? 1u : 0u) | (m.script ? 4u : 0u));
        putBE32(out, 0);
        putBE32(out, static_cast<uint32_t>(m.pre.size()));
        putBE32(out, static_cast<uint32_t>(m.body.size()));
        putBE32(out, static_cast<uint32_t>(m.post.size()));
    }
    // The data has no padding or markers, so a reader finds each part only by adding up the sizes
    // in the heads.
    for (const RomModule& m : spec.modules)
        out += m.pre + m.body + m.post;
    return out;
}

std::string romTraceScript(const std::string& tag, int status) {
    return "#!/bin/sh\necho " + tag + " >> \"$PHONEBASE_ROOT/trace\"\nexit " + std::to_string(status) + "\n";
}

std::string romVersionXml(const std::string& device, const std::string& oem,
                          const std::vector<std::pair<std::string, std::string>>& modules) {
    std::string s = "<rom name=\"" + device + "\" OEM=\"" + oem + "\" version=\"1.0\">";
    for (const auto& m : modules)
        s += "<module name=\"" + m.first + "\" version=\"" + m.second + "\"/>";
    return s + "</rom>";
}

void romInstallBootProgram(const std::string& root) {
    std::string emulator = testEmulator();
    std::string tool = std::string(PHONEBASE_TEST_BIN_DIR) + "/phonebase";
    // The emulator stays unquoted so that the shell splits it into words, while PHONEBASE_ROOT and
    // $1 are expanded only when the script runs.
    std::string script = "#!/bin/sh\nexec " + emulator + (emulator.empty() ? "" : " ") + "'" + tool +
                         "' --root \"$PHONEBASE_ROOT\" expand \"$1\"\n";
    mkdir((root + "/mini-boot").c_str(), 0755);
    mkdir((root + "/mini-boot/bin").c_str(), 0755);
    std::string path = root + "/mini-boot/bin/idleBox.exx";
    peerWriteFile(path, script);
    chmod(path.c_str(), 0755);
}

int romRunResumeScript(const std::string& root, std::string* pOutput) {
    std::string text = peerReadFile(root + "/mini-boot/scripts/upgrade-resume.sh");
    const std::string program = "/mini-boot/bin/idleBox.exx";
    // Text that does not begin with the program's path, empty text included, gives -1 and leaves
    // pOutput untouched.
    if (text.compare(0, program.size(), program) != 0)
        return -1;
    // Only the program's phone path changes; the argument goes to the shell
    // exactly as written.
    std::string mapped = root + "/resume-run.sh";
    peerWriteFile(mapped, "'" + root + program + "'" + text.substr(program.size()) + "\n");
    std::string output;
    int rc = peerRun({"/bin/sh", mapped}, &output);
    unlink(mapped.c_str());
    if (pOutput)
        *pOutput = output;
    return rc;
}
