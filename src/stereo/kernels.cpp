// kernels.cpp - the synthesis's table of kernels for each level, and the
// rules on the data that some vector versions need, beside them.
#include "stereo/kernels.h"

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

}  // namespace

uint64_t steepbitsportableany(const uint8_t* r, int x, int gentlestep) {
  return steepbitsof<steepbitsportable>(r, x, gentlestep);
}

#if DEPTHOS_SSSE3
uint64_t steepbitsssse3any(const uint8_t* r, int x, int gentlestep) {
  return steepbitsof<steepbitsssse3>(r, x, gentlestep);
}

// The bound: the vector kernels sum in 16 bits.
void bestreachssse3any(int climb, const uint8_t* r, int w, int16_t* reach) {
  if (climb * (w + 8) <= kReachLimit) {
    bestreachssse3(climb, r, w, reach);
    return;
  }
  bestreachportable(climb, r, w, reach);
}
#endif

#if DEPTHOS_AVX2
void bestreachavx2any(int climb, const uint8_t* r, int w, int16_t* reach) {
  if (climb * (w + 16) <= kReachLimit) {
    bestreachavx2(climb, r, w, reach);
    return;
  }
  bestreachssse3any(climb, r, w, reach);
}
#endif

namespace {

constexpr SynthesisKernels kPortable = {
    .level = Level::portable,
    .drawbytes = drawbytesportable,
    .runstartbits = runstartbitsportable,
    .steepbits = steepbitsportableany,
    .bestreach = bestreachportable,
    .linkgentleblocks = linkgentleblocksportable,
    .linkbusyblocks = linkbusyblocksportable,
    .countfree = countfreeportable,
    .colourline = colourlineportable,
};

#if DEPTHOS_SSSE3
constexpr SynthesisKernels kSsse3 = {
    .level = Level::ssse3,
    .drawbytes = drawbytesportable,
    .runstartbits = runstartbitsssse3,
    .steepbits = steepbitsssse3any,
    .bestreach = bestreachssse3any,
    .linkgentleblocks = linkgentleblocksportable,
    .linkbusyblocks = linkbusyblocksportable,
    .countfree = countfreeportable,
    .colourline = colourlinessse3,
};
#endif

#if DEPTHOS_AVX2
constexpr SynthesisKernels kAvx2 = {
    .level = Level::avx2,
    .drawbytes = drawbytesavx2,
    .runstartbits = runstartbitsssse3,
    .steepbits = steepbitsssse3any,
    .bestreach = bestreachavx2any,
    .linkgentleblocks = linkgentleblocksavx2,
    .linkbusyblocks = linkbusyblocksavx2,
    .countfree = countfreeavx2,
    .colourline = colourlinessse3,
};
#endif

}  // namespace

const SynthesisKernels& synthesiskernels(Level level) {
  static constexpr const SynthesisKernels* kTables[kLevels] = {&kPortable, DEPTHOS_IF_SSSE3(&kSsse3), DEPTHOS_IF_AVX2(&kAvx2)};
  return tablefor(level, kTables);
}

}  // namespace depthos
