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
uint8_t outline[kMaxLine + 1];

uint8_t getbyte() {
  if (inbuffcount == inbufflen) {
    const long n = os::readsome(inhandle, readbuf, kBlockSize);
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

void decodeline(uint8_t* into, int filewidth) {
  int lnc = 0;
  while (lnc < filewidth) {
    // Packets that lie wholly inside the block (two bytes at most) are read
    // straight from it; one that crosses the block's end goes byte by byte.
    int at = inbuffcount;
    while (lnc < filewidth && at + 1 < inbufflen) {
      const uint8_t byte = readbuf[at++];
      if (byte < kCountFlag) {
        into[lnc++] = byte;
        continue;
      }
      const int kept = std::min(byte - kCountFlag, filewidth - lnc);  // the rest lies past the line
      std::memset(into + lnc, readbuf[at++], static_cast<size_t>(kept));
      lnc += kept;
    }
    inbuffcount = at;
    if (lnc >= filewidth) break;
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

// Whether any byte of v is zero.
bool haszerobyte(uint64_t v) {
  return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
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

int packline(uint8_t* line, int n, uint8_t* packed) {
  // A sentinel unlike the last pixel ends the last run without a bounds test.
  line[n] = static_cast<uint8_t>(~line[n - 1]);
  uint8_t* out = packed;
  for (int x = 0; x < n;) {
    // Random dots seldom repeat: eight pixels with no two neighbours equal
    // (the eighth compared with the ninth) are eight single pixels.
    if (x + 8 <= n) {
      uint64_t these, next;
      std::memcpy(&these, line + x, sizeof these);
      std::memcpy(&next, line + x + 1, sizeof next);
      if (!haszerobyte(these ^ next)) {
        for (int k = 0; k < 8; ++k) out = single(out, line[x + k]);
        x += 8;
        continue;
      }
    }
    const uint8_t value = line[x];
    if (line[x + 1] != value) {
      out = single(out, value);
      ++x;
      continue;
    }
    int run = 2;
    while (line[x + run] == value) ++run;
    x += run;
    for (; run > kMaxRun; run -= kMaxRun) {
      *out++ = kCountFlag + kMaxRun;
      *out++ = value;
    }
    if (run > 1 || value >= kCountFlag) *out++ = static_cast<uint8_t>(kCountFlag + run);
    *out++ = value;
  }
  return static_cast<int>(out - packed);
}

void writeline() { putbytes(encoded, packline(outline, linewidth, encoded)); }

void flushout() {
  std::string why;
  if (outbuffcount > 0 && !os::writeall(outhandle, writebuf, outbuffcount, why)) throw writefailure(why);
  outbuffcount = 0;
}

}  // namespace depthos
