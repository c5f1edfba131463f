/*
 * Turns text into token ids by the rules of a tokenizer.json. Tokenizer::from_json parses the JSON
 * and lets the read_ functions fill a JsonTokenizer: normalizers, pre-tokenizers, one model and a
 * template of special tokens; a component type it does not know is refused with an error. Encoding
 * runs the stages in order: normalizers rewrite the whole string one after another, pre-tokenizers
 * split it into words, and the model turns each word into ids. encode then cuts the ids to length
 * and wraps them in the template. The encoding methods are const and keep no state between calls.
 */
#include "knowledge/tokenizer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <variant>

#include "core/text.h"
#include "knowledge/regex.h"
#include "knowledge/unicode.h"

namespace qd::knowledge {

namespace {

using json::Value;

const std::string kMetaspace = "\xE2\x96\x81";  // U+2581

// ---- small helpers ----------------------------------------------------------

Result<std::string> base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // Padding and line breaks are skipped wherever they stand; leftover bits at the end are
    // dropped.
    if (c == '=' || c == '\n' || c == '\r') continue;
    int v = val(c);
    if (v < 0) return err("invalid base64 in precompiled_charsmap");
    // Collects 6 bits per character and writes a byte as soon as 8 are there. 'T' (19) and 'W'
    // (22) make 1238 in 12 bits; 1238 >> 4 is 77, and 4 bits wait. Bits already written shift out
    // at the top of the unsigned value.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The result picks the branch in every read_ function. A value without a type string gives "null"
// or "?", which match no component name, so it ends in an error unless null is accepted.
std::string type_of(const Value& v) {
  if (v.is_object()) {
    auto t = v.find("type");
    if (t != v.end() && t->is_string()) return t->get<std::string>();
  }
  return v.is_null() ? "null" : "?";
}

Status unsupported(std::string_view what, const Value& v) {
  return err("unsupported tokenizer " + std::string(what) + " " + type_of(v));
}

bool is_bert_whitespace(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\r' || is_unicode_white_space(c);
}
bool is_bert_control(char32_t c) {
  // Unicode classes these three as control characters, but they must become spaces, not vanish.
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_SURROGATE || t == U_PRIVATE_USE_CHAR ||
         t == U_UNASSIGNED;
}
// Ideograph blocks only: kana and Hangul lie outside and are not split off character by character.
bool is_bert_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}
bool is_bert_punctuation(char32_t c) {
  if (c < 0x80) {
    // All printable ASCII that is neither letter, digit nor space, so '$' (36) and '+' (43) count
    // although Unicode calls them symbols.
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  }
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_CONNECTOR_PUNCTUATION || t == U_DASH_PUNCTUATION || t == U_START_PUNCTUATION ||
         t == U_END_PUNCTUATION || t == U_INITIAL_PUNCTUATION || t == U_FINAL_PUNCTUATION ||
         t == U_OTHER_PUNCTUATION;
}

// ---- normalizers -----------------------------------------------------------

struct BertNormalizer {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;

  std::string apply(const std::string& s) const {
    std::u32string out;
    for (char32_t c : to_u32(s)) {
      if (clean_text) {
        // Dropped without a space: a NUL between "a" and "b" leaves "ab".
        if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
        if (is_bert_whitespace(c)) {
          out.push_back(U' ');
          continue;
        }
      }
      if (handle_chinese_chars && is_bert_chinese(c)) {
        // The spaces make the ideograph a word of its own when BertPreTokenizer splits.
        out.push_back(U' ');
        out.push_back(c);
        out.push_back(U' ');
        continue;
      }
      out.push_back(c);
    }
    std::string text = to_utf8(out);
    if (strip_accents) {
      std::u32string kept;
      // NFD parts an accented letter into letter and mark, and the mark is left out: é becomes e.
      // The text is not composed again afterwards.
      for (char32_t c : to_u32(nfd(text))) {
        if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) kept.push_back(c);
      }
      text = to_utf8(kept);
    }
    if (lowercase) {
      std::string lowered;
      for (char32_t c : to_u32(text)) append_lower_char(lowered, c);
      text = std::move(lowered);
    }
    return text;
  }
};

