// hostile_test.cpp - runs under hostile conditions: signals mid-run, closed
// standard descriptors, file-size limits, other users' files and folders,
// links, names at the system's limits, and a folder renamed mid-run. The
// promise under test: the destination is complete or absent, an existing one
// stays as it was until it is replaced whole, no stray file is left, and
// nobody gets access they should not have.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "depthos.h"
#include "support.h"

using namespace testing_support;

namespace {

using Names = std::vector<std::string>;

const std::string kInterrupted = "\nInterrupted, destination not written.\n";

#ifndef _WIN32
// Starts a copy of the program, put in `bin` for anyone to run, as user uid.
Launch asotheruser(int uid, int gid, const Scratch& bin) {
  chmod(bin.dir.c_str(), 0755);
  Launch how;
  how.uid = uid;
  how.gid = gid;
  how.exe = publiccopy(bin.dir);
  return how;
}

#endif

TEST(Signals, EveryOneThatWouldEndTheProcessCancelsTheRun) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("signals and FIFOs");
#else
  std::vector<int> cases = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT,      SIGUSR1, SIGUSR2,
                            SIGALRM, SIGXCPU,   SIGVTALRM, SIGPROF, SIGRTMIN + 3, SIGRTMAX};
  // A fault signal sent by another process. The thread sanitizer calls the
  // handler of such a signal at once, inside its own locks, where the
  // handler's write() then waits for ever: under it they are left out.
  if (!kThreadSanitizer) cases.insert(cases.end(), {SIGSEGV, SIGABRT});
  std::vector<int> unsent;
  for (const int sig : cases) {
    Scratch dir;
    mkdir(dir.path("out").c_str(), 0777);
    writefile(dir.path("out/o.pcx"), {4, 5, 6});
    Stalled run(dir, flat(100, 50, 3), "out/o.pcx");
    EXPECT_TRUE(run.caught) << "signal " << sig;
    if (!run.signal(sig)) {
      unsent.push_back(sig);
      continue;
    }
    const Outcome r = run.stop(0);
    EXPECT_EQ(r.status, 1) << "signal " << sig;
    EXPECT_TRUE(endswith(r.out, kInterrupted)) << "signal " << sig << ": " << r.out;
    EXPECT_NE(r.out.find("Processing image"), std::string::npos) << "the screen before it is kept";
    EXPECT_EQ(tree(dir.dir), (Names{"d.pcx", "out", "out/o.pcx"})) << "signal " << sig;
    EXPECT_EQ(readfile(dir.path("out/o.pcx")), (Bytes{4, 5, 6})) << "signal " << sig;
  }
  if (!unsent.empty()) GTEST_SKIP() << "this process cannot send signal " << testing::PrintToString(unsent) << " (an emulator's)";
#endif
}

TEST(Signals, ThoseIgnoredByTheCallerStayIgnored) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("signals and FIFOs");
#else
  Scratch dir;
  const Bytes source = flat(100, 50, 3);
  Launch how;
  how.ignored = {SIGHUP, SIGINT};  // nohup, and a script's background job
  Stalled run(dir, source, "out/o.pcx", how, "");
  EXPECT_TRUE(run.caught);
  kill(run.child.pid, SIGHUP);
  kill(run.child.pid, SIGINT);
  const Outcome r = run.complete();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readfile(dir.path("out/o.pcx")), reference(source));
#endif
}

