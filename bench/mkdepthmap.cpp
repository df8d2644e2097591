// mkdepthmap.cpp - writes the benchmark's depth maps, as a 256-colour PCX
// (index = depth) and, for tools that read netpbm, as the same picture in a
// binary PGM. Each kind stands for a kind of map users convert:
//
//   sphere    a sphere on a plane with a ring around it: smooth slopes
//   terraces  a stepped pyramid: wide flat levels and sharp edges
//   noise     a random depth at every pixel: the worst case for every stage
//   photo     smoothed noise of five octaves, like a depth map taken from a photograph
//   grain     photo with up to 3 levels of random grain on every pixel
//
// and the same grain made differently: grain1 and grain6 (up to 1 and up to
// 6 levels), sphere-grain and terraces-grain (on those maps), since a
// stereogram's speed on grain depends much on how much there is:
//
//   mkdepthmap KIND WIDTH HEIGHT OUT.pcx [OUT.pgm]
//
// The maps are the same on every run: the random values come from a fixed seed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kPlane = 30;  // depth of the sphere's ground plane

int sphere(int x, int y, int w, int h) {
  const double dx = x - w / 2.0, dy = y - h / 2.0;
  const double d = std::hypot(dx, dy), scale = std::min(w, h);
  double best = kPlane;
  const double radius = scale * 0.3;
  if (d < radius) best = std::max(best, kPlane + 225 * std::sqrt(1 - (d / radius) * (d / radius)));
  const double across = (d - scale * 0.42) / (scale * 0.05);
  if (std::fabs(across) < 1) best = std::max(best, kPlane + 140 * std::sqrt(1 - across * across));
  return std::min(255, static_cast<int>(best));
}

constexpr int kTerraces = 9;  // levels of the pyramid, 0 the far plane

int terraces(int x, int y, int w, int h) {
  // Distance from the nearest edge, as a fraction of the way to the middle.
  const double edge = std::min({x + 0.5, w - x - 0.5, y + 0.5, h - y - 0.5});
  const double middle = std::min(w, h) / 2.0;
  const int level = std::min(kTerraces - 1, static_cast<int>(edge / middle * kTerraces));
  return level * 255 / (kTerraces - 1);
}

// A small fixed generator (xorshift64*), so that the maps do not depend on
// the C library's rand().
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint32_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
  }
};

// Value noise: random values on a grid of `cell` pixels, blended smoothly.
class ValueNoise {
 public:
  ValueNoise(int w, int h, int cell, Random& random)
      : cell_(cell), columns_(w / cell + 2), values_(static_cast<size_t>(columns_) * (h / cell + 2)) {
    for (double& v : values_) v = random.next() / 4294967296.0;
  }
  double at(int x, int y) const {
    const int cx = x / cell_, cy = y / cell_;
    const double fx = smooth((x % cell_ + 0.5) / cell_), fy = smooth((y % cell_ + 0.5) / cell_);
    const double top = mix(grid(cx, cy), grid(cx + 1, cy), fx);
    const double bottom = mix(grid(cx, cy + 1), grid(cx + 1, cy + 1), fx);
    return mix(top, bottom, fy);
  }

 private:
  static double smooth(double t) { return t * t * (3 - 2 * t); }
  static double mix(double a, double b, double t) { return a + (b - a) * t; }
  double grid(int cx, int cy) const { return values_[static_cast<size_t>(cy) * columns_ + cx]; }
  int cell_, columns_;
  std::vector<double> values_;
};

constexpr int kOctaves = 5;
constexpr int kGrain = 3;  // grain: levels added or taken at random

std::function<int(int, int)> makemap(const char* kind, int w, int h);

// A map with grain of up to `levels` levels added or taken at random.
std::function<int(int, int)> grainy(std::function<int(int, int)> base, int levels) {
  auto random = std::make_shared<Random>();
  return [base, random, levels](int x, int y) {
    return std::clamp(base(x, y) + static_cast<int>(random->next() % (2 * levels + 1)) - levels, 0, 255);
  };
}

