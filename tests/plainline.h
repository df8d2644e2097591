// plainline.h - one line of the stereogram made the plain way, as the
// viewing model states it, for the tests and the benchmarks to hold the
// synthesis's fast ways against: every pixel through the step-by-step
// hidden-surface test and the link walk in order, then coloured from the
// right.
#pragma once

#include <cstdint>
#include <vector>

#include "stereo/geometry.h"
#include "stereo/random.h"

namespace testing_support {

// Line y of depth indices r (with far-plane margins), its free pixels drawing
// from `state`: the colours.
inline std::vector<uint8_t> plainline(const depthos::Geometry& g, const uint8_t* r, int y, uint32_t& state) {
  const int w = g.width;
  std::vector<int> same(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) same[static_cast<size_t>(x)] = x;
  for (int x = 0; x < w; ++x) {
    const int s = depthos::separation(g.E, g.Z[r[x]]);
    int left = x - (s + (s & y & 1)) / 2;
    int right = left + s;
    if (left < 0 || right >= w || !depthos::visibleplain(g, r, x)) continue;
    for (;;) {
      const int l = same[static_cast<size_t>(left)];
      if (l == left || l == right) break;
      if (l < right) {
        left = l;
      } else {
        same[static_cast<size_t>(left)] = right;
        left = right;
        right = l;
      }
    }
    same[static_cast<size_t>(left)] = right;
  }
  std::vector<uint8_t> colour(static_cast<size_t>(w));
  for (int x = w - 1; x >= 0; --x) {
    const int to = same[static_cast<size_t>(x)];
    colour[static_cast<size_t>(x)] = to == x ? static_cast<uint8_t>(depthos::draw(state) & 255) : colour[static_cast<size_t>(to)];
  }
  return colour;
}

}  // namespace testing_support
