// Core commands: make a virtual phone, expand texts, list the methods.
#include <cstdio>
#include <string>
#include <vector>

#include "kivFile.h"
#include "textMethod.h"
#include "tool.h"

namespace {

int cmdInit(pbtool::Context& ctx) {
    bool bForce = ctx.args.size() == 1 && ctx.args[0] == "--force";
    if (!ctx.args.empty() && !bForce)
        return pbtool::usageError(ctx);
    // A user's folder is never filled with a phone's tree, nor swept, by a
    // mistyped --root.
    std::string foreign;
    if (!bForce && !pbtool::mayBecomePhone(ctx.root, foreign))
        return pbtool::fail(ctx.root + " is not a virtual phone and holds other files (" + foreign +
                            "); run init --force to make it one");
    std::string error;
    if (!pbtool::initVirtualPhone(ctx.root, error))
        return pbtool::fail(error);
    // What the phone's writers killed mid-write left behind goes too; only
    // in the phone's own folders, never among other files of the root.
    int nStale = 0;
    for (const std::string& folder : pbtool::phoneFolders())
        nStale += kivRemoveStaleTemporaries(folder.c_str());
    if (nStale)
        printf("removed %d stale temporary file%s\n", nStale, nStale == 1 ? "" : "s");
    printf("virtual phone ready at %s\n", ctx.root.c_str());
    return 0;
}

int cmdExpand(pbtool::Context& ctx) {
    std::string text;
    if (ctx.args.size() == 2 && ctx.args[0] == "-f") {
        std::string error;
        if (!pbtool::readHostFile(ctx.args[1], text, &error))
            return pbtool::fail(error);
    } else if (ctx.args.size() == 1 && ctx.args[0] != "-f") {
        text = ctx.args[0];
    } else {
        return pbtool::usageError(ctx);
    }
    // A call given the wrong number of arguments expands to nothing: the
    // text is still printed, and the failure said in words.
    std::vector<std::string> argumentErrors;
    pbtool::collectArgumentChecks(&argumentErrors);
    chStringA result = call_text_method(text.c_str());
    pbtool::collectArgumentChecks(nullptr);
    fwrite(static_cast<const char*>(result), 1, static_cast<size_t>(result.GetLength()), stdout);
    if (result.GetLength() > 0 && result[result.GetLength() - 1] != '\n')
        fputc('\n', stdout);
    if (fflush(stdout) != 0)
        return pbtool::fail("cannot write the output");
    for (const std::string& e : argumentErrors)
        pbtool::fail(e);
    return argumentErrors.empty() ? 0 : 1;
}

int cmdMethods(pbtool::Context& ctx) {
    if (!ctx.args.empty())
        return pbtool::usageError(ctx);
    chStringA list = dump_all_text_method();
    fwrite(static_cast<const char*>(list), 1, static_cast<size_t>(list.GetLength()), stdout);
    return 0; // main checks that the list reached stdout
}

} // namespace

PBTOOL_COMMAND(s_init, "init", "[--force]", "create or refresh a virtual phone (--force: in a folder that holds other files)", cmdInit);
PBTOOL_COMMAND(s_expand, "expand", "TEXT | -f FILE", "expand the text-method calls of a text", cmdExpand);
const char* const kMethodsHelp =
    "Each line is a method's number, name and parameters. In a call the kinds are:\n"
    "  LPCSTR        a text: as it stands, or in double quotes when it holds a comma\n"
    "                or a parenthesis; a path in it is a phone path, under the root\n"
    "  int UINT      a number (decimal, or hex after 0x)\n"
    "  BOOL          0 or 1\n"
    "  ACHAR         one character, by its code: netGetMACText(58) gives the MAC\n"
    "                as 02:00:00:00:00:01, netGetMACText(45) with '-', and\n"
    "                netGetMACText(0) without separators\n"
    "  WPARAM LPARAM message parameters, numbers\n"
    "  ...           any number of further texts of the same kind\n"
    "Run one with: phonebase expand 'NAME(ARGS)'. A call with the wrong number of\n"
    "arguments expands to nothing.\n";

PBTOOL_COMMAND(s_methods, "methods", "", "list the text methods", cmdMethods, nullptr, kMethodsHelp);
