// Screen drawing: the frame buffer and pixel files, drawing contexts, and
// bitmap fonts of the phone's own format.
//
// Shared with the phone's programs: the base classes and the order of the
// public fields are part of the interface.
//
// Pixels are fbPixel, 16-bit RGB565. Every write is clipped: no point,
// rectangle, pixel-file header or glyph size makes these classes write
// outside a mapping or a context's pixels. None of them is locked; a
// program that draws from several threads serialises the drawing itself
// (threads drawing with one font on contexts of their own need not: see
// pixelFont).
#pragma once

#include <cstddef>
#include <cstdint>

#include "_chArray.h"
#include "_chList.h"
#include "kivTypes.h"
#include "phonebaseApi.h"

// ---------------------------------------------------------------------------
// Pixels and the frame buffer

typedef uint16_t fbPixel;

// Red in bits 15..11, green in 10..5, blue in 4..0.
inline fbPixel fbRGB(unsigned int r, unsigned int g, unsigned int b) {
    return static_cast<fbPixel>((((r & 0xFF) >> 3) << 11) | (((g & 0xFF) >> 2) << 5) | ((b & 0xFF) >> 3));
}

// Pixel file: width and height as little-endian signed 32-bit numbers
// (1..PIXEL_FILE_MAX_WIDTH, 1..PIXEL_FILE_MAX_HEIGHT), then width x height
// little-endian fbPixel, rows top to bottom without padding. Bytes after
// the pixels are ignored.
enum { PIXEL_FILE_MAX_WIDTH = 1279, PIXEL_FILE_MAX_HEIGHT = 1023 };

// A short-lived mapping of one 16-bit frame buffer (the drawing text
// methods make one per call). Open maps line_length x yres bytes and closes
// the descriptor; the mapping stays until Close or the destructor. Only a
// frame buffer of 16 bits per pixel whose visible width fits its line is
// opened.
class PHONEBASE_API fbDevice {
public:
    explicit fbDevice(const char* lpszDevice = NULL);
    ~fbDevice();
    fbDevice(const fbDevice&) = delete;
    fbDevice& operator=(const fbDevice&) = delete;

    bool Open(const char* lpszDevice);
    void Close();
    bool IsOpen() const { return m_pPixels != NULL; }

    // Every pixel of the mapping (stride x height) set to the colour.
    bool ResetPiex(fbPixel colour);
    // Copies a pixel file with its top-left pixel at (x, y), clipped to the
    // screen. False when not mapped, or the file cannot be read, has sizes
    // out of range or holds fewer pixels than its header says: nothing is
    // drawn then.
    bool BitbltPixelFile(const char* lpszFile, int x, int y);
    // Fills the rectangle, clipped to the screen. False when not mapped or
    // the rectangle is empty; true otherwise, also when nothing is visible.
    bool FillRect(fbPixel colour, const chRect& rect);

    fbPixel* m_pPixels;  // the mapping, null when not mapped; owned
    int m_nStride;       // pixels from one line to the next (line_length x 8 / bits per pixel)
    int m_nHeight;       // lines mapped (yres)
    int m_nBitsPerPixel; // 16 whenever mapped
    int m_nWidth;        // visible pixels of a line (xres), at most the stride
    int m_nYRes;         // yres again
};

// The process-wide mapping of the frame buffer's whole memory, which the
// screen drawing context draws on. Keeps its descriptor open for its life.
// Unmapped (null pixels, empty sizes, reported) when the device does not
// open, is not 16 bits per pixel, or its visible page lies beyond its memory.
class PHONEBASE_API fbBuffer {
public:
    explicit fbBuffer(const char* lpszDevice);
    ~fbBuffer();
    fbBuffer(const fbBuffer&) = delete;
    fbBuffer& operator=(const fbBuffer&) = delete;

    // (stride in pixels, yres).
    chSize GetCanvasSize() const { return m_canvasSize; }
    // (xres, yres).
    chSize GetScreenSize() const { return m_screenSize; }
    // The top-left pixel of the visible page (yoffset lines into the
    // memory); null when not mapped. Valid while the object lives.
    fbPixel* GetFrameBuffer() const;

    fbPixel* m_pPixels;   // the mapping, null when not mapped; owned
    chSize m_canvasSize;  // (line_length / 2, yres)
    chSize m_screenSize;  // (xres, yres)
    mutable int m_nYOffset; // first line of the visible page, as GetFrameBuffer last found it
    int m_nDevice;        // the device's descriptor, -1 when not open
    uint32_t m_nMapBytes; // bytes mapped (smem_len)
};

// The fbBuffer of "/dev/fb/0" of the phone root in force: built on the
// first call for that root, destroyed at exit.
PHONEBASE_API fbBuffer* xGetFrameBufferObject();

// ---------------------------------------------------------------------------
// Drawing contexts

class pixelFont;

