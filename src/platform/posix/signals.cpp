// signals.cpp - signals: every signal whose default action ends the process
// ends a run as an interrupt does (one message, status 1, nothing left),
// unless the caller had it ignored; SIGPIPE and SIGXFSZ are ignored so that
// the failed write is reported instead. A real fault (a crash) cleans up
// what it can and exits. Also the start of the process and of each run.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix.h"

namespace depthos::os {

volatile sig_atomic_t interrupt = 0;
int wakepipe[2] = {-1, -1};

namespace {

// The signals that end a run: those whose default action ends the process,
// besides SIGKILL (which cannot be caught), SIGPIPE and SIGXFSZ (ignored, so
// that the write fails instead), and the faults below.
constexpr int kInterrupts[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// Signals the processor raises for a fault. Sent by another process they
// are interrupts like the others; raised by the program itself they mean it
// has crashed, and the handler cleans up and exits at once.
constexpr int kFaults[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

void raiseflag() {
  interrupt = 1;
  const char byte = 1;
  if (wakepipe[1] >= 0 && write(wakepipe[1], &byte, 1) < 0) { /* the flag is raised anyway */ }
}

extern "C" DEPTHOS_HANDLER void oninterrupt(int) {
  const int saved = errno;
  raiseflag();
  errno = saved;
}

// The program has crashed: remove the temporary file, put the terminal back,
// say so and exit, using only calls that are safe in a signal handler.
[[noreturn]] void crashed() {
  removeregistered();
  if (rawterminal != 0) tcsetattr(STDIN_FILENO, TCSANOW, &savedterminal);
  static const char message[] = "\nDEPTHOS failed : internal error, destination not written.\n";
  if (write(STDOUT_FILENO, message, sizeof message - 1) < 0) { /* nothing more to do */ }
  _exit(1);
}

extern "C" DEPTHOS_HANDLER void onfault(int, siginfo_t* info, void*) {
  const int saved = errno;
  // Sent with kill() or sigqueue() by another process: an interrupt.
  if (info != nullptr && info->si_code <= 0 && info->si_pid != getpid()) {
    raiseflag();
    errno = saved;
    return;
  }
  crashed();
}

void ignoresignal(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

}  // namespace

bool ignoredatstart(int sig) {
  struct sigaction now;
  return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

void catchsignal(int sig, void (*handler)(int)) {
  if (ignoredatstart(sig)) return;  // nohup, a background job's SIGINT: stays ignored
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);  // no SA_RESTART: a waiting call returns EINTR
}

// Every signal of the set that ends a run (interrupts and real-time ones).
void interruptset(sigset_t& set) {
  sigemptyset(&set);
  for (const int sig : kInterrupts) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
}

void arguments(int&, char**&) {}  // already as the caller gave them

void startup() {
  // A standard descriptor left closed by the caller must not be handed out
  // to a file of ours: the key would be read from the source, the messages
  // written into the destination.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
  if (pipe(wakepipe) == 0) {
    for (const int end : wakepipe) fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    for (const int end : wakepipe) fcntl(end, F_SETFD, FD_CLOEXEC);
  }
  for (const int sig : kInterrupts) catchsignal(sig, oninterrupt);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) catchsignal(sig, oninterrupt);
  for (const int sig : kFaults) {
    if (ignoredatstart(sig)) continue;
    struct sigaction action {};
    action.sa_sigaction = onfault;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;  // a second fault ends it plainly
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
  ignoresignal(SIGPIPE);  // a console or destination whose reader went away
  ignoresignal(SIGXFSZ);  // a file-size limit: the write fails with EFBIG
  smallerstacks();
}

void startrun() {
  interrupt = 0;
  // Empty the wake-up pipe of an earlier run's interrupts.
  char drain[64];
  while (wakepipe[0] >= 0 && read(wakepipe[0], drain, sizeof drain) > 0) {
  }
}

bool interrupted() { return interrupt != 0; }

}  // namespace depthos::os
