// drawvesk.cpp - the whole stereogram, line by line from top to bottom.
//
// Each line is read, linked, coloured, encoded and written in turn. Lines are
// linked independently of each other, and colouring a line needs only the
// state of the random source at its start, which follows from the count of
// free pixels in the lines above (skipdraws). So on a map large enough to pay
// for them, helper threads do the work on blocks of lines:
//
//   main thread   reads and decodes the source into a ring of line slots
//   helpers       each take the next decoded block, link it and publish its
//                 count of draws, find the random state at the block's start
//                 from a state published above it and the counts between,
//                 then colour and encode the block's lines
//   reader        reads the source ahead, block by block, when it is a regular
//                 file, so that the main thread only decodes
//   output        shows the progress and appends each line to the destination,
//                 in order: a thread of its own when the destination is a
//                 regular file, whose writes always come back; the main thread
//                 itself for a pipe or a device, whose writes may wait for a
//                 reader and must stay breakable by an interrupt
//
// A helper colours its block from the state the blocks above leave, so the
// random draws come exactly as in a single pass: right to left within a line,
// lines top to bottom. It finds that state from the nearest block above whose
// starting state is published, and the counts of the blocks since, which the
// other helpers link at the same time as it does: no helper waits for a
// chain of hand-overs from block to block. Blocks go to whichever helper is
// free, in order, so that a helper slow to wake (its processor asleep) holds
// up no block: the next one woken takes it. Without helpers (one processor,
// a small map, or none could be started) the main thread does everything
// itself; the destination and the console output are the same to the byte
// either way.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "depthos.h"

