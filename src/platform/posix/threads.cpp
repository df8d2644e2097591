// threads.cpp - the processors a conversion may use, its threads' stacks
// and signals, and its memory mapped ahead of use.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "platform/posix/posix.h"

namespace depthos::os {

// The stack of each thread a conversion starts. Their deepest calls take
// some tens of KiB. With the usual 8 MiB, more stacks than the C library
// keeps for reuse (40 MiB) are unmapped as the threads are joined, which
// flushes the address cache of every processor the process ran on and
// held up the end of a run by a quarter of a millisecond.
//
// Makes kThreadStack the stack of every thread started from now on.
void smallerstacks() {
#if defined(__GLIBC__)
  constexpr size_t kThreadStack = size_t{1} << 20;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
#endif
}

int processors() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
  return static_cast<int>(std::thread::hardware_concurrency());
}

void helperthread() {
  // Interrupts go to the caller's thread, whose reads and waits they must break off.
  sigset_t set;
  interruptset(set);
  sigaddset(&set, SIGTSTP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void prefault(void* memory, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  // A page fault each costs several times as much, on a virtual machine
  // whose memory the host also maps as it is first used.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t first = (start + page - 1) / page * page, end = (start + bytes) / page * page;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)memory;
  (void)bytes;
#endif
}

}  // namespace depthos::os
