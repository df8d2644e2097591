// random_test.cpp - a seeded random search for depth lines and maps on which
// a kernel level this processor runs gives anything but what the portable
// code gives: lines made to take every way of linking, at every width class,
// drawn whole, and whole maps converted with and without helpers. A line that
// shows a difference is shrunk to a small one before it is reported.
//
// The search is the same on every run (fixed seeds); DEPTHOS_RANDOM_SEED in
// the environment starts it elsewhere, and DEPTHOS_RANDOM_LINES makes it
// longer, for a search by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "library/conversion.h"
#include "stereo/drawline.h"
#include "stereo/kernels.h"
#include "support.h"

using namespace testing_support;
using depthos::Level;
using depthos::Linking;

namespace {

// Numbers from a generator the standard fixes, the same on every system.
struct Random {
  std::mt19937 engine;
  explicit Random(uint32_t seed) : engine(seed) {}
  int below(int n) { return static_cast<int>(engine() % static_cast<uint32_t>(n)); }
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }
  bool chance(int percent) { return below(100) < percent; }
};

uint32_t setting(const char* name, uint32_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : otherwise;
}

// The widths a line is drawn from: the narrowest, whose separations are
// tiny; small; the usual; and the widest, up to the limit.
int randomwidth(Random& rnd) {
  switch (rnd.below(4)) {
    case 0:
      return rnd.between(depthos::kMinWidth, 40);
    case 1:
      return rnd.between(41, 300);
    case 2:
      return rnd.between(301, 1500);
    default:
      return rnd.between(1501, depthos::kMaxWidth);
  }
}

// A rule for the depths of a line, drawn at random: a base (a level, a
// ramp, a wave, a random walk, terraces) with, or without, grain, noise,
// spikes, cliffs and stretches of far plane. Between them they take every
// way of linking: few runs or many, gentle or with steep steps, few points
// hidden or many.
struct Shape {
  int base, level, slope, amplitude, period, walkstep;
  int grain, noise;                // added grain (levels), and the share of pure noise (percent)
  int spikes, spikeheight;         // one pixel in `spikes` raised (0: none)
  int cliffs, cliffheight, cliffwidth;
  int holes;                       // one stretch in `holes` on the far plane (0: none)

  static Shape random(Random& rnd) {
    Shape s{};
    s.base = rnd.below(5);
    s.level = rnd.below(256);
    s.slope = rnd.between(-3, 3);
    s.amplitude = rnd.between(1, 120);
    s.period = rnd.between(2, 400);
    s.walkstep = rnd.between(1, 12);
    s.grain = rnd.chance(50) ? 0 : rnd.between(1, 8);
    s.noise = rnd.chance(70) ? 0 : rnd.between(1, 100);
    s.spikes = rnd.chance(60) ? 0 : rnd.between(2, 300);
    s.spikeheight = rnd.between(20, 255);
    s.cliffs = rnd.chance(60) ? 0 : rnd.between(16, 600);
    s.cliffheight = rnd.between(10, 200);
    s.cliffwidth = rnd.between(1, 60);
    s.holes = rnd.chance(85) ? 0 : rnd.between(20, 500);
    return s;
  }

  std::vector<uint8_t> line(int w, Random& rnd) const {
    std::vector<uint8_t> r(static_cast<size_t>(w));
    int walk = level;
    for (int x = 0; x < w; ++x) {
      int v = level;
      switch (base) {
        case 1:
          v = level + slope * x / 4;
          break;
        case 2:
          v = level + static_cast<int>(amplitude * std::sin(x * 6.2831853 / period));
          break;
        case 3:
          walk = std::clamp(walk + rnd.between(-walkstep, walkstep), 0, 255);
          v = walk;
          break;
        case 4:
          v = level + (x / period) * walkstep;
          break;
        default:
          break;
      }
      if (grain > 0) v += rnd.between(-grain, grain);
      if (noise > 0 && rnd.below(100) < noise) v = rnd.below(256);
      if (spikes > 0 && rnd.below(spikes) == 0) v += spikeheight;
      if (cliffs > 0 && x % cliffs < cliffwidth) v += cliffheight;
      if (holes > 0 && (x / 37) % holes == 0) v = 0;
      r[static_cast<size_t>(x)] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    return r;
  }
};

// A line of depths to draw: its depth indices and its line number.
struct Line {
  std::vector<uint8_t> depth;
  int y = 0;
};

// Draws lines as each level does, in work spaces of its own.
class Drawer {
 public:
  // What a level gives for the line: how it was linked, the colours and the
  // random state after.
  struct Drawn {
    Linking way;
    std::vector<uint8_t> colour;
    uint32_t state;
    bool operator==(const Drawn& o) const { return way == o.way && colour == o.colour && state == o.state; }
  };

