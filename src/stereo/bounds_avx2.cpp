// bounds_avx2.cpp - the bound sixteen pixels at a time, on x86 processors
// with AVX2's 32-byte vectors: the running maximum is taken within each
// half of eight lanes, as in the SSSE3 kernel, and then across them.
#include "cpu/cpu.h"

#if DEPTHOS_AVX2

#include <immintrin.h>

#include "stereo/bounds.h"

namespace depthos {

__attribute__((target("avx2"))) void bestreachavx2(int climb, const uint8_t* r, int w, int16_t* reach) {
  int16_t* fromright = reach;  // the first pass's result, which the second reads back and replaces
  const int blocks = (w + 15) / 16;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i steps = _mm256_mullo_epi16(_mm256_set1_epi16(static_cast<int16_t>(climb)),
                                           _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  const int offset = climb * (w + 16);
  __m256i carry = zero;
  for (int b = blocks - 1; b >= 0; --b) {
    const int x = 16 * b;
    const __m256i depth = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)));
    const __m256i at = _mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(climb * x)), steps);
    __m256i best = _mm256_add_epi16(_mm256_sub_epi16(depth, at), _mm256_set1_epi16(static_cast<int16_t>(offset)));
    best = _mm256_max_epi16(best, _mm256_srli_si256(best, 2));
    best = _mm256_max_epi16(best, _mm256_srli_si256(best, 4));
    best = _mm256_max_epi16(best, _mm256_srli_si256(best, 8));
    // The high half's best, lane 8, into the low half.
    const __m256i high = _mm256_permute2x128_si256(best, best, 0x81);
    best = _mm256_max_epi16(best, _mm256_shuffle_epi32(_mm256_shufflelo_epi16(high, 0), 0));
    // Over j > x, lane by lane: each lane takes the next one's best.
    const __m256i next = _mm256_alignr_epi8(_mm256_permute2x128_si256(best, best, 0x81), best, 2);
    const __m256i beyond = _mm256_max_epi16(next, carry);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(fromright + x),
                        _mm256_add_epi16(_mm256_sub_epi16(beyond, _mm256_set1_epi16(static_cast<int16_t>(offset))), at));
    carry = _mm256_max_epi16(carry, _mm256_broadcastw_epi16(_mm256_castsi256_si128(best)));
  }
  carry = zero;
  for (int b = 0; b < blocks; ++b) {
    const int x = 16 * b;
    const __m256i depth = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)));
    const __m256i at = _mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(climb * x + climb)), steps);
    __m256i best = _mm256_add_epi16(depth, at);
    best = _mm256_max_epi16(best, _mm256_slli_si256(best, 2));
    best = _mm256_max_epi16(best, _mm256_slli_si256(best, 4));
    best = _mm256_max_epi16(best, _mm256_slli_si256(best, 8));
    // The low half's best, lane 7, into the high half.
    const __m256i low = _mm256_permute2x128_si256(best, best, 0x08);
    best = _mm256_max_epi16(best, _mm256_shuffle_epi32(_mm256_shufflehi_epi16(low, 0xFF), 0xFF));
    // Over j < x: each lane takes the one before's best.
    const __m256i before = _mm256_alignr_epi8(best, _mm256_permute2x128_si256(best, best, 0x08), 14);
    const __m256i fromleft = _mm256_sub_epi16(_mm256_max_epi16(before, carry), at);
    const __m256i both = _mm256_max_epi16(fromleft, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fromright + x)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(reach + x), both);
    carry = _mm256_max_epi16(carry, _mm256_set1_epi16(static_cast<int16_t>(_mm256_extract_epi16(best, 15))));
  }
}

}  // namespace depthos

#endif
