// kernels.h - the codec's kernels: for each instruction-set level, the
// version of the scan-line decoder's bulk and of the encoder it runs.
//
// A conversion takes the table of one level (the best the processor has,
// or a lower one for the tests) and passes it down; nothing else in the
// codec chooses between versions.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

namespace depthos {

struct CodecKernels {
  Level level;
  // The decoder's bulk (pcx/decode.h).
  void (*packets)(const uint8_t* block, int length, uint8_t* into, int filewidth, int& at, int& filled);
  // The encoder (pcx/encode.h).
  int (*packline)(uint8_t* line, int n, uint8_t* packed);
};

// The table of a level this build and processor can run (runs(level)), or
// of the best level there is.
const CodecKernels& codeckernels(Level level);

}  // namespace depthos
