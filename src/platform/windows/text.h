// text.h - names between the program's UTF-8 and Windows' wide characters.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace depthos::os {

// Each direction calls the system's converter twice, first to measure and then to fill; with no
// error flag passed, malformed text does not make it fail.
inline std::wstring widen(const std::string& s) {
  // The converter takes a length of zero as an error.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // The -1 counts the closing null too: 1 is an empty text, 0 a failure.
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  // Drops that null: "é" measures 3 and keeps 2 bytes.
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

}  // namespace depthos::os
