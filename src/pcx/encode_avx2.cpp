// encode_avx2.cpp - the encoder 32 pixels at a time, on x86 processors with
// AVX2's 32-byte vectors: the running maximum is taken within each half,
// then carried from the low half into the high, and each half's candidates
// are kept as in the SSSE3 encoder; the last pixels of the line go to it.
#include "cpu/cpu.h"

#if DEPTHOS_AVX2

#include "pcx/encode.h"
#include "pcx/encode_vector.h"

namespace depthos {

namespace {

// A run longer than this may be going on when a block of 32 starts, and is
// left to runpixel (see the SSSE3 encoder's kVectorCarry).
constexpr int kWideCarry = kMaxRun - 32;

}  // namespace

__attribute__((target("avx2"))) int packlineavx2(uint8_t* line, int n, uint8_t* packed) {
  line[n] = static_cast<uint8_t>(~line[n - 1]);
  uint8_t* out = packed;
  int start = 0;
  int x = 0;
  const __m256i biasedlane =
      _mm256_add_epi8(_mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 32),
                      _mm256_set1_epi8(kStartBias));
  const __m256i countflag = _mm256_set1_epi8(static_cast<char>(kCountFlag));
  const __m256i one = _mm256_set1_epi8(1);
  for (; x + 32 <= n; x += 32) {
    if (x - start > kWideCarry) {
      for (int k = 0; k < 32; ++k) out = runpixel(line, x + k, start, out);
      continue;
    }
    const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + x));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + x + 1));
    const __m256i goeson = _mm256_cmpeq_epi8(value, next);
    __m256i ends = _mm256_andnot_si256(goeson, biasedlane);
    ends = _mm256_max_epu8(ends, _mm256_slli_si256(ends, 1));
    ends = _mm256_max_epu8(ends, _mm256_slli_si256(ends, 2));
    ends = _mm256_max_epu8(ends, _mm256_slli_si256(ends, 4));
    ends = _mm256_max_epu8(ends, _mm256_slli_si256(ends, 8));
    // The low half's last, lane 15, into every lane of the high half.
    const __m256i low = _mm256_permute2x128_si256(ends, ends, 0x08);
    ends = _mm256_max_epu8(ends, _mm256_shuffle_epi8(low, _mm256_set1_epi8(15)));
    // Each lane's run starts where the run before it ended: the lane
    // before's end, across the halves.
    const __m256i before = _mm256_alignr_epi8(ends, _mm256_permute2x128_si256(ends, ends, 0x08), 15);
    const __m256i starts = _mm256_max_epu8(before, _mm256_set1_epi8(static_cast<char>(kStartBias + start - x)));
    const __m256i run = _mm256_sub_epi8(biasedlane, starts);  // 1 .. 63
    const __m256i count = _mm256_add_epi8(run, countflag);
    const __m256i high = _mm256_cmpeq_epi8(_mm256_max_epu8(value, countflag), value);
    const __m256i keepcount = _mm256_andnot_si256(goeson, _mm256_or_si256(_mm256_cmpgt_epi8(run, one), high));
    const __m256i keepvalue = _mm256_andnot_si256(goeson, _mm256_set1_epi8(-1));
    out = keeppairs(_mm256_castsi256_si128(count), _mm256_castsi256_si128(value), _mm256_castsi256_si128(keepcount),
                    _mm256_castsi256_si128(keepvalue), out);
    out = keeppairs(_mm256_extracti128_si256(count, 1), _mm256_extracti128_si256(value, 1),
                    _mm256_extracti128_si256(keepcount, 1), _mm256_extracti128_si256(keepvalue, 1), out);
    const int last = _mm256_extract_epi8(ends, 31);
    start = last != 0 ? x + last - kStartBias : start;
  }
  return static_cast<int>(out - packed) + packfrom(line, x, n, start, out);
}

}  // namespace depthos

#endif
