// colouring.h - colours a linked line from right to left: each free pixel
// takes the next draw of the random source, each linked one the colour of
// the pixel it links to, which lies right of it and is coloured already.
#pragma once

#include <cstdint>

#include "base.h"
#include "cpu/cpu.h"

namespace depthos {

// The colouring kernels read up to sixteen bytes before the draws they are
// given and one after the last.
constexpr int kDrawRoom = 16;
constexpr int kDrawSlack = 1;

// The kernels. countfree: the free pixels of the line same[0 .. w - 1],
// which is how many draws colouring it takes.
int countfreeportable(const int16_t* same, int w);
#if DEPTHOS_AVX2
int countfreeavx2(const int16_t* same, int w);
#endif

// colourline: colours the linked line same[0 .. w - 1] into colour, the n
// free pixels from the right taking draws[0 .. n - 1] in turn.
void colourlineportable(const int16_t* same, int w, const uint8_t* draws, int n, uint8_t* colour);
#if DEPTHOS_SSSE3
void colourlinessse3(const int16_t* same, int w, const uint8_t* draws, int n, uint8_t* colour);
#endif

// A line with more free pixels than its width / kScattered has them spread
// at random among the linked ones (noise, or a busy map's hidden points),
// where a branch on each pixel would be mispredicted; on a smooth map
// they lie together at the line's right end.
constexpr int kScattered = 4;

// Colours pixels x1 - 1 down to x0 one at a time, taking the draws from
// `draws` on: without a branch on the pixel where free pixels are scattered.
inline void colourpixels(const int16_t* same, int x0, int x1, uint8_t* colour, const uint8_t*& draws, bool scattered) {
  if (scattered) {
    for (int x = x1 - 1; x >= x0; --x) {
      const int free = same[x] == x;  // 0 or 1
      const int copied = colour[same[x]];
      colour[x] = static_cast<uint8_t>(copied ^ ((copied ^ *draws) & -free));  // free ? *draws : copied
      draws += free;
    }
  } else {
    for (int x = x1 - 1; x >= x0; --x) colour[x] = same[x] == x ? *draws++ : colour[same[x]];
  }
}

}  // namespace depthos
