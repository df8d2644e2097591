// linkline.cpp - synthesis of one scan line of the stereogram.
//
// For every pixel x whose surface point both eyes see, the two image pixels
// the eyes see for it, left and right, a separation s apart, must have the
// same colour. The constraints are kept as links that always point right
// (same[x] > x, or same[x] == x for a free pixel); the line is then coloured
// from right to left, each free pixel drawing a random colour and each linked
// one copying the pixel it points to. The free pixels are the rightmost of
// each group of pixels joined by links, so the colours and the draws depend
// only on the groups, not on the order in which the links were made.
//
// The hidden-surface test walks outwards from x: at step t the ray towards
// each eye has climbed to depth zt(t), and a neighbour x - t or x + t at least
// that near hides the point. Since Z[j] = j / 256 exactly, "Z[j] >= zt" is
// "j >= ceil(256 zt)", so the test compares depth indices with a per-index
// table of thresholds instead of recomputing ray depths.
//
// Most points are not hidden, and a cheap bound proves it for whole runs of
// equal depth at once; only points near a run's ends may need the test. On a
// line of many short runs, the same holds for whole stretches of gentle
// slope, away from its steep steps.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "depthos.h"

// On x86 processors with SSSE3 the bound on busy lines is found eight pixels
// at a time (bestreachvector; sixteen, bestreachwide, where the processor
// has AVX2) and lines are coloured sixteen at a time (colourlinevector);
// with AVX2, the pixels of gentle stretches, and those a busy line's bound
// clears, are also linked sixteen at a time (Links::addsixteens, addbusy);
// elsewhere, and for the tests, the portable code runs.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DEPTHOS_VECTOR_SYNTHESIS 1
#include <immintrin.h>
#else
#define DEPTHOS_VECTOR_SYNTHESIS 0
#endif

