// destination.cpp - the destination of a run, complete or absent; an
// existing one stays as it was until the new one replaces it whole:
//   - A regular (or new) destination is written to a temporary file in its own
//     folder, reached through a descriptor of that folder. On Linux the file
//     has no name at all while it is written (O_TMPFILE), so not even SIGKILL
//     or a power cut can leave one behind; elsewhere it is a short hidden name
//     beside the destination. It is private to its owner while it is written.
//     Once every byte is written, it is given the destination's name in one
//     rename, with all a replaced file was (owner, group, mode, access
//     control list, extended attributes), or all the kernel gives a new file
//     in that folder (the umask, or the folder's default access control list).
//     Room for the image may be reserved in it ahead of the writes, and its
//     pages read into memory, so that each write finds its page there
//     (makeroom); the file is cut back to what was written before it is
//     given the name.
//   - A destination that the caller may write but cannot replace so (a
//     read-only or append-only folder, a sticky folder holding someone else's
//     file, a file whose owner, group or attributes the caller cannot give a
//     new one) is written in place: the image is made in an unnamed file in
//     TMPDIR and, under a lock on the destination and with room for it
//     reserved first, copied into the destination at the end. Only a kill or
//     an I/O failure during that copy can leave it part old, part new.
//   - A device or a pipe is written straight into.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/posix/posix.h"

namespace depthos::os {

namespace {

constexpr int kCopyBlock = 1 << 16;  // bytes copied at a time when writing in place
constexpr int kPageBlock = 4096;     // bytes of a page read back at a time

enum class Way { direct, rename, inplace };

bool refused(int error, Refusal& refusal) {
  refusal.reason = reason(error);
  return false;
}

// Whether an error making a file in a folder, or renaming there, means the
// folder takes no new name from us at all (it is read-only to us), rather
// than a want of room or descriptors: a file there is written in place.
bool takesnonewfile(int error) { return error == EACCES || error == EPERM || error == EROFS; }

class PosixDestination final : public Destination {
 public:
  explicit PosixDestination(const Rules& rules) : rules_(rules) {}
  ~PosixDestination() override { discard(); }

  bool openfor(const std::string& name, Refusal& refusal);
  bool write(const uint8_t* bytes, size_t n, Refusal& refusal) override {
    if (writeall(fd_, waits_, bytes, n, refusal.reason)) return true;
    // A file-size limit is on the image, wherever it is made; anything
    // else on the in-place way is the temporary folder's.
    if (errno != EFBIG) refusal.tempfolder = scratchfolder_;
    return false;
  }
  bool steady() const override { return !waits_; }
  bool makeroom(long long at, long long bytes) override;
  bool commit(Refusal& refusal) override;

 private:
  bool openexisting(const std::string& name, int fd, Refusal& refusal);
  bool opennew(const std::string& name, Refusal& refusal);
  bool openinplace(int fd, Refusal& refusal);
  bool lockinplace(int fd, Refusal& refusal);
  int folderfile();
  bool keepwhatitwas(int oldfd);
  bool probenew();
  bool putinplace(std::string& why);
  bool newname(const char* base, std::string& why);
  bool copyin(std::string& why);
  bool givebackroom(std::string& why);
  bool finishattributes(std::string& why);
  void droptemp();
  void discard();

