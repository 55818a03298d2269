// Debian's Unifont, parsed with the tool's font builder (the benchmarks
// build their fonts from it).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fontBuilder.h"

inline fontBuilder::GlyphMap readUnifontGlyphs() {
    std::ifstream in(PHONEBASE_UNIFONT_HEX);
    std::ostringstream text;
    text << in.rdbuf();
    fontBuilder::GlyphMap glyphs;
    std::string message;
    if (!fontBuilder::parseFont(text.str(), glyphs, message))
        abort();
    return glyphs;
}