namespace depthos {

namespace {

// Separation of every depth index, fixed for the run by E, and how far left
// of a point its left eye's pixel lies: an odd separation puts its odd pixel
// right of the point on even lines and left of it on odd lines.
int sep[256];
int lefteye[2][256];
// The most any pixel's left eye pixel lies left of it, and its right eye
// pixel right of it; and the least. No pixel before leastleft, nor any
// from width - leastright on, has both its eye pixels inside the line.
int mostleft, mostright;
int leastleft, leastright;
// The low bytes of sep and lefteye, for linking sixteen pixels at a time
// (Links::addsixteen), each padded so that sixteen entries can be read from
// any index. Within sixteen neighbouring indices those bytes give the values
// exactly, by their differences, wherever the values of all indices span
// less than kByteSpan; sixteenlinks holds whether they do.
constexpr int kLinkLanes = 16;
constexpr int kTableRead = kLinkLanes;
constexpr int kByteSpan = 128;
uint8_t sepbytes[256 + kTableRead];
uint8_t lefteyebytes[2][256 + kTableRead];
bool sixteenlinks;

// thresh[i][t], t = 1 .. steps[i]: the smallest depth index that hides a point
// of index i at step t. Only the steps whose threshold is a real index (at
// most 255) are kept: a later step has a higher threshold, and a ray depth of
// 1.0 or more can never be reached by a neighbour.
constexpr int kMaxSteps = kRayReach;
uint8_t thresh[256][kMaxSteps + 1];
int steps[256];
int farthestlook;  // the most steps of any index: how far the test ever looks

// A quick test of the first steps for many pixels at once, without a
// table per pixel: a point of index i is surely hidden when a neighbour t
// steps away has an index of at least i + rise[t]. rise[t] is the largest
// thresh[i][t] - i over the indices that have a step t, and for the others
// at least 256 - i, so that no neighbour can reach it.
constexpr int kQuickSteps = 3;
int rise[kQuickSteps + 1];

// The bound: with a slope `climb` no steeper than the thresholds rise, a
// neighbour t steps away, of index j, can hide a point of index i only if
// j - climb * t >= lowest[i], the least of thresh[i][t] - climb * t. The best
// j - climb * t beyond a run follows from the run next to it, so each run
// needs O(1) work to find how near its ends a hidden point can lie.
int climb;
int lowest[256];
// The low and high bytes of lowest, held to 16 bits (which only sends more
// points to the full test), for the bound sixteen pixels at a time.
uint8_t lowestlowbytes[256 + kTableRead];
uint8_t lowesthighbytes[256 + kTableRead];
// On a line whose neighbouring pixels never differ by more than gentlestep,
// a neighbour t steps away lies at most gentlestep * t nearer, so its
// index - climb * t stays below lowest[i] and no point can be hidden
// (negative when no such step exists).
int gentlestep;
constexpr int kNeverHidden = 1 << 30;
// pixelsnear[d + 1] = d / climb + 1 for d = reach - lowest[i] from -1 on;
// reach - lowest[i] stays far below kReachSpan (about 255 + E / 12 * climb).
constexpr int kReachSpan = 1024;
int16_t pixelsnear[kReachSpan];

}  // namespace

void preparegeometry() {
  for (int i = 0; i < 256; ++i) {
    sep[i] = separation(Z[i]);
    lefteye[0][i] = sep[i] / 2;
    lefteye[1][i] = (sep[i] + (sep[i] & 1)) / 2;
    int n = 0;
    for (int t = 1; t <= kMaxSteps; ++t) {
      const float zt = raydepth(Z[i], t);
      if (!(zt < 1.0f)) break;
      // ceil(256 zt), exactly (256 zt is exact, and below 256): without a
      // call to the library's ceil, which the first run's tables wait for.
      const double scaled = 256.0 * static_cast<double>(zt);
      int least = static_cast<int>(scaled);
      least += least < scaled;
      if (least > 255) break;
      thresh[i][t] = static_cast<uint8_t>(least);
      n = t;
    }
    steps[i] = n;
  }
  farthestlook = *std::max_element(steps, steps + 256);
  mostleft = mostright = 0;
  leastleft = leastright = kMaxWidth;
  for (int i = 0; i < 256; ++i) {
    for (const int* half : lefteye) {
      mostleft = std::max(mostleft, half[i]);
      mostright = std::max(mostright, sep[i] - half[i]);
      leastleft = std::min(leastleft, half[i]);
      leastright = std::min(leastright, sep[i] - half[i]);
    }
  }
  auto span = [](const int* values) { return *std::max_element(values, values + 256) - *std::min_element(values, values + 256); };
  // (The left eye offsets within half that, so that a pixel's left pixel
  // less that of another of the sixteen fits a signed byte as well.)
  sixteenlinks = span(sep) < kByteSpan && span(lefteye[0]) < kByteSpan / 2 && span(lefteye[1]) < kByteSpan / 2;
  for (int i = 0; i < 256 + kTableRead; ++i) {
    const int j = std::min(i, 255);
    sepbytes[i] = static_cast<uint8_t>(sep[j]);
    for (int odd = 0; odd < 2; ++odd) lefteyebytes[odd][i] = static_cast<uint8_t>(lefteye[odd][j]);
  }
  for (int t = 1; t <= kQuickSteps; ++t) {
    rise[t] = 0;
    for (int i = 0; i < 256; ++i) rise[t] = std::max(rise[t], t <= steps[i] ? thresh[i][t] - i : 256 - i);
  }
  // The thresholds rise by at least 256 * 10 / E a step: round that down.
  climb = std::max(1, 2560 / std::max<int>(E, 1));
  for (int i = 0; i < 256; ++i) {
    lowest[i] = kNeverHidden;
    for (int t = 1; t <= steps[i]; ++t) lowest[i] = std::min(lowest[i], thresh[i][t] - climb * t);
  }
  for (int i = 0; i < 256 + kTableRead; ++i) {
    const auto held = static_cast<uint16_t>(std::clamp(lowest[std::min(i, 255)], INT16_MIN, INT16_MAX));
    lowestlowbytes[i] = static_cast<uint8_t>(held);
    lowesthighbytes[i] = static_cast<uint8_t>(held >> 8);
  }
  // From |step| <= g <= climb: index - climb * t <= i + g - climb, which
  // must stay below lowest[i] for every i.
  int margin = kNeverHidden;
  for (int i = 0; i < 256; ++i) margin = std::min(margin, lowest[i] - i);
  gentlestep = static_cast<int>(std::min<long>(climb, climb - 1L + margin));
  // The first entry means "below lowest", the last "too far above to
  // count", which makes the whole run near its end.
  pixelsnear[0] = 0;
  for (int d = 0; d + 1 < kReachSpan - 1; ++d) pixelsnear[d + 1] = static_cast<int16_t>(d / climb + 1);
  pixelsnear[kReachSpan - 1] = kMaxWidth;
}

// The test exactly as the viewing model states it: step outwards while both
// neighbours lie farther than the ray and the ray is still below the near
// plane. The last step (ray depth 1.0 or more) always passes.
bool visibleplain(int x) {
  const float z = Z[readline[x]];
  bool visible;
  float zt;
  int t = 1;
  do {
    zt = raydepth(z, t);
    visible = Z[readline[x - t]] < zt && Z[readline[x + t]] < zt;
    ++t;
  } while (visible && zt < 1.0f);
  return visible;
}

namespace {

// The table-driven test from step `from` on: the caller knows the steps
// before it pass (both neighbours lie in the point's own run, of the same
// index, and a ray climbs above its own depth at once).
bool visiblein(const uint8_t* r, int x, int from = 1) {
  const int i = r[x];
  const uint8_t* th = thresh[i];
  for (int t = from, n = steps[i]; t <= n; ++t) {
    if (std::max(r[x - t], r[x + t]) >= th[t]) return false;
  }
  return true;
}

// Records that left and right must share a colour. Every pixel links to a
// pixel right of it that shares its colour, or to itself, the rightmost of
// its group: follow links while they stay left of right, and insert right
// where the next link would jump past it, then go on from right with what
// was jumped to, until the two groups are one.
void link(int16_t* same, int left, int right) {
  for (;;) {
    const int l = same[left];
    if (l == left || l == right) break;
    if (l < right) {
      left = l;
    } else {
      same[left] = static_cast<int16_t>(right);
      left = right;
      right = l;
    }
  }
  same[left] = static_cast<int16_t>(right);
}

// The same by joining the two groups at their rightmost pixels, the one
// further left linking to the other, and leaving every other link as it
// was. On lines made of stretches of links a fixed separation apart those
// stay as regular as they were, which the colouring takes sixteen pixels
// at a time (link() would interleave two stretches' chains); on a busy line
// with many joins, link() costs less.
void joinroots(int16_t* same, int left, int right) {
  while (same[left] != left) left = same[left];
  while (same[right] != right) right = same[right];
  if (left < right) same[left] = static_cast<int16_t>(right);
  if (right < left) same[right] = static_cast<int16_t>(left);
}

// Replaces each of the n pixels at `pixels` by the rightmost pixel of its
// group. The walks go kRootWalks side by side, a step of each in turn, so
// that their loads overlap rather than wait on each other; a root links to
// itself, so a walk that is done stays put while the others go on.
constexpr int kRootWalks = 4;
void findroots(const int16_t* same, int16_t* pixels, int n) {
  int k = 0;
  for (; k + kRootWalks <= n; k += kRootWalks) {
    int16_t at[kRootWalks];
    std::memcpy(at, pixels + k, sizeof at);
    for (bool moved = true; moved;) {
      moved = false;
      for (int j = 0; j < kRootWalks; ++j) {
        const int16_t next = same[at[j]];
        moved |= next != at[j];
        at[j] = next;
      }
    }
    std::memcpy(pixels + k, at, sizeof at);
  }
  for (; k < n; ++k) {
    int x = pixels[k];
    while (same[x] != x) x = same[x];
    pixels[k] = static_cast<int16_t>(x);
  }
}

// joinroots for the n pairs at left and right, in turn (both arrays are
// overwritten). Joins change only links from roots, so each pixel's root
// before the first join is on its way to its root at any later one: those
// are found first, all walks side by side, and each join walks on from
// them only over the links that the joins before it made.
void joinallroots(int16_t* same, int16_t* left, int16_t* right, int n) {
  findroots(same, left, n);
  findroots(same, right, n);
  for (int k = 0; k < n; ++k) joinroots(same, left[k], right[k]);
}

// Bit j: whether pixel x + j starts a run, differing from the one before it
// (x - 1 may be the margin): of the bytes of r[x ..] XOR r[x - 1 ..], the
// ones that are not zero, their high bits gathered by a multiply as in
// hiddenmask. Reads 64 pixels from x on.
uint64_t runstartbitsportable(const uint8_t* r, int x) {
  constexpr uint64_t kGather = 0x0102040810204080ull;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kLowBits = 0x0101010101010101ull;
  uint64_t bits = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (int j = 0; j < 8; ++j) {
      uint64_t now, before;
      std::memcpy(&now, r + x + 8 * j, sizeof now);
      std::memcpy(&before, r + x + 8 * j - 1, sizeof before);
      const uint64_t diff = now ^ before;
      const uint64_t nonzero = ((((diff & kLow7) + kLow7) | diff) >> 7) & kLowBits;
      bits |= ((nonzero * kGather) >> 56) << (8 * j);
    }
  } else {
    for (int k = 0; k < 64; ++k) bits |= uint64_t{r[x + k] != r[x + k - 1]} << k;
  }
  return bits;
}

#if DEPTHOS_VECTOR_SYNTHESIS
// The same, sixteen pixels to a comparison.
__attribute__((target("sse2"))) uint64_t runstartbitsvector(const uint8_t* r, int x) {
  uint64_t bits = 0;
  for (int j = 0; j < 4; ++j) {
    const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x + 16 * j));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x + 16 * j - 1));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(now, before)));
    bits |= uint64_t{~equal & 0xFFFFu} << (16 * j);
  }
  return bits;
}
#endif

uint64_t runstartbits(const uint8_t* r, int x, bool vector) {
#if DEPTHOS_VECTOR_SYNTHESIS
  if (vector) return runstartbitsvector(r, x);
#endif
  (void)vector;
  return runstartbitsportable(r, x);
}

#if DEPTHOS_VECTOR_SYNTHESIS
// Sixteen slots' links for Links::addsixteen: each slot's own pixel
// (`base`), plus, where it is a left pixel (`hits`), the separation s0 and
// the byte `mores` added to it.
__attribute__((target("avx2"))) inline __m256i slotlinks(__m256i base, __m256i s0, __m128i hits, __m128i mores) {
  const __m256i by = _mm256_and_si256(_mm256_add_epi16(s0, _mm256_cvtepi8_epi16(mores)), _mm256_cvtepi8_epi16(hits));
  return _mm256_add_epi16(base, by);
}
#endif

