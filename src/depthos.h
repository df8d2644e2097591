// depthos.h - the converter's shared declarations.
//
// DEPTHOS turns a depth map into a random-dot autostereogram. The depth map is
// a 256-colour PCX image whose palette index is the depth of each pixel (0 the
// far plane, 255 the nearest); the stereogram is a new PCX file that carries
// the source's 128-byte header unchanged, one re-encoded scan line for every
// source line, and a trailer of 256 random colours.
//
// The program runs in one pass over process-wide state declared here:
//   run driver (src/driver)  command line, dialogue, checks, the image pass
//   PCX streams (src/pcx)    4096-byte blocks, the scan-line RLE codec
//   synthesis (src/stereo)   viewing geometry and DrawVesk, line by line
// The operating system's file and terminal calls live in one file,
// the platform files of src/driver, behind the small interface at the end of
// this header.
//
// Errors are thrown as Failure and end the run with its one message and exit
// status 1; run() never lets one escape.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace depthos {

// ---------------------------------------------------------------- limits

constexpr int kHeaderSize = 128;     // PCX header, copied unchanged
constexpr int kBlockSize = 4096;     // file blocks read and written at a time
constexpr int kMaxWidth = 4096;      // pixels a scan line can hold
constexpr int kMinWidth = 12;        // narrower images get no eye separation
constexpr int kMaxLine = kMaxWidth;  // decoded pixels a line holds, padding included
constexpr int kMaxPacked = 2 * kMaxLine;  // encoded bytes of a line, at two a pixel
constexpr int kPaletteSize = 769;    // trailer: marker byte and 256 RGB colours
constexpr uint8_t kPaletteMarker = 12;

// Header fields the program reads (offsets into the 128-byte header).
constexpr int kHdrBitsPerPixel = 3;
constexpr int kHdrXmin = 4;
constexpr int kHdrYmin = 6;
constexpr int kHdrXmax = 8;
constexpr int kHdrYmax = 10;
constexpr int kHdrPlanes = 65;
constexpr int kHdrBytesPerLine = 66;

// The hidden-surface test looks up to kRayReach pixels to each side of a
// pixel (about E / 10 steps, at most 86 at width 4096); the depth line carries
// that many far-plane (index 0) pixels before and after the image.
constexpr int kRayReach = 128;

// ---------------------------------------------------------------- failures

// A refusal or failure: what() is the console message, printed as it stands.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- run state

extern uint8_t temp[kHeaderSize];  // the source header exactly as read
extern uint16_t width;             // pixels per scan line
extern uint16_t height;            // scan lines
extern int linewidth;              // pixels stored per line: width, or width + 1 padded
extern int16_t dpi;                // pixels per inch, the image taken as 12 inches wide
extern float Z[256];               // depth of each index, i / 256

// Scan-line buffers. readline holds kRayReach far-plane pixels on each side,
// so readline[-kRayReach .. kMaxLine + kRayReach - 1] may be read.
extern uint8_t* const readline;  // depth indices of the current line
// The encoder reads a line a word at a time, up to kPackSlack bytes past its end.
constexpr int kPackSlack = 8;
// Colour indices of the current line, then the encoder's sentinel and slack.
extern uint8_t outline[kMaxLine + kPackSlack];

// Block buffers and their counters (PCX streams).
extern uint8_t readbuf[kBlockSize];
extern const uint8_t* inblock;  // the source block being read: readbuf, or one read ahead
extern int inbuffcount;  // bytes of inblock already delivered
extern int inbufflen;    // bytes in inblock
extern uint8_t writebuf[kBlockSize];
extern int outbuffcount;  // bytes held in writebuf

extern std::intptr_t inhandle;   // source, open for reading (an os::File)
extern std::intptr_t outhandle;  // destination (or its temporary file), open for writing
extern std::string infile;   // names as the messages show them
extern std::string outfile;

extern uint8_t pal[kPaletteSize];  // the palette trailer

// Puts every piece of run state back to its value at program start.
void resetstate();

// ---------------------------------------------------------------- random source

// The one pseudo-random generator of a run, never seeded from the clock:
// a linear congruential generator modulo 2^32 (src/stereo/random.cpp).
constexpr uint32_t kRandMultiplier = 22695477u;
constexpr uint32_t kRandIncrement = 1u;
extern uint32_t randstate;
int draw(uint32_t& state);  // next value, 0 to 32767, from the given state
int draw();                 // the same from randstate
// The low bytes of the next n draws from `state`, which moves n draws on.
void drawbytes(uint32_t& state, int n, uint8_t* bytes);
// The state n draws after `state`, in O(log n) steps.
uint32_t skipdraws(uint32_t state, uint64_t n);

// ---------------------------------------------------------------- processor

// Whether the sixteen-at-a-time paths of the codec and the synthesis may
// run: the processor has SSSE3's byte shuffle (only x86 ones can), and
// portablecode is not set. Otherwise the portable paths run, which give the
// same results to the byte.
bool byteshuffle();
extern bool portablecode;  // for the tests: the portable paths only
// Whether the 32-at-a-time paths may run as well: byteshuffle() holds, the
// processor has AVX2's 32-byte vectors, and narrowcode is not set.
bool widevectors();
extern bool narrowcode;  // for the tests: the sixteen-at-a-time paths, not the 32

// ---------------------------------------------------------------- PCX streams

