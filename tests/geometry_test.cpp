// geometry_test.cpp - the viewing geometry and the hidden-surface test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <memory>
#include <vector>

#include "stereo/geometry.h"

namespace {

// The geometry of a line of width w, and a line of depths with far-plane
// margins to test it on.
std::unique_ptr<depthos::Geometry> g = std::make_unique<depthos::Geometry>();
std::vector<uint8_t> depthrow(depthos::kRayReach + depthos::kMaxLine + depthos::kRayReach);
uint8_t* const readline = depthrow.data() + depthos::kRayReach;

void setwidth(int w) { depthos::prepare(*g, w, w); }
int separation(float z) { return depthos::separation(g->E, z); }
float raydepth(float z, int t) { return depthos::raydepth(g->E, z, t); }
bool visibleplain(int x) { return depthos::visibleplain(*g, readline, x); }
bool visiblefast(int x) { return depthos::visiblein(*g, readline, x); }

TEST(Geometry, DepthTableIsIndexOver256) {
  float Z[256];
  depthos::fillz(Z);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(Z[i], i / 256.0f);
}

struct SeparationCase {
  int width, dpi, E, s0, s128, s255;
};

TEST(Geometry, EyeAndStereoSeparationFollowTheWidth) {
  const SeparationCase cases[] = {
      {12, 1, 3, 2, 1, 1},        {100, 8, 20, 10, 9, 8},     {228, 19, 48, 24, 22, 19},
      {320, 26, 65, 33, 30, 26},  {640, 53, 133, 67, 60, 53}, {800, 66, 165, 83, 75, 66},
      {1024, 85, 213, 107, 97, 85}, {4096, 341, 853, 427, 388, 342},
  };
  for (const auto& c : cases) {
    setwidth(c.width);
    EXPECT_EQ(g->dpi, c.dpi) << c.width;
    EXPECT_EQ(g->E, c.E) << c.width;
    EXPECT_EQ(separation(g->Z[0]), c.s0) << c.width;
    EXPECT_EQ(separation(g->Z[128]), c.s128) << c.width;
    EXPECT_EQ(separation(g->Z[255]), c.s255) << c.width;
  }
}

TEST(Geometry, SeparationIsTheExactRoundingForEveryIndexAndWidth) {
  // (768 - i) E / (1536 - i), rounded half up, in integers.
  for (int w = 12; w <= 4096; w += 12) {
    setwidth(w);
    const long e = g->E;
    for (int i = 0; i < 256; ++i) {
      const long exact = (2 * (768 - i) * e + (1536 - i)) / (2 * (1536 - i));
      ASSERT_EQ(separation(g->Z[i]), exact) << "width " << w << " index " << i;
    }
  }
}

// The sixteen-pixel linkers read separations and left-eye offsets as the
// low bytes of the tables, exact by their differences: at every width the
// separations span less than 128 and the offsets less than 64.
TEST(Geometry, TheByteTablesAreExactAtEveryWidth) {
  auto span = [](const int* values) {
    return *std::max_element(values, values + 256) - *std::min_element(values, values + 256);
  };
  for (int w = depthos::kMinWidth; w <= depthos::kMaxWidth; ++w) {
    setwidth(w);
    ASSERT_LT(span(g->sep), 128) << "width " << w;
    ASSERT_LT(span(g->lefteye[0]), 64) << "width " << w;
    ASSERT_LT(span(g->lefteye[1]), 64) << "width " << w;
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(g->sepbytes[i], static_cast<uint8_t>(g->sep[i])) << "width " << w;
      ASSERT_EQ(g->lefteyebytes[1][i], static_cast<uint8_t>(g->lefteye[1][i])) << "width " << w;
    }
  }
}

TEST(Geometry, RayDepthIsRoundedToSinglePrecision) {
  setwidth(228);  // E = 48
  EXPECT_EQ(raydepth(0.0f, 1), 0.25f);
  EXPECT_EQ(raydepth(0.0f, 1), g->Z[64]);

  setwidth(640);  // E = 133
  EXPECT_EQ(raydepth(0.0f, 1), static_cast<float>(12.0 / 133.0));
  EXPECT_LT(raydepth(0.0f, 11), 1.0f);
  EXPECT_GE(raydepth(0.0f, 12), 1.0f);
}

// Places the pixel of index `centre` at x with the given neighbours.
void line(int w, int x, uint8_t centre, std::initializer_list<std::pair<int, uint8_t>> others) {
  std::memset(readline, 0, static_cast<size_t>(w));
  readline[x] = centre;
  for (const auto& [at, v] : others) readline[at] = v;
}

TEST(HiddenSurface, ANeighbourAsNearAsTheRayHidesThePoint) {
  setwidth(228);  // E = 48: the first step's ray depth is exactly Z[64]
  line(228, 100, 0, {{99, 64}});
  EXPECT_FALSE(visibleplain(100));
  EXPECT_FALSE(visiblefast(100));
  line(228, 100, 0, {{99, 63}});
  EXPECT_TRUE(visibleplain(100));
  EXPECT_TRUE(visiblefast(100));
  line(228, 100, 0, {{101, 64}});  // the right neighbour counts the same
  EXPECT_FALSE(visiblefast(100));
  line(228, 100, 0, {{98, 128}});  // two steps out the ray is at 0.5: Z[128] hides
  EXPECT_FALSE(visiblefast(100));
  line(228, 100, 0, {{96, 255}});  // four steps out the ray has reached 1.0
  EXPECT_TRUE(visibleplain(100));
  EXPECT_TRUE(visiblefast(100));
}

TEST(HiddenSurface, BeyondTheEndsOfTheLineLiesTheFarPlane) {
  setwidth(12);  // E = 3: the test looks one pixel past the line's ends
  for (int x : {0, 11}) {
    line(12, x, 200, {});
    EXPECT_TRUE(visibleplain(x));
    EXPECT_TRUE(visiblefast(x));
  }
}

// The table-driven test must answer exactly as the step-by-step one, for
// every pixel of lines of every kind.
TEST(HiddenSurface, FastTestAgreesWithTheStepByStepTest) {
  uint32_t s = 12345;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  };
  for (int w : {12, 13, 23, 24, 36, 100, 228, 229, 320, 640, 1000, 2048, 4096}) {
    setwidth(w);
    for (int kind = 0; kind < 5; ++kind) {
      for (int x = 0; x < w; ++x) {
        uint8_t v = 0;
        switch (kind) {
          case 0: v = static_cast<uint8_t>(next()); break;                      // noise
          case 1: v = static_cast<uint8_t>(next() % 8); break;                  // shallow noise
          case 2: v = static_cast<uint8_t>((x / 17) % 2 ? 255 : 0); break;     // steps
          case 3: v = static_cast<uint8_t>(128 + 127 * std::sin(x * 0.05)); break;  // waves
          case 4: v = static_cast<uint8_t>(std::min(255, x * 256 / w)); break;  // ramp
        }
        readline[x] = v;
      }
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(visiblefast(x), visibleplain(x))
            << "width " << w << " kind " << kind << " x " << x;
      }
    }
  }
}

}  // namespace
