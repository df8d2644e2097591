// files.cpp - the plain file calls: the source opened and closed, and
// whether a name exists or is a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix.h"

namespace depthos::os {

File openread(const std::string& name, std::string& why) {
  int fd;
  do {
    fd = open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && interrupt == 0);
  const int error = errno;
  why.clear();
  if (fd < 0 && interrupt == 0 && error != ENOENT && error != ENOTDIR && exists(name)) why = reason(error);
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

bool regularfile(File f) {
  struct stat st;
  return fstat(static_cast<int>(f), &st) == 0 && S_ISREG(st.st_mode);
}

void closefile(File file) {
  int fd = static_cast<int>(file);
  closequietly(fd);
}

}  // namespace depthos::os
