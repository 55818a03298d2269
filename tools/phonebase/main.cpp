// phonebase: the firmware engineer's door to the library on a workstation.
// This file only reads the global options and hands over to the command.
#include <cstdlib>
#include <string>
#include <vector>

#include "tool.h"

int main(int argc, char** argv) {
    std::string root;
    bool bRootGiven = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root") {
            if (i + 1 >= argc)
                return pbtool::fail("--root needs a folder");
            root = argv[++i];
            bRootGiven = true;
        } else if (a.rfind("--root=", 0) == 0) {
            root = a.substr(7);
            bRootGiven = true;
        } else {
            break;
        }
    }
    std::vector<std::string> args(argv + i, argv + argc);
    int status = 0;
    if (pbtool::handleHelp(args, status))
        return status;

    std::string error;
    if (!pbtool::resolveRoot(root, bRootGiven, args[0], error))
        return pbtool::fail(error);
    // The library and every program it starts find the root here.
    setenv("PHONEBASE_ROOT", root.c_str(), 1);

    pbtool::Context ctx;
    ctx.root = root;
    ctx.args.assign(args.begin() + 1, args.end());
    return pbtool::dispatch(args[0], ctx);
}
