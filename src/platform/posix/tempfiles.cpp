// tempfiles.cpp - temporary files: unnamed where the file system has them
// (O_TMPFILE), so that not even SIGKILL can leave one behind; elsewhere a
// hidden name that says whose it is, ".depthos-HOST-PID-N", which a crash
// removes, and which a later run into the same folder removes if a kill
// that cannot be caught left it: once its process is gone from this host,
// and only if it is that run's user's own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix.h"

namespace depthos::os {

namespace {

constexpr char kTempPrefix[] = ".depthos-";
constexpr size_t kHostChars = 64;      // of the host's name, at most, in a temporary file's name
constexpr size_t kTempNameSize = 128;  // ".depthos-HOST-PID-N" and its terminator

// This host's name as a temporary file's name carries it: letters, digits,
// dots, hyphens and underscores, any other byte as an underscore.
std::string hostpart() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  std::string part;
  for (size_t i = 0; host[i] != '\0' && part.size() < kHostChars; ++i) {
    const char c = host[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    part += plain ? c : '_';
  }
  return part;
}

// The process whose temporary file in this folder `name` is, if it is one
// of this host's: its process id, or 0.
long strayof(const std::string& name, const std::string& ours) {
  if (name.compare(0, ours.size(), ours) != 0) return 0;
  // PID-N after the host's part: two runs of digits.
  const char* at = name.c_str() + ours.size();
  char* end = nullptr;
  const long pid = std::strtol(at, &end, 10);
  if (end == at || *end != '-' || pid <= 0) return 0;
  const char* attempt = end + 1;
  std::strtol(attempt, &end, 10);
  return end != attempt && *end == '\0' ? pid : 0;
}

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

std::string tempnameof(int attempt) {
  static const std::string host = hostpart();
  return kTempPrefix + host + "-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
}

void removestrays(int folder) {
  const int list = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list < 0) return;  // a folder that may not be listed: nothing is looked for
  DIR* names = fdopendir(list);
  if (names == nullptr) {
    close(list);
    return;
  }
  const std::string ours = kTempPrefix + hostpart() + "-";
  const uid_t me = geteuid();
  const pid_t self = getpid();
  while (const struct dirent* entry = readdir(names)) {
    const std::string name = entry->d_name;
    const long pid = strayof(name, ours);
    if (pid == 0 || pid == self) continue;
    struct stat st;
    if (fstatat(list, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me ||
        st.st_nlink != 1) {
      continue;
    }
    // Gone, not merely another user's (EPERM): only then is it a stray.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    unlinkat(list, name.c_str(), 0);
  }
  closedir(names);
}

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