// Links are stored eight at a time where they follow each other.
constexpr int kStretch = 8;
// Eight links as one vector, copied to wherever a link may lie.
using Stretch = int16_t __attribute__((vector_size(2 * kStretch)));
constexpr Stretch kAscending = {0, 1, 2, 3, 4, 5, 6, 7};

// same[l + j] = to + j for the kStretch pixels from l on (to = l: free).
inline void stretcheight(int16_t* same, int l, int to) {
  const Stretch links = kAscending + static_cast<int16_t>(to);
  std::memcpy(same + l, &links, sizeof links);
}

// same[x] = x for x0 <= x < x1, eight at a time: those pixels free. (The
// compiler's own loop counts in 32 bits and packs each eight.)
void freepixelsof(int16_t* same, int x0, int x1) {
  Stretch links = kAscending + static_cast<int16_t>(x0);
  int x = x0;
  for (; x + kStretch <= x1; x += kStretch) {
    std::memcpy(same + x, &links, sizeof links);
    links += static_cast<int16_t>(kStretch);
  }
  for (; x < x1; ++x) same[x] = static_cast<int16_t>(x);
}

// bestreach on x86 writes eight or sixteen pixels at a time, so up to
// fifteen past the stretch of the line it is asked for.
constexpr int kReachSlack = 16;

// Work space for linking one line: its runs of equal depth, and for each
// run the best (index - climb * distance) beyond its left and right ends.
// Each thread that links at once has one of its own (linkline's `space`),
// whose pages are touched only once it links: kept as thread-local storage
// instead, each thread's copy, the output's and the reader's too, would be
// cleared as the thread starts, which doubles the time to start one.
struct Runs {
  int16_t start[kMaxWidth + 1];
  int count;
  int32_t reachleft[kMaxWidth];
  int32_t reachright[kMaxWidth];
  // bestreach's result for a busy line, pixel by pixel (linkwindowed asks
  // for stretches that may end at the line's end). In 16 bits, half the
  // cache of 32, floored at INT16_MIN: a bound raised so only has more
  // points tested in full, which find the same.
  int16_t reach[kMaxWidth + kReachSlack];
  // Links whose left pixel was already linked, for the line's end.
  int16_t pendingleft[kMaxWidth];
  int16_t pendingright[kMaxWidth];
  uint64_t surelyhidden[kMaxWidth / 64];  // bit x: the quick test finds pixel x hidden
  // findwindows' windows near steep steps, [from, to) in pairs: at most one
  // for each 64 pixels.
  int16_t window[2 * (kMaxWidth / 64 + 1)];
  int windows;
};
Runs workspaces[kLinkSpaces];

// The links of one line, made as they come where that is cheap and the
// rest kept for the line's end. The colours and draws depend only
// on which pixels end up joined, not on the order of the links, and a link
// whose left pixel is still free, with every pixel joined to it lying left
// of it, needs no search. Until the end of the line only left pixels
// change, so every pixel beyond the farthest left pixel linked so far is
// still free: on a smooth line nearly every link is such, and needs no load
// of what the link before may have just stored.
class Links {
 public:
  // byroots: the links kept back are made by joinroots, not link().
  Links(int16_t* same, Runs& runs, bool byroots) : same_(same), runs_(runs), byroots_(byroots) {}

  void add(int left, int right) {
    if (left > farthest_) {
      same_[left] = static_cast<int16_t>(right);
      farthest_ = left;
    } else {
      keepunlessfree(left, right);
    }
  }

  // add(l1, r1), then add(l2, r2), with one branch where both lie beyond.
  void addtwo(int l1, int r1, int l2, int r2) {
    if (l1 > farthest_ && l2 > l1) {
      same_[l1] = static_cast<int16_t>(r1);
      same_[l2] = static_cast<int16_t>(r2);
      farthest_ = l2;
    } else {
      add(l1, r1);
      add(l2, r2);
    }
  }

#if DEPTHOS_VECTOR_SYNTHESIS
  // add() for the pixels x .. x1 - 1 of a gentle stretch, every one linked
  // (both its eye pixels inside the line), on processors with 32-byte
  // vectors, sixteen at a time where their left pixels begin at or beyond
  // the farthest linked and step on by 0, 1 or 2 pixels from each to the
  // next, and their indices span less than sixteen; elsewhere the next
  // sixteen go as addtwo. Returns where it stopped, less than sixteen
  // pixels before x1.
  __attribute__((target("avx2"))) int addsixteens(const uint8_t* r, int x, int x1, const uint8_t* halfbytes,
                                                  const int* half) {
    const __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2);
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const int w = width;
    for (; x + kLinkLanes <= x1; x += kLinkLanes) {
      const int i0 = r[x];
      const int l0 = x - half[i0];
      int least;
      __m128i place;
      const bool narrow = leastindex(r + x, least, place);
      const __m128i halves = lookup(halfbytes, least, place);
      // The change of the left eye offset from each pixel to the next (0
      // for the first): the left pixel steps on by 1 less that.
      const __m128i firsthalf = _mm_shuffle_epi8(halves, _mm_setzero_si128());
      const __m128i change = _mm_sub_epi8(halves, _mm_alignr_epi8(halves, firsthalf, 15));
      const __m128i changeup = _mm_add_epi8(change, one);  // 0 .. 2 for a step of 2 .. 0
      const bool steps = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(changeup, two), two)) == 0xFFFF;
      if (l0 < farthest_ || l0 + 2 * kLinkLanes > w || !narrow || !steps) {
        for (const int end = x + kLinkLanes; x < end; x += 2) {
          const int i = r[x], j = r[x + 1];
          const int left1 = x - half[i], left2 = x + 1 - half[j];
          addtwo(left1, left1 + sep[i], left2, left2 + sep[j]);
        }
        x -= kLinkLanes;
        continue;
      }
      // Each left pixel's place after l0 (0 .. 30), and each separation
      // less the first's (within a signed byte, as sixteenlinks holds).
      const __m128i lefts = _mm_sub_epi8(lanes, _mm_sub_epi8(halves, firsthalf));
      const __m128i seps = lookup(sepbytes, least, place);
      const __m128i extra = _mm_sub_epi8(seps, _mm_shuffle_epi8(seps, _mm_setzero_si128()));
      // Pixels whose left pixel is already linked: the first if l0 is the
      // farthest, and those whose left pixel is the one before's.
      const unsigned shared = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(change, one)));
      writeslots(l0, sep[i0], lefts, extra, shared);
    }
    return x;
  }

  // add() for the pixels x .. x1 - 1 of a busy line (both eye pixels of
  // each inside the line) that the quick test (bits `hidden`) leaves, those
  // the bound `reach` does not clear tested in full, sixteen at a time
  // where the left pixels of those linked begin at or beyond the farthest
  // and do not step back, within 32 slots, and the indices span less than
  // sixteen; elsewhere those sixteen one at a time. x is a multiple of
  // sixteen. Returns where it stopped, less than sixteen pixels before x1.
  __attribute__((target("avx2"))) int addbusy(const uint8_t* r, int x, int x1, const uint8_t* halfbytes,
                                              const int* half, const int16_t* reach, const uint64_t* hidden) {
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i none = _mm_set1_epi8(INT8_MIN);
    const int w = width;
    for (; x + kLinkLanes <= x1; x += kLinkLanes) {
      unsigned linked = static_cast<unsigned>(~hidden[x / 64] >> (x % 64)) & 0xFFFFu;
      if (linked == 0) continue;
      int least;
      __m128i place;
      if (!leastindex(r + x, least, place)) {
        for (; linked != 0; linked &= linked - 1) addtested(r, x + std::countr_zero(linked), half, reach);
        continue;
      }
      // The full test for the pixels whose bound does not clear them:
      // reach >= lowest, in two halves of eight.
      const __m128i lowest = lookup(lowestlowbytes, least, place), lowesthigh = lookup(lowesthighbytes, least, place);
      const __m128i reach0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reach + x));
      const __m128i reach1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reach + x + 8));
      const __m128i cleared = _mm_packs_epi16(_mm_cmpgt_epi16(_mm_unpacklo_epi8(lowest, lowesthigh), reach0),
                                              _mm_cmpgt_epi16(_mm_unpackhi_epi8(lowest, lowesthigh), reach1));
      for (unsigned test = linked & ~static_cast<unsigned>(_mm_movemask_epi8(cleared)); test != 0; test &= test - 1) {
        const int k = std::countr_zero(test);
        if (!visiblein(r, x + k)) linked &= ~(1u << k);
      }
      if (linked == 0) continue;
      const int f = std::countr_zero(linked);
      const int i0 = r[x], lf = x + f - half[r[x + f]];
      // Each left pixel's place after lane 0's (within a signed byte); the
      // lanes not linked take the place of the last linked lane before them,
      // or none.
      const __m128i halves = lookup(halfbytes, least, place);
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
      // (lf may be the farthest only for lane 0, as for addsixteens.)
      if (lf < farthest_ + (f != 0) || lf + 2 * kLinkLanes > w || !rising || span >= 2 * kLinkLanes) {
        for (; linked != 0; linked &= linked - 1) addlinked(r, x + std::countr_zero(linked), half);
        continue;
      }
      const __m128i seps = lookup(sepbytes, least, place);
      const __m128i extra = _mm_sub_epi8(seps, _mm_shuffle_epi8(seps, _mm_setzero_si128()));
      // Linked lanes whose left pixel is that of the linked lane before.
      const unsigned shared = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(own, before), linkedlanes)));
      writeslots(lf, sep[i0], places, extra, shared);
    }
    return x;
  }
