// readahead.cpp - the reader thread and the decoder's side of its blocks.
#include "stereo/readahead.h"

#include "platform/platform.h"

namespace depthos {

void readahead(Ahead& ahead, Source& source) {
  os::helperthread();
  for (int k = 0;; ++k) {
    // Block k reuses the slot of block k - 64, so block 64 waits until `taken` reaches 1.
    if (!waitfor(ahead.taken, k + 1 - kAhead)) return;
    long n = -1;
    try {
      n = source.read(ahead.data[k % kAhead], kBlockSize);
    } catch (...) {
      ahead.thrown = std::current_exception();
    }
    ahead.length[k % kAhead] = n;
    // Set last, as the decoder reads the length and `thrown` only after waiting for this count.
    ahead.filled.set(k + 1);
    if (n <= 0) return;
  }
}

long AheadBlocks::next(const uint8_t*& block) {
  const int k = next_;
  if (!waitwatching(ahead_.filled, k + 1, watch_)) return -1;
  block = ahead_.data[k % kAhead];
  next_ = k + 1;
  // Asking for block k ends the use of block k - 1: at k = 32, blocks 0 to 31 go back.
  if (k % kHandBack == 0 && k > 0) ahead_.taken.set(k);
  const long n = ahead_.length[k % kAhead];
  if (n < 0 && ahead_.thrown) std::rethrow_exception(ahead_.thrown);
  return n;
}

}  // namespace depthos
