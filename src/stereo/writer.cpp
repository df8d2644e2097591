// writer.cpp - the destination's side of a conversion on helper threads:
// the output stage, which reports each line and appends it in order, and the
// room reserved in the destination ahead of its writes.
#include <algorithm>

#include "platform/platform.h"
#include "stereo/pipeline.h"

namespace depthos {

// Reports the progress of line y and appends it, once its block is
// encoded; false once the threads are being stopped.
bool Pipeline::output(int y) {
  const int e = blockend(y);
  if (!waitfor(blockof(y).coloured, e)) return false;
  progress(p, y);
  Slot& slot = slotof(y);
  p.out.putbytes(slot.packed, slot.packedsize);
  if (y + 1 == e) written.set(e);
  return true;
}

// Appends the blocks done from the next one to write on, in order, unless
// another thread is appending them: that thread, once it has no more, looks
// again if a block was done meanwhile, so that none is left unwritten.
void Pipeline::appenddone() {
  {
    std::lock_guard<std::mutex> hold(appending);
    if (appendbusy) {
      appendagain = true;
      return;
    }
    appendbusy = true;
  }
  for (;;) {
    for (int y = written.now(); y >= 0 && y < p.height && blockof(y).coloured.now() >= blockend(y);) {
      const int e = blockend(y);
      for (; y < e; ++y) {
        progress(p, y);
        p.out.putbytes(slotof(y).packed, slotof(y).packedsize);
      }
      written.set(e);
    }
    std::lock_guard<std::mutex> hold(appending);
    if (!appendagain) {
      appendbusy = false;
      return;
    }
    appendagain = false;
  }
}

// The output thread, for a sink whose writes always come back. A failure
// stops the other threads and is given by the main thread.
void Pipeline::outputlines() {
  os::helperthread();
  try {
    for (int y = first; y < p.height; ++y) {
      if (!output(y)) return;
    }
  } catch (const Stop& stop) {
    fail(stop);
  } catch (...) {
    fail(std::current_exception());
  }
}

namespace {

// The destination's first pages, reserved and read into memory ahead of the
// writes (Sink::reserve): by the second helper, idle while the first takes
// the first blocks, or by the main thread before the first line when there
// is no second helper. Each block is then written into a page that is there,
// without the file system's allocation, which costs more than reading the
// page in (README, Performance). A stereogram takes 1.13 to 1.25 bytes a
// pixel on the usual maps at that size; room for a little less than the
// least of those is reserved, so that the file rarely has to be cut back at
// the end.
constexpr long long kLikelyBytes = 9;  // per kLikelyPixels pixels
constexpr long long kLikelyPixels = 8;
// Below kRoomFrom the cut, should it come, could cost more than the room
// saves; above kRoomMost, a very tall map's pages would sit in memory long
// before they are written. Reserved kRoomStep at a time, so that a stop is
// not held up.
constexpr long long kRoomFrom = 4LL << 20;
constexpr long long kRoomMost = 32LL << 20;
constexpr long long kRoomStep = 4LL << 20;

}  // namespace

void reserveroom(Sink& sink, int height, int linewidth, bool (*stopping)(void*), void* context) {
  const long long likely =
      kHeaderSize + static_cast<long long>(height) * linewidth * kLikelyBytes / kLikelyPixels + kPaletteSize;
  if (likely < kRoomFrom) return;
  const long long end = std::min(likely, kRoomMost);
  for (long long at = 0; at < end; at += kRoomStep) {
    if ((stopping != nullptr && stopping(context)) || !sink.reserve(at, std::min(kRoomStep, end - at))) return;
  }
}

}  // namespace depthos
