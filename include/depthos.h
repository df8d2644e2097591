/* depthos.h - turns a depth map into a random-dot autostereogram.
 *
 * The depth map is a 256-colour PCX image: one plane of 8 bits a pixel,
 * run-length encoded, whose palette index is the depth of each pixel (0 lies
 * on the far plane, 255 nearest to the viewer; the palette's colours play no
 * part). The stereogram is a new PCX image: the source's 128-byte header
 * unchanged, one re-encoded scan line for every source line, and a trailer
 * of 256 random colours. Viewed with the eyes converged behind it, it shows
 * the depth map as a surface in relief. The same source always gives the
 * same stereogram, to the byte, whatever the processor and its threads.
 *
 * The library reads no file, prints nothing and never ends the process: it
 * takes the source from memory (or, in C++, from any Source) and hands the
 * destination to a sink in order, in pieces of any size. Any number of
 * conversions may run at once, on any threads; each may use helper threads
 * of its own while it runs, and none is left when it returns.
 *
 * C:
 *
 *     int sink(void *context, const unsigned char *bytes, size_t count);
 *     char message[200];
 *     if (depthos_convert(source, size, sink, file, message, sizeof message) != 0)
 *       fprintf(stderr, "%s\n", message);
 *
 * Link with `pkg-config --libs depthos` (the library is C++ inside).
 */
#ifndef DEPTHOS_H
#define DEPTHOS_H

#include <stddef.h>

#define DEPTHOS_VERSION_MAJOR 1
#define DEPTHOS_VERSION_MINOR 1

/* What the shared library exports: this header's functions and classes, and
 * nothing else. */
#if defined(__GNUC__) && !defined(_WIN32)
#define DEPTHOS_API __attribute__((visibility("default")))
#else
#define DEPTHOS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the next `count` bytes of the destination; returns 0 to go on,
 * anything else to stop the conversion at once. */
typedef int (*depthos_sink)(void *context, const unsigned char *bytes, size_t count);

/* Converts the whole depth map of `size` bytes at `source` and hands its
 * stereogram to `sink`, with `context` as its first argument. Returns 0 once
 * the whole destination has been handed over, and 1 otherwise: the source is
 * not a 256-colour PCX of 12 to 4096 pixels a line and at least one line, its
 * image data ends too soon, the sink asked to stop, or memory ran out. Then
 * `message` holds the reason, one line without a line end, cut short to fit
 * `capacity` bytes and always terminated (`message` may be NULL when
 * `capacity` is 0). */
DEPTHOS_API int depthos_convert(const unsigned char *source, size_t size, depthos_sink sink, void *context,
                    char *message, size_t capacity);

/* What ended a conversion: the C face of depthos::Problem, in its order. */
enum depthos_problem {
  DEPTHOS_DONE = 0,    /* the whole destination went to the sink */
  DEPTHOS_NOT_PCX256,  /* not one plane of 8 bits a pixel */
  DEPTHOS_WIDTH,       /* fewer than 12 or more than 4096 pixels a line */
  DEPTHOS_HEIGHT,      /* no line at all */
  DEPTHOS_DAMAGED,     /* the image data ends too soon */
  DEPTHOS_UNREADABLE,  /* the source could not be read */
  DEPTHOS_UNWRITABLE,  /* the sink answered other than 0 */
  DEPTHOS_STOPPED,     /* the progress callback answered other than 0 */
  DEPTHOS_NO_MEMORY,   /* memory ran out */
  DEPTHOS_FAILED       /* anything else: no source or no sink, an internal failure */
};

/* Called with each line, 0 to height - 1, as it goes to the sink, then with
 * the height once every line has: in order, and from the thread that writes
 * to the sink (which may be one of the conversion's own). Returns 0 to go
 * on, anything else to stop the conversion (DEPTHOS_STOPPED; lines already
 * made may still reach the sink first). */
typedef int (*depthos_progress)(void *context, int line, int height);

/* depthos_convert with a progress callback (which may be NULL), and the
 * kind of problem as the result: DEPTHOS_DONE, or what ended it, with its
 * message in `message` as depthos_convert gives it. */
DEPTHOS_API int depthos_convert_with(const unsigned char *source, size_t size, depthos_sink sink, void *context,
                         depthos_progress progress, void *progress_context, char *message, size_t capacity);

#ifdef __cplusplus
}  /* extern "C" */

#include <cstddef>
#include <functional>
#include <string>

