// run.cpp - the run driver: command line, dialogue, checks and the image pass.
//
// A run goes: answer the help, greeting and usage forms; open the source
// (trying NAME, then NAME.pcx); give the destination ".pcx" unless its name
// ends in a dot and three characters; read the 128-byte header; ask before an
// existing destination is overwritten; open the destination; accept only a
// one-plane 8-bit PCX of a size the line buffers hold; print the information
// screen; then let the library convert the rest, the running percentage
// shown, and complete the destination.
//
// Every refusal or failure prints one message and gives exit status 1; the
// destination is then left as it was (platform/posix/destination.cpp).
#include "driver/run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "depthos.h"
#include "driver/shown.h"
#include "library/conversion.h"
#include "platform/platform.h"

namespace depthos {

namespace {

constexpr char kTitle[] = "\nDEPTHOS v1.1";
constexpr char kNotice[] = "(C) 2026 DEPTHOS";
constexpr char kCredit[] = "DEPTHOS v1.1, 2026\n";
constexpr char kExtension[] = ".pcx";
constexpr char kInterrupted[] = "\nInterrupted, destination not written.\n";

// A refusal or failure: the console message, printed as it stands.
struct Failure {
  std::string message;
};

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

// A name keeps its form when it ends in a dot and three characters.
bool hasextension(const std::string& name) { return name.size() >= 4 && name[name.size() - 4] == '.'; }

// The source, read as many bytes at a time as the library asks.
class FileSource final : public Source {
 public:
  explicit FileSource(os::File f) : file_(f), waits_(os::canwait(f)), steady_(os::regularfile(f)) {}
  long read(unsigned char* into, long capacity) override {
    return os::readsome(file_, into, static_cast<int>(capacity), waits_);
  }
  bool steady() const override { return steady_; }

 private:
  os::File file_;
  bool waits_, steady_;
};

// The destination, which keeps the reason of a failed write. A file on a
// disk takes the library's blocks gathered kGathered bytes at a time, as a
// system call for each block of 4096 costs a large map's single pass a
// part of its time that shows (README, Performance). A pipe or a device
// gets each block as it comes, for whatever reads it at the other end.
class FileSink final : public Sink {
 public:
  explicit FileSink(os::Destination& dest) : dest_(dest), steady_(dest.steady()) {
    if (steady_) gathered_ = std::make_unique<unsigned char[]>(kGathered);
  }
  bool write(const unsigned char* bytes, std::size_t count) override {
    if (!gathered_) return dest_.write(bytes, count, why);
    if (count > kGathered - held_) {
      if (!flush()) return false;
      if (count >= kGathered) return dest_.write(bytes, count, why);
    }
    std::memcpy(gathered_.get() + held_, bytes, count);
    held_ += count;
    return true;
  }
  // Writes what is gathered; false if the write fails.
  bool flush() {
    const std::size_t n = held_;
    held_ = 0;
    return n == 0 || dest_.write(gathered_.get(), n, why);
  }
  bool steady() const override { return steady_; }
  bool reserve(long long at, long long bytes) override { return dest_.makeroom(at, bytes); }
  os::Refusal why;

 private:
  static constexpr std::size_t kGathered = 64 * 1024;
  os::Destination& dest_;
  bool steady_;
  std::unique_ptr<unsigned char[]> gathered_;  // only for a file on a disk
  std::size_t held_ = 0;                       // bytes gathered, not yet written
};

class Run {
 public:
  explicit Run(const Settings& settings) : settings_(settings) {}
  ~Run() { os::closefile(inhandle_); }
  void convert(int argc, char** argv);

 private:
  void opensource();
  void readheader();
  void askoverwrite(const std::string& given);
  void opendestination();
  void checkheader();
  void infoscreen() const;
  void imagepass();
  [[noreturn]] void fail(const std::string& message) const;
  // A destination that cannot be made or written, or the temporary folder
  // where its image is made.
  std::string destfailure(const char* what, const os::Refusal& why) const {
    if (!why.tempfolder.empty()) {
      return "\nCan't use the temporary folder : " + shown(why.tempfolder) + " (" + why.reason + ")\n";
    }
    return std::string("\nCan't ") + what + " destination file : " + shown(outfile_) + " (" + why.reason + ")\n";
  }

