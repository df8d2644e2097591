// drawvesk.cpp - the whole stereogram, line by line from top to bottom.
//
// Each line is read, linked, coloured, encoded and written in turn. Lines are
// linked independently of each other, and colouring a line needs only the
// state of the random source at its start, which follows from the count of
// free pixels in the lines above (skipdraws). So on a map large enough to pay
// for them, helper threads do the work on blocks of lines (pipeline.h).
// Without helpers (one processor, a small or light map, or none could be
// started) the calling thread does everything itself, and where the run
// chooses the helpers, it makes the first lines itself until it is clear
// that they pay; the destination and the progress reports are the same to
// the byte either way.
#include "stereo/drawvesk.h"

#include <algorithm>
#include <chrono>

#include "pcx/decode.h"
#include "pcx/encode.h"
#include "platform/platform.h"
#include "stereo/drawline.h"
#include "stereo/pipeline.h"

namespace depthos {

namespace {

// Threads pay only on maps with enough pixels to share out: below
// kThreadedPixels (about 4 ms of work alone) starting and waking them costs
// more than they save, and each helper should get at least kPixelsPerHelper.
constexpr long kThreadedPixels = 1L << 20;
constexpr long kPixelsPerHelper = 1L << 19;
// Nor do they on lighter maps of more pixels (terraces, a plane): where the
// helpers are the run's to choose, the first lines go alone, and the
// threads start, at a block's end, only once the time the last kTimedLines
// took says that the lines left would take at least kThreadsPay alone. The
// first kWarmLines of a run are slower than those after (their pages, the
// caches) and are not timed. From kSurelyThreaded pixels on, threads pay on
// every map.
constexpr long kSurelyThreaded = 1L << 23;
constexpr auto kThreadsPay = std::chrono::milliseconds(10);
constexpr int kTimedBlocks = 8;
constexpr int kTimedLines = kTimedBlocks * kBlock;
constexpr int kWarmLines = 2 * kBlock;

// With few processors (two to four) every thread of a run must keep one
// busy: the main thread decodes and writes the lines itself, with no output
// or reader thread of their own, and makes blocks of lines as the helpers
// do whenever the next line to write is not done, beside a helper for each
// other processor. With more, the threads of their own pay: the main thread
// alone would set the pace on the lighter maps.
constexpr int kFewProcessors = 4;

bool fewprocessors(int processors) { return processors > 1 && processors <= kFewProcessors; }

// How many helpers this map is worth, as the processors allow: one for
// each processor but the main thread's.
int helperswanted(const Stereogram& p, int processors) {
  if (p.options.helpers >= 0) return std::min(p.options.helpers, kMaxHelpers);
  const long pixels = static_cast<long>(p.g.width) * p.height;
  if (pixels < kThreadedPixels) return 0;
  const long worth = pixels / kPixelsPerHelper;
  return static_cast<int>(std::min<long>({processors - 1L, worth, kMaxHelpers}));
}

// The lines and work space of the single pass.
struct Single {
  uint8_t depthrow[kRayReach + kMaxLine + kRayReach];  // readline, with far-plane margins
  uint8_t outline[kMaxLine + kPackSlack];
  int16_t same[kMaxWidth];
  uint8_t encoded[kMaxPacked];
  LineWork work;
};
static_assert(kRayReach >= kDecodeSlack);

// Whether the lines left, at the pace of the last kTimedLines, would take
// kThreadsPay or more alone.
bool worththreads(std::chrono::steady_clock::duration took, int left) {
  return took * left >= kThreadsPay * kTimedLines;
}

// The lines from `first` (a whole number of blocks) on in turn on the
// calling thread; with `trial`, only until worththreads says the rest are
// worth helpers, at a block's end. Returns the next line to make.
int alone(Stereogram& p, int first, bool trial) {
  const Zeroed<Single> single = zeroed<Single>();
  uint8_t* readline = single->depthrow + kRayReach;
  if (first == 0) reserveroom(p.out.sink, p.height, p.g.linewidth, nullptr, nullptr);
  // When each of the last blocks began, the oldest first to be replaced.
  std::chrono::steady_clock::time_point began[kTimedBlocks];
  for (int y = first; y < p.height; ++y) {
    const int done = y - first;
    if (trial && done % kBlock == 0) {
      const auto now = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point& oldest = began[done / kBlock % kTimedBlocks];
      if (done >= kWarmLines + kTimedLines && worththreads(now - oldest, p.height - y)) return y;
      oldest = now;
    }
    checkstop(p);
    getline(p.in, p.codec, readline, p.g.linewidth);
    if (p.g.linewidth > p.g.width) readline[p.g.width] = 0;  // the padding pixel: far plane
    drawline(p.g, p.synthesis, readline, y, single->same, single->outline, p.randstate, single->work);
    progress(p, y);
    writeline(p.out, p.codec, single->outline, p.g.linewidth, single->encoded);
  }
  return p.height;
}

}  // namespace

void checkstop(const Stereogram& p) {
  if (p.options.stop && p.options.stop()) throw Stop{Problem::stopped, ""};
}

void progress(const Stereogram& p, int y) {
  if (p.options.progress) p.options.progress(y, p.height);
}

void DrawVesk(Stereogram& p) {
  const int processors = os::processors();
  const int helpers = p.height > 1 ? helperswanted(p, processors) : 0;
  // With the helpers given, or on a map large enough that they surely pay,
  // the helpers take every line; else the first lines go alone until their
  // pace says that the helpers pay.
  const long pixels = static_cast<long>(p.g.width) * p.height;
  const bool trial = helpers > 0 && p.options.helpers < 0 && pixels < kSurelyThreaded;
  int first = helpers == 0 || trial ? alone(p, 0, trial) : 0;
  if (first < p.height) {
    Pipeline pipeline(p, helpers, !fewprocessors(processors), first);
    if (pipeline.run()) first = p.height;
  }
  // Whatever no helper could be started for.
  if (first < p.height) alone(p, first, false);
  progress(p, p.height);
}

}  // namespace depthos
