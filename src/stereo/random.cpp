// random.cpp - the one pseudo-random source of a run.
//
// A linear congruential generator modulo 2^32, x -> 22695477 x + 1, started
// at 1 for every run and never seeded from the clock, so that the same depth
// map always gives the same stereogram. A draw is bits 16 to 30 of the new
// state. The synthesis draws once for every free pixel and colours with the
// draw's low byte; the palette trailer takes 768 more draws.
//
// Since a run of n draws is itself a map x -> A x + C, the state n draws on
// follows in O(log n) steps (skipdraws), and draws can be made several at a
// time in independent lanes (drawbytes), which is what lets lines be coloured
// out of order and quickly.
#include "depthos.h"

namespace depthos {

uint32_t randstate = 1;

int draw(uint32_t& state) {
  state = state * kRandMultiplier + kRandIncrement;
  return static_cast<int>((state >> 16) & 0x7FFF);
}

int draw() { return draw(randstate); }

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

}  // namespace

uint32_t skipdraws(uint32_t state, uint64_t n) {
  const Steps steps = stepsof(n);
  return state * steps.mul + steps.add;
}

namespace {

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

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same where the processor has 32-byte vectors, whose multiply takes the
// eight 32-bit lanes in one instruction (sixteen-byte vectors have none).
__attribute__((target("avx2"))) void drawlaneswide(uint32_t& state, int n, uint8_t* bytes) {
  drawlanes(state, n, bytes);
}
#else
void drawlaneswide(uint32_t& state, int n, uint8_t* bytes) { drawlanes(state, n, bytes); }
#endif

}  // namespace

void drawbytes(uint32_t& state, int n, uint8_t* bytes) {
  if (widevectors()) {
    drawlaneswide(state, n, bytes);
  } else {
    drawlanes(state, n, bytes);
  }
}

}  // namespace depthos
