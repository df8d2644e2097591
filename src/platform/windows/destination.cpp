// destination.cpp - the destination of a run on Windows, complete or
// absent: a regular (or new) destination is written to a temporary file
// beside it and moved over it only when every byte is written (ReplaceFileW,
// which keeps the old file's attributes, or MoveFileExW); a device such as
// NUL or CON, or a pipe, is written straight into.
#include <algorithm>

#include "platform/windows/win32.h"

namespace depthos::os {

namespace {

constexpr int kTempAttempts = 100;  // fresh temporary names tried

std::wstring folderof(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"/\\:");
  if (cut == std::wstring::npos) return L".";
  if (path[cut] == L':') return path.substr(0, cut + 1);  // "C:name"
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

// Writes all n bytes; false with the reason on any failure or an interrupt.
bool writeall(HANDLE h, const uint8_t* buf, size_t n, std::string& why) {
  while (n > 0) {
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!WriteFile(h, buf, chunk, &put, nullptr)) {
      const DWORD error = GetLastError();
      if (interruptedflag()) return failed(ERROR_OPERATION_ABORTED, why);
      if (error == ERROR_OPERATION_ABORTED) continue;
      return failed(error, why);
    }
    if (put == 0) return failed(ERROR_WRITE_FAULT, why);
    buf += put;
    n -= put;
  }
  return true;
}

// A regular (or new) destination is written to a temporary file beside it
// and moved over it only when every byte is written; a device or a pipe is
// written straight into.
class WindowsDestination final : public Destination {
 public:
  explicit WindowsDestination(const Rules& rules) : rules_(rules) {}
  ~WindowsDestination() override { discard(); }
  bool openfor(const std::string& name, std::string& why);
  bool write(const uint8_t* bytes, size_t n, Refusal& refusal) override { return writeall(file_, bytes, n, refusal.reason); }
  bool steady() const override { return GetFileType(file_) == FILE_TYPE_DISK; }
  bool makeroom(long long, long long) override { return false; }  // the writes make their own room
  bool commit(Refusal& refusal) override { return finish(refusal.reason); }

 private:
  void discard() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    if (!temp_.empty()) DeleteFileW(temp_.c_str());
    temp_.clear();
    if (interruptedflag() && cleanedup != nullptr) SetEvent(cleanedup);
  }

  bool finish(std::string& why);

  const Rules rules_;
  HANDLE file_ = INVALID_HANDLE_VALUE;  // the temporary file, or the device itself
  bool direct_ = false;                 // a device or pipe
  bool replacing_ = false;
  std::wstring target_, temp_;
};

bool WindowsDestination::openfor(const std::string& name, std::string& why) {
  target_ = widen(name);
  // Opened for writing as it stands, which settles whether it may be written
  // and whether it is a file or a device.
  const HANDLE h = CreateFileW(target_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE && !rules_.replace) {  // it came after the question was asked
    CloseHandle(h);
    return failed(ERROR_FILE_EXISTS, why);
  }
  if (h != INVALID_HANDLE_VALUE) {
    if (GetFileType(h) != FILE_TYPE_DISK) {
      file_ = h;
      direct_ = true;
      return true;
    }
    CloseHandle(h);
    replacing_ = true;
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    return failed(GetLastError(), why);
  }
  const std::wstring folder = folderof(target_);
  const std::wstring sep = (folder.back() == L'\\' || folder.back() == L'/' || folder.back() == L':') ? L"" : L"\\";
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::wstring temp = folder + sep + L".dpt" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(attempt) + L".tmp";
    const HANDLE t = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (t != INVALID_HANDLE_VALUE) {
      file_ = t;
      temp_ = std::move(temp);
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
      return failed(GetLastError(), why);
    }
  }
  return failed(ERROR_FILE_EXISTS, why);
}

bool WindowsDestination::finish(std::string& why) {
  const HANDLE h = file_;
  if (direct_) {
    file_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return failed(GetLastError(), why);
    return true;
  }
  // Before an existing file is replaced, the new one is made durable.
  if (replacing_ && !FlushFileBuffers(h)) return failed(GetLastError(), why);
  if (interruptedflag()) return failed(ERROR_OPERATION_ABORTED, why);  // the last moment to give up
  file_ = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) return failed(GetLastError(), why);
  bool moved = false;
  if (replacing_) {
    moved = ReplaceFileW(target_.c_str(), temp_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                         nullptr) != 0 ||
            MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  } else {
    // A file that took the name meanwhile is someone else's and stays.
    moved = MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!moved) return failed(GetLastError(), why);
  temp_.clear();
  return true;
}

}  // namespace

std::unique_ptr<Destination> Destination::open(const std::string& name, const Rules& rules, Refusal& refusal) {
  auto dest = std::make_unique<WindowsDestination>(rules);  // Windows has no unnamed files: always named
  if (!dest->openfor(name, refusal.reason)) return nullptr;
  return dest;
}

}  // namespace depthos::os