// SentencePiece's compiled normalisation rules: a double-array trie over
// UTF-8 byte strings whose values index a pool of replacement strings.
struct Precompiled {
  // Units of the trie as read by longest_match; empty means no rules.
  std::vector<uint32_t> trie;
  // Replacement strings, each ended by a NUL; trie values are byte offsets into it.
  std::string pool;

  static Result<Precompiled> parse(const std::string& blob) {
    if (blob.size() < 4) return err("precompiled_charsmap is too short");
    // Layout: trie size in bytes, little-endian, then the trie, then the pool. A size of 8 means
    // two units in bytes 4 to 11 and a pool from byte 12.
    uint32_t trie_size = static_cast<uint8_t>(blob[0]) | static_cast<uint8_t>(blob[1]) << 8 |
                         static_cast<uint8_t>(blob[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(blob[3])) << 24;
    if (trie_size % 4 != 0 || trie_size > blob.size() - 4) return err("precompiled_charsmap is malformed");
    Precompiled p;
    p.trie.resize(trie_size / 4);
    for (size_t i = 0; i < p.trie.size(); ++i) {
      const auto* b = reinterpret_cast<const unsigned char*>(blob.data() + 4 + 4 * i);
      p.trie[i] = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    p.pool = blob.substr(4 + trie_size);
    return p;
  }

  // Longest key that prefixes s[pos..]: (length, value) or length 0.
  std::pair<size_t, uint32_t> longest_match(std::string_view s, size_t pos) const {
    std::pair<size_t, uint32_t> best{0, 0};
    if (trie.empty()) return best;
    // Bit 9 widens the offset by 8 bits: 5 in the upper field means 5 without it and 5 << 8 = 1280
    // with it.
    auto offset = [](uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    // Bit 31 stays in the label, so a unit with that bit set never equals a text byte.
    auto label = [](uint32_t u) { return u & ((1u << 31) | 0xFF); };
    auto has_leaf = [](uint32_t u) { return ((u >> 8) & 1) == 1; };
    auto value = [](uint32_t u) { return u & ((1u << 31) - 1); };
    size_t node = offset(trie[0]);
    for (size_t i = pos; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == 0) break;
      node ^= c;
      // Indexes come out of the file's own data, so each one is checked before use.
      if (node >= trie.size()) break;
      uint32_t unit = trie[node];
      if (label(unit) != c) break;
      node ^= offset(unit);
      if (node >= trie.size()) break;
      // The value lies at the node itself once the offset is applied. The walk goes on, and a
      // longer key replaces a shorter one.
      if (has_leaf(unit)) best = {i - pos + 1, value(trie[node])};
    }
    return best;
  }

  std::string apply(const std::string& s) const {
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) {
      auto [len, val] = longest_match(s, pos);
      // An offset outside the pool is treated as no match, and the character is copied.
      if (len > 0 && val < pool.size()) {
        size_t end = pool.find('\0', val);
        // A replacement that is empty deletes the matched bytes. Replaced text is not looked at
        // again.
        out.append(pool, val, end == std::string::npos ? std::string::npos : end - val);
        pos += len;
        continue;
      }
      char32_t cp = 0;
      size_t n = decode_utf8(s, pos, &cp);
      // A byte that does not decode becomes U+FFFD, and the scan moves on by one.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        pos += 1;
      } else {
        out.append(s, pos, n);
        pos += n;
      }
    }
    return out;
  }
};

struct Replace {
  std::string literal;             // when no regex
  std::shared_ptr<Regex> regex;
  std::string content;
  std::string apply(const std::string& s) const {
    if (regex) return regex->replace_all(s, content);
    // find() matches an empty literal at every position without advancing, so the loop below would
    // not end.
    if (literal.empty()) return s;
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t f = s.find(literal, pos);
      if (f == std::string::npos) break;
      out.append(s, pos, f - pos);
      out += content;
      // Continues behind the match in the source: replacing "aa" by "b" in "aaa" gives "ba".
      pos = f + literal.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
  }
};

