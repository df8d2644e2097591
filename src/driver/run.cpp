// run.cpp - the run driver: command line, dialogue, checks and the image pass.
//
// A run goes: answer the help, greeting and usage forms; open the source
// (trying NAME, then NAME.pcx); give the destination ".pcx" unless its name
// ends in a dot and three characters; read the 128-byte header; ask before an
// existing destination is overwritten; open the destination; accept only a
// one-plane 8-bit PCX of a size the line buffers hold; print the information
// screen; then copy the header, synthesise every line and append the palette.
//
// Every refusal or failure prints one message and gives exit status 1; the
// destination is then left as it was (see platform.cpp).
#include <cstdio>
#include <cstring>

#include "depthos.h"

namespace depthos {

uint8_t temp[kHeaderSize];
uint16_t width;
uint16_t height;
int linewidth;
uint8_t pal[kPaletteSize];
std::intptr_t inhandle = os::kNoFile;
std::intptr_t outhandle = os::kNoFile;
std::string infile;
std::string outfile;

namespace {

uint8_t depthrow[kRayReach + kMaxLine + kRayReach];  // readline with far-plane margins

constexpr char kTitle[] = "\nDEPTHOS v1.1";
constexpr char kNotice[] = "(C) 2026 DEPTHOS";
constexpr char kCredit[] = "DEPTHOS v1.1, 2026\n";
constexpr char kExtension[] = ".pcx";

void helpscreen() {
  std::printf("%s %s\n", kTitle, kNotice);
  std::printf("Usage : DEPTHOS <Source> <Destination>\n");
  std::printf("Use only 256 col PCX files\n\n");
  std::printf("Creates 3D Autostereogram images\n");
  std::printf("%s", kCredit);
}

void shortusage() {
  std::printf("%s %s", kTitle, kNotice);
  std::printf("\n\nUsage : DEPTHOS <Source> <Destination>");
  std::printf("\nUse only 256 col PCX files\n");
}

uint16_t word(int offset) {
  return static_cast<uint16_t>(temp[offset] | (temp[offset + 1] << 8));
}

// A name keeps its form when it ends in a dot and three characters.
bool hasextension(const std::string& name) {
  return name.size() >= 4 && name[name.size() - 4] == '.';
}

void opensource() {
  inhandle = os::openread(infile);
  if (inhandle == os::kNoFile) {
    infile += kExtension;
    inhandle = os::openread(infile);
  }
  if (inhandle == os::kNoFile) throw Failure("\nCan't open original file : " + infile);
}

// Reads the header; a file shorter than a header leaves the rest 0.
void readheader() {
  int have = 0;
  while (have < kHeaderSize) {
    const long n = os::readsome(inhandle, temp + have, kHeaderSize - have);
    if (n < 0) throw Failure("\nCan't read original file : " + infile + "\n");
    if (n == 0) break;
    have += static_cast<int>(n);
  }
}

// Asks before an existing destination is replaced; anything but Y or y,
// or the end of input, is a no. The refusal prints nothing more.
void askoverwrite() {
  if (!os::exists(outfile)) return;
  std::printf("\nDestination file : %s\nAlready exists, overwrite Y/N?", outfile.c_str());
  std::fflush(stdout);
  const int response = os::readkey();
  if (response != 'Y' && response != 'y') throw Failure("");
}

void opendestination() {
  std::string why;
  outhandle = os::opendest(outfile, why);
  if (outhandle == os::kNoFile) {
    throw Failure("\nCan't create destination file : " + outfile + " (" + why + ")\n");
  }
}

void checktype() {
  if (temp[kHdrPlanes] != 1 || temp[kHdrBitsPerPixel] != 8) {
    throw Failure("\nThe original file must be in the 256 color PCX format!\n\n");
  }
}

// The window gives the size, modulo 65536. The line buffers hold
// kMaxWidth pixels, and below kMinWidth there is no eye separation.
void checksize() {
  width = static_cast<uint16_t>(word(kHdrXmax) + 1 - word(kHdrXmin));
  height = static_cast<uint16_t>(word(kHdrYmax) + 1 - word(kHdrYmin));
  if (width < kMinWidth || width > kMaxWidth) {
    throw Failure("\nThe image must be 12 to 4096 pixels wide, this one is " +
                  std::to_string(width) + "!\n\n");
  }
  if (height == 0) throw Failure("\nThe image must be at least one line high!\n\n");
  // Lines of an odd width are often stored with one padding pixel, as the
  // bytes-per-line word then says; such lines are read and written whole.
  const bool padded = (width & 1) != 0 && word(kHdrBytesPerLine) == width + 1;
  linewidth = padded ? width + 1 : width;
}

void infoscreen() {
  std::printf("%s\n", kTitle);
  std::printf("%s\n", kNotice);
  std::printf("Creates Autostereogram images from 256 col PCX files.\n\n");
  std::printf("Source image filename      : %s\n", infile.c_str());
  std::printf("Destination image filename : %s\n", outfile.c_str());
  std::printf("Image size is              : %ux%u\n", unsigned{width}, unsigned{height});
  std::printf("Processing image           :    ");
}

void writedirect(const uint8_t* bytes, int n) {
  std::string why;
  if (!os::writeall(outhandle, bytes, n, why)) throw writefailure(why);
}

// Copies the header, makes every line, and appends the random palette.
void imagepass() {
  fillz();
  setdpi();
  preparegeometry();
  writedirect(temp, kHeaderSize);
  // readheader has left the source at byte 128, the first scan line;
  // reading on rather than seeking lets the source be a pipe as well.
  DrawVesk();
  os::closefile(inhandle);
  inhandle = os::kNoFile;
  flushout();
  pal[0] = kPaletteMarker;
  for (int i = 1; i < kPaletteSize; ++i) pal[i] = static_cast<uint8_t>((draw() & 63) * 4);
  writedirect(pal, kPaletteSize);
  // commit() checks for an interrupt one last time before the file goes
  // into place; after that the run is done.
  const os::File done = outhandle;
  outhandle = os::kNoFile;
  std::string why;
  if (!os::commit(done, why)) throw writefailure(why);
  std::printf("\nWriting Palette            : Done");
  std::printf("\n\nFinished.\n");
}

void convert(int argc, char** argv) {
  if (argc == 2 && argv[1][0] == '?') {
    helpscreen();
    throw Failure("");
  }
  if (argc == 2 && argv[1][0] == 'J') {
    std::printf("\nHiya Baby!!!!\n");
    std::printf("x\n");
    throw Failure("");
  }
  if (argc != 3) {
    shortusage();
    throw Failure("");
  }
  infile = argv[1];
  outfile = argv[2];
  opensource();
  if (!hasextension(outfile)) outfile += kExtension;
  readheader();
  askoverwrite();
  opendestination();
  checktype();
  checksize();
  infoscreen();
  imagepass();
}

}  // namespace

uint8_t* const readline = depthrow + kRayReach;

void resetstate() {
  std::memset(temp, 0, sizeof temp);
  std::memset(depthrow, 0, sizeof depthrow);
  std::memset(outline, 0, sizeof outline);
  width = height = 0;
  linewidth = 0;
  inbuffcount = inbufflen = 0;
  outbuffcount = 0;
  randstate = 1;
  inhandle = outhandle = os::kNoFile;
  infile.clear();
  outfile.clear();
}

int run(int argc, char** argv) {
  resetstate();
  os::startrun();
  int status = 0;
  try {
    convert(argc, argv);
  } catch (const Failure& failure) {
    std::fputs(failure.what(), stdout);
    status = 1;
  } catch (const std::exception& failure) {  // out of memory, for one
    std::printf("\nDEPTHOS failed : %s\n", failure.what());
    status = 1;
  }
  os::closefile(inhandle);
  inhandle = os::kNoFile;
  os::discard(outhandle);
  outhandle = os::kNoFile;
  std::fflush(stdout);
  return status;
}

Failure writefailure(const std::string& why) {
  return Failure("\nCan't write destination file : " + outfile + " (" + why + ")\n");
}

void setupconsole() {
  os::startup();
  if (os::consoleisterminal()) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  } else {
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
  }
}

}  // namespace depthos
