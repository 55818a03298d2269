// The virtual phone's devices: their nodes at init, key presses, the
// recorded requests.
#include <cstdio>
#include <string>

#include "kivVirtualPhone.h"
#include "tool.h"

namespace pbtool {

bool initDevices(const std::string& root, std::string& error) {
    char szError[512];
    if (!kivVirtualSetupDevices(root.c_str(), 0, 0, szError, sizeof(szError))) {
        error = szError;
        return false;
    }
    return true;
}

} // namespace pbtool