#endif

  // Makes the links kept back.
  void finish() {
    if (byroots_) {
      joinallroots(same_, runs_.pendingleft, runs_.pendingright, kept_);
      return;
    }
    for (int k = 0; k < kept_; ++k) link(same_, runs_.pendingleft[k], runs_.pendingright[k]);
  }

 private:
  // Without a branch on the pixel: whether a left pixel behind the farthest
  // is free follows the depth map's slopes, which come at random.
  void keepunlessfree(int left, int right) {
    const int16_t now = same_[left];
    const bool free = now == left;
    same_[left] = free ? static_cast<int16_t>(right) : now;
    runs_.pendingleft[kept_] = static_cast<int16_t>(left);
    runs_.pendingright[kept_] = static_cast<int16_t>(right);
    kept_ += !free;
  }

#if DEPTHOS_VECTOR_SYNTHESIS
  // The least index of the sixteen pixels at r, and each one's place after
  // it in `place`; whether they span less than sixteen.
  __attribute__((target("avx2"))) static bool leastindex(const uint8_t* r, int& least, __m128i& place) {
    const __m128i index = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
    const __m128i widened = _mm_min_epu16(_mm_cvtepu8_epi16(index), _mm_cvtepu8_epi16(_mm_srli_si128(index, 8)));
    least = _mm_cvtsi128_si32(_mm_minpos_epu16(widened)) & 0xFFFF;
    place = _mm_sub_epi8(index, _mm_set1_epi8(static_cast<char>(least)));
    return _mm_testz_si128(place, _mm_set1_epi8(static_cast<char>(0xF0)));
  }

  // The entries of a byte table for the sixteen pixels: one shuffle of the
  // sixteen entries from their least index on.
  __attribute__((target("avx2"))) static __m128i lookup(const uint8_t* table, int least, __m128i place) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + least)), place);
  }

  // The sixteen bits of `bits` as lanes of all ones or zeros.
  __attribute__((target("avx2"))) static __m128i lanesof16(unsigned bits) {
    const __m128i spread = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(bits)),
                                            _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
    const __m128i bit = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    return _mm_cmpeq_epi8(_mm_and_si128(spread, bit), bit);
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
  __attribute__((target("avx2"))) void writeslots(int base, int s0, __m128i places, __m128i extra, unsigned shared) {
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
    const int16_t kept = same_[base];  // base may be the farthest already linked
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(same_ + base),
                        slotlinks(own, s, _mm256_castsi256_si128(hit), _mm256_castsi256_si128(more)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(same_ + base + kLinkLanes),
                        slotlinks(_mm256_add_epi16(own, _mm256_set1_epi16(kLinkLanes)), s,
                                  _mm256_extracti128_si256(hit, 1), _mm256_extracti128_si256(more, 1)));
    if (base == farthest_) {
      same_[base] = kept;
      shared |= 1;
    }
    if (shared != 0) {
      uint8_t placeof[kLinkLanes], extraof[kLinkLanes];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(placeof), places);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(extraof), extra);
      for (; shared != 0; shared &= shared - 1) {
        const int k = std::countr_zero(shared);
        const int left = base + placeof[k];
        runs_.pendingleft[kept_] = static_cast<int16_t>(left);
        runs_.pendingright[kept_] = static_cast<int16_t>(left + s0 + static_cast<int8_t>(extraof[k]));
        ++kept_;
      }
    }
    farthest_ = base + _mm_extract_epi8(places, 15);
  }
#endif

  // add() for pixel x of a busy line, both its eye pixels inside it, whose
  // quick test passed: unless the bound clears it, the full test first.
  void addtested(const uint8_t* r, int x, const int* half, const int16_t* reach) {
    const int i = r[x];
    if (reach[x] < lowest[i] || visiblein(r, x)) addlinked(r, x, half);
  }
  // add() for pixel x, both its eye pixels inside the line.
  void addlinked(const uint8_t* r, int x, const int* half) {
    const int i = r[x];
    const int left = x - half[i];
    add(left, left + sep[i]);
  }

  int16_t* same_;
  Runs& runs_;
  const bool byroots_;
  int kept_ = 0;
  int farthest_ = -1;
};

// The links of a line that is linked a run at a time, made left to right:
// each run links a stretch of neighbouring left pixels, each a fixed
// separation on, and most follow on from the stretch before. Every slot
// below `next` is final; the slots from `next` on are scratch, so that a
// stretch is stored eight links at a time past its end, and the next
// stretch, or the free pixels' own links, cover what that left. Where a
// stretch starts one pixel back, that pixel is already linked, and its link
// is kept for joinroots at the line's end; other starts behind `next`, and
// gaps of more than eight free pixels, go a pixel at a time.
class Stretches {
 public:
  Stretches(int16_t* same, Runs& runs, int w) : same_(same), runs_(runs), w_(w) {}

  // Links left to left + s for every left of l0 .. l1 - 1 (l0 < l1).
  void stretch(int l0, int l1, int s) {
    // The stores of eight stay inside the line: l1 + kStretch <= w.
    if (l0 + 1 < next_ || l0 > next_ + kStretch || l1 + kStretch > w_) [[unlikely]] {
      stretchslowly(l0, l1, s);
      return;
    }
    stretcheight(same_, next_, next_);  // the free pixels of a gap up to l0
    keep(l0, l0 + s, l0 < next_);
    for (int l = std::max(l0, next_); l < l1; l += kStretch) stretcheight(same_, l, l + s);
    next_ = std::max(next_, l1);
  }

