// random.cpp - skipping ahead in the random source, and drawing many at once.
#include "stereo/random.h"

namespace depthos {

namespace {

// The map x -> mul x + add of n draws in a row, built from the maps for
// 1, 2, 4, ... draws by repeated squaring.
struct Steps {
  uint32_t mul = 1, add = 0;
};

Steps stepsof(uint64_t n) {
  uint32_t a = kRandMultiplier, c = kRandIncrement;  // 2^k draws
  Steps taken;                                        // the draws taken so far
  for (; n != 0; n >>= 1) {
    if (n & 1) {
      taken.mul *= a;
      taken.add = taken.add * a + c;
    }
    c = c * a + c;
    a *= a;
  }
  return taken;
}

// Lanes of drawbytes: states side by side, which the compiler keeps in
// vector registers. A multiply takes several cycles before its result can
// be multiplied again, so 32 lanes: four vectors of eight step at once.
constexpr int kLanes = 32;

// Lane j holds the state after draw j + 1, then after draw j + 1 + kLanes,
// and so on: each step moves every lane kLanes draws on at once.
[[gnu::always_inline]] inline void drawlanes(uint32_t& state, int n, uint8_t* bytes) {
  uint32_t lane[kLanes];
  uint32_t s = state;
  for (uint32_t& l : lane) l = s = s * kRandMultiplier + kRandIncrement;
  const Steps jump = stepsof(kLanes);
  int k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      bytes[k + j] = static_cast<uint8_t>(lane[j] >> 16);
      lane[j] = lane[j] * jump.mul + jump.add;
    }
  }
  for (int j = 0; k + j < n; ++j) bytes[k + j] = static_cast<uint8_t>(lane[j] >> 16);
  state = skipdraws(state, static_cast<uint64_t>(n));
}

}  // namespace

uint32_t skipdraws(uint32_t state, uint64_t n) {
  const Steps steps = stepsof(n);
  return state * steps.mul + steps.add;
}

void drawbytesportable(uint32_t& state, int n, uint8_t* bytes) { drawlanes(state, n, bytes); }

#if DEPTHOS_AVX2
// The same compiled for 32-byte vectors, whose multiply takes the eight
// 32-bit lanes in one instruction (sixteen-byte vectors have none).
__attribute__((target("avx2"))) void drawbytesavx2(uint32_t& state, int n, uint8_t* bytes) {
  drawlanes(state, n, bytes);
}
#endif

}  // namespace depthos