TEST(Signals, AReaderThatGoesAwayOrAFileSizeLimitFailsOnlyWhatItMust) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("SIGPIPE and file-size limits");
#else
  Scratch dir;
  const Bytes source = depthmap(window(400, 60), noisemap(400, 60, 7, 40));
  writefile(dir.path("d.pcx"), source);

  // The console's reader is gone before the first message: the run goes on.
  Running gone = startdepthos({"d.pcx", "a.pcx"}, dir.dir);
  close(gone.output);
  gone.output = open("/dev/null", O_RDONLY);
  EXPECT_EQ(finish(gone).status, 0);
  EXPECT_EQ(readfile(dir.path("a.pcx")), reference(source));

  // A file-size limit below the destination's size: a failed write, be it
  // the first, one in the middle or the very last (a wide map's destination
  // is written in many parts; this one's whole at the end); at its size, none.
  const Bytes wide = depthmap(window(2000, 60), noisemap(2000, 60, 7, 40));
  writefile(dir.path("w.pcx"), wide);
  const long long size = static_cast<long long>(reference(source).size());
  const long long widesize = static_cast<long long>(reference(wide).size());
  struct Limit {
    const char* map;
    long long bytes;
    bool fits;
  };
  const Limit limits[] = {{"d.pcx", 4096, false},         {"d.pcx", size - 1, false}, {"d.pcx", size, true},
                          {"w.pcx", widesize / 2, false}, {"w.pcx", widesize - 1, false}};
  for (const Limit& limit : limits) {
    Launch small;
    small.filesizelimit = limit.bytes;
    const Outcome r = rundepthos({limit.map, "b.pcx"}, dir.dir, "", small);
    if (limit.fits) {
      EXPECT_EQ(r.status, 0) << limit.map << " " << limit.bytes << r.out;
      EXPECT_EQ(readfile(dir.path("b.pcx")), reference(source));
      std::remove(dir.path("b.pcx").c_str());
    } else {
      EXPECT_EQ(r.status, 1) << limit.map << " " << limit.bytes;
      EXPECT_TRUE(endswith(r.out, "\nCan't write destination file : b.pcx (File too large)\n")) << r.out;
    }
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.pcx", "d.pcx", "w.pcx"})) << limit.map << " " << limit.bytes;
  }
#endif
}

TEST(ClosedDescriptors, AreNeverHandedToTheRunsOwnFiles) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("fork and descriptor numbers");
#else
  Scratch dir;
  const Bytes source = flat(60, 8, 12);
  writefile(dir.path("d.pcx"), source);
  struct Case {
    int closed;
    bool destexists;
    int status;
  };
  // A closed standard input answers the question no; a closed output or
  // error changes nothing for the destination.
  const Case cases[] = {{0, true, 1}, {0, false, 0}, {1, true, 0}, {1, false, 0}, {2, false, 0}};
  for (const Case& c : cases) {
    std::remove(dir.path("o.pcx").c_str());
    if (c.destexists) writefile(dir.path("o.pcx"), {1, 2, 3});
    Launch how;
    how.closed = {c.closed};
    const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir, "y", how);
    EXPECT_EQ(r.status, c.status) << "closed " << c.closed;
    const Bytes expected = c.status == 0 ? reference(source) : Bytes{1, 2, 3};
    EXPECT_EQ(readfile(dir.path("o.pcx")), expected) << "closed " << c.closed;
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"d.pcx", "o.pcx"}));
  }
#endif
}

