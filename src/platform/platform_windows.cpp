// platform_windows.cpp - the operating system's file, console, interrupt
// and thread calls (Windows, through the wide-character API).
//
// The twin of platform_posix.cpp behind the interface of platform.h.
// File names travel through the program as UTF-8 and are widened here, so any
// name Windows takes works; the arguments come from the wide command line.
//
// The destination is complete or absent: a regular (or new) destination is
// written to a temporary file beside it and moved over it only when every
// byte is written (ReplaceFileW, which keeps the old file's attributes, or
// MoveFileExW); a device such as NUL or CON, or a pipe, is written straight
// into. Ctrl-C, Ctrl-Break and closing the console window end a run as an
// interrupt: the temporary file removed, the console mode restored, one
// message, exit status 1.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace depthos::os {

namespace {

constexpr int kTempAttempts = 100;        // fresh temporary names tried
constexpr DWORD kCloseGraceMs = 4000;     // a closing console waits this long for the clean-up
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleof(File f) { return reinterpret_cast<HANDLE>(f); }
File fileof(HANDLE h) { return reinterpret_cast<File>(h); }

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

// The system's own text for an error, without its closing full stop.
std::string reason(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s = n > 0 ? narrow(text) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

// The reason for a failure, and the result that reports it.
bool failed(DWORD error, std::string& why) {
  why = reason(error);
  return false;
}

// ---------------------------------------------------------------- interrupts

// The console's control handler runs on a thread of its own: it raises the
// flag, wakes the key wait, and breaks off a read or write the main thread
// is blocked in; the main thread then ends the run as any failure ends it.
volatile LONG interruptflag = 0;
HANDLE interruptevent = nullptr;  // set with the flag
HANDLE cleanedup = nullptr;       // set once an interrupted run has cleaned up
HANDLE mainthread = nullptr;

BOOL WINAPI oncontrol(DWORD event) {
  InterlockedExchange(&interruptflag, 1);
  if (interruptevent != nullptr) SetEvent(interruptevent);
  if (mainthread != nullptr) CancelSynchronousIo(mainthread);
  // Closing the window ends the process as soon as this returns: first let
  // the main thread remove the temporary file.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    if (cleanedup != nullptr) WaitForSingleObject(cleanedup, kCloseGraceMs);
  }
  return TRUE;
}


// ---------------------------------------------------------------- the console

HANDLE keyboard = nullptr;
DWORD savedmode = 0;
bool rawconsole = false;

// ---------------------------------------------------------------- the destination

std::wstring folderof(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"/\\:");
  if (cut == std::wstring::npos) return L".";
  if (path[cut] == L':') return path.substr(0, cut + 1);  // "C:name"
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

bool interruptedflag() { return interruptflag != 0; }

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

// ---------------------------------------------------------------- the interface

void arguments(int& argc, char**& argv) {
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return;
  texts.clear();
  for (int i = 0; i < n; ++i) texts.push_back(narrow(wide[i]));
  LocalFree(wide);
  pointers.clear();
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  argc = n;
  argv = pointers.data();
}

void startup() {
  interruptevent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  cleanedup = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainthread, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  SetConsoleCtrlHandler(oncontrol, TRUE);
  if (consoleisterminal()) SetConsoleOutputCP(CP_UTF8);  // names are UTF-8
}

void startrun() {
  InterlockedExchange(&interruptflag, 0);
  if (interruptevent != nullptr) ResetEvent(interruptevent);
  if (cleanedup != nullptr) ResetEvent(cleanedup);
}

bool interrupted() { return interruptedflag(); }

bool consoleisterminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int processors() {
  DWORD_PTR mine = 0, all = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &all) && mine != 0) {
    return std::popcount(static_cast<unsigned long long>(mine));
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<int>(info.dwNumberOfProcessors);
}

bool regularfile(File f) { return GetFileType(handleof(f)) == FILE_TYPE_DISK; }

bool canwait(File f) { return GetFileType(handleof(f)) != FILE_TYPE_DISK; }

std::unique_ptr<Destination> Destination::open(const std::string& name, const Rules& rules, Refusal& refusal) {
  auto dest = std::make_unique<WindowsDestination>(rules);  // Windows has no unnamed files: always named
  if (!dest->openfor(name, refusal.reason)) return nullptr;
  return dest;
}

File openread(const std::string& name) {
  const HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE && interruptedflag()) {
    CloseHandle(h);
    return kNoFile;
  }
  return h == INVALID_HANDLE_VALUE ? kNoFile : fileof(h);
}

bool exists(const std::string& name) {
  return GetFileAttributesW(widen(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isfolder(const std::string& name) {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return true;
  const DWORD attributes = GetFileAttributesW(widen(name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string folderreason() { return reason(ERROR_DIRECTORY); }

long readsome(File f, uint8_t* buf, int n, bool) {
  for (;;) {
    DWORD got = 0;
    if (ReadFile(handleof(f), buf, static_cast<DWORD>(n), &got, nullptr)) return static_cast<long>(got);
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;  // the writer is gone: the end
    if (interruptedflag() || error != ERROR_OPERATION_ABORTED) return -1;
  }
}

void closefile(File f) {
  if (f != kNoFile) CloseHandle(handleof(f));
}

int readkey() {
  keyboard = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (keyboard == nullptr || keyboard == INVALID_HANDLE_VALUE) return -1;
  if (!GetConsoleMode(keyboard, &mode)) {
    // A pipe or a file: its next byte; the end of input is a no.
    uint8_t key = 0;
    return readsome(fileof(keyboard), &key, 1, true) == 1 ? key : -1;
  }
  // The console: one key, without echo and without Enter. Ctrl-C still
  // reaches the control handler.
  savedmode = mode;
  rawconsole = true;
  SetConsoleMode(keyboard, (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT);
  FlushConsoleInputBuffer(keyboard);
  int key = -1;
  for (;;) {
    const HANDLE waits[2] = {keyboard, interruptevent};
    WaitForMultipleObjects(interruptevent != nullptr ? 2 : 1, waits, FALSE, INFINITE);
    if (interruptedflag()) break;
    INPUT_RECORD record;
    DWORD n = 0;
    if (!ReadConsoleInputW(keyboard, &record, 1, &n) || n == 0) break;
    const KEY_EVENT_RECORD& k = record.Event.KeyEvent;
    if (record.EventType == KEY_EVENT && k.bKeyDown && k.uChar.UnicodeChar != 0) {
      key = k.uChar.UnicodeChar < 256 ? static_cast<int>(k.uChar.UnicodeChar) : 0;
      break;
    }
  }
  restoreconsole();
  return interruptedflag() ? -1 : key;
}

void restoreconsole() {
  if (!rawconsole) return;
  rawconsole = false;
  SetConsoleMode(keyboard, savedmode);
}

void helperthread() {}  // the control handler has a thread of its own

void prefault(void*, size_t) {}  // the pages come as they are first used


}  // namespace depthos::os
