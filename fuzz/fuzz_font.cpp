// Font files: whatever loads must look up, measure and draw without harm.
// The first byte is the drawing position's shift; the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dotScreen.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSupport::phoneRoot("fuzz_font");
    if (size < 1)
        return 0;
    fuzzSupport::writeInput("/font.dob", data + 1, size - 1);
    pixelFont font;
    if (!font.LoadFontFromFile("/font.dob"))
        return 0;
    static const char* const texts[] = {"?A\n\xE4\xB8\xAD\r\xF0\x9F\x98\x80", "", "\xFF\xFE\n\n"};
    iMemoryDC dc(chSize(24, 20));
    int shift = static_cast<int8_t>(data[0]);
    for (const char* text : texts) {
        font.GetPixelSizeOfLineText(text, -1);
        font.GetPixelSizeOfBlockText(text, 2);
        dc.TextOut(text, chPoint(shift, shift / 2), font);
        dc.DrawLineTextInRect(chRect(0, 0, 24, 20), text, static_cast<unsigned>(data[0]), font);
    }
    // Glyphs that loaded, their pixels made from the kept bitmaps, copied
    // at the edges; each range and glyph as a record-by-record read gives
    // it, and every lookup the first range of the list that holds the code.
    bitMemoryFile file;
    if (!file.Open("/font.dob"))
        abort();
    for (auto it = font.m_listGraphySet.begin(); it != font.m_listGraphySet.end(); ++it) {
        pixelGraphySet eager;
        if (!eager.LoadFromFile(file) || eager.m_nFirstCode != it->m_nFirstCode || eager.m_nLastCode != it->m_nLastCode ||
            eager.m_arrGraphy.GetSize() != it->m_arrGraphy.GetSize())
            abort();
        for (int i = 0; i < it->m_arrGraphy.GetSize() && i < 64; ++i) {
            uint16_t code = static_cast<uint16_t>(it->m_nFirstCode + i);
            pixelCharGraphy* g = it->FindGraphy(code);
            const pixelCharGraphy& e = eager.m_arrGraphy.GetBuffer()[i];
            if (g == nullptr || g->m_size != e.m_size || (g->m_pBufferData == nullptr) != (e.m_pBufferData == nullptr))
                abort();
            if (g->m_pBufferData != nullptr &&
                memcmp(g->m_pBufferData, e.m_pBufferData, static_cast<size_t>(g->m_size.cx * g->m_size.cy) * sizeof(fbPixel)) != 0)
                abort();
            if (g->m_pBufferData != nullptr)
                iDC::dcCopyRect(*g, chRect(0, 0, g->m_size.cx, g->m_size.cy), dc, chPoint(shift, 20 - g->m_size.cy));
            pixelCharGraphy* first = nullptr;
            for (auto jt = font.m_listGraphySet.begin(); first == nullptr && jt != it; ++jt)
                if (code >= jt->m_nFirstCode && code <= jt->m_nLastCode && code - jt->m_nFirstCode < jt->m_arrGraphy.GetSize())
                    first = jt->m_arrGraphy.GetBuffer() + (code - jt->m_nFirstCode);
            if (font.GetCharGraphy(code) != (first ? first : g))
                abort();
        }
    }
    return 0;
}
