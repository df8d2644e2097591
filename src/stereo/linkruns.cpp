// linkruns.cpp - a line of few runs of equal depth, linked a run at a time:
// each run a stretch of left pixels, each a fixed separation from its right
// pixel, with only the points near its ends tested (and, on a line of many
// runs, only in windows around its steep steps).
#include <algorithm>
#include <bit>

#include "stereo/kernels.h"
#include "stereo/stretches.h"

namespace depthos {

namespace {

// Splits the line into runs.
void findstarts(const SynthesisKernels& k, const uint8_t* r, int w, Runs& runs) {
  int n = 1;
  runs.start[0] = 0;
  for (int base = 0; base < w; base += 64) {
    uint64_t starts = k.runstartbits(r, base);
    if (base == 0) starts &= ~uint64_t{1};
    if (w - base < 64) starts &= (uint64_t{1} << (w - base)) - 1;
    for (; starts != 0; starts &= starts - 1) runs.start[n++] = static_cast<int16_t>(base + std::countr_zero(starts));
  }
  runs.start[n] = static_cast<int16_t>(w);
  runs.count = n;
}

// The bests beyond the ends of runs k0 .. k1 - 1, counting only those runs
// (all of them: the far plane lies beyond the line's first and last runs).
// Inside a run of index i that is the run's next pixel (i - climb) or the
// best beyond the run, climb lower for every pixel crossed.
void findreach(int climb, const uint8_t* r, int k0, int k1, Runs& runs) {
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
int nearend(const Geometry& g, int32_t reach, int i) {
  return g.pixelsnear[std::clamp(reach - g.lowest[i], -1, kReachSpan - 2) + 1];
}

}  // namespace

Linking linkruns(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int16_t* same, int y, Runs& runs) {
  const int w = g.width;
  findstarts(k, r, w, runs);
  Stretches links(same, runs, w);
  const int n = runs.count;
  const int* half = g.lefteye[y & 1];
  const int climb = g.climb;
  // Links run j. Where `near`, its points near its ends may be hidden by
  // what lies beyond them (runs.reachleft and reachright hold the bests
  // beyond them) and are tested, and a run whose own pixels could hide each
  // other is tested throughout; elsewhere none of its points can be hidden.
  // (Inlined by force: called from three places, it would otherwise keep
  // the links in memory.)
  auto linkrun = [&](int j, bool near) __attribute__((always_inline)) {
    const int a = runs.start[j], b = runs.start[j + 1];
    const int i = r[a];
    const int s = g.sep[i];
    const int h = half[i];
    // Pixels with both eye pixels inside the line: left = x - h >= 0, right < w.
    const int x0 = std::max(a, h), x1 = std::min(b, w - s + h);
    if (x0 >= x1) return;
    if (!near) {
      links.stretch(x0 - h, x1 - h, s);
      return;
    }
    const bool ownhide = i - climb >= g.lowest[i];
    const int head = ownhide ? b - a : nearend(g, runs.reachleft[j], i);
    const int tail = nearend(g, runs.reachright[j], i);
    const int m0 = std::clamp(a + head, x0, x1), m1 = std::clamp(b - tail, m0, x1);
    // Otherwise every threshold of index i lies above i (lowest[i] > i -
    // climb), so the test of a pixel starts where a neighbour leaves the run.
    auto visible = [&](int x) { return visiblein(g, r, x, ownhide ? 1 : std::min(x - a, b - 1 - x) + 1); };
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
  const bool windowed = n >= kWindowedRuns;
  if (!windowed) {
    runs.windows = 1;
    runs.window[0] = 0;
    runs.window[1] = static_cast<int16_t>(w);
  } else {
    findwindows(g, k, r, w, w, 2 * g.farthestlook, runs);
  }
  int j = 0;
  for (int v = 0; v < runs.windows;) {
    int to = runs.window[2 * v + 1];
    for (; runs.start[j + 1] <= runs.window[2 * v]; ++j) linkrun(j, false);
    const int j0 = j;
    for (++v;; ++v) {
      while (j < n && runs.start[j] < to) ++j;
      if (v == runs.windows || runs.start[j] <= runs.window[2 * v]) break;
      to = runs.window[2 * v + 1];
    }
    findreach(climb, r, j0, j, runs);
    for (int t = j0; t < j; ++t) linkrun(t, true);
  }
  for (; j < n; ++j) linkrun(j, false);
  links.finish();
  return windowed ? Linking::runswindowed : Linking::runs;
}

}  // namespace depthos
