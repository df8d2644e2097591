// library_test.cpp - the converter as a library: depthos_convert and the C++
// convert give the program's bytes and messages, stop when asked, let a
// caller's exceptions through, and run any number of times and at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "depthos.h"
#include "stereo/flag.h"
#include "support.h"

using namespace testing_support;

namespace {

// A C sink that keeps the bytes, and asks to stop once it has `limit`.
struct Kept {
  Bytes bytes;
  size_t limit = SIZE_MAX;
  int calls = 0;
  int callsafterstop = 0;
  bool stopped = false;
};

extern "C" int keep(void* context, const unsigned char* bytes, size_t count) {
  auto* kept = static_cast<Kept*>(context);
  ++kept->calls;
  if (kept->stopped) ++kept->callsafterstop;
  kept->bytes.insert(kept->bytes.end(), bytes, bytes + count);
  kept->stopped = kept->bytes.size() >= kept->limit;
  return kept->stopped ? 1 : 0;
}

struct CResult {
  int status;
  std::string message;
  Bytes bytes;
};

CResult convertinc(const Bytes& source, size_t limit = SIZE_MAX) {
  Kept kept;
  kept.limit = limit;
  char message[200];
  std::memset(message, 'x', sizeof message);
  const int status = depthos_convert(source.data(), source.size(), keep, &kept, message, sizeof message);
  EXPECT_EQ(kept.callsafterstop, 0) << "the sink was called after it asked to stop";
  return {status, message, kept.bytes};
}

Bytes damaged() {
  Bytes source = depthmap(window(200, 30), spheremap(200, 30));
  source.resize(source.size() / 2);
  return source;
}

TEST(CFace, ConvertsAsTheProgramDoes) {
  for (const Bytes& source : {flat(24, 1), depthmap(window(333, 20), noisemap(333, 20, 1, 255)),
                              depthmap(window(2048, 600), spheremap(2048, 600))}) {
    const CResult r = convertinc(source);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.bytes, reference(source));
  }
}

TEST(CFace, RefusesWithTheProgramsOwnMessage) {
  Header sixteen = window(24, 1);
  sixteen.planes = 4;
  sixteen.bits = 1;
  const struct {
    const char* name;
    Bytes source;
    std::string message;
  } cases[] = {
      {"16 colours", depthmap(sixteen, {Bytes(24, 0)}), "The original file must be in the 256 color PCX format!"},
      {"no header", {}, "The original file must be in the 256 color PCX format!"},
      {"too wide", header(window(5000, 1)), "The image must be 12 to 4096 pixels wide, this one is 5000!"},
      {"too narrow", flat(11, 2), "The image must be 12 to 4096 pixels wide, this one is 11!"},
      {"no lines", header(window(24, 0)), "The image must be at least one line high!"},
      {"damaged", damaged(), "The original file is damaged, its image data ends too soon"},
  };
  for (const auto& c : cases) {
    const CResult r = convertinc(c.source);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
}

TEST(CFace, StopsAtOnceWhenTheSinkSaysSo) {
  const Bytes source = depthmap(window(1024, 1200), spheremap(1024, 1200));  // large enough for helpers
  const Bytes whole = reference(source);
  for (const size_t limit : {size_t{1}, size_t{128}, size_t{129}, size_t{20000}, whole.size() - 1}) {
    const CResult r = convertinc(source, limit);
    EXPECT_EQ(r.status, 1) << limit;
    EXPECT_EQ(r.message, "The conversion was stopped by the sink") << limit;
    ASSERT_LE(r.bytes.size(), whole.size()) << limit;
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), whole.begin())) << "what it got is the start, " << limit;
  }
}

TEST(CFace, MessagesFitTheirRoom) {
  const Bytes source = header(window(5000, 1));
  Kept kept;
  char small[8];
  EXPECT_EQ(depthos_convert(source.data(), source.size(), keep, &kept, small, sizeof small), 1);
  EXPECT_STREQ(small, "The ima");
  EXPECT_EQ(depthos_convert(source.data(), source.size(), keep, &kept, nullptr, 0), 1);
  char none[4] = "abc";
  EXPECT_EQ(depthos_convert(nullptr, 10, keep, &kept, none, sizeof none), 1);
  EXPECT_EQ(depthos_convert(source.data(), source.size(), nullptr, nullptr, none, 1), 1);
  EXPECT_STREQ(none, "");
  // A message of exactly the room's length loses its last character to the
  // terminator, which stays inside the room; one byte more holds it whole.
  // No room at all: nothing is written.
  const std::string full = "The image must be 12 to 4096 pixels wide, this one is 5000!";
  for (const size_t capacity : {full.size(), full.size() + 1, size_t{0}}) {
    std::vector<char> room(full.size() + 8, '#');
    EXPECT_EQ(depthos_convert(source.data(), source.size(), keep, &kept, room.data(), capacity), 1);
    if (capacity == 0) {
      EXPECT_EQ(room[0], '#');
    } else {
      EXPECT_EQ(std::string(room.data()), full.substr(0, capacity - 1)) << capacity;
    }
    for (size_t at = capacity; at < room.size(); ++at) ASSERT_EQ(room[at], '#') << "written past the room of " << capacity;
  }
}

