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

// On x86 processors with SSSE3 the encoder takes sixteen pixels at a time
// (packlinevector) and the decoder sixteen bytes of packets (anypackets),
// or 32 of each where the processor has AVX2 (packlinewide, widepackets);
// elsewhere, and for the tests, the portable code runs.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DEPTHOS_VECTOR_CODEC 1
#include <immintrin.h>
#else
#define DEPTHOS_VECTOR_CODEC 0
#endif

namespace depthos {

namespace {
constexpr uint8_t kCountFlag = 192;  // both top bits set: a count byte
constexpr int kMaxRun = 63;          // longest run one packet holds
}  // namespace

bool portablecode = false;

bool narrowcode = false;

#if DEPTHOS_VECTOR_CODEC
bool byteshuffle() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has && !portablecode;
}
bool widevectors() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && byteshuffle() && !narrowcode;
}
#else
bool byteshuffle() { return false; }
bool widevectors() { return false; }
#endif

uint8_t readbuf[kBlockSize];
const uint8_t* inblock = readbuf;
int inbuffcount;
int inbufflen;
uint8_t writebuf[kBlockSize];
int outbuffcount;
uint8_t outline[kMaxLine + kPackSlack];

long readsource(const uint8_t*& block) {
  block = readbuf;
  return os::readsome(inhandle, readbuf, kBlockSize);
}
long (*readblock)(const uint8_t*& block) = readsource;

uint8_t getbyte() {
  if (inbuffcount == inbufflen) {
    const long n = readblock(inblock);
    if (n < 0) throw Failure("\nCan't read original file : " + infile + "\n");
    if (n == 0) {
      throw Failure("\nThe original file is damaged, its image data ends too soon : " +
                    infile + "\n");
    }
    inbufflen = static_cast<int>(n);
    inbuffcount = 0;
  }
  return inblock[inbuffcount++];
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

#if DEPTHOS_VECTOR_CODEC

namespace {

// keep[m]: the byte positions 0..7 whose bit is set in m, in order, then
// "none" (bit 7 set) for the rest: a byte shuffle with it moves the kept
// bytes of eight to the front. kept[m]: how many there are (a table, as a
// popcount instruction cannot be assumed either).
struct KeepTable {
  alignas(16) uint8_t keep[256][16];
  uint8_t kept[256];
  constexpr KeepTable() : keep{}, kept{} {
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int b = 0; b < 8; ++b) {
        if (m & (1 << b)) keep[m][k++] = static_cast<uint8_t>(b);
      }
      kept[m] = static_cast<uint8_t>(k);
      while (k < 16) keep[m][k++] = 0x80;
    }
  }
};
constexpr KeepTable kKeep;

// Stores the kept bytes of pair[0..7], as marked in `marks`, at out.
__attribute__((target("ssse3"))) uint8_t* keepbytes(__m128i pair, int marks, uint8_t* out) {
  const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(kKeep.keep[marks]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(pair, order));
  return out + kKeep.kept[marks];
}

// Takes first and second lane by lane, as first[0], second[0], first[1],
// second[1], ..., and stores at out those of the 32 bytes whose lanes are
// set in keepfirst and keepsecond, in that order; returns the end.
__attribute__((target("ssse3"))) uint8_t* keeppairs(__m128i first, __m128i second, __m128i keepfirst,
                                                    __m128i keepsecond, uint8_t* out) {
  const int marklow = _mm_movemask_epi8(_mm_unpacklo_epi8(keepfirst, keepsecond));
  const int markhigh = _mm_movemask_epi8(_mm_unpackhi_epi8(keepfirst, keepsecond));
  const __m128i low = _mm_unpacklo_epi8(first, second);
  const __m128i high = _mm_unpackhi_epi8(first, second);
  out = keepbytes(low, marklow & 0xFF, out);
  out = keepbytes(_mm_srli_si128(low, 8), marklow >> 8, out);
  out = keepbytes(high, markhigh & 0xFF, out);
  return keepbytes(_mm_srli_si128(high, 8), markhigh >> 8, out);
}

// The low sixteen bits of `bits` as sixteen lanes: 0xFF in lane k where
// bit k is set, 0 elsewhere.
__attribute__((target("ssse3"))) __m128i lanesof(unsigned bits) {
  const __m128i spread = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(bits)),
                                          _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
  const __m128i bit = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  return _mm_cmpeq_epi8(_mm_and_si128(spread, bit), bit);
}

