// colouring_ssse3.cpp - the colouring sixteen pixels at a time from the
// right, on x86 processors with SSSE3's byte shuffle; the blocks it cannot
// take go a pixel at a time as the portable colouring takes them.
#include "cpu/cpu.h"

#if DEPTHOS_SSSE3

#include <immintrin.h>

#include "cpu/lanes.h"
#include "stereo/colouring.h"

namespace depthos {

namespace {

constexpr int kLanes = 16;   // pixels coloured at once
constexpr int kWindow = 32;  // bytes the pixels they copy from must lie in
static_assert(kDrawRoom >= kLanes);  // colour16 reads sixteen bytes before the next draw

// The least and the greatest of eight 16-bit lanes, in every lane.
DEPTHOS_TARGET_SSSE3 __m128i leastof(__m128i v) {
  v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_min_epi16(v, _mm_shufflelo_epi16(_mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1)));
}
DEPTHOS_TARGET_SSSE3 __m128i greatestof(__m128i v) {
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_max_epi16(v, _mm_shufflelo_epi16(_mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1)));
}

// Whether every lane of `lanes` (bits, lane k of the sixteen links in low
// and high) links to base .. base + kWindow - 1. Most blocks are a stretch
// whose first lane links beyond to the least target, which this checks with
// less work than finding the least and the greatest.
DEPTHOS_TARGET_SSSE3 bool allwithin(__m128i low, __m128i high, __m128i base, int lanes) {
  const __m128i span = _mm_set1_epi16(kWindow - 1);
  const __m128i zero = _mm_setzero_si128();
  // Below base wraps to above the span, unsigned.
  const __m128i insidelow = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(low, base), span), zero);
  const __m128i insidehigh = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(high, base), span), zero);
  const int inside = _mm_movemask_epi8(_mm_packs_epi16(insidelow, insidehigh));
  return (lanes & ~inside) == 0;
}

// Whether the sixteen links from x on (low and high) link a fixed distance
// on, beyond the sixteen pixels: a stretch of a line of runs, whose colours
// are copied whole.
DEPTHOS_TARGET_SSSE3 bool stretched(const int16_t* same, int x, __m128i low, __m128i high) {
  if (same[x] < x + kLanes) return false;
  const __m128i lowrun = _mm_add_epi16(_mm_set1_epi16(same[x]), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  const __m128i highrun = _mm_add_epi16(lowrun, _mm_set1_epi16(8));
  return _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(low, lowrun), _mm_cmpeq_epi16(high, highrun))) == 0xFFFF;
}

