// linking.h - what the files that link a line share: the rules that choose
// how a line is linked, and the steps each way of linking takes.
#pragma once

#include <cstdint>

#include "stereo/links.h"

namespace depthos {

// A line with more runs than its width / kBusyLine (noise, a photograph's
// texture, or a slope of runs shorter than about ten pixels, as a sphere's
// flanks) is linked pixel by pixel throughout, with the bound kept per
// pixel: for it, the work per run would cost more than it saves. (With
// six, a 4096 x 4096 sphere took 1.06 times the instructions and 1.04 to
// 1.08 the time at every kernel level, ramps of seven to nine pixels a
// step up to 1.14 the time.)
constexpr int kBusyLine = 10;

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

// joinroots for the n pairs at left and right, in turn: each pair's groups
// joined at their rightmost pixels, the one further left linking to the
// other (both arrays are overwritten).
void joinallroots(int16_t* same, int16_t* left, int16_t* right, int n);

// The windows [from, to) of line r[0 .. w - 1] within `look` of a steep
// step, into runs.window; how many pixels they cover, or more than `most`.
int findwindows(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int w, int most, int look, Runs& runs);

// A line of few runs, linked a run at a time.
Linking linkruns(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int16_t* same, int y, Runs& runs);
// A busy line, linked pixel by pixel.
Linking linkbusy(const Geometry& g, const SynthesisKernels& k, const uint8_t* r, int16_t* same, int y, Runs& runs);

}  // namespace depthos