// anypackets reads sixteen bytes at a time, and up to 31 bytes on.
constexpr int kPacketBytes = 16;
constexpr int kPacketReach = 2 * kPacketBytes;

// shortpackets takes the packets of sixteen bytes that make at most this
// many pixels, four shuffles' worth.
constexpr int kShortPixels = 4 * kPacketBytes;

// For each of sixteen pixel places j in `place`, how many of the sixteen
// lanes of `ends` (each packet's end, counted in pixels, in rising order)
// lie at or before it: that is the lane of the byte the pixel comes from.
// A binary search in every lane at once, each probe a byte shuffle.
__attribute__((target("ssse3"))) __m128i sourcelanes(__m128i ends, __m128i place) {
  __m128i lane = _mm_setzero_si128();
  for (int step = 8; step >= 1; step /= 2) {
    const __m128i probe = _mm_shuffle_epi8(ends, _mm_add_epi8(lane, _mm_set1_epi8(static_cast<char>(step - 1))));
    const __m128i before = _mm_cmpeq_epi8(_mm_min_epu8(probe, place), probe);  // probe <= place
    lane = _mm_add_epi8(lane, _mm_and_si128(before, _mm_set1_epi8(static_cast<char>(step))));
  }
  return lane;
}

// Stores the `pixels` pixels (at most kShortPixels) of the packets of
// `bytes`, sixteen at a time, at `into`. `lengths` holds the pixels each
// byte gives: a bare byte one, a count none, the value after a count the
// count; so pixel j comes from the byte whose running total of pixels
// first passes j.
__attribute__((target("ssse3"))) void shortpackets(__m128i bytes, __m128i lengths, int pixels, uint8_t* into) {
  __m128i ends = lengths;  // running totals, lane by lane
  ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 1));
  ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 2));
  ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 4));
  ends = _mm_add_epi8(ends, _mm_slli_si128(ends, 8));
  __m128i places = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int at = 0; at < pixels; at += kPacketBytes) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(into + at), _mm_shuffle_epi8(bytes, sourcelanes(ends, places)));
    places = _mm_add_epi8(places, _mm_set1_epi8(kPacketBytes));
  }
}

// The count bytes among `bytes` bytes (at most 32) that begin a packet,
// as bits, given the bits `high` of those of 192 or more; `used` is set to
// the bytes to take, all but a last one that is a count, as its value lies
// beyond. A byte of 192 or more is a count unless the byte before it was
// one: in a row of such bytes, the counts are those an even number of
// places from the row's start. Adding a row's lowest bit to the row, for
// rows that start at odd places, carries through it and flips the parity
// of what follows, which finds them all at once without a loop.
uint32_t countbytesof(uint64_t high, int bytes, int& used) {
  constexpr uint64_t kEven = 0x5555555555555555ull;
  const uint64_t follows = high << 1;
  const uint64_t oddstarts = high & ~kEven & ~follows;
  const uint64_t values = (kEven ^ ((oddstarts + high) << 1)) & follows;  // bytes after a count
  auto counts = static_cast<uint32_t>(high & ~values);
  used = bytes;
  if ((counts >> (bytes - 1)) != 0) {  // the last byte is a count whose value comes next
    used = bytes - 1;
    counts &= (1u << used) - 1;
  }
  return counts;
}

