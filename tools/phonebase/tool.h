// The phonebase tool: subcommands register themselves here, one file per
// area, so each area adds its commands without touching the others.
//
// The dispatcher owns every usage text: `phonebase help [COMMAND]`,
// `phonebase COMMAND --help`, and the line printed when a command is given
// the wrong arguments all come from the registered tables, nowhere else.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace pbtool {

struct Command;
struct Subcommand;

struct Context {
    std::string root;              // host folder of the phone root in use
    bool bJson = false;            // --json given to a command that offers it
    std::vector<std::string> args; // the (sub)command's own arguments
    const Command* command = nullptr;       // what runs, for usageError
    const Subcommand* subcommand = nullptr; // set when it is a subcommand
};

typedef int (*CommandFn)(Context& ctx);

// One verb of a command with several ("contacts list FILE"). The
// dispatcher checks the argument count before run is called.
struct Subcommand {
    const char* name;
    const char* usage;   // its arguments, for the help text
    const char* summary; // one line
    CommandFn run;       // ctx.args: the arguments after the verb
    int minArgs;
    int maxArgs;         // -1: no upper bound
    bool bJson = false;  // takes --json anywhere (not counted): ctx.bJson
};

struct Command {
    const char* name;
    const char* usage;   // arguments, for the help text
    const char* summary; // one line
    CommandFn run;       // unused when the command has subcommands
    // Verbs, ended by an entry whose name is null; null for a plain command.
    const Subcommand* subcommands = nullptr;
    const char* details = nullptr; // more text for `phonebase help NAME`
    bool bJson = false;            // a plain command that takes --json
};

// A JSON string literal of text: UTF-8 kept, control characters escaped,
// bytes that are not UTF-8 as U+FFFD.
std::string jsonText(const std::string& text);

// The tool's, library's and runtime's versions and the build, for --version.
void printVersion(FILE* out);
// The per-user virtual phone's folder.
std::string defaultRoot();

// Registers a command; call from a static initialiser.
bool registerCommand(const Command& command);

// Runs the named command with ctx.root set and ctx.args holding what
// followed the name: help, subcommand lookup and argument checks included.
int dispatch(const std::string& name, Context& ctx);
// Answers what needs no phone root: help, and an unknown command. True
// (with the exit status set) when nothing is left to run.
bool handleHelp(const std::vector<std::string>& args, int& status);

// Prints "phonebase: <message>" on stderr and returns 1, for `return fail(...)`.
int fail(const std::string& message);
// Prints the usage of the command in ctx on stderr and returns 2.
int usageError(const Context& ctx);

// A workstation path as the library should be given it. The library maps
// absolute paths into the phone root and leaves relative ones alone, so a
// workstation path reaches it relative to the current folder.
std::string libraryPath(const std::string& hostPath);
// Reads a workstation file whole; false when it cannot be read, with the
// reason in *pError ("cannot read PATH: REASON") when given.
bool readHostFile(const std::string& path, std::string& out, std::string* pError = nullptr);
// Why a workstation file cannot be read, as "cannot read PATH: REASON" (a
// folder, a missing file, a folder on the way the user may not enter);
// "" when it is a regular file the user may read. Never throws.
std::string unreadableFile(const std::string& path);
// A file's text for a terminal line: control bytes (an escape, a tab or a
// line feed that would shift the columns) shown as '?'.
std::string shownText(const char* lpszText);
// Whether a path exists, without throwing on a folder the user cannot search.
bool pathExists(const std::string& path);
// "cannot write OUT: it is the input IN" when OUT names the file IN is
// (itself, or through a link), so writing it would destroy the input; "".
std::string outputIsInput(const std::string& in, const std::string& out);

// How much the user asked to see: -1 with -q (failures only), 0 by default
// (the library's traces stay silent unless PHONEBASE_TRACE asks for them),
// 1 with -v (the library's checks, warnings and errors), 2 with -vv (all).
int verbosity();
void setVerbosity(int level);
// Sends the library's traces to stderr at the level asked, clear of a
// progress bar on the terminal.
void installTraceSink();
// The progress line on the terminal: drawBar redraws it in place, endBar
// ends it with a newline. A trace printed meanwhile clears the line first
// and the bar is drawn again below it.
void drawBar(const std::string& line);
void endBar();
// While set, the interpreter's argument-count checks ("objParams.GetSize()
// == 3") are collected here in words instead of shown as traces.
void collectArgumentChecks(std::vector<std::string>* pInto);
// Whether a bar may be drawn: stderr is a terminal and -q was not given.
bool barWanted();

// The form of a contacts or call-history file. The extension decides
// (.xml, .bin, .vcf, any case); a file to read whose extension names no form
// is told by its first bytes instead.
enum fileForm { FORM_UNKNOWN, FORM_XML, FORM_BIN, FORM_VCF };
fileForm formOf(const std::string& hostPath, bool bReading);

// Creates or refreshes a virtual phone at root; false with a message on failure.
bool initVirtualPhone(const std::string& root, std::string& error);
// Makes the virtual devices' nodes and the resources the device code reads
// (cmd_devices.cpp); part of initVirtualPhone.
bool initDevices(const std::string& root, std::string& error);
// Writes a file of the root whole (temporary beside it, fsync, rename), so
// a failure leaves the old file or none; false with a message.
bool replaceRootFile(const std::string& path, const std::string& bytes, unsigned mode, std::string& error);
// Whether the folder holds a virtual phone.
bool isVirtualPhone(const std::string& root);
// Whether init may make the folder a phone without --force: it is missing,
// holds the marker, or holds nothing but a phone's own folders; foreign
// gets the first entry that is none of them.
bool mayBecomePhone(const std::string& root, std::string& foreign);
// The phone paths of a phone tree's top folders (where its files live).
std::vector<std::string> phoneFolders();
// The phone root a command runs in: DIR of --root (given), else
// PHONEBASE_ROOT, else the per-user virtual phone, made on first use. False
// with a message when there is none to use (init may make one).
bool resolveRoot(std::string& root, bool bGiven, const std::string& command, std::string& error);

// Progress on a terminal as a bar, otherwise as plain lines (none with -q).
class Progress {
public:
    explicit Progress(const std::string& label);
    ~Progress();
    void update(long long done, long long total); // total < 1: unknown
    void finish();

private:
    std::string m_label;
    bool m_terminal;
    bool m_quiet;
    int m_lastPercent = -1;
    bool m_finished = false;
};

// Fills a subcommand table's end for the dispatcher.
#define PBTOOL_SUBCOMMANDS_END {nullptr, nullptr, nullptr, nullptr, 0, 0, false}

} // namespace pbtool

#define PBTOOL_COMMAND(var, ...) static const bool var = ::pbtool::registerCommand(::pbtool::Command{__VA_ARGS__})
