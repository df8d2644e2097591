// drawvesk.cpp - scan-line synthesis of the stereogram.
//
// Each line is handled on its own. For every pixel x whose surface point both
// eyes see, the two image pixels the eyes see for it, left and right, a
// separation s apart, must have the same colour. The constraints are kept as
// links that always point right (same[x] > x, or same[x] == x for a free
// pixel); the line is then coloured from right to left, each free pixel taking
// a random colour and each linked one copying the pixel it points to.
//
// The hidden-surface test walks outwards from x: at step t the ray towards each
// eye has climbed to depth zt(t), and a neighbour x - t or x + t at least that
// near hides the point. Since Z[j] = j / 256 exactly, "Z[j] >= zt" is
// "j >= ceil(256 zt)", so the test compares depth indices against a per-index
// table of thresholds instead of recomputing ray depths for every pixel.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "depthos.h"

namespace depthos {

#ifndef NOINLINE
#define NOINLINE
#endif

namespace {

// Separation of every depth index, fixed for the run by E.
int sep[256];

// thresh[i][t], t = 1 .. steps[i]: the smallest depth index that hides a point
// of index i at step t. Only the steps whose threshold is a real index (at
// most 255) are kept: a later step has a higher threshold, and a ray depth of
// 1.0 or more can never be reached by a neighbour.
constexpr int kMaxSteps = kRayReach;
uint8_t thresh[256][kMaxSteps + 1];
int steps[256];

// A quick bound lets most pixels skip the step-by-step test. With a slope
// `climb` no steeper than the thresholds rise, a neighbour t steps away can
// hide a point of index i only if  index - climb * t >= lowest[i], where
// lowest[i] is the least of thresh[i][t] - climb * t. The largest value of
// index - climb * t over all t on either side of x follows from x's
// neighbour by one max and one subtraction, so the bound costs O(1) a pixel.
int climb;
int lowest[256];
constexpr int kNeverHidden = 1 << 30;
constexpr int kReachSpan = 1024;  // above any index - climb * t minus any lowest[i]
int16_t pixelsnear[kReachSpan];

}  // namespace

void preparegeometry() {
  for (int i = 0; i < 256; ++i) {
    sep[i] = separation(Z[i]);
    int n = 0;
    for (int t = 1; t <= kMaxSteps; ++t) {
      const float zt = raydepth(Z[i], t);
      if (!(zt < 1.0f)) break;
      const double lowest = std::ceil(256.0 * static_cast<double>(zt));
      if (lowest > 255.0) break;
      thresh[i][t] = static_cast<uint8_t>(lowest);
      n = t;
    }
    steps[i] = n;
  }
  // The thresholds rise by at least 256 * 10 / E a step: round that down.
  climb = std::max(1, 2560 / std::max<int>(E, 1));
  for (int i = 0; i < 256; ++i) {
    lowest[i] = kNeverHidden;
    for (int t = 1; t <= steps[i]; ++t) lowest[i] = std::min(lowest[i], thresh[i][t] - climb * t);
  }
  // Entry d + 1 for reach - lowest[i] = d; the first for "below", the last
  // for "too far above to count", which takes the whole run.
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

bool visiblefast(int x) {
  const int i = readline[x];
  const uint8_t* th = thresh[i];
  for (int t = 1, n = steps[i]; t <= n; ++t) {
    if (std::max(readline[x - t], readline[x + t]) >= th[t]) return false;
  }
  return true;
}

namespace {

int16_t same[kMaxWidth];  // links of the current line

// Records that left and right must share a colour, keeping every chain sorted
// left to right: follow links while they stay left of right, and insert right
// into the chain where the next link would jump past it.
void link(int left, int right) {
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

// The line as runs of equal depth index: run k covers the pixels
// runstart[k] .. runstart[k + 1] - 1.
int16_t runstart[kMaxWidth + 1];
int nruns;
// For the first pixel of each run, the largest index - climb * t over its
// neighbours t = 1, 2, ... to the left; for the last pixel, to the right.
// Beyond the line lies the far plane, index 0.
int32_t reachleft[kMaxWidth];
int32_t reachright[kMaxWidth];

// Where the run of value v starting at x ends (at most at w). Long runs are
// scanned eight pixels at a time: the first byte that differs from v is the
// lowest non-zero byte of the XOR with v in every byte.
int runend(const uint8_t* r, int x, int w) {
  const uint8_t v = r[x];
  const uint64_t all = 0x0101010101010101ull * v;
  for (++x; x + 8 <= w; x += 8) {
    uint64_t block;
    std::memcpy(&block, r + x, sizeof block);
    if (const uint64_t diff = block ^ all; diff != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return x + std::countr_zero(diff) / 8;
      } else {
        return x + std::countl_zero(diff) / 8;
      }
    }
  }
  while (x < w && r[x] == v) ++x;
  return x;
}

NOINLINE void findruns() {
  const int w = width;
  const uint8_t* r = readline;
  nruns = 0;
  for (int x = 0; x < w; x = runend(r, x, w)) runstart[nruns++] = static_cast<int16_t>(x);
  runstart[nruns] = static_cast<int16_t>(w);

  // Inside a run of index i, the best neighbour is the run's own next pixel
  // (i - climb) or the best beyond the run, climb lower for every pixel.
  int32_t reach = -climb;
  for (int k = 0; k < nruns; ++k) {
    reachleft[k] = reach;
    reach = std::max(r[runstart[k]] - climb, reach - climb * (runstart[k + 1] - runstart[k]));
  }
  reach = -climb;
  for (int k = nruns - 1; k >= 0; --k) {
    reachright[k] = reach;
    reach = std::max(r[runstart[k]] - climb, reach - climb * (runstart[k + 1] - runstart[k]));
  }
}

// How many pixels from a run's end a neighbour beyond it, at best `reach`,
// might hide a point of index i: (reach - lowest[i]) / climb + 1, from a
// table, since reach - lowest[i] stays below kReachSpan.
int nearend(int32_t reach, int i) {
  return pixelsnear[std::clamp(reach - lowest[i], -1, kReachSpan - 2) + 1];
}

// Links x's left and right pixels unless the point is hidden.
void linkpixel(int x, int left, int s, bool maybehidden) {
  if (maybehidden && !visiblefast(x)) return;
  link(left, left + s);
}

// Links the pixels x0 .. x1 - 1 of one run, each to the pixel s to its right
// from left = x - h. Where every left pixel is still free, each link is the
// single step of link() and the whole stretch is set at once.
void linkstretch(int x0, int x1, int h, int s) {
  const int l0 = x0 - h, l1 = x1 - h;
  int16_t taken = 0;  // not 0 once any left pixel links somewhere
  for (int l = l0; l < l1; ++l) taken |= static_cast<int16_t>(same[l] ^ l);
  if (taken == 0) {
    for (int l = l0; l < l1; ++l) same[l] = static_cast<int16_t>(l + s);
  } else {
    for (int l = l0; l < l1; ++l) link(l, l + s);
  }
}

// Runs shorter than this are linked pixel by pixel.
constexpr int kLongRun = 16;

// Links the pixels of line y that both eyes see for one point.
NOINLINE void linkline(int y) {
  const int w = width;
  const uint8_t* r = readline;
  for (int x = 0; x < w; ++x) same[x] = static_cast<int16_t>(x);
  for (int k = 0; k < nruns; ++k) {
    const int a = runstart[k], b = runstart[k + 1];
    const int i = r[a];
    const int s = sep[i];
    // An odd separation puts its odd pixel right of x on even lines and
    // left of it on odd lines.
    const int h = (s + (s & y & 1)) / 2;
    // Pixels with both eye pixels inside the line: left = x - h >= 0, right < w.
    const int x0 = std::max(a, h), x1 = std::min(b, w - s + h);
    if (x0 >= x1) continue;
    // Points near the run's ends may be hidden by what lies beyond them; a
    // run whose own pixels could hide each other is tested throughout.
    int head = nearend(reachleft[k], i), tail = nearend(reachright[k], i);
    if (i - climb >= lowest[i]) head = b - a;
    if (b - a < kLongRun) {
      for (int x = x0; x < x1; ++x) linkpixel(x, x - h, s, (x < a + head) | (x >= b - tail));
      continue;
    }
    const int m0 = std::clamp(a + head, x0, x1), m1 = std::clamp(b - tail, m0, x1);
    for (int x = x0; x < m0; ++x) linkpixel(x, x - h, s, true);
    linkstretch(m0, m1, h, s);
    for (int x = m1; x < x1; ++x) linkpixel(x, x - h, s, true);
  }
}

// Colours the line from right to left: a free pixel draws a colour, a
// linked one copies the pixel it points to, which is already coloured.
NOINLINE void colourline() {
  const int w = width;
  for (int x = w - 1; x >= 0; --x) {
    outline[x] = same[x] == x ? static_cast<uint8_t>(draw() & 255) : outline[same[x]];
  }
  if (linewidth > w) outline[w] = 0;  // padding pixel: no draw
}

}  // namespace

void drawline(int y) {
  findruns();
  linkline(y);
  colourline();
}

void DrawVesk() {
  for (int y = 0; y < height; ++y) {
    getline(linewidth);
    if (linewidth > width) readline[width] = 0;  // beyond the line: far plane
    drawline(y);
    const int percent = static_cast<int>(y * 100.0 / height);
    std::printf("\b\b\b%02i%%", percent);
    writeline();
  }
  std::printf("\b\b\b100%%");
}

}  // namespace depthos