  // Frees the pixels no stretch reached and makes the links kept back.
  void finish() {
    freepixelsof(same_, next_, w_);
    joinallroots(same_, runs_.pendingleft, runs_.pendingright, kept_);
  }

 private:
  // The same a pixel at a time.
  void stretchslowly(int l0, int l1, int s) {
    for (int l = next_; l < l0; ++l) same_[l] = static_cast<int16_t>(l);
    for (int l = l0; l < l1; ++l) {
      if (l < next_) {
        keep(l, l + s, true);
      } else {
        same_[l] = static_cast<int16_t>(l + s);
      }
    }
    next_ = std::max(next_, l1);
  }

  // Keeps left -> right for the line's end if `kept`, without a branch.
  void keep(int left, int right, bool kept) {
    runs_.pendingleft[kept_] = static_cast<int16_t>(left);
    runs_.pendingright[kept_] = static_cast<int16_t>(right);
    kept_ += kept;
  }

  int16_t* same_;
  Runs& runs_;
  const int w_;
  int next_ = 0;  // the first left pixel no stretch has reached
  int kept_ = 0;
};

// Splits the line into runs and finds, for each run, the best
// index - climb * t beyond its left end and beyond its right end. Inside a
// run of index i that is the run's next pixel (i - climb) or the best beyond
// the run, climb lower for every pixel crossed. Beyond the line lies the
// far plane, index 0.
void findstarts(const uint8_t* r, int w, Runs& runs) {
  int n = 1;
  runs.start[0] = 0;
  const bool vector = byteshuffle();
  for (int base = 0; base < w; base += 64) {
    uint64_t starts = runstartbits(r, base, vector);
    if (base == 0) starts &= ~uint64_t{1};
    if (w - base < 64) starts &= (uint64_t{1} << (w - base)) - 1;
    for (; starts != 0; starts &= starts - 1) runs.start[n++] = static_cast<int16_t>(base + std::countr_zero(starts));
  }
  runs.start[n] = static_cast<int16_t>(w);
  runs.count = n;
}

// The bests beyond the ends of runs k0 .. k1 - 1, counting only those runs
// (all of them: the far plane lies beyond the line's first and last runs).
void findreach(const uint8_t* r, int k0, int k1, Runs& runs) {
  int32_t reach = -climb;
  for (int k = k0; k < k1; ++k) {
    runs.reachleft[k] = reach;
    reach = std::max(r[runs.start[k]] - climb, reach - climb * (runs.start[k + 1] - runs.start[k]));
  }
  reach = -climb;
  for (int k = k1 - 1; k >= k0; --k) {
    runs.reachright[k] = reach;
    reach = std::max(r[runs.start[k]] - climb, reach - climb * (runs.start[k + 1] - runs.start[k]));
  }
}

// How many pixels from a run's end a neighbour beyond it, at best `reach`,
// might hide a point of index i: (reach - lowest[i]) / climb + 1, or 0.
int nearend(int32_t reach, int i) {
  return pixelsnear[std::clamp(reach - lowest[i], -1, kReachSpan - 2) + 1];
}

// A line with more runs than its width / kBusyLine (noise, or a photograph's
// texture) is linked pixel by pixel throughout, with the bound kept per
// pixel: for it, the work per run would cost more than it saves.
constexpr int kBusyLine = 6;

// A line of at least kWindowedRuns runs tests only those near steep steps;
// with fewer, finding the steep steps costs more than it saves.
constexpr int kWindowedRuns = 64;

// A busy line whose windows near steep steps cover at most its width /
// kWindowed is linked window by window; otherwise the bound is found for
// every pixel.
constexpr int kWindowed = 2;

// A busy line with more pixels the quick test finds hidden than its width /
// kSkipHidden skips them by their bits: a branch on each would often be
// mispredicted.
constexpr int kSkipHidden = 16;
// One with at most its width / kFewHidden of them is linked sixteen pixels
// at a time where it can be (Links::addbusy): with more, as on noise, the
// sixteen rarely fit, and trying costs more than it saves.
constexpr int kFewHidden = 2;

// The steps between neighbouring pixels of the line that change the depth;
// counted in 16 bits, sixteen pixels to an instruction.
int changes(const uint8_t* r, int w) {
  uint16_t n = 0;
  for (int x = 1; x < w; ++x) n = static_cast<uint16_t>(n + (r[x] != r[x - 1]));
  return n;
}

// fromright[x] = the best index - climb * t over x + 1, x + 2, ... and
// the far plane beyond the line. Each value follows from the one to its
// right, a chain of dependent steps; the two halves of the line are walked
// side by side to halve its length, and then the best from the right half,
// climb lower each pixel, is brought into the left half.
int16_t floored(int32_t reach) { return static_cast<int16_t>(std::max<int32_t>(reach, INT16_MIN)); }

void bestfromright(const uint8_t* r, int w, int16_t* fromright) {
  const int mid = w / 2;
  int32_t reachleft = -climb, reachright = -climb;
  for (int k = 0; k < w - mid; ++k) {
    const int xr = w - 1 - k;
    fromright[xr] = floored(reachright);
    reachright = std::max<int32_t>(r[xr], reachright) - climb;
    if (k < mid) {
      const int xl = mid - 1 - k;
      fromright[xl] = floored(reachleft);
      reachleft = std::max<int32_t>(r[xl], reachleft) - climb;
    }
  }
  // reachright is now the best seen from mid - 1. The left half started
  // from the far plane just beyond mid - 1, which this always beats.
  for (int x = mid - 1; x >= 0; --x) {
    fromright[x] = std::max(fromright[x], floored(reachright));
    reachright -= climb;
  }
}

// reach[x] = the best index - climb * t over every pixel but x, the far
// plane beyond the line included: the better of fromright as above and the
// same from the left.
void bestreachportable(const uint8_t* r, int w, int16_t* reach) {
  bestfromright(r, w, reach);
  int32_t fromleft = -climb;
  for (int x = 0; x < w; ++x) {
    reach[x] = std::max(reach[x], floored(fromleft));
    fromleft = std::max<int32_t>(r[x], fromleft) - climb;
  }
}

#if DEPTHOS_VECTOR_SYNTHESIS

// The same, eight pixels at a time in 16 bits. From the right, the best
// over x + 1, x + 2, ... is climb * x plus the greatest r[j] - climb * j
// for j > x: a running maximum, taken within eight lanes by shifting and
// comparing, and carried from block to block. From the left likewise with
// r[j] + climb * j. Offsets keep every value at 0 or above, so that the
// zeros the shifts bring in never win; the blocks may run past the line's
// end into its far-plane margin, whose zeros are the far plane itself.
// Needs climb * (w + 8) + 255 to fit in 16 bits (kReachLimit).
constexpr int kReachLimit = 32767 - 255;

