// support.cpp - fixtures, scratch folders and the literal reference model;
// starting the program is in support_posix.cpp and support_windows.cpp.
#include "support.h"

#include "library/conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

// Asks depthos::runs() about each level first, so tests that loop over the result never call for
// one this machine lacks.
std::vector<depthos::Level> levels() {
  std::vector<depthos::Level> all;
  for (const auto level : {depthos::Level::portable, depthos::Level::ssse3, depthos::Level::avx2}) {
    if (depthos::runs(level)) all.push_back(level);
  }
  return all;
}

// Hands the data out in small portions to exercise callers that must cope with short reads. With
// 10 bytes and each set to 4, ample capacity gives 4, 4, 2 and then 0 for the end. at never passes
// all.size(), which keeps the unsigned subtraction from wrapping.
long Pieces::read(unsigned char* into, long capacity) {
  const size_t n = std::min({static_cast<size_t>(capacity), static_cast<size_t>(each), all.size() - at});
  std::copy_n(all.begin() + static_cast<long>(at), n, into);
  at += n;
  return static_cast<long>(n);
}

// Failure comes back as an empty result, and whatever the sink had received by then is dropped, so
// a partial picture can't be mistaken for a finished one.
Bytes convertbylibrary(const Bytes& source, depthos::Level level, int helpers) {
  Collect sink;
  depthos::Options options;
  options.helpers = helpers;
  const depthos::Result result = depthos::convertat(source.data(), source.size(), sink, options, level);
  return result.ok() ? sink.bytes : Bytes{};
}

int runinprocess(const std::string& source, const std::string& dest, const depthos::Settings& settings) {
  QuietConsole quiet;
  // run() takes writable character pointers, so the names are copied into local strings that live
  // until it returns. The count of 3 leaves out the closing null pointer.
  std::string a0 = "depthos", a1 = source, a2 = dest;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  return depthos::run(3, argv, settings);
}

// Builds the 128 byte header and leaves unset fields at 0. Values are cut to the width of their
// field without complaint, which lets tests state impossible sizes.
Bytes header(const Header& h) {
  Bytes b(128, 0);
  // Low byte first: 329 is stored as 73, 1.
  auto put16 = [&](int at, int v) {
    b[at] = static_cast<uint8_t>(v & 255);
    b[at + 1] = static_cast<uint8_t>((v >> 8) & 255);
  };
  b[0] = 10;  // manufacturer
  b[1] = 5;   // version
  b[2] = 1;   // run-length encoding
  b[3] = static_cast<uint8_t>(h.bits);
  put16(4, h.xmin);
  put16(6, h.ymin);
  put16(8, h.xmax);
  put16(10, h.ymax);
  put16(12, 72);
  put16(14, 72);
  b[65] = static_cast<uint8_t>(h.planes);
  // A negative bytesperline means "same as the width"; any other value is written as it is, even
  // one that doesn't fit the picture.
  put16(66, h.bytesperline >= 0 ? h.bytesperline : h.xmax - h.xmin + 1);
  put16(68, 1);
  return b;
}

// The corners are inclusive, so a width of 24 gives an xmax of 23.
Header window(int width, int height) {
  Header h;
  h.xmax = width - 1;
  h.ymax = height - 1;
  return h;
}

// Run-length encodes one line: 5, 5, 5, 200 becomes 195, 5, 193, 200. Since it sees a single line,
// no run can reach into the next.
Bytes encodeline(const Bytes& pixels) {
  Bytes out;
  for (size_t x = 0; x < pixels.size();) {
    // The count shares its byte with the two top bits that mark it, so 63 is the most it can hold:
    // 192 + 63 = 255.
    size_t run = 1;
    while (x + run < pixels.size() && pixels[x + run] == pixels[x] && run < 63) ++run;
    // A lone pixel of 192 or more needs the count too, or it would be taken for one.
    if (run > 1 || pixels[x] >= 192) out.push_back(static_cast<uint8_t>(192 + run));
    out.push_back(pixels[x]);
    x += run;
  }
  return out;
}