// Colours the sixteen pixels from x on, if the linked ones among them that
// link beyond them all link into one window of 32 colours inside the line
// (with kNext: all but those that link into the sixteen pixels just past
// them); false otherwise. `draws` points at the next draw to take, with
// sixteen bytes readable before it; it moves on past the draws taken.
//
// The pixels that link beyond take their colours, already final, from the
// window by a byte shuffle (one for each half of it). The free ones take
// the draws right to left: the next draws, reversed, go to the free lanes
// left to right, spread out by a shuffle from the table. Last, a pixel that
// links to one of the sixteen takes the colour at the end of its chain of
// links inside them: each lane's link followed four times over, twice as
// far each time, by shuffles of the links themselves. With `stretches` (a
// line whose free pixels are few, not scattered) the window is first tried
// from the first lane's link, with allwithin; with `copies` (a line of
// stretches, as mostlystretched finds) a stretched block is first copied
// whole.
template <bool kNext>
DEPTHOS_TARGET_SSSE3 bool colour16(const int16_t* same, int x, int w, uint8_t* colour,
                                                   const uint8_t*& draws, bool stretches, bool copies) {
  const __m128i lanes = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(x)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(same + x));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(same + x + 8));
  if (copies && stretched(same, x, low, high)) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(colour + x), _mm_loadu_si128(reinterpret_cast<const __m128i*>(colour + same[x])));
    return true;
  }
  const __m128i freelow = _mm_cmpeq_epi16(low, lanes);
  const __m128i freehigh = _mm_cmpeq_epi16(high, _mm_add_epi16(lanes, _mm_set1_epi16(8)));
  const __m128i end = _mm_set1_epi16(static_cast<int16_t>(x + kLanes));
  const __m128i nearlow = _mm_andnot_si128(freelow, _mm_cmpgt_epi16(end, low));
  const __m128i nearhigh = _mm_andnot_si128(freehigh, _mm_cmpgt_epi16(end, high));
  const int free = _mm_movemask_epi8(_mm_packs_epi16(freelow, freehigh));
  const __m128i near = _mm_packs_epi16(nearlow, nearhigh);
  const int nearby = _mm_movemask_epi8(near);
  __m128i linked = _mm_setzero_si128();
  if (const int beyond = ~(free | nearby) & 0xFFFF; beyond != 0) {
    int lo = same[x];
    __m128i base = _mm_set1_epi16(static_cast<int16_t>(lo));
    if (!stretches || !(beyond & 1) || !allwithin(low, high, base, beyond)) {
      // Lanes that do not link beyond count as the greatest and the least
      // target, then do not.
      const __m128i otherlow = _mm_or_si128(freelow, nearlow), otherhigh = _mm_or_si128(freehigh, nearhigh);
      const __m128i most = greatestof(_mm_max_epi16(_mm_andnot_si128(otherlow, low), _mm_andnot_si128(otherhigh, high)));
      const __m128i never = _mm_set1_epi16(0x7FFF);
      const __m128i least = leastof(_mm_min_epi16(_mm_or_si128(_mm_and_si128(otherlow, never), low),
                                                  _mm_or_si128(_mm_and_si128(otherhigh, never), high)));
      lo = static_cast<int16_t>(_mm_cvtsi128_si32(least));
      const int hi = static_cast<int16_t>(_mm_cvtsi128_si32(most));
      if (hi >= lo + kWindow) {
        // Too far apart for one window. If a lane links into the sixteen
        // pixels just past these (as where links were merged at the line's
        // end), which are coloured already, the second try (kNext) takes
        // those lanes' colours from there, and the others from one window.
        if constexpr (!kNext) {
          return false;
        } else {
          // (The next sixteen lie inside the line: a line's last block has no
          // lane that links beyond it, and never comes here.)
          const __m128i nextend = _mm_set1_epi16(static_cast<int16_t>(x + 2 * kLanes));
          const __m128i nextlow = _mm_andnot_si128(otherlow, _mm_cmpgt_epi16(nextend, low));
          const __m128i nexthigh = _mm_andnot_si128(otherhigh, _mm_cmpgt_epi16(nextend, high));
          const __m128i farleast =
              leastof(_mm_min_epi16(_mm_or_si128(_mm_and_si128(_mm_or_si128(otherlow, nextlow), never), low),
                                    _mm_or_si128(_mm_and_si128(_mm_or_si128(otherhigh, nexthigh), never), high)));
          lo = static_cast<int16_t>(_mm_cvtsi128_si32(farleast));
          if (hi >= lo + kWindow) return false;
          const __m128i start = _mm_set1_epi16(static_cast<int16_t>(x + kLanes));
          const __m128i next = _mm_packs_epi16(nextlow, nexthigh);
          const __m128i at = _mm_packs_epi16(_mm_sub_epi16(low, start), _mm_sub_epi16(high, start));
          const __m128i pick = _mm_or_si128(_mm_and_si128(next, at), _mm_andnot_si128(next, _mm_set1_epi8(-128)));
          linked = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colour + x + kLanes)), pick);
        }
      }
      base = _mm_set1_epi16(static_cast<int16_t>(lo));
    }
    if (lo + kWindow > w) return false;
    // The other lanes give negative offsets, which the shuffles turn into 0
    // (the subtraction for the second half saturates, so that they stay so).
    const __m128i at = _mm_packs_epi16(_mm_sub_epi16(low, base), _mm_sub_epi16(high, base));
    const __m128i fifteen = _mm_set1_epi8(15);
    const __m128i firsthalf = _mm_or_si128(at, _mm_and_si128(_mm_cmpgt_epi8(at, fifteen), _mm_set1_epi8(-128)));
    const __m128i window0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colour + lo));
    const __m128i window1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colour + lo + 16));
    linked = _mm_or_si128(linked, _mm_or_si128(_mm_shuffle_epi8(window0, firsthalf),
                                               _mm_shuffle_epi8(window1, _mm_subs_epi8(at, _mm_set1_epi8(16)))));
  }
  const int below = kByteMasks.count[free & 0xFF];
  const int taken = below + kByteMasks.count[free >> 8];
  // Without a branch on whether any lane is free, which follows the map
  // (with none, every lane of the spread is "none" and draws stays).
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(draws + taken - kLanes));
  const __m128i reversed = _mm_shuffle_epi8(next, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  const __m128i spreadlow = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kByteMasks.spread[free & 0xFF]));
  const __m128i spreadhigh = _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kByteMasks.spread[free >> 8])),
                                          _mm_set1_epi8(static_cast<char>(below)));
  const __m128i drawn = _mm_shuffle_epi8(reversed, _mm_unpacklo_epi64(spreadlow, spreadhigh));
  draws += taken;
  __m128i result = _mm_or_si128(linked, drawn);
  if (nearby != 0) {
    const __m128i start = _mm_set1_epi16(static_cast<int16_t>(x));
    const __m128i target = _mm_packs_epi16(_mm_sub_epi16(low, start), _mm_sub_epi16(high, start));
    const __m128i self = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i chain = _mm_or_si128(_mm_and_si128(near, target), _mm_andnot_si128(near, self));
    for (int k = 0; k < 4; ++k) chain = _mm_shuffle_epi8(chain, chain);  // chains of up to 16 links
    result = _mm_shuffle_epi8(result, chain);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(colour + x), result);
  return true;
}

