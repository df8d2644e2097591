// drawline.h - the synthesis of one scan line: its links, then its colours.
#pragma once

#include <cstdint>

#include "stereo/kernels.h"
#include "stereo/colouring.h"
#include "stereo/geometry.h"
#include "stereo/links.h"

namespace depthos {

// The work space of one thread making lines: the linking's, and room for
// the draws of a line with the colouring's margins (zero before them).
struct LineWork {
  Runs runs;
  uint8_t drawroom[kDrawRoom + kMaxWidth + kDrawSlack];
};

// The draws colouring the linked line takes: its free pixels.
inline int freepixels(const Geometry& g, const SynthesisKernels& k, const int16_t* same) { return k.countfree(same, g.width); }

// Colours the linked line with its n = freepixels(same) free pixels into
// colour[0 .. linewidth - 1], drawing from `state` for each; a padding
// pixel gets the far plane's 0, without a draw.
void colourline(const Geometry& g, const SynthesisKernels& k, const int16_t* same, int n, uint8_t* colour, uint32_t& state,
                LineWork& work);

// Links and colours line y of depth indices (with far-plane margins) into
// colour, through the links `same`; returns how it was linked.
Linking drawline(const Geometry& g, const SynthesisKernels& k, const uint8_t* depth, int y, int16_t* same, uint8_t* colour,
                 uint32_t& state, LineWork& work);

}  // namespace depthos
