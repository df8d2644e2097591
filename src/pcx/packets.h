// packets.h - PCX's run-length packets, and the word-at-a-time helpers the
// decoder and the encoder share.
//
// Image data is a stream of packets: a byte 192..255 is a count (its low six
// bits, 0..63) of repeats of the byte that follows; any byte 0..191 is one
// pixel. This program writes each line by itself: a run of n equal pixels
// becomes packets of 63 from the left, then the remainder as a count byte
// 192 + n and the value, except that a single pixel below 192 is written
// bare; a count of 0 is never written. It reads any packet stream, dropping
// the pixels of a run that reach past the end of a line.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace depthos {

constexpr uint8_t kCountFlag = 192;  // both top bits set: a count byte
constexpr int kMaxRun = 63;          // longest run one packet holds

constexpr uint64_t kEveryByte = 0x0101010101010101ull;  // 1 in each byte of a word
constexpr uint64_t kTopBits = 0x8080808080808080ull;    // bit 7 of each byte

inline uint64_t loadword(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The first byte of a word (in memory order) that is not 0; the word is not 0.
inline int firstnonzero(uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(marks) / 8;
  } else {
    return std::countl_zero(marks) / 8;
  }
}

// Bit 7 set in each byte of the word that is a count byte (both top bits set).
inline uint64_t countbytes(uint64_t word) { return word & (word << 1) & kTopBits; }

// Bit 7 set in the lowest zero byte of v (in memory order), and perhaps in
// bytes after it, where the borrow runs on; 0 if no byte is zero.
inline uint64_t zerobytes(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    return (v - kEveryByte) & ~v & kTopBits;
  } else {
    // The borrow runs towards the high bytes, which come first in memory:
    // test each byte on its own.
    return ((((v & ~kTopBits) + ~kTopBits) | v) & kTopBits) ^ kTopBits;
  }
}

}  // namespace depthos