TEST(Permissions, TheFileBeingWrittenIsPrivateUntilItIsComplete) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("file modes and /proc");
#else
  Scratch dir;
  const mode_t old = umask(022);
  Stalled run(dir, flat(100, 50, 3), "out/new.pcx");
  umask(old);
  ASSERT_TRUE(run.caught);
  EXPECT_EQ(modeoffilein(run.child.pid, dir.path("out")), 0600);
  EXPECT_EQ(run.complete().status, 0);
  struct stat st;
  ASSERT_EQ(stat(dir.path("out/new.pcx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
}

// Runs as a second user, in folders and over files of that user or root's.
TEST(Permissions, OtherUsersFilesAndFoldersAreTreatedAsOpeningThemWould) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("a second user");
#else
  int uid = -1, gid = -1;
  if (!seconduser(uid, gid)) GTEST_SKIP() << "needs root to make a second user";
  Scratch dir;
  chmod(dir.dir.c_str(), 0755);
  const Bytes source = flat(48, 6, 30);
  writefile(dir.path("d.pcx"), source);
  chmod(dir.path("d.pcx").c_str(), 0644);
  const Bytes old = {7, 7, 7};
  auto folder = [&](const std::string& name, mode_t mode, int owner) {
    mkdir(dir.path(name).c_str(), 0700);
    chown(dir.path(name).c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner == 0 ? 0 : gid));
    chmod(dir.path(name).c_str(), mode);
  };
  auto file = [&](const std::string& name, mode_t mode, int owner) {
    writefile(dir.path(name), old);
    chown(dir.path(name).c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner == 0 ? 0 : gid));
    chmod(dir.path(name).c_str(), mode);
  };
  folder("open", 0777, 0);
  file("open/roots.pcx", 0644, 0);   // another user's file, not writable
  file("open/mine.pcx", 0444, uid);  // our own read-only file
  folder("sticky", 01777, 0);
  file("sticky/shared.pcx", 0666, 0);  // writable, but the folder takes no replacement
  folder("locked", 0555, uid);
  file("locked/mine.pcx", 0644, uid);  // writable, in a folder that takes no new file

  Scratch bin;
  Launch asuser = asotheruser(uid, gid, bin);
  struct Case {
    std::string dest;
    bool written;
  };
  const Case cases[] = {{"open/roots.pcx", false}, {"open/mine.pcx", false},
                        {"sticky/shared.pcx", true}, {"locked/mine.pcx", true}};
  for (const Case& c : cases) {
    struct stat before;
    ASSERT_EQ(stat(dir.path(c.dest).c_str(), &before), 0);
    const Outcome r = rundepthos({"d.pcx", c.dest}, dir.dir, "y", asuser);
    struct stat after;
    ASSERT_EQ(stat(dir.path(c.dest).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.dest << ": the same file, written in place or not at all";
    EXPECT_EQ(after.st_uid, before.st_uid) << c.dest;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.dest;
    if (c.written) {
      EXPECT_EQ(r.status, 0) << c.dest << r.out;
      EXPECT_EQ(readfile(dir.path(c.dest)), reference(source)) << c.dest;
    } else {
      EXPECT_EQ(r.status, 1) << c.dest;
      EXPECT_TRUE(endswith(r.out, "Already exists, overwrite Y/N?\nCan't create destination file : " +
                                      c.dest + " (Permission denied)\n"))
          << r.out;
      EXPECT_EQ(readfile(dir.path(c.dest)), old) << c.dest;
    }
  }
  EXPECT_EQ(tree(dir.dir), (Names{"d.pcx", "locked", "locked/mine.pcx", "open", "open/mine.pcx",
                                  "open/roots.pcx", "sticky", "sticky/shared.pcx"}));
#endif
}

// A map big enough for helpers, run by a user allowed only so many
// processes and threads: whichever threads cannot start (a helper, the
// reader, the output thread, or all), the run goes on without them and the
// destination is the same.
TEST(Threads, ThoseThatCannotStartChangeNothing) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("a second user and its process limit");
#else
  if (emulated()) GTEST_SKIP() << "the emulator starts threads of its own, which the limit counts";
  int uid = -1, gid = -1;
  if (!seconduser(uid, gid, "depthos-threads")) GTEST_SKIP() << "needs root to make a second user";
  Scratch dir;
  chmod(dir.dir.c_str(), 0777);
  writefile(dir.path("d.pcx"), depthmap(window(4096, 1024), spheremap(4096, 1024)));
  chmod(dir.path("d.pcx").c_str(), 0644);
  Scratch bin;
  Launch asuser = asotheruser(uid, gid, bin);
  ASSERT_EQ(rundepthos({"d.pcx", "free.pcx"}, dir.dir, "", asuser).status, 0);
  const Bytes expected = readfile(dir.path("free.pcx"));
  // The leak checker of an address-sanitizer build needs a thread of its own
  // as the run ends, which the limit may not leave it.
  const char* given = std::getenv("ASAN_OPTIONS");
  const bool hadoptions = given != nullptr;
  const std::string options = hadoptions ? given : "";
  setenv("ASAN_OPTIONS", (options + ":detect_leaks=0").c_str(), 1);
  // The process itself counts as one: 1 starts no thread, 2 the first
  // helper, 3 the reader too, 4 the output thread, and so on.
  for (const long limit : {1, 2, 3, 4, 5, 7, 12}) {
    asuser.processlimit = limit;
    const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir, "", asuser);
    EXPECT_EQ(r.status, 0) << limit << r.out;
    EXPECT_EQ(readfile(dir.path("o.pcx")), expected) << limit;
    std::remove(dir.path("o.pcx").c_str());
  }
  if (hadoptions) {
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  EXPECT_EQ(tree(dir.dir), (Names{"d.pcx", "free.pcx"}));
#endif
}