// Gives the source's next block, at most kBlockSize bytes, in `block`: the
// bytes in it, 0 at its end, -1 on failure. readsource reads the source
// itself into readbuf; during DrawVesk a thread may read ahead instead, and
// the block is then one of its own, left alone until the next is taken.
long readsource(const uint8_t*& block);
extern long (*readblock)(const uint8_t*& block);
uint8_t getbyte();               // next source byte; throws on a short source
void getline(int filewidth);     // decode filewidth pixels into readline
// The same, into any line. The decoder stores whole words and may write
// kDecodeSlack bytes past the line, which it then puts back as they were:
// `into` must have that room (readline's far-plane margin gives it).
void decodeline(uint8_t* into, int filewidth);
constexpr int kDecodeSlack = 8;
static_assert(kRayReach >= kDecodeSlack);
void putbyte(uint8_t byte);      // append one byte of encoded data
void writeline();                // encode outline[0 .. linewidth - 1]
// Encodes line[0 .. n - 1] into packed, at most kMaxPacked bytes, and
// returns their count; line[n] is used as scratch, and line[n + 1 ..
// n + kPackSlack - 1] must be readable. Touches no shared state.
int packline(uint8_t* line, int n, uint8_t* packed);
void putbytes(const uint8_t* bytes, int n);  // append encoded bytes, as putbyte would
void flushout();                 // write what writebuf still holds

// ---------------------------------------------------------------- geometry

extern int16_t E;  // eye separation in pixels, 2.5 inches at dpi

void fillz();                        // fill Z
void setdpi();                       // dpi and E from width
int separation(float z);             // stereo separation of depth z, in pixels
float raydepth(float z, int t);      // ray depth at step t for depth z

// ---------------------------------------------------------------- synthesis

void preparegeometry();  // per-run tables for the synthesis, after setdpi
// Whether the point at x (depth index readline[x]) is seen by both eyes:
// the step-by-step test, and the table-driven one the synthesis uses.
bool visibleplain(int x);
bool visiblefast(int x);

// Helper threads at most. The ring of line slots grows with them, and with
// it the memory, which stays well under 4 MiB at this many; more do not pay,
// as the main thread's decoding or the writing of the destination sets the
// pace by then.
constexpr int kMaxHelpers = 8;
// Work spaces for linking, one for each thread that links at once: 0 for
// the single pass, kFirstHelperSpace on for the helpers.
constexpr int kFirstHelperSpace = 1;
constexpr int kLinkSpaces = kFirstHelperSpace + kMaxHelpers;

// Links line y of depth indices (with far-plane margins) into same[0 .. width - 1],
// in work space `space` (0 .. kLinkSpaces - 1), which no other thread may use
// meanwhile.
void linkline(const uint8_t* depth, int16_t* same, int y, int space);
void preparespace(int space);  // maps work space `space`'s memory ahead of the first line
int freepixels(const int16_t* same);  // the draws colouring the line takes
// Colours a linked line with its n = freepixels(same) free pixels, drawing
// from `state` for each.
void colourline(const int16_t* same, int n, uint8_t* colour, uint32_t& state);

void drawline(int y);    // links and colours line y from readline into outline
extern int linkers;      // helper threads DrawVesk may use; -1: as the processors allow
void DrawVesk();         // the whole stereogram, line by line

// ---------------------------------------------------------------- run driver

int run(int argc, char** argv);  // the whole program; returns the exit status
void setupconsole();             // once, first: the platform, and stdout unbuffered on a terminal
// The failure of a write to the destination, with the system's reason.
Failure writefailure(const std::string& why);

// ---------------------------------------------------------------- platform

// The operating system's calls: src/driver/platform_posix.cpp, or
// src/driver/platform_windows.cpp. Nothing else in the program calls the
// system but the C++ standard library.
namespace os {
using File = std::intptr_t;  // an open file: a descriptor, or a handle
constexpr File kNoFile = -1;

void arguments(int& argc, char**& argv);  // the command line as UTF-8 (Windows: from its wide form)
void startup();            // once, first: standard streams, interrupts, console
void startrun();           // before each run: no interrupt pending, no destination
bool consoleisterminal();  // standard output is a terminal (a console)
int processors();          // processors this process may run on

File openread(const std::string& name);  // kNoFile when it cannot be opened
bool exists(const std::string& name);    // the name is taken, even by a dangling link
// Opens the destination for writing: a temporary file that commit() moves
// into place, or a device or pipe itself. Whether the destination can be
// written and replaced is settled here, before any image data is made.
// Returns kNoFile with the reason in `why` on failure.
File opendest(const std::string& name, std::string& why);
bool commit(File f, std::string& why);  // complete the destination; false on any failure
void discard(File f);  // closes f, an unfinished destination, and removes its temporary file
long readsome(File f, uint8_t* buf, int n);  // bytes read, 0 at end, -1 error
bool writeall(File f, const uint8_t* buf, int n, std::string& why);  // false on any failure
void closefile(File f);
bool regularfile(File f);  // a file on a disk, whose writes never wait for a reader

int readkey();          // one key without echo and without Enter; -1 at end of input
void restoreconsole();  // the console as it was before readkey
void checkinterrupt();  // throws the interrupt's Failure once one has come
void helperthread();    // called by each helper thread first: interrupts stay with the main thread
// Maps the whole pages of memory not yet used ahead of their first use, all
// in one call, where the system can: a hint, which changes no byte.
void prefault(void* memory, size_t bytes);
// Reserves bytes at..at + bytes - 1 of the destination being written, ahead
// of its writes, and brings their pages into memory: the writes then neither
// allocate nor fault. Only for the file opendest gave; commit cuts it back to
// what was written. A hint, which changes no byte; false where the system
// cannot, or once it fails.
bool makeroom(File f, long long at, long long bytes);

extern bool namedtemponly;  // for the tests: use named temporary files only
}  // namespace os

}  // namespace depthos
