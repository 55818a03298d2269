// Small font files of the phone's format, written glyph by glyph, and a
// text picture of a drawing context's pixels for exact comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dotScreen.h"

namespace fontFixture {

// A glyph record from rows of '#' (set) and '.' (clear), all of one width.
inline std::string glyph(const std::vector<std::string>& rows) {
    int w = rows.empty() ? 0 : static_cast<int>(rows[0].size());
    int h = static_cast<int>(rows.size());
    std::string out;
    out += static_cast<char>(w);
    out += static_cast<char>(h);
    std::string bits(static_cast<size_t>((w * h + 7) / 8), '\0');
    for (int i = 0; i < w * h; ++i)
        if (rows[static_cast<size_t>(i / w)][static_cast<size_t>(i % w)] == '#')
            bits[static_cast<size_t>(i / 8)] = static_cast<char>(bits[static_cast<size_t>(i / 8)] | (0x80 >> (i % 8)));
    return out + bits;
}

// A range record: first and last code, then the glyph records as given.
inline std::string range(uint16_t first, uint16_t last, const std::vector<std::string>& glyphs) {
    std::string out;
    out += static_cast<char>(first >> 8);
    out += static_cast<char>(first & 0xFF);
    out += static_cast<char>(last >> 8);
    out += static_cast<char>(last & 0xFF);
    for (const auto& g : glyphs)
        out += g;
    return out;
}

// A w x h glyph of all set pixels.
inline std::string block(int w, int h) { return glyph(std::vector<std::string>(static_cast<size_t>(h), std::string(static_cast<size_t>(w), '#'))); }

// The context's pixels, one text row per pixel row: '#' for 0xFFFF,
// '.' for 0x0000, 'o' for anything else.
inline std::string picture(const iDC& dc) {
    std::string out;
    if (dc.m_pBufferData == nullptr)
        return "(no pixels)";
    for (int y = 0; y < dc.m_size.cy; ++y) {
        for (int x = 0; x < dc.m_size.cx; ++x) {
            fbPixel p = dc.m_pBufferData[y * dc.m_size.cx + x];
            out += p == 0xFFFF ? '#' : p == 0 ? '.' : 'o';
        }
        out += '\n';
    }
    return out;
}

} // namespace fontFixture
