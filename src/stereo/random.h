// random.h - the one pseudo-random source of a run.
//
// A linear congruential generator modulo 2^32, x -> 22695477 x + 1, started
// at 1 for every run and never seeded from the clock, so that the same depth
// map always gives the same stereogram. A draw is bits 16 to 30 of the new
// state. The synthesis draws once for every free pixel and colours with the
// draw's low byte; the palette trailer takes 768 more draws.
//
// Since a run of n draws is itself a map x -> A x + C, the state n draws on
// follows in O(log n) steps (skipdraws), and draws can be made several at a
// time in independent lanes (drawbytes), which is what lets lines be coloured
// out of order and quickly.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

namespace depthos {

constexpr uint32_t kRandMultiplier = 22695477u;
constexpr uint32_t kRandIncrement = 1u;
constexpr uint32_t kRandStart = 1u;

// The next value, 0 to 32767, from `state`, which moves one draw on.
inline int draw(uint32_t& state) {
  state = state * kRandMultiplier + kRandIncrement;
  return static_cast<int>((state >> 16) & 0x7FFF);
}

// The state n draws after `state`.
uint32_t skipdraws(uint32_t state, uint64_t n);

// The kernels: the low bytes of the next n draws from `state`, which moves
// n draws on.
void drawbytesportable(uint32_t& state, int n, uint8_t* bytes);
#if DEPTHOS_AVX2
void drawbytesavx2(uint32_t& state, int n, uint8_t* bytes);
#endif

}  // namespace depthos
