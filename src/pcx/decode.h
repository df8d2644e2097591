// decode.h - the scan-line decoder: packets from the source's blocks into a
// line of depth indices.
//
// The bulk of a line is decoded where its packets lie wholly inside the
// block and their pixels inside the line: sixteen bytes of packets at a time,
// then a word at a time (portable; decode.cpp), or sixteen and 32 bytes at a
// time by shuffles (SSSE3, AVX2; decode_ssse3.cpp, decode_avx2.cpp). Near the end of a block or a line, packets go one by one
// through getbyte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cpu/cpu.h"
#include "pcx/instream.h"
#include "pcx/packets.h"

namespace depthos {

struct CodecKernels;

// Pixels are stored a word at a time, up to kDecodeSlack bytes past the
// line; what lay there is put back at the end. The line must have that room.
constexpr int kDecodeSlack = 8;

// Decodes `filewidth` pixels of the stream into `into`.
void getline(InStream& in, const CodecKernels& kernels, uint8_t* into, int filewidth);

// The bulk kernels: decode the packets of block[0 .. length - 1] from `at`
// into into[filled ..] while a packet and its pixels lie well inside the block
// and the line of `filewidth` pixels; `at` and `filled` move on past them.
void packetsportable(const uint8_t* block, int length, uint8_t* into, int filewidth, int& at, int& filled);
#if DEPTHOS_SSSE3
void packetsssse3(const uint8_t* block, int length, uint8_t* into, int filewidth, int& at, int& filled);
#endif
#if DEPTHOS_AVX2
void packetsavx2(const uint8_t* block, int length, uint8_t* into, int filewidth, int& at, int& filled);
#endif

// The portable bulk, a word at a time: the bare pixels before the next count
// byte go eight at a time, and a run of up to eight as one word. (Inlined by
// force into the vector kernels too, so that `at` and `filled` stay in
// registers.)
[[gnu::always_inline]] inline void wordpackets(const uint8_t* block, int length, uint8_t* into, int filewidth,
                                               int& at, int& filled) {
  while (filled + kDecodeSlack <= filewidth && at + kDecodeSlack + 1 < length) {
    const uint64_t word = loadword(block + at);
    std::memcpy(into + filled, &word, sizeof word);
    const uint64_t counts = countbytes(word);
    if (counts == 0) {
      filled += 8;
      at += 8;
      continue;
    }
    const int bare = firstnonzero(counts);
    filled += bare;
    at += bare;
    const int kept = std::min(block[at] - kCountFlag, filewidth - filled);  // the rest lies past the line
    const uint8_t value = block[at + 1];
    at += 2;
    if (kept <= 8) {
      const uint64_t run = kEveryByte * value;
      std::memcpy(into + filled, &run, sizeof run);
    } else {
      std::memset(into + filled, value, static_cast<size_t>(kept));
    }
    filled += kept;
  }
}

}  // namespace depthos
