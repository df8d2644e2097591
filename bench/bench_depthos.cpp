// bench_depthos.cpp - Google Benchmark suite: the scan-line codec (decoding
// and encoding, in bytes of pixels per second) and the synthesis of one line,
// on flat, sphere and noise depth lines at widths 640, 1024 and 4096.
//
// Before timing, each synthesis case checks that its lines come out exactly
// as the plain way makes them: the step-by-step hidden-surface test and the
// link walk for every pixel in turn.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pcx/decode.h"
#include "pcx/encode.h"
#include "pcx/instream.h"
#include "pcx/kernels.h"
#include "pcx/outstream.h"
#include "plainline.h"
#include "stereo/drawline.h"
#include "stereo/kernels.h"
#include "stereo/random.h"

namespace {

// One line's state: its geometry, its depths with far-plane margins, its
// links, colours and work space, and the random state.
struct Line {
  std::unique_ptr<depthos::Geometry> g = std::make_unique<depthos::Geometry>();
  std::vector<uint8_t> depthrow = std::vector<uint8_t>(depthos::kRayReach + depthos::kMaxLine + depthos::kRayReach);
  uint8_t* readline = depthrow.data() + depthos::kRayReach;
  std::vector<int16_t> same = std::vector<int16_t>(depthos::kMaxWidth);
  std::vector<uint8_t> outline = std::vector<uint8_t>(depthos::kMaxLine + depthos::kPackSlack);
  std::unique_ptr<depthos::LineWork> work = std::make_unique<depthos::LineWork>();
  uint32_t randstate = 1;
  const depthos::SynthesisKernels& k = depthos::synthesiskernels(depthos::bestlevel());
  void drawline(int y) { depthos::drawline(*g, k, readline, y, same.data(), outline.data(), randstate, *work); }
};

enum Shape { kFlat, kSphere, kNoise };

// Whether the synthesis gives line y of readline exactly as the plain way.
bool agrees(Line& line, int y) {
  const uint32_t start = line.randstate;
  const auto plain = testing_support::plainline(*line.g, line.readline, y, line.randstate);
  line.randstate = start;
  line.drawline(y);
  return std::equal(plain.begin(), plain.end(), line.outline.begin());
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

void Synthesis(benchmark::State& state) {
  const int w = static_cast<int>(state.range(1));
  const auto depths = depthline(static_cast<Shape>(state.range(0)), w);
  Line line;
  depthos::prepare(*line.g, w, w);
  std::memcpy(line.readline, depths.data(), depths.size());
  if (!agrees(line, 0) || !agrees(line, 1)) {
    state.SkipWithError("the synthesis disagrees with the plain way");
    return;
  }
  int y = 0;
  for (auto _ : state) {
    line.drawline(y++ & 1);
    benchmark::DoNotOptimize(line.outline[0]);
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
  Line one;
  depthos::prepare(*one.g, w, w);
  for (size_t k = 0; k < lines.size(); ++k) {
    std::memcpy(one.readline, lines[k].data(), w);
    if (!agrees(one, static_cast<int>(k & 1))) {
      state.SkipWithError("the synthesis disagrees with the plain way");
      return;
    }
  }
  size_t k = 0;
  for (auto _ : state) {
    std::memcpy(one.readline, lines[k % lines.size()].data(), w);
    one.drawline(static_cast<int>(k++ & 1));
    benchmark::DoNotOptimize(one.outline[0]);
  }
  state.SetItemsProcessed(state.iterations() * w);
}
BENCHMARK(SynthesisMap);

// A sink that takes every byte and keeps none.
struct Discard final : depthos::Sink {
  bool write(const unsigned char*, size_t) override { return true; }
};

// Encoding of random dots, as the synthesis leaves them, through the output block.
void Encode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  Discard sink;
  auto out = std::make_unique<depthos::OutStream>(sink);
  std::vector<uint8_t> outline(depthos::kMaxLine + depthos::kPackSlack), encoded(depthos::kMaxPacked);
  uint32_t random = 1;
  for (int x = 0; x < w; ++x) outline[x] = static_cast<uint8_t>(depthos::draw(random));
  const depthos::CodecKernels& k = depthos::codeckernels(depthos::bestlevel());
  for (auto _ : state) depthos::writeline(*out, k, outline.data(), w, encoded.data());
  state.SetBytesProcessed(state.iterations() * w);
}
BENCHMARK(Encode)->Arg(640)->Arg(1024)->Arg(4096);

// Decoding of encoded random dots from memory: 256 lines a pass.
void Decode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  constexpr int kLines = 256;
  std::vector<uint8_t> data, outline(depthos::kMaxLine + depthos::kPackSlack), encoded(depthos::kMaxPacked);
  uint32_t random = 1;
  const depthos::CodecKernels& k = depthos::codeckernels(depthos::bestlevel());
  for (int y = 0; y < kLines; ++y) {
    for (int x = 0; x < w; ++x) outline[x] = static_cast<uint8_t>(depthos::draw(random) % 8);
    const int n = k.packline(outline.data(), w, encoded.data());
    data.insert(data.end(), encoded.begin(), encoded.begin() + n);
  }
  std::vector<uint8_t> readline(depthos::kMaxLine + depthos::kDecodeSlack);
  for (auto _ : state) {
    depthos::MemoryBlocks blocks(data.data(), data.size());
    depthos::InStream in(blocks);
    for (int y = 0; y < kLines; ++y) depthos::getline(in, k, readline.data(), w);
    benchmark::DoNotOptimize(readline[0]);
  }
  state.SetBytesProcessed(state.iterations() * w * kLines);
}
BENCHMARK(Decode)->Arg(640)->Arg(1024)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
