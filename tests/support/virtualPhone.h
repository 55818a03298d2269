// A virtual phone in a test's root: the marker that makes the runtime load
// the virtual drivers, their device nodes, and the requests they recorded.
#pragma once

#include <string>
#include <vector>

#include "phoneRoot.h"

// Marks the root as a virtual phone and makes its device nodes (screen size
// from the settings, or width x height when given).
void makeVirtualPhone(const PhoneRoot& root, int width = 0, int height = 0);

// One line of the drivers' request log.
struct DeviceRequest {
    int pid = 0;
    std::string device;   // phone path of the node
    unsigned request = 0; // request number
    std::string name;     // the driver's name for it
    std::string argument; // as the driver read it
    std::string answer;   // what it answered, when it did
};

std::vector<DeviceRequest> deviceRequests(const PhoneRoot& root);
void clearDeviceRequests(const PhoneRoot& root);
