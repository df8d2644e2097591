// bounds_ssse3.cpp - the steps of a line sixteen pixels to a comparison, and
// the bound eight pixels at a time, on x86 processors with SSSE3.
#include "cpu/cpu.h"

#if DEPTHOS_SSSE3

#include <immintrin.h>

#include "stereo/bounds.h"

namespace depthos {

DEPTHOS_TARGET_SSE2 uint64_t runstartbitsssse3(const uint8_t* r, int x) {
  uint64_t bits = 0;
  for (int j = 0; j < 4; ++j) {
    const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x + 16 * j));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x + 16 * j - 1));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(now, before)));
    bits |= uint64_t{~equal & 0xFFFFu} << (16 * j);
  }
  return bits;
}

// The difference is the larger of the two saturated subtractions, and it is
// steep where taking gentlestep from it, saturated, leaves more than 0.
DEPTHOS_TARGET_SSE2 uint64_t steepbitsssse3(const uint8_t* r, int x, int gentlestep) {
  const __m128i gentlest = _mm_set1_epi8(static_cast<char>(gentlestep));
  uint64_t bits = 0;
  for (int j = 0; j < 4; ++j) {
    const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x + 16 * j));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x + 16 * j - 1));
    const __m128i apart = _mm_or_si128(_mm_subs_epu8(now, before), _mm_subs_epu8(before, now));
    const __m128i gentleonly = _mm_cmpeq_epi8(_mm_subs_epu8(apart, gentlest), _mm_setzero_si128());
    bits |= uint64_t{~static_cast<unsigned>(_mm_movemask_epi8(gentleonly)) & 0xFFFFu} << (16 * j);
  }
  return bits;
}

// Eight pixels at a time in 16 bits. From the right, the best over x + 1,
// x + 2, ... is climb * x plus the greatest r[j] - climb * j for j > x: a
// running maximum, taken within eight lanes by shifting and comparing, and
// carried from block to block. From the left likewise with r[j] + climb * j.
// Offsets keep every value at 0 or above, so that the zeros the shifts
// bring in never win; the blocks may run past the line's end into its
// far-plane margin, whose zeros are the far plane itself.
DEPTHOS_TARGET_SSSE3 void bestreachssse3(int climb, const uint8_t* r, int w, int16_t* reach) {
  int16_t* fromright = reach;  // the first pass's result, which the second reads back and replaces
  const int blocks = (w + 7) / 8;
  const __m128i zero = _mm_setzero_si128();
  const __m128i steps = _mm_mullo_epi16(_mm_set1_epi16(static_cast<int16_t>(climb)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  const int offset = climb * (w + 8);
  __m128i carry = zero;  // nothing seen yet: below the far plane just beyond the line
  for (int b = blocks - 1; b >= 0; --b) {
    const int x = 8 * b;
    const __m128i depth = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + x)), zero);
    const __m128i at = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(climb * x)), steps);  // climb * j
    __m128i best = _mm_add_epi16(_mm_sub_epi16(depth, at), _mm_set1_epi16(static_cast<int16_t>(offset)));
    best = _mm_max_epi16(best, _mm_srli_si128(best, 2));
    best = _mm_max_epi16(best, _mm_srli_si128(best, 4));
    best = _mm_max_epi16(best, _mm_srli_si128(best, 8));
    const __m128i beyond = _mm_max_epi16(_mm_srli_si128(best, 2), carry);  // over j > x, lane by lane
    _mm_storeu_si128(reinterpret_cast<__m128i*>(fromright + x),
                     _mm_add_epi16(_mm_sub_epi16(beyond, _mm_set1_epi16(static_cast<int16_t>(offset))), at));
    carry = _mm_max_epi16(carry, _mm_shuffle_epi32(_mm_shufflelo_epi16(best, 0), 0));
  }
  carry = zero;  // the far plane just before the line, at 0 - climb, offset by climb
  for (int b = 0; b < blocks; ++b) {
    const int x = 8 * b;
    const __m128i depth = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + x)), zero);
    const __m128i at = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(climb * x + climb)), steps);
    __m128i best = _mm_add_epi16(depth, at);
    best = _mm_max_epi16(best, _mm_slli_si128(best, 2));
    best = _mm_max_epi16(best, _mm_slli_si128(best, 4));
    best = _mm_max_epi16(best, _mm_slli_si128(best, 8));
    const __m128i before = _mm_sub_epi16(_mm_max_epi16(_mm_slli_si128(best, 2), carry), at);
    const __m128i both = _mm_max_epi16(before, _mm_loadu_si128(reinterpret_cast<const __m128i*>(fromright + x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(reach + x), both);
    carry = _mm_max_epi16(carry, _mm_shuffle_epi32(_mm_shufflehi_epi16(best, 0xFF), 0xFF));
  }
}

}  // namespace depthos

#endif
