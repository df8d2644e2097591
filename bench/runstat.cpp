// runstat.cpp - runs a command and prints its wall time and peak resident
// memory, for the whole-run comparison. A small program of its own, so that
// the memory measured is the command's and not that of a large parent.
//
//   runstat [-m] [-o FILE] COMMAND [ARGS...]   prints "SECONDS KIB"
//
// The peak the kernel reports at the end of a run with many threads can
// fall short of the real one: each thread's count of resident pages reaches
// the total only now and then. With -m the command's /proc status (VmHWM) is
// also read every tenth of a millisecond while it runs, and the larger peak
// is printed; the time is then not worth taking.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The command's peak resident memory so far, in KiB, from /proc; 0 if gone.
long peakof(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool sample = false;
  if (argc > 1 && std::strcmp(argv[1], "-m") == 0) {
    sample = true;
    first = 2;
  }
  const char* out = nullptr;
  if (argc > first + 1 && std::strcmp(argv[first], "-o") == 0) {
    out = argv[first + 1];
    first += 2;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: runstat [-o FILE] COMMAND [ARGS...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int sink = open(out != nullptr ? out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int none = open("/dev/null", O_RDONLY);
    if (sink < 0 || none < 0) _exit(127);
    dup2(sink, STDOUT_FILENO);
    dup2(none, STDIN_FILENO);
    execvp(argv[first], argv + first);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  long sampled = 0;
  if (pid < 0) return 2;
  if (sample) {
    // Until it ends: a zombie's status shows no memory, so the last reading stands.
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
      sampled = std::max(sampled, peakof(pid));
      usleep(100);
    }
  } else if (wait4(pid, &status, 0, &usage) != pid) {
    return 2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f %ld\n", seconds, std::max(sampled, usage.ru_maxrss));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
