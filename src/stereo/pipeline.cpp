// pipeline.cpp - a large conversion on helper threads: the main thread's
// decoding into the ring, the helpers' linking and colouring of blocks of
// lines, and the starting and stopping of the threads.
#include "stereo/pipeline.h"

#include <cstring>

#include "pcx/decode.h"
#include "platform/platform.h"
#include "stereo/random.h"

namespace depthos {

namespace {

// Helpers started before the first line is decoded: two keep up with the
// writing of the destination on smooth maps. More start, one a block, while
// kBacklog blocks are waiting for a helper.
constexpr int kFirstHelpers = 2;
constexpr int kBacklog = 2;

// With this many helpers or more beside a main thread that makes blocks,
// the threads that make blocks write them (makerswrite): on three and four
// processors the main thread's decoding and writing had set the pace
// (with the makers writing, terraces took 0.74 to 0.93 of the time, photo
// 0.85 to 0.97); on two, with one helper, it measured the same either way.
constexpr int kMakersWriteFrom = 2;

}  // namespace

Pipeline::Pipeline(Stereogram& stereogram, int helpers, bool threadsofitsown, int firstline)
    : p(stereogram),
      wanted(helpers),
      ownthreads(threadsofitsown),
      mainworks(!threadsofitsown && helpers < kMaxHelpers),
      makerswrite(mainworks && helpers >= kMakersWriteFrom && stereogram.out.sink.steady()),
      first(firstline),
      ring((std::max(1, helpers) + (mainworks ? 1 : 0)) * kSlotsPerHelper),
      memory(zeroed<Ring>()), wantednow_(helpers) {
  firststate = p.randstate;
  queue.decoded = queue.taken = first / kBlock;
  written.set(first);
  // The helpers, the main thread, the output thread and the reader.
  watchfirst = helpers > 0 && helpers + 3 <= os::processors();
}

Pipeline::~Pipeline() { stopthreads(); }

bool Pipeline::stopping() {
  std::lock_guard<std::mutex> hold(queue.lock);
  return queue.stop;
}

void Pipeline::fail(const Stop& stop) {
  {
    std::lock_guard<std::mutex> hold(failurelock);
    if (!failure && !thrown) failure = stop;
  }
  halt();
}

void Pipeline::fail(std::exception_ptr what) {
  {
    std::lock_guard<std::mutex> hold(failurelock);
    if (!failure && !thrown) thrown = what;
  }
  halt();
}

// The helper that readies the ring and the destination: the second, idle
// while the first takes the first blocks; the only one where the main
// thread makes blocks too, as the main thread then takes the first blocks
// meanwhile. The main thread readies the destination itself if that helper
// is not started.
int Pipeline::readier() const { return mainworks && wanted == 1 ? 0 : 1; }

bool Pipeline::waitwatching(Flag& flag, int value) { return depthos::waitwatching(flag, value, watchfirst); }

// ---------------------------------------------------------------- helpers

// The next decoded block for a helper, its first line; -1 once every block
// is taken, so that the helpers are done by the time the last lines are
// written, or once the threads are being stopped.
int Pipeline::nextdecoded() {
  const int count = (p.height + kBlock - 1) / kBlock;
  std::unique_lock<std::mutex> hold(queue.lock);
  while (!queue.stop && queue.taken == queue.decoded && queue.taken < count) {
    ++queue.asleep;
    queue.ready.wait(hold);
    --queue.asleep;
  }
  if (queue.stop || queue.taken == count) return -1;
  return kBlock * queue.taken++;
}

// The next decoded block for the main thread, if one is waiting for a
// helper; -1 if none is.
int Pipeline::decodedwaiting() {
  std::lock_guard<std::mutex> hold(queue.lock);
  if (queue.stop || queue.taken == queue.decoded) return -1;
  return kBlock * queue.taken++;
}

// The random state at the start of the block of line b, once the blocks
// above it are linked: from the nearest block above whose state is published
// (or the first state, near the top) and the draws of the blocks since. Of
// any kMaxHelpers blocks above, one at least is published (kLookBack), so
// the look back always finds one. Gives false once the threads are being
// stopped.
bool Pipeline::startstate(int b, uint32_t& state) {
  const int lowest = std::max(first, b - kLookBack * kBlock);
  int from = b - kBlock;
  for (; from >= lowest; from -= kBlock) {
    if (tallyof(from).started.now() == from + kBlock) break;
  }
  if (from < lowest) {
    from = first;
    state = firststate;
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

// Links the block of line b and publishes how many draws it takes; then
// finds the random state at the block's start, publishes that too, and
// colours and encodes the block's lines. False once the threads are being
// stopped.
bool Pipeline::makeblock(int b, LineWork& work) {
  const Geometry& g = p.g;
  const SynthesisKernels& k = p.synthesis;
  const int e = blockend(b);
  int draws[kBlock];
  uint64_t total = 0;
  for (int y = b; y < e; ++y) {
    Slot& slot = slotof(y);
    linkline(g, k, depthof(slot), slot.same, y, work.runs);
    draws[y - b] = freepixels(g, k, slot.same);
    total += static_cast<uint64_t>(draws[y - b]);
  }
  Tally& tally = tallyof(b);
  tally.draws = total;
  tally.linked.set(e);
  uint32_t state = 0;
  if (!startstate(b, state)) return false;
  tally.start = state;
  tally.started.set(e);
  uint32_t before[kBlock];
  for (int y = b; y < e; ++y) {
    before[y - b] = state;
    state = skipdraws(state, static_cast<uint64_t>(draws[y - b]));
  }
  if (e == p.height) finalstate = state;
  for (int y = b; y < e; ++y) {
    Slot& slot = slotof(y);
    uint8_t* colour = depthof(slot);
    colourline(g, k, slot.same, draws[y - b], colour, before[y - b], work);
    slot.packedsize = p.codec.packline(colour, g.linewidth, slot.packed);
    // The colours and the encoder's sentinel leave the line; the margin
    // after it must read as far plane again when the slot is next decoded into.
    std::memset(colour + g.width, 0, static_cast<size_t>(g.linewidth + 1 - g.width));
  }
  blockof(b).coloured.set(e);
  return true;
}

// A helper: takes the blocks as they are decoded, and makes each.
void Pipeline::helplines(int helper) {
  os::helperthread();  // the caller's interrupts must break off the main thread's reads
  try {
    // The pages of this helper's work space, and for the helper that
    // readies the destination, those of the ring in use: the main thread
    // and the helpers would otherwise fault them in one at a time as the
    // first round of lines goes through, and the output wait for them. Then
    // that helper reserves the destination's room.
    LineWork& work = memory->work[helper];
    os::prefault(&work, sizeof work);
    if (helper == readier()) {
      os::prefault(memory->slots, sizeof(Slot) * static_cast<size_t>(ring));
      if (first == 0) reserveroom(p.out.sink, p.height, p.g.linewidth, Pipeline::stopping, this);
    }
    for (;;) {
      const int b = nextdecoded();
      if (b < 0 || !makeblock(b, work)) return;
      if (makerswrite) appenddone();
    }
  } catch (...) {
    fail(std::current_exception());  // a sink's reserve() or write that threw
  }
}

// ---------------------------------------------------------------- starting and stopping

// Starts one more helper if more are wanted. Helpers take whichever block
// comes next, so the run goes on with those started if one cannot be.
void Pipeline::startone() {
  if (started_ >= wantednow_) return;
  try {
    helpers_[started_] = std::thread(&Pipeline::helplines, this, started_);
    ++started_;
  } catch (const std::system_error&) {
    wantednow_ = started_;
  }
}

// Starts the output thread; false if it cannot be started.
bool Pipeline::startwriter() {
  try {
    writer_ = std::thread(&Pipeline::outputlines, this);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Starts the reader and has the decoder take its blocks; without it the
// decoder reads the source itself.
void Pipeline::startreader() {
  ahead = std::make_unique<Ahead>();
  try {
    reader_ = std::thread(readahead, std::ref(*ahead), std::ref(*p.source));
  } catch (const std::system_error&) {
    ahead.reset();
    return;
  }
  aheadblocks_ = std::make_unique<AheadBlocks>(*ahead, watchfirst);
  saved_ = p.in.blocks;
  p.in.blocks = aheadblocks_.get();
}

// Wakes every thread, wherever it waits.
void Pipeline::halt() {
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.stop = true;
  }
  queue.ready.notify_all();
  for (BlockFlag& block : blocks) block.coloured.set(kStop);
  for (Tally& tally : tallies) {
    for (Flag* flag : {&tally.linked, &tally.started}) flag->set(kStop);
  }
  written.set(kStop);
  if (ahead) {
    ahead->taken.set(kStop);
    ahead->filled.set(kStop);
  }
}

void Pipeline::stopthreads() {
  halt();
  for (int i = 0; i < started_; ++i) helpers_[i].join();
  started_ = wantednow_ = 0;
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  if (saved_ != nullptr) p.in.blocks = saved_;
  saved_ = nullptr;
}

// ---------------------------------------------------------------- the main thread

namespace {

void decodeinto(const Stereogram& p, uint8_t* depth) {
  getline(p.in, p.codec, depth, p.g.linewidth);
  if (p.g.linewidth > p.g.width) depth[p.g.width] = 0;  // the padding pixel: far plane
}

}  // namespace

// Decodes line y into its slot; at a block's last line, hands the block to
// the helpers (one wake-up a block) and starts one more helper if more are
// wanted and those started fall behind: the first blocks need not wait for
// all of them to start.
void Pipeline::decodeslot(int y) {
  decodeinto(p, depthof(slotof(y)));
  if (y + 1 < blockend(y)) return;
  int waiting = 0;  // blocks decoded that no helper has taken yet
  int awake = 0;    // helpers that will look for a block without a wake-up
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.decoded = y / kBlock + 1;
    waiting = queue.decoded - queue.taken;
    awake = started_ - queue.asleep;
  }
  if (y + 1 == p.height) {
    queue.ready.notify_all();  // every block is taken once this one is: the helpers may end
  } else if (waiting > awake) {
    queue.ready.notify_one();
  }
  // Another helper once those started have blocks waiting: starting one
  // takes about as long as decoding a few blocks, which they would wait for.
  if (waiting >= kBacklog) startone();
}

// The main thread writing the destination itself: it decodes up to a ring
// of lines ahead (line y - 1 has left its slot), which always takes in the
// whole block of line y, then appends line y. Where it takes blocks too,
// it makes those waiting for a helper while line y's block is not done,
// rather than sleep until it is.
void Pipeline::decodeandwrite() {
  int next = first;
  LineWork* work = mainworks ? &memory->work[wanted] : nullptr;
  for (int y = first; y < p.height; ++y) {
    checkstop(p);
    for (; next < p.height && next < y + ring; ++next) decodeslot(next);
    while (work != nullptr && blockof(y).coloured.now() < blockend(y)) {
      const int b = decodedwaiting();
      if (b < 0) break;
      if (!makeblock(b, *work)) return;
    }
    if (!output(y)) break;
  }
}

// The main thread where the threads that make blocks write them: it
// decodes each line once its slot is free (the line a ring before it
// written), and while it is not, makes the blocks waiting for a helper or
// else waits; last, it makes what waits and waits for the last lines.
void Pipeline::decodeandmake() {
  LineWork& work = memory->work[wanted];
  auto makewaiting = [&] {
    const int b = decodedwaiting();
    if (b < 0) return false;
    if (!makeblock(b, work)) return false;
    appenddone();
    return true;
  };
  for (int y = first; y < p.height; ++y) {
    checkstop(p);
    while (written.now() < y + 1 - ring) {
      if (!makewaiting() && !waitfor(written, y + 1 - ring)) return;
    }
    decodeslot(y);
  }
  while (makewaiting()) {
  }
  waitfor(written, p.height);
}

// The main thread with the output thread: it decodes each line once the
// output thread has let its slot go.
void Pipeline::decodeonly() {
  for (int y = first; y < p.height; ++y) {
    checkstop(p);
    if (!waitwatching(written, y + 1 - ring)) break;
    decodeslot(y);
  }
  // Once every line is decoded the reader may end, as nothing more is
  // read, while the last lines are written.
  if (ahead) ahead->taken.set(kStop);
  // The last lines block by block, so that the main thread watches for each
  // rather than sleeping and waking late after the last.
  for (int y = std::max(first, p.height - ring) / kBlock * kBlock; y < p.height; y += kBlock) {
    if (!waitwatching(written, blockend(y))) break;
  }
}

bool Pipeline::run() {
  // Helpers now, enough for the output's pace; the others as the first
  // blocks are decoded.
  startone();
  if (started_ == 0) return false;
  // The reader first, as the first line waits for its first read.
  const bool outputthread = ownthreads && p.out.sink.steady();
  if (outputthread && p.source != nullptr && p.source->steady()) startreader();
  try {
    if (first == 0 && readier() >= wantednow_) reserveroom(p.out.sink, p.height, p.g.linewidth, Pipeline::stopping, this);
    if (outputthread && startwriter()) {
      for (int i = 1; i < kFirstHelpers; ++i) startone();
      decodeonly();
    } else if (makerswrite) {
      decodeandmake();
    } else {
      decodeandwrite();
    }
  } catch (...) {
    // What another thread failed with first stopped this one (the reader's
    // blocks then end as a failure to read): that is what ended the run.
    stopthreads();
    if (thrown) std::rethrow_exception(thrown);
    if (failure) throw *failure;
    throw;
  }
  stopthreads();
  if (thrown) std::rethrow_exception(thrown);
  if (failure) throw *failure;
  p.randstate = finalstate;
  return true;
}

}  // namespace depthos
