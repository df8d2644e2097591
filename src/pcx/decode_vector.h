// decode_vector.h - what the SSSE3 and AVX2 decoders share: which bytes of
// a stretch of packets are counts, and the sixteen-byte step that both take
// (the AVX2 decoder where its 32-byte step cannot).
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

namespace depthos {

// anypackets reads sixteen bytes at a time, and up to 31 bytes on.
constexpr int kPacketBytes = 16;
constexpr int kPacketReach = 2 * kPacketBytes;
// Packets of sixteen bytes that make at most this many pixels, four
// shuffles' worth, go by shuffles alone.
constexpr int kShortPixels = 4 * kPacketBytes;

// The count bytes among `bytes` bytes (at most 32) that begin a packet,
// as bits, given the bits `high` of those of 192 or more; `used` is set to
// the bytes to take, all but a last one that is a count, as its value lies
// beyond. A byte of 192 or more is a count unless the byte before it was
// one: in a row of such bytes, the counts are those an even number of
// places from the row's start. Adding a row's lowest bit to the row, for
// rows that start at odd places, carries through it and flips the parity
// of what follows, which finds them all at once without a loop.
inline uint32_t countbytesof(uint64_t high, int bytes, int& used) {
  constexpr uint64_t kEven = 0x5555555555555555ull;
  const uint64_t follows = high << 1;
  const uint64_t oddstarts = high & ~kEven & ~follows;
  const uint64_t values = (kEven ^ ((oddstarts + high) << 1)) & follows;  // bytes after a count
  auto counts = static_cast<uint32_t>(high & ~values);
  used = bytes;
  if ((counts >> (bytes - 1)) != 0) {  // the last byte is a count whose value comes next
    used = bytes - 1;
    counts &= (1u << used) - 1;
  }
  return counts;
}

#if DEPTHOS_SSSE3
// The packets in the sixteen bytes at `from`, which begin a packet; a count
// in the last byte is left for next time. Returns the bytes used and sets
// `made` to the pixels they give, stored at `into`; or returns 0 if those
// pixels and sixteen more do not fit in room + kDecodeSlack (`room` pixels
// being left in the line).
int anypackets(const uint8_t* from, uint8_t* into, int room, int& made);

// anypackets once at `at` of the block, if the bytes it reads lie in the
// block, moving `at` and `filled` on past what it takes; false if it takes
// nothing (the rest then goes a word at a time).
inline bool packetstep(const uint8_t* block, int length, uint8_t* into, int filewidth, int& at, int& filled) {
  if (at + kPacketReach > length) return false;
  int made;
  const int used = anypackets(block + at, into + filled, filewidth - filled, made);
  if (used == 0) return false;
  at += used;
  filled += made;
  return true;
}
#endif

}  // namespace depthos
