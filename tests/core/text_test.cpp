#include <gtest/gtest.h>

#include "core/text.h"

namespace qd {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\xE3\x80\x80" "abc" "\xC2\xA0", "abc"},         // ideographic space, no-break space
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},         // zero-width space is not White_Space
      {"\x85x\xE2\x80\xA8", "\x85x"},                   // a lone 0x85 byte is not U+0085
      {"\xC2\x85x\xE2\x80\xA8", "x"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, Utf8ValidationAndCounting) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xE6\xB0\xB4 \xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\xB0", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(count_scalars("a\xE6\xB0\xB4\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(take_scalars("\xE6\xB0\xB4\xE6\xB3\xB5x", 2), "\xE6\xB0\xB4\xE6\xB3\xB5");
}

TEST(Text, CutNeverSplitsACharacter) {
  const std::string s = "ab\xE6\xB0\xB4";  // 5 bytes
  EXPECT_EQ(cut_at_utf8_boundary(s, 5), s);
  EXPECT_EQ(cut_at_utf8_boundary(s, 4), "ab");
  EXPECT_EQ(cut_at_utf8_boundary(s, 3), "ab");
  EXPECT_EQ(cut_at_utf8_boundary(s, 2), "ab");
  EXPECT_EQ(cut_at_utf8_boundary(s, 0), "");
  EXPECT_EQ(to_valid_utf8("a\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qd