__attribute__((target("ssse3"))) void bestreachvector(const uint8_t* r, int w, int16_t* reach) {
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

// The same sixteen pixels at a time, on processors with 32-byte vectors:
// the running maximum is taken within each half of eight lanes, as above,
// and then across them. Needs climb * (w + 16) + 255 to fit in 16 bits.
__attribute__((target("avx2"))) void bestreachwide(const uint8_t* r, int w, int16_t* reach) {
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

#endif

void bestreach(const uint8_t* r, int w, int16_t* reach) {
#if DEPTHOS_VECTOR_SYNTHESIS
  if (widevectors() && climb * (w + 16) <= kReachLimit) {
    bestreachwide(r, w, reach);
    return;
  }
  if (byteshuffle() && climb * (w + 8) <= kReachLimit) {
    bestreachvector(r, w, reach);
    return;
  }
#endif
  bestreachportable(r, w, reach);
}

// The 64 bytes from hidden on, each 0 or 1, as the bits of one word: eight
// bytes at a time are gathered into one by a multiply that sends the low
// bit of byte j to bit 56 + j, with no carries between them.
uint64_t hiddenmask(const uint8_t* hidden) {
  constexpr uint64_t kGather = 0x0102040810204080ull;
  uint64_t mask = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (int j = 0; j < 8; ++j) {
      uint64_t bytes;
      std::memcpy(&bytes, hidden + 8 * j, sizeof bytes);
      mask |= ((bytes * kGather) >> 56) << (8 * j);
    }
  } else {
    for (int k = 0; k < 64; ++k) mask |= uint64_t{hidden[k]} << k;
  }
  return mask;
}

// The set bits of a word, by adding neighbouring fields (a popcount
// instruction cannot be assumed, and the library's routine is a call).
int bitcount(uint64_t v) {
  v -= (v >> 1) & 0x5555555555555555ull;
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((v * 0x0101010101010101ull) >> 56);
}

// The quick test of the first kQuickSteps steps on every pixel of a line,
// written so that the compiler can test many pixels in one instruction.
// A neighbour of index j reaches i + rise exactly when j - (rise - 1),
// floored at 0, exceeds i: all in bytes, sixteen pixels to an instruction,
// 64 at a time, whose results are kept as the bits of one word (the bits
// past the line's end are 0). Returns how many pixels it finds hidden.
int findsurelyhidden(const uint8_t* r, int w, uint64_t* hidden) {
  static_assert(kMaxWidth % 64 == 0 && kRayReach >= kQuickSteps);  // the last word's reads stay in the margin
  uint8_t below[kQuickSteps + 1];  // rise - 1, at most 255
  uint16_t count = 0;  // at most kMaxWidth
  for (int t = 1; t <= kQuickSteps; ++t) below[t] = static_cast<uint8_t>(rise[t] - 1);
  for (int base = 0; base < w; base += 64) {
    uint8_t found[64];
    for (int k = 0; k < 64; ++k) {
      const int x = base + k;
      uint8_t h = 0;
      for (int t = 1; t <= kQuickSteps; ++t) {
        const uint8_t j = std::max(r[x - t], r[x + t]);
        h |= static_cast<uint8_t>(std::max(j, below[t]) - below[t]) > r[x];
      }
      found[k] = h;
    }
    uint64_t bits = hiddenmask(found);
    if (w - base < 64) bits &= (uint64_t{1} << (w - base)) - 1;
    hidden[base / 64] = bits;
    count = static_cast<uint16_t>(count + bitcount(bits));
  }
  return count;
}

// Bit j: whether pixels x + j - 1 and x + j differ by more than gentlestep.
uint64_t steepbitsportable(const uint8_t* r, int x) {
  uint64_t bits = 0;
  for (int k = 0; k < 64; ++k) bits |= uint64_t{std::abs(r[x + k] - r[x + k - 1]) > gentlestep} << k;
  return bits;
}

#if DEPTHOS_VECTOR_SYNTHESIS
// The same, sixteen pixels at a time: the difference is the larger of the
// two saturated subtractions, and it is steep where taking gentlestep from
// it, saturated, leaves more than 0.
__attribute__((target("sse2"))) uint64_t steepbitsvector(const uint8_t* r, int x) {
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
#endif

uint64_t steepbits(const uint8_t* r, int x, bool vector) {
  if (gentlestep >= 255) return 0;  // no two indices differ by more
  if (gentlestep < 0) return ~uint64_t{0};  // no step is gentle
#if DEPTHOS_VECTOR_SYNTHESIS
  if (vector) return steepbitsvector(r, x);
#endif
  (void)vector;
  return steepbitsportable(r, x);
}

// On a line whose neighbouring pixels mostly differ by at most gentlestep,
// a point can be hidden only by a neighbour beyond a steeper step, so only
// within farthestlook of one. findwindows finds the stretches of the line
// within `look` of one (at least farthestlook), as windows [from, to) in
// runs.window, in pairs and in order, and returns
// how many pixels they cover (0 on a gentle line), or more than `most` as
// soon as they would cover that many. It takes each 64 pixels at once, from
// their first steep step to their last, which may take in a few more pixels
// than needed but never leaves one out.
int findwindows(const uint8_t* r, int w, int most, int look, Runs& runs) {
  const bool vector = byteshuffle();
  int n = 0, covered = 0;
  int from = 0, to = -1;  // the window being grown; none yet
  for (int base = 0; base < w; base += 64) {
    uint64_t steep = steepbits(r, base, vector);
    if (base == 0) steep &= ~uint64_t{1};  // beyond the line lies the far plane, which hides nothing
    if (w - base < 64) steep &= (uint64_t{1} << (w - base)) - 1;
    if (steep == 0) continue;
    const int first = base + std::countr_zero(steep), last = base + 63 - std::countl_zero(steep);
    const int f = std::max(0, first - look), t = std::min(w, last + look);
    if (f > to) {
      if (to >= 0) {
        runs.window[2 * n] = static_cast<int16_t>(from);
        runs.window[2 * n + 1] = static_cast<int16_t>(to);
        covered += to - from;
        ++n;
      }
      from = f;
    }
    to = t;
    if (covered + (to - from) > most) return most + 1;
  }
  if (to >= 0) {
    runs.window[2 * n] = static_cast<int16_t>(from);
    runs.window[2 * n + 1] = static_cast<int16_t>(to);
    covered += to - from;
    ++n;
  }
  runs.windows = n;
  return covered;
}

// Links pixels x0 .. x1 - 1 of a line in which none of them is hidden.
// Away from the line's ends, where both eye pixels of every pixel lie inside
// the line, two pixels at a time, with one branch for both where they follow
// on from the links before. (Inlined by force, as the loops of its callers
// keep their registers so.)
[[gnu::always_inline]] inline void linkclear(const uint8_t* r, int x0, int x1, int y, Links& links) {
  const int w = width;
  const int* half = lefteye[y & 1];
  auto one = [&](int x) {
    const int i = r[x];
    const int left = x - half[i];
    const int right = left + sep[i];
    if (left >= 0 && right < w) links.add(left, right);
  };
  auto two = [&](int x) {
    const int i = r[x], j = r[x + 1];
    const int l1 = x - half[i], l2 = x + 1 - half[j];
    links.addtwo(l1, l1 + sep[i], l2, l2 + sep[j]);
  };
  const int m0 = std::clamp(mostleft, x0, x1), m1 = std::clamp(w - mostright, m0, x1);
  int x = std::clamp(leastleft, x0, m0);
  for (; x < m0; ++x) one(x);
#if DEPTHOS_VECTOR_SYNTHESIS
  if (sixteenlinks && widevectors()) x = links.addsixteens(r, x, m1, lefteyebytes[y & 1], half);
#endif
  for (; x + 1 < m1; x += 2) two(x);
  for (const int end = std::clamp(w - leastright, x, x1); x < end; ++x) one(x);
}

// A line on which nothing is hidden: every pixel with both eye pixels
// inside the line is linked. Not inlined: in linkline's own body its loop
// lost registers to the stack.
__attribute__((noinline)) void linkall(const uint8_t* r, int16_t* same, int y, Runs& runs) {
  Links links(same, runs, true);
  linkclear(r, 0, width, y, links);
  links.finish();
}

// A busy line whose steep steps leave most of it gentle (a smooth surface
// with steep edges): the pixels outside the windows of findwindows are
// linked as in linkall, those inside with the bound, found for each window
// from the pixels within farthestlook of it (no farther pixel can hide one
// of it), and the full test where the bound does not clear them.
// Not inlined: linkline's own loop over runs keeps its registers.
__attribute__((noinline)) void linkwindowed(const uint8_t* r, int16_t* same, int y, Runs& runs) {
  const int w = width;
  int16_t* reach = runs.reach;
  Links links(same, runs, true);
  const int* half = lefteye[y & 1];
  auto linktested = [&](int x0, int x1) {
    for (int x = x0; x < x1; ++x) {
      const int i = r[x];
      const int left = x - half[i];
      const int right = left + sep[i];
      if (left < 0 || right >= w) continue;
      if (reach[x] < lowest[i] || visiblein(r, x)) links.add(left, right);
    }
  };
  int x = 0;
  for (int k = 0, n = runs.windows; k < n; ++k) {
    const int from = runs.window[2 * k], to = runs.window[2 * k + 1];
    const int near0 = std::max(0, from - farthestlook), near1 = std::min(w, to + farthestlook);
    bestreach(r + near0, near1 - near0, reach + near0);
    linkclear(r, x, from, y, links);
    linktested(from, to);
    x = to;
  }
  linkclear(r, x, w, y, links);
  links.finish();
}

// The bound pixel by pixel: fromright as above; the same from the left
// is carried along as the line is linked. On a busy line most points the
// bound cannot clear are hidden by a near neighbour, which the quick test
// finds without the full test's walk.
// Not inlined: linkline's own loop over runs keeps its registers.
__attribute__((noinline)) void linkpixels(const uint8_t* r, int16_t* same, int y, Runs& runs) {
  const int w = width;
  int16_t* reach = runs.reach;
  bestreach(r, w, reach);
  const int hiddencount = findsurelyhidden(r, w, runs.surelyhidden);
  Links links(same, runs, false);
  const int* half = lefteye[y & 1];
  auto linkpixel = [&](int x) {
    const int i = r[x];
    const int s = sep[i];
    const int left = x - half[i];
    const bool maybehidden = reach[x] >= lowest[i];
    if (left < 0 || left + s >= w) return;
    if (!maybehidden || visiblein(r, x)) links.add(left, left + s);
  };
  auto linkrange = [&](int x0, int x1) {
    if (hiddencount * kSkipHidden > w) {
      // Many hidden pixels, at random among the others (noise): go from
      // each pixel the quick test leaves to the next, without a branch on each.
      for (int base = x0 / 64 * 64; base < x1; base += 64) {
        uint64_t rest = ~runs.surelyhidden[base / 64];
        if (base < x0) rest &= ~uint64_t{0} << (x0 - base);
        if (x1 - base < 64) rest &= (uint64_t{1} << (x1 - base)) - 1;
        for (; rest != 0; rest &= rest - 1) linkpixel(base + std::countr_zero(rest));
      }
    } else {
      for (int x = x0; x < x1; ++x) {
        if ((runs.surelyhidden[x / 64] >> (x % 64) & 1) == 0) linkpixel(x);
      }
    }
  };
  // Only the pixels that may have both eye pixels inside the line.
  const int x0 = std::min(leastleft, w), x1 = std::max(x0, w - leastright);
#if DEPTHOS_VECTOR_SYNTHESIS
  if (sixteenlinks && widevectors() && hiddencount * kFewHidden <= w) {
    // Sixteen at a time from a multiple of sixteen on, where every pixel
    // has both eye pixels inside the line.
    const int m0 = std::min(x1, (std::max(x0, mostleft) + kLinkLanes - 1) / kLinkLanes * kLinkLanes);
    const int m1 = std::clamp(w - mostright, m0, x1);
    linkrange(x0, m0);
    linkrange(links.addbusy(r, m0, m1, lefteyebytes[y & 1], half, reach, runs.surelyhidden), x1);
    links.finish();
    return;
  }
#endif
  linkrange(x0, x1);
  links.finish();
}

}  // namespace

bool visiblefast(int x) { return visiblein(readline, x); }

void preparespace(int space) { os::prefault(&workspaces[space], sizeof workspaces[space]); }

void linkline(const uint8_t* r, int16_t* same, int y, int space) {
  Runs& runs = workspaces[space];
  const int w = width;
  if (changes(r, w) * kBusyLine > w) {
    freepixelsof(same, 0, w);
    const int covered = findwindows(r, w, w / kWindowed, farthestlook, runs);
    if (covered == 0) {
      linkall(r, same, y, runs);
    } else if (covered <= w / kWindowed) {
      linkwindowed(r, same, y, runs);
    } else {
      linkpixels(r, same, y, runs);
    }
    return;
  }
  findstarts(r, w, runs);
  Stretches links(same, runs, w);
  const int n = runs.count;
  const int* half = lefteye[y & 1];
  // Links run k. Where `near`, its points near its ends may be hidden by
  // what lies beyond them (runs.reachleft and reachright hold the bests
  // beyond them) and are tested, and a run whose own pixels could hide each
  // other is tested throughout; elsewhere none of its points can be hidden.
  // (Inlined by force: called from three places, it would otherwise keep
  // the links in memory.)
  auto linkrun = [&](int k, bool near) __attribute__((always_inline)) {
    const int a = runs.start[k], b = runs.start[k + 1];
    const int i = r[a];
    const int s = sep[i];
    const int h = half[i];
    // Pixels with both eye pixels inside the line: left = x - h >= 0, right < w.
    const int x0 = std::max(a, h), x1 = std::min(b, w - s + h);
    if (x0 >= x1) return;
    if (!near) {
      links.stretch(x0 - h, x1 - h, s);
      return;
    }
    const bool ownhide = i - climb >= lowest[i];
    const int head = ownhide ? b - a : nearend(runs.reachleft[k], i);
    const int tail = nearend(runs.reachright[k], i);
    const int m0 = std::clamp(a + head, x0, x1), m1 = std::clamp(b - tail, m0, x1);
    // Otherwise every threshold of index i lies above i (lowest[i] > i -
    // climb), so the test of a pixel starts where a neighbour leaves the run.
    auto visible = [&](int x) { return visiblein(r, x, ownhide ? 1 : std::min(x - a, b - 1 - x) + 1); };
    for (int x = x0; x < m0; ++x) {
      if (visible(x)) links.stretch(x - h, x - h + 1, s);
    }
    if (m0 < m1) links.stretch(m0 - h, m1 - h, s);
    for (int x = m1; x < x1; ++x) {
      if (visible(x)) links.stretch(x - h, x - h + 1, s);
    }
  };
  // Only the runs in the windows around steep steps are tested, each
  // window's with the bests over its own runs: a window reaches twice
  // farthestlook from its steep steps, and a point that may be hidden lies
  // within farthestlook of one, so every pixel that could hide it lies in
  // the window. The runs of a window are those that reach into it; where
  // the last of them reaches into the next window too, that window's runs
  // go with them. A line of few runs is one window.
  if (n < kWindowedRuns) {
    runs.windows = 1;
    runs.window[0] = 0;
    runs.window[1] = static_cast<int16_t>(w);
  } else {
    findwindows(r, w, w, 2 * farthestlook, runs);
  }
  int k = 0;
  for (int j = 0; j < runs.windows;) {
    int to = runs.window[2 * j + 1];
    for (; runs.start[k + 1] <= runs.window[2 * j]; ++k) linkrun(k, false);
    const int k0 = k;
    for (++j;; ++j) {
      while (k < n && runs.start[k] < to) ++k;
      if (j == runs.windows || runs.start[k] <= runs.window[2 * j]) break;
      to = runs.window[2 * j + 1];
    }
    findreach(r, k0, k, runs);
    for (int t = k0; t < k; ++t) linkrun(t, true);
  }
  for (; k < n; ++k) linkrun(k, false);
  links.finish();
}

namespace {

// A line with more free pixels than its width / kScattered has them spread
// at random among the linked ones (noise, or a busy map's hidden points),
// where a branch on each pixel would be mispredicted; on a smooth map
// they lie together at the line's right end.
constexpr int kScattered = 4;

// Colours pixels x1 - 1 down to x0 one at a time, taking the draws from
// `draws` on: without a branch on the pixel where free pixels are scattered.
void colourpixels(const int16_t* same, int x0, int x1, uint8_t* colour, const uint8_t*& draws, bool scattered) {
  if (scattered) {
    for (int x = x1 - 1; x >= x0; --x) {
      const int free = same[x] == x;  // 0 or 1
      const int copied = colour[same[x]];
      colour[x] = static_cast<uint8_t>(copied ^ ((copied ^ *draws) & -free));  // free ? *draws : copied
      draws += free;
    }
  } else {
    for (int x = x1 - 1; x >= x0; --x) colour[x] = same[x] == x ? *draws++ : colour[same[x]];
  }
}

// The colouring a pixel at a time, on any processor.
void colourlineportable(const int16_t* same, int n, uint8_t* colour, uint32_t& state) {
  // The draws are made first, all at once; then each free pixel takes the
  // next, from the right, and each linked one its link's colour.
  uint8_t drawn[kMaxWidth + 1];  // and one past the last draw, read but not used
  drawbytes(state, n, drawn);
  const uint8_t* draws = drawn;
  colourpixels(same, 0, width, colour, draws, n * kScattered > width);
  if (linewidth > width) colour[width] = 0;  // padding pixel: no draw
}

}  // namespace

#if DEPTHOS_VECTOR_SYNTHESIS

namespace {

constexpr int kLanes = 16;   // pixels coloured at once
constexpr int kWindow = 32;  // bytes the pixels they copy from must lie in

// spread[m][j]: for lane j of eight whose bit is set in m, how many set bits
// lie below it; "none" (bit 7 set) for the others. A byte shuffle with it
// hands out the bytes 0, 1, 2, ... to the set lanes in order.
struct SpreadTable {
  alignas(16) uint8_t spread[256][8];
  uint8_t count[256];
  constexpr SpreadTable() : spread{}, count{} {
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int j = 0; j < 8; ++j) spread[m][j] = (m >> j & 1) ? static_cast<uint8_t>(k++) : 0x80;
      count[m] = static_cast<uint8_t>(k);
    }
  }
};
constexpr SpreadTable kSpread;

