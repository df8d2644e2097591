// linking.cpp - the links of one scan line: which pixels must share a colour.
//
// The hidden-surface test walks outwards from x: at step t the ray towards
// each eye has climbed to depth zt(t), and a neighbour x - t or x + t at least
// that near hides the point (stereo/geometry.h). Most points are not hidden,
// and a cheap bound proves it for whole runs of equal depth at once; only
// points near a run's ends may need the test. On a line of many short runs,
// the same holds for whole stretches of gentle slope, away from its steep
// steps. So a line is linked in one of these ways (Linking):
//
//   few runs        a run at a time: a stretch of left pixels, each a fixed
//                   separation from its right pixel; the points near a
//                   run's ends tested, and only in windows around steep
//                   steps where there are many runs
//   many runs       pixel by pixel: with no steep step, every point linked
//                   untested; with few, the bound found in windows around
//                   them; otherwise the bound for every pixel, the quick
//                   test first, and where few points are hidden, blocks of
//                   sixteen pixels (linkbusyblocks)
#include <algorithm>
#include <bit>
#include <cstring>

#include "stereo/kernels.h"
#include "stereo/links.h"

namespace depthos {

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

const char* nameof(Linking linking) {
  switch (linking) {
    case Linking::runs:
      return "runs";
    case Linking::runswindowed:
      return "runs in windows";
    case Linking::gentle:
      return "gentle";
    case Linking::windowed:
      return "windowed";
    case Linking::pixels:
      return "pixels";
    case Linking::pixelsblocks:
      return "pixels in blocks";
  }
  return "?";
}

namespace {

// The same by joining the two groups at their rightmost pixels, the one
// further left linking to the other, and leaving every other link as it
// was. On lines made of stretches of links a fixed separation apart those
// stay as regular as they were, which the colouring takes sixteen pixels
// at a time (link() would interleave two stretches' chains); on a busy line
// with many joins, link() costs less.
// (Which root lies further left is as likely either way on a busy line: it
// is chosen without a branch. Two roots that are one already link to
// themselves, as a root does.)
void joinroots(int16_t* same, int left, int right) {
  while (same[left] != left) left = same[left];
  while (same[right] != right) right = same[right];
  // lo = min(left, right), hi = max(left, right), by arithmetic, as the
  // compiler turns a min and max into a branch here.
  const int d = right - left, down = d & (d >> 31);  // down: d if right < left, else 0
  const int lo = left + down, hi = right - down;
  same[lo] = static_cast<int16_t>(hi);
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

}  // namespace

void Links::finish() {
  if (byroots) {
    joinallroots(same, runs.pendingleft, runs.pendingright, kept);
    return;
  }
  for (int k = 0; k < kept; ++k) link(same, runs.pendingleft[k], runs.pendingright[k]);
}

int linkgentleblocksportable(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd) {
  const int* half = g.lefteye[odd];
  for (const int end = x + (x1 - x) / 16 * 16; x < end; x += 2) {
    const int i = r[x], j = r[x + 1];
    const int left1 = x - half[i], left2 = x + 1 - half[j];
    links.addtwo(left1, left1 + g.sep[i], left2, left2 + g.sep[j]);
  }
  return x;
}

int linkbusyblocksportable(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd, const int16_t* reach,
                    const uint64_t* hidden) {
  const int* half = g.lefteye[odd];
  for (; x + 16 <= x1; x += 16) {
    unsigned linked = static_cast<unsigned>(~hidden[x / 64] >> (x % 64)) & 0xFFFFu;
    for (; linked != 0; linked &= linked - 1) links.addtested(g, r, x + std::countr_zero(linked), half, reach);
  }
  return x;
}

namespace {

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
// One with at most its width / kFewHidden of them is linked in blocks of
// sixteen pixels (linkbusyblocks): with more, as on noise, the blocks rarely fit
// the sixteen-at-a-time kernel, and trying costs more than it saves.
constexpr int kFewHidden = 2;

// The steps between neighbouring pixels of the line that change the depth;
// counted in 16 bits, sixteen pixels to an instruction.
int changes(const uint8_t* r, int w) {
  uint16_t n = 0;
  for (int x = 1; x < w; ++x) n = static_cast<uint16_t>(n + (r[x] != r[x - 1]));
  return n;
}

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

}  // namespace

Linking linkline(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int16_t* same, int y, Runs& runs) {
  const int w = g.width;
  if (changes(r, w) * kBusyLine > w) return linkbusy(g, k, r, same, y, runs);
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
