// phonebase: the firmware engineer's door to the library on a workstation.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tool.h"

namespace fs = std::filesystem;

namespace pbtool {

static std::map<std::string, Command>& commands() {
    static std::map<std::string, Command> m;
    return m;
}

bool registerCommand(const Command& command) {
    commands()[command.name] = command;
    return true;
}

int fail(const std::string& message) {
    fprintf(stderr, "phonebase: %s\n", message.c_str());
    return 1;
}

std::string libraryPath(const std::string& hostPath) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
        return hostPath;
    fs::path rel = fs::absolute(hostPath, ec).lexically_normal().lexically_relative(cwd);
    if (ec || rel.empty())
        return hostPath;
    return rel.string();
}

bool readHostFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

Progress::Progress(const std::string& label) : m_label(label), m_terminal(isatty(STDERR_FILENO) != 0) {}

Progress::~Progress() { finish(); }

void Progress::update(long long done, long long total) {
    if (total < 1) {
        if (m_terminal)
            fprintf(stderr, "\r%s: %lld bytes", m_label.c_str(), done);
        return;
    }
    int percent = static_cast<int>(std::min<long long>(100, done * 100 / total));
    if (percent == m_lastPercent)
        return;
    m_lastPercent = percent;
    if (m_terminal) {
        int filled = percent * 30 / 100;
        fprintf(stderr, "\r%s [%-30s] %3d%%", m_label.c_str(), std::string(static_cast<size_t>(filled), '#').c_str(), percent);
    } else if (percent % 10 == 0) {
        fprintf(stderr, "%s: %d%%\n", m_label.c_str(), percent);
    }
}

void Progress::finish() {
    if (m_finished)
        return;
    m_finished = true;
    if (m_terminal && m_lastPercent >= 0)
        fprintf(stderr, "\n");
}

} // namespace pbtool

using namespace pbtool;

static std::string defaultRoot() {
    if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/phonebase/phone";
    if (const char* home = getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/phonebase/phone";
    return "/tmp/phonebase-" + std::to_string(getuid()) + "/phone";
}

static void usage(FILE* out) {
    fprintf(out, "usage: phonebase [--root DIR] COMMAND [ARGS]\n\n"
                 "The phone root (default: a per-user virtual phone, made on first use) is where\n"
                 "the library's phone paths live. Commands:\n");
    for (const auto& [name, c] : commands())
        fprintf(out, "  %-10s %-28s %s\n", name.c_str(), c.usage, c.summary);
}

int main(int argc, char** argv) {
    std::string root;
    bool rootGiven = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root") {
            if (i + 1 >= argc)
                return fail("--root needs a folder");
            root = argv[++i];
            rootGiven = true;
        } else if (a.rfind("--root=", 0) == 0) {
            root = a.substr(7);
            rootGiven = true;
        } else if (a == "-h" || a == "--help" || a == "help") {
            usage(stdout);
            return 0;
        } else {
            break;
        }
    }
    if (i >= argc) {
        usage(stderr);
        return 2;
    }
    std::string name = argv[i++];
    auto it = commands().find(name);
    if (it == commands().end())
        return fail("unknown command '" + name + "' (phonebase --help lists them)");

    if (!rootGiven)
        root = defaultRoot();
    std::error_code ec;
    fs::path absolute = fs::absolute(root, ec);
    if (!ec)
        root = absolute.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!rootGiven && !isVirtualPhone(root)) {
        std::string error;
        if (!initVirtualPhone(root, error))
            return fail(error);
    } else if (!fs::is_directory(root) && name != "init") {
        return fail("no phone root at " + root + " (run: phonebase --root " + root + " init)");
    }
    // The library and every program it starts find the root here.
    setenv("PHONEBASE_ROOT", root.c_str(), 1);

    Context ctx;
    ctx.root = root;
    ctx.args.assign(argv + i, argv + argc);
    return it->second.run(ctx);
}