namespace depthos {

int linkers = -1;

namespace {

// Each helper takes blocks of kBlock neighbouring lines, so that it waits
// for the random state of the block above once a block, not once a line.
constexpr int kBlock = 4;
// Lines in flight between the stages: four blocks a helper, so that the main
// thread can decode ahead while the helpers work, and the output has lines
// in hand while a thread is slow to wake (on a virtual machine whose
// processor slept, up to a millisecond).
constexpr int kSlotsPerHelper = 4 * kBlock;
constexpr int kSlots = kMaxHelpers * kSlotsPerHelper;

// Threads pay only on maps with enough pixels to share out: below
// kThreadedPixels (about 4 ms of work alone) starting and waking them costs
// more than they save, and each helper should get at least kPixelsPerHelper.
constexpr long kThreadedPixels = 1L << 20;
constexpr long kPixelsPerHelper = 1L << 19;
// Helpers started before the first line is decoded: two keep up with the
// writing of the destination on smooth maps. More start, one a block, while
// kBacklog blocks are waiting for a helper.
constexpr int kFirstHelpers = 2;
constexpr int kBacklog = 2;

// A count that one thread raises and others wait for. The waiting is a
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

constexpr int kStop = -1;  // put in every flag to stop the threads

// A pause for a thread that watches memory, which spares the processor's
// other hardware thread and the memory bus.
inline void pausewatching() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#endif
}

// One line in flight. Storage is shared between stages that follow each
// other: the colours overwrite the depth line once it is linked, and the
// encoded line overwrites the links once they are coloured, which keeps the
// ring small.
struct Slot {
  // Depth indices, with far-plane margins; then the line's colours, from
  // kRayReach on. The margins stay 0 throughout.
  uint8_t pixels[kRayReach + kMaxLine + kRayReach];
  union {
    int16_t same[kMaxWidth];      // the links
    uint8_t packed[kMaxPacked];   // then the line encoded
  };
  int packedsize;  // no initializer: the ring stays all 0 in untouched pages until used
};
static_assert(kRayReach >= 1);  // room for the encoder's sentinel after the colours

// The flag of one block of lines in the ring, raised to the block's end line
// once a helper has encoded its lines, and waited on by the output.
struct Block {
  Flag coloured;
};

// The decoded blocks, handed to the helpers in order: a helper takes the
// next block while any is decoded and not taken, and sleeps only when none
// is. The main thread raises `decoded`, and wakes a sleeping helper only
// when more blocks wait than helpers are awake to take them as they finish
// the one in hand: on a virtual machine, a wake-up costs the waker some
// 15 microseconds, and one a block would take as long as the decoding.
struct Queue {
  std::mutex lock;
  std::condition_variable ready;
  int decoded = 0;  // blocks decoded
  int taken = 0;    // blocks taken by helpers
  int asleep = 0;   // helpers waiting for a block
  bool stop = false;
};

// The count of draws of one block and the random state at its start, each
// raised to the block's end line once set, and read by the helpers of the
// blocks below it. A helper looks back at most kLookBack blocks for a
// published state; the entries are kept for kTallies blocks, enough that an
// entry is overwritten only by a block decoded after every block that reads
// it has been written (a block is decoded once the ring, kSlots / kBlock
// blocks at most, has room for it).
struct Tally {
  Flag linked;
  uint64_t draws = 0;
  Flag started;
  uint32_t start = 0;
};
constexpr int kLookBack = kSlots / kBlock;
constexpr int kTallies = kLookBack + kSlots / kBlock;
// Blocks are taken in order and each helper works on one at a time, so of
// any kMaxHelpers blocks above a helper's own, one at least has its state
// published: the look back finds one, unless it reaches the top.
static_assert(kLookBack >= kMaxHelpers);

Slot slots[kSlots];
Block blocks[kSlots / kBlock];
Queue queue;
Tally tallies[kTallies];
uint32_t firststate = 0;  // the random state before the first line
uint32_t finalstate = 0;  // the random state after the last line, set by its helper
Flag written;  // output: lines appended so far; their slots may be reused
int ring = kBlock;  // slots in use this run: a whole number of rounds of blocks
int usedslots = 0;  // slots some run has used; the others are still all 0

Slot& slotof(int y) { return slots[y % ring]; }
Block& blockof(int y) { return blocks[(y % ring) / kBlock]; }
Tally& tallyof(int y) { return tallies[(y / kBlock) % kTallies]; }
int blockstart(int k) { return k * kBlock; }
int blockend(int y) { return std::min<int>((y / kBlock + 1) * kBlock, height); }
uint8_t* depthof(Slot& slot) { return slot.pixels + kRayReach; }

// Waits until `flag` reaches at least `value`; false for kStop.
bool waitfor(Flag& flag, int value) {
  flag.waituntil([value](int now) { return now >= value || now == kStop; });
  return flag.now() != kStop;
}

// Whether the main thread watches for room in the ring, or for the reader's
// next block, before it sleeps: only when every thread of the run has a
// processor of its own, as the watching takes a processor. Set for each run.
bool watchfirst = false;
// How long it watches. On most maps the main thread decodes faster than the
// destination is written and waits for room once a block; waking it then
// would cost the output thread, which sets the pace, several microseconds,
// and the main thread itself may wake late.
constexpr auto kWatchTime = std::chrono::microseconds(500);

// waitfor for the main thread, watching first when watchfirst is set.
bool waitwatching(Flag& flag, int value) {
  if (watchfirst) {
    constexpr int kPausesPerLook = 16;  // the clock is read once for that many looks
    const auto until = std::chrono::steady_clock::now() + kWatchTime;
    do {
      for (int i = 0; i < kPausesPerLook; ++i) {
        const int now = flag.now();
        if (now >= value || now == kStop) return now != kStop;
        pausewatching();
      }
    } while (std::chrono::steady_clock::now() < until);
  }
  return waitfor(flag, value);
}

// Room in the ring for the main thread: `value` lines written.
bool waitforroom(int value) { return waitwatching(written, value); }

// The next decoded block for a helper, its first line; -1 once every block
// is taken, so that the helpers are done by the time the last lines are
// written, or once the threads are being stopped.
int nextdecoded() {
  const int blocks = (height + kBlock - 1) / kBlock;
  std::unique_lock<std::mutex> hold(queue.lock);
  while (!queue.stop && queue.taken == queue.decoded && queue.taken < blocks) {
    ++queue.asleep;
    queue.ready.wait(hold);
    --queue.asleep;
  }
  if (queue.stop || queue.taken == blocks) return -1;
  return blockstart(queue.taken++);
}

// The random state at the start of the block of line b, once the blocks
// above it are linked: from the nearest block above whose state is published
// (or the first state, near the top) and the draws of the blocks since.
// Should none within kLookBack be published, it would wait for the block
// just above. Gives false once the threads are being stopped.
bool startstate(int b, uint32_t& state) {
  const int lowest = std::max(0, b - kLookBack * kBlock);
  int from = b - kBlock;
  for (; from >= lowest; from -= kBlock) {
    if (tallyof(from).started.now() == from + kBlock) break;
  }
  if (from < lowest) {
    if (lowest == 0) {
      from = 0;
      state = firststate;
    } else {
      from = b - kBlock;
      if (!waitfor(tallyof(from).started, from + kBlock)) return false;
      state = tallyof(from).start;
    }
  } else {
    state = tallyof(from).start;
  }
  uint64_t skipped = 0;
  for (int above = from; above < b; above += kBlock) {
    Tally& tally = tallyof(above);
    if (!waitfor(tally.linked, above + kBlock)) return false;
    skipped += tally.draws;
  }
  state = skipdraws(state, skipped);
  return true;
}

// The destination's first pages, reserved and read into memory ahead of the
// writes: by the second helper, idle while the first takes the first
// blocks, or by the main thread before the first line when there is no
// second helper. Each block is then written into a page that is there,
// without the file system's allocation, which costs more than reading the
// page in (a 4096 x 4096 run of 40-44 ms took 31-32 on a machine of 15
// processors, and a single pass of 46-129 ms 6-19 ms less).
// A stereogram takes 1.13 to 1.25 bytes a pixel on the usual maps at that
// size; room for a little less than the least of those is reserved, so that
// the file rarely has to be cut back at the end (half a millisecond).
constexpr long long kLikelyBytes = 9;  // per kLikelyPixels pixels
constexpr long long kLikelyPixels = 8;
// Below kRoomFrom the cut, should it come, could cost more than the room
// saves; above kRoomMost, a very tall map's pages would sit in memory long
// before they are written. Reserved kRoomStep at a time, so that a stop is
// not held up.
constexpr long long kRoomFrom = 4LL << 20;
constexpr long long kRoomMost = 32LL << 20;
constexpr long long kRoomStep = 4LL << 20;

bool stopping() {
  std::lock_guard<std::mutex> hold(queue.lock);
  return queue.stop;
}

void reserveroom() {
  const long long likely = kHeaderSize + static_cast<long long>(height) * linewidth * kLikelyBytes / kLikelyPixels +
                           kPaletteSize;
  if (likely < kRoomFrom) return;
  const long long end = std::min(likely, kRoomMost);
  for (long long at = 0; at < end; at += kRoomStep) {
    if (stopping() || !os::makeroom(outhandle, at, std::min(kRoomStep, end - at))) return;
  }
}

// A helper, linking in work space `space`: takes the blocks as they are
// decoded. It links the lines of a block and publishes how many draws they
// take; then it finds the random state at the block's start, publishes that
// too, and colours and encodes the block's lines.
void helplines(int space) {
  os::helperthread();  // an interrupt must break off the main thread's reads
  // The pages of this helper's work space, and for the second helper, idle
  // while the first takes the first blocks, those of the whole ring: the
  // main thread and the helpers would otherwise fault them in one at a time
  // as the first round of lines goes through, and the output wait for them.
  // Then the second helper reserves the destination's room.
  preparespace(space);
  if (space == kFirstHelperSpace + 1) {
    os::prefault(slots, sizeof(Slot) * static_cast<size_t>(ring));
    reserveroom();
  }
  for (;;) {
    const int b = nextdecoded();
    if (b < 0) return;
    const int e = blockend(b);
    int draws[kBlock];
    uint64_t total = 0;
    for (int y = b; y < e; ++y) {
      Slot& slot = slotof(y);
      linkline(depthof(slot), slot.same, y, space);
      draws[y - b] = freepixels(slot.same);
      total += static_cast<uint64_t>(draws[y - b]);
    }
    Tally& tally = tallyof(b);
    tally.draws = total;
    tally.linked.set(e);
    uint32_t state = 0;
    if (!startstate(b, state)) return;
    tally.start = state;
    tally.started.set(e);
    uint32_t before[kBlock];
    for (int y = b; y < e; ++y) {
      before[y - b] = state;
      state = skipdraws(state, static_cast<uint64_t>(draws[y - b]));
    }
    if (e == height) finalstate = state;
    for (int y = b; y < e; ++y) {
      Slot& slot = slotof(y);
      uint8_t* colour = depthof(slot);
      colourline(slot.same, draws[y - b], colour, before[y - b]);
      slot.packedsize = packline(colour, linewidth, slot.packed);
      // The colours and the encoder's sentinel leave the line; the margin
      // after it must read as far plane again when the slot is next decoded into.
      std::memset(colour + width, 0, static_cast<size_t>(linewidth + 1 - width));
    }
    blockof(b).coloured.set(e);
  }
}

// Shows the share of lines done, as "\b\b\b" and two digits and "%" (the
// same bytes as printf's "%02i%%"), written by hand: it comes once a line.
void progress(int y) {
  const int percent = static_cast<int>(y * 100.0 / height);  // 0 .. 99, as y < height
  const char text[] = {'\b', '\b', '\b', static_cast<char>('0' + percent / 10),
                       static_cast<char>('0' + percent % 10), '%'};
  std::fwrite(text, 1, sizeof text, stdout);
}

// Shows the progress of line y and appends it, once its block is encoded;
// false once the threads are being stopped.
bool output(int y) {
  const int e = blockend(y);
  if (!waitfor(blockof(y).coloured, e)) return false;
  progress(y);
  Slot& slot = slotof(y);
  putbytes(slot.packed, slot.packedsize);
  if (y + 1 == e) written.set(e);
  return true;
}

// The output thread's failure, for the main thread to give.
std::string outputfailure;

void outputlines() {
  os::helperthread();
  try {
    for (int y = 0; y < height; ++y) {
      if (!output(y)) return;
    }
  } catch (const Failure& failure) {
    outputfailure = failure.what();
    written.set(kStop);
  }
}

// Blocks of the source read ahead of the decoder by a thread of their own.
// Only a regular file is read so, whose reads always come back: the reads of
// a pipe or a device stay with the main thread, breakable by an interrupt.
constexpr int kAhead = 64;  // blocks read ahead, 256 KiB
// The decoder hands room back kHandBack blocks at a time, so that the reader
// wakes once for that many reads rather than for each: the wake-up costs the
// main thread (and the reader) more than the reads.
constexpr int kHandBack = 32;
struct Ahead {
  uint8_t data[kAhead][kBlockSize];
  long length[kAhead] = {};  // what each read gave: bytes, 0 at the end, -1 on failure
  Flag filled;  // blocks read
  Flag taken;   // blocks the decoder is done with; their room may be read into again
  int next = 0;  // the block the decoder takes next (main thread)
};
Ahead ahead;

void readahead() {
  os::helperthread();
  for (int k = 0;; ++k) {
    if (!waitfor(ahead.taken, k + 1 - kAhead)) return;
    long n = -1;
    try {
      n = os::readsome(inhandle, ahead.data[k % kAhead], kBlockSize);
    } catch (const Failure&) {
      // An interrupt, which the main thread gives at its next line.
    }
    ahead.length[k % kAhead] = n;
    ahead.filled.set(k + 1);
    if (n <= 0) return;
  }
}

// readblock while the reader runs: the next block it has read, decoded
// where it lies. The blocks before it are done with.
long takeblock(const uint8_t*& block) {
  const int k = ahead.next;
  if (!waitwatching(ahead.filled, k + 1)) return -1;
  block = ahead.data[k % kAhead];
  ahead.next = k + 1;
  if (k % kHandBack == 0 && k > 0) ahead.taken.set(k);
  return ahead.length[k % kAhead];
}

// The threads of one DrawVesk call; they are stopped and joined however the
// call ends, a failure to read or write included.
struct Threads {
  std::thread helpers[kMaxHelpers];
  int count = 0;   // helpers started
  int wanted = 0;  // helpers to start
  std::thread writer;
  std::thread reader;

