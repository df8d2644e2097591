// header.h - the PCX header as this program reads it.
//
// 128 bytes at the start of the file; 16-bit fields are little-endian. Of
// them the program reads the bits per pixel (offset 3, must be 8), the colour
// planes (offset 65, must be 1), the image window (Xmin, Ymin, Xmax, Ymax at
// offsets 4 to 11, the right and bottom edges inclusive) and the bytes per
// line (offset 66). The width is Xmax + 1 - Xmin and the height Ymax + 1 -
// Ymin, modulo 65536. The destination's header is the source's, unchanged.
#pragma once

#include <cstdint>

#include "base.h"

namespace depthos {

constexpr int kHdrBitsPerPixel = 3;
constexpr int kHdrXmin = 4;
constexpr int kHdrYmin = 6;
constexpr int kHdrXmax = 8;
constexpr int kHdrYmax = 10;
constexpr int kHdrPlanes = 65;
constexpr int kHdrBytesPerLine = 66;

// The image a header describes, as the converter stores its lines.
struct Frame {
  int width = 0;      // pixels per scan line
  int height = 0;     // scan lines
  int linewidth = 0;  // pixels stored per line: width, or width + 1 where lines are padded
};

// The frame of a 256-colour PCX header; throws Stop for any other header
// (notpcx256), a width the line buffers cannot hold or that gives no eye
// separation (width), or no lines (height).
Frame describeheader(const uint8_t* header);

}  // namespace depthos
