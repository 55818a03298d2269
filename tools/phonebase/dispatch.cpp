// The command table, help and usage texts, and dispatch to a command or to
// one of its verbs.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <set>

#include "kivBase.h"
#include "phonebaseVersion.h"
#include "textMethod.h"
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
    fprintf(out, "usage: phonebase [--root DIR] [-v|-vv|-q] COMMAND [ARGS]\n"
                 "       phonebase --version | help [COMMAND]\n\n"
                 "The phone root is where the library's phone paths live: DIR of --root, else\n"
                 "$PHONEBASE_ROOT, else the per-user virtual phone, made on first use:\n"
                 "  %s\n"
                 "File arguments are workstation paths.\n"
                 "-v shows the library's checks and errors, -vv all its traces (PHONEBASE_TRACE=N\n"
                 "picks a level), -q nothing but failures and no progress.\n"
                 "Exit status: 0 done, 1 failed (one line on stderr), 2 wrong usage; fetch and\n"
                 "rom have more (phonebase help fetch, phonebase help rom). Commands:\n",
            defaultRoot().c_str());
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

const char* kHelpHelp =
    "usage: phonebase help [COMMAND]\n"
    "       phonebase COMMAND --help\n"
    "       phonebase help --man | --bash-completion\n\n"
    "Without COMMAND: every command and verb with its arguments. With one: its\n"
    "usage lines and what more there is to know. --man prints the manual page\n"
    "(phonebase.1) and --bash-completion the bash completion script, both made\n"
    "from the same command tables.\n";

// The placeholders of a usage text, as the completion treats them.
bool isFileWord(const std::string& w) {
    static const std::set<std::string> kFiles = {"FILE", "IN", "OUT", "PNG", "BDF", "IMAGE", "MANIFEST", "DIR",
                                                 "OUT.png", "FILE.png"};
    std::string t;
    for (char c : w)
        if (c != '[' && c != ']' && c != '.')
            t += c;
    return kFiles.count(w) != 0 || kFiles.count(t) != 0 || t.find("FILE") != std::string::npos;
}

// Options named in a usage text: "-f", "--wait", "--draw" of "[--draw X,Y,W,H]".
std::string optionsOf(const char* usage) {
    std::string out, word;
    std::string u = usage == nullptr ? "" : usage;
    for (size_t i = 0; i <= u.size(); ++i) {
        char c = i < u.size() ? u[i] : ' ';
        if (c == ' ' || c == '[' || c == ']' || c == '|' || c == '=') {
            if (word.size() > 1 && word[0] == '-' && word != "-" && out.find(" " + word + " ") == std::string::npos)
                out += " " + word + " ";
            word.clear();
        } else {
            word += c;
        }
    }
    std::string t;
    for (size_t i = 0; i < out.size(); ++i)
        if (!(out[i] == ' ' && (i + 1 == out.size() || out[i + 1] == ' ')))
            t += out[i];
    while (!t.empty() && t[0] == ' ')
        t.erase(0, 1);
    return t;
}

std::string withSpace(const std::string& s) { return s.empty() ? s : s + " "; }

bool takesFiles(const char* usage) {
    std::string u = usage == nullptr ? "" : usage, word;
    for (size_t i = 0; i <= u.size(); ++i) {
        char c = i < u.size() ? u[i] : ' ';
        if (c == ' ' || c == '|') {
            if (isFileWord(word))
                return true;
            word.clear();
        } else {
            word += c;
        }
    }
    return false;
}

