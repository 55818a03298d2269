// The device and network text methods of the built-in table
// (phoneDeviceMethods.cpp). Private to the library.
#pragma once

#include "textMethod.h"

chStringA m_getKeyboardDevice(jsParameter& objParams);
chStringA m_devGetDeviceVersion(jsParameter& objParams);
chStringA m_devGetDeviceType(jsParameter& objParams);
chStringA m_devGetDeviceName(jsParameter& objParams);
chStringA m_devGetDeviceAttribute(jsParameter& objParams);
chStringA m_netGetWanIP(jsParameter& objParams);
chStringA m_netGetMACText(jsParameter& objParams);
chStringA m_netSetMACText(jsParameter& objParams);
chStringA m_netGetHostByName(jsParameter& objParams);
chStringA m_readKeyClick(jsParameter& objParams);