struct Nfkc {
  std::string apply(const std::string& s) const { return nfkc(s); }
};
struct Nfc {
  std::string apply(const std::string& s) const { return nfc(s); }
};

using Normalizer = std::variant<BertNormalizer, Precompiled, Replace, Nfkc, Nfc>;

// Appends to `out`, so nested sequences flatten into one list in the order they are applied. Null
// means no normalizer.
Status read_normalizer(const Value& v, std::vector<Normalizer>& out) {
  std::string t = type_of(v);
  if (v.is_null()) return {};
  if (t == "Sequence") {
    auto n = v.find("normalizers");
    if (n == v.end() || !n->is_array()) return unsupported("normalizer", v);
    for (const Value& item : *n) {
      Status st = read_normalizer(item, out);
      if (!st.ok()) return st;
    }
    return {};
  }
  if (t == "BertNormalizer") {
    BertNormalizer b;
    b.clean_text = v.value("clean_text", true);
    b.handle_chinese_chars = v.value("handle_chinese_chars", true);
    b.lowercase = v.value("lowercase", true);
    auto sa = v.find("strip_accents");
    // Left out or null, strip_accents follows lowercase, which is why lowercase is read first.
    b.strip_accents = (sa == v.end() || sa->is_null()) ? b.lowercase : sa->get<bool>();
    out.emplace_back(b);
    return {};
  }
  if (t == "Precompiled") {
    auto c = v.find("precompiled_charsmap");
    if (c == v.end() || c->is_null()) {
      out.emplace_back(Precompiled{});
      return {};
    }
    if (!c->is_string()) return err("precompiled_charsmap is not a string");
    auto blob = base64_decode(c->get<std::string>());
    if (!blob.ok()) return err(std::move(blob).error());
    auto p = Precompiled::parse(*blob);
    if (!p.ok()) return err(std::move(p).error());
    out.emplace_back(std::move(p).value());
    return {};
  }
  if (t == "Replace") {
    Replace r;
    auto pat = v.find("pattern");
    auto content = v.find("content");
    if (pat == v.end() || !pat->is_object() || content == v.end() || !content->is_string()) {
      return err("malformed Replace normalizer");
    }
    r.content = content->get<std::string>();
    if (auto s = pat->find("String"); s != pat->end() && s->is_string()) {
      r.literal = s->get<std::string>();
    } else if (auto re = pat->find("Regex"); re != pat->end() && re->is_string()) {
      auto compiled = Regex::compile(re->get<std::string>());
      if (!compiled.ok()) return err(std::move(compiled).error());
      r.regex = std::move(compiled).value();
    } else {
      return err("malformed Replace normalizer");
    }
    out.emplace_back(std::move(r));
    return {};
  }
  if (t == "NFKC") {
    out.emplace_back(Nfkc{});
    return {};
  }
  if (t == "NFC") {
    out.emplace_back(Nfc{});
    return {};
  }
  return unsupported("normalizer", v);
}

// ---- pre-tokenizers --------------------------------------------------------

struct BertPreTokenizer {
  // Splits at whitespace, which is discarded, and at punctuation, where each character becomes a
  // word: "don't go" gives "don", "'", "t" and "go".
  void apply(std::vector<std::string>& words) const {
    std::vector<std::string> out;
    for (const std::string& w : words) {
      std::u32string cur;
      for (char32_t c : to_u32(w)) {
        if (is_bert_whitespace(c)) {
          if (!cur.empty()) out.push_back(to_utf8(cur));
          cur.clear();
        } else if (is_bert_punctuation(c)) {
          if (!cur.empty()) out.push_back(to_utf8(cur));
          cur.clear();
          out.push_back(to_utf8(std::u32string(1, c)));
        } else {
          cur.push_back(c);
        }
      }
      if (!cur.empty()) out.push_back(to_utf8(cur));
    }
    words = std::move(out);
  }
};

