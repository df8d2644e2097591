// support.h - what the tests share: PCX fixtures made on the spot, a scratch
// folder, running the built executable, and a slow, literal model of the
// whole conversion to compare the program's destinations against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "depthos.h"
#include "driver/run.h"

// Tests that need what Windows lacks (fork, FIFOs, signals, /dev/full, a
// second user) are reported as skipped there, with the reason.
#ifdef _WIN32
#define DEPTHOS_POSIX_ONLY(why) GTEST_SKIP() << "needs " << why << ", which Windows lacks"
#endif

namespace testing_support {

// Whether the tests and the program are built with the thread sanitizer, or
// with any sanitizer, whose runtime changes what a run may meet.
#if defined(__SANITIZE_THREAD__)
#define DEPTHOS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DEPTHOS_TSAN 1
#endif
#endif
#ifdef DEPTHOS_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DEPTHOS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEPTHOS_ASAN 1
#endif
#endif
#ifdef DEPTHOS_ASAN
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = kThreadSanitizer;
#endif

using Bytes = std::vector<uint8_t>;

// The instruction-set levels of the kernels that this build and processor
// can run, portable first.
std::vector<depthos::Level> levels();

// A sink that keeps what it is given, and may refuse to take more past a
// given count of bytes.
struct Collect final : depthos::Sink {
  Bytes bytes;
  size_t limit = SIZE_MAX;
  bool write(const unsigned char* data, size_t count) override {
    if (bytes.size() + count > limit) return false;
    bytes.insert(bytes.end(), data, data + count);
    return true;
  }
};

// The same for a sink whose writes may come from a thread of the
// conversion's own.
struct SteadyCollect final : depthos::Sink {
  Bytes bytes;
  bool write(const unsigned char* data, size_t count) override {
    bytes.insert(bytes.end(), data, data + count);
    return true;
  }
  bool steady() const override { return true; }
};

// A source in memory, given `piece` bytes at a time (or fewer, as asked).
struct Pieces final : depthos::Source {
  Pieces(const Bytes& data, long piece) : all(data), each(piece) {}
  const Bytes& all;
  long each;
  size_t at = 0;
  long read(unsigned char* into, long capacity) override;
};

// The library's conversion of a source in memory at one level, with
// `helpers` helper threads; the destination, empty on a failure.
Bytes convertbylibrary(const Bytes& source, depthos::Level level, int helpers = 0);

// The fields of a PCX header that matter here; the rest is filled as a
// usual writer fills it.
struct Header {
  int xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  int planes = 1, bits = 8;
  int bytesperline = -1;  // -1: the width
};

Bytes header(const Header& h);
Header window(int width, int height);
// Encodes one line in the usual PCX way (runs of up to 63, bare values below 192).
Bytes encodeline(const Bytes& pixels);
// A whole depth map: header, lines (each stored `stored` pixels wide,
// padding with 0), and a grey palette trailer.
Bytes depthmap(const Header& h, const std::vector<Bytes>& lines);

// A PCX image as this program reads it: size from the header window, lines
// `stored` pixels long (width, or width + 1 when the bytes-per-line word says
// the lines are padded), and the palette trailer that follows them.
struct Picture {
  int width = 0, height = 0, stored = 0;
  std::vector<Bytes> lines;  // the first `width` pixels of each line
  Bytes palette;             // 768 bytes of RGB, or empty
  size_t end = 0;            // where the image data ended
  bool ok = false;           // false when the data ends too soon
  bool crossed = false;      // a packet ran past the end of a line
  Bytes pads;                // the padding pixel of each line, when stored
};
Picture decodepcx(const Bytes& file);

// While one lives, this process's standard output goes nowhere: for runs of
// the converter inside the test process.
struct QuietConsole {
  QuietConsole();
  ~QuietConsole();
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
  int saved = -1;
};

Bytes readfile(const std::string& path);
void writefile(const std::string& path, const Bytes& bytes);
bool fileexists(const std::string& path);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
struct Scratch {
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::vector<std::string> list() const;  // names in the folder, sorted
  std::string dir;
};

struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;  // everything on standard output, lines ending in "\n"
  std::string raw;  // the same as it came (on Windows, lines end in "\r\n")
};

// How the program is started, besides its arguments: what a caller may have
// done to its process before it runs.
struct Launch {
  std::vector<int> ignored;  // signals set to be ignored
  std::vector<int> closed;   // standard descriptors left closed
  int uid = -1, gid = -1;    // run as this user
  long filesizelimit = -1;   // RLIMIT_FSIZE, in bytes
  long processlimit = -1;    // RLIMIT_NPROC: processes and threads of its user
  long memorylimit = -1;     // RLIMIT_AS, in bytes
  long descriptorlimit = -1; // RLIMIT_NOFILE: descriptors open at once
  std::vector<int> groups;   // supplementary groups, with uid and gid
  std::vector<std::pair<std::string, std::string>> env;  // variables set (an empty value: unset)
  int extra = -1;            // a descriptor given to it as descriptor 3
  std::string exe;           // a copy of the program to run instead of the built one
};

// The whole program run inside the test process on the given paths (names
// as the command line gives them), its console output discarded; returns
// its exit status.
int runinprocess(const std::string& source, const std::string& dest, const depthos::Settings& settings = {});

