// colouring.cpp - the colouring a pixel at a time, and the count of a
// line's free pixels, on any processor.
#include "stereo/colouring.h"

#include <cstring>

namespace depthos {

namespace {

constexpr int kBlock = 16;  // pixels a stretched block copies at once

// Whether the sixteen pixels from x on link a fixed distance on, beyond
// them: a stretch of a smooth surface, whose colours, final already, are
// copied whole. In a loop compilers take many pixels at a time.
bool stretched(const int16_t* same, int x) {
  const int to = same[x];
  if (to < x + kBlock) return false;
  int off = 0;
  for (int k = 0; k < kBlock; ++k) off |= same[x + k] ^ (to + k);
  return off == 0;
}

// Whether most blocks of the line look stretched, by a sample of
// kSampleBlocks of them spread along it: only then is the copy tried for
// each block, as on other lines the try would mostly fail.
constexpr int kSampleBlocks = 8;
bool mostlystretched(const int16_t* same, int w) {
  const int blocks = w / kBlock;
  if (blocks < kSampleBlocks) return false;
  int found = 0;
  for (int k = 0; k < kSampleBlocks; ++k) found += stretched(same, w - kBlock * (1 + k * blocks / kSampleBlocks));
  return 2 * found > kSampleBlocks;
}

}  // namespace

// A pixel at a time, but on a line of stretches (a smooth surface) in
// blocks of sixteen from the right, each stretched one copied whole.
void colourlineportable(const int16_t* same, int w, const uint8_t* draws, int n, uint8_t* colour) {
  const bool scattered = n * kScattered > w;
  if (scattered || !mostlystretched(same, w)) {
    colourpixels(same, 0, w, colour, draws, scattered);
    return;
  }
  int x = w;
  for (; x >= kBlock; x -= kBlock) {
    if (stretched(same, x - kBlock)) {
      std::memcpy(colour + x - kBlock, colour + same[x - kBlock], kBlock);
    } else {
      colourpixels(same, x - kBlock, x, colour, draws, false);
    }
  }
  colourpixels(same, 0, x, colour, draws, false);
}

namespace {

// Counted in 16 bits (a line holds at most kMaxWidth pixels), eight or, on
// processors with 32-byte vectors, sixteen pixels to an instruction.
static_assert(kMaxWidth <= INT16_MAX);
[[gnu::always_inline]] inline int countfree(const int16_t* same, int w) {
  uint16_t n = 0;
  for (int16_t x = 0; x < w; ++x) n = static_cast<uint16_t>(n + (same[x] == x));
  return n;
}

}  // namespace

int countfreeportable(const int16_t* same, int w) { return countfree(same, w); }

#if DEPTHOS_AVX2
__attribute__((target("avx2"))) int countfreeavx2(const int16_t* same, int w) { return countfree(same, w); }
#endif

}  // namespace depthos
