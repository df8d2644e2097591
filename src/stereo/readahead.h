// readahead.h - blocks of the source read ahead of the decoder by a thread
// of their own. Only a source whose reads always come back (a file on a
// disk) is read so: the reads of a pipe or a device stay with the main
// thread, where the caller can break them off.
#pragma once

#include <exception>

#include "pcx/instream.h"
#include "stereo/flag.h"

namespace depthos {

constexpr int kAhead = 64;  // blocks read ahead, 256 KiB
// The decoder hands room back kHandBack blocks at a time, so that the reader
// wakes once for that many reads rather than for each: the wake-up costs the
// main thread (and the reader) more than the reads.
constexpr int kHandBack = 32;

struct Ahead {
  uint8_t data[kAhead][kBlockSize];
  long length[kAhead] = {};  // what each read gave: bytes, 0 at the end, -1 on failure
  Flag filled;               // blocks read
  Flag taken;                // blocks the decoder is done with; their room may be read into again
  std::exception_ptr thrown;  // what the source threw, for the decoder to throw again
};

// The reader thread: reads `source` into the blocks ahead until its end, a
// failure, or a stop (kStop in `taken`).
void readahead(Ahead& ahead, Source& source);

// The blocks the reader has read, for the decoder, taken where they lie.
// The blocks before the one it gives are done with.
class AheadBlocks final : public Blocks {
 public:
  AheadBlocks(Ahead& ahead, bool watch) : ahead_(ahead), watch_(watch) {}
  long next(const uint8_t*& block) override;

 private:
  Ahead& ahead_;
  const bool watch_;
  int next_ = 0;  // the block taken next
};

}  // namespace depthos
