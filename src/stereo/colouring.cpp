// colouring.cpp - the colouring a pixel at a time, and the count of a
// line's free pixels, on any processor.
#include "stereo/colouring.h"

namespace depthos {

void colourlineportable(const int16_t* same, int w, const uint8_t* draws, int n, uint8_t* colour) {
  colourpixels(same, 0, w, colour, draws, n * kScattered > w);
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
