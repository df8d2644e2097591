// kernels_test.cpp - every kernel of every level this processor runs against
// its portable twin, on lines of every kind: the bounds, the linking, and
// whole lines drawn against the plain step-by-step model. (The codec's and
// the colouring's kernels are in codec_test.cpp and synthesis_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "pcx/decode.h"
#include "pcx/encode.h"
#include "pcx/kernels.h"
#include "stereo/bounds.h"
#include "stereo/colouring.h"
#include "stereo/drawline.h"
#include "stereo/kernels.h"
#include "stereo/links.h"
#include "stereo/random.h"
#include "plainline.h"
#include "support.h"

using namespace testing_support;
using depthos::Level;

namespace {

// A line of depths with far-plane margins on both sides.
struct DepthLine {
  // The row starts as zeros, the far plane, and is longer than a line by kRayReach at each end, so
  // a kernel may look a ray's length past either edge without leaving the buffer.
  std::vector<uint8_t> row = std::vector<uint8_t>(depthos::kRayReach + depthos::kMaxLine + depthos::kRayReach);
  // Points at pixel 0, so r[-1] is the last byte of the left margin. It is set from row, which
  // must stay declared before it. A copied DepthLine would still point into the row of the one it
  // was copied from.
  uint8_t* r = row.data() + depthos::kRayReach;
};

// Kinds of depth line, each a rule for pixel x of a line w wide, with
// numbers of its own to draw from.
struct Kind {
  // The name appears in failure messages and is also the key by which the linking cases look a
  // kind up, so the two spellings must agree.
  const char* name;
  // Called for x from 0 upwards, once per pixel, since the random kinds advance n as they go. A
  // result outside 0 to 255 is allowed, because fill clamps it.
  std::function<int(int x, int w, Numbers& n)> depth;
};

// A triangle wave that rises by step per pixel for half the period and falls back at the same
// rate. With step 9 and period 56, pixel 27 gives 243, pixel 28 the peak of 252, and pixel 55
// gives 9 before the next period starts at 0.
int zigzag(int x, int step, int period) {
  const int p = x % period;
  return step * (p < period / 2 ? p : period - p);
}

// Built on the first call and shared after that, so iterators taken from separate calls belong to
// the same vector and can be compared.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"flat", [](int, int, Numbers&) { return 50; }},
      {"far plane", [](int, int, Numbers&) { return 0; }},
      {"near plane", [](int, int, Numbers&) { return 255; }},
      {"a few steps", [](int x, int, Numbers&) { return (x / 30) % 2 ? 200 : 20; }},
      {"ramp", [](int x, int w, Numbers&) { return x * 256 / w; }},
      {"terraces", [](int x, int, Numbers&) { return (x / 40) * 7 % 256; }},
      {"gentle zigzag", [](int x, int, Numbers&) { return zigzag(x, 2, 128); }},
      {"steep zigzag", [](int x, int, Numbers&) { return zigzag(x, 9, 56); }},
      {"zigzag and cliffs", [](int x, int, Numbers&) { return zigzag(x, 2, 128) + ((x % 400) < 30 ? 60 : 0); }},
      {"noise", [](int, int, Numbers& n) { return static_cast<int>(n.below(256)); }},
      {"shallow noise", [](int, int, Numbers& n) { return static_cast<int>(n.below(8)); }},
      {"grain", [](int, int, Numbers& n) { return 128 + static_cast<int>(n.below(7)) - 3; }},
      {"grain and spikes", [](int x, int, Numbers& n) { return 128 + static_cast<int>(n.below(7)) - 3 + (x % 151 < 2 ? 60 : 0); }},
      {"smooth grain",
       [](int x, int, Numbers& n) { return static_cast<int>(128 + 100 * std::sin(x / 200.0)) + static_cast<int>(n.below(3)) - 1; }},
      {"short runs", [](int x, int, Numbers&) { return (x / 5) % 2 ? 30 : 31; }},
      {"low and spiked", [](int x, int, Numbers& n) { return 20 + static_cast<int>(n.below(2)) + (x % 97 < 3 ? 120 : 0); }},
      {"alternating", [](int x, int, Numbers&) { return x % 2 ? 10 : 0; }},
      {"wide alternation", [](int x, int, Numbers&) { return x % 2 ? 250 : 0; }},
      {"sawtooth", [](int x, int, Numbers&) { return (x * 37) % 256; }},
      {"steps of sixteen", [](int x, int, Numbers&) { return (x / 16) % 2 ? 90 : 60; }},
      {"mixed", [](int x, int, Numbers& n) {
         // Changes character every 97 pixels: noise, flat, zigzag, then shallow noise, repeating
         // after 388. A line has to be wider than 291 pixels to contain all four, and one of 97 or
         // fewer is noise alone. The zigzag runs on x itself, so it starts partway up: 194 % 60 is
         // 14, a depth of 42.
         switch ((x / 97) % 4) {
           case 0: return static_cast<int>(n.below(256));
           case 1: return 100;
           case 2: return zigzag(x, 3, 60);
           default: return 40 + static_cast<int>(n.below(3));
         }
       }},
  };
  return all;
}

