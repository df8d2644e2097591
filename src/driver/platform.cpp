// platform.cpp - the operating system's file and terminal calls (POSIX).
//
// Everything the converter asks of the system goes through here, so that a
// port needs only this file: opening and reading the source, writing the
// destination safely, reading one key from the terminal, and cleaning up on
// an interrupt.
//
// The destination is complete or absent. A regular (or new) destination is
// written to a temporary file in its own folder and renamed over it only once
// every byte is written and the file closed (and synced to the disk first
// when it replaces one); a destination that is a symbolic link is followed to
// its target first. A device or pipe is written directly.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "depthos.h"

namespace depthos::os {

namespace {

constexpr int kMaxLinkHops = 40;      // symbolic links followed before giving up
constexpr int kTempAttempts = 100;    // fresh temporary names tried
constexpr mode_t kNewFileMode = 0666;  // a new file's mode, before the umask
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

std::string finalname;  // where the finished destination goes
std::string tempname;   // the temporary file, while one exists
int tempfd = -1;
bool replacing = false;  // the temporary file will take the place of an existing one

bool rawterminal = false;
struct termios savedterminal;

void restoreterminal() {
  if (rawterminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedterminal);
  rawterminal = false;
}

// An interrupt only raises a flag. The calls it breaks off (a read, a
// write, the wait for a key) and the loop over the lines look at the flag
// and end the run as any failure ends it: the temporary file removed, the
// terminal put back, one message, exit status 1.
//
// Calls that can wait without end (on a pipe, a terminal) first wait in
// poll() for their file or for a byte on wakepipe, which the handler writes:
// an interrupt that comes just before the call then still ends the wait.
volatile sig_atomic_t interrupt = 0;
int wakepipe[2] = {-1, -1};
extern "C" void oninterrupt(int) {
  const int saved = errno;
  interrupt = 1;
  const char byte = 1;
  if (wakepipe[1] >= 0 && write(wakepipe[1], &byte, 1) < 0) { /* the flag is raised anyway */ }
  errno = saved;
}

// Whether calls on fd can wait without end: pipes, sockets and devices can,
// files cannot. Known for the few files a run uses.
struct Kind {
  int fd;
  bool waits;
};
constexpr int kKnownFiles = 4;
Kind known[kKnownFiles];
int knowncount = 0;

bool canwait(int fd) {
  for (int i = 0; i < knowncount; ++i) {
    if (known[i].fd == fd) return known[i].waits;
  }
  struct stat st;
  const bool waits = fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
  if (knowncount < kKnownFiles) known[knowncount++] = {fd, waits};
  return waits;
}

void forget(int fd) {
  for (int i = 0; i < knowncount; ++i) {
    if (known[i].fd == fd) known[i] = known[--knowncount];
  }
}

// Waits until fd is ready for `events`; throws once an interrupt comes.
void waitready(int fd, short events) {
  if (!canwait(fd)) return;
  for (;;) {
    checkinterrupt();
    struct pollfd watch[2] = {{fd, events, 0}, {wakepipe[0], POLLIN, 0}};
    const int n = poll(watch, wakepipe[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    checkinterrupt();
    return;  // ready, or poll failed: the call itself will tell
  }
}

std::string dirof(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links from name to the file they end at (which need not
// exist yet). Returns false for a loop of links.
bool followlinks(std::string& path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return false;
    target.resize(static_cast<size_t>(n));
    path = (target.empty() || target[0] == '/') ? target : dirof(path) + "/" + target;
  }
  return false;
}

std::string reason() { return std::strerror(errno); }

// Creates the temporary file beside target, with the mode a new file gets,
// or that of the file it will replace.
int createtemp(const std::string& target, const struct stat* replaced, std::string& why) {
  const std::string folder = dirof(target);
  const std::string base = target.substr(target.rfind('/') + 1);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string candidate = folder + "/." + base + "." + std::to_string(getpid()) + "." +
                            std::to_string(attempt) + ".tmp";
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, kNewFileMode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0 && errno == EINTR) checkinterrupt();
    if (fd < 0) {
      why = reason();
      return -1;
    }
    if (replaced != nullptr) {
      // A replaced file keeps its mode and, where allowed, its owner.
      if (fchown(fd, replaced->st_uid, replaced->st_gid) != 0) { /* not ours to give */ }
      fchmod(fd, replaced->st_mode & 07777);
    }
    tempname = std::move(candidate);
    finalname = target;
    tempfd = fd;
    replacing = replaced != nullptr;
    return fd;
  }
  why = "no free temporary name";
  return -1;
}


}  // namespace

bool isterminal(int fd) { return isatty(fd) == 1; }

int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

bool exists(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

int opendest(const std::string& name, std::string& why) {
  std::string target = name;
  if (!followlinks(target)) {
    why = "too many symbolic links";
    return -1;
  }
  struct stat st;
  const bool present = stat(target.c_str(), &st) == 0;
  if (present && !S_ISREG(st.st_mode)) {
    // A device or a pipe is written straight into; it cannot be replaced.
    const int fd = open(target.c_str(), O_WRONLY);  // a pipe waits for its reader
    if (fd < 0 && errno == EINTR) checkinterrupt();
    if (fd < 0) why = reason();
    return fd;
  }
  return createtemp(target, present ? &st : nullptr, why);
}

bool commit(int fd) {
  forget(fd);
  if (fd != tempfd) return close(fd) == 0;  // a device or pipe, written directly
  tempfd = -1;
  // Before an existing file is replaced, the new one is made durable, so
  // that even a crash of the system cannot leave neither. A new file has no
  // predecessor to lose and skips the (slow) sync.
  const bool synced = !replacing || fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (!synced || !closed || rename(tempname.c_str(), finalname.c_str()) != 0) return false;
  tempname.clear();
  return true;
}

void discard(int fd) {
  if (fd >= 0) {
    forget(fd);
    close(fd);
  }
  tempfd = -1;
  if (!tempname.empty()) {
    unlink(tempname.c_str());
    tempname.clear();
  }
}

long readsome(int fd, uint8_t* buf, int n) {
  for (;;) {
    waitready(fd, POLLIN);
    const ssize_t got = read(fd, buf, static_cast<size_t>(n));
    if (got < 0 && errno == EINTR) {
      checkinterrupt();
      continue;
    }
    return static_cast<long>(got);
  }
}

bool writeall(int fd, const uint8_t* buf, int n) {
  while (n > 0) {
    waitready(fd, POLLOUT);
    const ssize_t put = write(fd, buf, static_cast<size_t>(n));
    if (put < 0 && errno == EINTR) {
      checkinterrupt();
      continue;
    }
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<int>(put);
  }
  return true;
}

void closefd(int fd) {
  if (fd < 0) return;
  forget(fd);
  close(fd);
}

int readkey() {
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedterminal) == 0) {
    struct termios raw = savedterminal;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    rawterminal = true;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  }
  unsigned char key = 0;
  ssize_t got = -1;
  try {
    do {
      waitready(STDIN_FILENO, POLLIN);
      got = read(STDIN_FILENO, &key, 1);
    } while (got < 0 && errno == EINTR);
  } catch (const Failure&) {
    restoreterminal();
    throw;
  }
  restoreterminal();
  return got == 1 ? key : -1;
}

void checkinterrupt() {
  if (interrupt != 0) throw Failure("\nInterrupted, destination not written.\n");
}

int openread(const std::string& name) {
  int fd;
  do {
    fd = open(name.c_str(), O_RDONLY);
  } while (fd < 0 && errno == EINTR && interrupt == 0);
  checkinterrupt();  // opening a pipe waits for its writer
  return fd;
}

void quietthread() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (const int sig : kInterrupts) sigaddset(&interrupts, sig);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
}

void onsignals() {
  interrupt = 0;
  knowncount = 0;
  if (wakepipe[0] < 0 && pipe(wakepipe) == 0) {
    for (const int end : wakepipe) fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    for (const int end : wakepipe) fcntl(end, F_SETFD, FD_CLOEXEC);
  }
  // Empty it of an earlier run's wake-ups.
  char drain[64];
  while (wakepipe[0] >= 0 && read(wakepipe[0], drain, sizeof drain) > 0) {
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = oninterrupt;
  sigemptyset(&action.sa_mask);
  for (const int sig : kInterrupts) sigaction(sig, &action, nullptr);
}

}  // namespace depthos::os
