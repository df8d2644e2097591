// shown_test.cpp - names as the console shows them: well-formed UTF-8 as it
// stands, and every control character and ill-formed byte escaped.
#include <gtest/gtest.h>

#include <string>

#include "driver/shown.h"

namespace {

// An escaped character gives one lower-case \xhh per byte, so C2 9B, well-formed but a control,
// becomes two escapes.
TEST(Shown, ControlsAndIllFormedBytesAreEscapedTheRestStands) {
  // The C1 literal is split before 1m because a hex escape takes in all following hex digits and
  // would swallow the 1.
  const struct {
    const char* what;
    std::string name, shown;
  } cases[] = {
      {"plain", "depth.pcx", "depth.pcx"},
      {"two bytes", "d\xC3\xA9pth", "d\xC3\xA9pth"},
      {"three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"the last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"the first after C1", "\xC2\xA0", "\xC2\xA0"},
      {"escape", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"line end", "a\nb", "a\\x0ab"},
      {"delete", "a\x7f", "a\\x7f"},
      {"C1 control", "a\xC2\x9B" "1m", "a\\xc2\\x9b1m"},
      {"stray continuation byte", "a\x80z", "a\\x80z"},
      {"overlong two bytes", "\xC0\xAF", "\\xc0\\xaf"},
      {"overlong three bytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", "\\xf0\\x8f\\xbf\\xbf"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"no such lead byte", "\xF5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"cut short", "a\xE2\x82", "a\\xe2\\x82"},
      {"cut short by a plain byte", "\xE2\x82z", "\\xe2\\x82z"},
  };
  for (const auto& c : cases) EXPECT_EQ(depthos::shown(c.name), c.shown) << c.what;
}

// utf8length() is asked at each byte, not just at sequence starts.
TEST(Shown, TheLengthOfEachSequence) {
  const std::string name = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC0\xAF";
  // One entry per byte of name. Zero stands for a byte that starts no well-formed sequence: the
  // continuation bytes, and both bytes of the overlong C0 AF at the end.
  const size_t expected[] = {1, 2, 0, 3, 0, 0, 4, 0, 0, 0, 0, 0};
  for (size_t at = 0; at < name.size(); ++at) EXPECT_EQ(depthos::utf8length(name, at), expected[at]) << at;
}

}  // namespace