// A rectangle of pixels with a clip rectangle. Pixel (x, y) is at
// m_pBufferData[y * m_size.cx + x]; the clip rectangle always lies within
// (0, 0, cx, cy). An iDC never owns its pixels. Drawing on a context
// without pixels is reported and draws nothing.
//
// Draw types (GetTopleftByDrawType, DrawLineTextInRect): 0x1 centres
// horizontally, else 0x2 aligns right; 0x4 centres vertically, else 0x8
// aligns to the bottom; otherwise left and top.
class PHONEBASE_API iDC {
public:
    enum {
        DT_HCENTER = 0x1,
        DT_RIGHT = 0x2,
        DT_VCENTER = 0x4,
        DT_BOTTOM = 0x8,
    };

    iDC();
    ~iDC();
    iDC(const iDC&) = delete;
    iDC& operator=(const iDC&) = delete;

    void FillSolidRect(const chRect& rect, fbPixel colour);
    // One line of UTF-8 text, glyphs bottom-aligned on the tallest, drawn
    // opaque with each glyph's own colours. Always true.
    bool TextOut(const char* lpszText, const chPoint& point, pixelFont& font);
    // The text placed in rect by the draw type; only the clip rectangle
    // limits the drawing, not rect.
    bool DrawLineTextInRect(const chRect& rect, const char* lpszText, unsigned int nDrawType, pixelFont& font);
    static chPoint GetTopleftByDrawType(const chRect& rect, const chSize& size, unsigned int nDrawType);
    // Copies srcRect of src to dstPoint of dst, clipped to the source's
    // pixels and the destination's clip rectangle; overlapping copies
    // within one context are safe. Always true.
    static bool dcCopyRect(const iDC& src, const chRect& srcRect, iDC& dst, const chPoint& dstPoint);
    // The clip rectangle becomes rect within the context; always true.
    bool SetClipRect(const chRect& rect);
    void ClearClipRect();

    chRect m_rcClip;
    chSize m_size;           // cx is also the row stride
    fbPixel* m_pBufferData;  // row 0, column 0; null when none
};

// A context that owns its pixels (C allocator, contents undefined until drawn).
class PHONEBASE_API iMemoryDC : public iDC {
public:
    iMemoryDC() {}
    explicit iMemoryDC(const chSize& size);
    ~iMemoryDC();

    // False for a negative size, one whose bytes overflow, or when memory
    // is short. A size with no pixels (0 wide or high) succeeds without
    // pixels.
    bool CreateMemDC(const chSize& size);
    void DestroyMemDC();
};

// The visible page of the process-wide frame buffer (xGetFrameBufferObject);
// the pixels belong to the frame buffer. Size: stride by screen height.
class PHONEBASE_API iScreenDC : public iDC {
public:
    iScreenDC();
};

// ---------------------------------------------------------------------------
// Pixel fonts
//
// Font file: range records until the data ends. Range: first and last
// code, unsigned 16-bit big-endian, then one glyph record per code. Glyph:
// width and height (one byte each), then ceil(width x height / 8) bytes of
// bitmap, most significant bit first, rows following each other without
// padding; a set bit is foreground.

// A whole file in memory, read forward.
class PHONEBASE_API bitMemoryFile {
public:
    bitMemoryFile() : m_pReadPoint(NULL) {}
    bitMemoryFile(const bitMemoryFile&) = delete;
    bitMemoryFile& operator=(const bitMemoryFile&) = delete;

    // True when the file gave at least one byte.
    bool Open(const char* lpszFile);
    // nBytes from the read point, which moves past them; null (not moved)
    // when fewer are left. 0 returns the read point without moving.
    unsigned char* Read(unsigned int nBytes);
    void Close();
    // Bytes left after the read point.
    unsigned int Remaining() const;

    chObjArray<unsigned char, false, 256> m_arrData;
    unsigned char* m_pReadPoint; // null when nothing is loaded
};

// One glyph: a memory context of its size, foreground where the bitmap is
// set and background elsewhere, in the colours the glyph has when it is
// read (white on black for a font's glyphs).
//
// A glyph of a font that pixelFont::LoadFontFromFile loaded gets its size
// (m_size, GetSize, and the clip) at the load but no pixels: m_pBufferData
// stays null until the glyph is first used through the interface
// (pixelGraphySet::FindGraphy, pixelFont::GetCharGraphy, drawing with the
// font), which makes them from the font's bytes. Measuring never needs
// them. A glyph read from m_arrGraphy directly may hold no pixels yet.
// They are the pixels the load would have made (white on black): colours a
// program sets on the glyph later do not change them.
// Pixels are made once per glyph, also when several threads use it first
// at the same moment, and m_pBufferData is set only once they are whole; a
// child forked meanwhile makes what it lacks itself.
// A glyph whose size a program has changed, or whose pixels it destroyed,
// is left as the program made it. Glyph storage a program moves between
// the font's ranges (CutFromObject) keeps its glyphs' own bitmaps, made
// through the font (GetCharGraphy, drawing); storage regrown or moved into
// another font makes none.
class PHONEBASE_API pixelCharGraphy : public iMemoryDC {
public:
    pixelCharGraphy() : m_clrBackground(0x0000), m_clrForeground(0xFFFF) {}

    // Reads one glyph record and makes its pixels at once.
    bool LoadFromFile(bitMemoryFile& file);
    chSize GetSize() const { return m_size; }