// The map of each kind, line by line: depth(x, y).
std::function<int(int, int)> makemap(const char* kind, int w, int h) {
  if (std::strcmp(kind, "sphere") == 0) return [w, h](int x, int y) { return sphere(x, y, w, h); };
  if (std::strcmp(kind, "terraces") == 0) return [w, h](int x, int y) { return terraces(x, y, w, h); };
  if (std::strcmp(kind, "grain1") == 0) return grainy(makemap("photo", w, h), 1);
  if (std::strcmp(kind, "grain6") == 0) return grainy(makemap("photo", w, h), 6);
  if (std::strcmp(kind, "sphere-grain") == 0) return grainy(makemap("sphere", w, h), kGrain);
  if (std::strcmp(kind, "terraces-grain") == 0) return grainy(makemap("terraces", w, h), kGrain);
  auto random = std::make_shared<Random>();
  if (std::strcmp(kind, "noise") == 0) return [random](int, int) { return static_cast<int>(random->next() >> 24); };
  const bool grain = std::strcmp(kind, "grain") == 0;
  if (!grain && std::strcmp(kind, "photo") != 0) return nullptr;
  // Octaves from cells of w / 8 pixels down, each half the size and weight of the one before.
  auto octaves = std::make_shared<std::vector<ValueNoise>>();
  int cell = std::max(2, std::max(w, h) / 8);
  for (int k = 0; k < kOctaves; ++k, cell = std::max(1, cell / 2)) octaves->emplace_back(w, h, cell, *random);
  return [octaves, random, grain](int x, int y) {
    double sum = 0, weight = 1, total = 0;
    for (const ValueNoise& octave : *octaves) {
      sum += weight * octave.at(x, y);
      total += weight;
      weight /= 2;
    }
    int d = static_cast<int>(sum / total * 255.0 * 1.6 - 255.0 * 0.3);  // stretch the middle out
    if (grain) d += static_cast<int>(random->next() % (2 * kGrain + 1)) - kGrain;
    return std::clamp(d, 0, 255);
  };
}

void put16(std::vector<unsigned char>& b, int at, int v) {
  b[at] = static_cast<unsigned char>(v & 255);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: mkdepthmap sphere|terraces|noise|photo|grain|grain1|grain6|sphere-grain|terraces-grain"
                         " WIDTH HEIGHT OUT.pcx [OUT.pgm]\n");
    return 1;
  }
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  if (w < 12 || w > 4096 || h < 1 || h > 65535) {
    std::fprintf(stderr, "mkdepthmap: width 12 to 4096, height 1 to 65535\n");
    return 1;
  }
  const auto depth = makemap(argv[1], w, h);
  if (!depth) {
    std::fprintf(stderr, "mkdepthmap: no map of kind %s\n", argv[1]);
    return 1;
  }
  std::FILE* pcx = std::fopen(argv[4], "wb");
  std::FILE* pgm = argc > 5 ? std::fopen(argv[5], "wb") : nullptr;
  if (pcx == nullptr || (argc > 5 && pgm == nullptr)) {
    std::fprintf(stderr, "mkdepthmap: cannot write the output\n");
    return 1;
  }
  std::vector<unsigned char> head(128, 0);
  head[0] = 10, head[1] = 5, head[2] = 1, head[3] = 8, head[65] = 1;
  put16(head, 8, w - 1);
  put16(head, 10, h - 1);
  put16(head, 66, w + (w & 1));
  put16(head, 68, 1);
  std::fwrite(head.data(), 1, head.size(), pcx);
  if (pgm != nullptr) std::fprintf(pgm, "P5\n%d %d\n255\n", w, h);

  // Lines are stored an even number of bytes long; the padding pixel is 0.
  std::vector<unsigned char> line(static_cast<size_t>(w + 1), 0), enc;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) line[x] = static_cast<unsigned char>(depth(x, y));
    if (pgm != nullptr) std::fwrite(line.data(), 1, static_cast<size_t>(w), pgm);
    enc.clear();
    const int stored = w + (w & 1);
    for (int x = 0; x < stored;) {
      int run = 1;
      while (x + run < stored && line[x + run] == line[x] && run < 63) ++run;
      if (run > 1 || line[x] >= 192) enc.push_back(static_cast<unsigned char>(192 + run));
      enc.push_back(line[x]);
      x += run;
    }
    std::fwrite(enc.data(), 1, enc.size(), pcx);
  }
  std::fputc(12, pcx);
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) std::fputc(i, pcx);
  }
  const bool ok = std::fclose(pcx) == 0 && (pgm == nullptr || std::fclose(pgm) == 0);
  return ok ? 0 : 1;
}
