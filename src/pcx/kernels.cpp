// kernels.cpp - the codec's table of kernels for each level.
#include "pcx/kernels.h"

#include "pcx/decode.h"
#include "pcx/encode.h"

namespace depthos {

namespace {

// The tables have static storage, so the reference codeckernels returns stays valid after the
// call.
constexpr CodecKernels kPortable = {
    .level = Level::portable,
    .packets = packetsportable,
    .packline = packlineportable,
};

#if DEPTHOS_SSSE3
constexpr CodecKernels kSsse3 = {
    .level = Level::ssse3,
    .packets = packetsssse3,
    .packline = packlinessse3,
};
#endif

#if DEPTHOS_AVX2
constexpr CodecKernels kAvx2 = {
    .level = Level::avx2,
    .packets = packetsavx2,
    .packline = packlineavx2,
};
#endif

}  // namespace

const CodecKernels& codeckernels(Level level) {
  // kSsse3 and kAvx2 are defined only in builds with those levels, so their names may appear only
  // inside the macros; kPortable needs none.
  static constexpr const CodecKernels* kTables[kLevels] = {&kPortable, DEPTHOS_IF_SSSE3(&kSsse3), DEPTHOS_IF_AVX2(&kAvx2)};
  return tablefor(level, kTables);
}

}  // namespace depthos
