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
#include <cmath>
#include <cstdio>

#include "depthos.h"

namespace depthos {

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

int32_t fromright[kMaxWidth];  // max over t of readline[x + t] - climb * t

// Links line y of readline and colours it into outline.
void drawline(int y) {
  const int w = width;
  const uint8_t* r = readline;
  // Beyond the line lies the far plane, index 0.
  int32_t reach = -climb;
  for (int x = w - 1; x >= 0; --x) {
    fromright[x] = reach;
    reach = std::max<int32_t>(r[x], reach) - climb;
  }
  for (int x = 0; x < w; ++x) same[x] = static_cast<int16_t>(x);

  int32_t fromleft = -climb;  // max over t of readline[x - t] - climb * t
  for (int x = 0; x < w; ++x) {
    const int i = r[x];
    const int s = sep[i];
    // An odd separation puts its odd pixel right of x on even lines and
    // left of it on odd lines.
    const int left = x - (s + (s & y & 1)) / 2;
    const int right = left + s;
    const bool maybehidden = std::max(fromleft, fromright[x]) >= lowest[i];
    fromleft = std::max<int32_t>(i, fromleft) - climb;
    if (left < 0 || right >= w) continue;
    if (maybehidden && !visiblefast(x)) continue;
    link(left, right);
  }

  for (int x = w - 1; x >= 0; --x) {
    outline[x] = same[x] == x ? static_cast<uint8_t>(draw() & 255) : outline[same[x]];
  }
  if (linewidth > w) outline[w] = 0;  // padding pixel: no draw
}

}  // namespace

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
