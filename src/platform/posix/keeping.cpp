// keeping.cpp - what a replaced file keeps (its access control list and
// extended attributes, its group), whether its folder lets it be replaced,
// the lock of a file written in place, and the probes of its file system
// for the room reserved ahead of the writes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>

#include "platform/posix/posix.h"

namespace depthos::os {

// A file's access control list, as Linux keeps it: the extended attribute
// system.posix_acl_access, a 4-byte version then entries of a 16-bit tag, a
// 16-bit set of rwx bits and a 32-bit id, little-endian.
const char kAclName[] = "system.posix_acl_access";
const char kCapabilityName[] = "security.capability";
constexpr size_t kAclHeader = 4;
constexpr size_t kAclEntry = 8;
constexpr uint16_t kAclUserObj = 0x01;  // the owner's entry
constexpr uint16_t kOwnerReadWrite = 6;

std::string privateacl(std::string acl) {
  for (size_t at = kAclHeader; at + kAclEntry <= acl.size(); at += kAclEntry) {
    const auto tag = static_cast<uint16_t>(static_cast<uint8_t>(acl[at]) | static_cast<uint8_t>(acl[at + 1]) << 8);
    const uint16_t perm = tag == kAclUserObj ? kOwnerReadWrite : 0;
    acl[at + 2] = static_cast<char>(perm & 0xFF);
    acl[at + 3] = static_cast<char>(perm >> 8);
  }
  return acl;
}

#ifdef __linux__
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

std::string attributeof(int fd, const std::string& name) {
  std::string value(256, '\0');
  for (;;) {
    const ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) return value.substr(0, static_cast<size_t>(got));
    if (errno != ERANGE) return "";
    value.resize(value.size() * 2);
  }
}
#else
bool readattributes(int, std::vector<Attribute>& attrs) {
  attrs.clear();
  return true;
}
bool setattribute(int, const std::string&, const std::string&) { return false; }
std::string attributeof(int, const std::string&) { return ""; }
#endif

bool ingroup(gid_t gid) {
  if (gid == getegid()) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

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
bool mountpoint(int folder, int fd) {
#if defined(__linux__) && defined(STATX_MNT_ID)
  // The mount each lies on: a bind-mounted file lies on a mount of its
  // own, though its file system may be the folder's.
  struct statx file, dir;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) == 0 &&
      statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) == 0 && (file.stx_mask & dir.stx_mask & STATX_MNT_ID) != 0) {
    return file.stx_mnt_id != dir.stx_mnt_id;
  }
#endif
  struct stat filestat, dirstat;
  return fstat(fd, &filestat) == 0 && fstat(folder, &dirstat) == 0 && filestat.st_dev != dirstat.st_dev;
}

bool mayreplace(int folder, const struct stat& old) {
  struct stat st;
  if (fstat(folder, &st) != 0) return false;
  if ((st.st_mode & S_ISVTX) == 0) return true;
  const uid_t me = geteuid();
  return me == 0 || me == old.st_uid || me == st.st_uid;
}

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

bool roomtospare(int fd, long long bytes) {
  struct statvfs fs;
  if (fstatvfs(fd, &fs) != 0) return false;
  const long double free = static_cast<long double>(fs.f_bavail) * static_cast<long double>(fs.f_frsize);
  return free >= static_cast<long double>(bytes + kRoomSpare);
}

}  // namespace depthos::os
