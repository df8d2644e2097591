// pipeline.h - the threads of a large conversion and the ring of lines in
// flight between them.
//
//   main thread   reads and decodes the source into a ring of line slots;
//                 with few processors it also makes blocks as the helpers
//                 do: on two, or into a sink whose writes may wait, it
//                 writes the destination too and makes them whenever the
//                 next line to write is not done; otherwise whenever the
//                 ring is full
//   helpers       each take the next decoded block, link it and publish its
//                 count of draws, find the random state at the block's start
//                 from a state published above it and the counts between,
//                 then colour and encode the block's lines (pipeline.cpp)
//   reader        reads the source ahead, block by block, when its reads
//                 always come back (readahead.cpp), so that the main thread
//                 only decodes
//   output        reports the progress and appends each line to the
//                 destination, in order (writer.cpp): a thread of its own
//                 when the sink's writes always come back and there are
//                 processors enough; on three and four, whichever thread
//                 finishes the next block to write, where the sink's writes
//                 always come back; the main thread itself otherwise, whose
//                 writes may wait for a reader and must stay breakable
//
// The conversion may start with the lines a single pass has made: the
// pipeline then takes the lines from a block's start on.
//
// A helper colours its block from the state the blocks above leave, so the
// random draws come exactly as in a single pass: right to left within a line,
// lines top to bottom. It finds that state from the nearest block above whose
// starting state is published, and the counts of the blocks since, which the
// other helpers link at the same time as it does: no helper waits for a
// chain of hand-overs from block to block. Blocks go to whichever helper is
// free, in order, so that a helper slow to wake (its processor asleep) holds
// up no block: the next one woken takes it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "stereo/drawline.h"
#include "stereo/stereogram.h"
#include "zeroed.h"
#include "stereo/flag.h"
#include "stereo/readahead.h"

namespace depthos {

// Each helper takes blocks of kBlock neighbouring lines, so that it waits
// for the random state of the block above once a block, not once a line.
constexpr int kBlock = 4;
// Lines in flight between the stages: four blocks a helper, so that the main
// thread can decode ahead while the helpers work, and the output has lines
// in hand while a thread is slow to wake (on a virtual machine whose
// processor slept, up to a millisecond).
constexpr int kSlotsPerHelper = 4 * kBlock;
constexpr int kSlots = kMaxHelpers * kSlotsPerHelper;

// One line in flight. Storage is shared between stages that follow each
// other: the colours overwrite the depth line once it is linked, and the
// encoded line overwrites the links once they are coloured, which keeps the
// ring small.
struct Slot {
  // Depth indices, with far-plane margins; then the line's colours, from
  // kRayReach on. The margins stay 0 throughout.
  uint8_t pixels[kRayReach + kMaxLine + kRayReach];
  union {
    int16_t same[kMaxWidth];     // the links
    uint8_t packed[kMaxPacked];  // then the line encoded
  };
  int packedsize;
};
static_assert(kRayReach >= 1);  // room for the encoder's sentinel after the colours

// The slots and the helpers' work spaces, in memory the system gives
// zeroed, so that the far-plane margins are there from the start and the
// pages a run does not use cost nothing.
struct Ring {
  Slot slots[kSlots];
  LineWork work[kMaxHelpers];  // each helper's, and the main thread's where it makes blocks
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
// Blocks are taken in order and each thread that makes them (at most
// kMaxHelpers: the helpers, and the main thread where it makes blocks too)
// works on one at a time, so of any kMaxHelpers blocks above a thread's
// own, one at least has its state published: the look back finds one,
// unless it reaches the first block made.
static_assert(kLookBack >= kMaxHelpers);

// Everything the threads of one conversion share.
class Pipeline {
 public:
  // ownthreads: an output thread and a reader where the sink and the
  // source allow them; without, the main thread writes and reads, and
  // between its lines links, colours and encodes blocks itself. The lines
  // from `first` on (a whole number of blocks) are made; those before it,
  // made and written alone, have reserved the destination's room.
  Pipeline(Stereogram& stereogram, int helpers, bool ownthreads, int first);
  ~Pipeline();  // stops and joins every thread
  // Makes every line; throws Stop, or what a sink or source threw.
  bool run();  // false if no helper could be started: nothing was done

