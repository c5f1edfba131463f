/*
 * Reads, checks, repairs and writes UTF-8 held in plain byte strings, and adds two scanners for
 * JSON string contents. decode_utf8 is the strict core: it returns 0 for ill-formed bytes, and
 * each caller decides what that means, such as rejecting the text, stepping over one byte or
 * writing U+FFFD. Validation, counting and repair first skip ASCII through ascii_run and decode
 * only what remains. The functions share no state, and those returning a string_view point into
 * the caller's bytes, which must outlive the result.
 */
#include "core/text.h"

#include <bit>
#include <chrono>
#include <cstring>

namespace qd {

// The lead byte gives the length, the first payload bits and the smallest code point that needs
// that length; each further byte adds six bits. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC. `*out` is
// written only on success, so callers must test the result before using it.
size_t decode_utf8(std::string_view s, size_t pos, char32_t* out) {
  if (pos >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (80 to BF) or a byte from F8 up cannot start a sequence.
    return 0;
  }
  // Must come before the loop, which indexes up to pos + len - 1.
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 has the right bit pattern but gives 0, below 0x80. The
  // upper bound matters because four bytes can carry values up to 0x1FFFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Length of the leading run of ASCII bytes in `s` from `pos`, eight at a time.
size_t ascii_run(std::string_view s, size_t pos) {
  const size_t start = pos;
  while (pos + 8 <= s.size()) {
    uint64_t word;
    // memcpy allows a load from any alignment. Byte order does not matter here, as the test only
    // asks whether some byte has its top bit set.
    std::memcpy(&word, s.data() + pos, 8);
    // The byte loop below then finds the exact end: seven letters followed by C3 stop the word
    // loop at once and are counted one by one as 7.
    if (word & kHighBits) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos - start;
}

}  // namespace

// Each outer pass makes progress, because ascii_run stops only at the end or at a byte of 0x80 or
// more, which the inner loop then consumes or rejects. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    i += ascii_run(s, i);
    // Non-ASCII text mostly comes in short runs between ASCII ones.
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) {
      char32_t cp;
      const size_t n = decode_utf8(s, i, &cp);
      if (n == 0) return false;
      i += n;
    }
  }
  return true;
}

// Splits `cp` into six-bit groups from the top; U+00E9 becomes C3 (0xC0 | 3) and A9 (0x80 | 0x29).
// There is no check for surrogates or values above 0x10FFFF, so the caller must keep to scalar
// values.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const size_t n = decode_utf8(s, begin, &cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  // Walks back over at most three continuation bytes, since a sequence has no more than four
  // bytes, and never past `begin`.
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp;
    const size_t n = decode_utf8(s, start, &cp);
    // The decoded length must reach exactly to `end`. In "a", 20, 80 the step back lands on the
    // space, but its length 1 differs from the 2 bytes left, so the stray 80 and the space before
    // it stay.
    if (n != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string trim_unicode_copy(std::string_view s) { return std::string(trim_unicode(s)); }

// An ill-formed byte advances by one and counts as one, so a cut-off E2 82 counts as 2.
size_t count_scalars(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = ascii_run(s, i);
    if (run > 0) {
      count += run;
      i += run;
      continue;
    }
    char32_t cp;
    const size_t n = decode_utf8(s, i, &cp);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

// Steps over ill-formed bytes as count_scalars does, so both agree on what one unit is. An `n`
// beyond the count gives the whole text.
std::string_view take_scalars(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    char32_t cp;
    const size_t len = decode_utf8(s, i, &cp);
    i += len == 0 ? 1 : len;
    --n;
  }
  return s.substr(0, i);
}

std::string_view cut_at_utf8_boundary(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // `s[end]` is the first byte cut off, and it exists because s is longer than max_bytes. For 61
  // C3 A9 with a limit of 2, `end` moves from 2 to 1 and leaves "a".
  size_t end = max_bytes;
  // Never end between a lead byte and its continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  // Only a starting size: each ill-formed byte grows from one byte to three.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = ascii_run(s, i);
    if (run > 0) {
      out.append(s.substr(i, run));
      i += run;
      continue;
    }
    char32_t cp;
    const size_t n = decode_utf8(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves one byte, not a whole sequence, so any valid character right after the bad byte is
      // kept. A cut-off E2 82 gives two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// This is wall-clock time, which can be set back, so a later reading may be smaller.
int64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

int json_short_escape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

namespace {

// `*pos` moves on only after a good digit, so on failure it rests on the offending character or at
// the end. `*out` is set only after all four digits.
JsonUnicodeEscape read_hex4(std::string_view s, size_t* pos, char32_t* out) {
  char32_t v = 0;
  for (int k = 0; k < 4; ++k, ++*pos) {
    if (*pos >= s.size()) return JsonUnicodeEscape::kCut;
    const char c = s[*pos];
    int h = -1;
    if (c >= '0' && c <= '9') h = c - '0';
    if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    if (h < 0) return JsonUnicodeEscape::kBadDigit;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  *out = v;
  return JsonUnicodeEscape::kOk;
}

}  // namespace

JsonUnicodeEscape read_json_unicode_escape(std::string_view s, size_t* pos, char32_t* cp) {
  char32_t hi = 0;
  if (JsonUnicodeEscape r = read_hex4(s, pos, &hi); r != JsonUnicodeEscape::kOk) return r;
  if (hi >= 0xDC00 && hi <= 0xDFFF) return JsonUnicodeEscape::kLoneLow;
  if (hi < 0xD800 || hi > 0xDBFF) {
    *cp = hi;
    return JsonUnicodeEscape::kOk;
  }
  // A successful read_hex4 leaves `*pos` at most s.size(), so the subtraction cannot wrap, and it
  // guards the two index reads after it.
  if (s.size() - *pos < 2 || s[*pos] != '\\' || s[*pos + 1] != 'u') return JsonUnicodeEscape::kUnpairedHigh;
  *pos += 2;
  char32_t lo = 0;
  if (JsonUnicodeEscape r = read_hex4(s, pos, &lo); r != JsonUnicodeEscape::kOk) return r;
  // Both halves are now known to be in range, each giving ten bits: D83D DE00 gives 0x10000 +
  // 0xF400 + 0x200 = 0x1F600.
  if (lo < 0xDC00 || lo > 0xDFFF) return JsonUnicodeEscape::kBadLow;
  *cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
  return JsonUnicodeEscape::kOk;
}

// Marks the stop bytes of a word by their high bits, then turns the lowest mark into an index: a
// quote at byte 2 marks bit 23, and 23 >> 3 is 2.
size_t plain_json_text_end(std::string_view s, size_t from) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t j = from;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  for (; j + 8 <= n; j += 8) {
    uint64_t w;
    std::memcpy(&w, p + j, 8);
    // XOR turns each matching byte into zero, which reduces the search for a quote or backslash to
    // a search for a zero byte.
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t slash = w ^ (kOnes * '\\');
    // "Some byte is zero" for the quote and backslash, "some byte is below
    // 0x20" for controls; the high bit of w itself marks non-ASCII.
    const uint64_t stop = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w) & kHigh;
    if (stop == 0) continue;
    // The lowest marked byte is exact (a borrow only runs upwards from a
    // marked byte), so it is the first stop.
    if constexpr (std::endian::native == std::endian::little) return j + (std::countr_zero(stop) >> 3);
    // On other byte orders the lowest bits are not the first byte, so the loop below searches this
    // word again byte by byte.
    break;
  }
  for (; j < n; ++j) {
    const auto c = static_cast<unsigned char>(p[j]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return j;
}

}  // namespace qd
