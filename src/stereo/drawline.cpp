// drawline.cpp - one scan line from its depths to its colours. The draws are
// made first, all at once; then each free pixel takes the next, from the
// right, and each linked one its link's colour.
#include "stereo/drawline.h"

namespace depthos {

void colourline(const Geometry& g, const SynthesisKernels& k, const int16_t* same, int n, uint8_t* colour, uint32_t& state,
                LineWork& work) {
  uint8_t* draws = work.drawroom + kDrawRoom;
  k.drawbytes(state, n, draws);
  k.colourline(same, g.width, draws, n, colour);
  if (g.linewidth > g.width) colour[g.width] = 0;  // padding pixel: no draw
}

Linking drawline(const Geometry& g, const SynthesisKernels& k, const uint8_t* depth, int y, int16_t* same, uint8_t* colour,
                 uint32_t& state, LineWork& work) {
  const Linking how = linkline(g, k, depth, same, y, work.runs);
  colourline(g, k, same, freepixels(g, k, same), colour, state, work);
  return how;
}

}  // namespace depthos
