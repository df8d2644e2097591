// run_test.cpp - whole runs of the built executable: the command line, the
// dialogue, the refusals, and destinations compared byte for byte with the
// reference model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "support.h"

using namespace testing_support;

namespace {

// Initialised before the texts below because strings at namespace scope in one file are built from
// top to bottom, and kHelp and kUsage are put together from this one.
const std::string kNotice = "(C) 2026 DEPTHOS";
const std::string kHelp = "\nDEPTHOS v1.1 " + kNotice +
                          "\nUsage : DEPTHOS <Source> <Destination>\n"
                          "Use only 256 col PCX files\n\n"
                          "Creates 3D Autostereogram images\n"
                          "DEPTHOS v1.1, 2026\n";
// Kept apart from kHelp on purpose: the blank line sits elsewhere and the closing lines are
// absent, and the tests compare whole outputs, so one text can't stand in for the other.
const std::string kUsage = "\nDEPTHOS v1.1 " + kNotice +
                           "\n\nUsage : DEPTHOS <Source> <Destination>"
                           "\nUse only 256 col PCX files\n";
const std::string kGreeting = "\nHiya Baby!!!!\nx\n";
const std::string kNotPcx256 = "\nThe original file must be in the 256 color PCX format!\n\n";

// Builds the screen expected before the first line is converted. The two names are those the
// program really uses, with any added .pcx, not those typed. The text ends in four spaces after
// the colon: the first three backspaces from progress() step over three of them, so one space
// stays before the percentage.
std::string infoscreen(const std::string& in, const std::string& out, int w, int h) {
  return "\nDEPTHOS v1.1\n" + kNotice +
         "\nCreates Autostereogram images from 256 col PCX files.\n\n"
         "Source image filename      : " + in +
         "\nDestination image filename : " + out +
         "\nImage size is              : " + std::to_string(w) + "x" + std::to_string(h) +
         "\nProcessing image           :    ";
}

// Expected percentages, one per picture line and a final 100%. Each starts with three backspaces
// to overwrite the three characters before it.
std::string progress(int height) {
  std::string p;
  for (int y = 0; y < height; ++y) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\b\b\b%02i%%", static_cast<int>(y * 100.0 / height));
    p += buf;
  }
  return p + "\b\b\b100%";
}

// What follows progress() in a successful run. Tests join infoscreen(), progress() and this into
// the complete expected output, so a stray character anywhere fails them.
const std::string kClosing = "\nWriting Palette            : Done\n\nFinished.\n";

// One command line and the whole output it must give.
struct FormCase {
  std::vector<std::string> args;
  std::string out;
};

// With a single argument the first character decides: ? brings the help and a capital J the
// greeting, whatever follows it, while a small j is an ordinary lone argument and gets the usage
// text. With two arguments ? loses its meaning and is taken as a source name, which is why the
// last case expects a failed open of ?.pcx.
TEST(CommandLine, HelpGreetingAndUsageForms) {
  const FormCase cases[] = {
      {{"?"}, kHelp},         {{"?abc"}, kHelp},       {{"J"}, kGreeting},
      {{"Jupiter"}, kGreeting}, {{"j"}, kUsage},       {{}, kUsage},
      {{"a"}, kUsage},        {{"a", "b", "c"}, kUsage},
      {{"?", "OUT"}, "\nCan't open original file : ?.pcx"},
  };
  Scratch dir;
  for (const auto& c : cases) {
    const Outcome r = rundepthos(c.args, dir.dir);
    // Even the help and the greeting end with status 1; in these tests 0 is seen only after a
    // finished conversion.
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
  }
  // None of these forms may leave a file behind, so one folder can serve all the cases.
  EXPECT_TRUE(dir.list().empty());
}