    fbPixel m_clrBackground;
    fbPixel m_clrForeground;
};

struct pixelFontBits;

// The glyphs of the codes first..last.
class PHONEBASE_API pixelGraphySet {
public:
    pixelGraphySet() : m_nFirstCode(-1), m_nLastCode(-1) {}
    pixelGraphySet(const pixelGraphySet&) = delete;
    pixelGraphySet& operator=(const pixelGraphySet&) = delete;

    // Reads one range record, every glyph with its pixels. A range with
    // last < first is reported, holds no glyphs and counts as read.
    bool LoadFromFile(bitMemoryFile& file);
    // The glyph, with its pixels made when it is one of a loaded font's
    // (see pixelCharGraphy); null when the range does not hold the code.
    pixelCharGraphy* FindGraphy(uint16_t wCode);

    chObjArray<pixelCharGraphy, true, 4> m_arrGraphy;
    int32_t m_nFirstCode; // -1 before loading
    int32_t m_nLastCode;  // -1 before loading

private:
    friend class pixelFont;
    friend struct pixelFontBits;
    // Left by pixelFont::LoadFontFromFile, empty in a range a program
    // makes: the glyphs the load put at pGlyphs[0..nGlyphs-1] (wherever a
    // program moves that storage) are the font's glyphs nFirstGlyph.. of
    // its kept bytes, and pAlive counts the font's loaded ranges still
    // alive. A loaded range lowers that count when it goes, so the font's
    // index learns of any range a program erases, and clears its entry
    // *ppSlot in the font's list of loaded ranges.
    struct loadMark {
        pixelFontBits* pBits;
        int32_t* pAlive;
        int32_t nFirstGlyph;
        int32_t nGlyphs;
        const pixelCharGraphy* pGlyphs;
        pixelGraphySet** ppSlot;
        loadMark() : pBits(NULL), pAlive(NULL), nFirstGlyph(0), nGlyphs(0), pGlyphs(NULL), ppSlot(NULL) {}
        ~loadMark() { Clear(); }
        void Clear() {
            if (pAlive != NULL)
                --*pAlive;
            if (ppSlot != NULL)
                *ppSlot = NULL;
            pBits = NULL;
            pAlive = NULL;
            nFirstGlyph = nGlyphs = 0;
            pGlyphs = NULL;
            ppSlot = NULL;
        }
    };
    loadMark m_load;
};

// A font: ranges in file order (the first range that holds a code gives
// its glyph) and the line height, the height of '?'. Loaded once, then
// only read, so threads may measure and draw with it at once (a glyph's
// pixels are made on its first use: see pixelCharGraphy).
//
// Lookups use an index of the ranges as loaded while the list holds
// exactly the loaded ranges, in place; once a program erases a range or
// adds one, lookups walk the list as it is now, until the next load. A
// loaded range whose codes or glyphs a program changes in place is read
// as it is when it answers for a code; but the codes a loaded range gains
// in place (its first code lowered or its last raised) keep the answer
// they had at the load (a later range, or '?'): to give a range more
// codes, replace it (erase it, insert a new one).
class PHONEBASE_API pixelFont {
public:
    pixelFont();
    ~pixelFont();
    pixelFont(const pixelFont&) = delete;
    pixelFont& operator=(const pixelFont&) = delete;

    // Replaces the ranges with the file's whole ranges; a damaged tail is
    // dropped. False (content kept) when the file is missing or empty.
    // Keeps the file's bitmaps (not its headers) for the glyphs' pixels.
    bool LoadFontFromFile(const char* lpszFile);
    // The glyph of the code, else the glyph of '?', with its pixels; null
    // only when the font has no '?' (reported).
    pixelCharGraphy* GetCharGraphy(uint16_t wWord);
    // nCount characters (-1: all) of one line; line breaks are not counted.
    chSize GetPixelSizeOfLineText(const char* lpszText, int nCount);
    // Lines broken at line feeds: the widest line by the sum of the heights.
    chSize GetPixelSizeOfBlockText(const char* lpszText, int nCount);

    chObjList_dynamic<pixelGraphySet, 16> m_listGraphySet;
    int m_nLineHeight; // the height of '?' (of the tallest glyph when there is no '?')

private:
    // Hidden: the class is exported, its internals are not.
    // The glyph of the code from the ranges (first wins), null when none;
    // its pixels are made only when bPixels.
    __attribute__((visibility("hidden"))) pixelCharGraphy* FindGlyph(uint16_t wCode, bool bPixels);
    // GetCharGraphy, with pixels only when bPixels (measuring needs none).
    __attribute__((visibility("hidden"))) pixelCharGraphy* CharGlyph(uint16_t wWord, bool bPixels);
    __attribute__((visibility("hidden"))) void FreeLoaded();
    // The kept bitmaps and the index of the ranges as loaded; owned, null
    // before the first load.
    pixelFontBits* m_pBits;
};

// Leading characters 'A'..'Z' or 'a'..'z', and '0'..'9'.
PHONEBASE_API int GetEnglishWordFromText(const unsigned short* lpszText);
PHONEBASE_API int GetDigitWordFromText(const unsigned short* lpszText);
