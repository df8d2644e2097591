// posix.h - what the POSIX platform files share: the interrupt flag and its
// wake-up pipe, the terminal's saved state, the temporary file a crash must
// remove, and the small calls on descriptors, names, temporary files and
// what a file keeps that the destination is made of.
//
// The files: signals.cpp (signals, interrupts and the crash report),
// console.cpp (the key at the question), waiting.cpp (reads and writes that
// may wait), files.cpp (plain file calls), names.cpp (names and links),
// tempfiles.cpp (temporary files), keeping.cpp (what a replaced file keeps,
// the lock and the file-system probes), destination.cpp (the destination),
// threads.cpp (threads and memory).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace depthos::os {

// ---------------------------------------------------------------- interrupts (signals.cpp)

// An interrupt only raises a flag. The calls it breaks off (a read, a
// write, the wait for a key) and the loop over the lines look at the flag
// and end the run as any failure ends it: the temporary file removed, the
// terminal put back, one message, exit status 1.
//
// Calls that can wait without end (on a pipe, a terminal) first wait in
// poll() for their file or for a byte on wakepipe, which the handler writes:
// an interrupt that comes just before the call then still ends the wait.
extern volatile sig_atomic_t interrupt;
extern int wakepipe[2];

// The handlers realign the stack as they start, on x86: qemu-user (Debian
// 12's 7.2) enters a handler with the stack 8 bytes off the 16 the ABI
// promises, and the C library's vector code (in tcsetattr) then faults.
// On a processor that keeps the promise it costs an instruction or two.
#if defined(__x86_64__) || defined(__i386__)
#define DEPTHOS_HANDLER __attribute__((force_align_arg_pointer))
#else
#define DEPTHOS_HANDLER
#endif

bool ignoredatstart(int sig);  // the caller had the signal ignored
void catchsignal(int sig, void (*handler)(int));  // unless ignored at the start
// Every signal of the set that ends a run (interrupts and real-time ones).
void interruptset(sigset_t& set);

// ---------------------------------------------------------------- the terminal (console.cpp)

// The terminal as it was before the question; rawterminal while the
// program has it in single-key mode.
extern volatile sig_atomic_t rawterminal;
extern struct termios savedterminal;

// ---------------------------------------------------------------- waiting (waiting.cpp)

std::string reason(int error);  // the system's words for an error
// The reason for a failure, and the result that reports it: false.
bool failed(int error, std::string& why);
void closequietly(int& fd);  // closes fd if open, and marks it closed
// Whether calls on fd can wait without end: pipes, sockets and devices can,
// files cannot.
bool waitsat(int fd);
// Waits until fd, which can wait, is ready for `events`; false once an
// interrupt comes.
bool waitready(int fd, short events);
// Writes all n bytes to fd, waiting where it can wait; false with the
// reason on any failure or an interrupt.
bool writeall(int fd, bool waits, const uint8_t* buf, size_t n, std::string& why);

// ---------------------------------------------------------------- names (names.cpp)

std::string dirof(const std::string& path);   // the folder of a path, "." for none
std::string baseof(const std::string& path);  // the name in its folder
// Follows symbolic links from path to the name they end at, which need not
// exist. Returns 0, or the error: a loop of links, or a link not to follow.
int followlinks(std::string& path);
bool samefile(const struct stat& a, const struct stat& b);
// "/proc/self/fd/N": the name through which an unnamed file is linked.
std::string procname(int fd);

// ---------------------------------------------------------------- temporary files (tempfiles.cpp)

constexpr int kTempAttempts = 100;     // fresh temporary names tried
constexpr mode_t kPrivateMode = 0600;  // a temporary file's mode while it is written
constexpr mode_t kNewFileMode = 0666;  // a new file's mode, before the umask or a default ACL

// An unnamed file in `folder` (a descriptor) with the given mode, or -1 with
// errno set (EOPNOTSUPP where the file system has none, or `namedonly`).
int unnamedfile(int folder, int flags, mode_t mode, bool namedonly);
// Whether an error of unnamedfile means the file system has no unnamed files.
bool nounnamed(int error);
// Whether files in `folder` can be made without a name.
bool haveunnamed(int folder);
// The name of a temporary file of this process, for the attempt'th try:
// ".depthos-HOST-PID-N".
std::string tempnameof(int attempt);
// Removes the temporary files in `folder` that runs of this user on this
// host left behind, named, when a kill that cannot be caught ended them:
// those whose process is gone. Nothing else: no other user's file, no
// other host's, none of a process that still runs.
void removestrays(int folder);
// The temporary file named `name` in `folder`, which a crash must remove;
// and forgotten, once the name has gone.
void registername(int folder, const std::string& name);
void forgetname();
// A fresh hidden name in `folder`; its file is opened, its name given in
// `name` and kept for the crash handler. Returns the descriptor, or -1 with
// errno set.
int namedfile(int folder, int flags, mode_t mode, std::string& name);
// Removes the registered temporary file, from a signal handler.
void removeregistered();

// ---------------------------------------------------------------- what a file keeps (keeping.cpp)

// A file's access control list, as Linux keeps it: the extended attribute
// system.posix_acl_access.
extern const char kAclName[];
// A file's capabilities (security.capability), which the kernel clears at
// every write.
extern const char kCapabilityName[];
// The same list with no access for anyone but the owner, who may read and
// write: what a file being written may carry without being shown to others.
std::string privateacl(std::string acl);

struct Attribute {
  std::string name, value;
};
// The extended attributes of fd this process may read, the access control
// list among them; false if they cannot all be read.
bool readattributes(int fd, std::vector<Attribute>& attrs);
bool setattribute(int fd, const std::string& name, const std::string& value);
// The value of one extended attribute of fd, or "" where it has none.
std::string attributeof(int fd, const std::string& name);
// Whether the file open at fd is mounted over its name in `folder` (a bind
// mount of a file, as a container's volume is), which no rename replaces.
bool mountpoint(int folder, int fd);
// Whether this process may give a file it owns the group `gid`.
bool ingroup(gid_t gid);
// Whether the folder is append-only (chattr +a): names can be added to it,
// but none renamed over or removed.
bool appendonly(int folder);
// Whether a file of ours in this folder can take the place of `old`.
bool mayreplace(int folder, const struct stat& old);
// Takes the lock of a file being written in place, so that two runs never
// write one file at once; false if another holds it.
bool lockfile(int fd);
// Whether reading back blocks that fallocate reserved costs no transfer.
bool readsreservedinmemory(int fd);
// Whether `bytes` may be reserved in fd's file system, leaving room to spare.
bool roomtospare(int fd, long long bytes);

// ---------------------------------------------------------------- threads (threads.cpp)

// Makes a smaller stack that of every thread started from now on.
void smallerstacks();

}  // namespace depthos::os
