// platform_posix.cpp - the operating system's file, terminal and signal calls
// (POSIX, with Linux's O_TMPFILE where the file system has it).
//
// Everything the converter asks of the system goes through here and through
// its Windows twin, behind the os:: interface of depthos.h.
//
// The destination is complete or absent, and an existing one stays as it was
// until the new one replaces it whole:
//   - A regular (or new) destination is written to a temporary file in its own
//     folder, reached through a descriptor of that folder. On Linux the file
//     has no name at all while it is written (O_TMPFILE), so not even SIGKILL
//     or a power cut can leave one behind; elsewhere it is a short hidden name
//     beside the destination. Once every byte is written, the file is given
//     the destination's name in one rename.
//     Room for the image may be reserved in it ahead of the writes, and its
//     pages read into memory, so that each write finds its page there
//     (makeroom); the file is cut back to what was written before it is
//     given the name.
//   - A destination that the caller may write but whose folder takes no new
//     file (a read-only folder; a sticky folder holding someone else's file)
//     is made in an unnamed temporary file in TMPDIR and copied into the
//     destination at the end: the one case that writes in place.
//   - A device or a pipe is written straight into.
// The temporary file is created with no more access than the owner's (0600)
// and given the destination's mode only when it is complete.
//
// Signals: every signal whose default action ends the process ends a run as
// an interrupt does (one message, status 1, nothing left), unless the caller
// had it ignored; SIGPIPE and SIGXFSZ are ignored so that the failed write is
// reported instead. A real fault (a crash) cleans up what it can and exits.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "depthos.h"

