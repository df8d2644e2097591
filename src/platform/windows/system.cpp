// system.cpp - the operating system's console, interrupt, file and thread
// calls on Windows, through the wide-character API. File names travel
// through the program as UTF-8 and are widened here, so any name Windows
// takes works; the arguments come from the wide command line. Ctrl-C,
// Ctrl-Break and closing the console window end a run as an interrupt: the
// temporary file removed, the console mode restored, one message, exit
// status 1.
#include "platform/windows/win32.h"

#include <shellapi.h>

#include <bit>
#include <vector>

namespace depthos::os {

HANDLE cleanedup = nullptr;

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

bool failed(DWORD error, std::string& why) {
  why = reason(error);
  return false;
}

namespace {

constexpr DWORD kCloseGraceMs = 4000;  // a closing console waits this long for the clean-up
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ---------------------------------------------------------------- interrupts

// The console's control handler runs on a thread of its own: it raises the
// flag, wakes the key wait, and breaks off a read or write the main thread
// is blocked in; the main thread then ends the run as any failure ends it.
volatile LONG interruptflag = 0;
HANDLE interruptevent = nullptr;  // set with the flag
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

}  // namespace

bool interruptedflag() { return interruptflag != 0; }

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

File openread(const std::string& name, std::string& why) {
  const HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = GetLastError();
  why.clear();
  if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && exists(name)) {
    why = reason(error);
  }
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
