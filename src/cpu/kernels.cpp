// kernels.cpp - the tables of kernels, one for each level, and the rules on
// the data that some vector versions need, beside them.
#include "cpu/kernels.h"

#include "pcx/decode.h"
#include "pcx/encode.h"
#include "stereo/bounds.h"
#include "stereo/colouring.h"
#include "stereo/links.h"
#include "stereo/random.h"

namespace depthos {

namespace {

// The steps of a line: with no step so steep, or every step, the answer
// is known without looking.
template <uint64_t (*kSteep)(const uint8_t*, int, int)>
uint64_t steepbitsof(const uint8_t* r, int x, int gentlestep) {
  if (gentlestep >= 255) return 0;          // no two indices differ by more
  if (gentlestep < 0) return ~uint64_t{0};  // no step is gentle
  return kSteep(r, x, gentlestep);
}

// The bound: the vector kernels sum in 16 bits.
[[maybe_unused]] void bestreachssse3or(int climb, const uint8_t* r, int w, int16_t* reach) {
#if DEPTHOS_SSSE3
  if (climb * (w + 8) <= kReachLimit) {
    bestreachssse3(climb, r, w, reach);
    return;
  }
#endif
  bestreachportable(climb, r, w, reach);
}

#if DEPTHOS_AVX2
void bestreachavx2or(int climb, const uint8_t* r, int w, int16_t* reach) {
  if (climb * (w + 16) <= kReachLimit) {
    bestreachavx2(climb, r, w, reach);
    return;
  }
  bestreachssse3or(climb, r, w, reach);
}

// Linking sixteen at a time: the byte tables must give the separations and
// offsets exactly.
int addsixteensavx2or(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd) {
  return g.sixteenlinks ? addsixteensavx2(links, g, r, x, x1, odd) : addsixteensportable(links, g, r, x, x1, odd);
}
int addbusyavx2or(Links& links, const Geometry& g, const uint8_t* r, int x, int x1, int odd, const int16_t* reach,
                  const uint64_t* hidden) {
  return g.sixteenlinks ? addbusyavx2(links, g, r, x, x1, odd, reach, hidden)
                        : addbusyportable(links, g, r, x, x1, odd, reach, hidden);
}
#endif

constexpr Kernels kPortable = {
    Level::portable,       packetsportable,     packlineportable,          drawbytesportable,
    runstartbitsportable,  steepbitsof<steepbitsportable>, bestreachportable, addsixteensportable,
    addbusyportable,       countfreeportable,   colourlineportable,
};

#if DEPTHOS_SSSE3
constexpr Kernels kSsse3 = {
    Level::ssse3,       packetsssse3,        packlinessse3,              drawbytesportable,
    runstartbitsssse3,  steepbitsof<steepbitsssse3>, bestreachssse3or, addsixteensportable,
    addbusyportable,    countfreeportable,   colourlinessse3,
};
#endif

#if DEPTHOS_AVX2
constexpr Kernels kAvx2 = {
    Level::avx2,        packetsavx2,         packlineavx2,               drawbytesavx2,
    runstartbitsssse3,  steepbitsof<steepbitsssse3>, bestreachavx2or, addsixteensavx2or,
    addbusyavx2or,      countfreeavx2,       colourlinessse3,
};
#endif

}  // namespace

const Kernels& kernelsfor(Level level) {
  if (!runs(level)) level = bestlevel();
  switch (level) {
#if DEPTHOS_AVX2
    case Level::avx2:
      return kAvx2;
#endif
#if DEPTHOS_SSSE3
    case Level::ssse3:
      return kSsse3;
#endif
    default:
      return kPortable;
  }
}

}  // namespace depthos