void printBashCompletion(FILE* out) {
    fprintf(out, "# bash completion for phonebase, made by `phonebase help --bash-completion`\n"
                 "_phonebase() {\n"
                 "    local cur prev words cword i cmd= verb= n=0\n"
                 "    cur=${COMP_WORDS[COMP_CWORD]}\n"
                 "    prev=${COMP_WORDS[COMP_CWORD-1]}\n"
                 "    if [ \"$prev\" = --root ]; then COMPREPLY=($(compgen -d -- \"$cur\")); return; fi\n"
                 "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
                 "        case ${COMP_WORDS[i]} in\n"
                 "            --root) i=$((i + 1)); continue ;;\n"
                 "            -*) [ -z \"$cmd\" ] && continue ;;\n"
                 "        esac\n"
                 "        if [ -z \"$cmd\" ]; then cmd=${COMP_WORDS[i]}\n"
                 "        elif [ -z \"$verb\" ]; then verb=${COMP_WORDS[i]}; fi\n"
                 "    done\n"
                 "    if [ -z \"$cmd\" ]; then\n"
                 "        COMPREPLY=($(compgen -W \"--root -v -vv -q --version --help help");
    for (const auto& entry : commands())
        fprintf(out, " %s", entry.first.c_str());
    fprintf(out, "\" -- \"$cur\")); return\n"
                 "    fi\n"
                 "    local opts= files=\n"
                 "    case $cmd in\n"
                 "        help) opts=\"--man --bash-completion");
    for (const auto& entry : commands())
        fprintf(out, " %s", entry.first.c_str());
    fprintf(out, "\" ;;\n");
    for (const auto& entry : commands()) {
        const Command& c = entry.second;
        if (c.subcommands == nullptr) {
            fprintf(out, "        %s) opts=\"%s--help\"%s ;;\n", c.name, withSpace(optionsOf(c.usage)).c_str(),
                    takesFiles(c.usage) ? "; files=1" : "");
            continue;
        }
        fprintf(out, "        %s)\n            if [ -z \"$verb\" ]; then opts=\"", c.name);
        for (const Subcommand* p = c.subcommands; p->name != nullptr; ++p)
            fprintf(out, "%s%s", p == c.subcommands ? "" : " ", p->name);
        fprintf(out, " --help\"\n            else case $verb in\n");
        for (const Subcommand* p = c.subcommands; p->name != nullptr; ++p)
            fprintf(out, "                %s) opts=\"%s--help\"%s ;;\n", p->name, withSpace(optionsOf(p->usage)).c_str(),
                    takesFiles(p->usage) ? "; files=1" : "");
        fprintf(out, "            esac; fi ;;\n");
    }
    fprintf(out, "    esac\n"
                 "    if [[ $cur == -* || -z $files ]]; then\n"
                 "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
                 "    else\n"
                 "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
                 "    fi\n"
                 "}\n"
                 "complete -o filenames -F _phonebase phonebase\n");
}

// roff with its special characters escaped.
std::string roff(const std::string& text) {
    std::string out;
    bool bLineStart = true;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else if (bLineStart && (c == '.' || c == '\''))
            out += std::string("\\&") + c;
        else
            out += c;
        bLineStart = c == '\n';
    }
    return out;
}

void printMan(FILE* out) {
    fprintf(out, ".TH PHONEBASE 1 \"\" \"phonebase %s\" \"User Commands\"\n"
                 ".SH NAME\nphonebase \\- the phone base library on a workstation: virtual phones, files, "
                 "downloads, firmware images\n"
                 ".SH SYNOPSIS\n.B phonebase\n[\\fB\\-\\-root\\fR \\fIDIR\\fR] [\\fB\\-v\\fR|\\fB\\-vv\\fR|"
                 "\\fB\\-q\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n.br\n"
                 ".B phonebase\n\\fB\\-\\-version\\fR | \\fBhelp\\fR [\\fICOMMAND\\fR]\n"
                 ".SH DESCRIPTION\n",
            _szVersion_VER_QM_LIB);
    fprintf(out, "%s", roff("Runs the phone's base library against a phone root: a folder that stands for the\n"
                            "phone's file system. File arguments are workstation paths; texts run through the\n"
                            "interpreter use phone paths, which live under the root.\n")
                           .c_str());
    fprintf(out, ".SH OPTIONS\n");
    const char* options[][2] = {
        {"--root DIR", "the phone root; else $PHONEBASE_ROOT; else the per-user virtual phone, made on first use"},
        {"-v", "show the library's checks, warnings and errors on stderr"},
        {"-vv", "show all of the library's traces"},
        {"-q", "failures only: no traces, no progress"},
        {"--version", "the tool's, library's and runtime's versions and the build"},
        {"--help", "the list of commands"},
    };
    for (auto& o : options)
        fprintf(out, ".TP\n.B %s\n%s\n", roff(o[0]).c_str(), roff(o[1]).c_str());
    fprintf(out, ".SH COMMANDS\n");
    for (const auto& entry : commands()) {
        const Command& c = entry.second;
        if (c.subcommands == nullptr) {
            fprintf(out, ".TP\n.B %s\n%s\n", roff(joined(c.name, c.usage)).c_str(), roff(c.summary).c_str());
        } else {
            for (const Subcommand* p = c.subcommands; p->name != nullptr; ++p)
                fprintf(out, ".TP\n.B %s\n%s\n", roff(std::string(c.name) + " " + joined(p->name, p->usage)).c_str(),
                        roff(p->summary).c_str());
        }
        if (c.details != nullptr)
            fprintf(out, ".IP\n.nf\n%s.fi\n", roff(c.details).c_str());
    }
    fprintf(out, ".SH ENVIRONMENT\n.TP\n.B PHONEBASE_ROOT\nthe phone root when \\fB\\-\\-root\\fR is not given\n"
                 ".TP\n.B PHONEBASE_TRACE\nthe level of the library's traces shown (0 none, 2 errors, 9 all)\n"
                 ".SH EXIT STATUS\n0 done, 1 failed, 2 wrong usage; \\fBfetch\\fR and \\fBrom\\fR "
                 "name more in their sections.\n");
}

