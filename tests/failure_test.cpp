// failure_test.cpp - bad input and failing destinations: one message, exit
// status 1, and the destination complete or as it was.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>
#include <thread>

#include "support.h"

using namespace testing_support;

namespace {

// Runs the program on small PCX files built in a scratch folder and judges it from outside, by its
// exit status, its console text and what the folder holds afterwards. The third argument of
// rundepthos is the key typed at the overwrite question, so "y" goes with the runs whose
// destination may already exist. Successful runs are compared byte for byte with reference(),
// computed from the source bytes kept in memory. Tests that need devices, links, pipes, modes or
// signals have a body on POSIX systems only.
TEST(ImpossibleHeader, IsRefusedBeforeTheInformationScreen) {
  struct Case {
    const char* name;
    int xmin, xmax, ymin, ymax;
    std::string message;
  };
  const std::string narrow = "\nThe image must be 12 to 4096 pixels wide, this one is ";
  // Width is xmax - xmin + 1 in sixteen bits: 100 to 5 gives -94, which wraps to 65536 - 94 =
  // 65442. The width cases sit just outside the limits, 11 and 4097.
  const Case cases[] = {
      {"width 0", 10, 9, 0, 0, narrow + "0!\n\n"},
      {"width 4097", 0, 4096, 0, 0, narrow + "4097!\n\n"},
      {"wrapped window", 100, 5, 0, 0, narrow + "65442!\n\n"},
      {"width 11", 0, 10, 0, 0, narrow + "11!\n\n"},
      {"height 0", 0, 99, 7, 6, "\nThe image must be at least one line high!\n\n"},
  };
  Scratch dir;
  for (const auto& c : cases) {
    Header h;
    h.xmin = c.xmin;
    h.xmax = c.xmax;
    h.ymin = c.ymin;
    h.ymax = c.ymax;
    Bytes file = header(h);
    // Zeros after the header give the file a body, so the refusal has to come from the header's
    // numbers and not from a file that ends early.
    file.resize(5000, 0);
    writefile(dir.path("d.pcx"), file);
    const Outcome r = rundepthos({"d.pcx", "o.pcx"}, dir.dir);
    EXPECT_EQ(r.status, 1) << c.name;
    // The whole output is compared, not just its end, so anything printed before the refusal fails
    // the test.
    EXPECT_EQ(r.out, c.message) << c.name;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"d.pcx"}) << c.name;
  }
}

TEST(DamagedSource, IsRefusedAndLeavesNoFile) {
  Scratch dir;
  const Bytes whole = flat(100, 10, 5);
  writefile(dir.path("old.pcx"), {9, 9, 9});
  // Cut inside the header's image data, inside a packet, and with no data.
  for (size_t keep : {size_t{128}, size_t{129}, size_t{140}, whole.size() - 769 - 1}) {
    writefile(dir.path("d.pcx"), Bytes(whole.begin(), whole.begin() + static_cast<long>(keep)));
    // One destination is absent and one exists: the first must not appear, the second must keep
    // its three bytes even though the overwrite was agreed to.
    for (const std::string dest : {"new.pcx", "old.pcx"}) {
      const Outcome r = rundepthos({"d.pcx", dest}, dir.dir, "y");
      EXPECT_EQ(r.status, 1) << keep;
      EXPECT_TRUE(endswith(r.out, "\nThe original file is damaged, its image data ends too soon : d.pcx\n"))
          << keep << r.out;
      EXPECT_EQ(r.out.find("Finished."), std::string::npos);
    }
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"d.pcx", "old.pcx"})) << keep;
    EXPECT_EQ(readfile(dir.path("old.pcx")), (Bytes{9, 9, 9}));
  }
  // Image data that is complete but has no palette trailer is fine.
  writefile(dir.path("d.pcx"), Bytes(whole.begin(), whole.end() - 769));
  EXPECT_EQ(rundepthos({"d.pcx", "new.pcx"}, dir.dir).status, 0);
  // The expected bytes come from the uncut file, so a missing palette must not alter the result in
  // any way.
  EXPECT_EQ(readfile(dir.path("new.pcx")), reference(whole));
}

