// bounds.cpp - the bound, the quick test and the steps of a line on any
// processor, in loops over bytes and words that compilers take many pixels
// at a time.
#include "stereo/bounds.h"

#include <algorithm>
#include <bit>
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
  // The difference kept in bytes, as the larger less the smaller: sixteen
  // pixels to an instruction, where a difference of ints takes four.
  uint8_t steep[64];
  const auto gentle = static_cast<uint8_t>(gentlestep);
  for (int k = 0; k < 64; ++k) {
    const uint8_t now = r[x + k], before = r[x + k - 1];
    steep[k] = static_cast<uint8_t>(std::max(now, before) - std::min(now, before)) > gentle;
  }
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

// bestreach from the best on each side. Going left to right, the best
// r[j] - climb * (x - j) over j <= x is at least r[x], so it can be held
// at least 0 (in a byte) with nothing lost, and a pixel t steps away with
// climb * t >= 255 never adds to it. It is found by doubling: a step of k
// takes for each pixel the better of its own best and the best k pixels
// before it less climb * k (at least 0), so that after the steps of 1, 2,
// 4 .. k each best covers the 2k pixels up to it; the steps stop once
// climb * k reaches 255 or k the line's width. Each step is a loop over the
// line's bytes that compilers take many pixels at a time. The same from the
// right; then reach[x] = the better of the bests at x - 1 and x + 1 (0, the
// far plane, beyond the ends) less climb.
constexpr int kIndexTop = 255;

// One step of k, left to right: into `to`, each entry of `from` or the one k
// before it less drop (clipped at 0), whichever is more.
void stepleft(const uint8_t* from, uint8_t* to, int w, int k, uint8_t drop) {
  std::memcpy(to, from, static_cast<size_t>(k));
  for (int x = k; x < w; ++x) to[x] = std::max(from[x], static_cast<uint8_t>(std::max(from[x - k], drop) - drop));
}

// The same right to left: from the entry k after each.
void stepright(const uint8_t* from, uint8_t* to, int w, int k, uint8_t drop) {
  for (int x = 0; x < w - k; ++x) to[x] = std::max(from[x], static_cast<uint8_t>(std::max(from[x + k], drop) - drop));
  std::memcpy(to + (w - k), from + (w - k), static_cast<size_t>(k));
}

// The bests on one side of r[0 .. w - 1]: in `best` or `spare`, whichever
// the last step wrote, or r itself if no step is needed.
template <bool kFromLeft>
const uint8_t* bests(int climb, const uint8_t* r, int w, uint8_t* best, uint8_t* spare) {
  const uint8_t* from = r;
  uint8_t* to = best;
  for (int k = 1; k < w && int64_t{k} * climb < kIndexTop; k *= 2) {
    const auto drop = static_cast<uint8_t>(k * climb);
    if constexpr (kFromLeft) {
      stepleft(from, to, w, k, drop);
    } else {
      stepright(from, to, w, k, drop);
    }
    from = to;
    to = to == best ? spare : best;
  }
  return from;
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
  uint8_t first[kMaxWidth], second[kMaxWidth], third[kMaxWidth];
  const uint8_t* left = bests<true>(climb, r, w, first, second);
  const uint8_t* right = bests<false>(climb, r, w, third, left == first ? second : first);
  // best - climb, floored: only a climb beyond 16 bits takes it below INT16_MIN.
  auto put = [&](int x, int best) { reach[x] = static_cast<int16_t>(std::max<int64_t>(int64_t{best} - climb, INT16_MIN)); };
  if (w == 1) {
    put(0, 0);
    return;
  }
  put(0, right[1]);
  if (climb <= -INT16_MIN) {
    for (int x = 1; x < w - 1; ++x) reach[x] = static_cast<int16_t>(std::max(left[x - 1], right[x + 1]) - climb);
  } else {
    for (int x = 1; x < w - 1; ++x) put(x, std::max(left[x - 1], right[x + 1]));
  }
  put(w - 1, left[w - 2]);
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