// With too little memory the run either still completes (the single pass
// needs little) or fails with one message, status 1 and nothing left.
TEST(Memory, RunningOutEndsTheRunCleanly) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("a memory limit");
#else
  if (kSanitizer) GTEST_SKIP() << "a sanitizer's runtime needs far more address space than the limits tried";
  if (emulated()) GTEST_SKIP() << "the emulator needs far more address space than the limits tried";
  Scratch dir;
  // Large enough that the run has helpers from the start, whose ring of
  // lines the lower limits do not leave room for.
  const Bytes source = depthmap(window(4096, 2048), spheremap(4096, 2048));
  writefile(dir.path("d.pcx"), source);
  const Bytes expected = reference(source);
  int failed = 0, done = 0;
  // (Below 2 MiB the system cannot even load the program.)
  for (const long megabytes : {2, 3, 4, 6, 12, 64}) {
    Launch how;
    how.memorylimit = megabytes << 20;
    const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir, "", how);
    if (r.status == 0) {
      ++done;
      EXPECT_EQ(readfile(dir.path("o.pcx")), expected) << megabytes << " MiB";
    } else {
      ++failed;
      EXPECT_EQ(r.status, 1) << megabytes << " MiB";
      EXPECT_TRUE(endswith(r.out, "\nDEPTHOS failed : Out of memory\n")) << megabytes << " MiB: " << r.out;
      EXPECT_FALSE(fileexists(dir.path("o.pcx"))) << megabytes << " MiB";
    }
    std::remove(dir.path("o.pcx").c_str());
  }
  EXPECT_GT(failed, 0) << "no limit was low enough to be felt";
  EXPECT_GT(done, 0);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"d.pcx"});
#endif
}

TEST(Links, OnesThatTheSystemWouldNotFollowAreNotFollowed) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("a second user and symbolic links");
#else
  int uid = -1, gid = -1;
  if (!seconduser(uid, gid)) GTEST_SKIP() << "needs root to make a second user";
  // The system's own protection of links in shared folders, on for the test.
  const std::string setting = "/proc/sys/fs/protected_symlinks";
  const Bytes was = readfile(setting);
  if (was != Bytes{'1', '\n'} && shell("echo 1 > " + setting).status != 0) {
    GTEST_SKIP() << "fs.protected_symlinks is off and cannot be turned on";
  }
  struct Restore {
    std::string setting;
    Bytes was;
    ~Restore() {
      if (!was.empty()) shell("echo " + std::string(1, static_cast<char>(was[0])) + " > " + setting);
    }
  } restore{setting, was};
  Scratch dir;
  chmod(dir.dir.c_str(), 0755);
  writefile(dir.path("d.pcx"), flat(24, 1));
  writefile(dir.path("target.pcx"), {1, 2});
  mkdir(dir.path("sticky").c_str(), 0777);
  chmod(dir.path("sticky").c_str(), 01777);
  // Another user's links in a shared sticky folder, to a file and to nothing.
  for (const std::string name : {"existing", "dangling"}) {
    const std::string link = dir.path("sticky/" + name + ".pcx");
    symlink(dir.path(name == "existing" ? "target.pcx" : "made.pcx").c_str(), link.c_str());
    lchown(link.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    const Outcome r = rundepthos({"d.pcx", "sticky/" + name + ".pcx"}, dir.dir, "y");
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_TRUE(endswith(r.out, "Can't create destination file : sticky/" + name +
                                    ".pcx (Permission denied)\n"))
        << r.out;
  }
  EXPECT_EQ(readfile(dir.path("target.pcx")), (Bytes{1, 2}));
  EXPECT_FALSE(fileexists(dir.path("made.pcx")));
#endif
}

