// convert.cpp - the conversion as the library's callers see it: a header
// checked, then the image pass, every failure caught and given back as a
// kind and a message.
//
// The image pass: the header goes to the destination unchanged; the depth
// table and the geometry are made; DrawVesk makes every line, which the
// output block takes to the destination; the block is flushed; and the
// palette trailer, a marker byte and 256 colours of three bytes, each a
// draw of the random source & 63, times 4, follows the last line.
#include <algorithm>
#include <cstring>
#include <new>

#include "library/conversion.h"
#include "pcx/header.h"
#include "pcx/instream.h"
#include "pcx/outstream.h"
#include "stereo/drawvesk.h"
#include "stereo/geometry.h"
#include "stereo/random.h"
#include "zeroed.h"

namespace depthos {

std::string messageof(const Stop& stop) {
  switch (stop.problem) {
    case Problem::none:
      return "";
    case Problem::notpcx256:
      return "The original file must be in the 256 color PCX format!";
    case Problem::width:
      return "The image must be 12 to 4096 pixels wide, this one is " + stop.detail + "!";
    case Problem::height:
      return "The image must be at least one line high!";
    case Problem::damaged:
      return "The original file is damaged, its image data ends too soon";
    case Problem::unreadable:
      return "Can't read original file";
    case Problem::unwritable:
      return "The conversion was stopped: the destination took no more bytes";
    case Problem::stopped:
      return "The conversion was stopped";
    case Problem::nomemory:
      return "Out of memory";
  }
  return "";
}

namespace {

Result resultof(const Stop& stop) { return Result{stop.problem, messageof(stop)}; }

// The image pass over a checked header; throws Stop.
void imagepass(const uint8_t* header, InStream& in, Source* source, Sink& sink, const Options& options,
               Level level) {
  const Frame frame = describeheader(header);
  const Zeroed<Geometry> geometry = zeroed<Geometry>();
  prepare(*geometry, frame.width, frame.linewidth);
  const auto out = std::make_unique<OutStream>(sink);
  out->direct(header, kHeaderSize);
  uint32_t randstate = kRandStart;
  Stereogram stereogram{*geometry, codeckernels(level), synthesiskernels(level), frame.height, in, *out, source,
                        randstate, options};
  DrawVesk(stereogram);
  out->flushout();
  uint8_t pal[kPaletteSize];
  pal[0] = kPaletteMarker;
  for (int i = 1; i < kPaletteSize; ++i) pal[i] = static_cast<uint8_t>((draw(randstate) & 63) * 4);
  out->direct(pal, kPaletteSize);
}

// Runs the image pass and gives its outcome; what a caller's source, sink
// or callback throws goes on to the caller.
Result guarded(const uint8_t* header, Blocks& blocks, Source* source, Sink& sink, const Options& options,
               Level level) {
  try {
    InStream in(blocks);
    imagepass(header, in, source, sink, options, level);
    return {};
  } catch (const Stop& stop) {
    return resultof(stop);
  } catch (const std::bad_alloc&) {
    return resultof(Stop{Problem::nomemory, ""});
  }
}

}  // namespace

Result convertat(const unsigned char (&header)[kHeaderBytes], Source& rest, Sink& sink, const Options& options,
                 Level level) {
  try {
    auto blocks = std::make_unique<SourceBlocks>(rest);
    return guarded(header, *blocks, &rest, sink, options, level);
  } catch (const std::bad_alloc&) {
    return resultof(Stop{Problem::nomemory, ""});
  }
}

Result convertat(const unsigned char* source, std::size_t size, Sink& sink, const Options& options, Level level) {
  // A source shorter than a header leaves the rest of it 0.
  uint8_t header[kHeaderSize] = {};
  const std::size_t have = std::min<std::size_t>(size, kHeaderSize);
  if (have > 0) std::memcpy(header, source, have);
  MemoryBlocks blocks(have < size ? source + have : nullptr, size - have);
  return guarded(header, blocks, nullptr, sink, options, level);
}

inline namespace DEPTHOS_CXX_LIBRARY {

Result describe(const unsigned char (&header)[kHeaderBytes], Image& image) {
  try {
    const Frame frame = describeheader(header);
    image = Image{frame.width, frame.height};
    return {};
  } catch (const Stop& stop) {
    return resultof(stop);
  }
}

Result convert(const unsigned char (&header)[kHeaderBytes], Source& rest, Sink& sink, const Options& options) {
  return convertat(header, rest, sink, options, bestlevel());
}

Result convert(const unsigned char* source, std::size_t size, Sink& sink, const Options& options) {
  return convertat(source, size, sink, options, bestlevel());
}

Result convert(Source& source, Sink& sink, const Options& options) {
  // A source shorter than a header leaves the rest of it 0.
  unsigned char header[kHeaderBytes] = {};
  for (int have = 0; have < kHeaderSize;) {
    const long n = source.read(header + have, kHeaderSize - have);
    if (n < 0) return resultof(Stop{Problem::unreadable, ""});
    if (n == 0) break;
    have += static_cast<int>(n);
  }
  return convert(header, source, sink, options);
}

}  // inline namespace DEPTHOS_CXX_LIBRARY

}  // namespace depthos