struct Metaspace {
  std::string replacement = kMetaspace;
  bool prepend = true;
  bool split = true;
  void apply(std::vector<std::string>& words) const {
    std::vector<std::string> out;
    for (const std::string& w0 : words) {
      std::string w;
      for (char c : w0) {
        // Testing single bytes is enough: in UTF-8 a space byte never occurs inside a longer
        // character.
        if (c == ' ') {
          w += replacement;
        } else {
          w += c;
        }
      }
      // A word that already begins with the marker, such as one with a leading space, does not get
      // a second.
      if (prepend && !starts_with(w, replacement)) w = replacement + w;
      if (!split) {
        out.push_back(std::move(w));
        continue;
      }
      // Each replacement character begins a new piece.
      size_t start = 0;
      // `search` runs ahead of `start`, because a piece begins with its marker and the next one
      // must be sought behind it. Writing the marker as _, "a  b" becomes "_a__b" and splits into
      // "_a", "_" and "_b".
      size_t search = 0;
      while (true) {
        size_t pos = w.find(replacement, search);
        if (pos == std::string::npos) break;
        if (pos > start) {
          out.push_back(w.substr(start, pos - start));
          start = pos;
        }
        search = pos + replacement.size();
      }
      if (start < w.size()) out.push_back(w.substr(start));
    }
    words = std::move(out);
  }
};

using PreTokenizer = std::variant<BertPreTokenizer, Metaspace>;

Status read_pre_tokenizer(const Value& v, std::vector<PreTokenizer>& out) {
  std::string t = type_of(v);
  if (t == "Sequence") {
    auto p = v.find("pretokenizers");
    if (p == v.end() || !p->is_array()) return unsupported("pre-tokenizer", v);
    for (const Value& item : *p) {
      Status st = read_pre_tokenizer(item, out);
      if (!st.ok()) return st;
    }
    return {};
  }
  if (t == "BertPreTokenizer") {
    out.emplace_back(BertPreTokenizer{});
    return {};
  }
  if (t == "Metaspace") {
    Metaspace m;
    if (auto r = v.find("replacement"); r != v.end() && r->is_string()) m.replacement = r->get<std::string>();
    // An empty marker would be found again and again at the same place when splitting.
    if (m.replacement.empty()) return err("malformed Metaspace pre-tokenizer");
    if (auto a = v.find("add_prefix_space"); a != v.end() && a->is_boolean()) m.prepend = a->get<bool>();
    // Read after add_prefix_space, so it overrides it; every scheme but "never" prepends.
    if (auto s = v.find("prepend_scheme"); s != v.end() && s->is_string()) {
      m.prepend = s->get<std::string>() != "never";
    }
    if (auto s = v.find("split"); s != v.end() && s->is_boolean()) m.split = s->get<bool>();
    out.emplace_back(m);
    return {};
  }
  return unsupported("pre-tokenizer", v);
}

// ---- models ----------------------------------------------------------------

struct WordPiece {
  std::unordered_map<std::string, int64_t> vocab;
  int64_t unk_id = 0;
  std::string prefix = "##";
  size_t max_chars = 100;

  // Greedy: takes the longest vocabulary entry at each position, later ones with the prefix. With
  // "play" and "##ing" known, "playing" gives two ids. If any position has no entry, the whole
  // word becomes one unknown id.
  void encode(const std::string& word, std::vector<int64_t>& ids) const {
    if (count_scalars(word) > max_chars) {
      ids.push_back(unk_id);
      return;
    }
    // Held back until the word is done, so a failure late in the word leaves no partial ids
    // behind.
    std::vector<int64_t> pieces;
    size_t start = 0;
    while (start < word.size()) {
      size_t end = word.size();
      bool found = false;
      while (end > start) {
        std::string sub = word.substr(start, end - start);
        if (start > 0) sub = prefix + sub;
        if (auto it = vocab.find(sub); it != vocab.end()) {
          pieces.push_back(it->second);
          found = true;
          break;
        }
        // Step back one whole character.
        do {
          // Bytes of the form 10xxxxxx continue a character, so a candidate ends only where a
          // character does.
          --end;
        } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      if (!found) {
        ids.push_back(unk_id);
        return;
      }
      start = end;
    }
    ids.insert(ids.end(), pieces.begin(), pieces.end());
  }
};

struct Unigram {
  std::unordered_map<std::string, std::pair<int64_t, double>> pieces;
  // Length of the longest piece; it bounds the inner loop of encode.
  size_t max_piece_bytes = 0;
  int64_t unk_id = 0;
  double unk_score = 0;

