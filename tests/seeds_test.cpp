// seeds_test.cpp - writes the fuzzer's seed sources, one of each kind the
// converter meets, and checks that each is converted exactly or refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

using namespace testing_support;

namespace {

// The name serves twice, as file name in the seed folder and as the stem of the destination, so
// names must be unique and valid as file names.
std::vector<std::pair<std::string, Bytes>> seeds() {
  std::vector<std::pair<std::string, Bytes>> all;
  auto add = [&](const std::string& name, Header h, const std::vector<Bytes>& lines) {
    all.emplace_back(name, depthmap(h, lines));
  };
  add("flat24", window(24, 1), {Bytes(24, 0)});
  add("narrow12", window(12, 3), noisemap(12, 3, 1, 255));
  add("noise100", window(100, 4), noisemap(100, 4, 2, 255));
  add("sphere64", window(64, 16), spheremap(64, 16));
  Header padded = window(35, 5);
  padded.bytesperline = 36;
  add("padded35", padded, noisemap(35, 5, 3, 40));
  Header shifted = window(40, 2);
  shifted.xmin = 500;
  shifted.xmax = 539;
  add("window40", shifted, spheremap(40, 2));
  Header planes = window(24, 1);
  planes.planes = 4;
  planes.bits = 1;
  add("sixteencolour", planes, {Bytes(24, 0)});
  // Header and palette only. Even read as pixels, the trailer yields 3585 of the 5000 needed, so
  // the model reports failure and a converted file would fail the test.
  Header wide = window(5000, 1);
  add("toowide", wide, {});
  Bytes cut = depthmap(window(50, 3), noisemap(50, 3, 4, 255));
  // Leaves 22 bytes of pixel data, too few for three lines of noise.
  cut.resize(150);
  all.emplace_back("damaged", cut);
  return all;
}

// The seeds stay in their folder after the test, while conversions happen in the scratch one.
TEST(FuzzSeeds, AreWrittenAndEachConvertsExactlyOrIsRefused) {
  const std::filesystem::path folder = DEPTHOS_SEED_DIR;
  std::filesystem::create_directories(folder);
  Scratch dir;
  for (const auto& [name, source] : seeds()) {
    writefile((folder / name).string(), source);
    writefile(dir.path("s.pcx"), source);
    const Outcome r = rundepthos({"s.pcx", name + ".pcx"}, dir.dir);
    bool ok = false;
    const Bytes expected = referencestereogram(source, ok);
    if (r.status == 0) {
      EXPECT_TRUE(ok) << name;
      EXPECT_EQ(readfile(dir.path(name + ".pcx")), expected) << name;
    } else {
      // The model isn't consulted for refusals: it ignores planes and depth and would accept
      // sixteencolour.
      EXPECT_EQ(r.status, 1) << name;
      EXPECT_FALSE(fileexists(dir.path(name + ".pcx"))) << name;
    }
  }
}

}  // namespace
