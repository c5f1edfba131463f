// Text helpers shared by every module: UTF-8 checks, Unicode trimming and
// counting, cutting at character boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qd {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes one scalar value at `pos`; returns its length in bytes, or 0 when the
// bytes there are not well-formed UTF-8.
size_t decode_utf8(std::string_view s, size_t pos, char32_t* out);

// Appends the UTF-8 form of `cp` (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes leading and trailing Unicode White_Space. Invalid UTF-8 bytes are
// never treated as white space.
std::string_view trim_unicode(std::string_view s);
std::string trim_unicode_copy(std::string_view s);

// Number of Unicode scalar values in well-formed UTF-8 (invalid bytes count one each).
size_t count_scalars(std::string_view s);

// The longest prefix of `s` with at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view cut_at_utf8_boundary(std::string_view s, size_t max_bytes);

// The first `n` scalar values of `s`.
std::string_view take_scalars(std::string_view s, size_t n);

// Replaces every ill-formed sequence with U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The first byte at or after `from` that a JSON string cannot carry as it is:
// a quote, a backslash, a control character or a non-ASCII byte (s.size()
// when there is none). Eight bytes at a time: JSON readers spend most of
// their time in such runs.
size_t plain_json_text_end(std::string_view s, size_t from);

// The character a JSON short escape stands for (`e` is the letter after the
// backslash: " \\ / b f n r t), or -1 for any other letter (\u included).
int json_short_escape(char e);

// How the hex part of a JSON "\u" escape ended.
enum class JsonUnicodeEscape {
  kOk,
  kCut,           // the text ends within the digits
  kBadDigit,      // a character that is not a hex digit
  kLoneLow,       // a low surrogate without a high one before it
  kUnpairedHigh,  // a high surrogate not followed by "\u"
  kBadLow,        // a high surrogate followed by an escape that is not a low one
};

// Reads the four hex digits at `*pos` (just after "\u") and, after a high
// surrogate, the "\u" and four digits of its low half, giving the code point.
// `*pos` ends after what was read: at the offending character for kBadDigit,
// at s.size() for kCut, after the first four digits for kLoneLow and
// kUnpairedHigh, after the second four for kBadLow.
JsonUnicodeEscape read_json_unicode_escape(std::string_view s, size_t* pos, char32_t* cp);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Milliseconds since the Unix epoch; 0 when the clock is before the epoch.
int64_t now_ms();

}  // namespace qd
