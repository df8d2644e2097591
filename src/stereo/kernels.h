// kernels.h - the synthesis's kernels: for each instruction-set level, the
// version of the random source's draws, the hidden-surface bounds, the
// linkers of sixteen pixels and the colouring it runs.
//
// A conversion takes the table of one level (the best the processor has,
// or a lower one for the tests) and passes it down; nothing else in the
// synthesis chooses between versions. Where a version can take only some
// inputs (the bound's 16-bit sums), the entry checks that rule itself and
// falls back on the next version down, so that callers never need to know.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

namespace depthos {

struct Geometry;
struct Links;

struct SynthesisKernels {
  Level level;
  // Random source (stereo/random.h).
  void (*drawbytes)(uint32_t& state, int n, uint8_t* bytes);
  // Hidden-surface bounds (stereo/bounds.h).
  uint64_t (*runstartbits)(const uint8_t* r, int x);
  uint64_t (*steepbits)(const uint8_t* r, int x, int gentlestep);  // any gentlestep
  void (*bestreach)(int climb, const uint8_t* r, int w, int16_t* reach);  // any climb and w
  // Linking sixteen pixels at a time (stereo/links.h).
  int (*linkgentleblocks)(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd);
  int (*linkbusyblocks)(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd,
                        const int16_t* reach, const uint64_t* hidden);
  // Colouring (stereo/colouring.h).
  int (*countfree)(const int16_t* same, int w);
  void (*colourline)(const int16_t* same, int w, const uint8_t* draws, int n, uint8_t* colour);
};

// The entries that check a kernel's rule on the data first (any
// gentlestep; a climb and width whose sums fit 16 bits), falling back on
// the next version down where it does not hold.
uint64_t steepbitsportableany(const uint8_t* r, int x, int gentlestep);
#if DEPTHOS_SSSE3
uint64_t steepbitsssse3any(const uint8_t* r, int x, int gentlestep);
void bestreachssse3any(int climb, const uint8_t* r, int w, int16_t* reach);
#endif
#if DEPTHOS_AVX2
void bestreachavx2any(int climb, const uint8_t* r, int w, int16_t* reach);
#endif

// The table of a level this build and processor can run (runs(level)), or
// of the best level there is.
const SynthesisKernels& synthesiskernels(Level level);

}  // namespace depthos
