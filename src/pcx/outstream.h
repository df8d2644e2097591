// outstream.h - the destination's encoded data through a 4096-byte block.
//
// Encoded lines are appended to the block, which goes to the sink whenever
// it is full and a further byte arrives: every write of image data but the
// final flush is exactly one block. The header and the palette trailer go
// to the sink directly.
#pragma once

#include <cstdint>

#include "base.h"

namespace depthos {

struct CodecKernels;

struct OutStream {
  explicit OutStream(Sink& to) : sink(to) {}
  Sink& sink;
  uint8_t writebuf[kBlockSize];
  int outbuffcount = 0;  // bytes held in writebuf

  void putbyte(uint8_t byte) {
    if (outbuffcount == kBlockSize) writeblock();
    writebuf[outbuffcount++] = byte;
  }
  // Appends bytes as that many putbyte calls would.
  void putbytes(const uint8_t* bytes, int n);
  // Writes what the block still holds.
  void flushout();
  // Writes bytes straight to the sink.
  void direct(const uint8_t* bytes, int n);
  void writeblock();
};

// Encodes outline[0 .. linewidth - 1] (with the encoder's slack after it)
// into `encoded`, kMaxPacked bytes, and appends it.
void writeline(OutStream& out, const CodecKernels& kernels, uint8_t* outline, int linewidth, uint8_t* encoded);

}  // namespace depthos
