// linking.cpp - the links of one scan line, which pixels must share a
// colour: the choice of the way each line is linked.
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
#include "stereo/linking.h"

namespace depthos {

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

// The steps between neighbouring pixels of the line that change the depth;
// counted in 16 bits, sixteen pixels to an instruction.
int changes(const uint8_t* r, int w) {
  uint16_t n = 0;
  for (int x = 1; x < w; ++x) n = static_cast<uint16_t>(n + (r[x] != r[x - 1]));
  return n;
}

}  // namespace

Linking linkline(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int16_t* same, int y, Runs& runs) {
  const int w = g.width;
  if (changes(r, w) * kBusyLine > w) return linkbusy(g, k, r, same, y, runs);
  return linkruns(g, k, r, same, y, runs);
}

}  // namespace depthos
