// stereogram.h - what the making of one stereogram works on: its geometry
// and kernels, its height, the streams of its source and destination, and
// the random state; and the caller's progress report and stop between
// lines.
#pragma once

#include <cstdint>

#include "base.h"
#include "pcx/instream.h"
#include "pcx/kernels.h"
#include "pcx/outstream.h"
#include "stereo/geometry.h"
#include "stereo/kernels.h"

namespace depthos {

// Helper threads at most. The ring of line slots grows with them, and with
// it the memory, which stays well under 4 MiB at this many; more do not pay,
// as the main thread's decoding or the writing of the destination sets the
// pace by then.
constexpr int kMaxHelpers = 8;

// One conversion's stereogram; DrawVesk leaves the random state where the
// last line's draws end.
struct Stereogram {
  const Geometry& g;
  const CodecKernels& codec;
  const SynthesisKernels& synthesis;
  int height;
  InStream& in;
  OutStream& out;
  Source* source;  // the source the stream reads, for a thread to read ahead; null for memory
  uint32_t& randstate;
  const Options& options;
};

// Between lines: whether the caller asks to stop (Options::stop); throws
// Stop if so.
void checkstop(const Stereogram& p);
// The progress of line y, or the end (y = height).
void progress(const Stereogram& p, int y);

}  // namespace depthos
