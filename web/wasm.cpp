// wasm.cpp - the converter's face for the web page's worker: the whole
// conversion of a depth map held in the module's memory, its destination
// handed back in the memory too, and the progress reported to the page.
#include <emscripten.h>

#include <cstring>
#include <vector>

#include "depthos.h"

// The worker's Module.onprogress, once for each line and once at the end.
EM_JS(void, reportprogress, (int line, int height), {
  if (Module.onprogress) Module.onprogress(line, height);
});

namespace {

// What a conversion gives: the destination, or the message of its failure.
struct Output final : depthos::Sink {
  std::vector<unsigned char> bytes;
  char message[256] = {};
  bool write(const unsigned char* data, size_t count) override {
    bytes.insert(bytes.end(), data, data + count);
    return true;
  }
};

}  // namespace

extern "C" {

// Converts the depth map of `size` bytes at `source`; returns the output,
// which depthos_web_free gives back. (The page's worker runs one at a time,
// on no thread but its own.)
EMSCRIPTEN_KEEPALIVE Output* depthos_web_convert(const unsigned char* source, size_t size) {
  auto* out = new Output;
  depthos::Options options;
  options.helpers = 0;
  options.progress = reportprogress;
  const depthos::Result result = depthos::convert(source, size, *out, options);
  if (!result.ok()) {
    out->bytes.clear();
    std::strncpy(out->message, result.message.c_str(), sizeof out->message - 1);
  }
  return out;
}

EMSCRIPTEN_KEEPALIVE const unsigned char* depthos_web_bytes(const Output* out) { return out->bytes.data(); }
EMSCRIPTEN_KEEPALIVE size_t depthos_web_size(const Output* out) { return out->bytes.size(); }
EMSCRIPTEN_KEEPALIVE const char* depthos_web_message(const Output* out) { return out->message; }
EMSCRIPTEN_KEEPALIVE void depthos_web_free(Output* out) { delete out; }

}  // extern "C"
