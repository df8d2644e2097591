// shown.cpp - names as the console shows them: well-formed UTF-8 as it
// is, everything else that could drive the terminal escaped.
#include "driver/shown.h"

#include <algorithm>

namespace depthos {

size_t utf8length(const std::string& name, size_t at) {
  // Past the end of the name this gives 0, which is below every continuation range, so a sequence
  // cut short fails the range tests without a length check.
  const auto byte = [&](size_t k) { return at + k < name.size() ? static_cast<unsigned char>(name[at + k]) : 0u; };
  const unsigned lead = byte(0);
  size_t n;
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    // A lower second byte would be an overlong form: E0 9F BF would spell U+07FF, which fits in
    // two bytes.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return n;
}

std::string shown(const std::string& name) {
  std::string out;
  auto escape = [&out](unsigned char c) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t at = 0; at < name.size();) {
    const auto c = static_cast<unsigned char>(name[at]);
    const size_t n = utf8length(name, at);
    // U+0080 to U+009F are well-formed as C2 80 to C2 9F, so only this test catches them; n == 2
    // guarantees that the second byte exists.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(name[at + 1]) <= 0x9F;
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7F)) || c1) {
      // A malformed byte has n == 0 but is escaped and stepped over as one, so the loop advances
      // and decoding resumes at the next byte; C2 9B comes out as \xc2\x9b.
      for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) escape(static_cast<unsigned char>(name[at + k]));
      at += std::max<size_t>(n, 1);
    } else {
      out.append(name, at, n);
      at += n;
    }
  }
  return out;
}

}  // namespace depthos
