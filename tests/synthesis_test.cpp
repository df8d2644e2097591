// synthesis_test.cpp - the random source's skip-ahead, and the whole
// conversion giving the same destination with and without helper threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#ifdef __linux__
#include <sched.h>
#endif
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "stereo/kernels.h"
#include "stereo/drawline.h"
#include "stereo/random.h"
#include "support.h"

using namespace testing_support;
using depthos::Level;

namespace {

TEST(RandomSource, FirstDrawsOfARun) {
  uint32_t state = 1;
  for (const int expected : {346, 130, 10982, 1090, 11656, 7117}) EXPECT_EQ(depthos::draw(state), expected);
}

TEST(RandomSource, SkippingEqualsDrawingOneByOne) {
  for (const uint32_t start : {1u, 0u, 0xFFFFFFFFu, 123456789u}) {
    uint32_t state = start;
    uint64_t drawn = 0;
    for (const uint64_t n : {0ull, 1ull, 2ull, 3ull, 64ull, 1000ull, 65537ull, 300001ull}) {
      while (drawn < n) {
        depthos::draw(state);
        ++drawn;
      }
      EXPECT_EQ(depthos::skipdraws(start, n), state) << start << " " << n;
    }
  }
}

// The draws made many at a time in lanes are the draws one by one, on every
// level, for counts around the lanes' widths.
TEST(RandomSource, DrawingInLanesEqualsDrawingOneByOne) {
  for (const Level level : levels()) {
    for (const int n : {0, 1, 7, 8, 9, 31, 32, 33, 100, 1000, 4096}) {
      uint32_t one = 12345, lanes = 12345;
      std::vector<uint8_t> expected(static_cast<size_t>(n)), drawn(static_cast<size_t>(n) + 1, 0xEE);
      for (auto& e : expected) e = static_cast<uint8_t>(depthos::draw(one));
      depthos::synthesiskernels(level).drawbytes(lanes, n, drawn.data());
      EXPECT_EQ(std::vector<uint8_t>(drawn.begin(), drawn.begin() + n), expected) << nameof(level) << " " << n;
      EXPECT_EQ(drawn[static_cast<size_t>(n)], 0xEE) << nameof(level) << " " << n;  // nothing past the last
      EXPECT_EQ(lanes, one) << nameof(level) << " " << n;
    }
  }
}

// Every colouring against the portable one, on links of every kind: free
// pixels alone or scattered, links within sixteen pixels (chains inside a
// block), links of a stereogram's separations, links into the last pixels
// of the line, and lines of every width modulo 16, padded or not.
TEST(Colouring, EveryColouringGivesTheSameColoursAndDraws) {
  Numbers numbers{2024};
  auto next = [&numbers](int range) { return static_cast<int>(numbers.below(static_cast<uint32_t>(range))); };
  struct Kind {
    const char* name;
    int freepercent;
    int shortest, longest;  // link lengths
  };
  const Kind kinds[] = {{"all free", 100, 1, 1},      {"scattered free", 40, 16, 900},
                        {"short chains", 10, 1, 15},  {"separations", 2, 300, 860},
                        {"mixed lengths", 20, 1, 60}, {"one length", 0, 400, 400}};
  auto g = std::make_unique<depthos::Geometry>();
  auto work = std::make_unique<depthos::LineWork>();
  const depthos::SynthesisKernels& portable = depthos::synthesiskernels(Level::portable);
  for (int w : {1, 15, 16, 17, 33, 640, 1001, 4095, 4096}) {
    for (const Kind& kind : kinds) {
      for (bool padded : {false, true}) {
        if (padded && (w % 2 == 0 || w == 4095)) continue;
        depthos::prepare(*g, w, padded ? w + 1 : w);
        std::vector<int16_t> same(static_cast<size_t>(depthos::kMaxWidth));
        for (int x = w - 1; x >= 0; --x) {
          const int length = kind.shortest + next(kind.longest - kind.shortest + 1);
          const bool free = next(100) < kind.freepercent || x + length >= w;
          same[static_cast<size_t>(x)] = static_cast<int16_t>(free ? x : x + length);
        }
        const int n = depthos::freepixels(*g, portable, same.data());
        // Exactly the line's room: a kernel that reads past it fails under
        // the address sanitizer.
        const size_t room = static_cast<size_t>(g->linewidth);
        std::vector<uint8_t> expected(room, 0x55);
        uint32_t se = 77;
        depthos::colourline(*g, portable, same.data(), n, expected.data(), se, *work);
        for (const Level level : levels()) {
          const depthos::SynthesisKernels& k = depthos::synthesiskernels(level);
          ASSERT_EQ(depthos::freepixels(*g, k, same.data()), n) << nameof(level) << ", width " << w << ", " << kind.name;
          std::vector<uint8_t> colour(room, 0x55);
          uint32_t s = 77;
          depthos::colourline(*g, k, same.data(), n, colour.data(), s, *work);
          ASSERT_EQ(colour, expected) << nameof(level) << ", width " << w << ", " << kind.name << (padded ? ", padded" : "");
          ASSERT_EQ(s, se) << nameof(level) << ", width " << w << ", " << kind.name;
        }
      }
    }
  }
}

// Runs the whole conversion in this process with `helpers` helpers, its
// console output discarded.
int convert(const std::string& source, const std::string& dest, int helpers = -1) {
  depthos::Settings settings;
  settings.helpers = helpers;
  return runinprocess(source, dest, settings);
}

struct Map {
  const char* name;
  int w, h;
  std::vector<Bytes> lines;
};

// Converts each map with each number of helpers, at the given level, as the
// program does (into a file) and through the library (in memory), and
// compares with the literal model.
void expectthemodel(const std::vector<Map>& maps, std::initializer_list<int> helpercounts, Level level) {
  Scratch dir;
  for (const auto& map : maps) {
    const Bytes source = depthmap(window(map.w, map.h), map.lines);
    writefile(dir.path("d.pcx"), source);
    bool ok = false;
    const Bytes expected = referencestereogram(source, ok);
    for (const int helpers : helpercounts) {
      depthos::Settings settings;
      settings.helpers = helpers;
      settings.level = level;
      std::string out = dir.path("o");
      out += std::to_string(helpers);  // (operator+ here trips a false GCC 12 warning)
      out += ".pcx";
      std::remove(out.c_str());
      EXPECT_EQ(runinprocess(dir.path("d.pcx"), out, settings), 0);
      EXPECT_EQ(readfile(out), expected) << map.name << ", " << helpers << " helpers, " << nameof(level);
      EXPECT_EQ(convertbylibrary(source, level, helpers), expected)
          << map.name << ", " << helpers << " helpers, " << nameof(level) << ", in memory";
    }
  }
}

// A gentle zigzag (steps of 2, a change at every pixel) broken by a few
// cliffs, one of them near the right end: lines linked window by window
// around the cliffs.
std::vector<Bytes> cliffmap(int width, int height) {
  std::vector<Bytes> lines = zigzagmap(width, height, 2);
  for (Bytes& line : lines) {
    for (const int cliff : {width / 5, width / 2, width - 9}) {
      for (int x = cliff; x < std::min(width, cliff + 30); ++x) line[static_cast<size_t>(x)] += 60;
    }
  }
  return lines;
}

TEST(Helpers, AnyNumberOfHelpersGivesTheSameDestination) {
  const std::vector<Map> maps = {
      {"sphere", 300, 37, spheremap(300, 37)},
      {"noise", 128, 23, noisemap(128, 23, 5, 255)},
      {"one line", 50, 1, spheremap(50, 1)},
      {"two lines", 24, 2, noisemap(24, 2, 6, 255)},
      {"cliffs", 4096, 3, cliffmap(4096, 3)},
      {"ripples", 4096, 8, ripplemap(4096, 8)},
      {"grain", 2001, 9, grainmap(2001, 9, false)},
      {"spiked grain", 4096, 6, grainmap(4096, 6, true)},
      // Thousands of hand-offs between the threads, a block of lines each:
      // a lost wake-up would hang here.
      {"tall and narrow", 17, 6001, noisemap(17, 6001, 8, 255)},
  };
  expectthemodel(maps, {0, 1, 2, 3, 4, 8}, depthos::bestlevel());  // 8: the most there can be
}

#ifdef __linux__
// While it lives, this thread, and the threads it starts, run on only the
// first n of the processors they may use.
struct OnProcessors {
  explicit OnProcessors(int n) {
    EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    count = CPU_COUNT(&some);
  }
  ~OnProcessors() { sched_setaffinity(0, sizeof all, &all); }
  cpu_set_t all;
  int count = 0;
};

// With two to four processors the main thread makes blocks of lines too,
// between the lines it writes; the threads started take its processors.
TEST(Helpers, TheMainThreadMakingBlocksGivesTheSameDestination) {
  const std::vector<Map> maps = {
      {"sphere", 300, 37, spheremap(300, 37)},
      {"grain", 2001, 9, grainmap(2001, 9, false)},
      {"tall and narrow", 17, 6001, noisemap(17, 6001, 8, 255)},
  };
  for (const int processors : {2, 3, 4}) {
    const OnProcessors some(processors);
    SCOPED_TRACE(std::to_string(some.count) + " processors");
    expectthemodel(maps, {1, 2, 3}, depthos::bestlevel());
  }
}

// On three and four processors, into a sink whose writes always come back,
// whichever thread finishes the next block to write writes it: the same
// bytes, the progress once a line in order, the stop asked before each line
// (on the caller's thread), and a sink that fails partway ends the run
// with its kind, whichever thread met it.
TEST(Helpers, TheThreadsThatMakeBlocksWriteThemInOrder) {
  const Bytes source = depthmap(window(2000, 1500), grainmap(2000, 1500));
  const Bytes expected = convertbylibrary(source, depthos::bestlevel(), 0);
  ASSERT_FALSE(expected.empty());
  struct Failing final : depthos::Sink {
    size_t left;
    explicit Failing(size_t bytes) : left(bytes) {}
    bool write(const unsigned char*, size_t count) override {
      if (count > left) return false;
      left -= count;
      return true;
    }
    bool steady() const override { return true; }
  };
  for (const int processors : {3, 4}) {
    const OnProcessors some(processors);
    const std::string on = std::to_string(some.count) + " processors";
    for (const int helpers : {-1, processors - 1}) {
      SCOPED_TRACE(on + ", helpers " + std::to_string(helpers));
      std::vector<int> seen;
      std::thread::id caller = std::this_thread::get_id(), asker;
      int asked = 0;
      depthos::Options options;
      options.helpers = helpers;
      options.progress = [&](int line, int) { seen.push_back(line); };
      options.stop = [&] {
        asker = std::this_thread::get_id();
        ++asked;
        return false;
      };
      SteadyCollect steady;
      EXPECT_TRUE(depthos::convert(source.data(), source.size(), steady, options).ok());
      EXPECT_EQ(steady.bytes, expected);
      std::vector<int> lines(1501);
      for (int y = 0; y <= 1500; ++y) lines[static_cast<size_t>(y)] = y;
      EXPECT_EQ(seen, lines);
      EXPECT_EQ(asked, 1500);
      EXPECT_EQ(asker, caller);

      depthos::Options stopping;
      stopping.helpers = helpers;
      asked = 0;
      stopping.stop = [&] { return ++asked > 700; };
      SteadyCollect cut;
      EXPECT_EQ(depthos::convert(source.data(), source.size(), cut, stopping).problem, depthos::Problem::stopped);
      EXPECT_EQ(asked, 701);

      for (const size_t room : {size_t{4096}, expected.size() / 2, expected.size() - 1}) {
        Failing failing(room);
        depthos::Options plain;
        plain.helpers = helpers;
        EXPECT_EQ(depthos::convert(source.data(), source.size(), failing, plain).problem, depthos::Problem::unwritable)
            << room << " bytes of room";
      }
    }
  }
}
#endif

// Where the run chooses its helpers, it makes the first lines alone and
// hands the rest to the threads once the time those lines took says they
// pay, which on a map this heavy they do within its first lines: the same
// bytes as alone, into a sink that is steady or not, on every processor
// and (on Linux) on two and four.
TEST(Helpers, LinesMadeAloneBeforeTheHelpersGiveTheSameDestination) {
  // Noise throughout; and the far plane for the first 300 lines, which
  // hands over only once the noise begins, past a whole ring of lines.
  std::vector<Bytes> late = noisemap(4096, 1400, 12, 255);
  std::fill(late.begin(), late.begin() + 300, Bytes(4096, 0));
  for (const Bytes& source : {depthmap(window(4096, 1024), noisemap(4096, 1024, 11, 255)),
                              depthmap(window(4096, 1400), late)}) {
    const Bytes expected = convertbylibrary(source, depthos::bestlevel(), 0);
    ASSERT_FALSE(expected.empty());
    auto automatic = [&](depthos::Sink& sink) {
      depthos::Options options;  // helpers: the run's to choose
      return depthos::convert(source.data(), source.size(), sink, options).ok();
    };
    auto check = [&](const std::string& processors) {
      Collect plain;
      EXPECT_TRUE(automatic(plain));
      EXPECT_EQ(plain.bytes, expected) << processors << " processors";
      SteadyCollect steady;
      EXPECT_TRUE(automatic(steady));
      EXPECT_EQ(steady.bytes, expected) << processors << " processors, a steady sink";
    };
    check("all");
#ifdef __linux__
    for (const int processors : {2, 4}) {
      const OnProcessors some(processors);
      check(std::to_string(some.count));
    }
#endif
  }
}

// Every level below the best (the portable kernels, as on a processor
// without SSSE3, and the sixteen-at-a-time ones, as on one without 32-byte
// vectors) gives the same destinations as the literal model, alone and with
// helpers, on maps that take every way of linking, colouring, encoding and
// decoding.
TEST(Helpers, EveryLevelGivesTheSameDestination) {
  const std::vector<Bytes> grain = grainmap(2001, 9, false);
  const std::vector<Map> maps = {
      {"sphere", 4096, 6, spheremap(4096, 6)},  {"noise", 1500, 5, noisemap(1500, 5, 9, 255)},
      {"zigzag", 4096, 3, zigzagmap(4096, 3, 4)}, {"grain", 2001, 9, grain},
      {"narrow", 13, 40, noisemap(13, 40, 3, 255)}, {"cliffs", 4001, 3, cliffmap(4001, 3)},
      {"ripples", 3001, 4, ripplemap(3001, 4)},
  };
  for (const Level level : levels()) {
    if (level != depthos::bestlevel()) expectthemodel(maps, {0, 3}, level);
  }
}

TEST(Helpers, ADamagedSourceStopsThemCleanly) {
  Scratch dir;
  Bytes source = depthmap(window(200, 100), spheremap(200, 100));
  source.resize(source.size() / 2);
  writefile(dir.path("d.pcx"), source);
  for (const int helpers : {0, 2, 4}) {
    EXPECT_EQ(convert(dir.path("d.pcx"), dir.path("o.pcx"), helpers), 1) << helpers;
  }
  EXPECT_EQ(dir.list(), std::vector<std::string>{"d.pcx"});
}

#ifndef _WIN32
// Standard input replaced, while the object lives, by a pipe holding `keys`:
// the answers to the questions of a run in this process.
struct Answers {
  explicit Answers(const std::string& keys) {
    int ends[2];
    if (pipe(ends) != 0) return;
    if (write(ends[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE();
    close(ends[1]);
    saved = dup(0);
    dup2(ends[0], 0);
    close(ends[0]);
  }
  ~Answers() {
    if (saved < 0) return;
    dup2(saved, 0);
    close(saved);
  }
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;
  int saved = -1;
};
#endif

// With helpers, the destination is written by an output thread when it is a
// regular file, and by the main thread otherwise (a pipe, a device): both
// give the model's bytes, and a failed write on either stops every thread
// and leaves no file.
TEST(Helpers, EachWayOfWritingDeliversOrFailsCleanly) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("named pipes, /dev/full and file-size limits");
#else
  Scratch dir;
  const Bytes source = depthmap(window(300, 90), noisemap(300, 90, 4, 120));
  writefile(dir.path("d.pcx"), source);
  bool ok = false;
  const Bytes expected = referencestereogram(source, ok);
  ASSERT_GT(expected.size(), 3u * 4096) << "the limit below must fall inside the image";
  ASSERT_EQ(mkfifo(dir.path("pipe.pcx").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/full", dir.path("full.pcx").c_str()), 0);
  void (*const xfsz)(int) = signal(SIGXFSZ, SIG_IGN);  // as the program's startup sets it
  for (const int helpers : {0, 1, 3}) {
    Bytes received;
    std::thread reader([&] { received = readfifo(dir.path("pipe.pcx")); });
    {
      Answers yes("y");  // the pipe exists: overwrite it
      EXPECT_EQ(convert(dir.path("d.pcx"), dir.path("pipe.pcx"), helpers), 0) << helpers;
    }
    reader.join();
    EXPECT_EQ(received, expected) << "a pipe, " << helpers << " helpers";

    {
      Answers yes("y");
      EXPECT_EQ(convert(dir.path("d.pcx"), dir.path("full.pcx"), helpers), 1) << helpers;
    }

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 2 * 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int status = convert(dir.path("d.pcx"), dir.path("big.pcx"), helpers);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(status, 1) << helpers;
  }
  signal(SIGXFSZ, xfsz);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"d.pcx", "full.pcx", "pipe.pcx"}));
#endif
}

#ifndef _WIN32
// The blocks of a file, in bytes.
long long allocated(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

// The destination of `source` written into a pipe, which no room is
// reserved in, by the single pass.
Bytes throughpipe(const Scratch& dir, const std::string& source) {
  const std::string pipe = dir.path("pipe.pcx");
  if (mkfifo(pipe.c_str(), 0644) != 0) return {};
  Bytes received;
  std::thread reader([&] { received = readfifo(pipe); });
  {
    Answers yes("y");  // the pipe exists: overwrite it
    EXPECT_EQ(convert(source, pipe, 0), 0);
  }
  reader.join();
  std::remove(pipe.c_str());
  return received;
}
#endif

// On a map large enough, room is reserved for the destination ahead of its
// writes, about 1.125 bytes a pixel, and the file is cut back at the end if
// the stereogram took less: alone or with helpers, the same bytes as written
// into a pipe, and no block allocated past the end.
TEST(Helpers, RoomReservedAheadOfTheWritesIsGivenBack) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("pipes and the room a file takes on the disk");
#else
  Scratch dir;
  struct Case {
    const char* name;
    int w, h;
    std::vector<Bytes> lines;
    bool shorter;  // the stereogram takes less than the room reserved
  };
  const std::vector<Case> cases = {
      {"grain, which ends short of the room", 2000, 2000, grainmap(2000, 2000, false), true},
      {"noise, which goes past it", 4096, 1024, noisemap(4096, 1024, 3, 255), false},
  };
  for (const Case& c : cases) {
    writefile(dir.path("d.pcx"), depthmap(window(c.w, c.h), c.lines));
    const Bytes expected = throughpipe(dir, dir.path("d.pcx"));
    const double room = 1.125 * c.w * c.h;
    EXPECT_EQ(expected.size() < room, c.shorter) << c.name << ": " << expected.size() << " bytes";
    const long long pages = (static_cast<long long>(expected.size()) + 4095) / 4096;
    for (const int helpers : {0, 1, 3}) {
      EXPECT_EQ(convert(dir.path("d.pcx"), dir.path("o.pcx"), helpers), 0);
      EXPECT_EQ(readfile(dir.path("o.pcx")), expected) << c.name << ", " << helpers << " helpers";
      // A block more for the file system's own records at most.
      EXPECT_LE(allocated(dir.path("o.pcx")), (pages + 1) * 4096) << c.name << ", " << helpers << " helpers";
      std::remove(dir.path("o.pcx").c_str());
    }
  }
  EXPECT_EQ(dir.list(), std::vector<std::string>{"d.pcx"});
#endif
}


// A file-size limit or a disk with room for the stereogram but not for all
// the room a run reserves ahead of its writes: alone or with helpers, the
// run still delivers it whole. With less room than the stereogram takes, it
// fails and leaves nothing.
TEST(Helpers, RoomForTheDestinationButNotForTheReservationIsEnough) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("file-size limits and a file system of its own");
#else
  Scratch dir;
  writefile(dir.path("d.pcx"), depthmap(window(2000, 2000), grainmap(2000, 2000, false)));
  ASSERT_EQ(convert(dir.path("d.pcx"), dir.path("o.pcx"), 0), 0);
  const Bytes expected = readfile(dir.path("o.pcx"));
  std::remove(dir.path("o.pcx").c_str());
  const auto size = static_cast<long long>(expected.size());

