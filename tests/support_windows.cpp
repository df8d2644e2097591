// support_windows.cpp - starting the built program as a child process with
// pipes to its standard input and output, on Windows (and under wine). The
// POSIX-only helpers answer that they cannot help.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <stdexcept>

#include "platform/windows/text.h"
#include "support.h"

#ifndef DEPTHOS_EXE
#error "DEPTHOS_EXE must name the built executable"
#endif

namespace testing_support {

namespace {

using depthos::os::widen;

// One argument quoted as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring& arg) {
  std::wstring q = L"\"";
  // Backslashes are held back until the next character shows whether they precede a quote, because
  // the parser treats them as escapes only there.
  size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Before a quote each backslash is doubled and one more escapes the quote, so one backslash
    // and a quote become three backslashes and a quote. Before other characters the run is copied
    // as it stands.
    q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  q.append(2 * slashes, L'\\');
  return q + L"\"";
}

HANDLE handleof(int id) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(id)); }
int idof(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

}  // namespace

// The process handle and the parent's two pipe ends pass to the caller in Running, and finish
// closes them.
Running startdepthos(const std::vector<std::string>& args, const std::string& cwd, const Launch&) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE inread, inwrite, outread, outwrite;
  if (!CreatePipe(&inread, &inwrite, &inherit, 0) || !CreatePipe(&outread, &outwrite, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // Both pipes were created inheritable. If the child inherited the write end of its own input,
  // closing ours would never give it end of input.
  SetHandleInformation(inwrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outread, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = quoted(widen(DEPTHOS_EXE));
  for (const auto& a : args) line += L" " + quoted(widen(a));
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = inread;
  start.hStdOutput = outwrite;
  start.hStdError = outwrite;
  PROCESS_INFORMATION child = {};
  const std::wstring folder = widen(cwd);
  // CreateProcessW may write into the command line, hence the mutable buffer. With no application
  // name, the first quoted word names the program; an empty cwd keeps the parent's folder.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &start, &child)) {
    throw std::runtime_error("CreateProcessW failed");
  }
  CloseHandle(child.hThread);
  CloseHandle(inread);
  // While the parent held this write end, reading the output would never end after the child
  // exits.
  CloseHandle(outwrite);
  return Running{idof(child.hProcess), idof(inwrite), idof(outread)};
}

// Searches all the text gathered so far, so a match split between two reads is found. It also
// returns when the output ends without the text.
void readuntil(Running& child, std::string& out, const std::string& text) {
  char buf[4096];
  DWORD n = 0;
  while (out.find(text) == std::string::npos && ReadFile(handleof(child.output), buf, sizeof buf, &n, nullptr) && n > 0) {
    out.append(buf, n);
  }
}

Outcome finish(Running& child, std::string out) {
  // Closing the input lets a child still reading see its end; -1 marks it closed already.
  if (child.input != -1) CloseHandle(handleof(child.input));
  child.input = -1;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(handleof(child.output), buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(handleof(child.output));
  // Waits only once the output is drained, since a child blocked on a full pipe would never exit.
  WaitForSingleObject(handleof(child.pid), INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(handleof(child.pid), &status);
  CloseHandle(handleof(child.pid));
  Outcome r;
  r.status = static_cast<int>(status);
  r.raw = out;
  // Console text ends its lines with CR LF there; the tests compare lines.
  for (size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos;) out.erase(at, 1);
  r.out = std::move(out);
  return r;
}

Outcome rundepthos(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& input, const Launch& how) {
  Running child = startdepthos(args, cwd, how);
  if (!input.empty()) {
    DWORD put = 0;
    WriteFile(handleof(child.input), input.data(), static_cast<DWORD>(input.size()), &put, nullptr);
  }
  return finish(child);
}

// There is no POSIX shell to run the image tools' command lines in.
Outcome shell(const std::string&) { return Outcome{}; }
bool havecommand(const std::string&) { return false; }
bool emulated() { return false; }
std::string shellcommand() { return DEPTHOS_EXE; }
bool waitforfilein(int, const std::string&) { return false; }
int modeoffilein(int, const std::string&) { return -1; }
bool seconduser(int&, int&, const char*) { return false; }

std::string publiccopy(const std::string&) { return {}; }
bool testgroup(const char*, int&) { return false; }
bool groupmember(const char*, const char*, int&, int&) { return false; }
SmallDisk::SmallDisk(const std::string&, const Scratch& dir, int) : where(dir.path("disk")) {}
SmallDisk::~SmallDisk() {}
bool SmallDisk::leave(long long) { return false; }
long long SmallDisk::freebytes() const { return -1; }


QuietConsole::QuietConsole() {
  // Text buffered earlier must reach the real output before descriptor 1 is redirected.
  std::fflush(stdout);
  saved = _dup(1);
  const int null = _open("NUL", _O_WRONLY);
  _dup2(null, 1);
  _close(null);
}

QuietConsole::~QuietConsole() {
  // Flushed while descriptor 1 still leads to NUL, or the buffered text would appear on the
  // restored console.
  std::fflush(stdout);
  _dup2(saved, 1);
  _close(saved);
}

}  // namespace testing_support
