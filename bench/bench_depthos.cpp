// bench_depthos.cpp - Google Benchmark suite: the scan-line codec (decoding
// and encoding, in bytes of pixels per second) and the synthesis of one line,
// on flat, sphere and noise depth lines at widths 640, 1024 and 4096.
//
// Before timing, each synthesis case checks that its lines come out exactly
// as the plain way makes them: the step-by-step hidden-surface test and the
// link walk for every pixel in turn.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "depthos.h"

namespace {

enum Shape { kFlat, kSphere, kNoise };

// Line y of readline made the plain way: every pixel through the
// step-by-step hidden-surface test and the link walk, in order, then
// coloured from randstate. Returns the colours.
std::vector<uint8_t> plainline(int y) {
  const int w = depthos::width;
  std::vector<int> same(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) same[x] = x;
  for (int x = 0; x < w; ++x) {
    const int s = depthos::separation(depthos::Z[depthos::readline[x]]);
    int left = x - (s + (s & y & 1)) / 2;
    int right = left + s;
    if (left < 0 || right >= w || !depthos::visibleplain(x)) continue;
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
  std::vector<uint8_t> colour(static_cast<size_t>(w));
  for (int x = w - 1; x >= 0; --x) {
    colour[x] = same[x] == x ? static_cast<uint8_t>(depthos::draw() & 255) : colour[same[x]];
  }
  return colour;
}

// Whether the synthesis gives line y of readline exactly as the plain way.
bool agrees(int y) {
  const uint32_t start = depthos::randstate;
  const auto plain = plainline(y);
  depthos::randstate = start;
  depthos::drawline(y);
  return std::equal(plain.begin(), plain.end(), depthos::outline);
}

// One line of the given shape, as the middle line of a square depth map.
std::vector<uint8_t> depthline(Shape shape, int w) {
  std::vector<uint8_t> line(static_cast<size_t>(w));
  uint32_t s = 1;
  for (int x = 0; x < w; ++x) {
    double v = 30;
    if (shape == kSphere) {
      const double d = std::fabs(x - w / 2.0) / (w * 0.3);
      if (d < 1) v = 30 + 225 * std::sqrt(1 - d * d);
    } else if (shape == kNoise) {
      s = s * 1664525u + 1013904223u;
      v = s >> 24;
    }
    line[x] = static_cast<uint8_t>(v);
  }
  return line;
}

void setup(int w) {
  depthos::resetstate();
  depthos::width = static_cast<uint16_t>(w);
  depthos::height = 1;
  depthos::linewidth = w;
  depthos::fillz();
  depthos::setdpi();
  depthos::preparegeometry();
}

void Synthesis(benchmark::State& state) {
  const int w = static_cast<int>(state.range(1));
  const auto line = depthline(static_cast<Shape>(state.range(0)), w);
  setup(w);
  std::memcpy(depthos::readline, line.data(), line.size());
  if (!agrees(0) || !agrees(1)) {
    state.SkipWithError("the synthesis disagrees with the plain way");
    return;
  }
  int y = 0;
  for (auto _ : state) {
    depthos::drawline(y++ & 1);
    benchmark::DoNotOptimize(depthos::outline[0]);
  }
  state.SetItemsProcessed(state.iterations() * w);
}
BENCHMARK(Synthesis)
    ->ArgNames({"shape", "width"})
    ->ArgsProduct({{kFlat, kSphere, kNoise}, {640, 1024, 4096}});

// Lines of the whole-run benchmark's map (a sphere on a plane with a ring
// around it), every 16th line of a 4096 x 4096 map.
void SynthesisMap(benchmark::State& state) {
  constexpr int w = 4096, kEvery = 16;
  std::vector<std::vector<uint8_t>> lines;
  for (int y = 0; y < w; y += kEvery) {
    std::vector<uint8_t> line(w);
    for (int x = 0; x < w; ++x) {
      const double d = std::hypot(x - w / 2.0, y - w / 2.0);
      double v = 30;
      if (d < w * 0.3) v = std::max(v, 30 + 225 * std::sqrt(1 - (d / (w * 0.3)) * (d / (w * 0.3))));
      const double across = (d - w * 0.42) / (w * 0.05);
      if (std::fabs(across) < 1) v = std::max(v, 30 + 140 * std::sqrt(1 - across * across));
      line[x] = static_cast<uint8_t>(std::min(255.0, v));
    }
    lines.push_back(line);
  }
  setup(w);
  for (size_t k = 0; k < lines.size(); ++k) {
    std::memcpy(depthos::readline, lines[k].data(), w);
    if (!agrees(static_cast<int>(k & 1))) {
      state.SkipWithError("the synthesis disagrees with the plain way");
      return;
    }
  }
  size_t k = 0;
  for (auto _ : state) {
    std::memcpy(depthos::readline, lines[k % lines.size()].data(), w);
    depthos::drawline(static_cast<int>(k++ & 1));
    benchmark::DoNotOptimize(depthos::outline[0]);
  }
  state.SetItemsProcessed(state.iterations() * w);
}
BENCHMARK(SynthesisMap);

// Encoding of random dots, as the synthesis leaves them, into /dev/null.
void Encode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  setup(w);
  for (int x = 0; x < w; ++x) depthos::outline[x] = static_cast<uint8_t>(depthos::draw());
  depthos::outhandle = open("/dev/null", O_WRONLY);
  for (auto _ : state) depthos::writeline();
  close(depthos::outhandle);
  depthos::outhandle = -1;
  state.SetBytesProcessed(state.iterations() * w);
}
BENCHMARK(Encode)->Arg(640)->Arg(1024)->Arg(4096);

// Decoding of encoded random dots from a file: 256 lines a pass.
void Decode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  constexpr int kLines = 256;
  char name[] = "/tmp/depthos-bench-XXXXXX";
  const int fd = mkstemp(name);
  setup(w);
  depthos::outhandle = fd;
  for (int y = 0; y < kLines; ++y) {
    for (int x = 0; x < w; ++x) depthos::outline[x] = static_cast<uint8_t>(depthos::draw() % 8);
    depthos::writeline();
  }
  depthos::flushout();
  depthos::outhandle = -1;
  depthos::inhandle = fd;
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    depthos::inbuffcount = depthos::inbufflen = 0;
    for (int y = 0; y < kLines; ++y) depthos::getline(w);
    benchmark::DoNotOptimize(depthos::readline[0]);
  }
  close(fd);
  unlink(name);
  depthos::inhandle = -1;
  state.SetBytesProcessed(state.iterations() * w * kLines);
}
BENCHMARK(Decode)->Arg(640)->Arg(1024)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