// Puts header, encoded lines and a grey palette together. The number of lines isn't compared with
// the header, so a caller can make a file whose data is missing.
Bytes depthmap(const Header& h, const std::vector<Bytes>& lines) {
  Bytes file = header(h);
  const int width = h.xmax - h.xmin + 1;
  // Padding applies only where bytesperline exceeds the width; a smaller or negative value falls
  // back to the width.
  const size_t stored = static_cast<size_t>(h.bytesperline > width ? h.bytesperline : width);
  for (Bytes line : lines) {
    line.resize(stored, 0);
    const Bytes enc = encodeline(line);
    file.insert(file.end(), enc.begin(), enc.end());
  }
  file.push_back(12);
  for (int i = 0; i < 256; ++i) file.insert(file.end(), 3, static_cast<uint8_t>(i));
  return file;
}

// Reads a picture independently of the library. On data that ends early it returns with ok still
// false and the lines finished so far.
Picture decodepcx(const Bytes& file) {
  Picture p;
  if (file.size() < 128) return p;
  auto word = [&](size_t at) { return static_cast<int>(file[at] | (file[at + 1] << 8)); };
  p.width = static_cast<uint16_t>(word(8) + 1 - word(4));
  p.height = static_cast<uint16_t>(word(10) + 1 - word(6));
  // Only an odd width with exactly one extra byte per line counts as padded; other values of
  // bytesperline are ignored, as in the reference model.
  p.stored = (p.width % 2 == 1 && word(66) == p.width + 1) ? p.width + 1 : p.width;
  size_t pos = 128;
  for (int y = 0; y < p.height; ++y) {
    Bytes line;
    while (static_cast<int>(line.size()) < p.stored) {
      if (pos >= file.size()) return p;
      const uint8_t b = file[pos++];
      if (b < 192) {
        line.push_back(b);
        continue;
      }
      if (pos >= file.size()) return p;
      line.insert(line.end(), b - 192u, file[pos++]);
    }
    // Both this and the pad byte must be taken before the line is cut to its width, which throws
    // the excess away.
    p.crossed |= static_cast<int>(line.size()) > p.stored;
    if (p.stored > p.width) p.pads.push_back(line[static_cast<size_t>(p.width)]);
    line.resize(static_cast<size_t>(p.width));
    p.lines.push_back(line);
  }
  p.end = pos;
  // A missing marker or a short palette leaves palette empty but doesn't clear ok, so a test that
  // cares must check its size.
  if (pos + 769 <= file.size() && file[pos] == 12) p.palette.assign(file.begin() + static_cast<long>(pos) + 1, file.begin() + static_cast<long>(pos) + 769);
  p.ok = true;
  return p;
}

// Names are UTF-8 throughout, as the program takes them; on Windows a
// std::string path would be read in the local code page instead.
fs::path utf8path(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }

