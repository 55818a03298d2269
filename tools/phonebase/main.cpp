// phonebase: the firmware engineer's door to the library on a workstation.
// This file only reads the global options and hands over to the command.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tool.h"

namespace {

// What was printed must have reached its file: a full disk or a closed
// pipe turns a success into a failure.
int finish(int status) {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        int nError = errno;
        fprintf(stderr, "phonebase: cannot write the output: %s\n", strerror(nError != 0 ? nError : EIO));
        return status == 0 ? 1 : status;
    }
    return status;
}

int globalUsage(const std::string& problem) {
    fprintf(stderr, "phonebase: %s\nusage: phonebase [--root DIR] [-v|-q] COMMAND [ARGS] (phonebase help lists them)\n",
            problem.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string root;
    bool bRootGiven = false;
    int nVerbosity = 0;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return globalUsage("--root needs a folder");
            root = argv[++i];
            bRootGiven = true;
        } else if (a.rfind("--root=", 0) == 0) {
            root = a.substr(7);
            if (root.empty())
                return globalUsage("--root needs a folder");
            bRootGiven = true;
        } else if (a == "-q" || a == "--quiet") {
            nVerbosity = -1;
        } else if (a == "-v" || a == "--verbose") {
            nVerbosity = nVerbosity < 0 ? 1 : nVerbosity + 1;
        } else if (a == "-vv") {
            nVerbosity = 2;
        } else if (a == "--version") {
            pbtool::printVersion(stdout);
            return finish(0);
        } else if (a == "--help" || a == "-h") {
            argv[i] = const_cast<char*>("help");
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            return globalUsage("unknown option " + a);
        } else {
            break;
        }
    }
    pbtool::setVerbosity(nVerbosity);
    pbtool::installTraceSink();
    std::vector<std::string> args(argv + i, argv + argc);
    int status = 0;
    if (pbtool::handleHelp(args, status))
        return finish(status);

    std::string error;
    if (!pbtool::resolveRoot(root, bRootGiven, args[0], error))
        return pbtool::fail(error);
    // The library and every program it starts find the root here.
    setenv("PHONEBASE_ROOT", root.c_str(), 1);

    pbtool::Context ctx;
    ctx.root = root;
    ctx.args.assign(args.begin() + 1, args.end());
    // The library reads some files whole (a certificate, say); memory that
    // runs out there ends the command in a line, not an abort.
    try {
        return finish(pbtool::dispatch(args[0], ctx));
    } catch (const std::bad_alloc&) {
        return finish(pbtool::fail("out of memory"));
    }
}