  // Viterbi over the characters of one word; runs of unknown characters
  // become one unknown token, as SentencePiece does.
  void encode(const std::string& word, std::vector<int64_t>& ids) const {
    const size_t n = word.size();
    const double kNone = -std::numeric_limits<double>::infinity();
    // Indexed by byte offset: the best score for the first i bytes, where its last piece starts,
    // and that piece's id. With "a" at -2, "b" at -3 and "ab" at -4, offset 2 keeps "ab", since -2
    // - 3 is only -5.
    std::vector<double> best(n + 1, kNone);
    std::vector<size_t> from(n + 1, 0);
    std::vector<int64_t> id_at(n + 1, -1);
    // Reached apart from the score: a path whose score sums to -infinity
    // (scores near the limit of a double) is still a path.
    std::vector<char> reached(n + 1, 0);
    best[0] = 0;
    reached[0] = 1;
    size_t pos = 0;
    while (pos < n) {
      char32_t cp = 0;
      size_t clen = decode_utf8(word, pos, &cp);
      // An undecodable byte counts as one character here and in the inner loop, so both walk the
      // same offsets.
      if (clen == 0) clen = 1;
      if (reached[pos]) {
        bool single = false;
        size_t end = pos;
        while (end < n && end - pos < max_piece_bytes) {
          char32_t c2 = 0;
          size_t l2 = decode_utf8(word, end, &c2);
          end += l2 == 0 ? 1 : l2;
          if (end - pos > max_piece_bytes) break;
          auto it = pieces.find(word.substr(pos, end - pos));
          if (it == pieces.end()) continue;
          if (end == pos + clen) single = true;
          double cand = best[pos] + it->second.second;
          // Only a strictly better score replaces an earlier path, so on a tie the path found
          // first stays.
          if (!reached[end] || cand > best[end]) {
            reached[end] = 1;
            best[end] = cand;
            from[end] = pos;
            id_at[end] = it->second.first;
          }
        }
        // The unknown token is offered only where no piece covers exactly this character. Either
        // way pos + clen is reached, so the end of the word is too.
        if (!single) {
          double cand = best[pos] + unk_score;
          if (!reached[pos + clen] || cand > best[pos + clen]) {
            reached[pos + clen] = 1;
            best[pos + clen] = cand;
            from[pos + clen] = pos;
            id_at[pos + clen] = unk_id;
          }
        }
      }
      pos += clen;
    }
    std::vector<int64_t> rev;
    // Walks back from the end; each `from` is smaller than its own offset, so the loop reaches 0.
    for (size_t at = n; at > 0; at = from[at]) rev.push_back(id_at[at]);
    bool prev_unk = false;
    for (auto it = rev.rbegin(); it != rev.rend(); ++it) {
      bool unk = *it == unk_id;
      // With unknown id 0, ids 5, 0, 0, 7 come out as 5, 0, 7. The flag starts afresh with each
      // word.
      if (unk && prev_unk) continue;
      ids.push_back(*it);
      prev_unk = unk;
    }
  }
};

using Model = std::variant<WordPiece, Unigram>;

// ---- post-processing -------------------------------------------------------

struct TemplatePiece {
  bool is_sequence = false;
  std::vector<int64_t> ids;  // a special token's ids
  int64_t type_id = 0;
};

Result<std::vector<TemplatePiece>> read_post_processor(const Value& v) {
  std::vector<TemplatePiece> out;
  std::string t = type_of(v);
  if (v.is_null()) {
    // Without a post-processor the encoding is the text's ids alone.
    out.push_back({true, {}, 0});
    return out;
  }
  if (t == "BertProcessing") {
    auto cls = v.find("cls");
    auto sep = v.find("sep");
    if (cls == v.end() || sep == v.end() || !cls->is_array() || !sep->is_array() || cls->size() != 2 ||
        sep->size() != 2 || !(*cls)[1].is_number_integer() || !(*sep)[1].is_number_integer()) {
      return err("malformed BertProcessing post-processor");
    }
    out.push_back({false, {(*cls)[1].get<int64_t>()}, 0});
    out.push_back({true, {}, 0});
    out.push_back({false, {(*sep)[1].get<int64_t>()}, 0});
    return out;
  }
  if (t == "TemplateProcessing") {
    auto single = v.find("single");
    auto specials = v.find("special_tokens");
    if (single == v.end() || !single->is_array() || specials == v.end() || !specials->is_object()) {
      return err("malformed TemplateProcessing post-processor");
    }
    for (const Value& item : *single) {
      if (auto s = item.find("Sequence"); s != item.end() && s->is_object()) {
        out.push_back({true, {}, s->value("type_id", int64_t{0})});
      } else if (auto sp = item.find("SpecialToken"); sp != item.end() && sp->is_object()) {
        std::string id = sp->value("id", std::string());
        auto def = specials->find(id);
        // The template gives only a name; its ids, possibly several, are looked up in
        // special_tokens.
        if (def == specials->end() || !def->is_object() || !def->contains("ids") || !(*def)["ids"].is_array()) {
          return err("TemplateProcessing names an unknown special token " + id);
        }
        TemplatePiece p;
        p.type_id = sp->value("type_id", int64_t{0});
        for (const Value& i : (*def)["ids"]) {
          if (!i.is_number_integer()) return err("malformed special token " + id);
          p.ids.push_back(i.get<int64_t>());
        }
        out.push_back(std::move(p));
      } else {
        return err("malformed TemplateProcessing post-processor");
      }
    }
    return out;
  }
  return err("unsupported tokenizer post-processor " + t);
}

// ---- the tokenizer ---------------------------------------------------------

class JsonTokenizer final : public Tokenizer {
 public:
  std::vector<Normalizer> normalizers;
  std::vector<PreTokenizer> pre_tokenizers;
  Model model;
  std::vector<TemplatePiece> post;