// The name is tried as typed and then with .pcx added. DEPTH does not exist, DEPTH.pcx does, and
// the screen must show the name that was opened.
TEST(CommandLine, SourceNameFallsBackToPcxExtension) {
  Scratch dir;
  writefile(dir.path("DEPTH.pcx"), flat(24, 1));
  Outcome r = rundepthos({"DEPTH", "OUT"}, dir.dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, infoscreen("DEPTH.pcx", "OUT.pcx", 24, 1) + progress(1) + kClosing);

  // Where case matters, neither DEPTH.PCX nor DEPTH.PCX.pcx exists, and the message names the last
  // one tried. Where case is ignored, the first try already finds the file.
  r = rundepthos({"DEPTH.PCX", "OUT2"}, dir.dir);
#ifdef _WIN32
  EXPECT_EQ(r.status, 0) << "file names there ignore case";
#else
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\nCan't open original file : DEPTH.PCX.pcx");
#endif
}

// The rule looks at the fourth character from the end. OUT.GIF has its dot there and is kept;
// OUT.PC has it one place later and becomes OUT.PC.pcx; .abc is the shortest name that passes. The
// extension itself isn't compared with pcx.
TEST(CommandLine, DestinationGetsPcxUnlessItEndsInDotAndThree) {
  const std::pair<std::string, std::string> cases[] = {
      {"OUT", "OUT.pcx"},       {"A", "A.pcx"},         {"OUT.PCX", "OUT.PCX"},
      {"OUT.GIF", "OUT.GIF"},   {"OUT.PC", "OUT.PC.pcx"}, {".abc", ".abc"},
  };
  for (const auto& [given, used] : cases) {
    Scratch dir;  // a folder each: names may ignore case
    writefile(dir.path("d.pcx"), flat(24, 1));
    const Outcome r = rundepthos({"d.pcx", given}, dir.dir);
    EXPECT_EQ(r.status, 0) << given;
    // The line end after the name is part of the search, or OUT.GIF would also be found inside
    // OUT.GIF.pcx.
    EXPECT_NE(r.out.find("Destination image filename : " + used + "\n"), std::string::npos) << given;
    EXPECT_TRUE(fileexists(dir.path(used))) << given;
  }
}

// A folder is no destination: an existing one, or a name that ends in a
// path separator (whether or not such a folder exists), is refused as a
// folder before the question, and nothing is made in it or for it.
TEST(CommandLine, AFolderIsRefusedAsTheDestination) {
  // The answer y is supplied although no question may come: were the question asked, it would show
  // up in the output and fail the comparison. The expected message repeats the name as given, so
  // out/ must not have .pcx added before it is refused.
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(24, 1));
  std::filesystem::create_directory(dir.path("out"));
  std::filesystem::create_directory(dir.path("out.pcx"));
  for (const std::string& given : {std::string("out/"), std::string("out.pcx"), std::string("nosuch/")}) {
    const Outcome r = rundepthos({"d.pcx", given}, dir.dir, "y");
    EXPECT_EQ(r.status, 1) << given;
#ifdef _WIN32
    // (The system's words, which differ under wine.)
    EXPECT_EQ(r.out.rfind("\nCan't create destination file : " + given + " (", 0), 0u) << r.out;
    // Only the frame of the message is checked here: its start up to the opening bracket, and its
    // closing bracket and line end.
    EXPECT_TRUE(endswith(r.out, ")\n")) << r.out;
#else
    EXPECT_EQ(r.out, "\nCan't create destination file : " + given + " (Is a directory)\n") << given;
#endif
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path("out")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path("out.pcx")));
  // The list also proves that nosuch was not created on the way to the refusal.
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"d.pcx", "out", "out.pcx"}));
}

#ifdef _WIN32
// Reads r.raw for the line ends, since the comparisons with r.out elsewhere expect a bare \n on
// this platform too. The destination must escape that translation: the header's first byte is 10,
// the same value as \n, so a file written in text mode would differ from the model at its very
// start.
TEST(Console, LinesEndInCrLfThereAndTheDestinationIsBinary) {
  Scratch dir;
  const Bytes source = flat(24, 1);
  writefile(dir.path("d.pcx"), source);
  const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.raw.find("\r\nFinished.\r\n"), std::string::npos) << r.raw;
  bool ok = false;
  EXPECT_EQ(readfile(dir.path("o.pcx")), referencestereogram(source, ok));
}
#endif