  void (*const xfsz)(int) = signal(SIGXFSZ, SIG_IGN);  // as the program's startup sets it
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (const int helpers : {0, 3}) {
    rlimit limit = saved;
    limit.rlim_cur = static_cast<rlim_t>(size);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int fits = convert(dir.path("d.pcx"), dir.path("o.pcx"), helpers);
    limit.rlim_cur = static_cast<rlim_t>(size - 1);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int toolarge = convert(dir.path("d.pcx"), dir.path("big.pcx"), helpers);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(fits, 0) << helpers << " helpers";
    EXPECT_EQ(readfile(dir.path("o.pcx")), expected) << helpers << " helpers";
    EXPECT_EQ(toolarge, 1) << helpers << " helpers";
    std::remove(dir.path("o.pcx").c_str());
  }
  signal(SIGXFSZ, xfsz);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"d.pcx"});

  for (const char* type : {"tmpfs", "ext4"}) {
    SmallDisk disk(type, dir);
    if (!disk.mounted) GTEST_SKIP() << "needs root to mount a " << type << " file system";
    const std::string out = disk.where + "/o.pcx";
    // Room for the image and a little of the file system's own (ext4's
    // extent blocks), against 4.5 MB the run would reserve: a reservation
    // that took all of it would leave none for ext4 to split its record of
    // the reserved blocks as they are written, and fail a write.
    ASSERT_TRUE(disk.leave(size + 64 * 1024)) << type;
    for (const int helpers : {0, 3}) {
      EXPECT_EQ(convert(dir.path("d.pcx"), out, helpers), 0) << type << ", " << helpers << " helpers";
      EXPECT_EQ(readfile(out), expected) << type << ", " << helpers << " helpers";
      std::remove(out.c_str());
    }
    ASSERT_TRUE(disk.leave(size - 64 * 1024)) << type;
    for (const int helpers : {0, 3}) {
      EXPECT_EQ(convert(dir.path("d.pcx"), out, helpers), 1) << type << ", " << helpers << " helpers";
      EXPECT_FALSE(fileexists(out)) << type;
    }
  }
#endif
}

}  // namespace