std::string soFile(const void* symbol) {
    Dl_info info;
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr)
        return "?";
    char szReal[PATH_MAX];
    return realpath(info.dli_fname, szReal) != nullptr ? szReal : info.dli_fname;
}

void printCommandHelp(FILE* out, const Command& command) {
    printUsage(out, command);
    fprintf(out, "\n%s\n", command.summary);
    if (command.details != nullptr)
        fprintf(out, "\n%s", command.details);
}

// --json among the arguments of a command that offers it.
void takeJson(Context& ctx) {
    for (auto it = ctx.args.begin(); it != ctx.args.end();) {
        if (*it == "--json") {
            ctx.bJson = true;
            it = ctx.args.erase(it);
        } else {
            ++it;
        }
    }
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
        if (args.size() > 2) {
            fprintf(stderr, "usage: phonebase help [COMMAND]\n");
            status = 2;
            return true;
        }
        if (isHelpWord(args[1])) {
            fputs(kHelpHelp, stdout);
            status = 0;
            return true;
        }
        if (args[1] == "--man" || args[1] == "--bash-completion") {
            (args[1] == "--man" ? printMan : printBashCompletion)(stdout);
            status = 0;
            return true;
        }
        command = findCommand(args[1]);
        if (command == nullptr) {
            fprintf(stderr, "phonebase: no command '%s' (phonebase help lists them)\n", args[1].c_str());
            status = 2;
            return true;
        }
    } else if (command == nullptr) {
        fprintf(stderr, "phonebase: unknown command '%s' (phonebase help lists them)\n", args[0].c_str());
        status = 2;
        return true;
    } else {
        // COMMAND --help, or COMMAND VERB --help
        bool bAsked = (args.size() == 2 && isHelpWord(args[1])) ||
                      (args.size() == 3 && args[2] != "help" && isHelpWord(args[2]) &&
                       findSubcommand(*command, args[1]) != nullptr);
        if (!bAsked)
            return false;
    }
    printCommandHelp(stdout, *command);
    status = 0;
    return true;
}

void printVersion(FILE* out) {
    std::string sRuntime = soFile(reinterpret_cast<const void*>(&kivSetTraceSink));
    size_t nSo = sRuntime.rfind(".so.");
    std::string sRuntimeVersion = nSo == std::string::npos ? "?" : sRuntime.substr(nSo + 4);
    fprintf(out, "phonebase %s\nlibrary %s (%s)\nruntime %s (%s)\nbuild %s, %s, %s\n", _szVersion_VER_QM_LIB,
            _szVersion_VER_QM_LIB, soFile(reinterpret_cast<const void*>(&call_text_method)).c_str(), sRuntimeVersion.c_str(),
            sRuntime.c_str(), PHONEBASE_BUILD_TYPE,
#if defined(__arm__)
            "arm",
#elif defined(__x86_64__)
            "x86_64",
#else
            "other",
#endif
            "compiler " __VERSION__);
}

int dispatch(const std::string& name, Context& ctx) {
    const Command* command = findCommand(name);
    if (command == nullptr) {
        fprintf(stderr, "phonebase: unknown command '%s' (phonebase help lists them)\n", name.c_str());
        return 2;
    }
    ctx.command = command;
    if (command->subcommands == nullptr) {
        if (command->bJson)
            takeJson(ctx);
        return command->run(ctx);
    }
    const Subcommand* verb = ctx.args.empty() ? nullptr : findSubcommand(*command, ctx.args[0]);
    if (verb == nullptr)
        return usageError(ctx);
    ctx.subcommand = verb;
    ctx.args.erase(ctx.args.begin());
    if (verb->bJson)
        takeJson(ctx);
    int n = static_cast<int>(ctx.args.size());
    if (n < verb->minArgs || (verb->maxArgs >= 0 && n > verb->maxArgs))
        return usageError(ctx);
    return verb->run(ctx);
}

} // namespace pbtool
