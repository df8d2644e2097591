// linking_avx2.cpp - links sixteen pixels at a time, on x86 processors with
// AVX2: the gentle stretches of a line, and the pixels of a busy line that
// the bound clears.
//
// Within sixteen neighbouring pixels whose depth indices span less than
// 32, the left-eye offsets and separations are read by two byte shuffles
// each from 32-byte windows of the geometry's byte tables (exact through
// their differences: stereo/geometry.h), or by one from 16 bytes on a
// gentle stretch whose blocks nearly all span less than 16. Where the
// left pixels rise by 0, 1 or 2 from each pixel to the next, the 32 slots
// from the first left pixel are written at once (writeslots); other blocks
// go one or two pixels at a time as the portable kernels take them.
#include "cpu/cpu.h"

#if DEPTHOS_AVX2

#include <immintrin.h>

#include <bit>

#include "cpu/lanes.h"
#include "stereo/links.h"

namespace depthos {

namespace {

constexpr int kLinkLanes = 16;
constexpr int kLookupSpan = 32;  // the indices a lookup of two shuffles can take (a power of two)
static_assert(kLookupSpan <= kTableRead, "a lookup reads kLookupSpan entries from the least index");

// Sixteen slots' links: each slot's own pixel (`base`), plus, where it is a
// left pixel (`hits`), the separation s0 and the byte `mores` added to it.
__attribute__((target("avx2"))) inline __m256i slotlinks(__m256i base, __m256i s0, __m128i hits, __m128i mores) {
  const __m256i by = _mm256_and_si256(_mm256_add_epi16(s0, _mm256_cvtepi8_epi16(mores)), _mm256_cvtepi8_epi16(hits));
  return _mm256_add_epi16(base, by);
}

// The least index of the sixteen pixels at r, and each one's place after
// it in `place`; whether they span less than kSpan.
template <int kSpan>
__attribute__((target("avx2"))) inline bool leastindex(const uint8_t* r, int& least, __m128i& place) {
  const __m128i index = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
  const __m128i widened = _mm_min_epu16(_mm_cvtepu8_epi16(index), _mm_cvtepu8_epi16(_mm_srli_si128(index, 8)));
  least = _mm_cvtsi128_si32(_mm_minpos_epu16(widened)) & 0xFFFF;
  place = _mm_sub_epi8(index, _mm_set1_epi8(static_cast<char>(least)));
  return _mm_testz_si128(place, _mm_set1_epi8(static_cast<char>(-kSpan)));
}

// The entries of a byte table for the sixteen pixels, from the kSpan
// entries from their least index on: a shuffle of each sixteen, of which a
// lane takes the one its place falls in (a shuffle gives 0 for an index
// with its top bit set, which adding 112 or taking 16 from a place of
// 0 .. 31 makes for the other sixteen).
template <int kSpan>
__attribute__((target("avx2"))) inline __m128i lookup(const uint8_t* table, int least, __m128i place) {
  static_assert(kSpan == kLinkLanes || kSpan == 2 * kLinkLanes);
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + least));
  if constexpr (kSpan == kLinkLanes) {
    return _mm_shuffle_epi8(low, place);
  } else {
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + least + 16));
    return _mm_or_si128(_mm_shuffle_epi8(low, _mm_add_epi8(place, _mm_set1_epi8(112))),
                        _mm_shuffle_epi8(high, _mm_sub_epi8(place, _mm_set1_epi8(16))));
  }
}

// The links of sixteen pixels whose left pixels lie at base + places
// (rising, at most 31; below 0 for a pixel not linked), each linking to
// its left pixel plus s0 + extra: the 32 slots from base on are written
// at once, each taking the right pixel of the first of the sixteen whose
// left pixel it is, found by a binary search of the places in every slot
// at once, or staying free (a slot no pixel links from, before the last,
// is skipped over; the slots past the last lie beyond the farthest). The
// lanes `shared`, whose left pixel is already linked, are kept for the
// line's end, as add() keeps them, and so is lane 0 if base, its left
// pixel, is the farthest already linked.
__attribute__((target("avx2"))) void writeslots(Links& links, int base, int s0, __m128i places, __m128i extra,
                                                unsigned shared) {
  const __m256i slot = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                        21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  const __m256i slotlow = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i places2 = _mm256_broadcastsi128_si256(places);
  __m256i lane = _mm256_setzero_si256();  // for each slot q, the first lane placed at q or beyond
  for (int step = 8; step >= 1; step /= 2) {
    const __m256i probe = _mm256_shuffle_epi8(places2, _mm256_add_epi8(lane, _mm256_set1_epi8(static_cast<char>(step - 1))));
    lane = _mm256_add_epi8(lane, _mm256_and_si256(_mm256_cmpgt_epi8(slot, probe), _mm256_set1_epi8(static_cast<char>(step))));
  }
  const __m256i hit = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(places2, lane), slot);
  const __m256i more = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_broadcastsi128_si256(extra), lane), hit);
  // Slot base + q: base + q, plus the separation where it is a left pixel.
  const __m256i own = _mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(base)), slotlow);
  const __m256i s = _mm256_set1_epi16(static_cast<int16_t>(s0));
  int16_t* same = links.same;
  const int16_t kept = same[base];  // base may be the farthest already linked
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(same + base),
                      slotlinks(own, s, _mm256_castsi256_si128(hit), _mm256_castsi256_si128(more)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(same + base + kLinkLanes),
                      slotlinks(_mm256_add_epi16(own, _mm256_set1_epi16(kLinkLanes)), s,
                                _mm256_extracti128_si256(hit, 1), _mm256_extracti128_si256(more, 1)));
  if (base == links.farthest) {
    same[base] = kept;
    shared |= 1;
  }
  if (shared != 0) {
    uint8_t placeof[kLinkLanes], extraof[kLinkLanes];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(placeof), places);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(extraof), extra);
    for (; shared != 0; shared &= shared - 1) {
      const int k = std::countr_zero(shared);
      const int left = base + placeof[k];
      links.keepjoin(same[left], left + s0 + static_cast<int8_t>(extraof[k]));
    }
  }
  links.farthest = base + _mm_extract_epi8(places, 15);
}

