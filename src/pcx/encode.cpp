// encode.cpp - the encoder on any processor: which pixels of a block of 64
// end a run and what bytes they write is found for all of them together,
// then the bytes are moved out one pixel at a time.
#include "pcx/encode.h"

#include <algorithm>
#include <cstring>

namespace depthos {

namespace {

constexpr int kBlock = 64;  // pixels whose flags are found together

// For pixels 0 .. n - 1 of a block, a byte each: ends[k], pixel k ends a
// run (its value is written); keep[k], it also writes a count byte, for a
// run of more than one (its left neighbour is the same) or a value that
// would read as a count. Both come from the pixels alone, in loops that
// compilers take many pixels at a time (an array read back at an offset
// from where it was just written would stall the processor).
struct Flags {
  uint8_t ends[kBlock];
  uint8_t keep[kBlock];
};

// The ends; returns whether every pixel ends a run, and sets `any` to
// whether one does.
bool findends(const uint8_t* p, int n, Flags& f, bool& any) {
  uint8_t all = 1;
  uint8_t some = 0;
  for (int k = 0; k < n; ++k) {
    f.ends[k] = p[k] != p[k + 1];
    all &= f.ends[k];
    some |= f.ends[k];
  }
  any = some != 0;
  return all != 0;
}

// The count bytes kept; `first`: the pixel before the block ended a run.
void findkeep(const uint8_t* p, int n, bool first, Flags& f) {
  for (int k = 1; k < n; ++k) f.keep[k] = f.ends[k] & ((p[k] >= kCountFlag) | (p[k - 1] == p[k]));
  f.keep[0] = f.ends[0] & ((p[0] >= kCountFlag) | !first);
}

// A whole block whose runs are all of kShortRun pixels or fewer (the one
// running in from before it included), as nearly everywhere on a
// stereogram's random dots: a pixel's run length follows from which of the
// pixels before it repeat, with no count carried from pixel to pixel, so
// that what each pixel writes is found by a loop compilers take many pixels
// at a time: two bytes (a count and its value, or its value and a byte the
// next overwrites) and how far it moves on (0 inside a run, 1 or 2 at its
// end), from the ends findends found. False if some run is longer. Reads
// kShortRun pixels before the block.
constexpr int kShortRun = 6;
struct Pairs {
  uint8_t bytes[2 * kBlock];
  uint8_t advance[kBlock];
};

bool shortruns(const uint8_t* p, const Flags& f, Pairs& out) {
  uint8_t longer = 0;
  uint8_t first[kBlock];
  for (int k = 0; k < kBlock; ++k) {
    // r1: pixel k repeats the one before; r2 .. r5: so do the 2 .. 5 before it.
    const uint8_t r1 = p[k] == p[k - 1];
    const uint8_t r2 = r1 & (p[k - 1] == p[k - 2]);
    const uint8_t r3 = r2 & (p[k - 2] == p[k - 3]);
    const uint8_t r4 = r3 & (p[k - 3] == p[k - 4]);
    const uint8_t r5 = r4 & (p[k - 4] == p[k - 5]);
    longer |= r5 & (p[k - 5] == p[k - 6]);
    const auto run = static_cast<uint8_t>(1 + r1 + r2 + r3 + r4 + r5);
    const uint8_t end = f.ends[k];
    const uint8_t keep = end & (r1 | (p[k] >= kCountFlag));
    first[k] = keep != 0 ? static_cast<uint8_t>(kCountFlag + run) : p[k];
    out.advance[k] = static_cast<uint8_t>(end + keep);
  }
  for (int k = 0; k < kBlock; ++k) {
    out.bytes[2 * k] = first[k];
    out.bytes[2 * k + 1] = p[k];
  }
  return longer == 0;
}

// A single pixel, a run of one: its count byte is kept only for a value
// that would read as a count.
inline uint8_t* putsingle(const uint8_t* p, int k, uint8_t* out) {
  *out = kCountFlag + 1;
  out += p[k] >= kCountFlag;
  *out = p[k];
  return out + 1;
}

}  // namespace

// Runs on a stereogram's random dots are short and come at random, so the
// loop that writes takes no branch on the pixels: each pixel stores its
// count byte and its value, and `out` moves past each only when it is
// kept. A run too long for one packet goes through runpixel.
int packlineportable(uint8_t* line, int n, uint8_t* packed) {
  // A sentinel unlike the last pixel ends the last run.
  line[n] = static_cast<uint8_t>(~line[n - 1]);
  uint8_t* out = packed;
  int start = 0;  // the first pixel of the run being read
  Flags f;
  Pairs pairs;
  for (int x = 0; x < n; x += kBlock) {
    const uint8_t* p = line + x;
    const int count = std::min(kBlock, n - x);
    bool any;
    if (findends(p, count, f, any) && start == x) {
      // No two neighbours alike, as on random dots: single pixels.
      int k = 0;
      for (; k + 4 <= count; k += 4) {
        out = putsingle(p, k, out);
        out = putsingle(p, k + 1, out);
        out = putsingle(p, k + 2, out);
        out = putsingle(p, k + 3, out);
      }
      for (; k < count; ++k) out = putsingle(p, k, out);
      start = x + count;
      continue;
    }
    if (!any) continue;  // the run goes on through the block
    if (x > 0 && count == kBlock && shortruns(p, f, pairs)) {
#pragma GCC unroll 8
      for (int k = 0; k < kBlock; ++k) {
        std::memcpy(out, pairs.bytes + 2 * k, 2);
        out += pairs.advance[k];
      }
      int last = kBlock - 1;  // the block's last run end
      while (pairs.advance[last] == 0) --last;
      start = x + last + 1;
      continue;
    }
    findkeep(p, count, start == x, f);
    // Pixels before the block's first run end write nothing. Only the run
    // that ends there can be too long for one packet: those after it begin
    // in the block.
    int k = 0;
    while (f.ends[k] == 0) ++k;
    if (x + k + 1 - start > kMaxRun) {
      out = runpixel(line, x + k, start, out);
      ++k;
    }
    int from = start - x;  // where the run being read began, in the block
#pragma GCC unroll 4
    for (; k < count; ++k) {
      const uint8_t end = f.ends[k];
      *out = static_cast<uint8_t>(kCountFlag + k + 1 - from);
      out += f.keep[k];
      *out = p[k];
      out += end;
      from = end != 0 ? k + 1 : from;
    }
    start = x + from;
  }
  return static_cast<int>(out - packed);
}

}  // namespace depthos