// The packets in the sixteen bytes of image data at `from`, which begin a
// packet; a count in the last byte is left for next time. Returns the bytes
// used and sets `made` to the pixels they give, stored at `into`; or
// returns 0 if those pixels and sixteen more do not fit in room +
// kDecodeSlack (`room` pixels being left in the line). Bytes that make
// few pixels, as in nearly all of a noisy or smooth map's data, go by
// shuffles (shortpackets); otherwise each packet takes a few steps that
// need not wait on each other: the bare bytes before it are already in
// place (the sixteen bytes from where the last packet ended are stored
// whole, and the next run overwrites what is too many), and its run is
// stored sixteen at a time.
__attribute__((target("ssse3"))) int anypackets(const uint8_t* from, uint8_t* into, int room, int& made) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i countflag = _mm_set1_epi8(static_cast<char>(kCountFlag));
  const __m128i highlanes = _mm_cmpeq_epi8(_mm_max_epu8(bytes, countflag), bytes);
  int used;
  const uint32_t counts = countbytesof(static_cast<uint32_t>(_mm_movemask_epi8(highlanes)), kPacketBytes, used);
  // The pixels of each byte: one for a bare byte (neither a count, a
  // byte of 192 or more not after one, nor a value, the byte after a
  // count), the count for a value, none for a count; and their sum.
  const __m128i countlanes = lanesof(counts);
  const __m128i runs = _mm_and_si128(_mm_sub_epi8(bytes, countflag), countlanes);
  const __m128i bare = _mm_andnot_si128(_mm_or_si128(highlanes, _mm_slli_si128(countlanes, 1)), _mm_set1_epi8(1));
  const __m128i lengths = _mm_or_si128(_mm_slli_si128(runs, 1), bare);
  const __m128i sums = _mm_sad_epu8(lengths, _mm_setzero_si128());
  const int pixels = _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  if (pixels + kPacketBytes > room + kDecodeSlack) return 0;
  if (pixels <= kShortPixels) {
    shortpackets(bytes, lengths, pixels, into);
    made = pixels;
    return used;
  }
  // Otherwise packet by packet.
  uint8_t* out = into;
  int end = 0;  // where the last packet ended
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
  for (unsigned c = counts; c != 0; c &= c - 1) {
    const int at = std::countr_zero(c);
    out += at - end;
    const int n = from[at] - kCountFlag;
    const __m128i run = _mm_set1_epi8(static_cast<char>(from[at + 1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), run);
    for (int k = kPacketBytes; k < n; k += kPacketBytes) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), run);
    out += n;
    end = at + 2;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + end)));
  }
  out += used - end;
  made = static_cast<int>(out - into);
  return used;
}

// widepackets reads 32 bytes at a time.
constexpr int kWideBytes = 2 * kPacketBytes;

// The low 32 bits of `bits` as 32 lanes, as lanesof.
__attribute__((target("avx2"))) __m256i lanesofwide(uint32_t bits) {
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(bits)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

// The 32 lanes of v moved up by one, across the halves, lane 0 zero.
__attribute__((target("avx2"))) __m256i nextlane(__m256i v) {
  return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 15);
}

// sourcelanes in both halves at once.
__attribute__((target("avx2"))) __m256i sourcelaneswide(__m256i ends, __m256i place) {
  __m256i lane = _mm256_setzero_si256();
  for (int step = 8; step >= 1; step /= 2) {
    const __m256i probe = _mm256_shuffle_epi8(ends, _mm256_add_epi8(lane, _mm256_set1_epi8(static_cast<char>(step - 1))));
    const __m256i before = _mm256_cmpeq_epi8(_mm256_min_epu8(probe, place), probe);  // probe <= place
    lane = _mm256_add_epi8(lane, _mm256_and_si256(before, _mm256_set1_epi8(static_cast<char>(step))));
  }
  return lane;
}

