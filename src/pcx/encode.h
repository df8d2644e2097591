// encode.h - the scan-line encoder: a line of colour indices into packets,
// as this program writes them (pcx/packets.h).
#pragma once

#include <cstdint>

#include "cpu/cpu.h"
#include "pcx/packets.h"

namespace depthos {

// The encoder reads a line a word at a time, up to kPackSlack bytes past its
// end, and uses the byte just past it as scratch.
constexpr int kPackSlack = 8;

// The kernels: encode line[0 .. n - 1] into packed, at most 2n bytes, and
// return their count; line[n] is scratch, and line[n + 1 .. n + kPackSlack
// - 1] must be readable.
int packlineportable(uint8_t* line, int n, uint8_t* packed);
#if DEPTHOS_SSSE3
int packlinessse3(uint8_t* line, int n, uint8_t* packed);
#endif
#if DEPTHOS_AVX2
int packlineavx2(uint8_t* line, int n, uint8_t* packed);
#endif

// Pixel x of a run that began at `start`: when the next pixel differs, the
// run ends here and its packets are written. Written without branches on
// the pixels, whose runs on a stereogram's slopes come at random: the
// packet's bytes are stored either way, and `out` moves past them only when
// they count.
inline uint8_t* runpixel(const uint8_t* line, int x, int& start, uint8_t* out) {
  const uint8_t value = line[x];
  const int last = line[x + 1] != value;  // 0 or 1, and used as a number
  int run = x + 1 - start;
  if (run > kMaxRun && last != 0) {
    for (; run > kMaxRun; run -= kMaxRun) {
      *out++ = kCountFlag + kMaxRun;
      *out++ = value;
    }
  }
  // A count byte for a run, or for a single value that would read as one.
  *out = static_cast<uint8_t>(kCountFlag + run);
  out += last & ((run > 1) | (value >= kCountFlag));
  *out = value;
  out += last;
  start = last != 0 ? x + 1 : start;
  return out;
}

}  // namespace depthos
