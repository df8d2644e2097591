// bounds.cpp - the bound, the quick test and the steps of a line, a word
// of pixels at a time, on any processor.
#include "stereo/bounds.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace depthos {

uint64_t runstartbitsportable(const uint8_t* r, int x) {
  // Of the bytes of r[x ..] XOR r[x - 1 ..], the ones that are not zero,
  // their high bits gathered by a multiply as in hiddenmask.
  constexpr uint64_t kGather = 0x0102040810204080ull;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kLowBits = 0x0101010101010101ull;
  uint64_t bits = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (int j = 0; j < 8; ++j) {
      uint64_t now, before;
      std::memcpy(&now, r + x + 8 * j, sizeof now);
      std::memcpy(&before, r + x + 8 * j - 1, sizeof before);
      const uint64_t diff = now ^ before;
      const uint64_t nonzero = ((((diff & kLow7) + kLow7) | diff) >> 7) & kLowBits;
      bits |= ((nonzero * kGather) >> 56) << (8 * j);
    }
  } else {
    for (int k = 0; k < 64; ++k) bits |= uint64_t{r[x + k] != r[x + k - 1]} << k;
  }
  return bits;
}

uint64_t steepbitsportable(const uint8_t* r, int x, int gentlestep) {
  // A byte for each pixel first, which compilers take many pixels at a
  // time; then each eight bytes (0 or 1) gathered into eight bits by a
  // multiply, as in runstartbitsportable, from a word made in pixel order
  // whatever the processor's byte order.
  constexpr uint64_t kGather = 0x0102040810204080ull;
  uint8_t steep[64];
  for (int k = 0; k < 64; ++k) steep[k] = std::abs(r[x + k] - r[x + k - 1]) > gentlestep;
  uint64_t bits = 0;
  for (int j = 0; j < 8; ++j) {
    uint64_t eight = 0;
    for (int b = 0; b < 8; ++b) eight |= uint64_t{steep[8 * j + b]} << (8 * b);
    bits |= ((eight * kGather) >> 56) << (8 * j);
  }
  return bits;
}

namespace {

int16_t floored(int32_t reach) { return static_cast<int16_t>(std::max<int32_t>(reach, INT16_MIN)); }

// fromright[x] = the best index - climb * t over x + 1, x + 2, ... and
// the far plane beyond the line. Each value follows from the one to its
// right, a chain of dependent steps; the two halves of the line are walked
// side by side to halve its length, and then the best from the right half,
// climb lower each pixel, is brought into the left half.
void bestfromright(int climb, const uint8_t* r, int w, int16_t* fromright) {
  const int mid = w / 2;
  int32_t reachleft = -climb, reachright = -climb;
  for (int k = 0; k < w - mid; ++k) {
    const int xr = w - 1 - k;
    fromright[xr] = floored(reachright);
    reachright = std::max<int32_t>(r[xr], reachright) - climb;
    if (k < mid) {
      const int xl = mid - 1 - k;
      fromright[xl] = floored(reachleft);
      reachleft = std::max<int32_t>(r[xl], reachleft) - climb;
    }
  }
  // reachright is now the best seen from mid - 1. The left half started
  // from the far plane just beyond mid - 1, which this always beats.
  for (int x = mid - 1; x >= 0; --x) {
    fromright[x] = std::max(fromright[x], floored(reachright));
    reachright -= climb;
  }
}

// The 64 bytes from hidden on, each 0 or 1, as the bits of one word: eight
// bytes at a time are gathered into one by a multiply that sends the low
// bit of byte j to bit 56 + j, with no carries between them.
uint64_t hiddenmask(const uint8_t* hidden) {
  constexpr uint64_t kGather = 0x0102040810204080ull;
  uint64_t mask = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (int j = 0; j < 8; ++j) {
      uint64_t bytes;
      std::memcpy(&bytes, hidden + 8 * j, sizeof bytes);
      mask |= ((bytes * kGather) >> 56) << (8 * j);
    }
  } else {
    for (int k = 0; k < 64; ++k) mask |= uint64_t{hidden[k]} << k;
  }
  return mask;
}

}  // namespace

// The better of fromright and the same from the left.
void bestreachportable(int climb, const uint8_t* r, int w, int16_t* reach) {
  bestfromright(climb, r, w, reach);
  int32_t fromleft = -climb;
  for (int x = 0; x < w; ++x) {
    reach[x] = std::max(reach[x], floored(fromleft));
    fromleft = std::max<int32_t>(r[x], fromleft) - climb;
  }
}

// By adding neighbouring fields (a popcount instruction cannot be assumed,
// and the library's routine is a call).
int bitcount(uint64_t v) {
  v -= (v >> 1) & 0x5555555555555555ull;
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((v * 0x0101010101010101ull) >> 56);
}

// Written so that the compiler can test many pixels in one instruction. A
// neighbour of index j reaches i + rise exactly when j - (rise - 1),
// floored at 0, exceeds i: all in bytes, sixteen pixels to an instruction,
// 64 at a time, whose results are kept as the bits of one word.
int findsurelyhidden(const Geometry& g, const uint8_t* r, int w, uint64_t* hidden) {
  static_assert(kMaxWidth % 64 == 0 && kRayReach >= kQuickSteps);  // the last word's reads stay in the margin
  uint8_t below[kQuickSteps + 1];  // rise - 1, at most 255
  uint16_t count = 0;  // at most kMaxWidth
  for (int t = 1; t <= kQuickSteps; ++t) below[t] = static_cast<uint8_t>(g.rise[t] - 1);
  for (int base = 0; base < w; base += 64) {
    uint8_t found[64];
    for (int k = 0; k < 64; ++k) {
      const int x = base + k;
      uint8_t h = 0;
      for (int t = 1; t <= kQuickSteps; ++t) {
        const uint8_t j = std::max(r[x - t], r[x + t]);
        h |= static_cast<uint8_t>(std::max(j, below[t]) - below[t]) > r[x];
      }
      found[k] = h;
    }
    uint64_t bits = hiddenmask(found);
    if (w - base < 64) bits &= (uint64_t{1} << (w - base)) - 1;
    hidden[base / 64] = bits;
    count = static_cast<uint16_t>(count + bitcount(bits));
  }
  return count;
}

}  // namespace depthos