// The names are spelled as UTF-8 bytes, so they don't depend on the encoding the compiler assumes
// for this source. They must come through the command line, the screen and the file system
// unchanged.
TEST(CommandLine, NamesInAnyScriptWork) {
  Scratch dir;
  const std::string in = "Tiefe-\xC3\x84\xC3\x96-\xE6\xB7\xB1\xE3\x81\x95";  // "Tiefe-ÄÖ-深さ"
  const std::string out = "\xE7\xAB\x8B\xE4\xBD\x93";                          // "立体"
  writefile(dir.path(in + ".pcx"), flat(24, 2));
  const Outcome r = rundepthos({in, out}, dir.dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, infoscreen(in + ".pcx", out + ".pcx", 24, 2) + progress(2) + kClosing);
  // 128 bytes of header, 32 for each of the two lines, then 769 for the palette marker and 256
  // colours of three bytes. A 24 pixel line takes 32 bytes because it holds eight repeats of three
  // pixels, one of which needs a count byte.
  EXPECT_EQ(readfile(dir.path(out + ".pcx")).size(), 128u + 2 * 32 + 769);
}

// With .pcx added the names have 124 and 154 characters, which must neither be cut on the screen
// nor in the folder.
TEST(CommandLine, LongNamesWork) {
  Scratch dir;
  const std::string in(120, 's'), out(150, 'o');
  writefile(dir.path(in + ".pcx"), flat(24, 2));
  const Outcome r = rundepthos({in, out}, dir.dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, infoscreen(in + ".pcx", out + ".pcx", 24, 2) + progress(2) + kClosing);
  EXPECT_EQ(readfile(dir.path(out + ".pcx")).size(), 128u + 2 * 32 + 769);
}

// Whatever is not y or Y counts as no, including a bare line end and no input at all. A refusal
// must stop right after the question and leave the old bytes untouched.
TEST(Overwrite, AsksAndOnlyYesReplaces) {
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(24, 1));
  const Bytes old{1, 2, 3};
  const std::string question = "\nDestination file : o.pcx\nAlready exists, overwrite Y/N?";
  for (const std::string answer : {"n", "N", "x", "", "\n"}) {
    // Written anew for each answer, so a round that wrongly replaced the file can't hide behind or
    // spoil the next one.
    writefile(dir.path("o.pcx"), old);
    const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir, answer);
    EXPECT_EQ(r.status, 1) << "answer '" << answer << "'";
    EXPECT_EQ(r.out, question) << "answer '" << answer << "'";
    EXPECT_EQ(readfile(dir.path("o.pcx")), old);
  }
  for (const std::string answer : {"y", "Y"}) {
    writefile(dir.path("o.pcx"), old);
    const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir, answer);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, question + infoscreen("d.pcx", "o.pcx", 24, 1) + progress(1) + kClosing);
    // 128 + 32 + 769 bytes; the three old ones are gone.
    EXPECT_EQ(readfile(dir.path("o.pcx")).size(), 929u);
  }
  // Nothing but source and destination may remain, so a helper file left in the folder by a
  // refused or a finished run would fail here.
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"d.pcx", "o.pcx"}));
}

// The old file is far longer than the 929 new bytes. If it were overwritten in place without being
// shortened, bytes of value 77 would remain after the palette, and a reader that looks for the
// palette from the end of the file would miss it.
TEST(Overwrite, ALongerFileEndsWithTheTrailer) {
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(24, 1));
  writefile(dir.path("o.pcx"), Bytes(100000, 77));
  ASSERT_EQ(rundepthos({"d.pcx", "o.pcx"}, dir.dir, "y").status, 0);
  writefile(dir.path("fresh.pcx"), {});
  std::remove(dir.path("fresh.pcx").c_str());
  // No answer is passed, because fresh.pcx was just removed and the program has nothing to ask.
  // This run gives the bytes the replaced file has to equal.
  ASSERT_EQ(rundepthos({"d.pcx", "fresh.pcx"}, dir.dir).status, 0);
  EXPECT_EQ(readfile(dir.path("o.pcx")), readfile(dir.path("fresh.pcx")));
}

