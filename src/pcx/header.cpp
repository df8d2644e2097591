// header.cpp - the checks on a source's header, and the size it gives.
#include "pcx/header.h"

#include <string>

namespace depthos {

namespace {

uint16_t word(const uint8_t* header, int offset) {
  return static_cast<uint16_t>(header[offset] | (header[offset + 1] << 8));
}

}  // namespace

Frame describeheader(const uint8_t* header) {
  if (header[kHdrPlanes] != 1 || header[kHdrBitsPerPixel] != 8) throw Stop{Problem::notpcx256, ""};
  Frame f;
  f.width = static_cast<uint16_t>(word(header, kHdrXmax) + 1 - word(header, kHdrXmin));
  f.height = static_cast<uint16_t>(word(header, kHdrYmax) + 1 - word(header, kHdrYmin));
  // The line buffers hold kMaxWidth pixels, and below kMinWidth there is
  // no eye separation.
  if (f.width < kMinWidth || f.width > kMaxWidth) throw Stop{Problem::width, std::to_string(f.width)};
  if (f.height == 0) throw Stop{Problem::height, ""};
  // Lines of an odd width are often stored with one padding pixel, as the
  // bytes-per-line word then says; such lines are read and written whole.
  const bool padded = (f.width & 1) != 0 && word(header, kHdrBytesPerLine) == f.width + 1;
  f.linewidth = padded ? f.width + 1 : f.width;
  return f;
}

}  // namespace depthos