// Makes the line for one kind, width and seed, the same on each call because the numbers restart
// from the seed.
void fill(DepthLine& line, const Kind& kind, int w, uint32_t seed) {
  // The whole row is cleared, not just w pixels. Otherwise a narrow line after a wide one would
  // have old depths to its right, where the kernels and the plain models expect the far plane.
  std::fill(line.row.begin(), line.row.end(), 0);
  Numbers n{seed};
  for (int x = 0; x < w; ++x) line.r[x] = static_cast<uint8_t>(std::clamp(kind.depth(x, w, n), 0, 255));
}

// Widths both below and above one block of sixteen. 640, 2048 and 4096 divide evenly by sixteen,
// while the others leave a remainder for the code that finishes a line: 1001 is 62 blocks and 9
// pixels.
const int kWidths[] = {12, 13, 24, 100, 229, 640, 1001, 2048, 4096};

// The rightmost pixel of each pixel's group: what the colours depend on.
std::vector<int> roots(const std::vector<int16_t>& same, int w) {
  // Two levels may chain the same group through different links, so tests compare roots instead of
  // links: {1, 2, 2} and {2, 2, 2} both come out as {2, 2, 2}.
  std::vector<int> root(static_cast<size_t>(w));
  // Going from right to left means the root of a link's target is already known. This needs each
  // link to point to its own pixel or to one further right. For {2, 1, 3, 3} the roots are {3, 1,
  // 3, 3}: pixel 0 takes the root of pixel 2, which is 3.
  for (int x = w - 1; x >= 0; --x) {
    const int to = same[static_cast<size_t>(x)];
    root[static_cast<size_t>(x)] = to == x ? x : root[static_cast<size_t>(to)];
  }
  return root;
}

