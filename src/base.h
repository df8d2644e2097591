// base.h - the limits every part of the converter shares, and the failure
// that ends a conversion.
//
// The parts, each depending only on those above it:
//   cpu/       the one place that asks the processor which instruction sets
//              it has
//   platform/  the operating system's calls (posix/ or windows/), behind
//              platform.h
//   pcx/       the PCX header, the block streams, the scan-line decoder and
//              encoder, and the codec's table of kernels
//   stereo/    the viewing geometry, the random source, the hidden-surface
//              bounds, the linking and colouring of a line, the synthesis's
//              table of kernels, and DrawVesk, the whole picture line by line
//              or on helper threads
//   library/   the public face: depthos.h's convert and depthos_convert
//   driver/    the command line, its dialogue and files
#pragma once

#include <cstdint>
#include <string>

#include "depthos.h"

namespace depthos {

constexpr int kHeaderSize = kHeaderBytes;  // PCX header, copied unchanged
constexpr int kBlockSize = 4096;           // file blocks read and written at a time
constexpr int kMaxWidth = 4096;            // pixels a scan line can hold
constexpr int kMinWidth = 12;              // narrower images get no eye separation
constexpr int kMaxLine = kMaxWidth;        // decoded pixels a line holds, padding included
constexpr int kMaxPacked = 2 * kMaxLine;   // encoded bytes of a line, at two a pixel
constexpr int kPaletteSize = 769;          // trailer: marker byte and 256 RGB colours
constexpr uint8_t kPaletteMarker = 12;

// The hidden-surface test looks up to kRayReach pixels to each side of a
// pixel (about E / 10 steps, at most 86 at width 4096); a line of depths
// carries that many far-plane (index 0) pixels before and after the image.
constexpr int kRayReach = 128;

// What ends a conversion early, thrown inside the library and turned into
// a Result at its face; `detail` adds to the message (the width found).
struct Stop {
  Problem problem;
  std::string detail;
};

// The library's own one-line message for a problem.
std::string messageof(const Stop& stop);

}  // namespace depthos