// Any answer but 0 stops it, a negative one too.
extern "C" int refuse(void* context, const unsigned char*, size_t) {
  ++*static_cast<int*>(context);
  return -1;
}

TEST(CFace, ANegativeAnswerStopsItToo) {
  const Bytes source = flat(24, 1);
  int calls = 0;
  char message[100];
  EXPECT_EQ(depthos_convert(source.data(), source.size(), refuse, &calls, message, sizeof message), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_STREQ(message, "The conversion was stopped by the sink");
}

// depthos_convert_with gives the kind of each problem, reports every line
// in order and then the end, and stops when the callback says so.
struct Progress {
  std::vector<int> lines;
  int stopat = -1;
  int height = 0;
};

extern "C" int onprogress(void* context, int line, int height) {
  auto* p = static_cast<Progress*>(context);
  p->lines.push_back(line);
  p->height = height;
  return line == p->stopat ? 1 : 0;
}

TEST(CFace, GivesTheKindOfProblemAndReportsProgress) {
  Header sixteen = window(24, 1);
  sixteen.planes = 4;
  const struct {
    const char* name;
    Bytes source;
    int kind;
  } cases[] = {
      {"a map", depthmap(window(300, 40), noisemap(300, 40, 2, 255)), DEPTHOS_DONE},
      {"16 colours", depthmap(sixteen, {Bytes(24, 0)}), DEPTHOS_NOT_PCX256},
      {"too wide", header(window(5000, 1)), DEPTHOS_WIDTH},
      {"no lines", header(window(24, 0)), DEPTHOS_HEIGHT},
      {"damaged", damaged(), DEPTHOS_DAMAGED},
  };
  for (const auto& c : cases) {
    Kept kept;
    Progress progress;
    char message[200];
    EXPECT_EQ(depthos_convert_with(c.source.data(), c.source.size(), keep, &kept, onprogress, &progress, message,
                                   sizeof message),
              c.kind)
        << c.name;
    if (c.kind == DEPTHOS_DONE) {
      EXPECT_EQ(kept.bytes, reference(c.source));
      std::vector<int> expected(41);
      for (int y = 0; y <= 40; ++y) expected[static_cast<size_t>(y)] = y;
      EXPECT_EQ(progress.lines, expected);
      EXPECT_EQ(progress.height, 40);
    }
  }
  Kept kept;
  kept.limit = 10;
  const Bytes source = flat(100, 3);
  EXPECT_EQ(depthos_convert_with(source.data(), source.size(), keep, &kept, nullptr, nullptr, nullptr, 0),
            DEPTHOS_UNWRITABLE);
  EXPECT_EQ(depthos_convert_with(nullptr, 5, keep, &kept, nullptr, nullptr, nullptr, 0), DEPTHOS_FAILED);
  // Stopped by the callback, with or without helpers (a map large enough
  // for them): the kind and the message say so.
  for (const int height : {40, 1200}) {
    const Bytes map = depthmap(window(1024, height), spheremap(1024, height));
    Kept all;
    Progress progress;
    progress.stopat = 5;
    char message[200];
    EXPECT_EQ(depthos_convert_with(map.data(), map.size(), keep, &all, onprogress, &progress, message, sizeof message),
              DEPTHOS_STOPPED)
        << height;
    EXPECT_STREQ(message, "The conversion was stopped");
    EXPECT_LT(all.bytes.size(), reference(map).size()) << height;
  }
}

// ---------------------------------------------------------------- C++

TEST(CppFace, ConvertsFromAnySourceInPiecesOfAnySize) {
  const Bytes source = depthmap(window(1500, 700), ripplemap(1500, 700));
  const Bytes expected = reference(source);
  for (const long piece : {1L, 7L, 128L, 4096L, 100000L}) {
    for (const int helpers : {0, 3}) {
      Pieces from(source, piece);
      Collect sink;
      depthos::Options options;
      options.helpers = helpers;
      EXPECT_TRUE(depthos::convert(from, sink, options).ok());
      EXPECT_EQ(sink.bytes, expected) << "pieces of " << piece << ", " << helpers << " helpers";
    }
  }
}

TEST(CppFace, DescribesTheHeaderAndConvertsTheRest) {
  const Bytes source = depthmap(window(640, 480), spheremap(640, 480));
  unsigned char head[depthos::kHeaderBytes];
  std::copy_n(source.begin(), depthos::kHeaderBytes, head);
  depthos::Image image;
  ASSERT_TRUE(depthos::describe(head, image).ok());
  EXPECT_EQ(image.width, 640);
  EXPECT_EQ(image.height, 480);
  const Bytes rest(source.begin() + depthos::kHeaderBytes, source.end());
  Pieces from(rest, 4096);
  Collect sink;
  EXPECT_TRUE(depthos::convert(head, from, sink).ok());
  EXPECT_EQ(sink.bytes, reference(source));
  // An odd width whose lines carry a padding pixel: the image's own width.
  Header padded = window(333, 7);
  padded.bytesperline = 334;
  const Bytes odd = depthmap(padded, noisemap(333, 7, 0, 255));
  std::copy_n(odd.begin(), depthos::kHeaderBytes, head);
  ASSERT_TRUE(depthos::describe(head, image).ok());
  EXPECT_EQ(image.width, 333);
  EXPECT_EQ(image.height, 7);
}

// Progress comes once for every line, in order, then once with the height,
// whether the lines are written by the caller's thread or another.
TEST(CppFace, ReportsProgressInOrder) {
  const Bytes source = depthmap(window(2000, 900), grainmap(2000, 900));
  for (const int helpers : {0, 1, 4}) {
    for (const bool steady : {false, true}) {
      std::vector<int> seen;
      depthos::Options options;
      options.helpers = helpers;
      options.progress = [&](int line, int height) {
        EXPECT_EQ(height, 900);
        seen.push_back(line);
      };
      Collect plain;
      SteadyCollect fromthread;
      depthos::Sink& sink = steady ? static_cast<depthos::Sink&>(fromthread) : plain;
      EXPECT_TRUE(depthos::convert(source.data(), source.size(), sink, options).ok());
      std::vector<int> expected(901);
      for (int y = 0; y <= 900; ++y) expected[static_cast<size_t>(y)] = y;
      EXPECT_EQ(seen, expected) << helpers << " helpers" << (steady ? ", steady sink" : "");
    }
  }
}

// Asked before each line, whether the caller's thread writes the lines
// or an output thread does (a steady sink, with helpers).
TEST(CppFace, StopsWhenAskedAndSaysWhy) {
  const Bytes source = depthmap(window(2000, 900), spheremap(2000, 900));
  for (const int helpers : {0, 3}) {
    for (const bool steady : {false, true}) {
      int asked = 0;
      depthos::Options options;
      options.helpers = helpers;
      options.stop = [&] { return ++asked > 100; };
      Collect plain;
      SteadyCollect fromthread;
      depthos::Sink& sink = steady ? static_cast<depthos::Sink&>(fromthread) : plain;
      const depthos::Result r = depthos::convert(source.data(), source.size(), sink, options);
      EXPECT_EQ(r.problem, depthos::Problem::stopped) << helpers << " helpers" << (steady ? ", steady sink" : "");
      EXPECT_EQ(r.message, "The conversion was stopped");
      EXPECT_EQ(asked, 101) << helpers << " helpers" << (steady ? ", steady sink" : "");
    }
  }
}

TEST(CppFace, ASourceOrSinkThatFailsEndsItWithTheirKind) {
  struct Failing final : depthos::Source {
    long read(unsigned char*, long) override { return -1; }
  } failing;
  Collect sink;
  EXPECT_EQ(depthos::convert(failing, sink).problem, depthos::Problem::unreadable);

  const Bytes source = depthmap(window(2000, 900), spheremap(2000, 900));
  for (const int helpers : {0, 3}) {
    struct Refusing final : depthos::Sink {
      bool steady() const override { return true; }
      bool write(const unsigned char*, size_t) override { return ++writes < 20; }
      int writes = 0;
    } refusing;
    depthos::Options options;
    options.helpers = helpers;
    const depthos::Result r = depthos::convert(source.data(), source.size(), refusing, options);
    EXPECT_EQ(r.problem, depthos::Problem::unwritable) << helpers;
    EXPECT_EQ(refusing.writes, 20) << helpers;
  }
}

// What a caller's sink or source throws reaches the caller, from whichever
// thread of the conversion called it, and no thread is left behind.
TEST(CppFace, ACallersExceptionReachesTheCaller) {
  const Bytes source = depthmap(window(2000, 900), spheremap(2000, 900));
  for (const int helpers : {0, 3}) {
    for (const bool steady : {false, true}) {
      struct Throwing final : depthos::Sink {
        bool fromthread = false;
        int writes = 0;
        bool steady() const override { return fromthread; }
        bool write(const unsigned char*, size_t) override {
          if (++writes == 30) throw std::runtime_error("sink says no");
          return true;
        }
      } sink;
      sink.fromthread = steady;
      depthos::Options options;
      options.helpers = helpers;
      EXPECT_THROW(depthos::convert(source.data(), source.size(), sink, options), std::runtime_error);
    }
    // The second helper reserves room in a steady sink ahead of its writes.
    struct ThrowingReserve final : depthos::Sink {
      bool steady() const override { return true; }
      bool write(const unsigned char*, size_t) override { return true; }
      bool reserve(long long, long long) override { throw std::runtime_error("no room for you"); }
    } reserving;
    const Bytes tall = depthmap(window(4096, 1100), spheremap(4096, 1100));  // room worth reserving
    depthos::Options two;
    two.helpers = helpers == 0 ? 0 : 2;
    EXPECT_THROW(depthos::convert(tall.data(), tall.size(), reserving, two), std::runtime_error) << helpers;
    struct ThrowingSource final : depthos::Source {
      const Bytes& all;
      size_t at = 0;
      explicit ThrowingSource(const Bytes& b) : all(b) {}
      bool steady() const override { return true; }  // read ahead on a thread
      long read(unsigned char* into, long capacity) override {
        if (at > 100000) throw std::runtime_error("source says no");
        const size_t n = std::min(static_cast<size_t>(capacity), all.size() - at);
        std::copy_n(all.begin() + static_cast<long>(at), n, into);
        at += n;
        return static_cast<long>(n);
      }
    } from(source);
    SteadyCollect sink;
    depthos::Options options;
    options.helpers = helpers;
    EXPECT_THROW(depthos::convert(from, sink, options), std::runtime_error) << helpers;
  }
}

// A stopped flag stays stopped: a thread that raises it after the stop (the
// output thread, just past its wait as a helper fails) must not wake those
// waiting on it into waiting for ever.
TEST(Threads, AStoppedFlagStaysStopped) {
  depthos::Flag flag;
  flag.set(3);
  EXPECT_TRUE(depthos::waitfor(flag, 3));
  flag.set(depthos::kStop);
  flag.set(8);
  EXPECT_EQ(flag.now(), depthos::kStop);
  EXPECT_FALSE(depthos::waitfor(flag, 100));
  EXPECT_FALSE(depthos::waitwatching(flag, 100, true));
}

// Conversions one after another and several at once, each with and without
// helpers of its own, all give the program's bytes.
TEST(Reentrant, ConversionsAtOnceAndInTurnGiveTheirOwnBytes) {
  struct Job {
    Bytes source, expected;
  };
  std::vector<Job> jobs;
  jobs.push_back({flat(24, 1), {}});
  jobs.push_back({depthmap(window(333, 40), noisemap(333, 40, 9, 255)), {}});
  jobs.push_back({depthmap(window(2048, 700), spheremap(2048, 700)), {}});
  jobs.push_back({depthmap(window(1999, 650), grainmap(1999, 650)), {}});
  jobs.push_back({depthmap(window(4096, 300), ripplemap(4096, 300)), {}});
  for (Job& job : jobs) job.expected = reference(job.source);

  for (int round = 0; round < 5; ++round) {
    for (const Job& job : jobs) EXPECT_EQ(convertbylibrary(job.source, depthos::bestlevel(), round % 3), job.expected);
  }

  constexpr int kThreads = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        const Job& job = jobs[static_cast<size_t>(t + round) % jobs.size()];
        const int helpers = (t + round) % 2 == 0 ? 0 : 2;
        Kept kept;
        char message[100];
        const bool cface = t % 2 == 0;
        Bytes got;
        if (cface) {
          if (depthos_convert(job.source.data(), job.source.size(), keep, &kept, message, sizeof message) == 0) got = kept.bytes;
        } else {
          got = convertbylibrary(job.source, depthos::bestlevel(), helpers);
        }
        if (got != job.expected) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
