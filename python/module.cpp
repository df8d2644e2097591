// module.cpp - the converter as the Python module depthos._depthos: a PCX
// converted as the command line converts it, and a depth array made into
// the stereogram's indices and palette, with the interpreter's lock given
// up while it works.
//
// An array goes in as the PCX the command line would read (a header and
// one run-length encoded line for each row, made as the library reads
// them), and the stereogram comes out of the library's PCX as it is written:
// its lines decoded into the indices array, its trailer into the palette.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "depthos.h"

namespace py = pybind11;

namespace {

constexpr int kHeader = depthos::kHeaderBytes;
constexpr int kColours = 256 * 3;
constexpr int kMinWidth = 12, kMaxWidth = 4096;
constexpr int kCountFlag = 0xC0, kMaxRun = 63;

// A conversion that failed, as depthos.Error with the library's message.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The PCX of a depth array, read as it is made: the header, then each row
// run-length encoded as the file format has it.
class ArraySource final : public depthos::Source {
 public:
  ArraySource(const uint8_t* depth, int width, int height) : depth_(depth), width_(width), height_(height) {
    uint8_t* h = pending_.data();
    h[0] = 10, h[1] = 5, h[2] = 1, h[3] = 8;  // ZSoft, version 5, run-length, 8 bits
    auto word = [&](int at, int v) { h[at] = static_cast<uint8_t>(v), h[at + 1] = static_cast<uint8_t>(v >> 8); };
    word(8, width - 1);
    word(10, height - 1);
    h[65] = 1;
    word(66, width);
    pending_.resize(kHeader);
  }
  long read(unsigned char* into, long capacity) override {
    while (at_ == pending_.size() && row_ < height_) encoderow();
    const size_t n = std::min(pending_.size() - at_, static_cast<size_t>(capacity));
    std::memcpy(into, pending_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  bool steady() const override { return true; }

 private:
  void encoderow() {
    pending_.clear();
    at_ = 0;
    const uint8_t* r = depth_ + static_cast<size_t>(row_++) * static_cast<size_t>(width_);
    for (int x = 0; x < width_;) {
      int n = 1;
      while (x + n < width_ && n < kMaxRun && r[x + n] == r[x]) ++n;
      if (n > 1 || r[x] >= kCountFlag) pending_.push_back(static_cast<uint8_t>(kCountFlag + n));
      pending_.push_back(r[x]);
      x += n;
    }
  }
  const uint8_t* depth_;
  int width_, height_, row_ = 0;
  std::vector<uint8_t> pending_ = std::vector<uint8_t>(kHeader);
  size_t at_ = 0;
};

// The stereogram's PCX, decoded as it comes: past the header, the packets of
// width x height indices, then the trailer's marker and colours.
class ArraySink final : public depthos::Sink {
 public:
  ArraySink(uint8_t* indices, size_t pixels, uint8_t* palette) : out_(indices), pixels_(pixels), palette_(palette) {}
  bool write(const unsigned char* bytes, std::size_t count) override {
    for (std::size_t k = 0; k < count; ++k) take(bytes[k]);
    return true;
  }
  bool steady() const override { return true; }

 private:
  void take(uint8_t byte) {
    if (header_ < kHeader) {
      ++header_;
    } else if (done_ < pixels_) {
      if (run_ > 0) {  // the value of a run
        const size_t n = std::min(static_cast<size_t>(run_), pixels_ - done_);
        std::memset(out_ + done_, byte, n);
        done_ += n;
        run_ = 0;
      } else if (byte >= kCountFlag) {
        run_ = byte - kCountFlag;
      } else {
        out_[done_++] = byte;
      }
    } else if (marker_) {
      if (colour_ < kColours) palette_[colour_++] = byte;
    } else {
      marker_ = true;
    }
  }
  uint8_t* out_;
  size_t pixels_, done_ = 0;
  uint8_t* palette_;
  int header_ = 0, run_ = 0, colour_ = 0;
  bool marker_ = false;
};

// A sink that keeps the bytes.
struct Kept final : depthos::Sink {
  std::string bytes;
  bool write(const unsigned char* data, std::size_t count) override {
    bytes.append(reinterpret_cast<const char*>(data), count);
    return true;
  }
  bool steady() const override { return true; }
};

// What a conversion from Python may be given: a progress callable, called
// (with the interpreter's lock) as the share of lines done grows; and, on
// the main thread, Ctrl-C, which stops it and raises KeyboardInterrupt.
class Watch {
 public:
  explicit Watch(py::object progress) : progress_(std::move(progress)) {
    const py::object threading = py::module_::import("threading");
    mainthread_ = threading.attr("current_thread")().is(threading.attr("main_thread")());
  }
  depthos::Options options() {
    depthos::Options options;
    options.stop = [this] { return asked(); };
    if (!progress_.is_none()) {
      options.progress = [this](int line, int height) { report(line, height); };
    }
    return options;
  }
  // After the conversion, with the lock: what stopped it, raised.
  void raise() {
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  static constexpr auto kSignalsEvery = std::chrono::milliseconds(20);
  bool asked() {
    if (stop_) return true;
    if (!mainthread_) return false;  // signals reach the main thread alone
    const auto now = std::chrono::steady_clock::now();
    if (now - lastlook_ < kSignalsEvery) return false;
    lastlook_ = now;
    py::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) fail();
    return stop_;
  }
  void report(int line, int height) {
    const int percent = static_cast<int>(static_cast<long long>(line) * 100 / height);
    if (percent == shown_ && line != height) return;
    shown_ = percent;
    py::gil_scoped_acquire lock;
    try {
      progress_(line, height);
    } catch (py::error_already_set& failure) {
      failure.restore();
      fail();
    }
  }
  void fail() {  // with the lock, the Python error set
    if (!thrown_) thrown_ = std::make_exception_ptr(py::error_already_set());
    stop_ = true;
  }
  py::object progress_;
  bool mainthread_ = false;
  std::chrono::steady_clock::time_point lastlook_{};
  int shown_ = -1;
  std::exception_ptr thrown_;
  std::atomic<bool> stop_{false};
};

void check(const depthos::Result& result, Watch& watch) {
  watch.raise();
  if (!result.ok()) throw Failure(result.message);
}

py::bytes convert(py::bytes pcx, py::object progress) {
  const std::string source = pcx;
  Kept sink;
  Watch watch(std::move(progress));
  depthos::Result result;
  {
    py::gil_scoped_release unlocked;
    result = depthos::convert(reinterpret_cast<const unsigned char*>(source.data()), source.size(), sink,
                              watch.options());
  }
  check(result, watch);
  return py::bytes(sink.bytes);
}

py::tuple stereogram(py::buffer depth, py::object progress) {
  const py::buffer_info info = depth.request();
  if (info.ndim != 2) throw py::value_error("depthos.stereogram takes a 2-D array of depth indices, height x width");
  if (info.itemsize != 1 || (info.format != "B" && info.format != "c")) {
    throw py::type_error("depthos.stereogram takes depth indices of uint8, not of format '" + info.format + "'");
  }
  const auto height = info.shape[0], width = info.shape[1];
  if (info.strides[1] != 1 || info.strides[0] != width) {
    throw py::value_error("depthos.stereogram takes a C-contiguous array (numpy.ascontiguousarray makes one)");
  }
  if (width < kMinWidth || width > kMaxWidth) {
    throw py::value_error("depthos.stereogram takes 12 to 4096 pixels a row, not " + std::to_string(width));
  }
  if (height < 1 || height > 65535) {
    throw py::value_error("depthos.stereogram takes 1 to 65535 rows, not " + std::to_string(height));
  }
  py::array_t<uint8_t> indices({height, width}), palette({py::ssize_t{256}, py::ssize_t{3}});
  ArraySource source(static_cast<const uint8_t*>(info.ptr), static_cast<int>(width), static_cast<int>(height));
  ArraySink sink(indices.mutable_data(), static_cast<size_t>(height * width), palette.mutable_data());
  Watch watch(std::move(progress));
  depthos::Result result;
  {
    py::gil_scoped_release unlocked;
    result = depthos::convert(source, sink, watch.options());
  }
  check(result, watch);
  return py::make_tuple(indices, palette);
}

}  // namespace

PYBIND11_MODULE(_depthos, m) {
  m.doc() = "The DEPTHOS converter: depth maps into random-dot autostereograms.";
  py::register_exception<Failure>(m, "Error", PyExc_ValueError);
  m.def("convert", &convert, py::arg("pcx"), py::kw_only(), py::arg("progress") = py::none(),
        "The stereogram of a 256-colour PCX depth map, as PCX bytes: the command line's destination, byte for "
        "byte. Raises depthos.Error with the converter's message for a source it refuses.");
  m.def("stereogram", &stereogram, py::arg("depth"), py::kw_only(), py::arg("progress") = py::none(),
        "(indices, palette) of the stereogram of a height x width array of uint8 depth indices (0 far, 255 near; "
        "12 to 4096 wide): a uint8 array height x width and a uint8 array 256 x 3, the very pixels and palette of "
        "the PCX the same depth map gives.");
}
