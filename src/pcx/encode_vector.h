// encode_vector.h - what the SSSE3 and AVX2 encoders share: gathering the
// packet bytes kept among a block's candidates.
#pragma once

#include "cpu/cpu.h"

#if DEPTHOS_SSSE3

#include <immintrin.h>

#include <cstdint>

#include "cpu/lanes.h"

namespace depthos {

// Run starts are kept in bytes as 64 + (start - x): from 64 - the carry
// allowed for a run begun before the block to 64 + 32, all unsigned and
// ordered.
constexpr int kStartBias = 64;

// Stores the kept bytes of pair[0..7], as marked in `marks`, at out.
DEPTHOS_TARGET_SSSE3 inline uint8_t* keepbytes(__m128i pair, int marks, uint8_t* out) {
  const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(kByteMasks.keep[marks]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(pair, order));
  return out + kByteMasks.count[marks];
}

// Takes first and second lane by lane, as first[0], second[0], first[1],
// second[1], ..., and stores at out those of the 32 bytes whose lanes are
// set in keepfirst and keepsecond, in that order; returns the end.
DEPTHOS_TARGET_SSSE3 inline uint8_t* keeppairs(__m128i first, __m128i second, __m128i keepfirst,
                                                           __m128i keepsecond, uint8_t* out) {
  const int marklow = _mm_movemask_epi8(_mm_unpacklo_epi8(keepfirst, keepsecond));
  const int markhigh = _mm_movemask_epi8(_mm_unpackhi_epi8(keepfirst, keepsecond));
  const __m128i low = _mm_unpacklo_epi8(first, second);
  const __m128i high = _mm_unpackhi_epi8(first, second);
  out = keepbytes(low, marklow & 0xFF, out);
  out = keepbytes(_mm_srli_si128(low, 8), marklow >> 8, out);
  out = keepbytes(high, markhigh & 0xFF, out);
  return keepbytes(_mm_srli_si128(high, 8), markhigh >> 8, out);
}

// The SSSE3 encoder from pixel x on, a run having begun at `start`,
// writing at `packed`; returns the bytes written there.
int packfrom(uint8_t* line, int x, int n, int start, uint8_t* packed);

}  // namespace depthos

#endif