// anypackets for 32 bytes at once, on processors with 32-byte vectors: the
// counts are found for all of them, and each half's pixels as in
// shortpackets (the shuffles work within halves), the second half's stored
// after the first's. Returns 0 if either half makes more than kShortPixels
// pixels or the pixels do not fit; then anypackets takes the next sixteen
// bytes.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline int widepackets(const uint8_t* from, uint8_t* into,
                                                                                 int room, int& made) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  const __m256i countflag = _mm256_set1_epi8(static_cast<char>(kCountFlag));
  const __m256i highlanes = _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, countflag), bytes);
  int used;
  const uint32_t counts = countbytesof(static_cast<uint32_t>(_mm256_movemask_epi8(highlanes)), kWideBytes, used);
  const __m256i countlanes = lanesofwide(counts);
  const __m256i runs = _mm256_and_si256(_mm256_sub_epi8(bytes, countflag), countlanes);
  const __m256i bare =
      _mm256_andnot_si256(_mm256_or_si256(highlanes, nextlane(countlanes)), _mm256_set1_epi8(1));
  const __m256i lengths = _mm256_or_si256(nextlane(runs), bare);
  const __m256i sums = _mm256_sad_epu8(lengths, _mm256_setzero_si256());
  const int first = _mm256_extract_epi16(sums, 0) + _mm256_extract_epi16(sums, 4);
  const int second = _mm256_extract_epi16(sums, 8) + _mm256_extract_epi16(sums, 12);
  const int rounds = (std::max(first, second) + kPacketBytes - 1) / kPacketBytes;
  if (first > kShortPixels || second > kShortPixels || first + kPacketBytes * rounds > room + kDecodeSlack ||
      first + second > room) {
    return 0;
  }
  __m256i ends = lengths;  // running totals within each half
  ends = _mm256_add_epi8(ends, _mm256_slli_si256(ends, 1));
  ends = _mm256_add_epi8(ends, _mm256_slli_si256(ends, 2));
  ends = _mm256_add_epi8(ends, _mm256_slli_si256(ends, 4));
  ends = _mm256_add_epi8(ends, _mm256_slli_si256(ends, 8));
  __m256i places = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256i pixels[kShortPixels / kPacketBytes];
  for (int k = 0; k < rounds; ++k) {
    pixels[k] = _mm256_shuffle_epi8(bytes, sourcelaneswide(ends, places));
    places = _mm256_add_epi8(places, _mm256_set1_epi8(kPacketBytes));
  }
  // The first half's pixels, then the second's over what the first's last
  // shuffle left past its end.
  for (int k = 0; k < rounds; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(into + kPacketBytes * k), _mm256_castsi256_si128(pixels[k]));
  }
  for (int k = 0; k < rounds; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(into + first + kPacketBytes * k), _mm256_extracti128_si256(pixels[k], 1));
  }
  made = first + second;
  return used;
}

// widepackets over and over, from `at` in the block of `length` bytes and
// `lnc` in the line, while its 32 bytes lie in the block and it can take
// them; the loop is its own, so that `at` and `lnc` stay in registers and
// no call is made for each 32 bytes.
__attribute__((target("avx2"))) void widepacketrun(const uint8_t* block, int length, uint8_t* into, int filewidth,
                                                   int& at, int& lnc) {
  int a = at, l = lnc;
  while (a + kWideBytes <= length) {
    int made;
    const int used = widepackets(block + a, into + l, filewidth - l, made);
    if (used == 0) break;
    a += used;
    l += made;
  }
  at = a;
  lnc = l;
}

}  // namespace

#endif

