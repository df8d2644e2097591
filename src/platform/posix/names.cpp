// names.cpp - names and links: a path's folder and name, the symbolic
// links a destination name goes through, and the kernel's rule for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/posix/posix.h"

namespace depthos::os {

namespace {

constexpr int kMaxLinkHops = 40;  // symbolic links followed before giving up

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

}  // namespace

std::string dirof(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseof(const std::string& path) { return path.substr(path.rfind('/') + 1); }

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

std::string procname(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace depthos::os
