// convert.cpp - a C++ program of someone else's that uses the installed
// library's C++ face: convert SOURCE DESTINATION, from a file as it is read.
#include <depthos.h>

#include <cstdio>
#include <iostream>

namespace {

struct FileSource final : depthos::Source {
  std::FILE* file;
  explicit FileSource(std::FILE* f) : file(f) {}
  long read(unsigned char* into, long capacity) override {
    const size_t n = std::fread(into, 1, static_cast<size_t>(capacity), file);
    return n > 0 ? static_cast<long>(n) : (std::ferror(file) ? -1 : 0);
  }
};

struct FileSink final : depthos::Sink {
  std::FILE* file;
  explicit FileSink(std::FILE* f) : file(f) {}
  bool write(const unsigned char* bytes, std::size_t count) override {
    return std::fwrite(bytes, 1, count, file) == count;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::FILE* in = std::fopen(argv[1], "rb");
  std::FILE* out = std::fopen(argv[2], "wb");
  if (in == nullptr || out == nullptr) return 2;
  FileSource source(in);
  FileSink sink(out);
  const depthos::Result result = depthos::convert(source, sink);
  std::fclose(in);
  if (std::fclose(out) != 0) return 2;
  if (!result.ok()) std::cerr << result.message << "\n";
  return result.ok() ? 0 : 1;
}
