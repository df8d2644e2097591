// support_posix.cpp - starting the built program as a child process with
// pipes to its standard input and output, and the POSIX-only helpers: the
// files a process holds open, a second user.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support.h"

#ifndef DEPTHOS_EXE
#error "DEPTHOS_EXE must name the built executable"
#endif

namespace testing_support {

namespace fs = std::filesystem;

namespace {

Running start(const std::vector<std::string>& argv, const std::string& cwd, const Launch& how = {}) {
  // A child that ends before taking its input must not end the tests.
  static const bool quiet = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)quiet;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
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
    for (const int fd : how.closed) close(fd);
    if (how.filesizelimit >= 0) {
      const struct rlimit limit = {static_cast<rlim_t>(how.filesizelimit), static_cast<rlim_t>(how.filesizelimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (how.processlimit >= 0) {
      const struct rlimit limit = {static_cast<rlim_t>(how.processlimit), static_cast<rlim_t>(how.processlimit)};
      setrlimit(RLIMIT_NPROC, &limit);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (how.gid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(how.gid)) != 0)) _exit(126);
    if (how.uid >= 0 && setuid(static_cast<uid_t>(how.uid)) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return Running{pid, in[1], out[0]};
}

std::vector<std::string> depthosargv(const std::vector<std::string>& args, const Launch& how) {
  std::vector<std::string> argv{how.exe.empty() ? std::string(DEPTHOS_EXE) : how.exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

Running startdepthos(const std::vector<std::string>& args, const std::string& cwd,
                     const Launch& how) {
  return start(depthosargv(args, how), cwd, how);
}

void readuntil(Running& child, std::string& out, const std::string& text) {
  char buf[4096];
  ssize_t n;
  while (out.find(text) == std::string::npos && (n = read(child.output, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
}

Outcome finish(Running& child, std::string out) {
  if (child.input >= 0) close(child.input);
  child.input = -1;
  char buf[4096];
  ssize_t n;
  while ((n = read(child.output, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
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
    ssize_t ignored = write(child.input, input.data(), input.size());
    (void)ignored;
  }
  return finish(child);
}

Outcome shell(const std::string& command) {
  Running child = start({"/bin/sh", "-c", command}, "");
  return finish(child);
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
  for (const auto& entry : fs::directory_iterator(fds, ignored)) {
    const std::string target = fs::read_symlink(entry.path(), ignored).string();
    if (target.rfind(dir + "/", 0) == 0) found.push_back(entry.path().string());
  }
  return found;
}

}  // namespace

bool waitforfilein(int pid, const std::string& dir) {
  for (int i = 0; i < 500; ++i) {
    if (!filesin(pid, dir).empty()) return true;
    usleep(10000);
  }
  return false;
}

int modeoffilein(int pid, const std::string& dir) {
  struct stat st;
  for (const auto& link : filesin(pid, dir)) {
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
  const struct passwd* user = getpwnam(name);
  if (user == nullptr) return false;
  uid = static_cast<int>(user->pw_uid);
  gid = static_cast<int>(user->pw_gid);
  return true;
}

std::string publiccopy(const std::string& folder) {
  const std::string copy = folder + "/depthos";
  writefile(copy, readfile(DEPTHOS_EXE));
  chmod(copy.c_str(), 0755);
  return copy;
}


QuietConsole::QuietConsole() {
  std::fflush(stdout);
  saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
}

QuietConsole::~QuietConsole() {
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
}

}  // namespace testing_support
