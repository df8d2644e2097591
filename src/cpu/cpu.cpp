// cpu.cpp - asks the processor which instruction sets it has: the only
// place in the converter that does. The answer is taken once, the first
// time it is wanted, and kept: it cannot change while the process runs.
#include "cpu/cpu.h"

namespace depthos {

namespace {

Level askprocessor() {
#if DEPTHOS_WASM_SIMD
  // The module's own instructions: a browser that loads it has them.
  return DEPTHOS_SSSE3 ? Level::ssse3 : Level::portable;
#else
#if DEPTHOS_AVX2
  // (The compiler's test for AVX2 also checks that the system saves the
  // 32-byte registers.)
  if (__builtin_cpu_supports("avx2")) return Level::avx2;
#endif
#if DEPTHOS_SSSE3
  if (__builtin_cpu_supports("ssse3")) return Level::ssse3;
#endif
  return Level::portable;
#endif
}

}  // namespace

Level bestlevel() {
  static const Level best = askprocessor();
  return best;
}

bool runs(Level level) { return static_cast<int>(level) <= static_cast<int>(bestlevel()); }

const char* nameof(Level level) {
  switch (level) {
    case Level::portable:
      return "portable";
    case Level::ssse3:
      return "ssse3";
    case Level::avx2:
      return "avx2";
  }
  return "?";
}

}  // namespace depthos
