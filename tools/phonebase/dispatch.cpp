// The command table, help and usage texts, and dispatch to a command or to
// one of its verbs.
#include <cstdio>
#include <map>

#include "tool.h"

namespace pbtool {

namespace {

// The map lives inside the function so that it is built on first use. registerCommand runs from
// static initialisers of other source files, whose order C++ does not fix, and a namespace-scope
// map might not exist yet when the first command arrives. Being sorted by name, it also sets the
// order of the help overview.
std::map<std::string, Command>& commands() {
    static std::map<std::string, Command> s_commands;
    return s_commands;
}

const Command* findCommand(const std::string& name) {
    auto it = commands().find(name);
    return it == commands().end() ? nullptr : &it->second;
}

const Subcommand* findSubcommand(const Command& command, const std::string& name) {
    // A null table simply has no match, so a plain command can be passed here too.
    for (const Subcommand* p = command.subcommands; p != nullptr && p->name != nullptr; ++p)
        if (name == p->name)
            return p;
    return nullptr;
}

bool isHelpWord(const std::string& s) { return s == "help" || s == "--help" || s == "-h"; }

std::string joined(const char* a, const char* b) {
    std::string s = a;
    if (b != nullptr && b[0] != '\0')
        s += std::string(" ") + b;
    return s;
}

// "usage: phonebase NAME ..." lines of a command, one per verb.
void printUsage(FILE* out, const Command& command) {
    if (command.subcommands == nullptr) {
        fprintf(out, "usage: phonebase %s\n", joined(command.name, command.usage).c_str());
        return;
    }
    // Only the first line carries the word; later ones print an empty lead padded to the same six
    // columns, so the verbs line up.
    const char* lead = "usage:";
    for (const Subcommand* p = command.subcommands; p->name != nullptr; ++p) {
        fprintf(out, "%-6s phonebase %s %s\n", lead, command.name, joined(p->name, p->usage).c_str());
        lead = "";
    }
}

// One line of the overview; a long usage puts its summary on the next line.
void printEntry(FILE* out, const std::string& usage, const char* summary) {
    const int kColumn = 40;
    // A usage of exactly 40 characters still fits on one line. In the long form the empty string
    // is padded to 40, which puts the summary in the same column as everywhere else.
    if (static_cast<int>(usage.size()) > kColumn)
        fprintf(out, "  %s\n  %-*s %s\n", usage.c_str(), kColumn, "", summary);
    else
        fprintf(out, "  %-*s %s\n", kColumn, usage.c_str(), summary);
}

void printOverview(FILE* out) {
    fprintf(out, "usage: phonebase [--root DIR] COMMAND [ARGS]\n\n"
                 "The phone root (default: a per-user virtual phone, made on first use) is where\n"
                 "the library's phone paths live; file arguments are workstation paths. Commands:\n");
    for (const auto& entry : commands()) {
        const Command& c = entry.second;
        if (c.subcommands == nullptr) {
            printEntry(out, joined(c.name, c.usage), c.summary);
            continue;
        }
        for (const Subcommand* p = c.subcommands; p->name != nullptr; ++p)
            printEntry(out, std::string(c.name) + " " + joined(p->name, p->usage), p->summary);
    }
    fprintf(out, "\nphonebase help COMMAND tells more about one command.\n");
}

void printCommandHelp(FILE* out, const Command& command) {
    printUsage(out, command);
    fprintf(out, "\n%s\n", command.summary);
    if (command.details != nullptr)
        fprintf(out, "\n%s", command.details);
}

} // namespace

bool registerCommand(const Command& command) {
    // Registering a name twice keeps the later entry. The struct is copied but the strings and
    // verb table it points to are not, so they must outlive the table.
    commands()[command.name] = command;
    return true;
}

int usageError(const Context& ctx) {
    // Without a command there is no usage to print, only the status.
    if (ctx.command == nullptr)
        return 2;
    if (ctx.subcommand != nullptr)
        fprintf(stderr, "usage: phonebase %s %s\n", ctx.command->name,
                joined(ctx.subcommand->name, ctx.subcommand->usage).c_str());
    else
        printUsage(stderr, *ctx.command);
    return 2;
}

// False comes back only when args[0] names a registered command and no help was asked for, so a
// caller that gets false may use args[0].
bool handleHelp(const std::vector<std::string>& args, int& status) {
    if (args.empty()) {
        printOverview(stderr);
        status = 2;
        return true;
    }
    const Command* command = findCommand(args[0]);
    if (isHelpWord(args[0])) {
        if (args.size() == 1) {
            printOverview(stdout);
            status = 0;
            return true;
        }
        command = findCommand(args[1]);
        if (command == nullptr) {
            status = fail("no command '" + args[1] + "' (phonebase help lists them)");
            return true;
        }
        // An unknown command name is reported before surplus arguments are, so it gives status 1
        // rather than 2.
        if (args.size() > 2) {
            fprintf(stderr, "usage: phonebase help [COMMAND]\n");
            status = 2;
            return true;
        }
    } else if (command == nullptr) {
        status = fail("unknown command '" + args[0] + "' (phonebase help lists them)");
        return true;
    } else {
        // COMMAND --help, or COMMAND VERB --help
        bool bAsked = (args.size() == 2 && isHelpWord(args[1])) ||
                      (args.size() == 3 && args[2] != "help" && isHelpWord(args[2]) &&
                       findSubcommand(*command, args[1]) != nullptr);
        // As a third word only --help and -h count: a bare "help" after a verb is passed on as
        // that verb's argument. The word before must be a real verb, so a plain command receives
        // its second argument untouched.
        if (!bAsked)
            return false;
    }
    printCommandHelp(stdout, *command);
    status = 0;
    return true;
}

int dispatch(const std::string& name, Context& ctx) {
    const Command* command = findCommand(name);
    if (command == nullptr)
        return fail("unknown command '" + name + "' (phonebase help lists them)");
    // Set before the checks below because usageError picks its text from ctx. While subcommand is
    // still null, a missing or unknown verb lists all the verbs.
    ctx.command = command;
    if (command->subcommands == nullptr)
        return command->run(ctx);
    const Subcommand* verb = ctx.args.empty() ? nullptr : findSubcommand(*command, ctx.args[0]);
    if (verb == nullptr)
        return usageError(ctx);
    // From here on a wrong argument count prints this verb's line alone.
    ctx.subcommand = verb;
    // The verb is dropped before counting, so "contacts list a.xml" leaves one argument for the
    // limits and for run.
    ctx.args.erase(ctx.args.begin());
    int n = static_cast<int>(ctx.args.size());
    if (n < verb->minArgs || (verb->maxArgs >= 0 && n > verb->maxArgs))
        return usageError(ctx);
    return verb->run(ctx);
}

} // namespace pbtool
