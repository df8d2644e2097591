// platform_posix.cpp - the operating system's file, terminal, signal and
// thread calls (POSIX, with Linux's O_TMPFILE where the file system has it).
//
// Everything the converter asks of the system goes through here and through
// its Windows twin, behind the interface of platform.h.
//
// The destination is complete or absent, and an existing one stays as it was
// until the new one replaces it whole:
//   - A regular (or new) destination is written to a temporary file in its own
//     folder, reached through a descriptor of that folder. On Linux the file
//     has no name at all while it is written (O_TMPFILE), so not even SIGKILL
//     or a power cut can leave one behind; elsewhere it is a short hidden name
//     beside the destination. It is private to its owner while it is written.
//     Once every byte is written, it is given the destination's name in one
//     rename, with all a replaced file was (owner, group, mode, access
//     control list, extended attributes), or all the kernel gives a new file
//     in that folder (the umask, or the folder's default access control list).
//     Room for the image may be reserved in it ahead of the writes, and its
//     pages read into memory, so that each write finds its page there
//     (makeroom); the file is cut back to what was written before it is
//     given the name.
//   - A destination that the caller may write but cannot replace so (a
//     read-only or append-only folder, a sticky folder holding someone else's
//     file, a file whose owner, group or attributes the caller cannot give a
//     new one) is written in place: the image is made in an unnamed file in
//     TMPDIR and, under a lock on the destination and with room for it
//     reserved first, copied into the destination at the end. Only a kill or
//     an I/O failure during that copy can leave it part old, part new.
//   - A device or a pipe is written straight into.

// Signals: every signal whose default action ends the process ends a run as
// an interrupt does (one message, status 1, nothing left), unless the caller
// had it ignored; SIGPIPE and SIGXFSZ are ignored so that the failed write is
// reported instead. A real fault (a crash) cleans up what it can and exits.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace depthos::os {

