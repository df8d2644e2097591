// tools_test.cpp - the files work with the image tools people already use:
// Pillow, netpbm and ImageMagick read our destinations as we do, and depth
// maps they write are accepted. The tool commands are the README's own.
// A test whose tool is missing is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support.h"

using namespace testing_support;

namespace {

// The tools as Debian installs them come first on the path, and the script
// that comes with the converter is on it, as an installed copy would be.
const std::string kPath = "PATH=/usr/bin:/bin:" DEPTHOS_SOURCE_DIR "/scripts:$PATH; export PATH; ";

bool havepillow() { return shell(kPath + "python3 -c 'import PIL' 2>/dev/null").status == 0; }
bool havenetpbm() {
  return shell(kPath + "command -v pcxtoppm ppmtopcx pgmramp pgmtoppm ppmtopgm pngtopnm pnmtopng >/dev/null")
             .status == 0;
}
bool haveimagemagick() {
  return shell(kPath + "convert -version 2>/dev/null | grep -q ImageMagick").status == 0;
}

#define REQUIRE(tool) \
  if (!have##tool()) GTEST_SKIP() << #tool " is not installed"

// The shell lines of the README block tagged <!-- command: NAME -->.
std::string readmecommand(const std::string& name) {
  std::ifstream in(DEPTHOS_SOURCE_DIR "/README.md");
  std::string line, block;
  bool tagged = false, inside = false;
  while (std::getline(in, line)) {
    if (line == "<!-- command: " + name + " -->") tagged = true;
    else if (tagged && !inside && line.rfind("```sh", 0) == 0) inside = true;
    else if (inside && line.rfind("```", 0) == 0) return block;
    else if (inside) block += line + "\n";
  }
  ADD_FAILURE() << "README has no command block " << name;
  return "";
}

void runin(const Scratch& dir, const std::string& commands) {
  const Outcome r = shell("cd '" + dir.dir + "' && " + kPath + commands);
  ASSERT_EQ(r.status, 0) << commands << r.out;
}

// The RGB pixels of a binary PPM.
Bytes ppmpixels(const Bytes& file, int& w, int& h) {
  std::string head(file.begin(), file.begin() + std::min<size_t>(file.size(), 64));
  std::istringstream in(head);
  std::string magic;
  int maxval = 0;
  in >> magic >> w >> h >> maxval;
  if (magic != "P6" || maxval != 255) return {};
  const size_t start = static_cast<size_t>(in.tellg()) + 1;
  return Bytes(file.begin() + static_cast<long>(start), file.end());
}

// What the destination shows: its palette indices through its trailer.
Bytes colours(const Picture& p) {
  Bytes rgb;
  for (const auto& line : p.lines) {
    for (const uint8_t i : line) rgb.insert(rgb.end(), p.palette.begin() + 3 * i, p.palette.begin() + 3 * i + 3);
  }
  return rgb;
}

Bytes indices(const Picture& p) {
  Bytes all;
  for (const auto& line : p.lines) all.insert(all.end(), line.begin(), line.end());
  return all;
}

struct Shape {
  const char* name;
  int xmin, ymin, width, height, bytesperline;
};

const Shape kShapes[] = {
    {"even width", 0, 0, 40, 7, 40},
    {"odd width, padded", 0, 0, 37, 5, 38},
    {"odd width, not padded", 0, 0, 37, 5, 37},
    {"window not at 0", 100, 20, 40, 7, 40},
};

// Makes the destination for a shape; returns how our decoder reads it.
Picture makestereogram(const Scratch& dir, const Shape& s) {
  Header h;
  h.xmin = s.xmin;
  h.ymin = s.ymin;
  h.xmax = s.xmin + s.width - 1;
  h.ymax = s.ymin + s.height - 1;
  h.bytesperline = s.bytesperline;
  writefile(dir.path("d.pcx"), depthmap(h, spheremap(s.width, s.height)));
  std::remove(dir.path("stereogram.pcx").c_str());
  EXPECT_EQ(rundepthos({"d.pcx", "stereogram.pcx"}, dir.dir).status, 0);
  Picture p = decodepcx(readfile(dir.path("stereogram.pcx")));
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.palette.size(), 768u);
  return p;
}

TEST(Pillow, ReadsTheIndicesAndColoursWeWrite) {
  REQUIRE(pillow);
  Scratch dir;
  for (const auto& s : kShapes) {
    const Picture ours = makestereogram(dir, s);
    runin(dir,
          "python3 -c \"from PIL import Image; im = Image.open('stereogram.pcx'); "
          "assert im.mode == 'P' and im.size == (" + std::to_string(s.width) + ", " +
              std::to_string(s.height) + "); "
          "open('indices', 'wb').write(im.tobytes()); "
          "open('rgb', 'wb').write(im.convert('RGB').tobytes())\"");
    EXPECT_EQ(readfile(dir.path("indices")), indices(ours)) << s.name;
    EXPECT_EQ(readfile(dir.path("rgb")), colours(ours)) << s.name;
  }
}

// The command turns stereogram.pcx into out.ppm; its pixels must be ours.
void expectppm(const std::string& command) {
  Scratch dir;
  for (const auto& s : kShapes) {
    const Picture ours = makestereogram(dir, s);
    runin(dir, command);
    int w = 0, h = 0;
    EXPECT_EQ(ppmpixels(readfile(dir.path("out.ppm")), w, h), colours(ours)) << s.name;
    EXPECT_EQ(w, s.width) << s.name;
    EXPECT_EQ(h, s.height) << s.name;
  }
}

TEST(Netpbm, PcxtoppmShowsTheColoursWeWrite) {
  REQUIRE(netpbm);
  expectppm("pcxtoppm stereogram.pcx > out.ppm 2>/dev/null");
}

TEST(ImageMagick, ConvertShowsTheColoursWeWrite) {
  REQUIRE(imagemagick);
  expectppm("convert stereogram.pcx -depth 8 ppm:out.ppm");
}

// Kinds of picture people have, each written by Pillow as picture.png with
// the grey levels its depth map must hold in `greys`: grey level is depth,
// 16 bits scaled to 8, a colour by its luminance, transparency the far
// plane whatever colour it stores. A colour's luminance may come out one
// level apart by the tool's rounding.
struct PictureKind {
  const char* name;
  const char* python;  // makes picture.png and greys from w, h, grey(x, y) and luma(r, g, b)
  int tolerance;
  bool onlypillow;  // not a PNG
};

const char* const kPicturePrelude =
    "from PIL import Image\n"
    "def grey(x, y): return 255 if (x - w / 2) ** 2 + (y - h / 2) ** 2 < (h / 3) ** 2 else (x * 5 + y * 3) % 256\n"
    "def luma(r, g, b): return int(0.299 * r + 0.587 * g + 0.114 * b + 0.5)\n"
    "points = [(x, y) for y in range(h) for x in range(w)]\n";

const PictureKind kPictureKinds[] = {
    {"8-bit grey",
     "im = Image.new('L', (w, h)); im.putdata([grey(x, y) for x, y in points]); im.save('picture.png')\n"
     "greys = [grey(x, y) for x, y in points]\n",
     0, false},
    {"16-bit grey",
     "im = Image.new('I;16', (w, h))\n"
     "im.putdata([min(65535, max(0, grey(x, y) * 257 + (x * 37) % 257 - 128)) for x, y in points]); im.save('picture.png')\n"
     "greys = [grey(x, y) for x, y in points]\n",
     0, false},
    {"colour",
     "c = lambda x, y: (grey(x, y), (x * 7) % 256, (y * 40) % 256)\n"
     "im = Image.new('RGB', (w, h)); im.putdata([c(x, y) for x, y in points]); im.save('picture.png')\n"
     "greys = [luma(*c(x, y)) for x, y in points]\n",
     1, false},
    {"transparency that stores white",
     "def c(x, y):\n"
     "    if x < w // 3: return (255, 255, 255, 0)\n"
     "    if x < w // 2: return (200, 100, 50, 128)\n"
     "    return (grey(x, y),) * 3 + (255,)\n"
     "im = Image.new('RGBA', (w, h)); im.putdata([c(x, y) for x, y in points]); im.save('picture.png')\n"
     "greys = [0 if c(x, y)[3] == 0 else luma(*[v * c(x, y)[3] / 255 for v in c(x, y)[:3]]) for x, y in points]\n",
     1, false},
    {"a palette",
     "im = Image.new('P', (w, h)); im.putpalette([v for i in range(256) for v in (255 - i,) * 3])\n"
     "im.putdata([grey(x, y) for x, y in points]); im.save('picture.png')\n"
     "greys = [255 - grey(x, y) for x, y in points]\n",
     0, false},
    {"a palette with a transparent white",
     "im = Image.new('P', (w, h)); im.putpalette([255, 255, 255] + [v for i in range(1, 256) for v in (i,) * 3])\n"
     "im.putdata([0 if x < w // 2 else max(1, grey(x, y)) for x, y in points]); im.save('picture.png', transparency=0)\n"
     "greys = [0 if x < w // 2 else max(1, grey(x, y)) for x, y in points]\n",
     0, false},
    {"a JPEG, whatever its name",
     "c = lambda x, y: (grey(x, y), (x * 7) % 256, 90)\n"
     "im = Image.new('RGB', (w, h)); im.putdata([c(x, y) for x, y in points]); im.save('picture.png', format='JPEG')\n"
     "greys = [luma(*p) for p in Image.open('picture.png').convert('RGB').getdata()]\n",
     1, true},
};

// Makes picture.png of this kind and size, and its greys.
void makepicture(const Scratch& dir, const PictureKind& kind, int w, int h) {
  runin(dir, "python3 -c \"w, h = " + std::to_string(w) + ", " + std::to_string(h) + "\n" + kPicturePrelude + kind.python +
                 "open('greys', 'wb').write(bytes(greys))\"");
}

// depth.pcx must hold the grey levels as indices and convert exactly.
void expectdepthmap(const Scratch& dir, const std::string& what, int tolerance) {
  const Bytes source = readfile(dir.path("depth.pcx"));
  const Picture depth = decodepcx(source);
  ASSERT_TRUE(depth.ok) << what;
  const Bytes got = indices(depth), expected = readfile(dir.path("greys"));
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_LE(std::abs(got[i] - expected[i]), tolerance) << what << ", pixel " << i << ": " << int{got[i]} << " for " << int{expected[i]};
  }
  std::remove(dir.path("stereo.pcx").c_str());
  const Outcome r = rundepthos({"depth.pcx", "stereo.pcx"}, dir.dir);
  ASSERT_EQ(r.status, 0) << what << r.out;
  bool ok = false;
  EXPECT_EQ(readfile(dir.path("stereo.pcx")), referencestereogram(source, ok)) << what;
  EXPECT_TRUE(ok);
}

