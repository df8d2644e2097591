// linking_portable.cpp - the sixteen-pixel linkers on any processor: the
// portable twins of linking_avx2.cpp, a pixel or two at a time.
#include <bit>

#include "stereo/links.h"

namespace depthos {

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

}  // namespace depthos
