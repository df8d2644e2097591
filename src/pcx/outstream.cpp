// outstream.cpp - appending encoded lines to the destination a block at a time.
#include "pcx/outstream.h"

#include <algorithm>
#include <cstring>

#include "pcx/kernels.h"

namespace depthos {

void OutStream::direct(const uint8_t* bytes, int n) {
  if (!sink.write(bytes, static_cast<size_t>(n))) throw Stop{Problem::unwritable, ""};
}

void OutStream::writeblock() {
  direct(writebuf, kBlockSize);
  // Reached only if the write succeeded: when direct throws, the count still covers the unwritten
  // block.
  outbuffcount = 0;
}

void OutStream::putbytes(const uint8_t* bytes, int n) {
  while (n > 0) {
    if (outbuffcount == kBlockSize) writeblock();
    // With 4090 bytes held and 10 to add, the first pass copies 6 and fills the block; the second
    // writes it out and copies the other 4.
    const int k = std::min(n, kBlockSize - outbuffcount);
    std::memcpy(writebuf + outbuffcount, bytes, static_cast<size_t>(k));
    outbuffcount += k;
    bytes += k;
    n -= k;
  }
}

void OutStream::flushout() {
  if (outbuffcount > 0) direct(writebuf, outbuffcount);
  outbuffcount = 0;
}

void writeline(OutStream& out, const CodecKernels& kernels, uint8_t* outline, int linewidth, uint8_t* encoded) {
  // putbytes copies the packets, so `encoded` can be reused for the next line.
  out.putbytes(encoded, kernels.packline(outline, linewidth, encoded));
}

}  // namespace depthos
