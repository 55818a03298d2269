// The virtual phone's font: ASCII and every GB2312 character from a
// Unifont .hex (or BDF) file.  Usage: gen_font SOURCE OUT
#include <cstdio>
#include <fstream>
#include <sstream>

#include "fontBuilder.h"

// Turns a font source into the phone's compact font file, going straight from reading to writing.
// The whole source is read into memory and parsed into a glyph map, then encoded for the union of
// the ASCII and GB2312 code points. Wrong usage returns 2 and any later failure returns 1, with a
// message on stderr. OUT is touched only by the final rename.
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: gen_font SOURCE OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        fprintf(stderr, "gen_font: cannot read %s\n", argv[1]);
        return 1;
    }
    fontBuilder::GlyphMap glyphs;
    std::string error;
    if (!fontBuilder::parseFont(text.str(), glyphs, error)) {
        fprintf(stderr, "gen_font: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::set<uint32_t> wanted = fontBuilder::asciiCodePoints();
    std::set<uint32_t> gb = fontBuilder::gb2312CodePoints();
    if (gb.size() < 7000) {
        fprintf(stderr, "gen_font: the C library converts only %zu GB2312 characters\n", gb.size());
        return 1;
    }
    wanted.insert(gb.begin(), gb.end());
    std::string font = fontBuilder::encodeFont(glyphs, wanted);
    // The bytes go to OUT.tmp first and are renamed over OUT only once complete, so a failed run
    // leaves an earlier OUT as it was.
    std::string temp = std::string(argv[2]) + ".tmp";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(font.data(), static_cast<std::streamsize>(font.size()));
    // Closing flushes the buffer, so a full disk shows up in the stream state tested next.
    out.close();
    if (!out || std::rename(temp.c_str(), argv[2]) != 0) {
        fprintf(stderr, "gen_font: cannot write %s\n", argv[2]);
        std::remove(temp.c_str());
        return 1;
    }
    return 0;
}
