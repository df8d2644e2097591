// capi.cpp - depthos_convert, the library's C face: the conversion of a
// source in memory into a C sink, its message copied out for the caller.
#include <cstring>
#include <exception>

#include "base.h"

namespace {

// A C sink: any answer but 0 stops the conversion, as a sink that takes no
// more bytes (Problem::unwritable), with the C face's own message.
class CSink final : public depthos::Sink {
 public:
  CSink(depthos_sink sink, void* context) : sink_(sink), context_(context) {}
  bool write(const unsigned char* bytes, std::size_t count) override { return sink_(context_, bytes, count) == 0; }

 private:
  depthos_sink sink_;
  void* context_;
};

void copymessage(const std::string& text, char* message, size_t capacity) {
  if (message == nullptr || capacity == 0) return;
  const size_t n = text.size() < capacity ? text.size() : capacity - 1;
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

}  // namespace

extern "C" int depthos_convert(const unsigned char* source, size_t size, depthos_sink sink, void* context,
                               char* message, size_t capacity) {
  copymessage("", message, capacity);
  if (sink == nullptr || (source == nullptr && size > 0)) {
    copymessage("depthos_convert needs a source and a sink", message, capacity);
    return 1;
  }
  try {
    CSink to(sink, context);
    const depthos::Result result = depthos::convert(source, size, to);
    if (result.ok()) return 0;
    copymessage(result.problem == depthos::Problem::unwritable ? "The conversion was stopped by the sink"
                                                               : result.message,
                message, capacity);
  } catch (const std::exception& failure) {  // nothing may reach a C caller
    copymessage(std::string("DEPTHOS failed : ") + failure.what(), message, capacity);
  } catch (...) {
    copymessage("DEPTHOS failed", message, capacity);
  }
  return 1;
}
