// Drawing contexts, and the clip, fill and copy loops that they share with
// the frame buffer.
#include <cstdlib>
#include <cstring>

#include "dotScreen.h"
#include "screen/dotScreenPixels.h"
#include "kivText.h"

// Draws solid rectangles, text and copied blocks into pixel buffers. A drawing method views its
// context's buffer as a plane and hands the work to the shared fill or copy loop, which stays
// inside both the clip rectangle and the plane. Text takes the same path, with each glyph acting
// as a small source context. A memory context owns its buffer, while a screen context borrows the
// frame buffer's. Either needs a buffer and a clip before anything shows.
static const char* const kSource = "dotScreen";

// ---------------------------------------------------------------------------
// Shared pixel loops

namespace dotScreenPixels {

// Boxes that do not meet give the zero box, so callers need only test empty(): 0..10 against
// 20..30 would otherwise leave left 20 and right 10.
box intersect(const box& a, const box& b) {
    box r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
          a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
    return r.empty() ? box{0, 0, 0, 0} : r;
}

namespace {

// n pixels of one colour: memset when both bytes agree, else 8-byte stores
// (memcpy of a word is one store, and keeps the pixels' type untouched).
void fillPixels(fbPixel* p, size_t n, fbPixel colour) {
    if ((colour >> 8) == (colour & 0xFF)) {
        memset(p, colour & 0xFF, n * sizeof(fbPixel));
        return;
    }
    for (; n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; --n)
        *p++ = colour;
    // The multiply repeats the colour in all four 16-bit lanes: 0x1234 becomes 0x1234123412341234.
    // The lanes are equal, so byte order cannot swap pixels.
    uint64_t nWord = colour * UINT64_C(0x0001000100010001);
    for (; n >= 16; n -= 16, p += 16) {
        memcpy(p, &nWord, 8);
        memcpy(p + 4, &nWord, 8);
        memcpy(p + 8, &nWord, 8);
        memcpy(p + 12, &nWord, 8);
    }
    for (; n >= 4; n -= 4, p += 4)
        memcpy(p, &nWord, 8);
    for (; n > 0; --n)
        *p++ = colour;
}

} // namespace

void fill(const plane& dst, const box& area, fbPixel colour) {
    if (dst.pPixels == NULL)
        return;
    // Once cut to the plane, no coordinate is negative, which the casts to size_t below rely on.
    box b = intersect(area, box{0, 0, dst.nWidth, dst.nHeight});
    if (b.empty())
        return;
    for (int64_t y = b.top; y < b.bottom; ++y)
        fillPixels(dst.pPixels + static_cast<size_t>(y) * static_cast<size_t>(dst.nStride) + static_cast<size_t>(b.left),
                   static_cast<size_t>(b.width()), colour);
}

void copy(const plane& dst, const box& dstClip, int64_t x, int64_t y, const plane& src, const box& area) {
    if (dst.pPixels == NULL || src.pPixels == NULL)
        return;
    // In block coordinates: the block itself, what of it the source holds,
    // and what of it falls in the destination's clip.
    box b{0, 0, area.width(), area.height()};
    // Example across: area 5..15 of a source 12 wide gives -5..7, which cuts the block 0..10 to
    // 0..7. With x = -2 and a clip starting at 0, the next cut leaves 2..7, so source column 7
    // lands in destination column 0.
    b = intersect(b, box{-area.left, -area.top, src.nWidth - area.left, src.nHeight - area.top});
    box clip = intersect(dstClip, box{0, 0, dst.nWidth, dst.nHeight});
    b = intersect(b, box{clip.left - x, clip.top - y, clip.right - x, clip.bottom - y});
    if (b.empty())
        return;
    size_t nBytes = static_cast<size_t>(b.width()) * sizeof(fbPixel);
    const fbPixel* pSrc = src.pPixels + static_cast<size_t>(b.top + area.top) * static_cast<size_t>(src.nStride) +
                          static_cast<size_t>(b.left + area.left);
    fbPixel* pDst = dst.pPixels + static_cast<size_t>(b.top + y) * static_cast<size_t>(dst.nStride) +
                    static_cast<size_t>(b.left + x);
    int64_t nRows = b.height();
    // Source and destination may share a buffer. Moving a block down must start at its last row,
    // or the first row written would destroy one not yet read; memmove covers overlap within a
    // row.
    if (reinterpret_cast<uintptr_t>(pDst) > reinterpret_cast<uintptr_t>(pSrc)) {
        for (int64_t i = nRows - 1; i >= 0; --i)
            memmove(pDst + static_cast<size_t>(i) * static_cast<size_t>(dst.nStride),
                    pSrc + static_cast<size_t>(i) * static_cast<size_t>(src.nStride), nBytes);
    } else {
        for (int64_t i = 0; i < nRows; ++i)
            memmove(pDst + static_cast<size_t>(i) * static_cast<size_t>(dst.nStride),
                    pSrc + static_cast<size_t>(i) * static_cast<size_t>(src.nStride), nBytes);
    }
}

} // namespace dotScreenPixels

