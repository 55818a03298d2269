#pragma once

#include "phonebaseApi.h"

// The library's version text, "1.0.1.11".
extern "C" PHONEBASE_API const char _szVersion_VER_QM_LIB[];