// Each level's tables hold that level's routines and none of a higher
// level's (which a processor without it could not run), and a level above
// the best this build and processor run gives the best.
TEST(Kernels, EachLevelsTablesHoldItsOwnRoutines) {
  using depthos::CodecKernels;
  using depthos::SynthesisKernels;
  // The rows are positional, so they must follow the member order of the struct. A row exists only
  // where its routines are built.
  const CodecKernels codec[] = {
      {Level::portable, depthos::packetsportable, depthos::packlineportable},
#if DEPTHOS_SSSE3
      {Level::ssse3, depthos::packetsssse3, depthos::packlinessse3},
#endif
#if DEPTHOS_AVX2
      {Level::avx2, depthos::packetsavx2, depthos::packlineavx2},
#endif
  };
  // A level without a routine of its own for some job borrows one from a lower level, and the
  // table must say so: the SSSE3 row draws bytes with the portable routine, and the AVX2 row takes
  // its run starts, steep bits and colouring from SSSE3. A new kernel therefore needs its entry
  // changed here.
  const SynthesisKernels synthesis[] = {
      {Level::portable, depthos::drawbytesportable, depthos::runstartbitsportable, depthos::steepbitsportableany,
       depthos::bestreachportable, depthos::linkgentleblocksportable, depthos::linkbusyblocksportable,
       depthos::countfreeportable, depthos::colourlineportable},
#if DEPTHOS_SSSE3
      {Level::ssse3, depthos::drawbytesportable, depthos::runstartbitsssse3, depthos::steepbitsssse3any,
       depthos::bestreachssse3any, depthos::linkgentleblocksportable, depthos::linkbusyblocksportable,
       depthos::countfreeportable, depthos::colourlinessse3},
#endif
#if DEPTHOS_AVX2
      {Level::avx2, depthos::drawbytesavx2, depthos::runstartbitsssse3, depthos::steepbitsssse3any,
       depthos::bestreachavx2any, depthos::linkgentleblocksavx2, depthos::linkbusyblocksavx2, depthos::countfreeavx2,
       depthos::colourlinessse3},
#endif
  };
  for (const CodecKernels& want : codec) {
    const CodecKernels& got = depthos::codeckernels(want.level);
    // For a level that cannot run here the lookup gives another level's table, so comparing its
    // entries would fail. The last loop checks that case instead.
    if (!depthos::runs(want.level)) continue;
    SCOPED_TRACE(nameof(want.level));
    EXPECT_EQ(got.level, want.level);
    // Only the addresses are compared; no kernel is called in this test.
    EXPECT_EQ(got.packets, want.packets);
    EXPECT_EQ(got.packline, want.packline);
  }
  for (const SynthesisKernels& want : synthesis) {
    const SynthesisKernels& got = depthos::synthesiskernels(want.level);
    if (!depthos::runs(want.level)) continue;
    SCOPED_TRACE(nameof(want.level));
    EXPECT_EQ(got.level, want.level);
    EXPECT_EQ(got.drawbytes, want.drawbytes);
    EXPECT_EQ(got.runstartbits, want.runstartbits);
    EXPECT_EQ(got.steepbits, want.steepbits);
    EXPECT_EQ(got.bestreach, want.bestreach);
    EXPECT_EQ(got.linkgentleblocks, want.linkgentleblocks);
    EXPECT_EQ(got.linkbusyblocks, want.linkbusyblocks);
    EXPECT_EQ(got.countfree, want.countfree);
    EXPECT_EQ(got.colourline, want.colourline);
  }
  // All three levels are asked for, whatever was built. If the best level that runs is SSSE3,
  // asking for AVX2 must return a table marked SSSE3.
  for (const Level level : {Level::portable, Level::ssse3, Level::avx2}) {
    const Level expected = depthos::runs(level) ? level : depthos::bestlevel();
    EXPECT_EQ(depthos::codeckernels(level).level, expected) << nameof(level);
    EXPECT_EQ(depthos::synthesiskernels(level).level, expected) << nameof(level);
  }
  EXPECT_TRUE(depthos::runs(Level::portable));
}

// ---------------------------------------------------------------- the bounds

// The bound as it is defined, one pixel at a time: the best index - climb *
// t over the other pixels, with index 0 just beyond each end, floored.
std::vector<int16_t> plainreach(int climb, const uint8_t* r, int w) {
  // Two sweeps, each carrying the best value so far and lowering it by climb per pixel. With climb
  // 3 and depths {10, 0, 0}, the left sweep gives {-3, 7, 4}, the right sweep offers -3
  // throughout, and the result is {-3, 7, 4}.
  std::vector<int16_t> reach(static_cast<size_t>(w));
  // Index 0 just beyond the end, one step away from the first pixel.
  int64_t fromleft = -climb;
  for (int x = 0; x < w; ++x) {
    // Stored before pixel x joins the running best, since a pixel does not count towards its own
    // bound. Only the stored value is floored: at climb 40000 the best possible is 255 - 40000 =
    // -39745, which is kept as -32768.
    reach[static_cast<size_t>(x)] = static_cast<int16_t>(std::max<int64_t>(fromleft, INT16_MIN));
    fromleft = std::max<int64_t>(fromleft, r[x]) - climb;
  }
  int64_t fromright = -climb;
  for (int x = w - 1; x >= 0; --x) {
    int16_t& best = reach[static_cast<size_t>(x)];
    best = std::max(best, static_cast<int16_t>(std::max<int64_t>(fromright, INT16_MIN)));
    fromright = std::max<int64_t>(fromright, r[x]) - climb;
  }
  return reach;
}

