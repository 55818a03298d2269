// Unifont .hex and BDF to the phone's font format.
#include "fontBuilder.h"

#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace fontBuilder {

namespace {

// Turns font source text into glyph bitmaps and packs chosen glyphs into a binary font file.
// parseFont looks at the first word of the text and hands it to the BDF or the .hex reader; both
// fill the same GlyphMap, one byte per pixel, and report the offending line in error. encodeFont
// then takes that map and a set of wanted codes and writes runs of consecutive codes, each
// followed by its bit-packed glyphs. The code point functions supply such sets. Nothing is kept
// between calls.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The limit of eight digits keeps the value within 32 bits, so the multiplication cannot overflow.
// On a bad digit value already holds the digits before it, so callers must not use it after false.
bool parseHexNumber(const std::string& s, uint32_t& value) {
    if (s.empty() || s.size() > 8)
        return false;
    value = 0;
    for (char c : s) {
        int d = hexDigit(c);
        if (d < 0)
            return false;
        value = value * 16 + static_cast<uint32_t>(d);
    }
    return true;
}

// Reads one glyph per line. An error stops the parse at once, with the glyphs of earlier lines
// still in the map.
bool parseHexFont(const std::string& text, GlyphMap& glyphs, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int nLine = 0;
    while (std::getline(in, line)) {
        ++nLine;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t colon = line.find(':');
        uint32_t code = 0;
        std::string bits = colon == std::string::npos ? "" : line.substr(colon + 1);
        // 16 rows of a whole number of hex digits each, at most 255 wide.
        if (colon == std::string::npos || !parseHexNumber(line.substr(0, colon), code) || bits.empty() ||
            bits.size() % 16 != 0 || bits.size() / 16 * 4 > 255) {
            error = "line " + std::to_string(nLine) + ": not a glyph line";
            return false;
        }
        // Tested after the line's shape but before its digits, so a code beyond 0xFFFF is dropped
        // without its bitmap being checked.
        if (code > 0xFFFF)
            continue; // the format holds the basic plane only
        Glyph g;
        // 32 digits give 2 per row and a width of 8; 64 digits give 4 per row and a width of 16.
        g.width = static_cast<int>(bits.size() / 16 * 4);
        g.height = 16;
        g.pixels.resize(static_cast<size_t>(g.width) * 16);
        for (size_t i = 0; i < bits.size(); ++i) {
            int d = hexDigit(bits[i]);
            if (d < 0) {
                error = "line " + std::to_string(nLine) + ": bad hex digit";
                return false;
            }
            // The highest bit is the leftmost pixel: digit A (1010) sets the first and third of
            // its four. Because the width is a multiple of 4, rows end on a digit boundary and i *
            // 4 runs straight on from one row to the next.
            for (int b = 0; b < 4; ++b)
                g.pixels[i * 4 + static_cast<size_t>(b)] = (d >> (3 - b)) & 1;
        }
        glyphs[code] = std::move(g);
    }
    return true;
}

// Splitting on whitespace also swallows a carriage return, so BDF lines need no stripping of their
// own.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// The whole word must be a decimal number: "8.5" and "12x" fail and leave v alone. The range limit
// also catches what strtol clamps on overflow, and keeps the cell arithmetic in parseBdfFont well
// within an int.
bool toInt(const std::string& s, int& v) {
    char* end = nullptr;
    long n = strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0' || n < -100000 || n > 100000)
        return false;
    v = static_cast<int>(n);
    return true;
}

// The outer loop looks for the font's box and for STARTCHAR; the inner loop then reads one glyph
// up to ENDCHAR from the same stream, so nLine stays right for messages. Other lines between
// glyphs are skipped.
bool parseBdfFont(const std::string& text, GlyphMap& glyphs, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int nLine = 0;
    int fontW = 0, fontH = 0, fontX = 0, fontY = 0;
    bool haveBox = false;
    // Captures nLine by reference, so the message names the line reached when it is called. It
    // returns false so that callers can return it directly.
    auto bad = [&](const std::string& what) {
        error = "line " + std::to_string(nLine) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++nLine;
        std::vector<std::string> w = words(line);
        if (w.empty())
            continue;
        if (w[0] == "FONTBOUNDINGBOX") {
            if (w.size() < 5 || !toInt(w[1], fontW) || !toInt(w[2], fontH) || !toInt(w[3], fontX) ||
                !toInt(w[4], fontY) || fontH < 1 || fontH > 255)
                return bad("bad FONTBOUNDINGBOX");
            haveBox = true;
            continue;
        }
        if (w[0] != "STARTCHAR")
            continue;
        // The cell height and baseline come from the font's box, so no glyph can be placed before
        // it is known.
        if (!haveBox)
            return bad("STARTCHAR before FONTBOUNDINGBOX");
        int code = -1, advance = -1, bw = 0, bh = 0, bx = 0, by = 0;
        bool haveBbx = false;
        std::vector<std::string> rows;
        bool inBitmap = false, ended = false;
        while (std::getline(in, line)) {
            ++nLine;
            std::vector<std::string> c = words(line);
            if (c.empty())
                continue;
            // Tested before inBitmap, or the closing keyword would be taken for a bitmap row.
            if (c[0] == "ENDCHAR") {
                ended = true;
                break;
            }
            // Once BITMAP is seen, each non-blank line is a row and keywords are no longer
            // recognised.
            if (inBitmap) {
                rows.push_back(c[0]);
            } else if (c[0] == "ENCODING") {
                if (c.size() < 2 || !toInt(c[1], code))
                    return bad("bad ENCODING");
            } else if (c[0] == "DWIDTH") {
                if (c.size() < 2 || !toInt(c[1], advance))
                    return bad("bad DWIDTH");
            } else if (c[0] == "BBX") {
                if (c.size() < 5 || !toInt(c[1], bw) || !toInt(c[2], bh) || !toInt(c[3], bx) || !toInt(c[4], by) ||
                    bw < 0 || bh < 0 || bw > 255 || bh > 255)
                    return bad("bad BBX");
                haveBbx = true;
            } else if (c[0] == "BITMAP") {
                inBitmap = true;
            }
        }
        if (!ended)
            return bad("glyph without ENDCHAR");
        // Comes before the BBX and row checks, so a glyph that is not kept cannot fail the font
        // for lacking them.
        if (code < 0 || code > 0xFFFF)
            continue; // unencoded, or beyond the basic plane
        if (!haveBbx)
            return bad("glyph without BBX");
        if (static_cast<int>(rows.size()) < bh)
            return bad("glyph with fewer bitmap rows than its BBX");
        Glyph g;
        g.width = advance >= 0 ? advance : bw;
        if (g.width > 255)
            return bad("glyph wider than 255");
        g.height = fontH;
        g.pixels.assign(static_cast<size_t>(g.width) * static_cast<size_t>(g.height), 0);
        // Rows are counted from the cell's top: the baseline lies
        // fontH + fontY rows down.
        int top = fontH + fontY - (by + bh);
        for (int r = 0; r < bh; ++r) {
            const std::string& hex = rows[static_cast<size_t>(r)];
            // Ten columns need at least 3 digits. Longer rows are fine, since padding digits past
            // bw are not looked at.
            if (hex.size() * 4 < static_cast<size_t>(bw))
                return bad("bitmap row shorter than its BBX");
            for (int col = 0; col < bw; ++col) {
                int d = hexDigit(hex[static_cast<size_t>(col / 4)]);
                if (d < 0)
                    return bad("bad hex digit");
                // Columns count from the pen position, the cell's left
                // edge, whatever the font's box says.
                int x = bx + col, y = top + r;
                // Column 5 is the second digit's bit 2. Ink that falls outside the cell, such as a
                // negative bx or an overhang past the advance, is clipped; without the bounds test
                // it would land in another row or outside pixels.
                if (((d >> (3 - col % 4)) & 1) && x >= 0 && x < g.width && y >= 0 && y < g.height)
                    g.pixels[static_cast<size_t>(y) * static_cast<size_t>(g.width) + static_cast<size_t>(x)] = 1;
            }
        }
        // A code that occurs twice keeps its last glyph.
        glyphs[static_cast<uint32_t>(code)] = std::move(g);
    }
    if (!haveBox)
        return bad("no FONTBOUNDINGBOX: not a BDF font");
    return true;
}

// Writes width and height as one byte each, which is why both parsers cap them at 255, then the
// pixels with the highest bit first. Rows are not padded: a 5 x 7 glyph is 35 bits in 5 bytes, and
// only the last byte has spare zero bits. Pixel 10 goes to byte 1 under mask 0x20.
void appendGlyph(std::string& out, const Glyph& g) {
    out.push_back(static_cast<char>(g.width));
    out.push_back(static_cast<char>(g.height));
    size_t nBits = g.pixels.size();
    std::string bytes((nBits + 7) / 8, '\0');
    for (size_t i = 0; i < nBits; ++i)
        if (g.pixels[i])
            bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
    out += bytes;
}

} // namespace