// The least and the greatest of eight 16-bit lanes, in every lane.
__attribute__((target("ssse3"))) __m128i leastof(__m128i v) {
  v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_min_epi16(v, _mm_shufflelo_epi16(_mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1)));
}
__attribute__((target("ssse3"))) __m128i greatestof(__m128i v) {
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_max_epi16(v, _mm_shufflelo_epi16(_mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1)));
}

// Whether every lane of `lanes` (bits, lane k of the sixteen links in low
// and high) links to base .. base + kWindow - 1. Most blocks are a stretch
// whose first lane links beyond to the least target, which this checks with
// less work than finding the least and the greatest.
__attribute__((target("ssse3"))) bool allwithin(__m128i low, __m128i high, __m128i base, int lanes) {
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
__attribute__((target("ssse3"))) bool stretched(const int16_t* same, int x, __m128i low, __m128i high) {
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
__attribute__((target("ssse3"))) bool colour16(const int16_t* same, int x, int w, uint8_t* colour,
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
          if (x + 2 * kLanes > w) return false;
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
  const int below = kSpread.count[free & 0xFF];
  const int taken = below + kSpread.count[free >> 8];
  // Without a branch on whether any lane is free, which follows the map
  // (with none, every lane of the spread is "none" and draws stays).
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(draws + taken - kLanes));
  const __m128i reversed = _mm_shuffle_epi8(next, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  const __m128i spreadlow = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kSpread.spread[free & 0xFF]));
  const __m128i spreadhigh = _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kSpread.spread[free >> 8])),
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
[[gnu::noinline]] __attribute__((target("ssse3"))) bool colour16next(const int16_t* same, int x, int w,
                                                                     uint8_t* colour, const uint8_t*& draws) {
  return colour16<true>(same, x, w, colour, draws, false, false);
}