namespace {

// Decodes packets a word at a time while a word and a packet lie wholly
// inside the block and the line: the bare pixels before the next count byte
// go eight at a time, and a run of up to eight as one word. (Inlined by
// force, so that `at` and `lnc` stay in registers.)
[[gnu::always_inline]] inline void wordpackets(uint8_t* into, int filewidth, int& at, int& lnc) {
  while (lnc + kDecodeSlack <= filewidth && at + kDecodeSlack + 1 < inbufflen) {
    const uint64_t word = loadword(inblock + at);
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
    const int kept = std::min(inblock[at] - kCountFlag, filewidth - lnc);  // the rest lies past the line
    const uint8_t value = inblock[at + 1];
    at += 2;
    if (kept <= 8) {
      const uint64_t run = kEveryByte * value;
      std::memcpy(into + lnc, &run, sizeof run);
    } else {
      std::memset(into + lnc, value, static_cast<size_t>(kept));
    }
    lnc += kept;
  }
}

#if DEPTHOS_VECTOR_CODEC

// The same, 32 or sixteen bytes at a time while they and their pixels lie
// well inside the block and the line, and the rest a word at a time.
void vectorpackets(uint8_t* into, int filewidth, int& at, int& lnc) {
  const bool wide = widevectors();
  for (;;) {
    if (wide) widepacketrun(inblock, inbufflen, into, filewidth, at, lnc);
    if (at + kPacketReach > inbufflen) break;
    int made;
    const int used = anypackets(inblock + at, into + lnc, filewidth - lnc, made);
    if (used == 0) break;
    at += used;
    lnc += made;
  }
  wordpackets(into, filewidth, at, lnc);
}

#endif

// A line from the packets, wordpackets or vectorpackets doing the bulk.
template <bool kVector>
void decode(uint8_t* into, int filewidth) {
  // Pixels are stored a word at a time, up to kDecodeSlack bytes past the
  // line; what lay there is put back at the end.
  uint8_t past[kDecodeSlack];
  std::memcpy(past, into + filewidth, kDecodeSlack);
  int lnc = 0;
  while (lnc < filewidth) {
    int at = inbuffcount;
#if DEPTHOS_VECTOR_CODEC
    if constexpr (kVector) {
      vectorpackets(into, filewidth, at, lnc);
    } else {
      wordpackets(into, filewidth, at, lnc);
    }
#else
    wordpackets(into, filewidth, at, lnc);
#endif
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

}  // namespace

void decodeline(uint8_t* into, int filewidth) {
#if DEPTHOS_VECTOR_CODEC
  if (byteshuffle()) {
    decode<true>(into, filewidth);
    return;
  }
#endif
  decode<false>(into, filewidth);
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

namespace {

// The encoder a word at a time, on any processor.
int packlineportable(uint8_t* line, int n, uint8_t* packed) {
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

}  // namespace

#if DEPTHOS_VECTOR_CODEC

namespace {

// A run longer than this may be going on when a block of sixteen starts,
// and the vector path, whose runs must fit one packet (at most 63 pixels)
// and a signed byte, leaves such blocks to runpixel.
constexpr int kVectorCarry = kMaxRun - 16;
// Run starts are kept in bytes as 64 + (start - x): from 64 - kVectorCarry
// for a run begun before the block to 64 + 16, all unsigned and ordered.
constexpr int kStartBias = 64;

}  // namespace

// Sixteen pixels at a time. Each pixel whose right neighbour differs ends a
// run and gives two candidate bytes, the count 192 + run and the value; the
// value is always kept, the count only for a run of more than one or a
// value that would read as a count. Each run's start is the end of the run
// before it, plus one: a running maximum over the lanes. The candidates,
// interleaved, are moved together eight at a time by a byte shuffle from a
// table, and each group of eight writes at most eight bytes where the two
// bytes of its four pixels may go, so nothing lands past 2n. Takes the
// line on from pixel x, a run having begun at `start`, writing at
// `packed`; returns the bytes written there.
__attribute__((target("ssse3"))) int packlinevector(uint8_t* line, int x, int n, int start, uint8_t* packed) {
  line[n] = static_cast<uint8_t>(~line[n - 1]);
  uint8_t* out = packed;
  const __m128i lane = _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const __m128i biasedlane = _mm_add_epi8(lane, _mm_set1_epi8(kStartBias));
  const __m128i countflag = _mm_set1_epi8(static_cast<char>(kCountFlag));
  const __m128i one = _mm_set1_epi8(1);
  for (; x + 16 <= n; x += 16) {
    if (x - start > kVectorCarry) {
      for (int k = 0; k < 16; ++k) out = runpixel(line, x + k, start, out);
      continue;
    }
    const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x + 1));
    const __m128i goeson = _mm_cmpeq_epi8(value, next);
    // Lane k ends a run: 64 + k + 1, where the next run starts; else 0.
    __m128i ends = _mm_andnot_si128(goeson, biasedlane);
    ends = _mm_max_epu8(ends, _mm_slli_si128(ends, 1));
    ends = _mm_max_epu8(ends, _mm_slli_si128(ends, 2));
    ends = _mm_max_epu8(ends, _mm_slli_si128(ends, 4));
    ends = _mm_max_epu8(ends, _mm_slli_si128(ends, 8));
    const __m128i starts = _mm_max_epu8(_mm_slli_si128(ends, 1), _mm_set1_epi8(static_cast<char>(kStartBias + start - x)));
    const __m128i run = _mm_sub_epi8(biasedlane, starts);  // 1 .. 63
    const __m128i count = _mm_add_epi8(run, countflag);
    const __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(value, countflag), value);
    const __m128i keepcount = _mm_andnot_si128(goeson, _mm_or_si128(_mm_cmpgt_epi8(run, one), high));
    const __m128i keepvalue = _mm_andnot_si128(goeson, _mm_set1_epi8(-1));
    out = keeppairs(count, value, keepcount, keepvalue, out);
    // The last run to end in the block sets where the next one starts.
    const int last = _mm_extract_epi16(ends, 7) >> 8;
    start = last != 0 ? x + last - kStartBias : start;
  }
  for (; x < n; ++x) out = runpixel(line, x, start, out);
  return static_cast<int>(out - packed);
}

// A run longer than this may be going on when a block of 32 starts (see
// kVectorCarry).
constexpr int kWideCarry = kMaxRun - 32;

// The same 32 pixels at a time, on processors with 32-byte vectors: the
// running maximum is taken within each half, then carried from the low
// half into the high, and each half's candidates are kept as above; the
// last pixels of the line go to the sixteen-pixel code.
__attribute__((target("avx2"))) int packlinewide(uint8_t* line, int n, uint8_t* packed) {
  line[n] = static_cast<uint8_t>(~line[n - 1]);
  uint8_t* out = packed;
  int start = 0;
  int x = 0;
  const __m256i biasedlane =
      _mm256_add_epi8(_mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 32),
                      _mm256_set1_epi8(kStartBias));
  const __m256i countflag = _mm256_set1_epi8(static_cast<char>(kCountFlag));
  const __m256i one = _mm256_set1_epi8(1);
  for (; x + 32 <= n; x += 32) {
    if (x - start > kWideCarry) {
      for (int k = 0; k < 32; ++k) out = runpixel(line, x + k, start, out);
      continue;
    }
    const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + x));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + x + 1));
    const __m256i goeson = _mm256_cmpeq_epi8(value, next);
    __m256i ends = _mm256_andnot_si256(goeson, biasedlane);
    ends = _mm256_max_epu8(ends, _mm256_slli_si256(ends, 1));
    ends = _mm256_max_epu8(ends, _mm256_slli_si256(ends, 2));
    ends = _mm256_max_epu8(ends, _mm256_slli_si256(ends, 4));
    ends = _mm256_max_epu8(ends, _mm256_slli_si256(ends, 8));
    // The low half's last, lane 15, into every lane of the high half.
    const __m256i low = _mm256_permute2x128_si256(ends, ends, 0x08);
    ends = _mm256_max_epu8(ends, _mm256_shuffle_epi8(low, _mm256_set1_epi8(15)));
    // Each lane's run starts where the run before it ended: the lane
    // before's end, across the halves.
    const __m256i before = _mm256_alignr_epi8(ends, _mm256_permute2x128_si256(ends, ends, 0x08), 15);
    const __m256i starts = _mm256_max_epu8(before, _mm256_set1_epi8(static_cast<char>(kStartBias + start - x)));
    const __m256i run = _mm256_sub_epi8(biasedlane, starts);  // 1 .. 63
    const __m256i count = _mm256_add_epi8(run, countflag);
    const __m256i high = _mm256_cmpeq_epi8(_mm256_max_epu8(value, countflag), value);
    const __m256i keepcount = _mm256_andnot_si256(goeson, _mm256_or_si256(_mm256_cmpgt_epi8(run, one), high));
    const __m256i keepvalue = _mm256_andnot_si256(goeson, _mm256_set1_epi8(-1));
    out = keeppairs(_mm256_castsi256_si128(count), _mm256_castsi256_si128(value), _mm256_castsi256_si128(keepcount),
                    _mm256_castsi256_si128(keepvalue), out);
    out = keeppairs(_mm256_extracti128_si256(count, 1), _mm256_extracti128_si256(value, 1),
                    _mm256_extracti128_si256(keepcount, 1), _mm256_extracti128_si256(keepvalue, 1), out);
    const int last = _mm256_extract_epi8(ends, 31);
    start = last != 0 ? x + last - kStartBias : start;
  }
  return static_cast<int>(out - packed) + packlinevector(line, x, n, start, out);
}

int packline(uint8_t* line, int n, uint8_t* packed) {
  if (widevectors()) return packlinewide(line, n, packed);
  return byteshuffle() ? packlinevector(line, 0, n, 0, packed) : packlineportable(line, n, packed);
}

#else

int packline(uint8_t* line, int n, uint8_t* packed) { return packlineportable(line, n, packed); }

#endif

void writeline() { putbytes(encoded, packline(outline, linewidth, encoded)); }

void flushout() {
  std::string why;
  if (outbuffcount > 0 && !os::writeall(outhandle, writebuf, outbuffcount, why)) throw writefailure(why);
  outbuffcount = 0;
}

}  // namespace depthos