// The built depthos, started in folder cwd with pipes to its standard input
// and from its standard output.
struct Running {
  int pid = -1;
  int input = -1;   // write end of its standard input
  int output = -1;  // read end of its standard output
};
Running startdepthos(const std::vector<std::string>& args, const std::string& cwd,
                     const Launch& how = {});
// Reads its output until `text` has appeared (or the output ends).
void readuntil(Running& child, std::string& out, const std::string& text);
// Closes its input, reads the rest of its output and waits for it.
Outcome finish(Running& child, std::string out = "");

// Runs the built depthos with these arguments in folder cwd, feeding input
// to its standard input (then end of input).
Outcome rundepthos(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& input = "", const Launch& how = {});

#ifndef _WIN32
// A run held mid-image: its source is a pipe (dir/d.pcx) that has been fed
// the header and a few lines; its destination lies in dir/out, or wherever
// `watch` names. It is caught once it has a file open there.
struct Stalled {
  Stalled(const Scratch& dir, Bytes source, const std::string& dest, const Launch& how = {},
          const std::string& answer = "y", const std::string& watch = "");
  void send(size_t n);
  // Feeds the rest of the source and waits for the run to end.
  Outcome complete();
  // Sends the signal; false if it cannot be sent from here (qemu-user keeps
  // some real-time signals for itself), and then the run is let finish.
  bool signal(int sig);
  // Sends the signal (0: none) and waits for the run to end.
  Outcome stop(int sig);
  Running child;
  int feed = -1;
  Bytes whole;
  size_t sent = 0;
  bool caught = false;
};
#endif

// Every name under dir, folders and files, relative to it, sorted.
std::vector<std::string> tree(const std::string& dir);

// Whether process pid has a file open whose name lies in folder `dir`
// (an unnamed temporary file there included); waits up to five seconds.
bool waitforfilein(int pid, const std::string& dir);
// The mode of the first such file, or -1.
int modeoffilein(int pid, const std::string& dir);
// The name of the first such file as /proc shows its link, or "".
std::string heldfilein(int pid, const std::string& dir);

// A second, unprivileged user for the tests, made when they run as root;
// false (and no user) otherwise. A test that counts the user's processes
// takes one of its own `name`.
bool seconduser(int& uid, int& gid, const char* name = "depthos-test");
// A group of that name, and a user who is a member of it (made when the
// tests run as root); false otherwise.
bool testgroup(const char* name, int& gid);
bool groupmember(const char* user, const char* group, int& uid, int& gid);

// A small file system of its own, mounted for a test where it may be (as
// root): tmpfs, or ext2, ext3 or ext4 in a file through a loop device.
struct SmallDisk {
  SmallDisk(const std::string& type, const Scratch& dir, int megabytes = 16);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Fills the disk but for about `room` bytes; false if it cannot.
  bool leave(long long room);
  long long freebytes() const;
  std::string where;
  bool mounted = false;
};

// Copies the built program into `folder`, for anyone to run, and returns the
// copy's path: the build folder may lie where a second user cannot reach it.
std::string publiccopy(const std::string& folder);
// Reads what comes through a FIFO until its writer, which it waits for, has
// gone (a test fails if nothing more comes in good time).
Bytes readfifo(const std::string& fifo);
// Opens a FIFO for writing once its reader has it open (a test fails if
// none does in good time).
int openforwriting(const std::string& fifo);
// Whether the build's programs run under an emulator.
bool emulated();
// The built program as a shell command line starts it (through the
// emulator, if any), quoted.
std::string shellcommand();
// Runs a shell command line; returns its exit status, stdout in out.
Outcome shell(const std::string& command);
bool havecommand(const std::string& name);

// The destination the conversion defines for this source, computed step by
// step as the viewing model and the file format state it, with no shortcut.
// Sets ok to false when the source's image data ends too soon.
Bytes referencestereogram(const Bytes& source, bool& ok);

// The same for a source that must be complete: a test failure if it is not.
Bytes reference(const Bytes& source);

bool endswith(const std::string& s, const std::string& tail);

// A depth map of w x h pixels, all of index v.
Bytes flat(int w, int h, uint8_t v = 0);

// Numbers for test inputs, the same on every run: below(n) is 0 .. n - 1.
struct Numbers {
  uint32_t state;
  uint32_t below(uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  }
};

// Simple generators of depth lines for whole-run comparisons.
std::vector<Bytes> noisemap(int width, int height, uint32_t seed, int maxdepth);
std::vector<Bytes> spheremap(int width, int height);
// Lines that rise `step` levels a pixel from 0 to the top and fall again.
std::vector<Bytes> zigzagmap(int width, int height, int step);
// Lines of short ripples that rise and fall by at most 2 levels a pixel,
// over a slow swell across the depths: as a smoothed photograph's.
std::vector<Bytes> ripplemap(int width, int height);
// A smooth surface with a little noise on every pixel; with `spikes`, a
// narrow spike every 151 pixels as well, which hides some ten pixels on
// each side of it.
std::vector<Bytes> grainmap(int width, int height, bool spikes = false);

}  // namespace testing_support