// The cases vary both header fields: monochrome has the right plane count with the wrong depth,
// 24-bit the right depth with too many planes. A check of only one field would let some of them
// through.
TEST(TypeCheck, RefusesAllButOnePlaneOfEightBits) {
  struct Case {
    const char* name;
    int planes, bits;
  };
  const Case cases[] = {{"16 colours", 4, 1}, {"monochrome", 1, 1}, {"24-bit", 3, 8}, {"2 planes", 2, 8}};
  Scratch dir;
  for (const auto& c : cases) {
    Header h = window(24, 1);
    h.planes = c.planes;
    h.bits = c.bits;
    Bytes file = header(h);
    // Zeros beyond the header give the file a body, so the refusal can't be put down to a file
    // that is merely short.
    file.resize(1000, 0);
    writefile(dir.path("d.pcx"), file);
    const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, kNotPcx256) << c.name;
  }
  // The indices end at 64, so the plane count at 65 is missing, while byte 3 reads 8, the depth
  // that is wanted. The missing byte has to be treated as a wrong type, not read from beyond the
  // data.
  writefile(dir.path("d.pcx"), Bytes(65, 8));  // too short to have byte 65
  const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kNotPcx256);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"d.pcx"});
}

// Pins the output to literal numbers, independent of the reference model, so an error shared by
// the program and the model would still show.
TEST(WholeRun, TwentyFourPixelLineGivesThe929ByteFile) {
  Scratch dir;
  const Bytes source = flat(24, 1);
  writefile(dir.path("d.pcx"), source);
  ASSERT_EQ(rundepthos({"d.pcx", "o.pcx"}, dir.dir).status, 0);
  const Bytes out = readfile(dir.path("o.pcx"));
  ASSERT_EQ(out.size(), 929u);
  // The source's header is passed on unchanged.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 128), Bytes(source.begin(), source.begin() + 128));
  // Three pixels, 230, 130 and 90. 230 is at least 192 and would be read as a count, so it is
  // preceded by 193, a run of one. The others stand alone.
  const Bytes packets{193, 230, 130, 90};
  Bytes line;
  // At width 24 and depth 0 the separation is 3 pixels, hence 24 / 3 = 8 repeats.
  for (int i = 0; i < 8; ++i) line.insert(line.end(), packets.begin(), packets.end());
  EXPECT_EQ(Bytes(out.begin() + 128, out.begin() + 160), line);
  // 12 marks the palette. The colours go on with the same random sequence after the three draws
  // for the pixels, so a changed number or order of draws shows here.
  EXPECT_EQ(Bytes(out.begin() + 160, out.begin() + 168), (Bytes{12, 8, 32, 52, 236, 60, 144, 88}));
  // Palette bytes are six-bit values times 4. The check starts behind the marker at 160.
  for (size_t i = 161; i < out.size(); ++i) ASSERT_EQ(out[i] % 4, 0) << i;
}

TEST(WholeRun, ShowsProgressPerLine) {
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(24, 3));
  const Outcome r = rundepthos({"d.pcx", "o"}, dir.dir);
  EXPECT_EQ(r.status, 0);
  // Written out instead of calling progress(), which makes this a check on that helper as well.
  EXPECT_EQ(r.out, infoscreen("d.pcx", "o.pcx", 24, 3) +
                       "\b\b\b00%\b\b\b33%\b\b\b66%\b\b\b100%" + kClosing);
}

// Both corners belong to the picture: 329 - 10 + 1 = 320 and 6 - 5 + 1 = 2. A reader that ignored
// the lower corner would report 330x7.
TEST(WholeRun, SizeComesFromTheHeaderWindow) {
  Scratch dir;
  Header h;
  h.xmin = 10;
  h.xmax = 329;
  h.ymin = 5;
  h.ymax = 6;
  writefile(dir.path("d.pcx"), depthmap(h, std::vector<Bytes>(2, Bytes(320, 3))));
  const Outcome r = rundepthos({"d.pcx", "o"}, dir.dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Image size is              : 320x2\n"), std::string::npos);
}

// At width 320 the model's eye distance is 65 pixels, and for depth 0 the separation is 65 / 2 +
// 0.5 = 33. With nothing in the way, each pixel must equal the one 33 further on.
TEST(WholeRun, FlatMapRepeatsEverySeparation) {
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(320, 4));
  ASSERT_EQ(rundepthos({"d.pcx", "o"}, dir.dir).status, 0);
  const Picture out = decodepcx(readfile(dir.path("o.pcx")));
  ASSERT_TRUE(out.ok);
  // No run of the output may reach over the end of its line.
  EXPECT_FALSE(out.crossed);
  ASSERT_EQ(out.lines.size(), 4u);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x + 33 < 320; ++x) ASSERT_EQ(out.lines[y][x], out.lines[y][x + 33]) << y << " " << x;
  }
  EXPECT_EQ(out.palette.size(), 768u);
}

