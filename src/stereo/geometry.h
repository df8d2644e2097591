// geometry.h - the viewing model of the stereogram, and the tables the
// synthesis draws from it once per run.
//
// Depths run from 0 (the far plane) to 255/256 (the near plane). The image is
// taken to be 12 inches wide, so dpi = width / 12; the eyes are E pixels apart,
// 2.5 inches at that dpi. The near plane lies a third of the way (mu) from the
// far plane towards the eyes. A point of depth z is seen by the two eyes at
// two image points `separation(z)` apart; the ray from such a point towards an
// eye climbs by (12 - 2z) / E in depth per pixel, which is what the
// hidden-surface test compares its neighbours against.
//
// Every value is exact to the bit: double arithmetic in the order written,
// truncation toward zero, and single precision where Z and the ray depth are
// stored. The build turns floating-point contraction off for the same reason.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base.h"

namespace depthos {

// The hidden-surface test's steps kept per index (a ray depth of 1.0 or more
// can never be reached by a neighbour), and those the quick test takes.
constexpr int kMaxSteps = kRayReach;
constexpr int kQuickSteps = 3;
// Byte tables for sixteen pixels at a time are padded so that 32 entries
// can be read from any index.
constexpr int kTableRead = 32;
// pixelsnear covers reach - lowest[i] from -1 on, which stays far below this
// (about 255 + E / 12 * climb).
constexpr int kReachSpan = 1024;
constexpr int kNeverHidden = 1 << 30;

// The whole geometry of one run; made by prepare() and not changed after.
struct Geometry {
  int width;      // pixels per line
  int linewidth;  // pixels stored per line (a padding pixel after width)
  float Z[256];   // depth of each index, i / 256
  int16_t dpi;    // pixels per inch, the image taken as 12 inches wide
  int16_t E;      // eye separation in pixels, 2.5 inches at dpi

  // Separation of every depth index, and how far left of a point its left
  // eye's pixel lies: an odd separation puts its odd pixel right of the
  // point on even lines and left of it on odd lines (lefteye[y & 1]).
  int sep[256];
  int lefteye[2][256];
  // The most any pixel's left eye pixel lies left of it, and its right eye
  // pixel right of it; and the least. No pixel before leastleft, nor any
  // from width - leastright on, has both its eye pixels inside the line.
  int mostleft, mostright;
  int leastleft, leastright;
  // The low bytes of sep and lefteye, for linking sixteen pixels at a time.
  // Those bytes give the values exactly by their differences, as at every
  // width from kMinWidth to kMaxWidth the separations of all indices span
  // less than 128 (86 at most, at 4096 pixels) and the left-eye offsets less
  // than 64, so that differences of either fit a signed byte.
  uint8_t sepbytes[256 + kTableRead];
  uint8_t lefteyebytes[2][256 + kTableRead];

  // thresh[i][t], t = 1 .. steps[i]: the smallest depth index that hides a
  // point of index i at step t. Only the steps whose threshold is a real
  // index (at most 255) are kept: a later step has a higher threshold.
  uint8_t thresh[256][kMaxSteps + 1];
  int steps[256];
  int farthestlook;  // the most steps of any index: how far the test ever looks

  // The quick test of the first steps, for many pixels at once: a point of
  // index i is surely hidden when a neighbour t steps away has an index of
  // at least i + rise[t]. rise[t] is the largest thresh[i][t] - i over the
  // indices that have a step t, and for the others at least 256 - i.
  int rise[kQuickSteps + 1];

  // The bound: with a slope `climb` no steeper than the thresholds rise, a
  // neighbour t steps away, of index j, can hide a point of index i only if
  // j - climb * t >= lowest[i], the least of thresh[i][t] - climb * t.
  int climb;
  int lowest[256];
  // The low and high bytes of lowest, held to 16 bits (which only sends more
  // points to the full test), for the bound sixteen pixels at a time.
  uint8_t lowestlowbytes[256 + kTableRead];
  uint8_t lowesthighbytes[256 + kTableRead];
  // On a line whose neighbouring pixels never differ by more than
  // gentlestep, no point can be hidden (negative when no step is so gentle).
  int gentlestep;
  // pixelsnear[d + 1] = d / climb + 1 for d = reach - lowest[i] from -1 on.
  int16_t pixelsnear[kReachSpan];
};

void fillz(float (&Z)[256]);                   // Z[i] = i / 256
void setdpi(Geometry& g);                      // dpi and E from the width
int separation(int E, float z);                // stereo separation of depth z, in pixels
float raydepth(int E, float z, int t);         // ray depth at step t for depth z
// The whole geometry of a run for lines of `width` pixels, stored
// `linewidth` wide: Z, dpi, E and the tables.
void prepare(Geometry& g, int width, int linewidth);

// Whether the point at x of the line of depth indices r (with far-plane
// margins) is seen by both eyes: exactly as the viewing model states it,
// step by step.
bool visibleplain(const Geometry& g, const uint8_t* r, int x);

// The same from the tables, from step `from` on: the caller knows the
// steps before it pass.
inline bool visiblein(const Geometry& g, const uint8_t* r, int x, int from = 1) {
  const int i = r[x];
  const uint8_t* th = g.thresh[i];
  for (int t = from, n = g.steps[i]; t <= n; ++t) {
    if (std::max(r[x - t], r[x + t]) >= th[t]) return false;
  }
  return true;
}

}  // namespace depthos
