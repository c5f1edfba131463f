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

// The validators scan ASCII eight bytes at a time; every odd sequence is
// tried at each offset around a word boundary and must be judged exactly as
// a plain decode, one scalar value at a time, judges it.
TEST(Text, Utf8FastPathsAgreeWithScalarDecodingAtEveryOffset) {
  const char* pieces[] = {
      "\xC3\xA9",          "\xE6\xB0\xB4",      "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",  // well-formed, incl. U+10FFFF
      "\xC0\xAF",          "\xC1\xBF",          "\xE0\x80\xAF",     "\xF0\x80\x80\xAF",  // overlong
      "\xED\xA0\x80",     "\xED\xBF\xBF",      "\xF4\x90\x80\x80",                        // surrogates, > U+10FFFF
      "\x80",              "\xBF\x80",          "\xE6\xB0",          "\xF0\x9F\x98",       // stray / cut short
      "\xF5\x80\x80\x80", "\xFF",              "\xC3" "a",             "\xE6\xB0\xB4\xB4",
      "\x7F",
  };
  auto plain_valid = [](std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      char32_t cp;
      const size_t n = decode_utf8(s, i, &cp);
      if (n == 0) return false;
      i += n;
    }
    return true;
  };
  auto plain_repair = [](std::string_view s) {
    std::string out;
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++count) {
      char32_t cp;
      const size_t n = decode_utf8(s, i, &cp);
      out += n == 0 ? std::string("\xEF\xBF\xBD") : std::string(s.substr(i, n));
      i += n == 0 ? 1 : n;
    }
    return std::make_pair(out, count);
  };
  for (const char* piece : pieces) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string s = std::string(before, 'a') + piece + std::string(after, 'z');
        SCOPED_TRACE(testing::Message() << "piece " << testing::PrintToString(std::string(piece)) << " after "
                                        << before << " bytes, " << after << " after");
        EXPECT_EQ(is_valid_utf8(s), plain_valid(s));
        const auto [repaired, count] = plain_repair(s);
        EXPECT_EQ(to_valid_utf8(s), repaired);
        EXPECT_EQ(count_scalars(s), count);
      }
    }
  }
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

// The eight-bytes-at-a-time scan stops where a byte-by-byte one does, for
// every kind of stop at every place in and around a word.
TEST(Text, PlainJsonTextEndMatchesAByteScan) {
  auto slow = [](std::string_view s, size_t from) {
    size_t j = from;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++j;
    }
    return j;
  };
  const char stops[] = {'"', '\\', '\0', '\x1f', '\x7f' /* not a stop */, '\x80', '\xff', ' ' /* not a stop */};
  for (size_t len = 0; len < 20; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (char stop : stops) {
        std::string s(len, 'a');
        if (at < len) s[at] = stop;
        for (size_t from = 0; from <= len; ++from) {
          ASSERT_EQ(plain_json_text_end(s, from), slow(s, from)) << len << " " << at << " " << int(stop) << " " << from;
        }
      }
    }
  }
}

// Where each kind of "\u" escape ends: the strict parser's error positions
// and the quick readers' refusals both come from here.
TEST(Text, JsonUnicodeEscapeOutcomesAndEndPositions) {
  using E = JsonUnicodeEscape;
  struct Case {
    std::string_view text;  // what follows "\u"
    E outcome;
    size_t end;
    char32_t cp;
  } cases[] = {
      {"0041", E::kOk, 4, U'A'},
      {"00e9rest", E::kOk, 4, 0xE9},
      {"D83D\\uDE00", E::kOk, 10, 0x1F600},
      {"dbff\\udfff", E::kOk, 10, 0x10FFFF},
      {"", E::kCut, 0, 0},
      {"00", E::kCut, 2, 0},
      {"0G00", E::kBadDigit, 1, 0},
      {"0G", E::kBadDigit, 1, 0},  // a bad digit counts before the cut
      {"DC00", E::kLoneLow, 4, 0},
      {"D83D", E::kUnpairedHigh, 4, 0},
      {"D83Dx\\uDE00", E::kUnpairedHigh, 4, 0},
      {"D83D\\", E::kUnpairedHigh, 4, 0},
      {"D83D\\u0041", E::kBadLow, 10, 0},
      {"D83D\\uD83D", E::kBadLow, 10, 0},
      {"D83D\\uDE", E::kCut, 8, 0},
      {"D83D\\uDEZ0", E::kBadDigit, 8, 0},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    char32_t cp = 0;
    EXPECT_EQ(read_json_unicode_escape(c.text, &pos, &cp), c.outcome) << c.text;
    if (c.outcome != E::kCut) {
      EXPECT_EQ(pos, c.end) << c.text;
    }
    if (c.outcome == E::kOk) {
      EXPECT_EQ(cp, c.cp) << c.text;
    }
  }
}

}  // namespace
}  // namespace qd