/* The C++ face holds the standard library's types (std::string,
 * std::function), whose layout differs from one library and ABI to another
 * (libstdc++ with and without -D_GLIBCXX_USE_CXX11_ABI=0, libc++). Its names
 * lie in an inline namespace named after the library the program is built
 * with, so that a program built with another than the library was links not
 * at all (undefined depthos::gnu_cxx98::convert, say) rather than crashing.
 * The C face has no such types and serves every program. */
#if defined(_LIBCPP_VERSION)
#define DEPTHOS_CXX_LIBRARY libcxx
#elif defined(__GLIBCXX__) && defined(_GLIBCXX_USE_CXX11_ABI) && !_GLIBCXX_USE_CXX11_ABI
#define DEPTHOS_CXX_LIBRARY gnu_cxx98
#elif defined(__GLIBCXX__)
#define DEPTHOS_CXX_LIBRARY gnu_cxx11
#else
#define DEPTHOS_CXX_LIBRARY other
#endif

/* The same conversion for C++: from any source of bytes, with a progress
 * report, a way to stop it, and what went wrong as a kind and a message. */
namespace depthos {
inline namespace DEPTHOS_CXX_LIBRARY {

// What ended a conversion that did not complete.
enum class Problem {
  none,
  notpcx256,   // not one plane of 8 bits a pixel
  width,       // fewer than 12 or more than 4096 pixels a line
  height,      // no line at all
  damaged,     // the image data ends too soon
  unreadable,  // the source could not be read
  unwritable,  // the sink took no more bytes (a C sink's answer but 0 among them)
  stopped,     // stopped by the caller: Options::stop
  nomemory,    // memory ran out
};

struct Result {
  Problem problem = Problem::none;
  std::string message;  // the library's own one-line message; empty when none
  bool ok() const { return problem == Problem::none; }
};

// Where the source's bytes come from.
class DEPTHOS_API Source {
 public:
  virtual ~Source() = default;
  // Reads up to `capacity` bytes into `into`: how many, 0 at the end, -1 on a failure.
  virtual long read(unsigned char *into, long capacity) = 0;
  // Whether reads always come back at once (a file on a disk): the
  // conversion may then read ahead on a thread of its own.
  virtual bool steady() const { return false; }
};

// Where the destination's bytes go, in order.
class DEPTHOS_API Sink {
 public:
  virtual ~Sink() = default;
  // Takes the next `count` bytes; false when it takes no more (Problem::unwritable).
  virtual bool write(const unsigned char *bytes, std::size_t count) = 0;
  // Whether writes always come back at once (a file on a disk): they may
  // then come from a thread of the conversion's own.
  virtual bool steady() const { return false; }
  // A hint that about `bytes` more bytes from offset `at` on are on their
  // way, for a file to reserve room ahead of the writes; false once it will
  // take no more hints. Changes nothing the sink is given.
  virtual bool reserve(long long at, long long bytes) {
    (void)at;
    (void)bytes;
    return false;
  }
};

struct Options {
  // Helper threads: -1 for as many as the processors and the map's size
  // make worth while, 0 for none.
  int helpers = -1;
  // Called with each line, 0 to height - 1, as it goes to the sink, then
  // with the height once every line has: in order, from the thread that
  // writes to the sink.
  std::function<void(int line, int height)> progress;
  // Asked before each line, on the thread that called convert; true stops
  // the conversion (Problem::stopped).
  std::function<bool()> stop;
};

constexpr int kHeaderBytes = 128;

// The size of an image, from its header's window.
struct Image {
  int width = 0, height = 0;
};

// The image the 128-byte header describes, or why it cannot be converted.
DEPTHOS_API Result describe(const unsigned char (&header)[kHeaderBytes], Image &image);

// The whole conversion of a source held in memory.
DEPTHOS_API Result convert(const unsigned char *source, std::size_t size, Sink &sink, const Options &options = {});
// The whole conversion of a source read as it goes.
DEPTHOS_API Result convert(Source &source, Sink &sink, const Options &options = {});
// The same once the header has been read (and perhaps described): `rest`
// gives the bytes after it. The header goes to the sink first.
DEPTHOS_API Result convert(const unsigned char (&header)[kHeaderBytes], Source &rest, Sink &sink,
               const Options &options = {});

}  // inline namespace DEPTHOS_CXX_LIBRARY
}  // namespace depthos
#endif /* __cplusplus */

#endif /* DEPTHOS_H */
