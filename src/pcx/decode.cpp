// decode.cpp - a line of depth indices from the source's packets: the bulk
// by the kernel the table gives, the rest packet by packet.
#include "pcx/decode.h"

#include "pcx/kernels.h"

namespace depthos {

void packetsportable(const uint8_t* block, int length, uint8_t* into, int filewidth, int& at, int& filled) {
  wordpackets(block, length, into, filewidth, at, filled);
}

void getline(InStream& in, const CodecKernels& kernels, uint8_t* into, int filewidth) {
  uint8_t past[kDecodeSlack];
  std::memcpy(past, into + filewidth, kDecodeSlack);
  int filled = 0;
  while (filled < filewidth) {
    int at = in.count;
    kernels.packets(in.block, in.length, into, filewidth, at, filled);
    in.count = at;
    if (filled >= filewidth) break;
    // Near the end of the line or of the block: one packet, byte by byte.
    uint8_t byte = in.getbyte();
    if (byte < kCountFlag) {
      into[filled++] = byte;
      continue;
    }
    const int count = byte - kCountFlag;
    byte = in.getbyte();
    const int kept = std::min(count, filewidth - filled);
    std::memset(into + filled, byte, static_cast<size_t>(kept));
    filled += kept;
  }
  std::memcpy(into + filewidth, past, kDecodeSlack);
}

}  // namespace depthos
