// capi.cpp - depthos_convert and depthos_convert_with, the library's C
// face: the conversion of a source in memory into a C sink, with a progress
// callback that may stop it, its kind of problem and its message copied out
// for the caller.
#include <atomic>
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

// What ended it, as the C face numbers it: Problem in its order.
int kindof(depthos::Problem problem) { return static_cast<int>(problem); }
static_assert(static_cast<int>(depthos::Problem::notpcx256) == DEPTHOS_NOT_PCX256 &&
              static_cast<int>(depthos::Problem::damaged) == DEPTHOS_DAMAGED &&
              static_cast<int>(depthos::Problem::stopped) == DEPTHOS_STOPPED &&
              static_cast<int>(depthos::Problem::nomemory) == DEPTHOS_NO_MEMORY);

}  // namespace

extern "C" int depthos_convert_with(const unsigned char* source, size_t size, depthos_sink sink, void* context,
                                    depthos_progress progress, void* progresscontext, char* message,
                                    size_t capacity) {
  copymessage("", message, capacity);
  if (sink == nullptr || (source == nullptr && size > 0)) {
    copymessage("depthos_convert needs a source and a sink", message, capacity);
    return DEPTHOS_FAILED;
  }
  try {
    CSink to(sink, context);
    depthos::Options options;
    std::atomic<bool> stop{false};  // the callback's answer, from the thread that writes
    if (progress != nullptr) {
      options.progress = [&](int line, int height) {
        if (progress(progresscontext, line, height) != 0) stop = true;
      };
      options.stop = [&] { return stop.load(); };
    }
    const depthos::Result result = depthos::convert(source, size, to, options);
    if (result.ok()) return DEPTHOS_DONE;
    copymessage(result.problem == depthos::Problem::unwritable ? "The conversion was stopped by the sink"
                                                               : result.message,
                message, capacity);
    return kindof(result.problem);
  } catch (const std::exception& failure) {  // nothing may reach a C caller
    copymessage(std::string("DEPTHOS failed : ") + failure.what(), message, capacity);
  } catch (...) {
    copymessage("DEPTHOS failed", message, capacity);
  }
  return DEPTHOS_FAILED;
}

extern "C" int depthos_convert(const unsigned char* source, size_t size, depthos_sink sink, void* context,
                               char* message, size_t capacity) {
  return depthos_convert_with(source, size, sink, context, nullptr, nullptr, message, capacity) == DEPTHOS_DONE ? 0 : 1;
}