  // Starts one more helper if more are wanted. Helpers take whichever block
  // comes next, so the run goes on with those started if one cannot be.
  void startone() {
    if (count >= wanted) return;
    try {
      helpers[count] = std::thread(helplines, kFirstHelperSpace + count);
      ++count;
    } catch (const std::system_error&) {
      wanted = count;
    }
  }
  // Starts the output thread; false if it cannot be started.
  bool startwriter() {
    try {
      writer = std::thread(outputlines);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  // Starts the reader and has the decoder take its blocks; without it the
  // decoder reads the source itself.
  void startreader() {
    ahead.filled.set(0);
    ahead.taken.set(0);
    ahead.next = 0;
    try {
      reader = std::thread(readahead);
      readblock = takeblock;
    } catch (const std::system_error&) {
    }
  }
  // Once every line is decoded: the reader may end, as nothing more is
  // read, while the last lines are written.
  void endreading() { ahead.taken.set(kStop); }
  void stop() {
    // Wake every thread, wherever it waits.
    {
      std::lock_guard<std::mutex> hold(queue.lock);
      queue.stop = true;
    }
    queue.ready.notify_all();
    for (Block& block : blocks) block.coloured.set(kStop);
    for (Tally& tally : tallies) {
      for (Flag* flag : {&tally.linked, &tally.started}) flag->set(kStop);
    }
    written.set(kStop);
    ahead.taken.set(kStop);
    ahead.filled.set(kStop);
    for (int i = 0; i < count; ++i) helpers[i].join();
    count = wanted = 0;
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
    readblock = readsource;
  }
  ~Threads() { stop(); }
};

// How many helpers this map is worth, as the processors allow: one less than
// the processors, for the main thread's reading.
int helperswanted() {
  if (linkers >= 0) return std::min(linkers, kMaxHelpers);
  const long pixels = static_cast<long>(width) * height;
  if (pixels < kThreadedPixels) return 0;
  const long worth = pixels / kPixelsPerHelper;
  return static_cast<int>(std::min<long>({os::processors() - 1L, worth, kMaxHelpers}));
}

void decodeinto(uint8_t* depth) {
  decodeline(depth, linewidth);
  if (linewidth > width) depth[width] = 0;  // the padding pixel: far plane
}

// The work space of the single pass.
int16_t same[kMaxWidth];

void alone() {
  for (int y = 0; y < height; ++y) {
    os::checkinterrupt();
    decodeinto(readline);
    drawline(y);
    progress(y);
    writeline();
  }
}

// Decodes line y into its slot; at a block's last line, hands the block to
// the helpers (one wake-up a block) and starts one more helper if more are
// wanted and those started fall behind: the first blocks need not wait for
// all of them to start.
void decodeslot(int y, Threads& threads) {
  decodeinto(depthof(slotof(y)));
  if (y + 1 < blockend(y)) return;
  int waiting = 0;  // blocks decoded that no helper has taken yet
  int awake = 0;    // helpers that will look for a block without a wake-up
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.decoded = y / kBlock + 1;
    waiting = queue.decoded - queue.taken;
    awake = threads.count - queue.asleep;
  }
  if (y + 1 == height) {
    queue.ready.notify_all();  // every block is taken once this one is: the helpers may end
  } else if (waiting > awake) {
    queue.ready.notify_one();
  }
  // Another helper once those started have blocks waiting: starting one
  // takes about as long as decoding a few blocks, which they would wait for.
  if (waiting >= kBacklog) threads.startone();
}

// The main thread with helpers, writing the destination itself: it decodes
// up to a ring of lines ahead (line y - 1 has left its slot), which always
// takes in the whole block of line y, then appends line y.
void decodeandwrite(Threads& threads) {
  int next = 0;
  for (int y = 0; y < height; ++y) {
    os::checkinterrupt();
    for (; next < height && next < y + ring; ++next) decodeslot(next, threads);
    output(y);
  }
}

// The main thread with helpers and the output thread: it decodes each line
// once the output thread has let its slot go.
void decodeonly(Threads& threads) {
  for (int y = 0; y < height; ++y) {
    os::checkinterrupt();
    if (!waitforroom(y + 1 - ring)) break;
    decodeslot(y, threads);
  }
  threads.endreading();
  // The last lines block by block, so that the main thread watches for each
  // rather than sleeping and waking late after the last.
  for (int y = std::max(0, height - ring) / kBlock * kBlock; y < height; y += kBlock) {
    if (!waitforroom(blockend(y))) break;
  }
  threads.stop();
  if (!outputfailure.empty()) throw Failure(outputfailure);
}

}  // namespace

void drawline(int y) {
  linkline(readline, same, y, 0);
  colourline(same, freepixels(same), outline, randstate);
}

void DrawVesk() {
  const int helpers = height > 1 ? helperswanted() : 0;
  ring = std::max(1, helpers) * kSlotsPerHelper;
  // The margins read as far plane; the decoder fills the line between them.
  // Slots no earlier run has used are still 0: touching them here, a page
  // fault each, would hold up the first lines.
  for (int i = 0; i < std::min(ring, usedslots); ++i) {
    uint8_t* depth = depthof(slots[i]);
    std::memset(slots[i].pixels, 0, kRayReach);
    std::memset(depth + linewidth, 0, static_cast<size_t>(kMaxLine + kRayReach - linewidth));
  }
  usedslots = std::max(usedslots, ring);
  for (Block& block : blocks) block.coloured.set(0);
  queue.decoded = queue.taken = queue.asleep = 0;
  queue.stop = false;
  for (Tally& tally : tallies) {
    for (Flag* flag : {&tally.linked, &tally.started}) flag->set(0);
  }
  firststate = randstate;
  written.set(0);
  outputfailure.clear();
  // The helpers, the main thread, the output thread and the reader.
  watchfirst = helpers > 0 && helpers + 3 <= os::processors();
  Threads threads;
  // Helpers now, enough for the output's pace; the others as the first
  // blocks are decoded.
  threads.wanted = helpers;
  threads.startone();
  const bool threaded = threads.count > 0;
  // The reader first, as the first line waits for its first read.
  const bool outputthread = threaded && os::regularfile(outhandle);
  if (outputthread && os::regularfile(inhandle)) threads.startreader();
  if (threads.wanted < kFirstHelpers) reserveroom();  // no second helper to do it
  if (!threaded) {
    alone();
  } else if (outputthread && threads.startwriter()) {
    for (int i = 1; i < kFirstHelpers; ++i) threads.startone();
    decodeonly(threads);
  } else {
    decodeandwrite(threads);
  }
  if (threaded) randstate = finalstate;
  std::printf("\b\b\b100%%");
}

}  // namespace depthos
