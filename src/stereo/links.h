// links.h - the links of one scan line, and the work space they are made in.
//
// For every pixel x whose surface point both eyes see, the two image pixels
// the eyes see for it, left and right, a separation s apart, must have the
// same colour. The constraints are kept as links that always point right
// (same[x] > x, or same[x] == x for a free pixel); the free pixels are the
// rightmost of each group of pixels joined by links, so the colours and the
// draws depend only on the groups, not on the order in which the links
// were made.
#pragma once

#include <cstdint>

#include "base.h"
#include "cpu/cpu.h"
#include "stereo/bounds.h"
#include "stereo/geometry.h"

namespace depthos {

// Work space for linking one line: its runs of equal depth, and for each
// run the best (index - climb * distance) beyond its left and right ends;
// the bound pixel by pixel; links kept back for the line's end; the quick
// test's bits; the windows near steep steps. Each thread that links has one
// of its own.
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

// Records that left and right must share a colour: follow links while they
// stay left of right, and insert right where the next link would jump past
// it, then go on from right with what was jumped to, until the two groups
// are one.
void link(int16_t* same, int left, int right);

// The links of one line, made as they come where that is cheap and the
// rest kept for the line's end. A link whose left pixel is still free,
// with every pixel joined to it lying left of it, needs no search. Until
// the end of the line only left pixels change, so every pixel beyond the
// farthest left pixel linked so far is still free: on a smooth line nearly
// every link is such, and needs no load of what the link before may have
// just stored. (The kernels that link sixteen pixels at a time write the
// links, the kept ones and the farthest themselves.)
struct Links {
  // byroots: the links kept back are made by joining roots, not link().
  Links(int16_t* links, Runs& space, bool joinbyroots) : same(links), runs(space), byroots(joinbyroots) {}

  void add(int left, int right) {
    if (left > farthest) {
      same[left] = static_cast<int16_t>(right);
      farthest = left;
    } else {
      keepunlessfree(left, right);
    }
  }

  // add(l1, r1), then add(l2, r2), with one branch where both lie beyond.
  void addtwo(int l1, int r1, int l2, int r2) {
    if (l1 > farthest && l2 > l1) {
      same[l1] = static_cast<int16_t>(r1);
      same[l2] = static_cast<int16_t>(r2);
      farthest = l2;
    } else {
      add(l1, r1);
      add(l2, r2);
    }
  }

  // add() for pixel x, both its eye pixels inside the line.
  void addlinked(const Geometry& g, const uint8_t* r, int x, const int* half) {
    const int i = r[x];
    const int left = x - half[i];
    add(left, left + g.sep[i]);
  }
  // The same for a pixel of a busy line whose quick test passed: unless
  // the bound clears it, the full test first.
  void addtested(const Geometry& g, const uint8_t* r, int x, const int* half, const int16_t* reach) {
    const int i = r[x];
    if (reach[x] < g.lowest[i] || visiblein(g, r, x)) addlinked(g, r, x, half);
  }

  // Keeps for the line's end the join of right with the group of a left
  // pixel already linked to `now`: as the join of now and right, the same
  // groups with one step less of the walk, and nothing if they are one.
  void keepjoin(int now, int right) {
    runs.pendingleft[kept] = static_cast<int16_t>(now < right ? now : right);
    runs.pendingright[kept] = static_cast<int16_t>(now < right ? right : now);
    kept += now != right;
  }

  // Makes the links kept back.
  void finish();

  int16_t* const same;
  Runs& runs;
  const bool byroots;
  int kept = 0;
  int farthest = -1;

 private:
  // Without a branch on the pixel: whether a left pixel behind the farthest
  // is free follows the depth map's slopes, which come at random.
  void keepunlessfree(int left, int right) {
    const int16_t now = same[left];
    const bool free = now == left;
    same[left] = free ? static_cast<int16_t>(right) : now;
    const int before = kept;
    keepjoin(now, right);
    kept = free ? before : kept;
  }
};

// The kernels that link sixteen pixels at a time where they can.
//
// linkgentleblocks: add() for the pixels x .. x1 - 1 of a gentle stretch, every
// one linked (both its eye pixels inside the line); returns where it
// stopped, less than sixteen pixels before x1, having taken whole blocks of
// sixteen from x. `odd` is the line's y & 1.
int linkgentleblocksportable(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd);
// linkbusyblocks: add() for the pixels x .. x1 - 1 of a busy line (both eye pixels
// of each inside the line) that the quick test (bits `hidden`) leaves,
// those the bound `reach` does not clear tested in full; x is a multiple of
// sixteen. Returns where it stopped, less than sixteen pixels before x1.
int linkbusyblocksportable(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd, const int16_t* reach,
                    const uint64_t* hidden);
#if DEPTHOS_AVX2
int linkgentleblocksavx2(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd);
int linkbusyblocksavx2(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd, const int16_t* reach,
                const uint64_t* hidden);
#endif

// How a line was linked.
enum class Linking {
  runs,          // a run of equal depth at a time, the points near its ends tested
  runswindowed,  // the same, tested only in windows around steep steps
  gentle,        // a busy line without a steep step: every point visible
  windowed,      // a busy line, the bound found only in windows around steep steps
  pixels,        // a busy line with many points hidden, the bound pixel by pixel
  pixelsblocks,  // the same with few hidden, in blocks of sixteen (linkbusyblocks)
};
const char* nameof(Linking linking);

struct SynthesisKernels;
// Links line y of depth indices (with far-plane margins) into same[0 ..
// width - 1], in the work space `runs`; returns how.
Linking linkline(const Geometry& g, const SynthesisKernels& k, const uint8_t* depth, int16_t* same, int y, Runs& runs);

}  // namespace depthos
