// decode_avx2.cpp - the decoder's bulk 32 bytes of packets at a time, on x86
// processors with AVX2's 32-byte vectors.
#include "cpu/cpu.h"

#if DEPTHOS_AVX2

#include <immintrin.h>

#include <algorithm>

#include "pcx/decode.h"
#include "pcx/decode_vector.h"

namespace depthos {

namespace {

// widepackets reads 32 bytes at a time.
constexpr int kWideBytes = 2 * kPacketBytes;

// The low 32 bits of `bits` as 32 lanes: 0xFF in lane k where bit k is set.
__attribute__((target("avx2"))) __m256i lanesof32(uint32_t bits) {
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(bits)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

// The 32 lanes of v moved up by one, across the halves, lane 0 zero.
__attribute__((target("avx2"))) __m256i nextlane(__m256i v) {
  return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 15);
}

// For each pixel place, the lane of the byte it comes from, in both halves
// at once (see the SSSE3 decoder's sourcelanes).
__attribute__((target("avx2"))) __m256i sourcelaneswide(__m256i ends, __m256i place) {
  __m256i lane = _mm256_setzero_si256();
  for (int step = 8; step >= 1; step /= 2) {
    const __m256i probe = _mm256_shuffle_epi8(ends, _mm256_add_epi8(lane, _mm256_set1_epi8(static_cast<char>(step - 1))));
    const __m256i before = _mm256_cmpeq_epi8(_mm256_min_epu8(probe, place), probe);  // probe <= place
    lane = _mm256_add_epi8(lane, _mm256_and_si256(before, _mm256_set1_epi8(static_cast<char>(step))));
  }
  return lane;
}

// anypackets for 32 bytes at once: the counts are found for all of them,
// and each half's pixels by shuffles (which work within halves), the
// second half's stored after the first's. Returns 0 if either half makes
// more than kShortPixels pixels or the pixels do not fit; then anypackets
// takes the next sixteen bytes.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline int widepackets(const uint8_t* from, uint8_t* into,
                                                                                 int room, int& made) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  const __m256i countflag = _mm256_set1_epi8(static_cast<char>(kCountFlag));
  const __m256i highlanes = _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, countflag), bytes);
  int used;
  const uint32_t counts = countbytesof(static_cast<uint32_t>(_mm256_movemask_epi8(highlanes)), kWideBytes, used);
  const __m256i countlanes = lanesof32(counts);
  const __m256i runs = _mm256_and_si256(_mm256_sub_epi8(bytes, countflag), countlanes);
  const __m256i bare =
      _mm256_andnot_si256(_mm256_or_si256(highlanes, nextlane(countlanes)), _mm256_set1_epi8(1));
  const __m256i lengths = _mm256_or_si256(nextlane(runs), bare);
  const __m256i sums = _mm256_sad_epu8(lengths, _mm256_setzero_si256());
  const int first = _mm256_extract_epi16(sums, 0) + _mm256_extract_epi16(sums, 4);
  const int second = _mm256_extract_epi16(sums, 8) + _mm256_extract_epi16(sums, 12);
  const int rounds = (std::max(first, second) + kPacketBytes - 1) / kPacketBytes;
  if (first > kShortPixels || second > kShortPixels || first + kPacketBytes * rounds > room + kDecodeSlack ||
      first + second > room) {
    return 0;
  }
  __m256i ends = lengths;  // running totals within each half
  ends = _mm256_add_epi8(ends, _mm256_slli_si256(ends, 1));
  ends = _mm256_add_epi8(ends, _mm256_slli_si256(ends, 2));
  ends = _mm256_add_epi8(ends, _mm256_slli_si256(ends, 4));
  ends = _mm256_add_epi8(ends, _mm256_slli_si256(ends, 8));
  __m256i places = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256i pixels[kShortPixels / kPacketBytes];
  for (int k = 0; k < rounds; ++k) {
    pixels[k] = _mm256_shuffle_epi8(bytes, sourcelaneswide(ends, places));
    places = _mm256_add_epi8(places, _mm256_set1_epi8(kPacketBytes));
  }
  // The first half's pixels, then the second's over what the first's last
  // shuffle left past its end.
  for (int k = 0; k < rounds; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(into + kPacketBytes * k), _mm256_castsi256_si128(pixels[k]));
  }
  for (int k = 0; k < rounds; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(into + first + kPacketBytes * k), _mm256_extracti128_si256(pixels[k], 1));
  }
  made = first + second;
  return used;
}

// widepackets over and over, while its 32 bytes lie in the block and it can
// take them; the loop is its own, so that `at` and `filled` stay in registers
// and no call is made for each 32 bytes.
__attribute__((target("avx2"))) void widepacketrun(const uint8_t* block, int length, uint8_t* into, int filewidth,
                                                   int& at, int& filled) {
  int a = at, l = filled;
  while (a + kWideBytes <= length) {
    int made;
    const int used = widepackets(block + a, into + l, filewidth - l, made);
    if (used == 0) break;
    a += used;
    l += made;
  }
  at = a;
  filled = l;
}

}  // namespace

// 32 bytes at a time where widepackets can take them, sixteen where
// anypackets can, and the rest a word at a time.
void packetsavx2(const uint8_t* block, int length, uint8_t* into, int filewidth, int& at, int& filled) {
  do {
    widepacketrun(block, length, into, filewidth, at, filled);
  } while (packetstep(block, length, into, filewidth, at, filled));
  wordpackets(block, length, into, filewidth, at, filled);
}

}  // namespace depthos

#endif