TEST(UnreadableSource, AFolderIsRefused) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("a folder that opens like a file");
#else
  Scratch dir;
  // POSIX lets a folder be opened for reading and fails only the read, so a successful open alone
  // does not prove the source usable.
  mkdir(dir.path("folder").c_str(), 0755);
  const Outcome r = rundepthos({"folder", "o.pcx"}, dir.dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\nCan't read original file : folder\n");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"folder"});
#endif
}

TEST(Destination, FailuresToCreateItAreReported) {
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(24, 1));
#ifdef _WIN32
  // The reason is the system's own text, in the system's language.
  const Outcome r = rundepthos({"d.pcx", "missing/o.pcx"}, dir.dir);
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the start, so this tests the prefix; the next check
  // covers the closing bracket, leaving the system's text between them free.
  EXPECT_EQ(r.out.rfind("\nCan't create destination file : missing/o.pcx (", 0), 0u) << r.out;
  EXPECT_TRUE(endswith(r.out, ")\n")) << r.out;
#else
  std::vector<std::pair<std::string, std::string>> cases = {
      {"missing/o.pcx", "No such file or directory"},
      {"d.pcx/o.pcx", "Not a directory"},
  };
  // Permission bits do not stop root, so for root the locked folder would accept the file and the
  // case would fail.
  if (geteuid() != 0) {  // root may write anywhere
    mkdir(dir.path("locked").c_str(), 0555);
    cases.emplace_back("locked/o.pcx", "Permission denied");
  }
  for (const auto& [name, why] : cases) {
    const Outcome r = rundepthos({"d.pcx", name}, dir.dir);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "\nCan't create destination file : " + name + " (" + why + ")\n") << name;
  }
#endif
}

TEST(Destination, AFullDiskFailsTheRunCleanly) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("/dev/full");
#else
  if (!fileexists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(300, 40));
  // Every write to /dev/full fails with "no space left". The link gives the device a name inside
  // the scratch folder.
  ASSERT_EQ(symlink("/dev/full", dir.path("full.pcx").c_str()), 0);
  const Outcome r = rundepthos({"d.pcx", "full.pcx"}, dir.dir, "y");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(endswith(r.out, "\nCan't write destination file : full.pcx (No space left on device)\n")) << r.out;
  EXPECT_EQ(r.out.find("Finished."), std::string::npos);
  struct stat st;
  // The device must still be a character device: a run that put a regular file in place of the
  // link's target would damage the system when run as root.
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
#endif
}

TEST(Destination, ASymbolicLinkIsWrittenThroughToItsTarget) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("symbolic links made without privileges");
#else
  Scratch dir;
  const Bytes source = flat(50, 3, 9);
  writefile(dir.path("d.pcx"), source);
  mkdir(dir.path("real").c_str(), 0755);
  writefile(dir.path("real/target.pcx"), {1});
  // A relative link target is resolved from the link's own folder, not from the working directory.
  ASSERT_EQ(symlink("real/target.pcx", dir.path("link.pcx").c_str()), 0);
  ASSERT_EQ(rundepthos({"d.pcx", "link.pcx"}, dir.dir, "y").status, 0);
  struct stat st;
  // lstat looks at the link itself, where stat would follow it and miss a link replaced by a
  // regular file.
  ASSERT_EQ(lstat(dir.path("link.pcx").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readfile(dir.path("real/target.pcx")), reference(source));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"d.pcx", "link.pcx", "real"}));
#endif
}

TEST(Destination, TheSourceItselfGivesTheStereogramOfTheOriginal) {
  Scratch dir;
  const Bytes source = depthmap(window(200, 30), spheremap(200, 30));
  writefile(dir.path("d.pcx"), source);
  // Source and destination are one file, so truncating it before the map has been read would
  // destroy the input.
  ASSERT_EQ(rundepthos({"d.pcx", "d.pcx"}, dir.dir, "y").status, 0);
  EXPECT_EQ(readfile(dir.path("d.pcx")), reference(source));
  EXPECT_EQ(dir.list(), std::vector<std::string>{"d.pcx"});
}