using namespace dotScreenPixels;

namespace {

// The width doubles as the stride, so a context's rows must lie end to end without padding.
plane planeOf(const iDC& dc) { return plane{dc.m_pBufferData, dc.m_size.cx, dc.m_size.cx, dc.m_size.cy}; }

int clampToInt(int64_t v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int>(v); }

} // namespace

// ---------------------------------------------------------------------------
// iDC

iDC::iDC() : m_pBufferData(NULL) {}

// Frees nothing, because the base does not know who owns the pixels; iMemoryDC releases its own
// before this runs.
iDC::~iDC() { m_pBufferData = NULL; }

void iDC::FillSolidRect(const chRect& rect, fbPixel colour) {
    if (!kivCHECK(kSource, m_pBufferData != NULL))
        return;
    fill(planeOf(*this), intersect(toBox(rect), toBox(m_rcClip)), colour);
    // A context does not know whether its pixels are the screen's: every
    // write counts, so the progress bar is drawn whole after any of them.
    noteScreenWritten();
}

bool iDC::TextOut(const char* lpszText, const chPoint& point, pixelFont& font) {
    if (!kivCHECK(kSource, m_pBufferData != NULL) || !kivCHECK(kSource, lpszText != NULL))
        return true;
    int64_t nLineHeight = font.GetPixelSizeOfLineText(lpszText, -1).cy;
    int64_t x = point.x;
    const char* p = lpszText;
    while (*p != '\0') {
        int nLength = 0;
        unsigned int nCode = chUTF8Word(p, &nLength);
        // A character of no length would never move p forward, so the loop ends here.
        if (nLength < 1)
            break;
        p += nLength;
        // Beyond the clip nothing more can show (widths are never negative).
        if (x >= m_rcClip.right)
            break;
        // Glyph codes have 16 bits, so a code above 0xFFFF is drawn as '?' instead of being cut
        // down to some other character.
        pixelCharGraphy* pGlyph = font.GetCharGraphy(nCode > 0xFFFF ? 0x003F : static_cast<uint16_t>(nCode));
        if (pGlyph == NULL)
            continue;
        int64_t y = static_cast<int64_t>(point.y) + nLineHeight - pGlyph->m_size.cy;
        copy(planeOf(*this), toBox(m_rcClip), x, y, planeOf(*pGlyph),
             box{0, 0, pGlyph->m_size.cx, pGlyph->m_size.cy});
        // The pen moves on even when the glyph has no pixels and copy drew nothing, which keeps
        // later glyphs where the measured width expects them.
        x += pGlyph->m_size.cx;
    }
    noteScreenWritten();
    return true;
}

// The rectangle only positions the text and does not clip it: a line wider than rect runs past its
// edges as far as the context's clip allows.
bool iDC::DrawLineTextInRect(const chRect& rect, const char* lpszText, unsigned int nDrawType, pixelFont& font) {
    if (!kivCHECK(kSource, lpszText != NULL))
        return true;
    chSize size = font.GetPixelSizeOfLineText(lpszText, -1);
    return TextOut(lpszText, GetTopleftByDrawType(rect, size, nDrawType), font);
}

