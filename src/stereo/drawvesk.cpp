// drawvesk.cpp - the whole stereogram, line by line from top to bottom.
//
// Each line is read, linked, coloured, encoded and written in turn. Lines are
// linked independently of each other, and colouring a line needs only the
// state of the random source at its start, which follows from the count of
// free pixels in the lines above (skipdraws). So helper threads do the work
// on blocks of lines while the main thread reads the source and writes the
// destination: lines pass through a ring of slots, decoded by the main
// thread, linked, coloured and encoded by a helper, then shown in the progress
// and appended to the output by the main thread. A helper colours its block
// from the state the block above ended in, so the random draws come exactly
// as in a single pass: right to left within a line, lines top to bottom.
// Without helpers (one processor, or none could be started) the main thread
// does everything itself; the destination is the same to the byte either way.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "depthos.h"

namespace depthos {

int linkers = -1;

namespace {

constexpr int kMaxLinkers = 4;  // more would wait on the main thread (measured)
// Each helper takes blocks of kBlock neighbouring lines, so that it waits
// for the random state of the block above once a block, not once a line.
constexpr int kBlock = 4;
constexpr int kSlots = 2 * kMaxLinkers * kBlock;  // lines in flight between the stages

// A count that one thread raises and another waits for. The waiting is a
// mutex and a condition variable, not std::atomic::wait: some C++ runtimes
// (GCC 12's for mingw-w64) build that wait without a futex and can lose a
// wake-up. The value is also atomic, so that a wait whose value has already
// come costs no lock.
class Flag {
 public:
  int now() const { return value_.load(std::memory_order_acquire); }
  void set(int v) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      value_.store(v, std::memory_order_release);
    }
    changed_.notify_all();
  }
  template <class Done>
  void waituntil(Done done) {
    if (done(now())) return;
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return done(now()); });
  }

 private:
  std::atomic<int> value_{0};
  std::mutex lock_;
  std::condition_variable changed_;
};

struct Slot {
  uint8_t depth[kRayReach + kMaxLine + kRayReach];  // far plane around the line
  int16_t same[kMaxWidth];
  uint8_t colour[kMaxLine + 1];  // one more byte for the encoder's sentinel
  uint8_t packed[kMaxPacked];    // the line encoded
  int packedsize = 0;
  uint32_t after = 0;            // for a block's last line: the random state after it
  // Line + 1 once a stage is done with the slot; each flag is waited on only
  // at a block's last line, by one thread, so a wake-up is one per block.
  Flag decoded;   // `depth` holds the line
  Flag chained;   // `after` is set
  Flag coloured;  // `packed` holds the line
};
Slot slots[kSlots];

constexpr int kStop = -1;  // put in every flag to stop the helpers

Slot& slotof(int y) { return slots[y % kSlots]; }
int blockend(int y) { return std::min<int>((y / kBlock + 1) * kBlock, height); }

// The main thread's own work space, for the single pass.
int16_t same[kMaxWidth];
Runs runs;

uint8_t* depthof(Slot& slot) { return slot.depth + kRayReach; }

// Waits until `flag` reaches at least `value`; false for kStop.
bool waitfor(Flag& flag, int value) {
  flag.waituntil([value](int now) { return now >= value || now == kStop; });
  return flag.now() != kStop;
}

// A helper: takes the blocks first, first + stride, ... of kBlock lines.
// It links the lines of a block as they are decoded, then waits for the
// random state the block above ends in, hands on the state its own block
// ends in, and colours and encodes its lines.
void helplines(int first, int stride, uint32_t start) {
  os::helperthread();  // an interrupt must break off the main thread's reads
  Runs work;
  for (int b = first * kBlock; b < height; b += stride * kBlock) {
    const int e = blockend(b);
    if (!waitfor(slotof(e - 1).decoded, e)) return;
    int draws[kBlock];
    for (int y = b; y < e; ++y) {
      Slot& slot = slotof(y);
      linkline(depthof(slot), slot.same, y, work);
      draws[y - b] = freepixels(slot.same);
    }
    uint32_t state = start;
    if (b > 0) {
      Slot& above = slotof(b - 1);
      if (!waitfor(above.chained, b)) return;
      state = above.after;
    }
    uint32_t before[kBlock];
    for (int y = b; y < e; ++y) {
      before[y - b] = state;
      state = skipdraws(state, static_cast<uint64_t>(draws[y - b]));
    }
    Slot& last = slotof(e - 1);
    last.after = state;
    last.chained.set(e);
    for (int y = b; y < e; ++y) {
      Slot& slot = slotof(y);
      colourline(slot.same, slot.colour, before[y - b]);
      slot.packedsize = packline(slot.colour, linewidth, slot.packed);
    }
    last.coloured.set(e);
  }
}

// The helpers of one DrawVesk call; they are stopped and joined however the
// call ends, a failure to read or write included.
struct Helpers {
  std::thread threads[kMaxLinkers];
  int count = 0;

  void start(int wanted) {
    for (; count < wanted; ++count) {
      try {
        threads[count] = std::thread(helplines, count, wanted, randstate);
      } catch (const std::system_error&) {
        stop();  // lines left to a helper that did not start: go alone
        return;
      }
    }
  }
  void stop() {
    // Wake every helper, wherever it waits.
    for (Slot& slot : slots) {
      for (Flag* flag : {&slot.decoded, &slot.chained}) flag->set(kStop);
    }
    for (int i = 0; i < count; ++i) threads[i].join();
    count = 0;
  }
  ~Helpers() { stop(); }
};

// One helper a processor: the main thread mostly waits on reads and writes.
int helperswanted() {
  if (linkers >= 0) return std::min(linkers, kMaxLinkers);
  const int cpus = os::processors();
  return cpus < 2 ? 0 : std::min(cpus, kMaxLinkers);
}

void progress(int y) {
  const int percent = static_cast<int>(y * 100.0 / height);
  std::printf("\b\b\b%02i%%", percent);
}

void decodeinto(uint8_t* depth) {
  decodeline(depth, linewidth);
  if (linewidth > width) depth[width] = 0;  // the padding pixel: far plane
}

void alone() {
  for (int y = 0; y < height; ++y) {
    os::checkinterrupt();
    decodeinto(readline);
    drawline(y);
    progress(y);
    writeline();
  }
}

void together() {
  int next = 0;  // the next line to decode
  for (int y = 0; y < height; ++y) {
    os::checkinterrupt();
    // Fill the slots up to kSlots lines ahead (line y - 1 has left its
    // slot), which always takes in the whole block of line y.
    for (; next < height && next < y + kSlots; ++next) {
      Slot& slot = slotof(next);
      decodeinto(depthof(slot));
      // Helpers wait only for a block's last line: one wake-up a block.
      if (next + 1 == blockend(next)) slot.decoded.set(next + 1);
    }
    const int e = blockend(y);
    waitfor(slotof(e - 1).coloured, e);
    progress(y);
    putbytes(slotof(y).packed, slotof(y).packedsize);
  }
  randstate = slotof(height - 1).after;
}

}  // namespace

void drawline(int y) {
  linkline(readline, same, y, runs);
  colourline(same, outline, randstate);
}

void DrawVesk() {
  for (Slot& slot : slots) {
    std::memset(slot.depth, 0, sizeof slot.depth);
    for (Flag* flag : {&slot.decoded, &slot.chained, &slot.coloured}) flag->set(0);
  }
  Helpers helpers;
  if (height > 1) helpers.start(helperswanted());
  if (helpers.count > 0) {
    together();
  } else {
    alone();
  }
  std::printf("\b\b\b100%%");
}

}  // namespace depthos
