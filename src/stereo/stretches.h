// stretches.h - the links of a line stored eight at a time where they
// follow each other: free pixels, and stretches of left pixels each a fixed
// separation from its right pixel, as a line of few runs has them.
#pragma once

#include <algorithm>
#include <cstring>

#include "stereo/linking.h"

namespace depthos {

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
inline void freepixelsof(int16_t* same, int x0, int x1) {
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

}  // namespace depthos
