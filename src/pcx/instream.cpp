// instream.cpp - the blocks of the source's image data.
#include "pcx/instream.h"

#include <algorithm>

namespace depthos {

long SourceBlocks::next(const uint8_t*& block) {
  block = readbuf_;
  return source_.read(readbuf_, kSourceRead);
}

long MemoryBlocks::next(const uint8_t*& block) {
  // A size of 2^30 + 5 is given as blocks of 2^30 and 5 bytes, then 0 for the end; the cap lets
  // refill narrow each length to int.
  constexpr size_t kMostAtOnce = size_t{1} << 30;
  const size_t n = std::min(size_, kMostAtOnce);
  block = data_;
  data_ += n;
  size_ -= n;
  return static_cast<long>(n);
}

void InStream::refill() {
  const long n = blocks->next(block);
  if (n < 0) throw Stop{Problem::unreadable, ""};
  // getbyte refills only when it still needs a byte, so running out here is an error.
  if (n == 0) throw Stop{Problem::damaged, ""};
  length = static_cast<int>(n);
  count = 0;
}

}  // namespace depthos
