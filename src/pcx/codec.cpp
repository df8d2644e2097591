// codec.cpp - buffered PCX scan-line streams.
//
// PCX image data is a stream of packets: a byte 192..255 is a count (its low
// six bits, 0..63) of repeats of the byte that follows; any byte 0..191 is one
// pixel. Lines are read through a 4096-byte input block and decoded into
// readline; lines of colour indices are encoded from outline into a 4096-byte
// output block that goes to the destination whenever it is full, so every
// write but the final flush is exactly one block.
//
// The encoder writes each line by itself: a run of n equal pixels becomes
// packets of 63 from the left, then the remainder as a count byte 192 + n and
// the value, except that a single pixel below 192 is written bare. A count of
// 0 is never written. The decoder accepts any packet stream, dropping the
// pixels of a run that reach past the end of the line.
#include <algorithm>
#include <bit>
#include <cstring>

#include "depthos.h"

namespace depthos {

namespace {
constexpr uint8_t kCountFlag = 192;  // both top bits set: a count byte
constexpr int kMaxRun = 63;          // longest run one packet holds
}  // namespace

uint8_t readbuf[kBlockSize];
int inbuffcount;
int inbufflen;
uint8_t writebuf[kBlockSize];
int outbuffcount;
uint8_t outline[kMaxLine + kPackSlack];

long readsource(uint8_t* buf) { return os::readsome(inhandle, buf, kBlockSize); }
long (*readblock)(uint8_t* buf) = readsource;

uint8_t getbyte() {
  if (inbuffcount == inbufflen) {
    const long n = readblock(readbuf);
    if (n < 0) throw Failure("\nCan't read original file : " + infile + "\n");
    if (n == 0) {
      throw Failure("\nThe original file is damaged, its image data ends too soon : " +
                    infile + "\n");
    }
    inbufflen = static_cast<int>(n);
    inbuffcount = 0;
  }
  return readbuf[inbuffcount++];
}

namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ull;  // 1 in each byte of a word
constexpr uint64_t kTopBits = 0x8080808080808080ull;    // bit 7 of each byte

uint64_t loadword(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The first byte of a word (in memory order) that is not 0; the word is not 0.
int firstnonzero(uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(marks) / 8;
  } else {
    return std::countl_zero(marks) / 8;
  }
}

// Bit 7 set in each byte of the word that is a count byte (both top bits set).
uint64_t countbytes(uint64_t word) { return word & (word << 1) & kTopBits; }

}  // namespace

void decodeline(uint8_t* into, int filewidth) {
  // Pixels are stored a word at a time, up to kDecodeSlack bytes past the
  // line; what lay there is put back at the end.
  uint8_t past[kDecodeSlack];
  std::memcpy(past, into + filewidth, kDecodeSlack);
  int lnc = 0;
  while (lnc < filewidth) {
    // While a word and a packet lie wholly inside the block, the bare pixels
    // before the next count byte go eight at a time, and a run of up to eight
    // as one word.
    int at = inbuffcount;
    while (lnc + kDecodeSlack <= filewidth && at + kDecodeSlack + 1 < inbufflen) {
      const uint64_t word = loadword(readbuf + at);
      std::memcpy(into + lnc, &word, sizeof word);
      const uint64_t counts = countbytes(word);
      if (counts == 0) {
        lnc += 8;
        at += 8;
        continue;
      }
      const int bare = firstnonzero(counts);
      lnc += bare;
      at += bare;
      const int kept = std::min(readbuf[at] - kCountFlag, filewidth - lnc);  // the rest lies past the line
      const uint8_t value = readbuf[at + 1];
      at += 2;
      if (kept <= 8) {
        const uint64_t run = kEveryByte * value;
        std::memcpy(into + lnc, &run, sizeof run);
      } else {
        std::memset(into + lnc, value, static_cast<size_t>(kept));
      }
      lnc += kept;
    }
    inbuffcount = at;
    if (lnc >= filewidth) break;
    // Near the end of the line or of the block: one packet, byte by byte.
    uint8_t byte = getbyte();
    if (byte < kCountFlag) {
      into[lnc++] = byte;
      continue;
    }
    const int count = byte - kCountFlag;
    byte = getbyte();
    const int kept = std::min(count, filewidth - lnc);
    std::memset(into + lnc, byte, static_cast<size_t>(kept));
    lnc += kept;
  }
  std::memcpy(into + filewidth, past, kDecodeSlack);
}