// A file that can't be opened reads as empty, the same as a file of no bytes; use fileexists() to
// tell them apart.
Bytes readfile(const std::string& path) {
  std::ifstream in(utf8path(path), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates first, so a fixture rewritten over a longer one keeps no old tail.
void writefile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(utf8path(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write fixture " + path);
}

bool fileexists(const std::string& path) {
  std::error_code ignored;
  // Doesn't follow links, so a link to nowhere counts as existing. So does a name whose status
  // can't be read, as only a definite "not found" gives false.
  return fs::symlink_status(utf8path(path), ignored).type() != fs::file_type::not_found;
}

Scratch::Scratch() {
  // A fresh name: the clock and a counter, tried until one is free.
  static unsigned counter = 0;
  // The clock keeps separate processes apart, the counter separate folders within one process.
  const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path candidate = fs::temp_directory_path() /
        ("depthos-test-" + std::to_string(now % 1000000007ull) + "-" + std::to_string(++counter));
    std::error_code failed;
    // Creating is itself the test for a free name: it gives false when the folder is there
    // already, and no other process can slip in between a check and the creation.
    if (fs::create_directory(candidate, failed)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, failed);
      dir = candidate.string();
      return;
    }
  }
  throw std::runtime_error("no scratch folder");
}

Scratch::~Scratch() {
  std::error_code ignored;
  // A test may have taken away the right to write here, without which the contents can't be
  // deleted. Errors are ignored because a destructor must not throw.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(dir, ignored);
}

// Lists everything below the folder with paths relative to it, sorted because the order of a
// directory walk isn't specified.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(utf8path(dir))) {
    const std::u8string name = fs::relative(entry.path(), utf8path(dir)).u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Direct entries only, folders included; tree() goes deeper.
std::vector<std::string> Scratch::list() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ------------------------------------------------------------------ reference

namespace {

// Feeds the model the bytes after the header. Past the end it gives zeros and clears ok for good;
// as a zero counts as one plain pixel, the decoding loop still comes to its end on a cut file.
struct Reader {
  const Bytes& src;
  size_t pos = 128;
  bool ok = true;
  uint8_t get() {
    if (pos >= src.size()) {
      ok = false;
      return 0;
    }
    return src[pos++];
  }
};

}  // namespace

// For each line the model decodes depths, links pairs of pixels that must look alike, colours them
// from right to left and encodes the result; the palette comes last. The mixture of float, double
// and truncation is part of the definition: a tidier formula could move a separation by one pixel
// and change the file.
Bytes referencestereogram(const Bytes& source, bool& ok) {
  Bytes hdr(source.begin(), source.begin() + std::min<size_t>(128, source.size()));
  // A source shorter than a header is filled up with zeros, so the fields below can be read.
  hdr.resize(128, 0);
  auto word = [&](int at) { return static_cast<unsigned>(hdr[at] | (hdr[at + 1] << 8)); };
  // Kept to 16 bits, so corners in the wrong order wrap to a large size instead of a negative one.
  const int width = static_cast<uint16_t>(word(8) + 1 - word(4));
  const int height = static_cast<uint16_t>(word(10) + 1 - word(6));
  const int stored = (width % 2 == 1 && static_cast<int>(word(66)) == width + 1) ? width + 1 : width;

  float Z[256];
  for (int i = 0; i < 256; ++i) Z[i] = static_cast<float>(i / 256.0);
  // Both values are truncated: width 320 gives a dpi of 26 and an E of 65.
  const int16_t dpi = static_cast<int16_t>(width / 12.0);
  const int16_t E = static_cast<int16_t>(dpi * 2.5 + 0.5);
  const double mu = 0.3333333333333333;
  // Distance between the two pixels that show one point. Nearer points have closer pairs: with E
  // at 65 it falls from 33 at depth 0 to 26 at depth 255.
  auto separation = [&](float z) {
    const double a = mu * z;
    const double numerator = (1 - a) * E;
    const double denominator = 2 - a;
    return static_cast<int>(numerator / denominator + 0.5);
  };
  // Height of the line of sight t pixels to the side of a point at depth z. With E at 65 and z at
  // 0 it climbs about 0.185 a pixel and passes 1.0 at t = 6.
  auto raydepth = [&](float z, int t) {
    const double a = 2 - mu * z;
    const double b = 2 * a * t;
    const double c = mu * E;
    return static_cast<float>(z + b / c);
  };
  // One sequence for the whole picture, pixels and palette alike. The first draw is 346, whose low
  // byte 90 becomes the last pixel of the first line.
  uint32_t state = 1;
  auto draw = [&] {
    state = state * 22695477u + 1u;
    return static_cast<int>((state >> 16) & 0x7FFF);
  };

  Reader in{source};
  Bytes out = hdr;
  Bytes readline(static_cast<size_t>(stored));
  std::vector<int> same(static_cast<size_t>(width)), pix(static_cast<size_t>(width));
  Bytes outline(static_cast<size_t>(stored));
  for (int y = 0; y < height; ++y) {
    int lnc = 0;
    while (lnc < stored) {
      uint8_t byte = in.get();
      if (byte < 192) {
        readline[lnc++] = byte;
      } else {
        const int count = byte - 192;
        byte = in.get();
        // A run longer than the line is cut off there and not carried into the next one.
        for (int k = 0; k < count; ++k, ++lnc) {
          if (lnc < stored) readline[lnc] = byte;
        }
      }
    }
    // Beyond either end of the line lies the far plane.
    auto depth = [&](int x) { return (x < 0 || x >= width) ? Z[0] : Z[readline[x]]; };

    // A pixel linked to itself is free. All links point right, so same[x] >= x holds throughout.
    for (int x = 0; x < width; ++x) same[x] = x;
    for (int x = 0; x < width; ++x) {
      const float z = Z[readline[x]];
      const int s = separation(z);
      // An odd separation can't be halved evenly, so the extra pixel goes left on odd lines and
      // right on even ones: for 33, left is x - 17 or x - 16.
      int left = x - (s + (s & y & 1)) / 2;
      int right = left + s;
      if (left < 0 || right >= width) continue;
      bool visible;
      float zt;
      int t = 1;
      // Walks outwards on both sides until something reaches the line of sight, which hides the
      // point from one eye, or until the line rises above the nearest depth.
      do {
        zt = raydepth(z, t);
        visible = depth(x - t) < zt && depth(x + t) < zt;
        t++;
      } while (visible && zt < 1.0f);
      if (!visible) continue;
      // Adds the pair without losing older links. If 3 is linked to 10 and the pair 3, 7 arrives,
      // 3 is linked to 7 and the search goes on with 7 and 10. left grows on each turn, so the
      // loop ends.
      for (;;) {
        const int l = same[left];
        if (l == left || l == right) break;
        if (l < right) {
          left = l;
        } else {
          same[left] = right;
          left = right;
          right = l;
        }
      }
      same[left] = right;
    }
    // Has to run from the right: the pixel that same[x] names lies further right and must have its
    // colour before it is copied.
    for (int x = width - 1; x >= 0; --x) {
      pix[x] = same[x] == x ? (draw() & 255) : pix[same[x]];
      outline[x] = static_cast<uint8_t>(pix[x]);
    }
    if (stored > width) outline[width] = 0;

    // The encoder as a run counter over neighbouring pixels.
    int runcount = 1;
    // Stops one short because it compares with the neighbour to the right; the last run is written
    // after the loop.
    for (int k = 0; k < stored - 1; ++k) {
      if (outline[k] != outline[k + 1]) {
        if (runcount != 1 || outline[k] >= 192) {
          out.push_back(static_cast<uint8_t>(192 + runcount));
          runcount = 1;
        }
        out.push_back(outline[k]);
      } else if (++runcount == 64) {
        out.push_back(255);
        out.push_back(outline[k]);
        runcount = 1;
      }
    }
    if (runcount != 1 || outline[stored - 1] >= 192) out.push_back(static_cast<uint8_t>(192 + runcount));
    out.push_back(outline[stored - 1]);
  }
  out.push_back(12);
  // Six-bit colour values scaled by 4, so 252 is the highest.
  for (int i = 1; i < 769; ++i) out.push_back(static_cast<uint8_t>((draw() & 63) * 4));
  ok = in.ok;
  return out;
}

// For sources that should be complete. A short one is recorded as a failure without stopping the
// test, and the model's output is returned all the same.
Bytes reference(const Bytes& source) {
  bool ok = false;
  Bytes out = referencestereogram(source, ok);
  if (!ok) ADD_FAILURE() << "the source's image data ends too soon";
  return out;
}

bool endswith(const std::string& s, const std::string& tail) {
  // The sizes are compared first, since the unsigned subtraction would wrap for a tail longer than
  // s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

Bytes flat(int w, int h, uint8_t v) {
  return depthmap(window(w, h), std::vector<Bytes>(static_cast<size_t>(h), Bytes(static_cast<size_t>(w), v)));
}

std::vector<Bytes> noisemap(int width, int height, uint32_t seed, int maxdepth) {
  std::vector<Bytes> lines(static_cast<size_t>(height), Bytes(static_cast<size_t>(width)));
  uint32_t s = seed;
  for (auto& line : lines) {
    for (auto& p : line) {
      s = s * 1664525u + 1013904223u;
      // The top eight bits give 0 to 255; maxdepth itself can occur, so 12 gives 0 to 12 and 255
      // leaves the value as it is.
      p = static_cast<uint8_t>((s >> 24) % static_cast<uint32_t>(maxdepth + 1));
    }
  }
  return lines;
}

std::vector<Bytes> spheremap(int width, int height) {
  std::vector<Bytes> lines(static_cast<size_t>(height), Bytes(static_cast<size_t>(width)));
  const double cx = width / 2.0, cy = height / 2.0, r = std::min(width, height) * 0.4;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double d2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (r * r);
      // d2 is the squared distance in radii; the test keeps the root's argument positive. The dome
      // runs from 40 at its rim to 255 in the middle and stands 20 above the ground, which makes a
      // sharp edge.
      lines[y][x] = d2 < 1 ? static_cast<uint8_t>(40 + 215 * std::sqrt(1 - d2)) : 20;
    }
  }
  return lines;
}