// Sixteen at a time where their left pixels begin at or beyond the
// farthest linked and step on by 0, 1 or 2 pixels from each to the next,
// and their indices span less than kSpan; elsewhere the next sixteen go
// as addtwo.
template <int kSpan>
__attribute__((target("avx2"))) int sixteens(Links& links, const Geometry& g, const uint8_t* r, int x, int x1,
                                             int odd) {
  const uint8_t* halfbytes = g.lefteyebytes[odd];
  const int* half = g.lefteye[odd];
  const __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2);
  const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const int w = g.width;
  for (; x + kLinkLanes <= x1; x += kLinkLanes) {
    const int i0 = r[x];
    const int l0 = x - half[i0];
    int least;
    __m128i place;
    const bool narrow = leastindex<kSpan>(r + x, least, place);
    const __m128i halves = lookup<kSpan>(halfbytes, least, place);
    // The change of the left eye offset from each pixel to the next (0
    // for the first): the left pixel steps on by 1 less that.
    const __m128i firsthalf = _mm_shuffle_epi8(halves, _mm_setzero_si128());
    const __m128i change = _mm_sub_epi8(halves, _mm_alignr_epi8(halves, firsthalf, 15));
    const __m128i changeup = _mm_add_epi8(change, one);  // 0 .. 2 for a step of 2 .. 0
    const bool steps = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(changeup, two), two)) == 0xFFFF;
    if (l0 < links.farthest || l0 + 2 * kLinkLanes > w || !narrow || !steps) {
      for (const int end = x + kLinkLanes; x < end; x += 2) {
        const int i = r[x], j = r[x + 1];
        const int left1 = x - half[i], left2 = x + 1 - half[j];
        links.addtwo(left1, left1 + g.sep[i], left2, left2 + g.sep[j]);
      }
      x -= kLinkLanes;
      continue;
    }
    // Each left pixel's place after l0 (0 .. 30), and each separation
    // less the first's (within a signed byte: stereo/geometry.h).
    const __m128i lefts = _mm_sub_epi8(lanes, _mm_sub_epi8(halves, firsthalf));
    const __m128i seps = lookup<kSpan>(g.sepbytes, least, place);
    const __m128i extra = _mm_sub_epi8(seps, _mm_shuffle_epi8(seps, _mm_setzero_si128()));
    // Pixels whose left pixel is already linked: the first if l0 is the
    // farthest, and those whose left pixel is the one before's.
    const unsigned shared = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(change, one)));
    writeslots(links, l0, g.sep[i0], lefts, extra, shared);
  }
  return x;
}

