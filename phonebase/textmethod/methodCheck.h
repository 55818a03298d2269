// The parameter-count check of every built-in method.
#pragma once

#include "kivBase.h"

// The report's text is the condition as written, so every handler names its
// list objParams ("objParams.GetSize() == 3").
#define METHOD_COUNT_CHECK(cond) kivErrorMessage(!!(cond), "callMethod", __LINE__, #cond)