TEST(Links, ThoseEndingAtAPipeAreWrittenInto) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("/proc/self/fd");
#else
  Scratch dir;
  const Bytes source = flat(64, 5, 30);
  writefile(dir.path("d.pcx"), source);
  ASSERT_EQ(symlink("/proc/self/fd/3", dir.path("three.pcx").c_str()), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Bytes received;
  Launch how;
  how.extra = fds[1];
  Running child = startdepthos({"d.pcx", "three.pcx"}, dir.dir, how);
  close(fds[1]);
  std::thread reader([&] {
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.insert(received.end(), buf, buf + n);
  });
  if (write(child.input, "y", 1) != 1) ADD_FAILURE();
  const Outcome r = finish(child);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(received, reference(source));
#endif
}

TEST(Names, AnyNameAndPathTheFileSystemTakes) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("names of 255 characters in paths of 4,000");
#else
  Scratch dir;
  const Bytes source = flat(30, 2, 9);
  // A 255-character destination name, the longest a folder takes.
  const std::string longest(251, 'n');
  writefile(dir.path("d.pcx"), source);
  Outcome r = rundepthos({"d.pcx", longest}, dir.dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readfile(dir.path(longest + ".pcx")), reference(source));
  // One more is refused by the system, with its own reason.
  r = rundepthos({"d.pcx", longest + "nn.pcx"}, dir.dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(endswith(r.out, " (File name too long)\n")) << r.out;
  // A path of about 4,000 characters, for the source and the destination.
  std::string deep = ".";
  for (int i = 0; i < 15; ++i) {
    deep += "/" + std::string(250, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(dir.path(deep).c_str(), 0755), 0);
  }
  writefile(dir.path(deep + "/d.pcx"), source);
  r = rundepthos({deep + "/d.pcx", deep + "/o.pcx"}, dir.dir);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 200);
  EXPECT_EQ(readfile(dir.path(deep + "/o.pcx")), reference(source));
#endif
}

TEST(Folder, RenamedMidRunGetsTheWholeDestinationInItsNewPlace) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("FIFOs and /proc");
#else
  Scratch dir;
  const Bytes source = flat(100, 50, 3);
  Stalled run(dir, source, "out/o.pcx");
  ASSERT_TRUE(run.caught);
  ASSERT_EQ(rename(dir.path("out").c_str(), dir.path("moved").c_str()), 0);
  EXPECT_EQ(run.complete().status, 0);
  EXPECT_EQ(tree(dir.dir), (Names{"d.pcx", "moved", "moved/o.pcx"}));
  EXPECT_EQ(readfile(dir.path("moved/o.pcx")), reference(source));
#endif
}

// Where the file system has no unnamed files, a hidden temporary name in
// the destination's folder serves, and is gone after every kind of ending.
TEST(NamedTemporaryFile, IsRemovedAfterEveryEnding) {
  Scratch dir;
  const Bytes source = flat(40, 4, 50);
  Bytes damaged = source;
  damaged.resize(130);
  writefile(dir.path("d.pcx"), source);
  writefile(dir.path("bad.pcx"), damaged);
  writefile(dir.path("old.pcx"), {3});
  depthos::Settings named;
  named.namedtemponly = true;
  const int fresh = runinprocess(dir.path("d.pcx"), dir.path("new.pcx"), named);
  const int failed = runinprocess(dir.path("bad.pcx"), dir.path("other.pcx"), named);
  EXPECT_EQ(fresh, 0);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(readfile(dir.path("new.pcx")), reference(source));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"bad.pcx", "d.pcx", "new.pcx", "old.pcx"}));
}

// ---------------------------------------------------------------- the terminal

#ifndef _WIN32
// An interactive job-control shell in a pseudo-terminal, typed into and read
// back as a person at a terminal would.
struct JobShell {
  int master = -1;
  pid_t pid = -1;
  std::string seen;