// Sixteen at a time where the left pixels of those linked begin at or
// beyond the farthest and do not step back, within 32 slots, and the
// indices span less than kLookupSpan; elsewhere those sixteen one at a time.
__attribute__((target("avx2"))) int busy(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd,
                                         const int16_t* reach, const uint64_t* hidden) {
  const uint8_t* halfbytes = g.lefteyebytes[odd];
  const int* half = g.lefteye[odd];
  const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i none = _mm_set1_epi8(INT8_MIN);
  const int w = g.width;
  // The sixteen one at a time, those whose tests are done tested again.
  auto onebyone = [&](int x, unsigned linked) {
    for (; linked != 0; linked &= linked - 1) links.addtested(g, r, x + std::countr_zero(linked), half, reach);
  };
  for (; x + kLinkLanes <= x1; x += kLinkLanes) {
    unsigned linked = static_cast<unsigned>(~hidden[x / 64] >> (x % 64)) & 0xFFFFu;
    if (linked == 0) continue;
    int least;
    __m128i place;
    if (!leastindex<kLookupSpan>(r + x, least, place)) {
      onebyone(x, linked);
      continue;
    }
    // The full test for the pixels whose bound does not clear them:
    // reach >= lowest, in two halves of eight.
    const __m128i lowest = lookup<kLookupSpan>(g.lowestlowbytes, least, place),
                  lowesthigh = lookup<kLookupSpan>(g.lowesthighbytes, least, place);
    const __m128i reach0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reach + x));
    const __m128i reach1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reach + x + 8));
    const __m128i cleared = _mm_packs_epi16(_mm_cmpgt_epi16(_mm_unpacklo_epi8(lowest, lowesthigh), reach0),
                                            _mm_cmpgt_epi16(_mm_unpackhi_epi8(lowest, lowesthigh), reach1));
    for (unsigned test = linked & ~static_cast<unsigned>(_mm_movemask_epi8(cleared)); test != 0; test &= test - 1) {
      const int k = std::countr_zero(test);
      if (!visiblein(g, r, x + k)) linked &= ~(1u << k);
    }
    if (linked == 0) continue;
    const int f = std::countr_zero(linked);
    const int i0 = r[x], lf = x + f - half[r[x + f]];
    // Each left pixel's place after lane 0's (within a signed byte); the
    // lanes not linked take the place of the last linked lane before them,
    // or none.
    const __m128i halves = lookup<kLookupSpan>(halfbytes, least, place);
    const __m128i lefts = _mm_sub_epi8(lanes, _mm_sub_epi8(halves, _mm_shuffle_epi8(halves, _mm_setzero_si128())));
    const __m128i linkedlanes = lanesof16(linked);
    const __m128i own = _mm_blendv_epi8(none, lefts, linkedlanes);
    __m128i upto = own;  // the most of the lanes up to each
    upto = _mm_max_epi8(upto, _mm_alignr_epi8(upto, none, 15));
    upto = _mm_max_epi8(upto, _mm_alignr_epi8(upto, none, 14));
    upto = _mm_max_epi8(upto, _mm_alignr_epi8(upto, none, 12));
    upto = _mm_max_epi8(upto, _mm_alignr_epi8(upto, none, 8));
    const __m128i before = _mm_alignr_epi8(upto, none, 15);  // the most of the lanes before each
    // Places after lf: 0 for the first linked lane, below 0 for none.
    const __m128i places = _mm_subs_epi8(upto, _mm_shuffle_epi8(lefts, _mm_set1_epi8(static_cast<char>(f))));
    const bool rising = _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(own, upto), linkedlanes)) == 0;
    const int span = _mm_extract_epi8(places, 15);  // the last linked lane's place
    // The slots must lie ahead of the farthest linked (which lf may be only
    // for lane 0, as in sixteens), inside the line and within 32 of lf, in
    // rising order. Visible points' left pixels never step back, so only
    // the line's end and, where the indices span sixteen or more, left
    // pixels more than 32 on stop them; the rest is a guard.
    if (lf < links.farthest + (f != 0) || lf + 2 * kLinkLanes > w || !rising || span >= 2 * kLinkLanes) {
      onebyone(x, linked);
      continue;
    }
    const __m128i seps = lookup<kLookupSpan>(g.sepbytes, least, place);
    const __m128i extra = _mm_sub_epi8(seps, _mm_shuffle_epi8(seps, _mm_setzero_si128()));
    // Linked lanes whose left pixel is that of the linked lane before.
    const unsigned shared = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(own, before), linkedlanes)));
    writeslots(links, lf, g.sep[i0], places, extra, shared);
  }
  return x;
}

// Whether the blocks of sixteen of r[x .. x1), a stretch of kSampledFrom
// pixels or more, look narrow: every one of kSampleBlocks of them spread
// over it spans less than sixteen indices. Then a lookup takes one
// shuffle, not two, and the few blocks that span more go two pixels at a
// time (on a smooth surface, as a photograph's, nearly every block is
// narrow).
constexpr int kSampleBlocks = 8;
constexpr int kSampledFrom = 256;
__attribute__((target("avx2"))) bool mostlynarrow(const uint8_t* r, int x, int x1) {
  const int blocks = (x1 - x) / kLinkLanes;
  int narrow = 0;
  for (int k = 0; k < kSampleBlocks; ++k) {
    int least;
    __m128i place;
    narrow += leastindex<kLinkLanes>(r + x + kLinkLanes * (k * blocks / kSampleBlocks), least, place);
  }
  return narrow == kSampleBlocks;
}

}  // namespace

int linkgentleblocksavx2(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd) {
  if (x1 - x >= kSampledFrom && mostlynarrow(r, x, x1)) return sixteens<kLinkLanes>(links, g, r, x, x1, odd);
  return sixteens<kLookupSpan>(links, g, r, x, x1, odd);
}

int linkbusyblocksavx2(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd, const int16_t* reach,
                const uint64_t* hidden) {
  return busy(links, g, r, x, x1, odd, reach, hidden);
}

}  // namespace depthos

#endif
