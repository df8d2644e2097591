// decode_ssse3.cpp - the decoder's bulk sixteen bytes of packets at a time,
// on x86 processors with SSSE3's byte shuffle.
#include "cpu/cpu.h"

#if DEPTHOS_SSSE3

#include <immintrin.h>

#include <bit>

#include "cpu/lanes.h"
#include "pcx/decode.h"
#include "pcx/decode_vector.h"

namespace depthos {

namespace {

// For each of sixteen pixel places j in `place`, how many of the sixteen
// lanes of `ends` (each packet's end, counted in pixels, in rising order)
// lie at or before it: that is the lane of the byte the pixel comes from.
// A binary search in every lane at once, each probe a byte shuffle.
DEPTHOS_TARGET_SSSE3 __m128i sourcelanes(__m128i ends, __m128i place) {
  __m128i lane = _mm_setzero_si128();
  for (int step = 8; step >= 1; step /= 2) {
    const __m128i probe = _mm_shuffle_epi8(ends, _mm_add_epi8(lane, _mm_set1_epi8(static_cast<char>(step - 1))));
    const __m128i before = _mm_cmpeq_epi8(_mm_min_epu8(probe, place), probe);  // probe <= place
    lane = _mm_add_epi8(lane, _mm_and_si128(before, _mm_set1_epi8(static_cast<char>(step))));
  }
  return lane;
}

// Stores the `pixels` pixels (at most kShortPixels) of the packets of
// `bytes`, sixteen at a time, at `into`. `lengths` holds the pixels each
// byte gives: a bare byte one, a count none, the value after a count the
// count; so pixel j comes from the byte whose running total of pixels
// first passes j.
DEPTHOS_TARGET_SSSE3 void shortpackets(__m128i bytes, __m128i lengths, int pixels, uint8_t* into) {
  __m128i ends = lengths;  // running totals, lane by lane
  ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 1));
  ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 2));
  ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 4));
  ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 8));
  __m128i places = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int at = 0; at < pixels; at += kPacketBytes) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(into + at), _mm_shuffle_epi8(bytes, sourcelanes(ends, places)));
    places = _mm_add_epi8(places, _mm_set1_epi8(kPacketBytes));
  }
}

}  // namespace

// Bytes that make few pixels, as in nearly all of a noisy or smooth map's
// data, go by shuffles (shortpackets); otherwise each packet takes a few
// steps that need not wait on each other: the bare bytes before it are
// already in place (the sixteen bytes from where the last packet ended are
// stored whole, and the next run overwrites what is too many), and its run
// is stored sixteen at a time.
DEPTHOS_TARGET_SSSE3 int anypackets(const uint8_t* from, uint8_t* into, int room, int& made) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i countflag = _mm_set1_epi8(static_cast<char>(kCountFlag));
  const __m128i highlanes = _mm_cmpeq_epi8(_mm_max_epu8(bytes, countflag), bytes);
  int used;
  const uint32_t counts = countbytesof(static_cast<uint32_t>(_mm_movemask_epi8(highlanes)), kPacketBytes, used);
  // The pixels of each byte: one for a bare byte (neither a count, a
  // byte of 192 or more not after one, nor a value, the byte after a
  // count), the count for a value, none for a count; and their sum.
  const __m128i countlanes = lanesof16(counts);
  const __m128i runs = _mm_and_si128(_mm_sub_epi8(bytes, countflag), countlanes);
  const __m128i bare = _mm_andnot_si128(_mm_or_si128(highlanes, _mm_slli_si128(countlanes, 1)), _mm_set1_epi8(1));
  const __m128i lengths = _mm_or_si128(_mm_slli_si128(runs, 1), bare);
  const __m128i sums = _mm_sad_epu8(lengths, _mm_setzero_si128());
  const int pixels = _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  if (pixels + kPacketBytes > room + kDecodeSlack) return 0;
  if (pixels <= kShortPixels) {
    shortpackets(bytes, lengths, pixels, into);
    made = pixels;
    return used;
  }
  // Otherwise packet by packet.
  uint8_t* out = into;
  int end = 0;  // where the last packet ended
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
  for (unsigned c = counts; c != 0; c &= c - 1) {
    const int at = std::countr_zero(c);
    out += at - end;
    const int n = from[at] - kCountFlag;
    const __m128i run = _mm_set1_epi8(static_cast<char>(from[at + 1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), run);
    for (int k = kPacketBytes; k < n; k += kPacketBytes) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), run);
    out += n;
    end = at + 2;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + end)));
  }
  out += used - end;
  made = static_cast<int>(out - into);
  return used;
}

// Sixteen bytes at a time while they and their pixels lie well inside the
// block and the line, and the rest a word at a time.
void packetsssse3(const uint8_t* block, int length, uint8_t* into, int filewidth, int& at, int& filled) {
  while (packetstep(block, length, into, filewidth, at, filled)) {
  }
  wordpackets(block, length, into, filewidth, at, filled);
}

}  // namespace depthos

#endif
