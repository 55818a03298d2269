// The upgrade text methods; their slots are in callMethod.cpp's table.
#pragma once

#include "textMethod.h"

chStringA methodGetROMServer(jsParameter& objParams);
chStringA methodInstallROMFile(jsParameter& objParams);
