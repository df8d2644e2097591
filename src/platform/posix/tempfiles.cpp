// tempfiles.cpp - temporary files: unnamed where the file system has them
// (O_TMPFILE), so that not even SIGKILL can leave one behind; elsewhere a
// short hidden name, which a crash removes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/posix.h"

namespace depthos::os {

namespace {

constexpr size_t kTempNameSize = 64;  // ".dpt<pid>-<n>" and its terminator

// The named temporary file of the destination being written, if any: a
// fixed array, so that the fault handler may read it.
int crashfolder = -1;
char tempname[kTempNameSize];
volatile sig_atomic_t tempnamed = 0;

}  // namespace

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

bool haveunnamed(int folder) {
  const int fd = unnamedfile(folder, O_RDWR, kPrivateMode, false);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// ".dpt<pid>-<n>".
std::string tempnameof(int attempt) { return ".dpt" + std::to_string(getpid()) + "-" + std::to_string(attempt); }

void registername(int folder, const std::string& name) {
  tempnamed = 0;
  std::snprintf(tempname, sizeof tempname, "%s", name.c_str());
  crashfolder = folder;
  tempnamed = 1;
}

void forgetname() {
  tempnamed = 0;
  crashfolder = -1;
}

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

void removeregistered() {
  if (tempnamed != 0 && crashfolder >= 0) unlinkat(crashfolder, tempname, 0);
}

}  // namespace depthos::os
