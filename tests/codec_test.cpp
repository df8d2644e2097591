// codec_test.cpp - the scan-line encoder and decoder, on every level of the
// kernels, and their block streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "pcx/kernels.h"
#include "pcx/decode.h"
#include "pcx/encode.h"
#include "pcx/instream.h"
#include "pcx/outstream.h"
#include "support.h"

using namespace testing_support;
using depthos::Level;

namespace {

Bytes repeat(int n, uint8_t v) { return Bytes(static_cast<size_t>(n), v); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Encodes lines through writeline and the output block; returns what
// reached the sink.
Bytes encode(const std::vector<Bytes>& lines, Level level = depthos::bestlevel()) {
  Collect sink;
  depthos::OutStream out(sink);
  Bytes outline(depthos::kMaxLine + depthos::kPackSlack), encoded(depthos::kMaxPacked);
  for (const auto& line : lines) {
    std::copy(line.begin(), line.end(), outline.begin());
    depthos::writeline(out, depthos::codeckernels(level), outline.data(), static_cast<int>(line.size()), encoded.data());
  }
  out.flushout();
  return sink.bytes;
}

constexpr int kGuard = 32;     // bytes watched on each side of a decoded line
constexpr uint8_t kMark = 0xA5;

// Decodes `count` lines of filewidth pixels from the image data `data`,
// given to the stream `piece` bytes at a time, at one level. Each line is
// decoded into a buffer of its own whose bytes before it, and after it
// beyond the decoder's slack, must stay as they were, and whose slack must
// be put back.
std::vector<Bytes> decode(const Bytes& data, int filewidth, int count, Level level = depthos::bestlevel(),
                          long piece = depthos::kBlockSize) {
  Pieces source(data, piece);
  depthos::SourceBlocks blocks(source);
  depthos::InStream in(blocks);
  std::vector<Bytes> lines;
  for (int i = 0; i < count; ++i) {
    Bytes room(static_cast<size_t>(kGuard + filewidth + depthos::kDecodeSlack + kGuard), kMark);
    for (int k = 0; k < depthos::kDecodeSlack; ++k) room[static_cast<size_t>(kGuard + filewidth + k)] = static_cast<uint8_t>(k);
    depthos::getline(in, depthos::codeckernels(level), room.data() + kGuard, filewidth);
    const Bytes before(room.begin(), room.begin() + kGuard);
    EXPECT_EQ(before, Bytes(kGuard, kMark)) << "written before the line, width " << filewidth;
    for (int k = 0; k < depthos::kDecodeSlack; ++k) {
      EXPECT_EQ(room[static_cast<size_t>(kGuard + filewidth + k)], k) << "slack not put back, width " << filewidth;
    }
    const Bytes after(room.end() - kGuard, room.end());
    EXPECT_EQ(after, Bytes(kGuard, kMark)) << "written past the slack, width " << filewidth;
    lines.emplace_back(room.begin() + kGuard, room.begin() + kGuard + filewidth);
  }
  return lines;
}

struct EncodeCase {
  const char* name;
  Bytes line;
  Bytes encoded;
};

TEST(Encoder, WritesRunsAndBareValuesAsTheFormatGives) {
  const EncodeCase cases[] = {
      {"ten equal pixels", repeat(10, 5), {202, 5}},
      {"single pixel of 200", {200}, {193, 200}},
      {"single pixel of 191", {191}, {191}},
      {"single pixel of 192", {192}, {193, 192}},
      {"64 pixels split 63 + 1", repeat(64, 7), {255, 7, 7}},
      {"130 high pixels", repeat(130, 200), {255, 200, 255, 200, 196, 200}},
      {"63 pixels in one packet", repeat(63, 3), {255, 3}},
      {"127 pixels", repeat(127, 3), {255, 3, 255, 3, 3}},
      {"alternating", {1, 2, 1, 2}, {1, 2, 1, 2}},
      {"mixed", {5, 5, 200, 7, 255, 255}, {194, 5, 193, 200, 7, 194, 255}},
      {"4096 pixels of 9", repeat(4096, 9),
       concat({[] {
                 Bytes b;
                 for (int i = 0; i < 65; ++i) b.insert(b.end(), {255, 9});
                 return b;
               }(),
               {9}})},
  };
  for (const Level level : levels()) {
    for (const auto& c : cases) EXPECT_EQ(encode({c.line}, level), c.encoded) << c.name << ", " << nameof(level);
  }
  for (const auto& c : cases) EXPECT_EQ(encodeline(c.line), c.encoded) << "fixture encoder, " << c.name;
}

TEST(Encoder, NeverLetsARunCrossTheEndOfALine) {
  EXPECT_EQ(encode({repeat(3, 4), repeat(2, 4)}), (Bytes{195, 4, 194, 4}));
}

// The sink sees whole blocks, each only once a further byte arrives, then
// the rest at the flush; the header and trailer go straight through.
TEST(Encoder, WritesWholeBlocksOnlyWhenAFurtherByteArrives) {
  struct Sizes final : depthos::Sink {
    std::vector<size_t> writes;
    bool write(const unsigned char*, size_t count) override {
      writes.push_back(count);
      return true;
    }
  } sink;
  depthos::OutStream out(sink);
  const uint8_t header[3] = {1, 2, 3};
  out.direct(header, 3);
  for (int i = 0; i < 4096; ++i) out.putbyte(static_cast<uint8_t>(i));
  EXPECT_EQ(sink.writes, (std::vector<size_t>{3}));
  out.putbyte(1);
  EXPECT_EQ(sink.writes, (std::vector<size_t>{3, 4096}));
  out.flushout();
  EXPECT_EQ(sink.writes, (std::vector<size_t>{3, 4096, 1}));
}

// Every encoder against the fixture encoder, on lines made of runs: short
// runs as a stereogram's slopes give them, runs that cross or fill a block
// of sixteen or 32, runs of 31 to 64 (where the 32- and sixteen-pixel paths
// hand over to the pixel-by-pixel one, and where one packet no longer holds
// a run), and values on both sides of 192.
TEST(Encoder, EveryEncoderWritesWhatTheFormatGives) {
  Numbers numbers{12345};
  auto next = [&numbers](uint32_t range) { return numbers.below(range); };
  const int longest[] = {1, 2, 4, 17, 33, 48, 65, 70, 300};
  for (int w : {1, 2, 15, 16, 17, 31, 32, 33, 100, 640, 4095, 4096}) {
    for (int maxrun : longest) {
      for (int trial = 0; trial < 4; ++trial) {
        Bytes line;
        uint8_t v = 0;
        while (static_cast<int>(line.size()) < w) {
          // A new value unlike the last, high or low, then a run of it.
          v = static_cast<uint8_t>(v + 1 + next(255));
          if (trial & 1) v = static_cast<uint8_t>(188 + next(8));
          const int run = 1 + static_cast<int>(next(static_cast<uint32_t>(maxrun)));
          line.insert(line.end(), static_cast<size_t>(std::min(run, w - static_cast<int>(line.size()))), v);
        }
        const Bytes expected = encodeline(line);
        for (const Level level : levels()) {
          Bytes work = line;
          work.resize(line.size() + depthos::kPackSlack, 0xAA);
          Bytes packed(static_cast<size_t>(depthos::kMaxPacked) + 16, 0x55);
          const int n = depthos::codeckernels(level).packline(work.data(), w, packed.data());
          ASSERT_EQ(Bytes(packed.begin(), packed.begin() + n), expected)
              << nameof(level) << " encoder, width " << w << ", runs up to " << maxrun;
          // Nothing written past the two bytes a pixel can take.
          for (size_t i = 2 * static_cast<size_t>(w); i < packed.size(); ++i) ASSERT_EQ(packed[i], 0x55);
        }
      }
    }
  }
}

struct DecodeCase {
  const char* name;
  Bytes data;
  int filewidth;
  std::vector<Bytes> lines;
};

TEST(Decoder, ReadsPacketsLineByLine) {
  const DecodeCase cases[] = {
      {"bare values", {1, 2, 3}, 3, {{1, 2, 3}}},
      {"run and values", {195, 200, 4}, 4, {{200, 200, 200, 4}}},
      {"count of zero takes the next byte", {192, 99, 4, 5}, 2, {{4, 5}}},
      {"run past the end is dropped", {197, 7, 1, 2, 3}, 3, {{7, 7, 7}, {1, 2, 3}}},
      {"run ends exactly at the end", {195, 7, 194, 8, 1}, 3, {{7, 7, 7}, {8, 8, 1}}},
      {"single-pixel line", {193, 250, 6}, 1, {{250}, {6}}},
  };
  for (const Level level : levels()) {
    for (const auto& c : cases) {
      EXPECT_EQ(decode(c.data, c.filewidth, static_cast<int>(c.lines.size()), level), c.lines)
          << c.name << ", " << nameof(level);
    }
  }
}

TEST(Decoder, ReadsAcrossBlockBoundaries) {
  // 3000 lines of three pixels: 9000 bytes, so two block refills, and the
  // same given a few bytes at a time.
  Bytes data;
  std::vector<Bytes> lines;
  for (int i = 0; i < 3000; ++i) {
    const Bytes line{static_cast<uint8_t>(i % 191), static_cast<uint8_t>(i % 7), 1};
    lines.push_back(line);
    data.insert(data.end(), line.begin(), line.end());
  }
  for (const long piece : {4096L, 1L, 5L, 37L}) EXPECT_EQ(decode(data, 3, 3000, depthos::bestlevel(), piece), lines) << piece;
}

TEST(Decoder, RefusesImageDataThatEndsTooSoon) {
  // The second line is missing, and in the other case a run's value byte.
  for (const auto& [data, width, count] : {std::tuple{Bytes{1, 2}, 2, 2}, std::tuple{Bytes{1, 200}, 3, 1}}) {
    try {
      decode(data, width, count);
      ADD_FAILURE() << "no refusal";
    } catch (const depthos::Stop& stop) {
      EXPECT_EQ(stop.problem, depthos::Problem::damaged);
    }
  }
}

// Every decoder on packet streams of every kind, against the packets read
// one by one: mostly the short packets of a noisy map (bare bytes, counts of
// 1 and 2, values that would read as counts), with counts of 0, longer runs
// and runs that reach past the end of a line among them, in streams that
// cross the 4096-byte blocks and, given a few bytes at a time, end blocks
// anywhere in a packet.
TEST(Decoder, EveryDecoderReadsEveryPacketStream) {
  Numbers numbers{99};
  auto next = [&numbers](uint32_t range) { return numbers.below(range); };
  for (int w : {1, 7, 16, 17, 33, 640, 4096}) {
    // In a hundred packets, how many are longer runs, and how long they may be.
    for (auto [longer, longest] : {std::pair{0, 0}, {2, 63}, {20, 63}, {60, 12}}) {
      const int lines = std::max(3, 12000 / w);
      Bytes data;
      std::vector<Bytes> expected;
      for (int y = 0; y < lines; ++y) {
        Bytes line;
        while (static_cast<int>(line.size()) < w) {
          const uint8_t v = static_cast<uint8_t>(next(4) == 0 ? 192 + next(64) : next(256));
          const uint32_t kind = next(100);
          int count;
          if (kind < static_cast<uint32_t>(longer)) {
            count = static_cast<int>(next(static_cast<uint32_t>(longest) + 1));
          } else if (v < 192 && kind % 3 == 0) {
            line.push_back(v);
            data.push_back(v);
            continue;
          } else {
            count = 1 + static_cast<int>(kind % 2);
          }
          data.push_back(static_cast<uint8_t>(192 + count));
          data.push_back(v);
          line.insert(line.end(), static_cast<size_t>(count), v);
        }
        line.resize(static_cast<size_t>(w));  // a run reaching past the end is cut off
        expected.push_back(line);
      }
      for (const Level level : levels()) {
        for (const long piece : {4096L, 61L}) {
          EXPECT_EQ(decode(data, w, lines, level, piece), expected)
              << nameof(level) << " decoder, width " << w << ", longer runs " << longer << " up to " << longest
              << ", blocks of " << piece;
        }
      }
    }
  }
}

// Any bytes at all are image data: every decoder against a byte-by-byte
// reading of random bytes, where long rows of bytes of 192 and more (each a
// count or the value after one, by where the row starts) test which bytes
// are counts.
TEST(Decoder, EveryDecoderReadsRandomBytes) {
  Numbers numbers{4242};
  auto next = [&numbers](uint32_t range) { return numbers.below(range); };
  for (int highshare : {25, 60, 95}) {  // percent of bytes of 192 or more
    for (int w : {24, 41, 333, 4096}) {
      const int lines = std::max(2, 20000 / w);
      Bytes data;
      // Enough bytes for every line even if each packet gave no pixel.
      for (int i = 0; i < 2 * w * lines + 64; ++i) {
        data.push_back(static_cast<uint8_t>(static_cast<int>(next(100)) < highshare ? 192 + next(64) : next(192)));
      }
      std::vector<Bytes> expected;
      size_t at = 0;
      for (int y = 0; y < lines; ++y) {
        Bytes line;
        while (static_cast<int>(line.size()) < w) {
          const uint8_t b = data.at(at++);
          if (b < 192) {
            line.push_back(b);
          } else {
            const uint8_t v = data.at(at++);
            const int n = std::min(b - 192, w - static_cast<int>(line.size()));
            line.insert(line.end(), static_cast<size_t>(n), v);
          }
        }
        expected.push_back(line);
      }
      for (const Level level : levels()) {
        EXPECT_EQ(decode(data, w, lines, level), expected)
            << nameof(level) << " decoder, width " << w << ", " << highshare << " % high bytes";
      }
    }
  }
}

TEST(Codec, DecodingWhatWasEncodedGivesTheLineBack) {
  uint32_t s = 7;
  for (int w : {1, 2, 63, 64, 65, 127, 500, 4096}) {
    for (int kind = 0; kind < 3; ++kind) {
      Bytes line(static_cast<size_t>(w));
      for (auto& p : line) {
        s = s * 1664525u + 1013904223u;
        p = kind == 0 ? static_cast<uint8_t>(s >> 24) : static_cast<uint8_t>((s >> 30) + 190 * (kind - 1));
      }
      const Bytes enc = encode({line});
      EXPECT_EQ(decode(enc, w, 1), std::vector<Bytes>{line}) << "width " << w << " kind " << kind;
    }
  }
}

}  // namespace