// The random sequence has to start from the same state in each process; a seed taken from the
// clock would fail here.
TEST(WholeRun, SameSourceSameDestination) {
  Scratch dir;
  writefile(dir.path("d.pcx"), depthmap(window(200, 50), spheremap(200, 50)));
  ASSERT_EQ(rundepthos({"d.pcx", "a"}, dir.dir).status, 0);
  ASSERT_EQ(rundepthos({"d.pcx", "b"}, dir.dir).status, 0);
  EXPECT_EQ(readfile(dir.path("a.pcx")), readfile(dir.path("b.pcx")));
}

// Byte-for-byte agreement with the literal model, over maps of many widths,
// shapes and depths, odd widths with and without padding, and a window that
// does not start at 0.
TEST(WholeRun, DestinationMatchesTheReferenceModel) {
  // A case describes the source, not the result, which comes from the model.
  struct Case {
    int w, h;
    int kind;  // 0 noise, 1 shallow noise, 2 sphere, 3 flat far, 4 flat near,
               // 5 and 6 zigzags rising and falling 3 and 4 levels a pixel
    int pad;   // bytes per line beyond the width
    int xmin;
  };
  // Width 12 is the narrowest here and gives one pixel per twelfth of the width. Pairs such as 228
  // and 229 or 1023 and 1024 lie on both sides of a rounding step or a power of two. Width 13
  // comes with and without a pad byte, as the two are stored differently.
  const Case cases[] = {
      {12, 6, 0, 0, 0},   {13, 5, 0, 1, 0},   {13, 5, 0, 0, 0},   {23, 7, 1, 1, 0},
      {24, 4, 0, 0, 0},   {35, 9, 2, 1, 3},   {100, 20, 2, 0, 0}, {100, 20, 0, 0, 0},
      {228, 10, 1, 0, 7}, {229, 11, 2, 1, 0}, {320, 12, 4, 0, 0}, {640, 30, 2, 0, 0},
      {640, 8, 0, 0, 0},  {1023, 6, 2, 1, 0}, {1024, 5, 1, 0, 0}, {4095, 3, 2, 1, 0},
      {4096, 4, 0, 0, 0}, {4096, 3, 3, 0, 0}, {777, 5, 2, 0, 0},  {2000, 9, 1, 0, 100},
      {24, 40000, 0, 0, 0},  // more lines than a signed 16-bit count holds
      // At 4096 pixels a slope of 3 levels a pixel hides nothing; one of 4 does.
      {4096, 4, 5, 0, 0}, {4096, 4, 6, 0, 0}, {1000, 3, 6, 0, 0},
  };
  Scratch dir;
  int n = 0;
  for (const auto& c : cases) {
    std::vector<Bytes> lines;
    switch (c.kind) {
      // The case number goes into the seed, so equal kinds still get different noise. Inserting a
      // case therefore changes the noise maps after it.
      case 0: lines = noisemap(c.w, c.h, 17u + static_cast<uint32_t>(n), 255); break;
      case 1: lines = noisemap(c.w, c.h, 99u + static_cast<uint32_t>(n), 12); break;
      case 2: lines = spheremap(c.w, c.h); break;
      case 3: lines.assign(static_cast<size_t>(c.h), Bytes(static_cast<size_t>(c.w), 0)); break;
      case 4: lines.assign(static_cast<size_t>(c.h), Bytes(static_cast<size_t>(c.w), 255)); break;
      case 5:
      case 6:
        // Kind 5 becomes a step of 3 and kind 6 a step of 4.
        lines = zigzagmap(c.w, c.h, c.kind - 2);
        break;
    }
    Header h;
    h.xmin = c.xmin;
    h.xmax = c.xmin + c.w - 1;
    h.ymax = c.h - 1;
    h.bytesperline = c.w + c.pad;
    const Bytes source = depthmap(h, lines);
    const std::string name = "case" + std::to_string(n++);
    writefile(dir.path(name + ".pcx"), source);
    // The name ends in a dot and three characters, so .out is kept and no .pcx is added.
    const Outcome r = rundepthos({name + ".pcx", name + ".out"}, dir.dir);
    ASSERT_EQ(r.status, 0) << name << r.out;
    bool ok = false;
    const Bytes expected = referencestereogram(source, ok);
    // The model fills missing pixels with zeros and only reports it here. Without this check a
    // broken fixture could be compared as if it were complete.
    ASSERT_TRUE(ok);
    EXPECT_EQ(readfile(dir.path(name + ".out")), expected) << name << " width " << c.w;
  }
}