namespace {

constexpr int kMaxLinkHops = 40;        // symbolic links followed before giving up
constexpr int kTempAttempts = 100;      // fresh temporary names tried
constexpr mode_t kPrivateMode = 0600;   // a temporary file's mode while it is written
constexpr mode_t kNewFileMode = 0666;   // a new file's mode, before the umask or a default ACL
constexpr size_t kTempNameSize = 64;    // ".dpt<pid>-<n>" and its terminator
constexpr int kCopyBlock = 1 << 16;     // bytes copied at a time when writing in place
constexpr int kPageBlock = 4096;        // bytes of a page read back at a time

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

// ---------------------------------------------------------------- what a crash must clean up

// The named temporary file of the destination being written, if any: a
// fixed array, so that the fault handler may read it.
int crashfolder = -1;
char tempname[kTempNameSize];
volatile sig_atomic_t tempnamed = 0;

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

// The handlers realign the stack as they start, on x86: qemu-user (Debian
// 12's 7.2) enters a handler with the stack 8 bytes off the 16 the ABI
// promises, and the C library's vector code (in tcsetattr) then faults.
// On a processor that keeps the promise it costs an instruction or two.
#if defined(__x86_64__) || defined(__i386__)
#define DEPTHOS_HANDLER __attribute__((force_align_arg_pointer))
#else
#define DEPTHOS_HANDLER
#endif

extern "C" DEPTHOS_HANDLER void oninterrupt(int) {
  const int saved = errno;
  raiseflag();
  errno = saved;
}

// The program has crashed: remove the temporary file, put the terminal back,
// say so and exit, using only calls that are safe in a signal handler.
[[noreturn]] void crashed() {
  if (tempnamed != 0 && crashfolder >= 0) unlinkat(crashfolder, tempname, 0);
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

// Ctrl-Z at the question: the terminal is put back while the program is
// stopped, and taken into single-key mode again once it goes on.
extern "C" DEPTHOS_HANDLER void onstop(int) {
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
// files cannot.
bool waitsat(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

void closequietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Waits until fd, which can wait, is ready for `events`; false once an
// interrupt comes.
bool waitready(int fd, short events) {
  for (;;) {
    if (interrupt != 0) return false;
    struct pollfd watch[2] = {{fd, events, 0}, {wakepipe[0], POLLIN, 0}};
    const int n = poll(watch, wakepipe[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    return interrupt == 0;  // ready, or poll failed: the call itself will tell
  }
}

std::string reason(int error) { return std::strerror(error); }

// The reason for a failure, and the result that reports it: no file, or false.
bool failed(int error, std::string& why) {
  why = reason(error);
  return false;
}

// Writes all n bytes to fd, waiting where it can wait; false with the
// reason on any failure or an interrupt.
bool writeall(int fd, bool waits, const uint8_t* buf, size_t n, std::string& why) {
  while (n > 0) {
    if (waits && !waitready(fd, POLLOUT)) return failed(EINTR, why);
    const ssize_t put = write(fd, buf, n);
    if (put < 0 && errno == EINTR) {
      if (interrupt != 0) return failed(EINTR, why);
      continue;
    }
    if (put < 0 && errno == EAGAIN) continue;  // a non-blocking pipe: poll again
    if (put <= 0) return failed(put < 0 ? errno : EIO, why);
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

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

// An unnamed file in `folder` (a descriptor) with the given mode, or -1 with
// errno set. A file system without O_TMPFILE answers EOPNOTSUPP (or EISDIR,
// EINVAL on older kernels); the file is only useful if it can later be given
// a name.
int unnamedfile(int folder, int flags, mode_t mode, bool namedonly) {
#ifdef O_TMPFILE
  if (namedonly) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = openat(folder, ".", O_TMPFILE | flags | O_CLOEXEC, mode);
  if (fd >= 0 && access(procname(fd).c_str(), F_OK) != 0) {
    close(fd);  // no /proc to link it through
    errno = EOPNOTSUPP;
    return -1;
  }
  return fd;
#else
  (void)folder;
  (void)flags;
  (void)mode;
  (void)namedonly;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

bool nounnamed(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Whether files in `folder` can be made without a name.
bool haveunnamed(int folder) {
  const int fd = unnamedfile(folder, O_RDWR, kPrivateMode, false);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The name of a temporary file of this process: ".dpt<pid>-<n>".
std::string tempnameof(int attempt) { return ".dpt" + std::to_string(getpid()) + "-" + std::to_string(attempt); }

// The name of a temporary file in `folder`, for the crash handler.
void registername(int folder, const std::string& name) {
  tempnamed = 0;
  std::snprintf(tempname, sizeof tempname, "%s", name.c_str());
  crashfolder = folder;
  tempnamed = 1;
}

// The file system's name of `folder` no longer has the temporary file.
void forgetname() {
  tempnamed = 0;
  crashfolder = -1;
}

// A fresh hidden name in `folder`; its file is opened, its name given in
// `name` and kept for the crash handler. Returns the descriptor, or -1 with
// errno set.
int namedfile(int folder, int flags, mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    name = tempnameof(attempt);
    const int fd = openat(folder, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      registername(folder, name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// ---------------------------------------------------------------- what a file keeps

// A file's access control list, as Linux keeps it: the extended attribute
// system.posix_acl_access, a 4-byte version then entries of a 16-bit tag, a
// 16-bit set of rwx bits and a 32-bit id, little-endian.
constexpr char kAclName[] = "system.posix_acl_access";
constexpr size_t kAclHeader = 4;
constexpr size_t kAclEntry = 8;
constexpr uint16_t kAclUserObj = 0x01;  // the owner's entry
constexpr uint16_t kOwnerReadWrite = 6;

// The same list with no access for anyone but the owner, who may read and
// write: what a file being written may carry without being shown to others.
std::string privateacl(std::string acl) {
  for (size_t at = kAclHeader; at + kAclEntry <= acl.size(); at += kAclEntry) {
    const auto tag = static_cast<uint16_t>(static_cast<uint8_t>(acl[at]) | static_cast<uint8_t>(acl[at + 1]) << 8);
    const uint16_t perm = tag == kAclUserObj ? kOwnerReadWrite : 0;
    acl[at + 2] = static_cast<char>(perm & 0xFF);
    acl[at + 3] = static_cast<char>(perm >> 8);
  }
  return acl;
}

struct Attribute {
  std::string name, value;
};

#ifdef __linux__
// The extended attributes of fd this process may read, the access control
// list among them; false if they cannot all be read.
bool readattributes(int fd, std::vector<Attribute>& attrs) {
  attrs.clear();
  std::string names;
  for (;;) {
    const ssize_t n = flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP;  // no attributes on this file system
    names.resize(static_cast<size_t>(n));
    const ssize_t got = n == 0 ? 0 : flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return false;
  }
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    std::string value;
    for (;;) {
      const ssize_t n = fgetxattr(fd, name.c_str(), nullptr, 0);
      if (n < 0) return false;
      value.resize(static_cast<size_t>(n));
      const ssize_t got = n == 0 ? 0 : fgetxattr(fd, name.c_str(), value.data(), value.size());
      if (got >= 0) {
        value.resize(static_cast<size_t>(got));
        break;
      }
      if (errno != ERANGE) return false;
    }
    attrs.push_back({name, value});
  }
  return true;
}

bool setattribute(int fd, const std::string& name, const std::string& value) {
  return fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0;
}
#else
bool readattributes(int, std::vector<Attribute>& attrs) {
  attrs.clear();
  return true;
}
bool setattribute(int, const std::string&, const std::string&) { return false; }
#endif

// Whether this process may give a file it owns the group `gid`.
bool ingroup(gid_t gid) {
  if (gid == getegid()) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the folder is append-only (chattr +a): names can be added to it,
// but none renamed over or removed.
bool appendonly(int folder) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
  const int dir = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  int flags = 0;
  const bool append = ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
  close(dir);
  return append;
#else
  (void)folder;
  return false;
#endif
}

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

// Takes the lock of a file being written in place, so that two runs never
// write one file at once; false if another holds it.
bool lockfile(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
  if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return true;
  if (errno != EINVAL) return false;
#endif
  return flock(fd, LOCK_EX | LOCK_NB) == 0;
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

// ---------------------------------------------------------------- the destination

enum class Way { direct, rename, inplace };

bool refused(int error, Refusal& refusal) {
  refusal.reason = reason(error);
  return false;
}

class PosixDestination final : public Destination {
 public:
  explicit PosixDestination(const Rules& rules) : rules_(rules) {}
  ~PosixDestination() override { discard(); }

  bool openfor(const std::string& name, Refusal& refusal);
  bool write(const uint8_t* bytes, size_t n, Refusal& refusal) override {
    if (writeall(fd_, waits_, bytes, n, refusal.reason)) return true;
    refusal.tempfolder = scratchfolder_;
    return false;
  }
  bool steady() const override { return !waits_; }
  bool makeroom(long long at, long long bytes) override;
  bool commit(Refusal& refusal) override;

 private:
  bool openexisting(const std::string& name, int fd, Refusal& refusal);
  bool opennew(const std::string& name, Refusal& refusal);
  bool openinplace(int fd, Refusal& refusal);
  int folderfile();
  bool keepwhatitwas(int oldfd);
  bool probenew();
  bool putinplace(std::string& why);
  bool newname(const char* base, std::string& why);
  bool copyin(std::string& why);
  bool givebackroom(std::string& why);
  bool finishattributes(std::string& why);
  void droptemp();
  void discard();

  const Rules rules_;
  Way way_ = Way::direct;
  int fd_ = -1;         // where the image is written: a temporary file, or the device
  bool waits_ = false;  // writes to fd_ may wait (a pipe, a device)
  int folder_ = -1;     // the destination's folder (Way::rename)
  int target_ = -1;     // the existing destination, open for writing and locked (Way::inplace)
  std::string base_;    // the destination's name in its folder
  std::string scratchfolder_;  // where the image is made aside (Way::inplace)
  bool replacing_ = false;     // an existing file is to be replaced
  bool unnamed_ = false;       // the temporary file has no name (O_TMPFILE)
  bool named_ = false;         // the temporary file has the name tempname_
  std::string tempname_;
  bool reserved_ = false;      // room was reserved past what may be written (makeroom)
  mode_t mode_ = 0;            // the mode the destination gets
  std::string acl_;            // and its access control list, if it has one
  uint8_t page_[kPageBlock];   // where makeroom reads reserved pages back
};

// The temporary file for Way::rename, in the destination's folder, private
// to its owner. Open for reading too, so that makeroom can read its
// reserved pages in.
int PosixDestination::folderfile() {
  const int fd = unnamedfile(folder_, O_RDWR, kPrivateMode, rules_.namedonly);
  if (fd >= 0) {
    unnamed_ = true;
    return fd;
  }
  if (!nounnamed(errno)) return -1;
  const int named = namedfile(folder_, O_RDWR, kPrivateMode, tempname_);
  named_ = named >= 0;
  return named;
}

// Gives up the temporary file in the destination's folder.
void PosixDestination::droptemp() {
  if (named_ && folder_ >= 0) unlinkat(folder_, tempname_.c_str(), 0);
  if (named_) forgetname();
  named_ = unnamed_ = false;
  closequietly(fd_);
}

// Makes the temporary file ready to take the place of the old one, whose
// descriptor is oldfd, with all the old file was: its owner and group (set
// now, as a change of owner clears some attributes), its extended
// attributes (set now, as a test that they can be), its access control list
// (set now without access for anyone else, to test it can be, and whole at
// the end) and its mode (at the end). False if any of it cannot be kept:
// the owner of someone else's file unless this process may give files away,
// a group it is not in, an attribute it may not read or set.
bool PosixDestination::keepwhatitwas(int oldfd) {
  struct stat old;
  if (fstat(oldfd, &old) != 0) return false;
  mode_ = old.st_mode & 07777;
  const bool root = geteuid() == 0;
  if (old.st_uid != geteuid() && !root) return false;
  struct stat ours;
  if (fstat(fd_, &ours) != 0) return false;
  if (root ? fchown(fd_, old.st_uid, old.st_gid) != 0
           : old.st_gid != ours.st_gid && (!ingroup(old.st_gid) || fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0)) {
    return false;
  }
  std::vector<Attribute> attrs;
  if (!readattributes(oldfd, attrs)) return false;
  for (const Attribute& attr : attrs) {
    if (attr.name == kAclName) {
      acl_ = attr.value;
      if (!setattribute(fd_, attr.name, privateacl(attr.value))) return false;
    } else if (!setattribute(fd_, attr.name, attr.value)) {
      return false;
    }
  }
  return true;
}

// What the kernel gives a new file in the destination's folder: a file made
// there with the usual mode, 0666, gets the umask or the folder's default
// access control list. It is made without a name where the file system
// can, and otherwise under a hidden name that is gone at once; the
// temporary file itself is made private and given this at the end.
bool PosixDestination::probenew() {
  int probe = unnamedfile(folder_, O_RDWR, kNewFileMode, rules_.namedonly);
  if (probe < 0 && nounnamed(errno)) {
    std::string name;
    probe = namedfile(folder_, O_RDWR, kNewFileMode, name);
    if (probe >= 0) {
      unlinkat(folder_, name.c_str(), 0);
      forgetname();
    }
  }
  if (probe < 0) return false;
  struct stat st;
  const bool ok = fstat(probe, &st) == 0;
  mode_ = st.st_mode & 07777;
  std::vector<Attribute> attrs;
  if (ok && readattributes(probe, attrs)) {
    for (const Attribute& attr : attrs) {
      if (attr.name == kAclName) acl_ = attr.value;
    }
  }
  close(probe);
  return ok;
}

// The image is made aside in TMPDIR (or /tmp), unnamed, and copied into
// the destination, `fd`, at the end, under its lock.
bool PosixDestination::openinplace(int fd, Refusal& refusal) {
  if (!lockfile(fd)) {
    const int error = errno;
    close(fd);
    refusal.reason = error == EAGAIN || error == EACCES || error == EWOULDBLOCK
                         ? "another run is writing it"
                         : reason(error);
    return false;
  }
  const char* dir = std::getenv("TMPDIR");
  scratchfolder_ = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  const int folder = ::open(scratchfolder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fd_ = unnamedfile(folder, O_RDWR, kPrivateMode, rules_.namedonly);
    if (fd_ < 0 && nounnamed(errno)) {
      std::string name;
      fd_ = namedfile(folder, O_RDWR, kPrivateMode, name);
      if (fd_ >= 0) unlinkat(folder, name.c_str(), 0);  // open is enough: it needs no name
      forgetname();
    }
    const int error = errno;
    close(folder);
    errno = error;
  }
  if (folder < 0 || fd_ < 0) {
    const int error = errno;
    close(fd);
    refusal.tempfolder = scratchfolder_;
    return refused(error, refusal);
  }
  target_ = fd;
  way_ = Way::inplace;
  return true;
}

// The destination exists and `fd` is it, open for writing: a device or pipe
// is written directly; a regular file is replaced by a new one that keeps
// all it was, or, where that cannot be (its folder takes no new file or no
// rename, the name no longer leads to it, or what it keeps cannot be
// given), written in place.
bool PosixDestination::openexisting(const std::string& name, int fd, Refusal& refusal) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return refused(errno, refusal);
  }
  if (!rules_.replace) {  // it came after the question was asked, or was never asked about
    close(fd);
    return refused(EEXIST, refusal);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!S_ISREG(st.st_mode)) {
    way_ = Way::direct;
    fd_ = fd;
    waits_ = waitsat(fd);
    return true;
  }
  replacing_ = true;
  std::string path = name;
  const int error = followlinks(path);
  if (error != 0) {
    close(fd);
    return refused(error, refusal);
  }
  base_ = baseof(path);
  folder_ = ::open(dirof(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat named;
  const bool same = folder_ >= 0 && fstatat(folder_, base_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    samefile(named, st);
  if (same && mayreplace(folder_, st) && !appendonly(folder_)) {
    fd_ = folderfile();
    if (fd_ >= 0 && keepwhatitwas(fd)) {
      close(fd);
      way_ = Way::rename;
      return true;
    }
    droptemp();
    acl_.clear();
  }
  closequietly(folder_);
  return openinplace(fd, refusal);
}

// The destination does not exist yet: a temporary file in its folder.
bool PosixDestination::opennew(const std::string& name, Refusal& refusal) {
  std::string path = name;
  const int error = followlinks(path);  // a dangling link: created at its target
  if (error != 0) return refused(error, refusal);
  base_ = baseof(path);
  if (base_.empty()) return refused(EISDIR, refusal);  // "folder/": a name ending in a separator
  folder_ = ::open(dirof(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return refused(errno, refusal);
  struct stat st;
  if (fstatat(folder_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
    return refused(errno, refusal);  // a name too long for the folder, for one
  }
  // A folder that takes new names but none removed would keep a named
  // temporary file for ever (or the probe's).
  const bool append = appendonly(folder_);
  if (append && (rules_.namedonly || !haveunnamed(folder_))) return refused(EPERM, refusal);
  if (!probenew()) return refused(errno, refusal);
  fd_ = folderfile();
  if (fd_ < 0) return refused(errno, refusal);
  way_ = Way::rename;
  return true;
}

bool PosixDestination::openfor(const std::string& name, Refusal& refusal) {
  // Opened through its links as the kernel opens them, so that its own
  // protections apply; without waiting, since a pipe with no reader yet
  // would hold the open.
  int fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENXIO) {
    if (!rules_.replace) return refused(EEXIST, refusal);
    // A pipe waits for its reader; an interrupt ends the wait.
    do {
      fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR && interrupt == 0);
    if (interrupt != 0) {
      if (fd >= 0) close(fd);
      return refused(EINTR, refusal);
    }
    if (fd < 0) return refused(errno, refusal);
    way_ = Way::direct;
    fd_ = fd;
    waits_ = waitsat(fd);
    return true;
  }
  if (fd >= 0) return openexisting(name, fd, refusal);
  if (errno == ENOENT) return opennew(name, refusal);
  return refused(errno, refusal);
}

// Gives a new file its name, unless a file took the name meanwhile: that
// one is someone else's and stays (EEXIST).
bool PosixDestination::newname(const char* base, std::string& why) {
  if (unnamed_) {
    return linkat(AT_FDCWD, procname(fd_).c_str(), folder_, base, AT_SYMLINK_FOLLOW) == 0 || failed(errno, why);
  }
#ifdef RENAME_NOREPLACE
  if (renameat2(folder_, tempname_.c_str(), folder_, base, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return failed(errno, why);
#endif
  // A file system that cannot rename without replacing: a second name, then
  // the temporary one removed.
  if (linkat(folder_, tempname_.c_str(), folder_, base, 0) != 0) return failed(errno, why);
  unlinkat(folder_, tempname_.c_str(), 0);
  return true;
}

// Gives the finished temporary file the destination's name.
bool PosixDestination::putinplace(std::string& why) {
  const char* base = base_.c_str();
  if (!replacing_) {
    if (!newname(base, why)) return false;
    named_ = false;
    forgetname();
    return true;
  }
  if (unnamed_) {
    for (int attempt = 0;; ++attempt) {
      tempname_ = tempnameof(attempt);
      if (linkat(AT_FDCWD, procname(fd_).c_str(), folder_, tempname_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      if (errno != EEXIST || attempt + 1 >= kTempAttempts) return failed(errno, why);
    }
    registername(folder_, tempname_);
    named_ = true;
  }
  // What is moved into place must be the file that was written, whatever
  // someone may have done with its name meanwhile.
  struct stat ours, named;
  if (fstat(fd_, &ours) != 0 || fstatat(folder_, tempname_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !samefile(ours, named)) {
    why = "its temporary file was replaced";
    return false;
  }
  if (renameat(folder_, tempname_.c_str(), folder_, base) != 0) return failed(errno, why);
  named_ = false;
  forgetname();
  return true;
}

// Room for the image in the destination before its first byte is
// overwritten, reserved without changing its length; where the file system
// cannot reserve it, only an image that fits the blocks the file already
// has may go in. Then the image, the length, and the data made durable.
bool PosixDestination::copyin(std::string& why) {
  const off_t size = lseek(fd_, 0, SEEK_CUR);
  struct stat old;
  if (size < 0 || fstat(target_, &old) != 0) return failed(errno, why);
  if (fallocate(target_, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    const int error = errno;
    if (error != EOPNOTSUPP && error != ENOSYS) {
      if (ftruncate(target_, old.st_size) != 0) { /* what a partial reservation took stays until the next write */ }
      return failed(error, why);
    }
    // Blocks the file has from its start up to the image's length, with no hole.
#ifdef SEEK_HOLE
    const off_t hole = lseek(target_, 0, SEEK_HOLE);
#else
    const off_t hole = static_cast<off_t>(old.st_blocks) * 512 >= size ? size : 0;
#endif
    if (size > old.st_size || hole < size) {
      why = "its file system cannot set room aside for the new image";
      return false;
    }
  }
  std::vector<uint8_t> block(kCopyBlock);
  for (off_t at = 0; at < size;) {
    const ssize_t got = pread(fd_, block.data(), block.size(), at);
    if (got <= 0) return failed(got < 0 ? errno : EIO, why);
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = pwrite(target_, block.data() + done, static_cast<size_t>(got - done), at + done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return failed(put < 0 ? errno : EIO, why);
      done += put;
    }
    at += got;
  }
  if (ftruncate(target_, size) != 0 || fsync(target_) != 0) return failed(errno, why);
  return true;
}

// Cuts the temporary file back to what was written, where makeroom
// reserved room past it.
bool PosixDestination::givebackroom(std::string& why) {
  if (!reserved_) return true;
  const off_t end = lseek(fd_, 0, SEEK_CUR);
  struct stat st;
  if (end < 0 || fstat(fd_, &st) != 0) return failed(errno, why);
  return st.st_size <= end || ftruncate(fd_, end) == 0 || failed(errno, why);
}

// The access control list whole, then the mode (which sets the list's mask
// from its group bits, as the old file's or a new file's were).
bool PosixDestination::finishattributes(std::string& why) {
  if (!acl_.empty() && !setattribute(fd_, kAclName, acl_)) return failed(errno, why);
  return fchmod(fd_, mode_) == 0 || failed(errno, why);
}

bool PosixDestination::makeroom(long long at, long long bytes) {
  if (way_ != Way::rename || at < 0 || bytes <= 0) return false;
  // From here the file may be longer than what is written, even if the
  // call fails part way (a full disk): commit cuts it back.
  reserved_ = true;
  // What the writes have reached has its room already: reserving it again
  // would make some file systems write those pages out first.
  const off_t written = lseek(fd_, 0, SEEK_CUR);
  if (written > at) {
    const long long from = (static_cast<long long>(written) + kPageBlock - 1) / kPageBlock * kPageBlock;
    bytes -= std::min(bytes, from - at);
    at = from;
  }
  if (bytes == 0) return true;
  if (!roomtospare(fd_, bytes)) return false;
  if (fallocate(fd_, 0, at, bytes) != 0) return false;
  if (!readsreservedinmemory(fd_)) return true;
  // Reading the reserved blocks back puts their pages, all zeros, in the
  // page cache. The reads land in one page of ours, named again and again,
  // so that they cost the process hardly any memory.
  constexpr int kPagesARead = 64;
  struct iovec pages[kPagesARead];
  for (struct iovec& one : pages) one = {page_, sizeof page_};
  for (long long done = 0; done < bytes;) {
    const int n = static_cast<int>(std::min<long long>(kPagesARead, (bytes - done + kPageBlock - 1) / kPageBlock));
    const ssize_t got = preadv(fd_, pages, n, at + done);
    if (got <= 0) break;
    done += got;
  }
  return true;
}

bool PosixDestination::commit(Refusal& refusal) {
  std::string& why = refusal.reason;
  bool ok = false;
  switch (way_) {
    case Way::direct:
      ok = close(fd_) == 0 || failed(errno, why);
      fd_ = -1;
      break;
    case Way::rename:
      if (!givebackroom(why)) break;
      // Before an existing file is replaced, the new one is made durable, so
      // that even a crash of the system cannot leave neither. A new file has
      // no predecessor to lose and skips the (slow) sync.
      if (replacing_ && fsync(fd_) != 0) {
        failed(errno, why);
        break;
      }
      if (interrupt != 0) {  // the last moment to give up
        failed(EINTR, why);
        break;
      }
      ok = finishattributes(why) && putinplace(why);
      break;
    case Way::inplace:
      if (interrupt != 0) {  // the last moment to give up; the copy is not broken off
        failed(EINTR, why);
        break;
      }
      ok = copyin(why);
      if (ok && close(target_) != 0) ok = failed(errno, why);
      target_ = -1;
      break;
  }
  discard();
  return ok;
}

void PosixDestination::discard() {
  droptemp();
  closequietly(folder_);
  closequietly(target_);
}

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

}  // namespace

// ---------------------------------------------------------------- the interface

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

bool consoleisterminal() { return isatty(STDOUT_FILENO) == 1; }

bool interrupted() { return interrupt != 0; }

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
  do {
    if (waitsat(STDIN_FILENO) && !waitready(STDIN_FILENO, POLLIN)) break;
    got = read(STDIN_FILENO, &key, 1);
  } while (got < 0 && (errno == EINTR || errno == EAGAIN) && interrupt == 0);
  restoreconsole();
  return got == 1 && interrupt == 0 ? key : -1;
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

File openread(const std::string& name) {
  int fd;
  do {
    fd = open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && interrupt == 0);
  if (interrupt != 0 && fd >= 0) {  // opening a pipe waits for its writer
    close(fd);
    return kNoFile;
  }
  return fd;
}

bool exists(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

bool isfolder(const std::string& name) {
  struct stat st;
  return (!name.empty() && name.back() == '/') || (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

std::string folderreason() { return reason(EISDIR); }

bool canwait(File f) { return waitsat(static_cast<int>(f)); }

long readsome(File file, uint8_t* buf, int n, bool waits) {
  const int fd = static_cast<int>(file);
  for (;;) {
    if (waits && !waitready(fd, POLLIN)) return -1;
    const ssize_t got = read(fd, buf, static_cast<size_t>(n));
    if (got < 0 && errno == EINTR) {
      if (interrupt != 0) return -1;
      continue;
    }
    return static_cast<long>(got);
  }
}

bool regularfile(File f) {
  struct stat st;
  return fstat(static_cast<int>(f), &st) == 0 && S_ISREG(st.st_mode);
}

void closefile(File file) {
  int fd = static_cast<int>(file);
  closequietly(fd);
}

std::unique_ptr<Destination> Destination::open(const std::string& name, const Rules& rules, Refusal& refusal) {
  auto dest = std::make_unique<PosixDestination>(rules);
  if (!dest->openfor(name, refusal)) return nullptr;
  return dest;
}

}  // namespace depthos::os