// The README's command `name` makes depth.pcx from picture.png of every
// kind, of an even and of an odd width (which Pillow pads and netpbm does
// not); and from a picture.png that is no picture it makes nothing, and
// says so.
void expectreadmedepthmaps(const std::string& name, bool pillow) {
  for (const PictureKind& kind : kPictureKinds) {
    if (kind.onlypillow && !pillow) continue;
    for (const int w : {40, 37}) {
      Scratch dir;
      makepicture(dir, kind, w, 9);
      runin(dir, readmecommand(name));
      expectdepthmap(dir, name + ", " + kind.name + ", width " + std::to_string(w), kind.tolerance);
    }
  }
  Scratch dir;
  writefile(dir.path("picture.png"), {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'});
  const Outcome r = shell("cd '" + dir.dir + "' && " + kPath + readmecommand(name));
  EXPECT_NE(r.status, 0) << name << ": a failure must show in the status";
  EXPECT_FALSE(fileexists(dir.path("depth.pcx"))) << name << ": and leave no depth map";
}

TEST(Pillow, DepthMapsFromEveryKindOfPicture) {
  REQUIRE(pillow);
  expectreadmedepthmaps("pillow-depth", true);
}

// What renderers, depth estimators and cameras write: floating-point
// pictures (as 0 to 1, or by their own range), 32-bit integer ones (by their
// range), a photo turned by its EXIF orientation; a picture wider than
// depthos takes refused with the way out, which --width takes, and --invert
// for maps where near is dark. Each as the depth map's indices, w x h.
TEST(Pillow, TheToolTakesWhatRenderersAndCamerasWrite) {
  REQUIRE(pillow);
  const struct {
    const char* what;
    const char* python;  // makes picture.* and greys; w, h are its depth map's size
    const char* args;
  } cases[] = {
      {"floats within 0 to 1",
       "im = Image.new('F', (20, 4)); im.putdata([x / 19 for y in range(4) for x in range(20)]); im.save('picture.tif')\n"
       "w, h, greys = 20, 4, [int(x / 19 * 255 + 0.5) for y in range(4) for x in range(20)]\n",
       "picture.tif"},
      {"floats of their own range",
       "im = Image.new('F', (20, 4)); im.putdata([3.5 + x * 2.0 for y in range(4) for x in range(20)]); im.save('picture.tif')\n"
       "w, h, greys = 20, 4, [int(x * 255 / 19 + 0.5) for y in range(4) for x in range(20)]\n",
       "picture.tif"},
      {"32-bit integers",
       "im = Image.new('I', (20, 4)); im.putdata([x * 1000000 - 7 for y in range(4) for x in range(20)]); im.save('picture.tif')\n"
       "w, h, greys = 20, 4, [int(x * 255 / 19 + 0.5) for y in range(4) for x in range(20)]\n",
       "picture.tif"},
      {"a photo taken sideways",
       "im = Image.new('L', (30, 12)); im.putdata([(x * 8) % 256 for y in range(12) for x in range(30)])\n"
       "exif = Image.Exif(); exif[0x0112] = 6; im.save('picture.png', exif=exif)\n"
       "w, h = 12, 30; greys = list(im.transpose(Image.Transpose.ROTATE_270).getdata())\n",
       "picture.png"},
      {"wider than depthos takes, at the width asked",
       "Image.new('L', (5000, 50), 90).save('picture.png')\n"
       "w, h, greys = 1000, 10, [90] * 10000\n",
       "--width 1000 picture.png"},
      {"inverted",
       "im = Image.new('L', (16, 2)); im.putdata([x * 16 for y in range(2) for x in range(16)]); im.save('picture.png')\n"
       "w, h, greys = 16, 2, [255 - x * 16 for y in range(2) for x in range(16)]\n",
       "--invert picture.png"},
  };
  for (const auto& c : cases) {
    Scratch dir;
    runin(dir, std::string("python3 -c \"from PIL import Image\n") + c.python +
                   "open('size', 'w').write(f'{w} {h}'); open('greys', 'wb').write(bytes(greys))\"");
    runin(dir, std::string("depthos-depthmap ") + c.args + " depth.pcx");
    const Picture depth = decodepcx(readfile(dir.path("depth.pcx")));
    ASSERT_TRUE(depth.ok) << c.what;
    const Bytes size = readfile(dir.path("size"));
    EXPECT_EQ(std::to_string(depth.width) + " " + std::to_string(depth.height), std::string(size.begin(), size.end()))
        << c.what;
    EXPECT_EQ(indices(depth), readfile(dir.path("greys"))) << c.what;
  }
  Scratch dir;
  runin(dir, "python3 -c \"from PIL import Image; Image.new('L', (5000, 5), 9).save('wide.png')\"");
  const Outcome r = shell("cd '" + dir.dir + "' && " + kPath + "depthos-depthmap wide.png depth.pcx 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "depthos-depthmap: wide.png: 5000 pixels wide, and depthos takes at most 4096: give --width 4096 "
                   "(or less) to scale it\n");
  EXPECT_FALSE(fileexists(dir.path("depth.pcx")));
}

TEST(Netpbm, DepthMapsFromEveryKindOfPicture) {
  REQUIRE(pillow);  // makes the pictures
  REQUIRE(netpbm);
  expectreadmedepthmaps("netpbm-depth", false);
}

TEST(ImageMagick, ItsGreyPcxIsRefusedAndItsPngServes) {
  REQUIRE(pillow);
  REQUIRE(imagemagick);
  Scratch dir;
  makepicture(dir, kPictureKinds[0], 40, 9);
  runin(dir, "convert picture.png im.pcx && convert picture.png photo.jpg");
  const Outcome r = rundepthos({"im.pcx", "stereo.pcx"}, dir.dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\nThe original file must be in the 256 color PCX format!\n\n");
  // The README's way round: ImageMagick makes the greyscale PNG, Pillow the PCX.
  runin(dir, readmecommand("imagemagick-depth") + readmecommand("pillow-depth"));
  const Picture depth = decodepcx(readfile(dir.path("depth.pcx")));
  ASSERT_TRUE(depth.ok);
  EXPECT_EQ(depth.width, 40);
  EXPECT_EQ(rundepthos({"depth.pcx", "stereo.pcx"}, dir.dir).status, 0);
}

TEST(Readme, PngCommandsShowTheColoursWeWrite) {
  REQUIRE(pillow);
  Scratch dir;
  const Picture ours = makestereogram(dir, kShapes[1]);
  struct Way {
    const char* command;
    bool (*available)();
  };
  const Way ways[] = {{"pillow-png", havepillow}, {"netpbm-png", havenetpbm}, {"imagemagick-png", haveimagemagick}};
  for (const auto& way : ways) {
    if (!way.available()) continue;
    std::remove(dir.path("stereogram.png").c_str());
    runin(dir, readmecommand(way.command));
    runin(dir, "python3 -c \"from PIL import Image; "
               "open('rgb', 'wb').write(Image.open('stereogram.png').convert('RGB').tobytes())\"");
    EXPECT_EQ(readfile(dir.path("rgb")), colours(ours)) << way.command;
  }
}

}  // namespace
