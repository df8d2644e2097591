// geometry.cpp - the viewing model's arithmetic, and the tables the
// hidden-surface test and the linking take from it.
//
// Since Z[j] = j / 256 exactly, "Z[j] >= zt" is "j >= ceil(256 zt)", so the
// hidden-surface test compares depth indices with a per-index table of
// thresholds instead of recomputing ray depths.
#include "stereo/geometry.h"

#include <algorithm>

namespace depthos {

namespace {
constexpr double kImageInches = 12.0;  // the image is taken as 12 inches wide
constexpr double kEyeInches = 2.5;     // distance between the eyes
constexpr double mu = 1.0 / 3.0;       // depth of field: near plane at 1/3 of the way
}  // namespace

void fillz(float (&Z)[256]) {
  for (int i = 0; i < 256; ++i) Z[i] = static_cast<float>(i / 256.0);
}

void setdpi(Geometry& g) {
  g.dpi = static_cast<int16_t>(g.width / kImageInches);
  g.E = static_cast<int16_t>(g.dpi * kEyeInches + 0.5);
}

int separation(int E, float z) {
  const double a = mu * z;
  const double numerator = (1.0 - a) * E;
  const double denominator = 2.0 - a;
  return static_cast<int>(numerator / denominator + 0.5);
}

float raydepth(int E, float z, int t) {
  const double a = 2.0 - mu * z;
  const double b = 2.0 * a * t;
  const double c = mu * E;
  return static_cast<float>(z + b / c);
}

bool visibleplain(const Geometry& g, const uint8_t* r, int x) {
  const float z = g.Z[r[x]];
  bool visible;
  float zt;
  int t = 1;
  do {
    zt = raydepth(g.E, z, t);
    visible = g.Z[r[x - t]] < zt && g.Z[r[x + t]] < zt;
    ++t;
  } while (visible && zt < 1.0f);
  return visible;
}

namespace {

// Separations, eye offsets and their byte tables.
void prepareeyes(Geometry& g) {
  for (int i = 0; i < 256; ++i) {
    g.sep[i] = separation(g.E, g.Z[i]);
    g.lefteye[0][i] = g.sep[i] / 2;
    g.lefteye[1][i] = (g.sep[i] + (g.sep[i] & 1)) / 2;
  }
  g.mostleft = g.mostright = 0;
  g.leastleft = g.leastright = kMaxWidth;
  for (int i = 0; i < 256; ++i) {
    for (const int* half : g.lefteye) {
      g.mostleft = std::max(g.mostleft, half[i]);
      g.mostright = std::max(g.mostright, g.sep[i] - half[i]);
      g.leastleft = std::min(g.leastleft, half[i]);
      g.leastright = std::min(g.leastright, g.sep[i] - half[i]);
    }
  }
  for (int i = 0; i < 256 + kTableRead; ++i) {
    const int j = std::min(i, 255);
    g.sepbytes[i] = static_cast<uint8_t>(g.sep[j]);
    for (int odd = 0; odd < 2; ++odd) g.lefteyebytes[odd][i] = static_cast<uint8_t>(g.lefteye[odd][j]);
  }
}

// The thresholds of the hidden-surface test, step by step.
void preparethresholds(Geometry& g) {
  for (int i = 0; i < 256; ++i) {
    int n = 0;
    for (int t = 1; t <= kMaxSteps; ++t) {
      const float zt = raydepth(g.E, g.Z[i], t);
      if (!(zt < 1.0f)) break;
      // ceil(256 zt), exactly (256 zt is exact, and below 256): without a
      // call to the library's ceil, which the first run's tables wait for.
      const double scaled = 256.0 * static_cast<double>(zt);
      int least = static_cast<int>(scaled);
      least += least < scaled;
      if (least > 255) break;
      g.thresh[i][t] = static_cast<uint8_t>(least);
      n = t;
    }
    g.steps[i] = n;
  }
  g.farthestlook = *std::max_element(g.steps, g.steps + 256);
  for (int t = 1; t <= kQuickSteps; ++t) {
    g.rise[t] = 0;
    for (int i = 0; i < 256; ++i) g.rise[t] = std::max(g.rise[t], t <= g.steps[i] ? g.thresh[i][t] - i : 256 - i);
  }
}

// The bound beyond runs and gentle stretches.
void preparebound(Geometry& g) {
  // The thresholds rise by at least 256 * 10 / E a step: round that down.
  g.climb = std::max(1, 2560 / std::max<int>(g.E, 1));
  for (int i = 0; i < 256; ++i) {
    g.lowest[i] = kNeverHidden;
    for (int t = 1; t <= g.steps[i]; ++t) g.lowest[i] = std::min(g.lowest[i], g.thresh[i][t] - g.climb * t);
  }
  for (int i = 0; i < 256 + kTableRead; ++i) {
    const auto held = static_cast<uint16_t>(std::clamp(g.lowest[std::min(i, 255)], INT16_MIN, INT16_MAX));
    g.lowestlowbytes[i] = static_cast<uint8_t>(held);
    g.lowesthighbytes[i] = static_cast<uint8_t>(held >> 8);
  }
  // From |step| <= s <= climb: index - climb * t <= i + s - climb, which
  // must stay below lowest[i] for every i.
  int margin = kNeverHidden;
  for (int i = 0; i < 256; ++i) margin = std::min(margin, g.lowest[i] - i);
  g.gentlestep = static_cast<int>(std::min<long>(g.climb, g.climb - 1L + margin));
  // The first entry means "below lowest", the last "too far above to
  // count", which makes the whole run near its end.
  g.pixelsnear[0] = 0;
  for (int d = 0; d + 1 < kReachSpan - 1; ++d) g.pixelsnear[d + 1] = static_cast<int16_t>(d / g.climb + 1);
  g.pixelsnear[kReachSpan - 1] = kMaxWidth;
}

}  // namespace

void prepare(Geometry& g, int width, int linewidth) {
  g.width = width;
  g.linewidth = linewidth;
  fillz(g.Z);
  setdpi(g);
  prepareeyes(g);
  preparethresholds(g);
  preparebound(g);
}

}  // namespace depthos
