// encode_ssse3.cpp - the encoder sixteen pixels at a time, on x86
// processors with SSSE3's byte shuffle.
#include "cpu/cpu.h"

#if DEPTHOS_SSSE3

#include "pcx/encode.h"
#include "pcx/encode_vector.h"

namespace depthos {

namespace {

// A run longer than this may be going on when a block of sixteen starts,
// and the vector path, whose runs must fit one packet (at most 63 pixels)
// and a signed byte, leaves such blocks to runpixel.
constexpr int kVectorCarry = kMaxRun - 16;

}  // namespace

// Each pixel whose right neighbour differs ends a run and gives two
// candidate bytes, the count 192 + run and the value; the value is always
// kept, the count only for a run of more than one or a value that would
// read as a count. Each run's start is the end of the run before it, plus
// one: a running maximum over the lanes. The candidates, interleaved, are
// moved together eight at a time by a byte shuffle from a table, and each
// group of eight writes at most eight bytes where the two bytes of its four
// pixels may go, so nothing lands past 2n.
DEPTHOS_TARGET_SSSE3 int packfrom(uint8_t* line, int x, int n, int start, uint8_t* packed) {
  line[n] = static_cast<uint8_t>(~line[n - 1]);
  uint8_t* out = packed;
  const __m128i lane = _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const __m128i biasedlane = _mm_add_epi8(lane, _mm_set1_epi8(kStartBias));
  const __m128i countflag = _mm_set1_epi8(static_cast<char>(kCountFlag));
  const __m128i one = _mm_set1_epi8(1);
  for (; x + 16 <= n; x += 16) {
    if (x - start > kVectorCarry) {
      for (int k = 0; k < 16; ++k) out = runpixel(line, x + k, start, out);
      continue;
    }
    const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x + 1));
    const __m128i goeson = _mm_cmpeq_epi8(value, next);
    // Lane k ends a run: 64 + k + 1, where the next run starts; else 0.
    __m128i ends = _mm_andnot_si128(goeson, biasedlane);
    ends = _mm_max_epu8(ends, _mm_slli_si128(ends, 1));
    ends = _mm_max_epu8(ends, _mm_slli_si128(ends, 2));
    ends = _mm_max_epu8(ends, _mm_slli_si128(ends, 4));
    ends = _mm_max_epu8(ends, _mm_slli_si128(ends, 8));
    const __m128i starts = _mm_max_epu8(_mm_slli_si128(ends, 1), _mm_set1_epi8(static_cast<char>(kStartBias + start - x)));
    const __m128i run = _mm_sub_epi8(biasedlane, starts);  // 1 .. 63
    const __m128i count = _mm_add_epi8(run, countflag);
    const __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(value, countflag), value);
    const __m128i keepcount = _mm_andnot_si128(goeson, _mm_or_si128(_mm_cmpgt_epi8(run, one), high));
    const __m128i keepvalue = _mm_andnot_si128(goeson, _mm_set1_epi8(-1));
    out = keeppairs(count, value, keepcount, keepvalue, out);
    // The last run to end in the block sets where the next one starts.
    const int last = _mm_extract_epi16(ends, 7) >> 8;
    start = last != 0 ? x + last - kStartBias : start;
  }
  for (; x < n; ++x) out = runpixel(line, x, start, out);
  return static_cast<int>(out - packed);
}

int packlinessse3(uint8_t* line, int n, uint8_t* packed) { return packfrom(line, 0, n, 0, packed); }

}  // namespace depthos

#endif