// Checks in two stages: the portable kernel against the plain definition, then each level against
// the portable result. A mistake shared by all kernels is thus still caught by the first stage.
TEST(Bounds, EveryKernelGivesThePortableResult) {
  DepthLine line;
  // The small widths lie around vectors of 8 and 16 pixels. 1609 and 1610 straddle the 16-bit
  // limit at climb 20: 20 * 1625 is 32500, which fits under 32512, and 20 * 1626 is 32520, which
  // does not.
  for (const int w : {1, 2, 7, 8, 9, 15, 16, 17, 100, 1000, 1609, 1610, 2048, 4095, 4096}) {
    for (const Kind& kind : kinds()) {
      fill(line, kind, w, 7);
      // Slopes on both sides of where the 16-bit sums of each vector kernel
      // no longer fit (climb * (w + 16) above 32512), on both sides of where
      // the portable kernel's doubling steps stop (climb * step reaching
      // 255), the steepest, and one whose bound falls below 16 bits.
      for (const int climb : {1, 3, 7, 19, 20, 64, 127, 128, 254, 255, 2560, 40000}) {
        // A kernel may write up to kReachSlack entries past the line, so the buffer must have that
        // room. The filler 0x5555 is far above any real bound, which cannot exceed 254 here, so an
        // entry left unwritten shows up as a difference.
        std::vector<int16_t> expected(static_cast<size_t>(w + depthos::kReachSlack), 0x5555);
        depthos::bestreachportable(climb, line.r, w, expected.data());
        ASSERT_TRUE(std::ranges::equal(plainreach(climb, line.r, w), std::span(expected).first(static_cast<size_t>(w))))
            << "portable, " << kind.name << ", width " << w << ", climb " << climb;
        for (const Level level : levels()) {
          // Sixteen more entries follow the permitted slack as a guard.
          std::vector<int16_t> reach(static_cast<size_t>(w + depthos::kReachSlack) + 16, 0x5555);
          depthos::synthesiskernels(level).bestreach(climb, line.r, w, reach.data());
          // Only the first w entries are compared, as what lands in the slack may differ between
          // kernels.
          ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + w, reach.begin()))
              << nameof(level) << ", " << kind.name << ", width " << w << ", climb " << climb;
          // Starts at the first entry beyond the slack; what a kernel leaves inside the slack is
          // not checked.
          for (size_t i = static_cast<size_t>(w + depthos::kReachSlack); i < reach.size(); ++i) {
            ASSERT_EQ(reach[i], 0x5555) << "written past its slack: " << nameof(level) << ", width " << w;
          }
        }
      }
      // The last block usually runs past w into the cleared margin, and the first reads r[-1]. A
      // flat line of 50 that is 100 wide therefore has starts at bit 0 of the first block and at
      // bit 36 of the second, where it drops to 0.
      for (int x = 0; x < w; x += 64) {
        const uint64_t starts = depthos::runstartbitsportable(line.r, x);
        uint64_t plainstarts = 0;
        // The comparison is widened to 64 bits before the shift, since k goes up to 63.
        for (int k = 0; k < 64; ++k) plainstarts |= uint64_t{line.r[x + k] != line.r[x + k - 1]} << k;
        ASSERT_EQ(starts, plainstarts) << "portable, " << kind.name << ", x " << x;
        // The ends are the extremes: each difference exceeds -1, so all 64 bits are set, and no
        // difference of two bytes exceeds 255, so none are.
        for (const int gentle : {-1, 0, 1, 2, 3, 19, 100, 254, 255}) {
          const uint64_t expected = depthos::synthesiskernels(Level::portable).steepbits(line.r, x, gentle);
          uint64_t plain = 0;
          for (int k = 0; k < 64; ++k) plain |= uint64_t{std::abs(line.r[x + k] - line.r[x + k - 1]) > gentle} << k;
          ASSERT_EQ(expected, plain) << "portable, " << kind.name << ", x " << x << ", gentle step " << gentle;
          for (const Level level : levels()) {
            ASSERT_EQ(depthos::synthesiskernels(level).steepbits(line.r, x, gentle), expected)
                << nameof(level) << ", " << kind.name << ", x " << x << ", gentle step " << gentle;
          }
        }
        for (const Level level : levels()) {
          ASSERT_EQ(depthos::synthesiskernels(level).runstartbits(line.r, x), starts) << nameof(level) << ", " << kind.name;
        }
      }
    }
  }
}

