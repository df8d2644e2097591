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
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&eight, steep + 8 * j, sizeof eight);
    } else {
      for (int b = 0; b < 8; ++b) eight |= uint64_t{steep[8 * j + b]} << (8 * b);
    }
    bits |= ((eight * kGather) >> 56) << (8 * j);
  }
  return bits;
}

namespace {

int16_t floored(int32_t reach) { return static_cast<int16_t>(std::max<int32_t>(reach, INT16_MIN)); }

// bestreach cuts the line into kChains pieces and walks them side by side:
// each best follows from the one beside it, a chain of dependent steps, and
// independent chains keep the processor busy. Within a piece, the best over
// the pixels of that piece; then what lies beyond the piece (the pieces
// past it and the far plane) is brought in by a loop compilers take many
// pixels at a time. A best is kept as index + climb * j going left and
// index - climb * j going right, so that it needs no step on each pixel.
constexpr int kChains = 4;
constexpr int32_t kNothing = INT32_MIN / 4;  // below any best, with room to add climb * x

struct Pieces {
  int length;  // of each piece but the last, which also takes the rest
  int32_t left[kChains];   // the best index + climb * j over each piece
  int32_t right[kChains];  // the best index - climb * j over each piece
};

// reach[x] = the best index - climb * (j - x) over the pixels j > x of x's
// piece, floored; the best of each piece kept as index - climb * j.
void rightwithin(int climb, const uint8_t* r, int w, int16_t* reach, Pieces& p) {
  int32_t best[kChains];  // for the pixel each chain is at
  for (int32_t& b : best) b = kNothing;
  const int last = kChains - 1;
  for (int x = w - 1; x >= kChains * p.length; --x) {
    reach[x] = floored(best[last]);
    best[last] = std::max<int32_t>(best[last], r[x]) - climb;
  }
  for (int t = p.length - 1; t >= 0; --t) {
    for (int c = 0; c < kChains; ++c) {
      const int x = c * p.length + t;
      reach[x] = floored(best[c]);
      best[c] = std::max<int32_t>(best[c], r[x]) - climb;
    }
  }
  // Each chain is now at the pixel before its piece.
  for (int c = 0; c < kChains; ++c) p.right[c] = best[c] - climb * (c * p.length - 1);
}

// reach[x] = the better of itself and the best index - climb * (x - j)
// over the pixels j < x of x's piece, floored; the best of each piece kept
// as index + climb * j.
void leftwithin(int climb, const uint8_t* r, int w, int16_t* reach, Pieces& p) {
  int32_t best[kChains];
  for (int32_t& b : best) b = kNothing;
  for (int t = 0; t < p.length; ++t) {
    for (int c = 0; c < kChains; ++c) {
      const int x = c * p.length + t;
      reach[x] = std::max(reach[x], floored(best[c]));
      best[c] = std::max<int32_t>(best[c], r[x]) - climb;
    }
  }
  const int last = kChains - 1;
  for (int x = kChains * p.length; x < w; ++x) {
    reach[x] = std::max(reach[x], floored(best[last]));
    best[last] = std::max<int32_t>(best[last], r[x]) - climb;
  }
  // Each chain is now at the pixel after its piece.
  for (int c = 0; c < kChains; ++c) p.left[c] = best[c] + climb * (c == last ? w : (c + 1) * p.length);
}

// Each piece's pixels take the best from beyond it on either side: the far
// planes just beyond the line (index 0 at j = -1 and j = w) and the pieces
// between.
void beyondpieces(int climb, int w, int16_t* reach, const Pieces& p) {
  int32_t fromleft[kChains], fromright[kChains];
  fromleft[0] = -climb;
  for (int c = 1; c < kChains; ++c) fromleft[c] = std::max(fromleft[c - 1], p.left[c - 1]);
  fromright[kChains - 1] = -climb * w;
  for (int c = kChains - 2; c >= 0; --c) fromright[c] = std::max(fromright[c + 1], p.right[c + 1]);
  for (int c = 0; c < kChains; ++c) {
    const int from = c * p.length, to = c == kChains - 1 ? w : from + p.length;
    const int32_t left = fromleft[c], right = fromright[c];
    for (int x = from; x < to; ++x) {
      reach[x] = std::max({reach[x], floored(left - climb * x), floored(right + climb * x)});
    }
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

void bestreachportable(int climb, const uint8_t* r, int w, int16_t* reach) {
  Pieces pieces;
  pieces.length = w / kChains;
  rightwithin(climb, r, w, reach, pieces);
  leftwithin(climb, r, w, reach, pieces);
  beyondpieces(climb, w, reach, pieces);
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
