// The phonebase tool: subcommands register themselves here, one file per
// area, so each area adds its commands without touching the others.
#pragma once

#include <string>
#include <vector>

namespace pbtool {

struct Context {
    std::string root;              // host folder of the phone root in use
    std::vector<std::string> args; // the subcommand's own arguments
};

typedef int (*CommandFn)(Context& ctx);

struct Command {
    const char* name;
    const char* usage;   // arguments, for the help text
    const char* summary; // one line
    CommandFn run;
};

// Registers a command; call from a static initialiser.
bool registerCommand(const Command& command);

// Prints "phonebase: <message>" on stderr and returns 1, for `return fail(...)`.
int fail(const std::string& message);
// A workstation path as the library should be given it. The library maps
// absolute paths into the phone root and leaves relative ones alone, so a
// workstation path reaches it relative to the current folder.
std::string libraryPath(const std::string& hostPath);
// Reads a workstation file whole; false when it cannot be read.
bool readHostFile(const std::string& path, std::string& out);

// Creates or refreshes a virtual phone at root; false with a message on failure.
bool initVirtualPhone(const std::string& root, std::string& error);
// Makes the virtual devices' nodes and the resources the device code reads
// (cmd_devices.cpp); part of initVirtualPhone.
bool initDevices(const std::string& root, std::string& error);
// Whether the folder holds a virtual phone.
bool isVirtualPhone(const std::string& root);

// Progress on a terminal as a bar, otherwise as plain lines.
class Progress {
public:
    explicit Progress(const std::string& label);
    ~Progress();
    void update(long long done, long long total); // total < 1: unknown
    void finish();

private:
    std::string m_label;
    bool m_terminal;
    int m_lastPercent = -1;
    bool m_finished = false;
};

} // namespace pbtool

#define PBTOOL_COMMAND(var, ...) static const bool var = ::pbtool::registerCommand(::pbtool::Command{__VA_ARGS__})
