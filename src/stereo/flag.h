// flag.h - a count that one thread raises and others wait for, the only
// way the threads of a conversion hand work to each other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace depthos {

constexpr int kStop = -1;  // put in every flag to stop the threads

// The waiting is a mutex and a condition variable, not std::atomic::wait:
// some C++ runtimes (GCC 12's for mingw-w64) build that wait without a
// futex and can lose a wake-up. The value is also atomic, so that a wait
// whose value has already come costs no lock. Once a flag is stopped it
// stays so: a thread that was about to raise it when the stop came must
// not take the stop back from those that wait on it.
class Flag {
 public:
  int now() const { return value_.load(std::memory_order_acquire); }
  void set(int v) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (value_.load(std::memory_order_relaxed) == kStop) return;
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

// Waits until `flag` reaches at least `value`; false for kStop.
inline bool waitfor(Flag& flag, int value) {
  flag.waituntil([value](int now) { return now >= value || now == kStop; });
  return flag.now() != kStop;
}

// A pause for a thread that watches memory, which spares the processor's
// other hardware thread and the memory bus.
inline void pausewatching() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#endif
}

}  // namespace depthos

namespace depthos {

// How long a thread that may watch does so before it sleeps. On most maps
// the main thread decodes faster than the destination is written and waits
// for room once a block; waking it then would cost the output thread, which
// sets the pace, several microseconds, and the main thread itself may wake
// late.
constexpr auto kWatchTime = std::chrono::microseconds(500);

// waitfor, watching the flag for a while first when `watch` is set: only
// when every thread of the run has a processor of its own, as the watching
// takes one.
inline bool waitwatching(Flag& flag, int value, bool watch) {
  if (watch) {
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

}  // namespace depthos