TEST(Destination, APipeIsWrittenStraightInto) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("named pipes (FIFOs)");
#else
  Scratch dir;
  const Bytes source = flat(64, 5, 30);
  writefile(dir.path("d.pcx"), source);
  ASSERT_EQ(mkfifo(dir.path("pipe.pcx").c_str(), 0644), 0);
  Bytes received;
  // Opening a FIFO for writing normally waits for a reader, so the reader runs in its own thread
  // and starts before the program does.
  std::thread reader([&] { received = readfifo(dir.path("pipe.pcx")); });
  const Outcome r = rundepthos({"d.pcx", "pipe.pcx"}, dir.dir, "y");
  // The join must come before received is compared, since the thread fills it.
  reader.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(received, reference(source));
  struct stat st;
  ASSERT_EQ(lstat(dir.path("pipe.pcx").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
#endif
}

TEST(Destination, NewFilesGetTheUsualModeAndReplacedOnesKeepTheirs) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("file modes and a umask");
#else
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(24, 1));
  // The umask belongs to the whole process and is inherited by programs it starts; 022 is set so
  // that 0666 becomes 0644 whatever the caller's own setting, and it is put back below.
  const mode_t old = umask(022);
  ASSERT_EQ(rundepthos({"d.pcx", "new.pcx"}, dir.dir).status, 0);
  writefile(dir.path("kept.pcx"), {1, 2});
  // 0600 differs from what the umask would give a new file, so a replacement that took the default
  // mode would show.
  chmod(dir.path("kept.pcx").c_str(), 0600);
  ASSERT_EQ(rundepthos({"d.pcx", "kept.pcx"}, dir.dir, "y").status, 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(dir.path("new.pcx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(dir.path("kept.pcx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Less the 128-byte header and the 769-byte trailer, 929 leaves 32 bytes of image data for the
  // 24 pixels; the old file had two bytes in all.
  EXPECT_EQ(st.st_size, 929);
#endif
}

TEST(Interrupt, WhileTheQuestionWaitsForAKey) {
#ifdef _WIN32
  DEPTHOS_POSIX_ONLY("signals");
#else
  Scratch dir;
  writefile(dir.path("d.pcx"), flat(24, 1));
  writefile(dir.path("o.pcx"), {7});
  Running child = startdepthos({"d.pcx", "o.pcx"}, dir.dir);
  std::string text;
  // Waiting for the question makes sure the signal arrives while the program waits for a key, not
  // during its start.
  readuntil(child, text, "overwrite Y/N?");
  kill(child.pid, SIGINT);
  // The text read so far is passed on, so that r.out holds the output from its first character.
  const Outcome r = finish(child, text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\nDestination file : o.pcx\nAlready exists, overwrite Y/N?"
                  "\nInterrupted, destination not written.\n");
  EXPECT_EQ(readfile(dir.path("o.pcx")), Bytes{7});
#endif
}

TEST(OddWidth, PaddedLinesAreWrittenWithAFarPlanePadPixel) {
  Scratch dir;
  Header h = window(13, 4);
  // Thirteen pixels in lines of 14 bytes leave one pad byte a line, hence four pads of 0 in the
  // four lines checked below.
  h.bytesperline = 14;
  std::vector<Bytes> lines(4, Bytes(13, 100));
  writefile(dir.path("d.pcx"), depthmap(h, lines));
  // The destination is given as "o" and read back as o.pcx: the program adds the extension.
  ASSERT_EQ(rundepthos({"d.pcx", "o"}, dir.dir).status, 0);
  const Bytes file = readfile(dir.path("o.pcx"));
  const Picture out = decodepcx(file);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.stored, 14);
  EXPECT_FALSE(out.crossed);
  EXPECT_EQ(out.pads, Bytes(4, 0));
  // Nothing but the palette trailer may follow the image data, so a stray or missing pad byte at
  // the end would show here.
  EXPECT_EQ(file.size() - out.end, 769u);
}

}  // namespace