// The map is emptied first, so glyphs of an earlier font do not mix in. Text without STARTFONT
// goes to the .hex reader, where empty text succeeds with no glyphs.
bool parseFont(const std::string& text, GlyphMap& glyphs, std::string& error) {
    glyphs.clear();
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start != std::string::npos && text.compare(start, 9, "STARTFONT") == 0)
        return parseBdfFont(text, glyphs, error);
    return parseHexFont(text, glyphs, error);
}

std::string encodeFont(const GlyphMap& glyphs, const std::set<uint32_t>& wanted) {
    std::string out;
    std::vector<uint32_t> codes;
    for (const auto& [code, glyph] : glyphs)
        if (code <= 0xFFFF && (wanted.empty() || wanted.count(code)))
            codes.push_back(code);
    // Codes come out of the map in ascending order, so j can extend a run while the next code is
    // one higher. Codes 41, 42, 43 and 50 (hex) give the record 00 41 00 43 with three glyphs,
    // then 00 50 00 50 with one. Both ends are stored high byte first.
    for (size_t i = 0; i < codes.size();) {
        size_t j = i;
        while (j + 1 < codes.size() && codes[j + 1] == codes[j] + 1)
            ++j;
        uint32_t first = codes[i], last = codes[j];
        out.push_back(static_cast<char>(first >> 8));
        out.push_back(static_cast<char>(first & 0xFF));
        out.push_back(static_cast<char>(last >> 8));
        out.push_back(static_cast<char>(last & 0xFF));
        for (size_t k = i; k <= j; ++k)
            appendGlyph(out, glyphs.at(codes[k]));
        i = j + 1;
    }
    return out;
}

