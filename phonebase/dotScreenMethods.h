// The drawing text methods of the built-in table (callMethod.cpp).
#pragma once

#include "textMethod.h"

chStringA m_drawPixelFile(jsParameter& objParams);
chStringA m_drawProgress(jsParameter& objParams);
chStringA m_drawText(jsParameter& objParams);
chStringA m_drawRect(jsParameter& objParams);
