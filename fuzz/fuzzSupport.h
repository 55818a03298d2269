// Set-up shared by the fuzz targets that read files: a private phone root
// for the run (so the named mutex and the files stay out of the way), a
// quiet trace sink, and the input written to a phone path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "kivBase.h"
#include "kivShare.h"

namespace fuzzSupport {

inline void quiet(void*, const kivTraceRecord&) {}

inline std::string& rootStore() {
    static std::string s_root;
    return s_root;
}

// Removes the root folder and its system-wide block once this process has
// gone, however it went: an abort, a sanitizer's report and a SIGKILL end
// the process without atexit, so a shell waits for the end of a pipe that
// only this process holds (close-on-exec: children of a target never keep
// it open).
inline void removeWhenGone(const std::string& root, const std::string& block) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        abort();
    pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        dup2(pipeFds[0], 0);
        close(pipeFds[1]);
        setsid(); // a Ctrl-C of the run's terminal must not stop the removal
        execl("/bin/sh", "sh", "-c", "cat >/dev/null; rm -rf -- \"$1\"; [ -z \"$2\" ] || rm -f -- \"/dev/shm$2\"", "sh",
              root.c_str(), block.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[0]);
    // The write end stays open until this process ends.
}

// The run's phone root, made on the first call as /tmp/<name>.XXXXXX;
// `prepare` (may be null) fills it before PHONEBASE_ROOT points at it. The
// root's system-wide block and folder go with the process.
inline const std::string& phoneRoot(const char* name, void (*prepare)(const std::string& root) = nullptr) {
    static const bool s_bMade = [&] {
        std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            abort();
        rootStore() = tmpl;
        if (prepare)
            prepare(tmpl);
        setenv("PHONEBASE_ROOT", tmpl.c_str(), 1);
        kivSetTraceSink(quiet, nullptr);
        char block[128];
        removeWhenGone(tmpl, kivShareBlockName(block, sizeof block) ? block : "");
        atexit([] {
            kivShareRemoveBlock();
            std::error_code ec;
            std::filesystem::remove_all(rootStore(), ec);
        });
        return true;
    }();
    (void)s_bMade;
    return rootStore();
}

// Host path of a phone path under the run's root (made by phoneRoot).
inline std::string hostPath(const std::string& phonePath) { return rootStore() + phonePath; }

// Writes the input at a phone path; a failed write is a broken harness.
inline void writeInput(const std::string& phonePath, const uint8_t* data, size_t size) {
    FILE* f = fopen(hostPath(phonePath).c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size)
        abort();
    if (fclose(f) != 0)
        abort();
}

// The input as a first line (up to its LF) and the rest after it.
inline void splitFirstLine(const uint8_t* data, size_t size, std::string& head, std::string& rest) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nLine = input.find('\n');
    head = nLine == std::string::npos ? input : input.substr(0, nLine);
    rest = nLine == std::string::npos ? "" : input.substr(nLine + 1);
}

} // namespace fuzzSupport
