/*
 * Sets up a virtual phone's marker and device nodes inside a test root, then reads the
 * tab-separated request log kept there into structs or empties it between steps. A missing log
 * reads as an empty list.
 */
#include "virtualPhone.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "kivDevice.h"
#include "kivVirtualPhone.h"

void makeVirtualPhone(const PhoneRoot& root, int width, int height) {
    root.write(KIV_VIRTUAL_PHONE_MARKER, "phonebase virtual phone\n");
    char error[512];
    if (!kivVirtualSetupDevices(root.root.c_str(), width, height, error, sizeof(error)))
        throw std::runtime_error(error);
}

std::vector<DeviceRequest> deviceRequests(const PhoneRoot& root) {
    std::vector<DeviceRequest> list;
    std::istringstream in(root.read(KIV_VDEV_REQUEST_LOG));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t'))
            fields.push_back(field);
        // Five fields are required and shorter lines are skipped; the answer is a sixth that may
        // be absent.
        if (fields.size() < 5)
            continue;
        DeviceRequest r;
        r.pid = std::atoi(fields[0].c_str());
        r.device = fields[1];
        // The number is read as hexadecimal, with or without 0x: "10" gives 16.
        r.request = static_cast<unsigned>(std::strtoul(fields[2].c_str(), nullptr, 16));
        r.name = fields[3];
        r.argument = fields[4];
        if (fields.size() > 5)
            r.answer = fields[5];
        list.push_back(r);
    }
    return list;
}

void clearDeviceRequests(const PhoneRoot& root) {
    // Without this test, clearing would create a log that was not there.
    if (root.exists(KIV_VDEV_REQUEST_LOG))
        root.write(KIV_VDEV_REQUEST_LOG, "");
}
