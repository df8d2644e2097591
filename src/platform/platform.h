// platform.h - the operating system's calls, behind one small interface:
// the files of posix/ (posix/posix.h lists them), or those of windows/.
// Nothing else in the program calls the system but the C++ standard
// library.
//
// The library uses only the calls for its threads and memory (processors,
// helperthread, prefault); the command line uses the rest. What the system
// makes process-wide (the interrupt flag, the saved terminal state, the
// signal set-up) is kept here; everything of one run is in its objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace depthos::os {

// ---------------------------------------------------------------- threads and memory

int processors();       // processors this process may run on
void helperthread();    // called by each thread a conversion starts: interrupts stay with the caller's
// Maps the whole pages of memory not yet used ahead of their first use, all
// in one call, where the system can: a hint, which changes no byte.
void prefault(void* memory, size_t bytes);

// ---------------------------------------------------------------- the process and its console

void arguments(int& argc, char**& argv);  // the command line as UTF-8 (Windows: from its wide form)
void startup();            // once, first: standard streams, interrupts, console
void startrun();           // before each run: no interrupt pending
bool consoleisterminal();  // standard output is a terminal (a console)
bool interrupted();        // an interrupt (Ctrl-C, a signal that would end the process) has come
int readkey();             // one key without echo and without Enter; -1 at end of input or on an interrupt
void restoreconsole();     // the console as it was before readkey

// ---------------------------------------------------------------- files

using File = std::intptr_t;  // an open file: a descriptor, or a handle
constexpr File kNoFile = -1;

// The file, open for reading; kNoFile when it cannot be opened (or on an
// interrupt), with the system's reason in `why` where the name exists (no
// permission, no descriptor left) and none where it does not.
File openread(const std::string& name, std::string& why);
bool exists(const std::string& name);    // the name is taken, even by a dangling link
// The name is a folder, through its links, or ends in a path separator.
bool isfolder(const std::string& name);
std::string folderreason();  // the system's words for "that is a folder"
bool regularfile(File f);  // a file on a disk, whose reads never wait for a writer
bool canwait(File f);      // a pipe, a socket or a device, whose reads may wait without end
// Bytes read, 0 at end, -1 on an error or an interrupt; `waits` is canwait(f).
long readsome(File f, uint8_t* buf, int n, bool waits);
void closefile(File f);

// Why a destination could not be opened, written or completed: the
// system's reason, and the temporary folder when it is that folder that
// failed (the in-place way makes the image there).
struct Refusal {
  std::string reason;
  std::string tempfolder;
};

// The destination of a run, written so that it is complete or absent: a
// temporary file moved into place by commit(), an image made aside and
// copied into the existing file, or a device or pipe written straight into.
// Whether it can be written and replaced, and what a replaced file keeps,
// is settled when it is opened, before any image data is made. Destroyed
// before commit(), it is discarded: the temporary file removed, an existing
// file as it was.
class Destination {
 public:
  struct Rules {
    bool replace = false;    // an existing destination may be replaced (the user said so)
    bool namedonly = false;  // for the tests: temporary files with names, as without unnamed ones
    // For the tests: false finds a file mounted over its name only when its
    // rename fails, as where the system cannot tell mounts apart.
    bool mountprobe = true;
  };
  // The destination for `name`, or null with the reason.
  static std::unique_ptr<Destination> open(const std::string& name, const Rules& rules, Refusal& refusal);
  virtual ~Destination() = default;
  // Writes all n bytes; false with the reason on any failure (an interrupt
  // included).
  virtual bool write(const uint8_t* bytes, size_t n, Refusal& refusal) = 0;
  // Whether writes always come back at once (a file, not a pipe).
  virtual bool steady() const = 0;
  // Reserves bytes at .. at + bytes - 1 ahead of their writes, and brings
  // their pages into memory, so that the writes neither allocate nor fault;
  // commit() cuts the file back to what was written. A hint, which changes
  // no byte; false where the system cannot, or once it fails.
  virtual bool makeroom(long long at, long long bytes) = 0;
  // Completes the destination; false with the reason on any failure.
  virtual bool commit(Refusal& refusal) = 0;
};

}  // namespace depthos::os