void getline(int filewidth) { decodeline(readline, filewidth); }

namespace {

void writeblock() {
  std::string why;
  if (!os::writeall(outhandle, writebuf, kBlockSize, why)) throw writefailure(why);
  outbuffcount = 0;
}

}  // namespace

// Appends bytes as that many putbyte calls would: a full block goes out
// only when a further byte arrives.
void putbytes(const uint8_t* bytes, int n) {
  while (n > 0) {
    if (outbuffcount == kBlockSize) writeblock();
    const int k = std::min(n, kBlockSize - outbuffcount);
    std::memcpy(writebuf + outbuffcount, bytes, static_cast<size_t>(k));
    outbuffcount += k;
    bytes += k;
    n -= k;
  }
}

namespace {

// The encoded line of writeline.
uint8_t encoded[kMaxPacked];

// Bit 7 set in the lowest zero byte of v (in memory order), and perhaps in
// bytes after it, where the borrow runs on; 0 if no byte is zero.
uint64_t zerobytes(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    return (v - kEveryByte) & ~v & kTopBits;
  } else {
    // The borrow runs towards the high bytes, which come first in memory:
    // test each byte on its own.
    return ((((v & ~kTopBits) + ~kTopBits) | v) & kTopBits) ^ kTopBits;
  }
}

// A single pixel: its count byte is written, then kept only for a value
// that would read as a count.
uint8_t* single(uint8_t* out, uint8_t value) {
  *out = kCountFlag + 1;
  out += value >= kCountFlag;
  *out++ = value;
  return out;
}

}  // namespace

void putbyte(uint8_t byte) {
  if (outbuffcount == kBlockSize) writeblock();
  writebuf[outbuffcount++] = byte;
}

namespace {

// Pixel x of a run that began at `start`: when the next pixel differs, the
// run ends here and its packets are written. Written without branches on
// the pixels, whose runs on a stereogram's slopes come at random: the
// packet's bytes are stored either way, and `out` moves past them only when
// they count.
uint8_t* runpixel(const uint8_t* line, int x, int& start, uint8_t* out) {
  const uint8_t value = line[x];
  const int last = line[x + 1] != value;  // 0 or 1, and used as a number
  int run = x + 1 - start;
  if (run > kMaxRun && last != 0) {
    for (; run > kMaxRun; run -= kMaxRun) {
      *out++ = kCountFlag + kMaxRun;
      *out++ = value;
    }
  }
  // A count byte for a run, or for a single value that would read as one.
  *out = static_cast<uint8_t>(kCountFlag + run);
  out += last & ((run > 1) | (value >= kCountFlag));
  *out = value;
  out += last;
  start = last != 0 ? x + 1 : start;
  return out;
}

}  // namespace

int packline(uint8_t* line, int n, uint8_t* packed) {
  // A sentinel unlike the last pixel ends the last run without a bounds test.
  line[n] = static_cast<uint8_t>(~line[n - 1]);
  uint8_t* out = packed;
  int start = 0;  // the first pixel of the run being read
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    // Random dots seldom repeat: eight pixels after a finished run, with no
    // two neighbours equal (the eighth compared with the ninth), are eight
    // single pixels.
    const uint64_t equal = zerobytes(loadword(line + x) ^ loadword(line + x + 1));
    if (equal == 0 && start == x) {
      for (int k = 0; k < 8; ++k) out = single(out, line[x + k]);
      start = x + 8;
      continue;
    }
    for (int k = 0; k < 8; ++k) out = runpixel(line, x + k, start, out);
  }
  for (; x < n; ++x) out = runpixel(line, x, start, out);
  return static_cast<int>(out - packed);
}

void writeline() { putbytes(encoded, packline(outline, linewidth, encoded)); }

void flushout() {
  std::string why;
  if (outbuffcount > 0 && !os::writeall(outhandle, writebuf, outbuffcount, why)) throw writefailure(why);
  outbuffcount = 0;
}

}  // namespace depthos