 private:
  Stereogram& p;
  const int wanted;      // helpers to start
  const bool ownthreads;  // an output thread and a reader may be started
  const bool mainworks;   // the main thread takes blocks too
  // With the main thread taking blocks beside two helpers or more, and a
  // sink whose writes always come back, the thread that finishes the next
  // block to write writes it (and those after it that are done), with the
  // lines still in its cache; the main thread then only decodes, and makes
  // blocks while the ring is full.
  const bool makerswrite;
  const int first;        // the first line to make
  const int ring;        // slots in use: a whole number of rounds of blocks
  Zeroed<Ring> memory;
  std::unique_ptr<Ahead> ahead;        // the reader's, when there is one
  struct BlockFlag {
    Flag coloured;  // raised to the block's end line once its lines are encoded
  } blocks[kSlots / kBlock];
  Queue queue;
  Tally tallies[kTallies];
  uint32_t firststate = 0;  // the random state before the first line
  uint32_t finalstate = 0;  // the random state after the last line, set by its helper
  Flag written;             // output: lines appended so far; their slots may be reused
  // Where makerswrite: whether a thread is appending blocks, and whether a
  // block was done meanwhile, which that thread then looks for again.
  std::mutex appending;
  bool appendbusy = false;
  bool appendagain = false;
  // Whether the main thread watches for room in the ring, or for the
  // reader's next block, before it sleeps: only when every thread of the run
  // has a processor of its own, as the watching takes a processor.
  bool watchfirst = false;
  // What stopped the output thread or a helper, for the main thread to give.
  std::mutex failurelock;
  std::optional<Stop> failure;
  std::exception_ptr thrown;

  Slot& slotof(int y) { return memory->slots[y % ring]; }
  BlockFlag& blockof(int y) { return blocks[(y % ring) / kBlock]; }
  Tally& tallyof(int y) { return tallies[(y / kBlock) % kTallies]; }
  int blockend(int y) const { return std::min<int>((y / kBlock + 1) * kBlock, p.height); }
  static uint8_t* depthof(Slot& slot) { return slot.pixels + kRayReach; }
  bool stopping();
  static bool stopping(void* pipeline) { return static_cast<Pipeline*>(pipeline)->stopping(); }
  // Keeps the first failure of a thread of the conversion's own.
  void fail(const Stop& stop);
  void fail(std::exception_ptr what);
  // waitfor for the main thread, watching first when watchfirst is set.
  bool waitwatching(Flag& flag, int value);
  int readier() const;

  // ---- the helpers (pipeline.cpp)
  void helplines(int helper);
  bool makeblock(int b, LineWork& work);
  int nextdecoded();
  int decodedwaiting();
  bool startstate(int b, uint32_t& state);

  // ---- the output (writer.cpp)
  bool output(int y);   // reports line y and appends it once its block is encoded
  void appenddone();    // appends the blocks done from the next to write on
  void outputlines();   // the output thread

  // ---- the main thread (pipeline.cpp)
  void startone();
  bool startwriter();
  void startreader();
  void halt();
  void stopthreads();
  void decodeslot(int y);
  void decodeandwrite();
  void decodeandmake();
  void decodeonly();

  std::thread helpers_[kMaxHelpers];
  int started_ = 0;
  int wantednow_;
  std::thread writer_;
  std::thread reader_;
  std::unique_ptr<AheadBlocks> aheadblocks_;
  Blocks* saved_ = nullptr;  // the stream's blocks before the reader's
};

// Reserves room in the sink ahead of its writes, where the destination is
// likely to take enough for that to pay (writer.cpp), unless `stopping`.
void reserveroom(Sink& sink, int height, int linewidth, bool (*stopping)(void*), void* context);

}  // namespace depthos
