// fuzz_convert.cpp - libFuzzer target: the whole conversion over arbitrary
// source bytes. Each input is written as a source file and converted into a
// fresh destination; the run must end with status 0 or 1, and a refused run
// must leave no destination behind.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "depthos.h"

namespace {

std::string folder;

void cleanup() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void setup() {
  char pattern[] = "/tmp/depthos-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  folder = pattern;
  std::atexit(cleanup);
  // The run's console output is of no interest here.
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (folder.empty()) setup();
  const std::string source = folder + "/source.pcx";
  const std::string dest = folder + "/dest.pcx";
  const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);
  unlink(dest.c_str());

  std::string a0 = "depthos", a1 = source, a2 = dest;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  const int status = depthos::run(3, argv);
  if (status != 0 && status != 1) std::abort();
  // A refusal leaves nothing behind; a run leaves just its destination.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
  if (files != (status == 0 ? 2 : 1)) std::abort();
  return 0;
}
