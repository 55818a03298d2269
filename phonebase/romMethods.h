// The upgrade text methods; their slots are in callMethod.cpp's table.
#pragma once

#include "textMethod.h"

chStringA m_getROMServer(jsParameter& objParams);
chStringA m_installROMFile(jsParameter& objParams);