std::vector<Bytes> zigzagmap(int width, int height, int step) {
  std::vector<Bytes> lines(static_cast<size_t>(height), Bytes(static_cast<size_t>(width)));
  // Step 3 gives a top of 85 pixels and a peak of 255, step 4 gives 63 and 252, so the values fit
  // a byte. step must lie between 1 and 255.
  const int top = 255 / step, period = 2 * top;  // pixels up, then as many down
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Each line is shifted by 7 pixels, so peaks fall on different columns.
      const int at = (x + 7 * y) % period;
      lines[y][x] = static_cast<uint8_t>(step * (at <= top ? at : period - at));
    }
  }
  return lines;
}

std::vector<Bytes> ripplemap(int width, int height) {
  std::vector<Bytes> lines(static_cast<size_t>(height), Bytes(static_cast<size_t>(width)));
  constexpr double kTau = 6.283185307179586;
  for (int y = 0; y < height; ++y) {
    int v = 128;
    for (int x = 0; x < width; ++x) {
      const double target = 128 + 100 * std::sin(kTau * x / 1500.0 + y) + 6 * std::sin(kTau * x / (11.0 + y % 13));
      // Follows the waves by at most 2 levels a pixel, which keeps slopes gentle even at the start
      // of a line, where the target may be far from 128. The target stays within 22 to 234, so v
      // fits a byte.
      v += std::clamp(static_cast<int>(std::lround(target)) - v, -2, 2);
      lines[y][x] = static_cast<uint8_t>(v);
    }
  }
  return lines;
}

// A smooth surface with a little noise on every pixel, padded; with
// `spikes`, a narrow spike every 151 pixels as well, which hides some ten
// pixels on each side of it.
std::vector<Bytes> grainmap(int width, int height, bool spikes) {
  uint32_t s = 31;
  std::vector<Bytes> lines = spheremap(width, height);
  for (Bytes& line : lines) {
    for (size_t x = 0; x < line.size(); ++x) {
      s = s * 1664525u + 1013904223u;
      // The spikes don't use the generator, so maps with and without them carry the same grain.
      const int spike = spikes && x % 151 < 2 ? 60 : 0;
      // The grain is -3 to 4 levels; the clamp matters near the top of the dome, where a spike
      // would overflow the byte.
      line[x] = static_cast<uint8_t>(std::clamp(line[x] + static_cast<int>(s >> 29) - 3 + spike, 0, 255));
    }
  }
  return lines;
}

}  // namespace testing_support
