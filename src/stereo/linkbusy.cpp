// linkbusy.cpp - a busy line (many runs: noise, a photograph's texture),
// linked pixel by pixel: with no steep step every point untested; with few,
// the bound found in windows around them; otherwise the bound for every
// pixel, the quick test first, and where few points are hidden, blocks of
// sixteen pixels (linkbusyblocks).
#include <algorithm>
#include <bit>

#include "stereo/kernels.h"
#include "stereo/stretches.h"

namespace depthos {

namespace {

// Links pixels x0 .. x1 - 1 of a line in which none of them is hidden.
// Away from the line's ends, where both eye pixels of every pixel lie inside
// the line, two pixels at a time, with one branch for both where they follow
// on from the links before, or sixteen at a time (linkgentleblocks). (Inlined by
// force, as the loops of its callers keep their registers so.)
[[gnu::always_inline]] inline void linkclear(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int x0, int x1,
                                             int y, Links& links) {
  const int w = g.width;
  const int* half = g.lefteye[y & 1];
  const int* sep = g.sep;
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
  const int m0 = std::clamp(g.mostleft, x0, x1), m1 = std::clamp(w - g.mostright, m0, x1);
  int x = std::clamp(g.leastleft, x0, m0);
  for (; x < m0; ++x) one(x);
  x = k.linkgentleblocks(links, g, r, x, m1, y & 1);
  for (; x + 1 < m1; x += 2) two(x);
  for (const int end = std::clamp(w - g.leastright, x, x1); x < end; ++x) one(x);
}

// A line on which nothing is hidden: every pixel with both eye pixels
// inside the line is linked. Not inlined: in linkline's own body its loop
// lost registers to the stack.
__attribute__((noinline)) void linkall(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int16_t* same, int y,
                                       Runs& runs) {
  Links links(same, runs, true);
  linkclear(g, k, r, 0, g.width, y, links);
  links.finish();
}

// A busy line whose steep steps leave most of it gentle (a smooth surface
// with steep edges): the pixels outside the windows of findwindows are
// linked as in linkall, those inside with the bound, found for each window
// from the pixels within farthestlook of it (no farther pixel can hide one
// of it), and the full test where the bound does not clear them.
// Not inlined: linkline's own loop over runs keeps its registers.
__attribute__((noinline)) void linkwindowed(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int16_t* same,
                                            int y, Runs& runs) {
  const int w = g.width;
  int16_t* reach = runs.reach;
  Links links(same, runs, true);
  const int* half = g.lefteye[y & 1];
  auto linktested = [&](int x0, int x1) {
    for (int x = x0; x < x1; ++x) {
      const int i = r[x];
      const int left = x - half[i];
      const int right = left + g.sep[i];
      if (left < 0 || right >= w) continue;
      if (reach[x] < g.lowest[i] || visiblein(g, r, x)) links.add(left, right);
    }
  };
  int x = 0;
  for (int j = 0, n = runs.windows; j < n; ++j) {
    const int from = runs.window[2 * j], to = runs.window[2 * j + 1];
    const int near0 = std::max(0, from - g.farthestlook), near1 = std::min(w, to + g.farthestlook);
    k.bestreach(g.climb, r + near0, near1 - near0, reach + near0);
    linkclear(g, k, r, x, from, y, links);
    linktested(from, to);
    x = to;
  }
  linkclear(g, k, r, x, w, y, links);
  links.finish();
}

// The bound pixel by pixel: on a busy line most points the bound cannot
// clear are hidden by a near neighbour, which the quick test finds without
// the full test's walk.
// Not inlined: linkline's own loop over runs keeps its registers.
__attribute__((noinline)) Linking linkpixels(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int16_t* same,
                                             int y, Runs& runs) {
  const int w = g.width;
  int16_t* reach = runs.reach;
  k.bestreach(g.climb, r, w, reach);
  const int hiddencount = findsurelyhidden(g, r, w, runs.surelyhidden);
  Links links(same, runs, false);
  const int* half = g.lefteye[y & 1];
  auto linkpixel = [&](int x) {
    const int i = r[x];
    const int s = g.sep[i];
    const int left = x - half[i];
    const bool maybehidden = reach[x] >= g.lowest[i];
    if (left < 0 || left + s >= w) return;
    if (!maybehidden || visiblein(g, r, x)) links.add(left, left + s);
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
  const int x0 = std::min(g.leastleft, w), x1 = std::max(x0, w - g.leastright);
  if (hiddencount * kFewHidden <= w) {
    // In blocks of sixteen from a multiple of sixteen on, where every pixel
    // has both eye pixels inside the line.
    const int m0 = std::min(x1, (std::max(x0, g.mostleft) + 15) / 16 * 16);
    const int m1 = std::clamp(w - g.mostright, m0, x1);
    linkrange(x0, m0);
    linkrange(k.linkbusyblocks(links, g, r, m0, m1, y & 1, reach, runs.surelyhidden), x1);
    links.finish();
    return Linking::pixelsblocks;
  }
  linkrange(x0, x1);
  links.finish();
  return Linking::pixels;
}

}  // namespace

// A busy line: with no steep step, with few, or with many.
Linking linkbusy(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int16_t* same, int y, Runs& runs) {
  const int w = g.width;
  freepixelsof(same, 0, w);
  const int covered = findwindows(g, k, r, w, w / kWindowed, g.farthestlook, runs);
  if (covered == 0) {
    linkall(g, k, r, same, y, runs);
    return Linking::gentle;
  }
  if (covered <= w / kWindowed) {
    linkwindowed(g, k, r, same, y, runs);
    return Linking::windowed;
  }
  return linkpixels(g, k, r, same, y, runs);
}

}  // namespace depthos
