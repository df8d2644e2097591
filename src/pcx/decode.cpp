// decode.cpp - a line of depth indices from the source's packets: the bulk
// by the kernel the table gives, the rest packet by packet.
#include "pcx/decode.h"

#include <bit>

#include "pcx/decode_vector.h"
#include "pcx/kernels.h"

namespace depthos {

namespace {

// A window step takes the packets of sixteen bytes at a time, and reads up
// to 31 bytes on.
constexpr int kWindowBytes = 16;
constexpr int kWindowReach = 2 * kWindowBytes;
// The windows pay where the packets give 1.5 pixels a byte or more (runs),
// by the first kSampleWindows of a line.
constexpr int kSampleWindows = 4;
constexpr int kRunsPixels = 3, kRunsBytes = 2;

// Bit k: byte k of the sixteen at `from` is 192 or more: the top bits of
// each eight gathered by a multiply that sends the low bit of byte j (in
// memory order) to bit 56 + j.
uint32_t highbits(const uint8_t* from) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kGather = 0x0102040810204080ull;
    auto eight = [](const uint8_t* p) { return static_cast<uint32_t>(((countbytes(loadword(p)) >> 7) * kGather) >> 56); };
    return eight(from) | eight(from + kWindowBytes / 2) << 8;
  } else {
    uint32_t bits = 0;
    for (int k = 0; k < kWindowBytes; ++k) bits |= uint32_t{from[k] >= kCountFlag} << k;
    return bits;
  }
}

// The packets of the sixteen bytes at block + at, which begin a packet (a
// count in the last byte is left for next time), found all at once: the
// bare bytes are stored as they lie, sixteen at a time, and each run
// sixteen (or more) at a time over where they go on, so that no packet
// waits on the one before to be read. Stops before a run that, with
// sixteen bytes more, would not fit in the line, which the word loop then
// takes; false if it takes nothing.
bool windowstep(const uint8_t* block, int length, uint8_t* into, int filewidth, int& at, int& filled) {
  const int room = filewidth - filled;
  if (at + kWindowReach > length || room < kWindowReach) return false;
  const uint8_t* from = block + at;
  int used;
  uint32_t counts = countbytesof(highbits(from), kWindowBytes, used);
  uint8_t* out = into + filled;
  std::memcpy(out, from, kWindowBytes);
  int made = 0, end = 0;  // pixels made; where the last run's packet ended
  for (; counts != 0; counts &= counts - 1) {
    const int k = std::countr_zero(counts);
    const int n = from[k] - kCountFlag;
    made += k - end;  // the bare bytes before it, in place
    if (made + n + kWindowBytes > room) {
      used = end = k;
      break;
    }
    const uint8_t value = from[k + 1];
    const uint64_t run = kEveryByte * value;
    std::memcpy(out + made, &run, sizeof run);
    std::memcpy(out + made + sizeof run, &run, sizeof run);
    if (n > kWindowBytes) [[unlikely]] std::memset(out + made, value, static_cast<size_t>(n));
    made += n;
    end = k + 2;
    std::memcpy(out + made, from + end, kWindowBytes);
  }
  made += used - end;
  at += used;
  filled += made;
  return used > 0;
}

}  // namespace

// Sixteen bytes of packets at a time while they and their pixels lie well
// inside the block and the line, and the rest a word at a time; but where
// the first windows of a line's packets give mostly single pixels (noise,
// grain), the word loop from there on, whose branches are then well
// predicted, while the windows' loop over a varying number of packets is
// not.
void packetsportable(const uint8_t* block, int length, uint8_t* into, int filewidth, int& at, int& filled) {
  const int at0 = at, filled0 = filled;
  int windows = 0;
  while (windows < kSampleWindows && windowstep(block, length, into, filewidth, at, filled)) ++windows;
  if (windows == kSampleWindows && kRunsBytes * (filled - filled0) >= kRunsPixels * (at - at0)) {
    while (windowstep(block, length, into, filewidth, at, filled)) {
    }
  }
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