  // dash, or bash (whose kill sends a stopped job SIGCONT after the signal).
  explicit JobShell(bool bash = false) {
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      setenv("PS1", "$ ", 1);
      if (bash) {
        execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
      } else {
        execl("/bin/dash", "dash", "-i", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
  }
  ~JobShell() {
    type("exit\n");
    close(master);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  void type(const std::string& keys) {
    if (write(master, keys.data(), keys.size()) < 0) ADD_FAILURE() << "typing";
  }
  // Reads until `text` shows after position `from` (or ten seconds pass).
  bool waitfor(const std::string& text, size_t from = 0) {
    for (int i = 0; i < 1000 && seen.find(text, from) == std::string::npos; ++i) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      }
    }
    return seen.find(text, from) != std::string::npos;
  }
  // Waits (up to ten seconds) until the program asking the question has the
  // terminal in single-key mode: a key typed before that is thrown away with
  // the rest of what was typed ahead. (A pseudo-terminal's master reports the
  // settings of its other end.)
  bool waitforkeymode() {
    for (int i = 0; i < 1000; ++i) {
      struct termios now;
      if (tcgetattr(master, &now) == 0 && (now.c_lflag & ICANON) == 0) return true;
      usleep(10000);
    }
    return false;
  }
  // Whether the terminal is in its usual line-by-line mode, with echo.
  bool usualmode() {
    const size_t from = seen.size();
    // (On one line of its own, which a shell's notice of a job cannot split.)
    type("echo MODE-$(stty -a | tr ' ' '\\n' | grep -E -x -e '-?icanon' -e '-?echo' | tr '\\n' ' ')-$((6*7))\n");
    if (!waitfor("-42\r\n", from)) return false;
    return seen.find("MODE-icanon echo -42", from) != std::string::npos;
  }
};

bool havejobshell() { return fileexists("/bin/dash"); }

// Under the thread sanitizer about one key in ten that the terminal turns
// into a signal (Ctrl-C, Ctrl-\, Ctrl-Z) for the job an interactive shell
// runs never reaches the program's handler; a small C program that only
// takes the terminal and polls it does the same under it, never without it.
constexpr const char* kLostKeys = "the thread sanitizer loses signals typed at the terminal";

#endif

// The shell at its prompt, in a scratch folder that holds a depth map d.pcx
// and a destination o.pcx that exists, so that the program asks.
class Terminal : public testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    DEPTHOS_POSIX_ONLY("a pseudo-terminal and job control");
#else
    if (!havejobshell()) GTEST_SKIP() << "no /bin/dash";
    if (kThreadSanitizer) GTEST_SKIP() << kLostKeys;
    writefile(dir.path("d.pcx"), source);
    writefile(dir.path("o.pcx"), {1});
    shell_ = std::make_unique<JobShell>();
    ASSERT_TRUE(shell_->waitfor("$ "));
#endif
  }
  Scratch dir;
  const Bytes source = flat(40, 3, 20);
#ifndef _WIN32
  std::unique_ptr<JobShell> shell_;
#endif
};

#ifndef _WIN32
TEST_F(Terminal, CtrlZAtTheQuestionGivesTheTerminalBackAndFgTakesItAgain) {
  JobShell& term = *shell_;
  term.type("cd " + dir.dir + " && " + shellcommand() + " d.pcx o.pcx\n");
  ASSERT_TRUE(term.waitfor("overwrite Y/N?"));
  ASSERT_TRUE(term.waitforkeymode());
  term.type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(term.waitfor("Stopped")) << term.seen;
  EXPECT_TRUE(term.usualmode()) << term.seen;
  size_t from = term.seen.size();
  term.type("fg\n");
  ASSERT_TRUE(term.waitfor("o.pcx\r\n", from));
  ASSERT_TRUE(term.waitforkeymode());  // the program takes the terminal back on its way on
  from = term.seen.size();
  term.type("y");  // one key, no Enter
  EXPECT_TRUE(term.waitfor("Finished.", from)) << term.seen;
  EXPECT_EQ(term.seen.find('y', from), std::string::npos) << "the key is not echoed";
  EXPECT_TRUE(term.usualmode()) << term.seen;
  EXPECT_EQ(readfile(dir.path("o.pcx")), reference(source));
}

