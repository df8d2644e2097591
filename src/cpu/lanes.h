// lanes.h - what the sixteen-byte kernels of the codec and the synthesis
// share: bits spread over lanes, and the tables that gather or hand out
// bytes by a mask of eight lanes.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

#if DEPTHOS_SSSE3
#include <immintrin.h>

namespace depthos {

// For each mask m of eight lanes:
//   keep[m]    the positions 0..7 of its set lanes, in order, then "none"
//              (bit 7 set) for the rest: a byte shuffle with it moves the
//              set lanes' bytes to the front;
//   spread[m]  for each set lane, how many set lanes lie below it, and
//              "none" for the others: a byte shuffle with it hands out the
//              bytes 0, 1, 2, ... to the set lanes in order;
//   count[m]   how many lanes are set (a popcount instruction cannot be
//              assumed).
struct ByteMasks {
  alignas(16) uint8_t keep[256][16];
  alignas(16) uint8_t spread[256][8];
  uint8_t count[256];
  constexpr ByteMasks() : keep{}, spread{}, count{} {
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int j = 0; j < 8; ++j) {
        const bool set = (m >> j & 1) != 0;
        spread[m][j] = set ? static_cast<uint8_t>(k) : 0x80;
        if (set) keep[m][k++] = static_cast<uint8_t>(j);
      }
      count[m] = static_cast<uint8_t>(k);
      while (k < 16) keep[m][k++] = 0x80;
    }
  }
};
inline constexpr ByteMasks kByteMasks;

// The low sixteen bits of `bits` as sixteen lanes: 0xFF in lane k where
// bit k is set, 0 elsewhere.
DEPTHOS_TARGET_SSSE3 inline __m128i lanesof16(unsigned bits) {
  const __m128i spread = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(bits)),
                                          _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
  const __m128i bit = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm_cmpeq_epi8(_mm_and_si128(spread, bit), bit);
}

}  // namespace depthos

#endif
