// joins.cpp - joining the groups of pixels that must share a colour: the
// link walk for a link made at once, and the joins of the links kept back
// for a line's end, by their groups' rightmost pixels.
#include <cstring>

#include "stereo/linking.h"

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

// The same by joining the two groups at their rightmost pixels, the one
// further left linking to the other, and leaving every other link as it
// was. On lines made of stretches of links a fixed separation apart those
// stay as regular as they were, which the colouring takes sixteen pixels
// at a time (link() would interleave two stretches' chains); on a busy line
// with many joins, link() costs less.
// (Which root lies further left is as likely either way on a busy line: it
// is chosen without a branch. Two roots that are one already link to
// themselves, as a root does.)
namespace {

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

}  // namespace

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

void Links::finish() {
  if (byroots) {
    joinallroots(same, runs.pendingleft, runs.pendingright, kept);
    return;
  }
  for (int k = 0; k < kept; ++k) link(same, runs.pendingleft[k], runs.pendingright[k]);
}

}  // namespace depthos
