// fuzz_convert.cpp - libFuzzer target: the whole conversion over arbitrary
// source bytes, through the library's C face and, at every level of the
// kernels this processor runs, through its C++ face. Every conversion must
// end, the C face's with 0 or 1 and a message on a refusal; all of them must
// agree on the outcome, and where they convert, on every byte; a converted
// destination is the source's header, at least a byte a pixel of image data
// and the palette trailer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "depthos.h"
#include "library/conversion.h"

namespace {

struct Collect final : depthos::Sink {
  std::vector<unsigned char> bytes;
  bool write(const unsigned char* data, size_t count) override {
    bytes.insert(bytes.end(), data, data + count);
    return true;
  }
};

int collect(void* context, const unsigned char* bytes, size_t count) {
  auto* into = static_cast<std::vector<unsigned char>*>(context);
  into->insert(into->end(), bytes, bytes + count);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> out;
  char message[256];
  const int status = depthos_convert(data, size, collect, &out, message, sizeof message);
  if (status != 0 && status != 1) std::abort();
  if (status == 1 && message[0] == '\0') std::abort();
  if (status == 0) {
    if (out.size() < 128 + 769 || std::memcmp(out.data(), data, 128) != 0) std::abort();
    if (out[out.size() - 769] != 12) std::abort();
  }
  for (const auto level : {depthos::Level::portable, depthos::Level::ssse3, depthos::Level::avx2}) {
    if (!depthos::runs(level)) continue;
    for (const int helpers : {0, 2}) {
      Collect sink;
      depthos::Options options;
      options.helpers = helpers;
      const depthos::Result result = depthos::convertat(data, size, sink, options, level);
      if (result.ok() != (status == 0)) std::abort();
      if (result.ok() && sink.bytes != out) std::abort();
    }
  }
  return 0;
}