// A run stopped at the question (Ctrl-Z) and then killed, as `kill %1` and
// `kill -HUP %1` do in bash, which follows them with SIGCONT, ends as an
// interrupt ends it, the file untouched and the terminal as it was: in the
// background it leaves the terminal alone, which would stop it again. A
// signal that comes without SIGCONT (dash's kill, and bash's for -INT)
// waits, as it does for any stopped program, and ends the run once it is
// continued (fg).
TEST_F(Terminal, ARunStoppedAtTheQuestionCanBeKilled) {
  for (const bool bash : {false, true}) {
    if (bash && !fileexists("/bin/bash")) continue;
    JobShell term(bash);
    ASSERT_TRUE(term.waitfor("$ "));
    term.type("cd " + dir.dir + "\n");
    for (const std::string how : {"", "-HUP ", "-INT "}) {
      const std::string what = std::string(bash ? "bash" : "dash") + ", kill " + how + "%1";
      size_t from = term.seen.size();
      term.type(shellcommand() + " d.pcx o.pcx\n");
      ASSERT_TRUE(term.waitfor("overwrite Y/N?", from)) << what;
      ASSERT_TRUE(term.waitforkeymode()) << what;
      term.type("\x1a");  // Ctrl-Z
      ASSERT_TRUE(term.waitfor("Stopped", from)) << what << term.seen.substr(from);
      from = term.seen.size();
      term.type("kill " + how + "%1\n");
      if (!bash || how == "-INT ") {
        ASSERT_TRUE(term.waitfor("$ ", from + 1)) << what;
        term.type("fg\n");
      }
      EXPECT_TRUE(term.waitfor("\nInterrupted, destination not written.", from)) << what << term.seen.substr(from);
      // Ended: no child of the shell but one that has exited (an interactive
      // bash may leave it unreaped until its next command line).
      bool ended = false;
      for (int i = 0; i < 500 && !ended; ++i) {
        ended = shell("ps -o stat= --ppid " + std::to_string(term.pid) + " | grep -qv '^Z'").status != 0;
        if (!ended) usleep(10000);
      }
      EXPECT_TRUE(ended) << what << " left the run: " << term.seen.substr(from);
      if (!ended) shell("pkill -KILL -P " + std::to_string(term.pid));
      EXPECT_TRUE(term.usualmode()) << what << term.seen.substr(from);
      EXPECT_EQ(readfile(dir.path("o.pcx")), Bytes{1}) << what;
    }
  }
}

TEST_F(Terminal, WhateverEndsTheQuestionLeavesTheTerminalAsItWas) {
  JobShell& term = *shell_;
  term.type("cd " + dir.dir + "\n");
  // Ctrl-C, Ctrl-\, a key that says no, and a SIGTERM from elsewhere.
  for (const std::string ending : {"\x03", "\x1c", "n", ""}) {
    const size_t from = term.seen.size();
    term.type(shellcommand() + " d.pcx o.pcx; echo STATUS-$(($? + 40))\n");
    ASSERT_TRUE(term.waitfor("overwrite Y/N?", from));
    ASSERT_TRUE(term.waitforkeymode());
    if (ending.empty()) {
      shell("pkill -TERM -P " + std::to_string(term.pid));  // the shell's one child
    } else {
      term.type(ending);
    }
    EXPECT_TRUE(term.waitfor("STATUS-41", from)) << term.seen.substr(from);
    EXPECT_TRUE(term.usualmode()) << "after " << static_cast<int>(ending.empty() ? 0 : ending[0]);
  }
  EXPECT_EQ(readfile(dir.path("o.pcx")), Bytes{1});
}
#else
TEST_F(Terminal, CtrlZAtTheQuestionGivesTheTerminalBackAndFgTakesItAgain) {}
TEST_F(Terminal, WhateverEndsTheQuestionLeavesTheTerminalAsItWas) {}
TEST_F(Terminal, ARunStoppedAtTheQuestionCanBeKilled) {}
#endif

}  // namespace
