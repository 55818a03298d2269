// The tool's font sources, .hex and BDF: whatever parses encodes to a font
// file that the library loads whole.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dotScreen.h"
#include "fontBuilder.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSupport::phoneRoot("fuzz_fontbuilder");
    fontBuilder::GlyphMap glyphs;
    std::string error;
    if (!fontBuilder::parseFont(std::string(reinterpret_cast<const char*>(data), size), glyphs, error))
        return 0;
    std::string font = fontBuilder::encodeFont(glyphs, {});
    if (font.empty())
        return 0;
    fuzzSupport::writeInput("/built.dob", reinterpret_cast<const uint8_t*>(font.data()), font.size());
    pixelFont loaded;
    if (!loaded.LoadFontFromFile("/built.dob"))
        abort();
    // Every glyph that parsed is in the file with its size.
    for (const auto& entry : glyphs) {
        pixelCharGraphy* g = loaded.GetCharGraphy(static_cast<uint16_t>(entry.first));
        if (g == nullptr || !(g->GetSize() == chSize(entry.second.width, entry.second.height)))
            abort();
    }
    return 0;
}