  std::vector<int64_t> encode_plain(std::string_view text) const override {
    std::string s(text);
    for (const Normalizer& n : normalizers) {
      // Each step gets the output of the one before, so the list order matters.
      s = std::visit([&](const auto& x) { return x.apply(s); }, n);
    }
    if (s.empty()) return {};  // nothing to split, no word marker either
    std::vector<std::string> words{s};
    for (const PreTokenizer& p : pre_tokenizers) std::visit([&](const auto& x) { x.apply(words); }, p);
    std::vector<int64_t> ids;
    for (const std::string& w : words) {
      if (w.empty()) continue;
      std::visit([&](const auto& m) { m.encode(w, ids); }, model);
    }
    return ids;
  }

  Encoding encode(std::string_view text, size_t max_length) const override {
    std::vector<int64_t> seq = encode_plain(text);
    size_t added = 0;
    for (const TemplatePiece& p : post) added += p.ids.size();
    // With max_length 8 and two special ids there is room for 6, and a longer text loses its tail.
    // When the specials need all of max_length, room is 0 instead of a wrapped difference.
    size_t room = max_length > added ? max_length - added : 0;
    if (seq.size() > room) seq.resize(room);
    Encoding e;
    for (const TemplatePiece& p : post) {
      const std::vector<int64_t>& ids = p.is_sequence ? seq : p.ids;
      e.ids.insert(e.ids.end(), ids.begin(), ids.end());
      e.type_ids.insert(e.type_ids.end(), ids.size(), p.type_id);
    }
    // Nothing is padded here, so every position counts.
    e.attention_mask.assign(e.ids.size(), 1);
    return e;
  }
};

Result<Model> read_model(const Value& v, const Value& added_tokens) {
  std::string t = type_of(v);
  if (t == "WordPiece") {
    WordPiece w;
    auto vocab = v.find("vocab");
    if (vocab == v.end() || !vocab->is_object()) return err("WordPiece model without vocab");
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
      if (!it.value().is_number_integer()) return err("malformed WordPiece vocab");
      w.vocab.emplace(it.key(), it.value().get<int64_t>());
    }
    std::string unk = v.value("unk_token", std::string("[UNK]"));
    auto u = w.vocab.find(unk);
    if (u == w.vocab.end()) return err("WordPiece unk_token " + unk + " is not in the vocab");
    w.unk_id = u->second;
    w.prefix = v.value("continuing_subword_prefix", std::string("##"));
    w.max_chars = v.value("max_input_chars_per_word", size_t{100});
    return Model(std::move(w));
  }
  if (t == "Unigram") {
    Unigram m;
    auto vocab = v.find("vocab");
    if (vocab == v.end() || !vocab->is_array()) return err("Unigram model without vocab");
    if (v.value("byte_fallback", false)) return err("Unigram byte_fallback is not supported");
    // Special tokens never match inside the text.
    std::vector<std::string> specials;
    if (added_tokens.is_array()) {
      for (const Value& a : added_tokens) {
        if (a.is_object() && a.value("special", false) && a.contains("content") && a["content"].is_string()) {
          specials.push_back(a["content"].get<std::string>());
        }
      }
    }
    double min_score = std::numeric_limits<double>::infinity();
    int64_t id = 0;
    for (const Value& item : *vocab) {
      if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_number()) {
        return err("malformed Unigram vocab");
      }
      std::string piece = item[0].get<std::string>();
      double score = item[1].get<double>();
      // Taken over all entries, special ones too, before they are left out.
      min_score = std::min(min_score, score);
      // A skipped entry still uses up its number, because an id is the entry's place in the array.
      if (std::find(specials.begin(), specials.end(), piece) == specials.end() && !piece.empty()) {
        m.max_piece_bytes = std::max(m.max_piece_bytes, piece.size());
        m.pieces.emplace(piece, std::make_pair(id, score));
      }
      ++id;
    }
    auto unk = v.find("unk_id");
    // `id` now equals the vocabulary size, so the valid range is 0 to id - 1; an empty vocabulary
    // always fails here.
    if (unk == v.end() || !unk->is_number_integer() || unk->get<int64_t>() < 0 || unk->get<int64_t>() >= id) {
      return err("Unigram model without a valid unk_id");
    }
    m.unk_id = unk->get<int64_t>();
    // An unknown character scores 10 below the worst entry: a minimum of -12.5 gives -22.5.
    m.unk_score = (std::isfinite(min_score) ? min_score : 0.0) - 10.0;
    return Model(std::move(m));
  }
  return err("unsupported tokenizer model " + t);
}

}  // namespace

