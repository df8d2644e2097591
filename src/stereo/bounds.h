// bounds.h - what proves points visible, or finds them hidden, for many
// pixels at once, before the hidden-surface test of a single pixel.
//
// The bound: with the slope `climb` of the geometry, a neighbour t steps
// away, of index j, can hide a point of index i only if j - climb * t >=
// lowest[i]. bestreach finds, for every pixel, the best j - climb * t over
// all the others (the far plane, index 0, lying beyond the line), so that
// a pixel whose best lies below its lowest is surely visible.
//
// The quick test: a point is surely hidden when a neighbour within the
// first kQuickSteps steps reaches the rise of that step above it.
//
// Steep steps: on a line whose neighbouring pixels differ by at most
// gentlestep, no point is hidden; steepbits finds the steps that are not so
// gentle, and runstartbits every step at all.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"
#include "stereo/geometry.h"

namespace depthos {

// bestreach writes up to sixteen entries past the stretch it is asked for
// (eight or sixteen pixels at a time), and its vector kernels need
// climb * (w + their width) + 255 to fit in 16 bits.
constexpr int kReachSlack = 16;
constexpr int kReachLimit = 32767 - 255;

// The kernels.
// Bit j: whether pixel x + j differs from the one before it (x - 1 may be
// the margin). Reads 64 pixels from x on.
uint64_t runstartbitsportable(const uint8_t* r, int x);
// Bit j: whether pixels x + j - 1 and x + j differ by more than gentlestep
// (0 <= gentlestep < 255).
uint64_t steepbitsportable(const uint8_t* r, int x, int gentlestep);
// reach[x] = the best index - climb * t over every pixel of r[0 .. w - 1]
// but x, the far plane beyond the line included, floored at INT16_MIN.
void bestreachportable(int climb, const uint8_t* r, int w, int16_t* reach);
#if DEPTHOS_SSSE3
uint64_t runstartbitsssse3(const uint8_t* r, int x);
uint64_t steepbitsssse3(const uint8_t* r, int x, int gentlestep);
void bestreachssse3(int climb, const uint8_t* r, int w, int16_t* reach);  // climb * (w + 8) <= kReachLimit
#endif
#if DEPTHOS_AVX2
void bestreachavx2(int climb, const uint8_t* r, int w, int16_t* reach);  // climb * (w + 16) <= kReachLimit
#endif

// The quick test on every pixel of the line r[0 .. w - 1], as the bits of
// hidden[0 .. (w + 63) / 64 - 1] (those past the line 0); returns how many
// pixels it finds hidden.
int findsurelyhidden(const Geometry& g, const uint8_t* r, int w, uint64_t* hidden);

// The set bits of a word.
int bitcount(uint64_t v);

}  // namespace depthos
