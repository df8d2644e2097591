// instream.h - the source's image data as a stream of bytes, block by block.
//
// The stream takes its blocks from a Blocks: a Source read kBlockSize bytes
// at a time into a block of the stream's own, a source held in memory given
// whole, or blocks a thread has read ahead (stereo/readahead.h). getbyte
// delivers them a byte at a time; the decoder takes whole packets from the
// block where they lie in it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base.h"

namespace depthos {

class Blocks {
 public:
  virtual ~Blocks() = default;
  // The next block in `block`: its length, 0 at the end, -1 on a failure.
  // The block stays as it is until the next call.
  virtual long next(const uint8_t*& block) = 0;
};

// A Source, read into a block of its own. Sixteen of the file's blocks
// are asked for at once: the system's call costs the single pass more than
// the copy.
constexpr int kSourceRead = 16 * kBlockSize;
class SourceBlocks final : public Blocks {
 public:
  explicit SourceBlocks(Source& source) : source_(source) {}
  long next(const uint8_t*& block) override;

 private:
  Source& source_;
  uint8_t readbuf_[kSourceRead];
};

// Bytes in memory, given as they lie, in blocks that an int can count.
class MemoryBlocks final : public Blocks {
 public:
  MemoryBlocks(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  long next(const uint8_t*& block) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

struct InStream {
  explicit InStream(Blocks& from) : blocks(&from) {}
  Blocks* blocks;
  const uint8_t* block = nullptr;  // the block being read
  int count = 0;   // bytes of it already delivered
  int length = 0;  // bytes in it

  // The next byte; throws Stop when the source fails (unreadable) or ends
  // (damaged: the image data ends too soon).
  uint8_t getbyte() {
    if (count == length) refill();
    return block[count++];
  }
  void refill();
};

}  // namespace depthos