std::set<uint32_t> asciiCodePoints() {
    std::set<uint32_t> s;
    for (uint32_t c = 0x20; c <= 0x7E; ++c)
        s.insert(c);
    return s;
}

// Tries each pair of bytes from A1 to FE and keeps those the converter accepts. Callers should
// check for an empty result, because encodeFont takes an empty set to mean all glyphs.
std::set<uint32_t> gb2312CodePoints() {
    std::set<uint32_t> s;
    iconv_t cd = iconv_open("UTF-32LE", "GB2312");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return s;
    for (int lead = 0xA1; lead <= 0xFE; ++lead) {
        for (int trail = 0xA1; trail <= 0xFE; ++trail) {
            char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            unsigned char out[4];
            char* pIn = in;
            char* pOut = reinterpret_cast<char*>(out);
            size_t nIn = 2, nOut = 4;
            // Resets the converter, so a pair it refused leaves no state behind for the next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // nOut reaches 0 only when a full four-byte code was written, so out is not read half
            // filled.
            if (iconv(cd, &pIn, &nIn, &pOut, &nOut) != static_cast<size_t>(-1) && nOut == 0)
                s.insert(out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<uint32_t>(out[3]) << 24));
        }
    }
    iconv_close(cd);
    return s;
}

} // namespace fontBuilder
