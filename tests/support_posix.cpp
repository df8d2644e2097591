// support_posix.cpp - starting the built program as a child process with
// pipes to its standard input and output, and the POSIX-only helpers: the
// files a process holds open, a second user.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support.h"

#ifndef DEPTHOS_EXE
#error "DEPTHOS_EXE must name the built executable"
#endif
// The command that runs the build's programs where this processor cannot
// (qemu-user for another processor, or for an older x86), as a list
// separated by semicolons; empty to run them directly.
#ifndef DEPTHOS_EMULATOR
#define DEPTHOS_EMULATOR ""
#endif

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Splits the list at semicolons and drops empty pieces, so "a;;b" gives two words. An empty result
// means that programs run directly; patience() and emulated() both go by that.
std::vector<std::string> emulator() {
  std::vector<std::string> words;
  std::stringstream list(DEPTHOS_EMULATOR);
  for (std::string word; std::getline(list, word, ';');) {
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// How long a test waits for the program before it gives up on it: far
// longer than any run takes, and longer again under an emulator.
std::chrono::seconds patience() { return std::chrono::seconds(emulator().empty() ? 60 : 600); }

// Everything in Launch is applied in the child, between fork and exec, so the test process keeps
// its own limits, user, folder and environment. A child that cannot enter cwd or run the program
// exits with 127, one that cannot change user or group with 126. The caller owns the two pipe ends
// and the process, and finish() gives up all three.
Running start(const std::vector<std::string>& argv, const std::string& cwd, const Launch& how = {}) {
  // A child that ends before taking its input must not end the tests.
  static const bool quiet = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)quiet;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    // An ignored signal stays ignored across exec, so the setting made above would reach the
    // program. The default comes back first, and how.ignored can still ask for SIGPIPE to be
    // ignored.
    signal(SIGPIPE, SIG_DFL);
    // When extra is already 3 there is nothing to move, and closing it after a dup2 onto itself
    // would lose it.
    if (how.extra >= 0 && how.extra != 3) {
      dup2(how.extra, 3);
      close(how.extra);
    }
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    for (const int sig : how.ignored) signal(sig, SIG_IGN);
    // Comes after the pipes are in place, or the dup2 calls would open descriptors 0 and 1 again.
    for (const int fd : how.closed) close(fd);
    // The soft and hard limits are set alike, so an unprivileged program cannot raise its own
    // limit again. Zero is a real limit; only a negative value leaves the inherited one.
    if (how.filesizelimit >= 0) {
      const struct rlimit limit = {static_cast<rlim_t>(how.filesizelimit), static_cast<rlim_t>(how.filesizelimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (how.memorylimit >= 0) {
      const struct rlimit limit = {static_cast<rlim_t>(how.memorylimit), static_cast<rlim_t>(how.memorylimit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (how.descriptorlimit >= 0) {
      const struct rlimit limit = {static_cast<rlim_t>(how.descriptorlimit), static_cast<rlim_t>(how.descriptorlimit)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Processes are counted per real user, so with a uid given this is measured against the user
    // set below, not the one running the tests.
    if (how.processlimit >= 0) {
      const struct rlimit limit = {static_cast<rlim_t>(how.processlimit), static_cast<rlim_t>(how.processlimit)};
      setrlimit(RLIMIT_NPROC, &limit);
    }
    for (const auto& [name, value] : how.env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    // The folder is entered before the user changes, so it may be one that the second user could
    // not reach by its path.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<gid_t> groups(how.groups.begin(), how.groups.end());
    // Groups go first and the user last, because a process that has given up root may no longer
    // change its groups. With how.groups empty, setgroups drops the supplementary groups inherited
    // from the tests. Without a gid, how.groups has no effect.
    if (how.gid >= 0 && (setgroups(groups.size(), groups.data()) != 0 || setgid(static_cast<gid_t>(how.gid)) != 0)) _exit(126);
    if (how.uid >= 0 && setuid(static_cast<uid_t>(how.uid)) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, whose pending
    // output would otherwise be written twice.
    _exit(127);
  }
  // The parent lets go of the child's ends. If it kept out[1], reading the output would never meet
  // its end and would run into the deadline.
  close(in[0]);
  close(out[1]);
  return Running{pid, in[1], out[0]};
}

std::vector<std::string> depthosargv(const std::vector<std::string>& args, const Launch& how) {
  std::vector<std::string> argv = emulator();
  argv.push_back(how.exe.empty() ? std::string(DEPTHOS_EXE) : how.exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Reads what the child writes until `done` holds, its output ends, or the
// deadline passes: then it is killed, and the test fails.
template <class Done>
bool readwhile(Running& child, std::string& out, std::chrono::steady_clock::time_point deadline, Done done) {
  char buf[4096];
  while (!done()) {
    // Worked out afresh on each turn, so the deadline bounds the whole wait and a program that
    // trickles output cannot extend it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p = {child.output, POLLIN, 0};
    // With no time left poll is not called, since a negative timeout would make it wait for ever.
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Only kills; the process is still to be collected by waitpid in finish(), which then
      // reports status -1.
      kill(child.pid, SIGKILL);
      ADD_FAILURE() << "the program did not finish within " << patience().count() << " s; killed";
      return false;
    }
    const ssize_t n = read(child.output, buf, sizeof buf);
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Running startdepthos(const std::vector<std::string>& args, const std::string& cwd,
                     const Launch& how) {
  return start(depthosargv(args, how), cwd, how);
}

// The search covers all of out, so text split between two reads is found, and text already there
// returns at once. A read may bring more than the text, so out should be handed on to finish() to
// keep the output whole.
void readuntil(Running& child, std::string& out, const std::string& text) {
  readwhile(child, out, std::chrono::steady_clock::now() + patience(),
            [&] { return out.find(text) != std::string::npos; });
}

Outcome finish(Running& child, std::string out) {
  if (child.input >= 0) close(child.input);
  child.input = -1;
  // The output is drained before waitpid: a child blocked on a full pipe would never exit. The
  // condition never holds, so reading stops only at the end of output or at the deadline.
  readwhile(child, out, std::chrono::steady_clock::now() + patience(), [] { return false; });
  close(child.output);
  int status = 0;
  waitpid(child.pid, &status, 0);
  Outcome r;
  r.raw = out;
  r.out = std::move(out);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Outcome rundepthos(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& input, const Launch& how) {
  Running child = startdepthos(args, cwd, how);
  // The inputs are small, so write first; the child reads no more than a key.
  if (!input.empty()) {
    // The program may end without reading its input, so a failed write is no error here; start()
    // has made the tests ignore SIGPIPE.
    ssize_t ignored = write(child.input, input.data(), input.size());
    (void)ignored;
  }
  return finish(child);
}

bool emulated() { return !emulator().empty(); }

std::string shellcommand() {
  std::string line;
  std::vector<std::string> words = emulator();
  words.push_back(DEPTHOS_EXE);
  for (const std::string& word : words) {
    std::string quoted = "'";
    // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
    // opens them again: it's becomes 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += (line.empty() ? "" : " ") + quoted + "'";
  }
  return line;
}

Outcome shell(const std::string& command) {
  Running child = start({"/bin/sh", "-c", command}, "");
  return finish(child);
}

Bytes readfifo(const std::string& fifo) {
  // Without O_NONBLOCK, open itself would wait for a writer, beyond the reach of the deadline.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + patience();
  Bytes all;
  uint8_t buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "nothing more came through " << fifo;
      break;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    // EAGAIN means that a writer still holds the FIFO but has nothing waiting; a read of 0 means
    // that the last writer has closed it.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;  // the writer has gone
    all.insert(all.end(), buf, buf + n);
  }
  close(fd);
  return all;
}

int openforwriting(const std::string& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + patience();
  for (;;) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      // Later writes must block when the pipe is full, since Stalled::send expects its whole count
      // to be taken.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    // ENXIO is how a non-blocking open reports that no reader is there yet, so only that is tried
    // again, every millisecond. Other errors fail at once.
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no reader opened " << fifo;
      return -1;
    }
    usleep(1000);
  }
}
bool havecommand(const std::string& name) {
  return shell("command -v " + name + " >/dev/null 2>&1").status == 0;
}

namespace {

// The files process pid has open in folder dir: their /proc/PID/fd links.
std::vector<std::string> filesin(int pid, const std::string& dir) {
  std::vector<std::string> found;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  // With the error code given, a process that has gone yields an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(fds, ignored)) {
    const std::string target = fs::read_symlink(entry.path(), ignored).string();
    // The added slash keeps /tmp/a from matching /tmp/ab. The /proc link is kept rather than its
    // target, because it still leads to a file that has no name.
    if (target.rfind(dir + "/", 0) == 0) found.push_back(entry.path().string());
  }
  return found;
}

}  // namespace

namespace {

// Whether every thread of process pid waits in the kernel (state S).
bool allwaiting(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  bool any = false;
  for (const auto& entry : fs::directory_iterator(tasks, ignored)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');  // the name, in parentheses, may hold spaces
    // The state letter stands two places after the last parenthesis: in "12 (a b) S" that is at 7
    // and the S at 9. A line cut short, as from a thread that has just ended, counts as not
    // waiting.
    if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'S') return false;
    any = true;
  }
  return any;
}

// The files of pid in dir once it has settled: it waits (a stalled run waits
// for its source), with the same files open at two looks 20 ms apart. A run
// opens and closes other files there on its way (the destination itself,
// a probe of what a new file gets), which a first look could catch.
std::vector<std::string> settledfilesin(int pid, const std::string& dir) {
  // 250 looks of 20 ms each make the five seconds.
  for (int i = 0; i < 250; ++i) {
    const auto files = filesin(pid, dir);
    const bool waiting = allwaiting(pid);
    usleep(20000);
    if (!files.empty() && waiting && allwaiting(pid) && filesin(pid, dir) == files) return files;
  }
  return {};
}

}  // namespace

bool waitforfilein(int pid, const std::string& dir) { return !settledfilesin(pid, dir).empty(); }

std::string heldfilein(int pid, const std::string& dir) {
  const auto files = settledfilesin(pid, dir);
  return files.empty() ? "" : files.front();
}

// The FIFO must exist before the program starts, and openforwriting() returns only once the
// program has opened it. The source needs at least 148 bytes: the 128 of the header and 20 of
// image data. The feed stays open afterwards, so the program waits for more instead of meeting the
// end of its source.
Stalled::Stalled(const Scratch& dir, Bytes source, const std::string& dest, const Launch& how,
                 const std::string& answer, const std::string& watch)
    : whole(std::move(source)) {
  mkdir(dir.path("out").c_str(), 0777);
  mkfifo(dir.path("d.pcx").c_str(), 0666);
  child = startdepthos({"d.pcx", dest}, dir.dir, how);
  if (!answer.empty() && write(child.input, answer.data(), answer.size()) < 0) ADD_FAILURE();
  feed = openforwriting(dir.path("d.pcx"));
  send(128 + 20);
  caught = waitforfilein(child.pid, watch.empty() ? dir.path("out") : watch);
}

// The caller keeps sent + n within the source; nothing here checks it.
void Stalled::send(size_t n) {
  if (write(feed, whole.data() + sent, n) != static_cast<ssize_t>(n)) ADD_FAILURE() << "feed";
  sent += n;
}

Outcome Stalled::complete() {
  send(whole.size() - sent);
  // Closing the feed marks the end of the source, so it must come before finish() waits for the
  // run.
  close(feed);
  return finish(child);
}

// After true the run still has to be ended with stop() or complete(). After false it has been
// completed and collected already, and its outcome is dropped.
bool Stalled::signal(int sig) {
  if (kill(child.pid, sig) == 0) return true;
  complete();
  return false;
}

Outcome Stalled::stop(int sig) {
  kill(child.pid, sig);
  const Outcome r = finish(child);
  // The feed is closed only after the run has ended, so that the signal ends it and not a source
  // cut short.
  close(feed);
  return r;
}

int modeoffilein(int pid, const std::string& dir) {
  struct stat st;
  for (const auto& link : settledfilesin(pid, dir)) {
    // stat follows the /proc link to the open file itself, so this works for an unnamed file too.
    // The mask drops the file type and keeps the permission and set-id bits.
    if (stat(link.c_str(), &st) == 0) return static_cast<int>(st.st_mode & 07777);
  }
  return -1;
}

bool seconduser(int& uid, int& gid, const char* name) {
  if (geteuid() != 0) return false;
  if (getpwnam(name) == nullptr) {
    shell(std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") + name +
          " >/dev/null 2>&1");
  }
  // The second lookup decides, whatever useradd returned. On false, uid and gid are left as they
  // were.
  const struct passwd* user = getpwnam(name);
  if (user == nullptr) return false;
  uid = static_cast<int>(user->pw_uid);
  gid = static_cast<int>(user->pw_gid);
  return true;
}

bool testgroup(const char* name, int& gid) {
  if (geteuid() != 0) return false;
  if (getgrnam(name) == nullptr) shell(std::string("groupadd --system ") + name + " >/dev/null 2>&1");
  const struct group* g = getgrnam(name);
  if (g == nullptr) return false;
  gid = static_cast<int>(g->gr_gid);
  return true;
}

bool groupmember(const char* user, const char* group, int& uid, int& gid) {
  int groupid = -1;
  if (!testgroup(group, groupid) || !seconduser(uid, gid, user)) return false;
  // -a adds to the user's groups, where -G alone would replace them. The gid returned is the
  // user's primary group, so a program started as this user has the extra group only if
  // Launch::groups lists it.
  shell(std::string("usermod -a -G ") + group + " " + user + " >/dev/null 2>&1");
  return true;
}

SmallDisk::SmallDisk(const std::string& type, const Scratch& dir, int megabytes) : where(dir.path("disk-" + type)) {
  mkdir(where.c_str(), 0700);
  // Without root the folder exists but mounted stays false, which a test has to look at before it
  // uses the disk.
  if (geteuid() != 0) return;
  const std::string size = std::to_string(megabytes) + "m";
  if (type == "tmpfs") {
    mounted = mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  } else {
    const std::string image = dir.path("disk-" + type + ".img");
    // -m 0: no blocks kept back for root, who runs these tests.
    mounted = shell("truncate -s " + size + " " + image + " && mkfs." + type + " -q -F -m 0 " + image +
                    " >/dev/null 2>&1 && mount -o loop " + image + " " + where + " >/dev/null 2>&1")
                  .status == 0;
  }
  // The mounted file system's root has a mode of its own that hides the folder's; this one lets
  // other users in.
  if (mounted) chmod(where.c_str(), 0755);
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the disk out of the tree even while a file on it is open. The Scratch must
  // outlive this object, so that its folder is removed only after the unmount.
  if (mounted) umount2(where.c_str(), MNT_DETACH);
}

long long SmallDisk::freebytes() const {
  struct statvfs fs;
  if (statvfs(where.c_str(), &fs) != 0) return -1;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}

bool SmallDisk::leave(long long room) {
  const std::string filler = where + "/filler";
  std::remove(filler.c_str());
  const long long free = freebytes();
  if (free < room) return false;
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
  // With 16000000 bytes free and a room of 1000000, the filler takes 15000000. posix_fallocate
  // reserves real blocks, which merely setting a length would not, and it rejects a length of 0,
  // so an exact fit is let through without it.
  const bool ok = fd >= 0 && (free == room || posix_fallocate(fd, 0, free - room) == 0);
  if (fd >= 0) close(fd);
  return ok;
}

std::string publiccopy(const std::string& folder) {
  const std::string copy = folder + "/depthos";
  writefile(copy, readfile(DEPTHOS_EXE));
  chmod(copy.c_str(), 0755);
  return copy;
}


QuietConsole::QuietConsole() {
  // Text buffered so far belongs on the real output, so it is written before descriptor 1 is
  // switched.
  std::fflush(stdout);
  saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
}

QuietConsole::~QuietConsole() {
  // Flushed while descriptor 1 still leads to /dev/null; text left in the buffer would otherwise
  // appear once the real output is back.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
}

}  // namespace testing_support