// Maps made of random pieces (plateaus, ramps, steps, noise and domes side
// by side, at random widths, heights, paddings and windows), each compared
// byte for byte with the literal model.
TEST(WholeRun, RandomMapsMatchTheReferenceModel) {
  uint32_t seed = 2026;
  // Gives 0 to n - 1, so n must not be 0. The lowest eight bits are dropped because the low bits
  // of such a generator repeat after very few steps. The calls share one state: a draw added
  // anywhere changes all maps that follow.
  auto next = [&](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  Scratch dir;
  for (int round = 0; round < 120; ++round) {
    // Widths spread evenly over 12 .. 4096 on a log scale.
    const int w = static_cast<int>(12 * std::pow(4096 / 12.0, next(1000) / 999.0));
    const int h = 1 + static_cast<int>(next(6));
    std::vector<Bytes> lines(static_cast<size_t>(h), Bytes(static_cast<size_t>(w)));
    for (int y = 0; y < h; ++y) {
      int x = 0;
      while (x < w) {
        // From 1 to half the width plus 1, cut to what is left of the line. The minimum of 1 keeps
        // the loop moving.
        const int len = std::min(w - x, 1 + static_cast<int>(next(static_cast<uint32_t>(w / 2 + 1))));
        const int kind = static_cast<int>(next(5));
        const int base = static_cast<int>(next(256)), top = static_cast<int>(next(256));
        for (int k = 0; k < len; ++k) {
          int v = base;
          // k stays below len, so a ramp stops just short of top: 0 to 200 over 4 pixels gives 0,
          // 50, 100, 150.
          if (kind == 1) v = base + (top - base) * k / len;                      // ramp
          // The treads are 1 + len / 4 wide: a piece of 8 pixels has 3 of base, 3 of top and 2 of
          // base.
          if (kind == 2) v = (k / (1 + len / 4)) % 2 ? top : base;               // steps
          if (kind == 3) v = static_cast<int>(next(256));                        // noise
          if (kind == 4) v = base + static_cast<int>((top - base) * std::sin(3.14159 * k / len));  // dome
          lines[y][x + k] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
        x += len;
      }
    }
    Header hd;
    // At most 2 * 999 = 1998, so xmax stays far inside the header's 16 bits. One factor is often
    // 0, which keeps windows starting at 0 in the mix.
    hd.xmin = static_cast<int>(next(3)) * static_cast<int>(next(1000));
    hd.xmax = hd.xmin + w - 1;
    hd.ymin = static_cast<int>(next(50));
    hd.ymax = hd.ymin + h - 1;
    // Only odd widths can get the pad byte. The draw happens for odd widths alone, since && skips
    // it otherwise.
    hd.bytesperline = w + ((w & 1) && next(2) ? 1 : 0);
    const Bytes source = depthmap(hd, lines);
    writefile(dir.path("r.pcx"), source);
    // Without this, the second round would meet the first round's file and stop at the overwrite
    // question.
    std::remove(dir.path("r.out").c_str());
    const Outcome r = rundepthos({"r.pcx", "r.out"}, dir.dir);
    ASSERT_EQ(r.status, 0) << "round " << round << r.out;
    bool ok = false;
    const Bytes expected = referencestereogram(source, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(readfile(dir.path("r.out")), expected) << "round " << round << ", width " << w << ", height " << h;
  }
}

}  // namespace
