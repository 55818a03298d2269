// The device and network text methods of the built-in table
// (phoneDeviceMethods.cpp). Private to the library.
#pragma once

#include "textMethod.h"

chStringA methodGetKeyboardDevice(jsParameter& objParams);
chStringA methodDevGetDeviceVersion(jsParameter& objParams);
chStringA methodDevGetDeviceType(jsParameter& objParams);
chStringA methodDevGetDeviceName(jsParameter& objParams);
chStringA methodDevGetDeviceAttribute(jsParameter& objParams);
chStringA methodNetGetWanIP(jsParameter& objParams);
chStringA methodNetGetMACText(jsParameter& objParams);
chStringA methodNetSetMACText(jsParameter& objParams);
chStringA methodNetGetHostByName(jsParameter& objParams);
chStringA methodReadKeyClick(jsParameter& objParams);