// colour16 with the second window, on lines whose free pixels are
// scattered (hidden points among the others), where links merged at the
// line's end often link a pixel into the next sixteen. Not inlined: the
// first try keeps its registers.
[[gnu::noinline]] DEPTHOS_TARGET_SSSE3 bool colour16intonext(const int16_t* same, int x, int w,
                                                                     uint8_t* colour, const uint8_t*& draws) {
  return colour16<true>(same, x, w, colour, draws, false, false);
}

// Whether most blocks of the line look stretched, by a sample of
// kSampleBlocks of them spread along it: only then does colour16 try to
// copy each block whole, as on other lines the try would mostly fail, and
// the branch on it follow the map.
constexpr int kSampleBlocks = 8;
DEPTHOS_TARGET_SSSE3 bool mostlystretched(const int16_t* same, int w) {
  const int blocks = w / kLanes;
  if (blocks < kSampleBlocks) return false;
  int found = 0;
  for (int k = 0; k < kSampleBlocks; ++k) {
    const int x = w - kLanes * (1 + k * blocks / kSampleBlocks);
    found += stretched(same, x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(same + x)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(same + x + 8)));
  }
  return 2 * found > kSampleBlocks;
}

}  // namespace

// Sixteen pixels at a time from the right wherever colour16 can take them,
// the others one at a time as in the portable colouring.
DEPTHOS_TARGET_SSSE3 void colourlinessse3(const int16_t* same, int w, const uint8_t* draws, int n,
                                                      uint8_t* colour) {
  const bool scattered = n * kScattered > w;
  const bool copies = !scattered && mostlystretched(same, w);
  int x = w;
  for (; x >= kLanes; x -= kLanes) {
    if (!colour16<false>(same, x - kLanes, w, colour, draws, !scattered, copies) &&
        !(scattered && colour16intonext(same, x - kLanes, w, colour, draws))) {
      colourpixels(same, x - kLanes, x, colour, draws, scattered);
    }
  }
  colourpixels(same, 0, x, colour, draws, scattered);
}

}  // namespace depthos

#endif
