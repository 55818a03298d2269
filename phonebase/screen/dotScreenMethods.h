// The drawing text methods of the built-in table (callMethod.cpp).
#pragma once

#include "textMethod.h"

chStringA methodDrawPixelFile(jsParameter& objParams);
chStringA methodDrawProgress(jsParameter& objParams);
chStringA methodDrawText(jsParameter& objParams);
chStringA methodDrawRect(jsParameter& objParams);
