/*
 * Converts text between UTF-8, UTF-16 and single code points to lowercase, classify and normalise
 * it. Whole-string work goes through ICU's UTF-16 strings and back, while to_u32 and to_utf8 use
 * the core helpers. No function keeps state, so calls can come in any order.
 */
#include "knowledge/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/text.h"

namespace qd::knowledge {

std::string lower_text(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps results independent of the user's language: "I" becomes "i" even under
  // Turkish settings.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Appends because one character may lower to several: U+0130 gives "i" plus U+0307.
void append_lower_char(std::string& out, char32_t cp) {
  icu::UnicodeString u(static_cast<UChar32>(cp));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

bool is_letter_or_digit(char32_t cp) {
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(static_cast<UChar32>(cp));
  // Catches numbers that are not alphabetic, such as "5" or U+00BD (one half).
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_search_cjk(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Each pass consumes at least one byte, so the byte count bounds the output length.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = decode_utf8(s, i, &cp);
    if (n == 0) {
      out.push_back(0xFFFD);
      // Skipping a single byte guarantees progress and lets decoding resume at the next one.
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

namespace {
std::string normalize_with(const icu::Normalizer2* n, std::string_view s) {
  // ICU returns null when a normalizer cannot be loaded; the text then passes through unchanged,
  // with no signal to the caller.
  if (n == nullptr) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString r = n->normalize(u, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  r.toUTF8String(out);
  return out;
}
}  // namespace

std::string nfc(std::string_view s) {
  UErrorCode st = U_ZERO_ERROR;
  return normalize_with(icu::Normalizer2::getNFCInstance(st), s);
}
std::string nfkc(std::string_view s) {
  UErrorCode st = U_ZERO_ERROR;
  return normalize_with(icu::Normalizer2::getNFKCInstance(st), s);
}
std::string nfd(std::string_view s) {
  UErrorCode st = U_ZERO_ERROR;
  return normalize_with(icu::Normalizer2::getNFDInstance(st), s);
}

}  // namespace qd::knowledge