// The quick test's bits and its count agree with a pixel-by-pixel reading
// of the rise table.
TEST(Bounds, TheQuickTestFindsWhatTheRiseTableSays) {
  DepthLine line;
  auto g = std::make_unique<depthos::Geometry>();
  for (const int w : {12, 100, 640, 4096}) {
    depthos::prepare(*g, w, w);
    for (const Kind& kind : kinds()) {
      fill(line, kind, w, 3);
      // One bit per pixel, 64 to a word, with pixel x at bit x % 64 of word x / 64.
      std::vector<uint64_t> bits(depthos::kMaxWidth / 64);
      const int count = depthos::findsurelyhidden(*g, line.r, w, bits.data());
      int expected = 0;
      for (int x = 0; x < w; ++x) {
        bool hidden = false;
        for (int t = 1; t <= depthos::kQuickSteps; ++t) {
          // One neighbour on either side is enough, and equality counts: if rise[t] were 6, a
          // pixel at 20 would be hidden by a 26 at distance t but not by a 25. Near the ends the
          // neighbours come from the margins, which are far plane.
          hidden |= std::max(line.r[x - t], line.r[x + t]) >= line.r[x] + g->rise[t];
        }
        expected += hidden;
        ASSERT_EQ((bits[static_cast<size_t>(x / 64)] >> (x % 64) & 1) != 0, hidden) << kind.name << ", x " << x;
      }
      // The expected count covers the w pixels only, so the kernel must not count anything it
      // finds in the margin.
      EXPECT_EQ(count, expected) << kind.name << ", width " << w;
    }
  }
}

// ---------------------------------------------------------------- the linking

// Which way each kind of line is linked: a change of the rules that choose
// it shows here. The same on every level.
TEST(Linking, EachKindOfLineTakesItsWay) {
  using depthos::Linking;
  // Width matters as well as kind. The ramp at 640 changes depth every two or three pixels and is
  // linked as gentle, while at 4096 each depth lasts 16 pixels and it is linked by runs.
  const struct {
    const char* kind;
    int width;
    Linking way;
  } cases[] = {
      {"flat", 640, Linking::runs},
      {"a few steps", 640, Linking::runs},
      {"a few steps", 4096, Linking::runswindowed},
      {"terraces", 640, Linking::runs},
      {"terraces", 4096, Linking::runswindowed},
      {"ramp", 640, Linking::gentle},
      {"ramp", 4096, Linking::runswindowed},
      {"gentle zigzag", 4096, Linking::gentle},
      {"short runs", 640, Linking::gentle},
      {"smooth grain", 4096, Linking::gentle},
      {"zigzag and cliffs", 640, Linking::windowed},
      {"zigzag and cliffs", 4096, Linking::windowed},
      {"grain and spikes", 640, Linking::windowed},
      {"grain", 4096, Linking::pixelsblocks},
      {"grain and spikes", 4096, Linking::pixelsblocks},
      {"low and spiked", 4096, Linking::pixelsblocks},
      {"noise", 640, Linking::pixels},
      {"noise", 4096, Linking::pixels},
  };
  auto g = std::make_unique<depthos::Geometry>();
  auto work = std::make_unique<depthos::LineWork>();
  DepthLine line;
  std::vector<int16_t> same(depthos::kMaxWidth);
  for (const auto& c : cases) {
    // Converting to std::string compares the characters; comparing the two pointers would not be
    // reliable.
    const auto kind = std::find_if(kinds().begin(), kinds().end(), [&](const Kind& k) { return k.name == std::string(c.kind); });
    // Stops the test on a misspelt kind, before the end iterator is dereferenced.
    ASSERT_NE(kind, kinds().end()) << c.kind;
    depthos::prepare(*g, c.width, c.width);
    fill(line, *kind, c.width, 1);
    for (const Level level : levels()) {
      const depthos::Linking way = depthos::linkline(*g, depthos::synthesiskernels(level), line.r, same.data(), 0, work->runs);
      // Comparing names instead of values makes a failure print the two ways in words.
      EXPECT_EQ(nameof(way), std::string(nameof(c.way))) << c.kind << ", width " << c.width << ", " << nameof(level);
    }
  }
}

