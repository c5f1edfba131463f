// Unicode character classes and case mappings used by the search and the
// tokenizer (ICU tables).
#pragma once

#include <string>
#include <string_view>

namespace qd::knowledge {

// Full lowercase mapping of a whole text (context-sensitive: Final_Sigma).
std::string lower_text(std::string_view s);
// Full lowercase mapping of one character on its own.
void append_lower_char(std::string& out, char32_t cp);

// Alphabetic property, or a Numeric general category (Nd, Nl, No).
bool is_letter_or_digit(char32_t cp);
// The CJK ideograph blocks the search splits into pairs.
bool is_search_cjk(char32_t cp);

// Decodes valid UTF-8 into scalar values (invalid bytes become U+FFFD).
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);

// Normalisation forms.
std::string nfc(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfd(std::string_view s);

}  // namespace qd::knowledge