  Drawn draw(const Line& line, Level level) {
    const int w = static_cast<int>(line.depth.size());
    if (w != width_) {
      depthos::prepare(*g_, w, w);
      width_ = w;
    }
    std::fill(row_.begin(), row_.end(), 0);
    std::copy(line.depth.begin(), line.depth.end(), row_.begin() + depthos::kRayReach);
    uint32_t state = kStart;
    const Linking way = depthos::drawline(*g_, depthos::synthesiskernels(level), row_.data() + depthos::kRayReach, line.y,
                                          same_.data(), colour_.data(), state, *work_);
    return {way, std::vector<uint8_t>(colour_.begin(), colour_.begin() + w), state};
  }

  // The first level that draws the line otherwise than the portable code,
  // or the portable level itself when none does.
  Level firstdiffering(const Line& line) {
    const Drawn expected = draw(line, Level::portable);
    for (const Level level : levels()) {
      if (level != Level::portable && !(draw(line, level) == expected)) return level;
    }
    return Level::portable;
  }

 private:
  static constexpr uint32_t kStart = 12345;
  std::unique_ptr<depthos::Geometry> g_ = std::make_unique<depthos::Geometry>();
  std::unique_ptr<depthos::LineWork> work_ = std::make_unique<depthos::LineWork>();
  std::vector<uint8_t> row_ = std::vector<uint8_t>(depthos::kRayReach + depthos::kMaxLine + depthos::kRayReach);
  std::vector<int16_t> same_ = std::vector<int16_t>(depthos::kMaxWidth);
  std::vector<uint8_t> colour_ = std::vector<uint8_t>(depthos::kMaxLine + 16);
  int width_ = 0;
};

// The line made as small and plain as it can be while `level` still draws
// it otherwise than the portable code: stretches cut out (down to the
// narrowest width), then pixels set to the far plane or to their left
// neighbour's depth.
Line shrink(Line line, Level level, Drawer& drawer) {
  auto stillfails = [&](const Line& l) {
    return drawer.draw(l, level) != drawer.draw(l, Level::portable);
  };
  constexpr int kMostTries = 20000;
  int tries = 0;
  for (bool smaller = true; smaller && tries < kMostTries;) {
    smaller = false;
    for (int cut = static_cast<int>(line.depth.size()) / 2; cut >= 1 && tries < kMostTries; cut /= 2) {
      for (size_t at = 0; at + static_cast<size_t>(cut) <= line.depth.size() && tries < kMostTries;) {
        if (static_cast<int>(line.depth.size()) - cut < depthos::kMinWidth) break;
        Line tried = line;
        tried.depth.erase(tried.depth.begin() + static_cast<long>(at), tried.depth.begin() + static_cast<long>(at) + cut);
        ++tries;
        if (stillfails(tried)) {
          line = tried;
          smaller = true;
        } else {
          at += static_cast<size_t>(cut);
        }
      }
    }
    for (size_t x = 0; x < line.depth.size() && tries < kMostTries; ++x) {
      const uint8_t plainer[] = {0, x > 0 ? line.depth[x - 1] : uint8_t{0}};
      for (const uint8_t value : plainer) {
        if (line.depth[x] == value) continue;
        Line tried = line;
        tried.depth[x] = value;
        ++tries;
        if (stillfails(tried)) {
          line = tried;
          smaller = true;
          break;
        }
      }
    }
  }
  return line;
}

std::string described(const Line& line, Level level, Drawer& drawer) {
  std::ostringstream out;
  const Drawer::Drawn want = drawer.draw(line, Level::portable), got = drawer.draw(line, level);
  out << nameof(level) << " draws a line of width " << line.depth.size() << " (y = " << line.y
      << ") otherwise than the portable code, which links it as " << depthos::nameof(want.way) << " (" << nameof(level)
      << ": " << depthos::nameof(got.way) << ")";
  size_t x = 0;
  while (x < want.colour.size() && want.colour[x] == got.colour[x]) ++x;
  if (x < want.colour.size()) out << "; the first colour that differs is pixel " << x;
  out << ". Depths, as value*repeats:";
  for (size_t at = 0; at < line.depth.size();) {
    size_t n = 1;
    while (at + n < line.depth.size() && line.depth[at + n] == line.depth[at]) ++n;
    out << ' ' << static_cast<int>(line.depth[at]);
    if (n > 1) out << '*' << n;
    at += n;
  }
  return out.str();
}

// Whole lines: every level against the portable code on random lines, and
// every way of linking taken at every width class on the way.
TEST(RandomSearch, EveryLevelDrawsRandomLinesAsThePortableCode) {
  const uint32_t seed = setting("DEPTHOS_RANDOM_SEED", 2026);
  // Without a second level there is nothing to compare: only the search's
  // reach is checked, on fewer lines.
  const bool compare = levels().size() > 1;
  const int lines = static_cast<int>(setting("DEPTHOS_RANDOM_LINES", compare ? 6000 : 600));
  Random rnd(seed);
  Drawer drawer;
  std::map<std::pair<Linking, int>, int> reached;  // (way, width class): lines
  for (int n = 0; n < lines; ++n) {
    const Shape shape = Shape::random(rnd);
    const int w = randomwidth(rnd);
    const Line line{shape.line(w, rnd), rnd.below(4)};
    const Linking way = drawer.draw(line, Level::portable).way;
    ++reached[{way, w <= 40 ? 0 : w <= 300 ? 1 : w <= 1500 ? 2 : 3}];
    if (!compare) continue;
    const Level level = drawer.firstdiffering(line);
    if (level != Level::portable) {
      const Line small = shrink(line, level, drawer);
      FAIL() << "seed " << seed << ", line " << n << ": " << described(small, level, drawer);
    }
  }
  // Every way of linking, at the widths where a line can take it: the runs
  // on every width class, the busy ways from the usual widths up.
  for (const Linking way : {Linking::runs, Linking::gentle, Linking::pixels, Linking::pixelsblocks}) {
    for (int widths = 0; widths < 4; ++widths) {
      if (way != Linking::runs && widths == 0) continue;
      const int count = reached[{way, widths}];
      EXPECT_GT(count, 0) << depthos::nameof(way) << ", width class " << widths;
    }
  }
  for (const Linking way : {Linking::runswindowed, Linking::windowed}) {
    const int count = reached[{way, 2}] + reached[{way, 3}];
    EXPECT_GT(count, 0) << depthos::nameof(way);
  }
}

// Whole maps: every level, with and without helpers and with a sink the
// helpers may write from, against the portable single pass.
TEST(RandomSearch, EveryLevelConvertsRandomMapsAsThePortableCode) {
  const uint32_t seed = setting("DEPTHOS_RANDOM_SEED", 2026) + 1;
  Random rnd(seed);
  constexpr int kMaps = 40;
  for (int n = 0; n < kMaps; ++n) {
    const Shape shape = Shape::random(rnd);
    const int w = rnd.chance(80) ? rnd.between(depthos::kMinWidth, 700) : randomwidth(rnd);
    const int h = rnd.between(1, 48);
    std::vector<Bytes> rows;
    for (int y = 0; y < h; ++y) rows.push_back(shape.line(w, rnd));
    Header head = window(w, h);
    if (w % 2 == 1 && rnd.chance(50)) head.bytesperline = w + 1;  // lines padded to an even length
    const Bytes source = depthmap(head, rows);
    Collect expected;
    depthos::Options single;
    single.helpers = 0;
    ASSERT_TRUE(depthos::convertat(source.data(), source.size(), expected, single, Level::portable).ok());
    for (const Level level : levels()) {
      for (const int helpers : {0, 3}) {
        for (const bool steady : {false, true}) {
          if (helpers == 0 && steady) continue;
          SteadyCollect fromthread;
          Collect plain;
          depthos::Sink& sink = steady ? static_cast<depthos::Sink&>(fromthread) : plain;
          depthos::Options options;
          options.helpers = helpers;
          ASSERT_TRUE(depthos::convertat(source.data(), source.size(), sink, options, level).ok());
          const Bytes& got = steady ? fromthread.bytes : plain.bytes;
          ASSERT_EQ(got, expected.bytes) << "seed " << seed << ", map " << n << " (" << w << " x " << h
                                         << (head.bytesperline > w ? ", padded" : "") << "), " << nameof(level)
                                         << ", " << helpers << " helpers" << (steady ? ", steady sink" : "");
        }
      }
    }
  }
}

}  // namespace