  const Settings& settings_;
  std::string infile_, outfile_;  // names as the messages show them
  os::File inhandle_ = os::kNoFile;
  std::unique_ptr<os::Destination> dest_;
  bool replace_ = false;  // the destination existed, and the answer was yes
  unsigned char header_[kHeaderBytes] = {};  // the source header exactly as read
  Image image_;
};

// Every failure after an interrupt is the interrupt's.
void Run::fail(const std::string& message) const { throw Failure{os::interrupted() ? kInterrupted : message}; }

// A source that is missing under both names is named with ".pcx", as the
// second name tried; one that is there but cannot be opened is named as it
// is, with the system's reason.
void Run::opensource() {
  std::string why;
  inhandle_ = os::openread(infile_, why);
  if (inhandle_ == os::kNoFile && !os::interrupted()) {
    const std::string given = infile_, givenwhy = why;
    infile_ += kExtension;
    inhandle_ = os::openread(infile_, why);
    if (inhandle_ == os::kNoFile && why.empty() && !givenwhy.empty()) {
      infile_ = given;
      why = givenwhy;
    }
  }
  if (inhandle_ == os::kNoFile && why.empty()) fail("\nCan't open original file : " + shown(infile_));
  if (inhandle_ == os::kNoFile) fail("\nCan't open original file : " + shown(infile_) + " (" + why + ")\n");
}

// Reads the header; a file shorter than a header leaves the rest 0.
void Run::readheader() {
  const bool waits = os::canwait(inhandle_);
  int have = 0;
  while (have < kHeaderBytes) {
    const long n = os::readsome(inhandle_, header_ + have, kHeaderBytes - have, waits);
    if (n < 0) fail("\nCan't read original file : " + shown(infile_) + "\n");
    if (n == 0) break;
    have += static_cast<int>(n);
  }
}

// Asks before an existing destination is replaced; anything but Y or y,
// or the end of input, is a no. The refusal prints nothing more. A folder
// is refused before any question: it can be no destination.
void Run::askoverwrite(const std::string& given) {
  for (const std::string& name : {given, outfile_}) {
    if (os::isfolder(name)) {
      fail("\nCan't create destination file : " + shown(name) + " (" + os::folderreason() + ")\n");
    }
  }
  if (!os::exists(outfile_)) return;
  std::printf("\nDestination file : %s\nAlready exists, overwrite Y/N?", shown(outfile_).c_str());
  std::fflush(stdout);
  const int response = os::readkey();
  if (response != 'Y' && response != 'y') fail("");
  replace_ = true;
}

// A destination that comes to exist after the question, unasked about, is
// not replaced: the open refuses it.
void Run::opendestination() {
  os::Refusal why;
  dest_ = os::Destination::open(outfile_, os::Destination::Rules{replace_, settings_.namedtemponly, settings_.mountprobe},
                                why);
  if (!dest_) fail(destfailure("create", why));
}

void Run::checkheader() {
  const Result described = describe(header_, image_);
  if (!described.ok()) fail("\n" + described.message + "\n\n");
}

void Run::infoscreen() const {
  std::printf("%s\n", kTitle);
  std::printf("%s\n", kNotice);
  std::printf("Creates Autostereogram images from 256 col PCX files.\n\n");
  std::printf("Source image filename      : %s\n", shown(infile_).c_str());
  std::printf("Destination image filename : %s\n", shown(outfile_).c_str());
  std::printf("Image size is              : %ux%u\n", static_cast<unsigned>(image_.width),
              static_cast<unsigned>(image_.height));
  std::printf("Processing image           :    ");
}

// Shows the share of lines done, as "\b\b\b" and two digits and "%" (the
// same bytes as printf's "%02i%%"), written by hand: it comes once a line.
void showprogress(int y, int height) {
  if (y == height) {
    std::printf("\b\b\b100%%");
    return;
  }
  const int percent = static_cast<int>(y * 100.0 / height);  // 0 .. 99, as y < height
  const char text[] = {'\b', '\b', '\b', static_cast<char>('0' + percent / 10),
                       static_cast<char>('0' + percent % 10), '%'};
  std::fwrite(text, 1, sizeof text, stdout);
}

// The header, every line and the random palette, through the library; then
// the destination is completed.
void Run::imagepass() {
  FileSource source(inhandle_);
  FileSink sink(*dest_);
  Options options;
  options.helpers = settings_.helpers;
  options.progress = showprogress;
  options.stop = [] { return os::interrupted(); };
  // readheader has left the source at byte 128, the first scan line;
  // reading on rather than seeking lets the source be a pipe as well.
  Result result = convertat(header_, source, sink, options, settings_.level);
  if (result.ok() && !sink.flush()) result.problem = Problem::unwritable;
  switch (result.problem) {
    case Problem::none:
      break;
    case Problem::damaged:
      fail("\n" + result.message + " : " + shown(infile_) + "\n");
    case Problem::unreadable:
      fail("\nCan't read original file : " + shown(infile_) + "\n");
    case Problem::unwritable:
      fail(destfailure("write", sink.why));
    case Problem::stopped:
      fail(kInterrupted);
    default:
      fail("\nDEPTHOS failed : " + result.message + "\n");
  }
  os::closefile(inhandle_);
  inhandle_ = os::kNoFile;
  // commit() checks for an interrupt one last time before the file goes
  // into place; after that the run is done.
  os::Refusal why;
  const bool committed = dest_->commit(why);
  dest_.reset();
  if (!committed) fail(destfailure("write", why));
  std::printf("\nWriting Palette            : Done");
  std::printf("\n\nFinished.\n");
}

void Run::convert(int argc, char** argv) {
  if (argc == 2 && argv[1][0] == '?') {
    helpscreen();
    throw Failure{""};
  }
  if (argc == 2 && argv[1][0] == 'J') {
    std::printf("\nHiya Baby!!!!\n");
    std::printf("x\n");
    throw Failure{""};
  }
  if (argc != 3) {
    shortusage();
    throw Failure{""};
  }
  infile_ = argv[1];
  outfile_ = argv[2];
  opensource();
  if (!hasextension(outfile_)) outfile_ += kExtension;
  readheader();
  askoverwrite(argv[2]);
  opendestination();
  checkheader();
  infoscreen();
  imagepass();
}

}  // namespace

int run(int argc, char** argv, const Settings& settings) {
  os::startrun();
  int status = 0;
  try {
    Run run(settings);
    run.convert(argc, argv);
  } catch (const Failure& failure) {
    std::fputs(failure.message.c_str(), stdout);
    status = 1;
  } catch (const std::exception& failure) {  // out of memory, for one
    std::printf("\nDEPTHOS failed : %s\n", failure.what());
    status = 1;
  }
  os::restoreconsole();
  std::fflush(stdout);
  return status;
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
