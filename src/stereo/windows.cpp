// windows.cpp - the windows of a line around its steep steps, beyond which
// no point can be hidden.
#include <algorithm>
#include <bit>

#include "stereo/kernels.h"
#include "stereo/linking.h"

namespace depthos {

// On a line whose neighbouring pixels mostly differ by at most gentlestep,
// a point can be hidden only by a neighbour beyond a steeper step, so only
// within farthestlook of one. findwindows finds the stretches of the line
// within `look` of one (at least farthestlook), as windows [from, to) in
// runs.window, in pairs and in order, and returns how many pixels they
// cover (0 on a gentle line), or more than `most` as soon as they would
// cover that many. It takes each 64 pixels at once, from their first steep
// step to their last, which may take in a few more pixels than needed but
// never leaves one out.
int findwindows(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int w, int most, int look, Runs& runs) {
  int n = 0, covered = 0;
  int from = 0, to = -1;  // the window being grown; none yet
  for (int base = 0; base < w; base += 64) {
    uint64_t steep = k.steepbits(r, base, g.gentlestep);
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

}  // namespace depthos
