// waiting.cpp - reads and writes that may wait without end (on a pipe, a
// socket, a terminal or another device) and are broken off by an
// interrupt; the system's reasons for failures.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/posix.h"

namespace depthos::os {

bool waitsat(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

void closequietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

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

bool failed(int error, std::string& why) {
  why = reason(error);
  return false;
}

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

}  // namespace depthos::os