chPoint iDC::GetTopleftByDrawType(const chRect& rect, const chSize& size, unsigned int nDrawType) {
    int64_t x = rect.left, y = rect.top;
    // The spare room is negative when the text is larger than the rectangle. Centring 31 pixels in
    // 100 leaves 69 and shifts by 35; centring 105 leaves -5 and shifts by -3.
    int64_t dx = static_cast<int64_t>(rect.right) - rect.left - size.cx;
    int64_t dy = static_cast<int64_t>(rect.bottom) - rect.top - size.cy;
    // dx - dx / 2 truncates toward zero: an odd remainder puts the extra
    // pixel on the left (or top) side.
    if (nDrawType & DT_HCENTER)
        x += dx - dx / 2;
    else if (nDrawType & DT_RIGHT)
        x += dx;
    if (nDrawType & DT_VCENTER)
        y += dy - dy / 2;
    else if (nDrawType & DT_BOTTOM)
        y += dy;
    return chPoint(clampToInt(x), clampToInt(y));
}

// Only the destination's clip applies; the source's is ignored. Both may be the same context,
// since copy picks a row order that suits overlap.
bool iDC::dcCopyRect(const iDC& src, const chRect& srcRect, iDC& dst, const chPoint& dstPoint) {
    if (!kivCHECK(kSource, src.m_pBufferData != NULL && dst.m_pBufferData != NULL))
        return true;
    copy(planeOf(dst), toBox(dst.m_rcClip), dstPoint.x, dstPoint.y, planeOf(src), toBox(srcRect));
    noteScreenWritten();
    return true;
}

// Replaces the previous clip instead of narrowing it, and cuts the new one to the context's size.
bool iDC::SetClipRect(const chRect& rect) {
    m_rcClip = rect.Intersect(chRect(0, 0, m_size.cx, m_size.cy));
    return true;
}

void iDC::ClearClipRect() { m_rcClip = chRect(0, 0, m_size.cx, m_size.cy); }

// ---------------------------------------------------------------------------
// iMemoryDC

iMemoryDC::iMemoryDC(const chSize& size) { CreateMemDC(size); }

iMemoryDC::~iMemoryDC() { DestroyMemDC(); }

// Refuses a context that already has pixels, so DestroyMemDC must come first. An empty size
// succeeds with a null buffer. New pixels are uninitialised and must be written before they are
// read.
bool iMemoryDC::CreateMemDC(const chSize& size) {
    if (!kivCHECK(kSource, m_pBufferData == NULL))
        return false;
    if (size.cx < 0 || size.cy < 0)
        return false;
    // Pixel indexes are ints, so the context holds at most INT32_MAX pixels.
    int64_t nPixels = static_cast<int64_t>(size.cx) * size.cy;
    if (nPixels > INT32_MAX)
        return false;
    if (nPixels > 0) {
        m_pBufferData = static_cast<fbPixel*>(malloc(static_cast<size_t>(nPixels) * sizeof(fbPixel)));
        if (m_pBufferData == NULL)
            return false;
    }
    // Set only after the allocation succeeded, so a failure leaves the old size and clip;
    // ClearClipRect reads m_size and has to follow.
    m_size = size;
    ClearClipRect();
    return true;
}

// Can be called repeatedly, as free accepts null, and leaves the context ready for another
// CreateMemDC.
void iMemoryDC::DestroyMemDC() {
    free(m_pBufferData);
    m_pBufferData = NULL;
    m_size = chSize();
    m_rcClip = chRect();
}

// ---------------------------------------------------------------------------
// iScreenDC

iScreenDC::iScreenDC() {
    fbBuffer* pBuffer = xGetFrameBufferObject();
    // The pixels stay the frame buffer's and are not freed here. Without a frame buffer the
    // pointer is null, and the drawing methods stop at their checks.
    m_pBufferData = pBuffer ? pBuffer->GetFrameBuffer() : NULL;
    if (m_pBufferData != NULL)
        m_size = pBuffer->GetCanvasSize();
    ClearClipRect();
}
