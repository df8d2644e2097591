// kernels.h - the table of kernels: for each instruction-set level, the
// version of every kernel the converter runs at that level.
//
// A conversion takes one table, for the best level the processor has (or a
// lower one, for the tests), and passes it down; nothing else chooses
// between versions. Where a version can take only some inputs (the bound's
// 16-bit sums, the byte tables of the sixteen-pixel linking), the entry
// checks that rule itself and falls back on the next version down, so that
// callers never need to know.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

namespace depthos {

struct Geometry;
struct Links;

struct Kernels {
  Level level;
  // PCX codec (pcx/decode.h, pcx/encode.h).
  void (*packets)(const uint8_t* block, int length, uint8_t* into, int filewidth, int& at, int& lnc);
  int (*packline)(uint8_t* line, int n, uint8_t* packed);
  // Random source (stereo/random.h).
  void (*drawbytes)(uint32_t& state, int n, uint8_t* bytes);
  // Hidden-surface bounds (stereo/bounds.h).
  uint64_t (*runstartbits)(const uint8_t* r, int x);
  uint64_t (*steepbits)(const uint8_t* r, int x, int gentlestep);  // any gentlestep
  void (*bestreach)(int climb, const uint8_t* r, int w, int16_t* reach);  // any climb and w
  // Linking (stereo/links.h).
  int (*addsixteens)(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd);
  int (*addbusy)(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd, const int16_t* reach,
                 const uint64_t* hidden);
  // Colouring (stereo/colouring.h).
  int (*countfree)(const int16_t* same, int w);
  void (*colourline)(const int16_t* same, int w, const uint8_t* draws, int n, uint8_t* colour);
};

// The table of a level this build and processor can run (runs(level)).
const Kernels& kernelsfor(Level level);
// The table of the best level there is.
inline const Kernels& bestkernels() { return kernelsfor(bestlevel()); }

}  // namespace depthos
