// Builds font files of the phone's format from GNU Unifont .hex files or
// BDF fonts. Shared by the tool's "font build" and the build's generator
// of the virtual phone's font; needs nothing of the library.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fontBuilder {

// One glyph cell: width x height pixels, row-major, nonzero = set.
struct Glyph {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// Code point (basic plane only) to glyph.
typedef std::map<uint32_t, Glyph> GlyphMap;

// Parses a .hex font ("XXXX:bitmap" lines, 16 rows of width/4 hex digits)
// or, when the text starts with STARTFONT, a BDF font (each glyph placed
// in a cell of its advance width by the font's bounding-box height, so
// glyphs share their baseline). False with a message on a malformed file.
bool parseFont(const std::string& text, GlyphMap& glyphs, std::string& error);

// The font file of the glyphs whose codes are in wanted (all when wanted
// is empty): consecutive codes share one range record.
std::string encodeFont(const GlyphMap& glyphs, const std::set<uint32_t>& wanted);

// The code points of ASCII's printable characters and of every character
// of GB2312 (through the C library's converter); empty on failure.
std::set<uint32_t> asciiCodePoints();
std::set<uint32_t> gb2312CodePoints();

} // namespace fontBuilder
