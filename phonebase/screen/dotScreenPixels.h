// The one clip, fill and copy of 16-bit pixels that the frame buffers and
// the drawing contexts share. Coordinates are 64-bit here, so no point or
// size that a caller passes can wrap around into a plane.
#pragma once

#include <cstdint>
#include <functional>

#include "dotScreen.h"

namespace dotScreenPixels {

// Pixels in memory that a caller owns or has mapped: width x height
// pixels, rows nStride pixels apart (nStride >= nWidth).
struct plane {
    fbPixel* pPixels;
    int64_t nStride;
    int64_t nWidth;
    int64_t nHeight;
};

// A half-open box: left and top included, right and bottom excluded.
struct box {
    int64_t left, top, right, bottom;
    bool empty() const { return right <= left || bottom <= top; }
    int64_t width() const { return right - left; }
    int64_t height() const { return bottom - top; }
};

inline box toBox(const chRect& r) { return box{r.left, r.top, r.right, r.bottom}; }

// The overlap of a and b; empty (all 0) when none.
box intersect(const box& a, const box& b);

// Sets every pixel of area, after clipping it to the plane.
void fill(const plane& dst, const box& area, fbPixel colour);

// Copies the block area of src so that its top-left lands at (x, y) of dst,
// clipped to src's pixels and to dstClip (itself within dst). Rows move as
// memmove does, bottom-up when the destination lies below the source, so a
// copy within one plane does not smear.
void copy(const plane& dst, const box& dstClip, int64_t x, int64_t y, const plane& src, const box& area);

// Calls draw with the page the screen of the device (of the phone root in
// force) shows now, laid out as fbDevice maps it; false, nothing drawn,
// when the device does not open or is no usable 16-bit frame buffer. The
// device stays open and mapped for the process's life, and the driver is
// asked for the screen's information at every call, so a pan or a mode
// change is followed.
bool drawOnShownPage(const char* lpszDevice, const std::function<void(const plane&)>& draw);

// A bar on the shown page: done from its left edge up to nSplit, rest from
// there to its right edge, exactly as two fills would leave it. When the
// screen still shows the bar that the last call drew there (same page,
// box and colours, and nothing drawn since by this process), only the
// pixels between the two splits are written.
bool drawBarOnShownPage(const char* lpszDevice, const box& bar, int64_t nSplit, fbPixel done, fbPixel rest);

// Tells the bar above that this process wrote to a screen otherwise; called
// once the write is done.
void noteScreenWritten();

} // namespace dotScreenPixels