// Whether most blocks of the line look stretched, by a sample of
// kSampleBlocks of them spread along it: only then does colour16 try to
// copy each block whole, as on other lines the try would mostly fail, and
// the branch on it follow the map.
constexpr int kSampleBlocks = 8;
__attribute__((target("ssse3"))) bool mostlystretched(const int16_t* same, int w) {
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
__attribute__((target("ssse3"))) void colourlinevector(const int16_t* same, int n, uint8_t* colour, uint32_t& state) {
  const int w = width;
  uint8_t room[kLanes + kMaxWidth + 1];  // the draws, after room for colour16 to read before them
  uint8_t* drawn = room + kLanes;
  drawbytes(state, n, drawn);
  std::memset(room, 0, kLanes);
  const uint8_t* draws = drawn;
  const bool scattered = n * kScattered > w;
  const bool copies = !scattered && mostlystretched(same, w);
  int x = w;
  for (; x >= kLanes; x -= kLanes) {
    if (!colour16<false>(same, x - kLanes, w, colour, draws, !scattered, copies) &&
        !(scattered && colour16next(same, x - kLanes, w, colour, draws))) {
      colourpixels(same, x - kLanes, x, colour, draws, scattered);
    }
  }
  colourpixels(same, 0, x, colour, draws, scattered);
  if (linewidth > w) colour[w] = 0;  // padding pixel: no draw
}

void colourline(const int16_t* same, int n, uint8_t* colour, uint32_t& state) {
  if (byteshuffle()) {
    colourlinevector(same, n, colour, state);
  } else {
    colourlineportable(same, n, colour, state);
  }
}

#else

void colourline(const int16_t* same, int n, uint8_t* colour, uint32_t& state) {
  colourlineportable(same, n, colour, state);
}

#endif

namespace {

// Counted in 16 bits (a line holds at most kMaxWidth pixels), eight or, on
// processors with 32-byte vectors, sixteen pixels to an instruction.
static_assert(kMaxWidth <= INT16_MAX);
[[gnu::always_inline]] inline int countfree(const int16_t* same, int w) {
  uint16_t n = 0;
  for (int16_t x = 0; x < w; ++x) n = static_cast<uint16_t>(n + (same[x] == x));
  return n;
}

#if DEPTHOS_VECTOR_SYNTHESIS
__attribute__((target("avx2"))) int countfreewide(const int16_t* same, int w) { return countfree(same, w); }
#else
int countfreewide(const int16_t* same, int w) { return countfree(same, w); }
#endif

}  // namespace

int freepixels(const int16_t* same) { return widevectors() ? countfreewide(same, width) : countfree(same, width); }

}  // namespace depthos