// Whole lines linked at every level join the same pixels as at the
// portable one, whichever way they are linked.
TEST(Linking, EveryLevelJoinsThePixelsThePortableOneDoes) {
  auto g = std::make_unique<depthos::Geometry>();
  auto work = std::make_unique<depthos::LineWork>();
  DepthLine line;
  // Neither buffer is reset between lines, and roots reads the first w entries, so linkline has to
  // write each of them itself.
  std::vector<int16_t> expected(depthos::kMaxWidth), same(depthos::kMaxWidth);
  for (const int w : kWidths) {
    depthos::prepare(*g, w, w);
    for (const Kind& kind : kinds()) {
      // The second seed changes only the kinds that draw numbers; the others repeat the same line.
      for (const uint32_t seed : {1u, 2u}) {
        fill(line, kind, w, seed);
        for (const int y : {0, 1}) {
          depthos::linkline(*g, depthos::synthesiskernels(Level::portable), line.r, expected.data(), y, work->runs);
          for (const Level level : levels()) {
            depthos::linkline(*g, depthos::synthesiskernels(level), line.r, same.data(), y, work->runs);
            ASSERT_EQ(roots(same, w), roots(expected, w)) << nameof(level) << ", " << kind.name << ", width " << w << ", line " << y;
          }
        }
      }
    }
  }
}

