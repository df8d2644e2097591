// drawvesk.h - the whole stereogram, line by line from top to bottom: what
// it works on, and the call that makes it.
#pragma once

#include <cstdint>

#include "base.h"
#include "cpu/kernels.h"
#include "pcx/instream.h"
#include "pcx/outstream.h"
#include "stereo/geometry.h"

namespace depthos {

// Helper threads at most. The ring of line slots grows with them, and with
// it the memory, which stays well under 4 MiB at this many; more do not pay,
// as the main thread's decoding or the writing of the destination sets the
// pace by then.
constexpr int kMaxHelpers = 8;

// One conversion's picture: its geometry and kernels, its height, the
// streams of its source and destination, and the random state, which
// DrawVesk leaves where the last line's draws end.
struct Picture {
  const Geometry& g;
  const Kernels& k;
  int height;
  InStream& in;
  OutStream& out;
  Source* source;  // the source the stream reads, for a thread to read ahead; null for memory
  uint32_t& randstate;
  const Options& options;
};

// Reads, links, colours, encodes and writes every line, reporting each
// line's progress and the end; throws Stop.
void DrawVesk(Picture& p);

// Between lines: whether the caller asks to stop (Options::stop).
void checkstop(const Picture& p);
// The progress of line y, or the end (y = height).
void progress(const Picture& p, int y);

}  // namespace depthos