Result<std::shared_ptr<const Tokenizer>> Tokenizer::from_json(std::string_view tokenizer_json) {
  auto parsed = json::parse_value(tokenizer_json);
  if (!parsed.ok()) return err("tokenizer.json: " + parsed.error());
  const Value& root = *parsed;
  if (!root.is_object()) return err("tokenizer.json is not an object");
  // Reading a value of the wrong type may throw; the catch below turns that into an error result.
  try {
    auto tok = std::make_shared<JsonTokenizer>();
    // Stands for absent members, so they read as null. Declared out here because member() returns
    // references to it.
    const Value null_value;
    auto member = [&](const char* name) -> const Value& {
      auto it = root.find(name);
      return it == root.end() ? null_value : *it;
    };
    Status st = read_normalizer(member("normalizer"), tok->normalizers);
    if (!st.ok()) return err(std::move(st).error());
    const Value& pre = member("pre_tokenizer");
    // A pre-tokenizer is required, unlike the normalizer and post-processor, where null is
    // accepted.
    if (pre.is_null()) return err("unsupported tokenizer pre-tokenizer null");
    st = read_pre_tokenizer(pre, tok->pre_tokenizers);
    if (!st.ok()) return err(std::move(st).error());
    auto model = read_model(member("model"), member("added_tokens"));
    if (!model.ok()) return err(std::move(model).error());
    tok->model = std::move(model).value();
    auto post = read_post_processor(member("post_processor"));
    if (!post.ok()) return err(std::move(post).error());
    tok->post = std::move(post).value();
    return std::shared_ptr<const Tokenizer>(std::move(tok));
  } catch (const std::exception& e) {
    return err(std::string("malformed tokenizer.json: ") + e.what());
  }
}

}  // namespace qd::knowledge