// The sixteen-at-a-time kernels by themselves, on the stretch of a line
// where both eye pixels of every pixel lie inside it, against their portable
// twins: the same groups once the links kept back are made.
TEST(Linking, TheSixteenAtATimeKernelsJoinAsTheirTwins) {
  auto g = std::make_unique<depthos::Geometry>();
  auto work = std::make_unique<depthos::LineWork>();
  DepthLine line;
  std::vector<int16_t> reach(depthos::kMaxWidth + depthos::kReachSlack);
  std::vector<uint64_t> hidden(depthos::kMaxWidth / 64);
  for (const int w : {640, 1001, 2048, 4096}) {
    depthos::prepare(*g, w, w);
    // x0 is mostleft rounded up to a multiple of 16, so 37 becomes 48 and 48 stays. x1 is one past
    // the last pixel whose right eye pixel still falls on the line.
    const int x0 = (g->mostleft + 15) / 16 * 16, x1 = w - g->mostright;
    for (const Kind& kind : kinds()) {
      fill(line, kind, w, 5);
      // Bounds and hidden bits are made once per line and handed to all levels, so a difference in
      // the groups can come only from the linking kernels.
      depthos::bestreachportable(g->climb, line.r, w, reach.data());
      depthos::findsurelyhidden(*g, line.r, w, hidden.data());
      for (const int odd : {0, 1}) {
        // The gentle kernel, as linkclear takes it: the stretch in blocks,
        // then what is left in pairs.
        auto gentle = [&](const depthos::SynthesisKernels& k) {
          std::vector<int16_t> same(depthos::kMaxWidth);
          // Each pixel begins as a group of its own, linked to itself, which is also how roots
          // recognises the end of a chain.
          for (int x = 0; x < w; ++x) same[static_cast<size_t>(x)] = static_cast<int16_t>(x);
          depthos::Links links(same.data(), work->runs, true);
          int x = k.linkgentleblocks(links, *g, line.r, x0, x1, odd);
          // A kernel must take whole blocks and as many as fit. From 48 to 600 there are 34
          // blocks, so it stops at 592 and leaves 8 pixels.
          EXPECT_LT(x1 - x, 16);
          EXPECT_EQ((x - x0) % 16, 0);
          const int* half = g->lefteye[odd];
          for (; x + 1 < x1; x += 2) {
            const int i = line.r[x], j = line.r[x + 1];
            // Depth picks both offsets: the left eye pixel is half[i] to the left of x, and the
            // right one sep[i] further on. No range check is needed, since x lies between x0 and
            // x1.
            const int l1 = x - half[i], l2 = x + 1 - half[j];
            links.addtwo(l1, l1 + g->sep[i], l2, l2 + g->sep[j]);
          }
          // Takes the last pixel when an odd number is left: 7 remaining pixels are three pairs
          // and this one.
          for (; x < x1; ++x) links.addlinked(*g, line.r, x, half);
          // Must come before roots, or links still held back would be missing from the groups.
          links.finish();
          return roots(same, w);
        };
        // The busy kernel: the blocks it takes, then the rest one by one.
        auto busy = [&](const depthos::SynthesisKernels& k) {
          std::vector<int16_t> same(depthos::kMaxWidth);
          for (int x = 0; x < w; ++x) same[static_cast<size_t>(x)] = static_cast<int16_t>(x);
          depthos::Links links(same.data(), work->runs, false);
          int x = k.linkbusyblocks(links, *g, line.r, x0, x1, odd, reach.data(), hidden.data());
          EXPECT_LT(x1 - x, 16);
          for (; x < x1; ++x) {
            // The remainder obeys the same rule as the blocks: a pixel marked hidden gets no link,
            // and the others are tested against the bounds in reach.
            if ((hidden[static_cast<size_t>(x / 64)] >> (x % 64) & 1) == 0) links.addtested(*g, line.r, x, g->lefteye[odd], reach.data());
          }
          links.finish();
          return roots(same, w);
        };
        // The expected groups are copies made before the levels run, because both lambdas reuse
        // work->runs.
        const auto gentleexpected = gentle(depthos::synthesiskernels(Level::portable));
        const auto busyexpected = busy(depthos::synthesiskernels(Level::portable));
        for (const Level level : levels()) {
          ASSERT_EQ(gentle(depthos::synthesiskernels(level)), gentleexpected) << nameof(level) << ", " << kind.name << ", width " << w;
          ASSERT_EQ(busy(depthos::synthesiskernels(level)), busyexpected) << nameof(level) << ", " << kind.name << ", width " << w;
        }
      }
    }
  }
}

// ---------------------------------------------------------------- whole lines

TEST(Drawing, EveryLevelDrawsEachLineAsThePlainWay) {
  // The end-to-end check: bounds, linking and colouring together must give the bytes of the
  // step-by-step model. The buffers and work are reused from line to line without clearing, so a
  // result that depended on leftovers could show up here too.
  auto g = std::make_unique<depthos::Geometry>();
  auto work = std::make_unique<depthos::LineWork>();
  DepthLine line;
  std::vector<int16_t> same(depthos::kMaxWidth);
  std::vector<uint8_t> colour(depthos::kMaxLine + 16);
  for (const int w : kWidths) {
    depthos::prepare(*g, w, w);
    for (const Kind& kind : kinds()) {
      fill(line, kind, w, 11);
      for (const int y : {0, 1}) {
        // Model and kernels start from the same random state, set afresh for each line and each
        // level.
        uint32_t plainstate = 99;
        const std::vector<uint8_t> expected = plainline(*g, line.r, y, plainstate);
        for (const Level level : levels()) {
          uint32_t state = 99;
          depthos::drawline(*g, depthos::synthesiskernels(level), line.r, y, same.data(), colour.data(), state, *work);
          // The length comes from the model's line, so bytes written beyond it in colour are
          // ignored.
          ASSERT_TRUE(std::equal(expected.begin(), expected.end(), colour.begin()))
              << nameof(level) << ", " << kind.name << ", width " << w << ", line " << y;
          // The state left behind matters as much as the colours. A level that drew one random
          // number too many could match this line and still put the next one out of step.
          ASSERT_EQ(state, plainstate) << nameof(level) << ", " << kind.name << ", width " << w;
        }
      }
    }
  }
}

}  // namespace
