// encode.cpp - the encoder a word at a time, on any processor.
#include "pcx/encode.h"

namespace depthos {

namespace {

// A single pixel: its count byte is written, then kept only for a value
// that would read as a count.
uint8_t* single(uint8_t* out, uint8_t value) {
  *out = kCountFlag + 1;
  out += value >= kCountFlag;
  *out++ = value;
  return out;
}

}  // namespace

int packlineportable(uint8_t* line, int n, uint8_t* packed) {
  // A sentinel unlike the last pixel ends the last run without a bounds test.
  line[n] = static_cast<uint8_t>(~line[n - 1]);
  uint8_t* out = packed;
  int start = 0;  // the first pixel of the run being read
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    // Random dots seldom repeat: eight pixels after a finished run, with no
    // two neighbours equal (the eighth compared with the ninth), are eight
    // single pixels.
    const uint64_t equal = zerobytes(loadword(line + x) ^ loadword(line + x + 1));
    if (equal == 0 && start == x) {
      for (int k = 0; k < 8; ++k) out = single(out, line[x + k]);
      start = x + 8;
      continue;
    }
    for (int k = 0; k < 8; ++k) out = runpixel(line, x + k, start, out);
  }
  for (; x < n; ++x) out = runpixel(line, x, start, out);
  return static_cast<int>(out - packed);
}

}  // namespace depthos