  const Rules rules_;
  Way way_ = Way::direct;
  int fd_ = -1;         // where the image is written: a temporary file, or the device
  bool waits_ = false;  // writes to fd_ may wait (a pipe, a device)
  int folder_ = -1;     // the destination's folder (Way::rename)
  int target_ = -1;     // the existing destination, open for writing and locked (Way::inplace)
  struct stat old_ {};  // the file to be replaced (Way::rename)
  std::string base_;    // the destination's name in its folder
  std::string scratchfolder_;  // where the image is made aside (Way::inplace)
  bool replacing_ = false;     // an existing file is to be replaced
  bool unnamed_ = false;       // the temporary file has no name (O_TMPFILE)
  bool named_ = false;         // the temporary file has the name tempname_
  std::string tempname_;
  bool reserved_ = false;      // room was reserved past what may be written (makeroom)
  mode_t mode_ = 0;            // the mode the destination gets
  std::string acl_;            // and its access control list, if it has one
  std::string capability_;     // and its capabilities, which a write would clear
  uint8_t page_[kPageBlock];   // where makeroom reads reserved pages back
};

// The temporary file for Way::rename, in the destination's folder, private
// to its owner. Open for reading too, so that makeroom can read its
// reserved pages in.
int PosixDestination::folderfile() {
  const int fd = unnamedfile(folder_, O_RDWR, kPrivateMode, rules_.namedonly);
  if (fd >= 0) {
    unnamed_ = true;
    return fd;
  }
  if (!nounnamed(errno)) return -1;
  const int named = namedfile(folder_, O_RDWR, kPrivateMode, tempname_);
  named_ = named >= 0;
  return named;
}

// Gives up the temporary file in the destination's folder.
void PosixDestination::droptemp() {
  if (named_ && folder_ >= 0) unlinkat(folder_, tempname_.c_str(), 0);
  if (named_) forgetname();
  named_ = unnamed_ = false;
  closequietly(fd_);
}

// Makes the temporary file ready to take the place of the old one, whose
// descriptor is oldfd, with all the old file was: its owner and group (set
// now, as a change of owner clears some attributes), its extended
// attributes (set now, as a test that they can be), its access control list
// (set now without access for anyone else, to test it can be, and whole at
// the end) and its mode (at the end). False if any of it cannot be kept:
// the owner of someone else's file unless this process may give files away,
// a group it is not in, an attribute it may not read or set.
bool PosixDestination::keepwhatitwas(int oldfd) {
  struct stat old;
  if (fstat(oldfd, &old) != 0) return false;
  mode_ = old.st_mode & 07777;
  const bool root = geteuid() == 0;
  if (old.st_uid != geteuid() && !root) return false;
  struct stat ours;
  if (fstat(fd_, &ours) != 0) return false;
  if (root ? fchown(fd_, old.st_uid, old.st_gid) != 0
           : old.st_gid != ours.st_gid && (!ingroup(old.st_gid) || fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0)) {
    return false;
  }
  std::vector<Attribute> attrs;
  if (!readattributes(oldfd, attrs)) return false;
  for (const Attribute& attr : attrs) {
    if (attr.name == kAclName) {
      acl_ = attr.value;
      if (!setattribute(fd_, attr.name, privateacl(attr.value))) return false;
    } else if (!setattribute(fd_, attr.name, attr.value)) {
      return false;
    } else if (attr.name == kCapabilityName) {
      capability_ = attr.value;  // set now as a test, and again after the last write, which clears it
    }
  }
  return true;
}

// What the kernel gives a new file in the destination's folder: a file made
// there with the usual mode, 0666, gets the umask or the folder's default
// access control list. It is made without a name where the file system
// can, and otherwise under a hidden name that is gone at once; the
// temporary file itself is made private and given this at the end.
bool PosixDestination::probenew() {
  int probe = unnamedfile(folder_, O_RDWR, kNewFileMode, rules_.namedonly);
  if (probe < 0 && nounnamed(errno)) {
    std::string name;
    probe = namedfile(folder_, O_RDWR, kNewFileMode, name);
    if (probe >= 0) {
      unlinkat(folder_, name.c_str(), 0);
      forgetname();
    }
  }
  if (probe < 0) return false;
  struct stat st;
  const bool ok = fstat(probe, &st) == 0;
  mode_ = st.st_mode & 07777;
  std::vector<Attribute> attrs;
  if (ok && readattributes(probe, attrs)) {
    for (const Attribute& attr : attrs) {
      if (attr.name == kAclName) acl_ = attr.value;
    }
  }
  close(probe);
  return ok;
}

// The image is made aside in TMPDIR (or /tmp), unnamed, and copied into
// the destination, `fd`, at the end, under its lock.
bool PosixDestination::lockinplace(int fd, Refusal& refusal) {
  if (lockfile(fd)) return true;
  const int error = errno;
  refusal.reason = error == EAGAIN || error == EACCES || error == EWOULDBLOCK ? "another run is writing it"
                                                                               : reason(error);
  return false;
}

bool PosixDestination::openinplace(int fd, Refusal& refusal) {
  if (!lockinplace(fd, refusal)) {
    close(fd);
    return false;
  }
  const char* dir = std::getenv("TMPDIR");
  scratchfolder_ = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  const int folder = ::open(scratchfolder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    removestrays(folder);
    fd_ = unnamedfile(folder, O_RDWR, kPrivateMode, rules_.namedonly);
    if (fd_ < 0 && nounnamed(errno)) {
      std::string name;
      fd_ = namedfile(folder, O_RDWR, kPrivateMode, name);
      if (fd_ >= 0) unlinkat(folder, name.c_str(), 0);  // open is enough: it needs no name
      forgetname();
    }
    const int error = errno;
    close(folder);
    errno = error;
  }
  if (folder < 0 || fd_ < 0) {
    const int error = errno;
    close(fd);
    refusal.tempfolder = scratchfolder_;
    return refused(error, refusal);
  }
  target_ = fd;
  way_ = Way::inplace;
  return true;
}

// The destination exists and `fd` is it, open for writing: a device or pipe
// is written directly; a regular file is replaced by a new one that keeps
// all it was, or, where that cannot be (its folder takes no new file or no
// rename, the name no longer leads to it, or what it keeps cannot be
// given), written in place.
bool PosixDestination::openexisting(const std::string& name, int fd, Refusal& refusal) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return refused(errno, refusal);
  }
  if (!rules_.replace) {  // it came after the question was asked, or was never asked about
    close(fd);
    return refused(EEXIST, refusal);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!S_ISREG(st.st_mode)) {
    way_ = Way::direct;
    fd_ = fd;
    waits_ = waitsat(fd);
    return true;
  }
  replacing_ = true;
  std::string path = name;
  const int error = followlinks(path);
  if (error != 0) {
    close(fd);
    return refused(error, refusal);
  }
  base_ = baseof(path);
  folder_ = ::open(dirof(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) {
    const int failure = errno;
    close(fd);
    return refused(failure, refusal);
  }
  removestrays(folder_);
  // Written in place rather than replaced: a file with other names, which
  // must all show the new image; one mounted over its name (a bind mount),
  // which no rename can replace; one whose name no longer leads to it; and
  // one in a folder that lets no file of ours take its place.
  struct stat named;
  const bool same = fstatat(folder_, base_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && samefile(named, st);
  const bool mounted = rules_.mountprobe && mountpoint(folder_, fd);
  if (same && st.st_nlink == 1 && !mounted && mayreplace(folder_, st) && !appendonly(folder_)) {
    fd_ = folderfile();
    if (fd_ < 0 && !takesnonewfile(errno)) {
      // No room for a new file (no inode left), no descriptor left, a name
      // too long: the caller's file stays as it was.
      const int failure = errno;
      close(fd);
      return refused(failure, refusal);
    }
    if (fd_ >= 0 && keepwhatitwas(fd)) {
      close(fd);
      old_ = st;
      way_ = Way::rename;
      return true;
    }
    droptemp();
    acl_.clear();
    capability_.clear();
  }
  closequietly(folder_);
  return openinplace(fd, refusal);
}

// The destination does not exist yet: a temporary file in its folder.
bool PosixDestination::opennew(const std::string& name, Refusal& refusal) {
  std::string path = name;
  const int error = followlinks(path);  // a dangling link: created at its target
  if (error != 0) return refused(error, refusal);
  base_ = baseof(path);
  if (base_.empty()) return refused(EISDIR, refusal);  // "folder/": a name ending in a separator
  folder_ = ::open(dirof(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return refused(errno, refusal);
  removestrays(folder_);
  struct stat st;
  if (fstatat(folder_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
    return refused(errno, refusal);  // a name too long for the folder, for one
  }
  // A folder that takes new names but none removed would keep a named
  // temporary file for ever (or the probe's).
  const bool append = appendonly(folder_);
  if (append && (rules_.namedonly || !haveunnamed(folder_))) return refused(EPERM, refusal);
  if (!probenew()) return refused(errno, refusal);
  fd_ = folderfile();
  if (fd_ < 0) return refused(errno, refusal);
  way_ = Way::rename;
  return true;
}

bool PosixDestination::openfor(const std::string& name, Refusal& refusal) {
  // Opened through its links as the kernel opens them, so that its own
  // protections apply; without waiting, since a pipe with no reader yet
  // would hold the open.
  int fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENXIO) {
    if (!rules_.replace) return refused(EEXIST, refusal);
    // A pipe waits for its reader; an interrupt ends the wait.
    do {
      fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR && interrupt == 0);
    if (interrupt != 0) {
      if (fd >= 0) close(fd);
      return refused(EINTR, refusal);
    }
    if (fd < 0) return refused(errno, refusal);
    way_ = Way::direct;
    fd_ = fd;
    waits_ = waitsat(fd);
    return true;
  }
  if (fd >= 0) return openexisting(name, fd, refusal);
  if (errno == ENOENT) return opennew(name, refusal);
  return refused(errno, refusal);
}

// Gives a new file its name, unless a file took the name meanwhile: that
// one is someone else's and stays (EEXIST).
bool PosixDestination::newname(const char* base, std::string& why) {
  if (unnamed_) {
    return linkat(AT_FDCWD, procname(fd_).c_str(), folder_, base, AT_SYMLINK_FOLLOW) == 0 || failed(errno, why);
  }
#ifdef RENAME_NOREPLACE
  if (renameat2(folder_, tempname_.c_str(), folder_, base, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return failed(errno, why);
#endif
  // A file system that cannot rename without replacing: a second name, then
  // the temporary one removed.
  if (linkat(folder_, tempname_.c_str(), folder_, base, 0) != 0) return failed(errno, why);
  unlinkat(folder_, tempname_.c_str(), 0);
  return true;
}

// Gives the finished temporary file the destination's name.
bool PosixDestination::putinplace(std::string& why) {
  const char* base = base_.c_str();
  if (!replacing_) {
    if (!newname(base, why)) return false;
    named_ = false;
    forgetname();
    return true;
  }
  if (unnamed_) {
    for (int attempt = 0;; ++attempt) {
      tempname_ = tempnameof(attempt);
      if (linkat(AT_FDCWD, procname(fd_).c_str(), folder_, tempname_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      if (errno != EEXIST || attempt + 1 >= kTempAttempts) return failed(errno, why);
    }
    registername(folder_, tempname_);
    named_ = true;
  }
  // What is moved into place must be the file that was written, whatever
  // someone may have done with its name meanwhile.
  struct stat ours, named;
  if (fstat(fd_, &ours) != 0 || fstatat(folder_, tempname_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !samefile(ours, named)) {
    why = "its temporary file was replaced";
    return false;
  }
  if (renameat(folder_, tempname_.c_str(), folder_, base) != 0) {
    // A rename that the folder or the name refuses for a reason that
    // writing into the file would not meet (the name is a mount point, the
    // folder has no room for the rename): the finished image is copied into
    // the file instead, under its lock.
    const int error = errno;
    if (!takesnonewfile(error) && error != EBUSY && error != EXDEV && error != ENOSPC && error != EDQUOT) {
      return failed(error, why);
    }
    target_ = openat(folder_, base, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat now;
    if (target_ < 0 || fstat(target_, &now) != 0) return failed(errno, why);
    if (!samefile(now, old_)) {  // someone else's file took the name meanwhile, and stays
      why = reason(EEXIST);
      return false;
    }
    Refusal locked;
    if (!lockinplace(target_, locked)) {
      why = locked.reason;
      return false;
    }
    const bool copied = copyin(why);
    const int file = target_;
    target_ = -1;
    return (close(file) == 0 || failed(errno, why)) && copied;
  }
  named_ = false;
  forgetname();
  return true;
}

// Room for the image in the destination before its first byte is
// overwritten, reserved without changing its length; where the file system
// cannot reserve it, only an image that fits the blocks the file already
// has may go in. Then the image, the length, and the data made durable.
bool PosixDestination::copyin(std::string& why) {
  const std::string capabilities = attributeof(target_, kCapabilityName);
  const off_t size = lseek(fd_, 0, SEEK_CUR);
  struct stat old;
  if (size < 0 || fstat(target_, &old) != 0) return failed(errno, why);
  if (fallocate(target_, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    const int error = errno;
    if (error != EOPNOTSUPP && error != ENOSYS) {
      if (ftruncate(target_, old.st_size) != 0) { /* what a partial reservation took stays until the next write */ }
      return failed(error, why);
    }
    // Blocks the file has from its start up to the image's length, with no hole.
#ifdef SEEK_HOLE
    const off_t hole = lseek(target_, 0, SEEK_HOLE);
#else
    const off_t hole = static_cast<off_t>(old.st_blocks) * 512 >= size ? size : 0;
#endif
    if (size > old.st_size || hole < size) {
      why = "its file system cannot set room aside for the new image";
      return false;
    }
  }
  std::vector<uint8_t> block(kCopyBlock);
  for (off_t at = 0; at < size;) {
    const ssize_t got = pread(fd_, block.data(), block.size(), at);
    if (got <= 0) return failed(got < 0 ? errno : EIO, why);
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = pwrite(target_, block.data() + done, static_cast<size_t>(got - done), at + done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return failed(put < 0 ? errno : EIO, why);
      done += put;
    }
    at += got;
  }
  if (ftruncate(target_, size) != 0 || fsync(target_) != 0) return failed(errno, why);
  // The writes cleared the file's capabilities; it gets them back where
  // this process may set them.
  if (!capabilities.empty()) setattribute(target_, kCapabilityName, capabilities);
  return true;
}

// Cuts the temporary file back to what was written, where makeroom
// reserved room past it.
bool PosixDestination::givebackroom(std::string& why) {
  if (!reserved_) return true;
  const off_t end = lseek(fd_, 0, SEEK_CUR);
  struct stat st;
  if (end < 0 || fstat(fd_, &st) != 0) return failed(errno, why);
  return st.st_size <= end || ftruncate(fd_, end) == 0 || failed(errno, why);
}

// The access control list whole, then the mode (which sets the list's mask
// from its group bits, as the old file's or a new file's were).
bool PosixDestination::finishattributes(std::string& why) {
  if (!acl_.empty() && !setattribute(fd_, kAclName, acl_)) return failed(errno, why);
  if (fchmod(fd_, mode_) != 0) return failed(errno, why);
  return capability_.empty() || setattribute(fd_, kCapabilityName, capability_) || failed(errno, why);
}

bool PosixDestination::makeroom(long long at, long long bytes) {
  if (way_ != Way::rename || at < 0 || bytes <= 0) return false;
  // From here the file may be longer than what is written, even if the
  // call fails part way (a full disk): commit cuts it back.
  reserved_ = true;
  // What the writes have reached has its room already: reserving it again
  // would make some file systems write those pages out first.
  const off_t written = lseek(fd_, 0, SEEK_CUR);
  if (written > at) {
    const long long from = (static_cast<long long>(written) + kPageBlock - 1) / kPageBlock * kPageBlock;
    bytes -= std::min(bytes, from - at);
    at = from;
  }
  if (bytes == 0) return true;
  if (!roomtospare(fd_, bytes)) return false;
  if (fallocate(fd_, 0, at, bytes) != 0) return false;
  if (!readsreservedinmemory(fd_)) return true;
  // Reading the reserved blocks back puts their pages, all zeros, in the
  // page cache. The reads land in one page of ours, named again and again,
  // so that they cost the process hardly any memory.
  constexpr int kPagesARead = 64;
  struct iovec pages[kPagesARead];
  for (struct iovec& one : pages) one = {page_, sizeof page_};
  for (long long done = 0; done < bytes;) {
    const int n = static_cast<int>(std::min<long long>(kPagesARead, (bytes - done + kPageBlock - 1) / kPageBlock));
    const ssize_t got = preadv(fd_, pages, n, at + done);
    if (got <= 0) break;
    done += got;
  }
  return true;
}

bool PosixDestination::commit(Refusal& refusal) {
  std::string& why = refusal.reason;
  bool ok = false;
  switch (way_) {
    case Way::direct:
      ok = close(fd_) == 0 || failed(errno, why);
      fd_ = -1;
      break;
    case Way::rename:
      if (!givebackroom(why)) break;
      // Before an existing file is replaced, the new one is made durable, so
      // that even a crash of the system cannot leave neither. A new file has
      // no predecessor to lose and skips the (slow) sync.
      if (replacing_ && fsync(fd_) != 0) {
        failed(errno, why);
        break;
      }
      if (interrupt != 0) {  // the last moment to give up
        failed(EINTR, why);
        break;
      }
      ok = finishattributes(why) && putinplace(why);
      break;
    case Way::inplace:
      if (interrupt != 0) {  // the last moment to give up; the copy is not broken off
        failed(EINTR, why);
        break;
      }
      ok = copyin(why);
      if (ok && close(target_) != 0) ok = failed(errno, why);
      target_ = -1;
      break;
  }
  discard();
  return ok;
}

void PosixDestination::discard() {
  droptemp();
  closequietly(folder_);
  closequietly(target_);
}

}  // namespace

std::unique_ptr<Destination> Destination::open(const std::string& name, const Rules& rules, Refusal& refusal) {
  auto dest = std::make_unique<PosixDestination>(rules);
  if (!dest->openfor(name, refusal)) return nullptr;
  return dest;
}

}  // namespace depthos::os