namespace depthos::os {

bool namedtemponly = false;

namespace {

constexpr int kMaxLinkHops = 40;        // symbolic links followed before giving up
constexpr int kTempAttempts = 100;      // fresh temporary names tried
constexpr mode_t kPrivateMode = 0600;   // a temporary file's mode while it is written
constexpr mode_t kNewFileMode = 0666;   // a new destination's mode, before the umask
constexpr size_t kTempNameSize = 64;    // ".dpt<pid>-<n>" and its terminator
constexpr int kCopyBlock = 1 << 16;     // bytes copied at a time when writing in place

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

// ---------------------------------------------------------------- the destination

enum class Way { none, direct, rename, inplace };

struct Destination {
  Way way = Way::none;
  int fd = -1;       // where the image is written: a temporary file, or the device
  int folder = -1;   // the destination's folder (Way::rename)
  int target = -1;   // the existing destination, open for writing (Way::inplace)
  std::string base;  // the destination's name in its folder
  bool replacing = false;  // an existing file is to be replaced
  bool unnamed = false;    // the temporary file has no name (O_TMPFILE)
  bool reserved = false;   // room was reserved past what may be written (makeroom)
  struct stat old {};      // the file replaced
  mode_t mode = 0;         // the mode the destination gets
};
Destination dest;

// The temporary file's name in dest.folder while it has one. A fixed array,
// so that the fault handler may read it.
char tempname[kTempNameSize];
volatile sig_atomic_t tempnamed = 0;

mode_t umaskvalue = 022;

// ---------------------------------------------------------------- terminal and interrupts

volatile sig_atomic_t rawterminal = 0;
struct termios savedterminal;
struct termios rawmode;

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

void raiseflag() {
  interrupt = 1;
  const char byte = 1;
  if (wakepipe[1] >= 0 && write(wakepipe[1], &byte, 1) < 0) { /* the flag is raised anyway */ }
}

extern "C" void oninterrupt(int) {
  const int saved = errno;
  raiseflag();
  errno = saved;
}

// The program has crashed: remove the temporary file, put the terminal back,
// say so and exit, using only calls that are safe in a signal handler.
[[noreturn]] void crashed() {
  if (tempnamed != 0 && dest.folder >= 0) unlinkat(dest.folder, tempname, 0);
  if (rawterminal != 0) tcsetattr(STDIN_FILENO, TCSANOW, &savedterminal);
  static const char message[] = "\nDEPTHOS failed : internal error, destination not written.\n";
  if (write(STDOUT_FILENO, message, sizeof message - 1) < 0) { /* nothing more to do */ }
  _exit(1);
}

extern "C" void onfault(int, siginfo_t* info, void*) {
  const int saved = errno;
  // Sent with kill() or sigqueue() by another process: an interrupt.
  if (info != nullptr && info->si_code <= 0 && info->si_pid != getpid()) {
    raiseflag();
    errno = saved;
    return;
  }
  crashed();
}

// Ctrl-Z at the question: the terminal is put back while the program is
// stopped, and taken into single-key mode again once it goes on.
extern "C" void onstop(int) {
  const int saved = errno;
  if (rawterminal != 0) tcsetattr(STDIN_FILENO, TCSANOW, &savedterminal);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  struct sigaction ours;
  sigaction(SIGTSTP, &standard, &ours);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  kill(getpid(), SIGTSTP);  // stops here until SIGCONT
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
  if (rawterminal != 0) tcsetattr(STDIN_FILENO, TCSANOW, &rawmode);
  errno = saved;
}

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

void ignoresignal(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// Every signal of the set that ends a run (interrupts and real-time ones).
void interruptset(sigset_t& set) {
  sigemptyset(&set);
  for (const int sig : kInterrupts) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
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

void closequietly(int& fd) {
  if (fd >= 0) {
    forget(fd);
    close(fd);
  }
  fd = -1;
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

std::string reason(int error) { return std::strerror(error); }

// ---------------------------------------------------------------- names and links

std::string dirof(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseof(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The kernel's rule for links in sticky, world-writable folders (Linux's
// fs.protected_symlinks), applied by hand to the one link the kernel cannot
// check for us: a dangling one, which the destination will be created at.
bool mayfollow(const std::string& link, const struct stat& st) {
  const int setting = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
  char on = '1';  // where it cannot be read, the rule holds
  if (setting >= 0) {
    if (read(setting, &on, 1) != 1) on = '1';
    close(setting);
  }
  if (on == '0') return true;
  struct stat folder;
  if (stat(dirof(link).c_str(), &folder) != 0) return false;
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || st.st_uid == geteuid() || st.st_uid == folder.st_uid;
}

// Follows symbolic links from path to the name they end at, which need not
// exist. Returns 0, or the error: a loop of links, or a link not to follow.
int followlinks(std::string& path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    if (!mayfollow(path, st)) return EACCES;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    target.resize(static_cast<size_t>(n));
    path = (target.empty() || target[0] == '/') ? target : dirof(path) + "/" + target;
  }
  return ELOOP;
}

bool samefile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "/proc/self/fd/N": the name through which an unnamed file is linked.
std::string procname(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// ---------------------------------------------------------------- temporary files

// An unnamed file in `folder` (a descriptor), or -1 with errno set. A file
// system without O_TMPFILE answers EOPNOTSUPP (or EISDIR, EINVAL on older
// kernels); the file is only useful if it can later be given a name.
int unnamedfile(int folder, int mode) {
#ifdef O_TMPFILE
  if (namedtemponly) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = openat(folder, ".", O_TMPFILE | mode | O_CLOEXEC, kPrivateMode);
  if (fd >= 0 && access(procname(fd).c_str(), F_OK) != 0) {
    close(fd);  // no /proc to link it through
    errno = EOPNOTSUPP;
    return -1;
  }
  return fd;
#else
  (void)folder;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

bool nounnamed(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// A fresh hidden name in `folder`; its file is opened and the name kept in
// tempname. Returns the descriptor, or -1 with errno set.
int namedfile(int folder, int mode) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::snprintf(tempname, sizeof tempname, ".dpt%ld-%d", static_cast<long>(getpid()), attempt);
    const int fd = openat(folder, tempname, mode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
    if (fd >= 0) {
      tempnamed = 1;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// The temporary file for Way::rename, in the destination's folder. Open for
// reading too, so that makeroom can read its reserved pages in.
int folderfile(int folder) {
  const int fd = unnamedfile(folder, O_RDWR);
  if (fd >= 0) {
    dest.unnamed = true;
    return fd;
  }
  if (!nounnamed(errno)) return -1;
  return namedfile(folder, O_RDWR);
}

// The temporary file for Way::inplace: unnamed, in TMPDIR (or /tmp).
int scratchfile() {
  const char* dir = std::getenv("TMPDIR");
  const std::string where = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  const int folder = open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  int fd = unnamedfile(folder, O_RDWR);
  if (fd < 0 && nounnamed(errno)) {
    fd = namedfile(folder, O_RDWR);
    if (fd >= 0) unlinkat(folder, tempname, 0);  // open is enough: it needs no name
    tempnamed = 0;
  }
  const int error = errno;
  close(folder);
  errno = error;
  return fd;
}

// ---------------------------------------------------------------- opening the destination

// Whether a file of ours in this folder can take the place of `old`: not in a
// sticky folder, where only the file's owner, the folder's owner or root may
// remove or replace it.
bool mayreplace(int folder, const struct stat& old) {
  struct stat st;
  if (fstat(folder, &st) != 0) return false;
  if ((st.st_mode & S_ISVTX) == 0) return true;
  const uid_t me = geteuid();
  return me == 0 || me == old.st_uid || me == st.st_uid;
}

// The reason for a failure, and the result that reports it: no file, or false.
int failwith(int error, std::string& why) {
  why = reason(error);
  return -1;
}
bool failed(int error, std::string& why) {
  why = reason(error);
  return false;
}

// The destination exists and `fd` is it, open for writing: a device or pipe
// is written directly, a regular file replaced or, failing that, written in
// place.
int openexisting(const std::string& name, int fd, std::string& why) {
  struct stat st;
  if (fstat(fd, &st) != 0) return failwith(errno, why);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!S_ISREG(st.st_mode)) {
    dest.way = Way::direct;
    dest.fd = fd;
    return fd;
  }
  dest.replacing = true;
  dest.old = st;
  dest.mode = st.st_mode & 07777;
  std::string path = name;
  const int error = followlinks(path);
  if (error != 0) {
    close(fd);
    return failwith(error, why);
  }
  dest.base = baseof(path);
  dest.folder = open(dirof(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat named;
  const bool same = dest.folder >= 0 &&
                    fstatat(dest.folder, dest.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    samefile(named, st);
  if (same && mayreplace(dest.folder, st)) {
    dest.fd = folderfile(dest.folder);
    if (dest.fd >= 0) {
      close(fd);
      dest.way = Way::rename;
      return dest.fd;
    }
  }
  // The file cannot be replaced by name (its folder takes no new file, or
  // the name no longer leads to it): make the image aside, copy it in.
  closequietly(dest.folder);
  dest.fd = scratchfile();
  if (dest.fd < 0) {
    const int failed = errno;
    close(fd);
    return failwith(failed, why);
  }
  dest.target = fd;
  dest.way = Way::inplace;
  return dest.fd;
}

// The destination does not exist yet: a temporary file in its folder.
int opennew(const std::string& name, std::string& why) {
  std::string path = name;
  const int error = followlinks(path);  // a dangling link: created at its target
  if (error != 0) return failwith(error, why);
  dest.base = baseof(path);
  dest.mode = kNewFileMode & ~umaskvalue;
  dest.folder = open(dirof(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dest.folder < 0) return failwith(errno, why);
  struct stat st;
  if (fstatat(dest.folder, dest.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
    return failwith(errno, why);  // a name too long for the folder, for one
  }
  dest.fd = folderfile(dest.folder);
  if (dest.fd < 0) return failwith(errno, why);
  dest.way = Way::rename;
  return dest.fd;
}

// Gives the finished temporary file the destination's name.
bool putinplace(std::string& why) {
  const int folder = dest.folder;
  const char* base = dest.base.c_str();
  if (dest.unnamed && !dest.replacing) {
    // A new file appears under its name at once, complete. A file that
    // took the name meanwhile is someone else's and stays (EEXIST).
    return linkat(AT_FDCWD, procname(dest.fd).c_str(), folder, base, AT_SYMLINK_FOLLOW) == 0 ||
           failed(errno, why);
  }
  if (dest.unnamed) {
    for (int attempt = 0;; ++attempt) {
      std::snprintf(tempname, sizeof tempname, ".dpt%ld-%d", static_cast<long>(getpid()), attempt);
      if (linkat(AT_FDCWD, procname(dest.fd).c_str(), folder, tempname, AT_SYMLINK_FOLLOW) == 0) break;
      if (errno != EEXIST || attempt + 1 >= kTempAttempts) return failed(errno, why);
    }
    tempnamed = 1;
  }
  // What is moved into place must be the file that was written, whatever
  // someone may have done with its name meanwhile.
  struct stat ours, named;
  if (fstat(dest.fd, &ours) != 0 || fstatat(folder, tempname, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !samefile(ours, named)) {
    why = "its temporary file was replaced";
    return false;
  }
  if (renameat(folder, tempname, folder, base) != 0) return failed(errno, why);
  tempnamed = 0;
  return true;
}

// Copies the finished image from the scratch file into the destination.
bool copyin(std::string& why) {
  const off_t size = lseek(dest.fd, 0, SEEK_CUR);
  if (size < 0) return failed(errno, why);
  // Room first, so that a full disk fails before the old contents are touched.
  if (fallocate(dest.target, 0, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    return failed(errno, why);
  }
  static uint8_t block[kCopyBlock];
  for (off_t at = 0; at < size;) {
    const ssize_t got = pread(dest.fd, block, sizeof block, at);
    if (got <= 0) return failed(got < 0 ? errno : EIO, why);
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = pwrite(dest.target, block + done, static_cast<size_t>(got - done), at + done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return failed(put < 0 ? errno : EIO, why);
      done += put;
    }
    at += got;
  }
  if (ftruncate(dest.target, size) != 0 || fsync(dest.target) != 0) return failed(errno, why);
  return true;
}

// Whether reading back blocks that fallocate reserved costs no transfer: on
// the local file systems that mark such blocks unwritten, and in memory
// (tmpfs), where the pages are made as zeros. A network file system would
// fetch them.
bool readsreservedinmemory(int fd) {
#ifdef __linux__
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
#else
  (void)fd;
  return false;
#endif
}

// Free space that room reserved ahead of the writes must leave on the disk.
// A reservation that took the last free blocks could fail writes that would
// otherwise fit: those into reserved blocks may need blocks of the file
// system's own records (ext4 splits its record of the reserved blocks).
constexpr long long kRoomSpare = 32LL << 20;

// Whether `bytes` may be reserved in fd's file system, leaving kRoomSpare.
bool roomtospare(int fd, long long bytes) {
  struct statvfs fs;
  if (fstatvfs(fd, &fs) != 0) return false;
  const long double free = static_cast<long double>(fs.f_bavail) * static_cast<long double>(fs.f_frsize);
  return free >= static_cast<long double>(bytes + kRoomSpare);
}

// Cuts the temporary file back to what was written, where makeroom
// reserved room past it.
bool givebackroom(int fd, std::string& why) {
  if (!dest.reserved) return true;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  struct stat st;
  if (end < 0 || fstat(fd, &st) != 0) return failed(errno, why);
  return st.st_size <= end || ftruncate(fd, end) == 0 || failed(errno, why);
}

void resetdestination() {
  if (tempnamed != 0 && dest.folder >= 0) unlinkat(dest.folder, tempname, 0);
  tempnamed = 0;
  closequietly(dest.fd);
  closequietly(dest.folder);
  closequietly(dest.target);
  dest = Destination{};
}

// The stack of each thread the run starts. Their deepest calls take some
// tens of KiB, and the thread's own storage (the linker's work space, 66
// KiB) lies in the same block. With the usual 8 MiB, more stacks than the C
// library keeps for reuse (40 MiB) are unmapped as the threads are joined,
// which flushes the address cache of every processor the process ran on
// and held up the end of a run by a quarter of a millisecond.
constexpr size_t kThreadStack = size_t{1} << 20;

// Makes kThreadStack the stack of every thread started from now on.
void smallerstacks() {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
#endif
}

}  // namespace

// ---------------------------------------------------------------- the interface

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
  umaskvalue = umask(0);
  umask(umaskvalue);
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
  knowncount = 0;
  resetdestination();
  // Empty the wake-up pipe of an earlier run's interrupts.
  char drain[64];
  while (wakepipe[0] >= 0 && read(wakepipe[0], drain, sizeof drain) > 0) {
  }
}

bool consoleisterminal() { return isatty(STDOUT_FILENO) == 1; }

int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

bool regularfile(File f) {
  struct stat st;
  return fstat(static_cast<int>(f), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

File opendest(const std::string& name, std::string& why) {
  resetdestination();
  // Opened through its links as the kernel opens them, so that its own
  // protections apply; without waiting, since a pipe with no reader yet
  // would hold the open.
  int fd = open(name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENXIO) {
    // A pipe waits for its reader; an interrupt ends the wait.
    do {
      fd = open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR && interrupt == 0);
    checkinterrupt();
    if (fd < 0) return failwith(errno, why);
    dest.way = Way::direct;
    dest.fd = fd;
    return fd;
  }
  if (fd >= 0) return openexisting(name, fd, why);
  if (errno == ENOENT) return opennew(name, why);
  return failwith(errno, why);
}

bool commit(File file, std::string& why) {
  const int fd = static_cast<int>(file);
  forget(fd);
  bool ok = false;
  switch (dest.way) {
    case Way::none:
      why = "not open";
      break;
    case Way::direct:
      dest.fd = -1;
      ok = close(fd) == 0 || failed(errno, why);
      break;
    case Way::rename:
      if (!givebackroom(fd, why)) break;
      // Before an existing file is replaced, the new one is made durable, so
      // that even a crash of the system cannot leave neither. A new file has
      // no predecessor to lose and skips the (slow) sync.
      if (dest.replacing && fsync(fd) != 0) {
        failed(errno, why);
        break;
      }
      checkinterrupt();  // the last moment to give up
      // A replaced file keeps its owner, where that is allowed, and its mode.
      if (dest.replacing && fchown(fd, dest.old.st_uid, dest.old.st_gid) != 0) { /* not ours to give */ }
      if (fchmod(fd, dest.mode) != 0) {
        failed(errno, why);
        break;
      }
      ok = putinplace(why);
      if (ok && close(fd) != 0) { /* the data is synced or on its way; nothing is lost */ }
      dest.fd = -1;
      break;
    case Way::inplace:
      checkinterrupt();  // the last moment to give up; the copy is not broken off
      ok = copyin(why);
      if (ok && close(dest.target) != 0) ok = failed(errno, why);
      dest.target = -1;
      break;
  }
  if (ok) {
    tempnamed = 0;
    resetdestination();
  }
  return ok;
}

void discard(File file) {
  if (file >= 0 && static_cast<int>(file) != dest.fd) closefile(file);
  resetdestination();
}

File openread(const std::string& name) {
  int fd;
  do {
    fd = open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && interrupt == 0);
  checkinterrupt();  // opening a pipe waits for its writer
  return fd;
}

long readsome(File file, uint8_t* buf, int n) {
  const int fd = static_cast<int>(file);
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

bool writeall(File file, const uint8_t* buf, int n, std::string& why) {
  const int fd = static_cast<int>(file);
  while (n > 0) {
    waitready(fd, POLLOUT);
    const ssize_t put = write(fd, buf, static_cast<size_t>(n));
    if (put < 0 && errno == EINTR) {
      checkinterrupt();
      continue;
    }
    if (put < 0 && errno == EAGAIN) continue;  // a non-blocking pipe: poll again
    if (put <= 0) return failed(put < 0 ? errno : EIO, why);
    buf += put;
    n -= static_cast<int>(put);
  }
  return true;
}

void closefile(File file) {
  int fd = static_cast<int>(file);
  closequietly(fd);
}

int readkey() {
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedterminal) == 0) {
    rawmode = savedterminal;
    rawmode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    rawmode.c_cc[VMIN] = 1;
    rawmode.c_cc[VTIME] = 0;
    rawterminal = 1;
    catchsignal(SIGTSTP, onstop);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &rawmode);
  }
  unsigned char key = 0;
  ssize_t got = -1;
  try {
    do {
      waitready(STDIN_FILENO, POLLIN);
      got = read(STDIN_FILENO, &key, 1);
    } while (got < 0 && (errno == EINTR || errno == EAGAIN));
  } catch (const Failure&) {
    restoreconsole();
    throw;
  }
  restoreconsole();
  return got == 1 ? key : -1;
}

void restoreconsole() {
  if (rawterminal == 0) return;
  rawterminal = 0;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedterminal);
  if (!ignoredatstart(SIGTSTP)) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGTSTP, &standard, nullptr);
  }
}

void checkinterrupt() {
  if (interrupt != 0) throw Failure("\nInterrupted, destination not written.\n");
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

bool makeroom(File file, long long at, long long bytes) {
  const int fd = static_cast<int>(file);
  if (dest.way != Way::rename || fd != dest.fd || at < 0 || bytes <= 0) return false;
  // From here the file may be longer than what is written, even if the
  // call fails part way (a full disk): commit cuts it back.
  dest.reserved = true;
  // What the writes have reached has its room already: reserving it again
  // would make some file systems write those pages out first.
  const off_t written = lseek(fd, 0, SEEK_CUR);
  if (written > at) {
    const long long from = (static_cast<long long>(written) + kBlockSize - 1) / kBlockSize * kBlockSize;
    bytes -= std::min(bytes, from - at);
    at = from;
  }
  if (bytes == 0) return true;
  if (!roomtospare(fd, bytes)) return false;
  if (fallocate(fd, 0, at, bytes) != 0) return false;
  if (!readsreservedinmemory(fd)) return true;
  // Reading the reserved blocks back puts their pages, all zeros, in the
  // page cache. The reads land in one page of ours, named again and again,
  // so that they cost the process no memory.
  static uint8_t page[kBlockSize];
  constexpr int kPagesARead = 64;
  struct iovec pages[kPagesARead];
  for (struct iovec& one : pages) one = {page, sizeof page};
  for (long long done = 0; done < bytes;) {
    const int n = static_cast<int>(std::min<long long>(kPagesARead, (bytes - done + kBlockSize - 1) / kBlockSize));
    const ssize_t got = preadv(fd, pages, n, at + done);
    if (got <= 0) break;
    done += got;
  }
  return true;
}

void helperthread() {
  // Interrupts go to the main thread, whose reads and waits they must break off.
  sigset_t set;
  interruptset(set);
  sigaddset(&set, SIGTSTP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace depthos::os
