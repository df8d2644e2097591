// console.cpp - the console: whether it is a terminal, and the one key of
// the overwrite question, read without echo and without Enter, with the
// terminal put back afterwards, when the run is stopped (Ctrl-Z) and when
// it ends.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix.h"

namespace depthos::os {

volatile sig_atomic_t rawterminal = 0;
struct termios savedterminal;

namespace {

struct termios rawmode;                   // the terminal in single-key mode
volatile sig_atomic_t waitingforkey = 0;  // readkey has the terminal, or wants it back

// Whether this process's group has the terminal: a program in the
// background that sets the terminal's mode is stopped by it (SIGTTOU).
bool inforeground() {
  const pid_t group = tcgetpgrp(STDIN_FILENO);
  return group < 0 || group == getpgrp();  // (a terminal that is gone stops no one)
}

// Ctrl-Z at the question: the terminal is put back while the program is
// stopped, and taken into single-key mode again once it goes on in the
// foreground. Continued in the background it touches the terminal not at
// all, which would stop it again: with an interrupt to end the run (a
// shell's kill %1 sends SIGCONT after SIGTERM or SIGHUP) it goes on to end
// as an interrupt ends it; without one (bg) it stops itself again until it
// is in the foreground.
extern "C" DEPTHOS_HANDLER void onstop(int) {
  const int saved = errno;
  if (rawterminal != 0) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedterminal);
    rawterminal = 0;
  }
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  struct sigaction ours;
  sigaction(SIGTSTP, &standard, &ours);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  do {
    kill(getpid(), SIGTSTP);  // stops here until SIGCONT
  } while (interrupt == 0 && !inforeground());
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
  if (waitingforkey != 0 && interrupt == 0) {
    tcsetattr(STDIN_FILENO, TCSANOW, &rawmode);
    rawterminal = 1;
  }
  errno = saved;
}

}  // namespace

bool consoleisterminal() { return isatty(STDOUT_FILENO) == 1; }

int readkey() {
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedterminal) == 0) {
    rawmode = savedterminal;
    rawmode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    rawmode.c_cc[VMIN] = 1;
    rawmode.c_cc[VTIME] = 0;
    waitingforkey = 1;
    rawterminal = 1;
    catchsignal(SIGTSTP, onstop);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &rawmode);
  }
  unsigned char key = 0;
  ssize_t got = -1;
  do {
    if (waitsat(STDIN_FILENO) && !waitready(STDIN_FILENO, POLLIN)) break;
    got = read(STDIN_FILENO, &key, 1);
  } while (got < 0 && (errno == EINTR || errno == EAGAIN) && interrupt == 0);
  restoreconsole();
  return got == 1 && interrupt == 0 ? key : -1;
}

void restoreconsole() {
  if (waitingforkey == 0) return;
  waitingforkey = 0;
  // (Stopped and continued in the background, it was put back already.)
  if (rawterminal != 0) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedterminal);
  rawterminal = 0;
  if (!ignoredatstart(SIGTSTP)) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGTSTP, &standard, nullptr);
  }
}

}  // namespace depthos::os
