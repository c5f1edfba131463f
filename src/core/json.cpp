/*
 * Reads JSON text into a tree of Nodes that remember their source positions, converts between
 * Nodes and Values, and writes Values back as text. Parser is the full reader: it reports the
 * first error with its line and column, and its tree feeds both node_to_value and the read_*
 * functions. PlainParser builds a Value directly but gives up without a message on anything
 * unusual, so a false from it says nothing about whether the text is valid. The read_* functions
 * check a Node's kind and fill the caller's variable, and read_record runs such readers over an
 * object's members or an array's items. Positions recorded while parsing travel in the Nodes until
 * with_pos adds them to an error.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/text.h"

namespace qd::json {

// An indent of -1 gives the compact one-line form. The replace handler writes U+FFFD for
// ill-formed UTF-8, where the library's default handler would throw.
std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string dump(const OrderedValue& v) { return v.dump(-1, ' ', false, OrderedValue::error_handler_t::replace); }

std::string dump_pretty(const OrderedValue& v) {
  return v.dump(2, ' ', false, OrderedValue::error_handler_t::replace);
}

// Appends s to out as a quoted JSON string. Text between escapes is copied in whole runs: done
// marks the end of what is already written and j the byte being looked at. Validating first is
// what lets bytes of 0x80 and above pass unexamined later.
void append_quoted(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) {
    // The replacement of ill-formed bytes is left to the one writer that defines it.
    out += dump(Value(std::string(s)));
    return;
  }
  // Multiplying kOnes by a byte value repeats that byte in all eight lanes of a word; kHigh
  // selects the top bit of each lane.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* p = s.data();
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t done = 0;
  size_t j = 0;
  while (j < n) {
    if (j + 8 <= n) {
      uint64_t w;
      // Copied with memcpy because p + j need not be aligned for a 64-bit load.
      std::memcpy(&w, p + j, 8);
      // The XOR turns a lane to zero where the byte matches, and (x - kOnes) & ~x then sets that
      // lane's top bit. A borrow can falsely mark a higher lane, but only above a real match, so
      // the test for no marks at all is exact.
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t slash = w ^ (kOnes * '\\');
      // Bytes 0x80 and above pass as they are; only quotes, backslashes and
      // control characters are escaped.
      const uint64_t stop = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
      // A clean word is skipped whole. Otherwise the code below moves one byte, and the word test
      // is tried again from there until j reaches the byte that needs escaping.
      if ((stop & kHigh) == 0) {
        j += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(p[j]);
    if (c != '"' && c != '\\' && c >= 0x20) {
      ++j;
      continue;
    }
    out.append(p + done, j - done);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    // Steps over the escaped byte, so the next run starts after it and the raw byte is never
    // copied.
    done = ++j;
  }
  // Writes what follows the last escape, which is the whole string when nothing was escaped.
  out.append(p + done, n - done);
  out += '"';
}

std::string with_pos(std::string message, Pos pos) {
  if (pos.line == 0) return message;
  message += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
  return message;
}

namespace {

// Bounds the recursion between parse, parse_array and parse_object, and so the stack used. 128
// nested containers are accepted and the 129th is refused at its opening bracket.
constexpr int kMaxDepth = 128;

// Recursive-descent reader for one text. i_ is the read cursor, while pos_ is brought up to date
// separately by advance_pos_to, only where a position is recorded or an error raised. A method
// that returns false has already set error_, so callers just pass the false on. The text is
// viewed, not copied, and must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Node> run() {
    skip_ws();
    Node root;
    if (!parse(&root, 0)) return err(error_);
    skip_ws();
    if (i_ < s_.size()) {
      advance_pos_to(i_ + 1);
      return err(with_pos("trailing characters", pos_));
    }
    return root;
  }

 private:
  // Position of the last consumed byte (1-based column counting characters).
  Pos here() const { return pos_; }

  void advance_pos_to(size_t target) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const size_t end = std::min(target, s_.size());
    const char* p = s_.data();
    size_t k = consumed_;
    while (k < end) {
      if (end - k >= 8) {
        uint64_t w;
        std::memcpy(&w, p + k, 8);
        // Finds a line break in the word with the same zero-lane test as in append_quoted. A word
        // that has one goes through the byte loop, because the column must restart in the middle
        // of it.
        const uint64_t nl = w ^ (kOnes * '\n');
        if ((((nl - kOnes) & ~nl) & kHigh) == 0) {
          // No line break: every byte but a continuation byte is a character.
          const uint64_t cont = w & ~(w << 1) & kHigh;
          // cont holds one top bit for each byte of the form 10xxxxxx. Shifting by 7 makes each a
          // 1, and the multiplication adds all the lanes into the top byte. Six ASCII letters and
          // one two-byte character have one such byte, so the column grows by 8 - 1 = 7.
          pos_.column += 8 - static_cast<uint32_t>(((cont >> 7) * kOnes) >> 56);
          k += 8;
          continue;
        }
      }
      const auto c = static_cast<unsigned char>(p[k++]);
      if (c == '\n') {
        ++pos_.line;
        pos_.column = 0;
      } else if ((c & 0xC0) != 0x80) {
        ++pos_.column;
      }
    }
    if (k > consumed_) consumed_ = k;
  }

  // The offset at is one past the offending byte, so that byte's own column is the one reported.
  // Returning false lets callers write "return fail(...)".
  bool fail(const std::string& msg, size_t at) {
    advance_pos_to(at);
    error_ = with_pos(msg, pos_);
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Reads one value at any level; depth is the number of containers already open around it. begin
  // is the position of the value's first byte, and the branch taken sets end to its last.
  bool parse(Node* out, int depth) {
    skip_ws();
    if (i_ >= s_.size()) return fail("EOF while parsing a value", s_.size());
    advance_pos_to(i_ + 1);
    out->begin = here();
    const char c = s_[i_];
    switch (c) {
      case 'n': return literal("null", out, Node::Kind::kNull, false);
      case 't': return literal("true", out, Node::Kind::kBool, true);
      case 'f': return literal("false", out, Node::Kind::kBool, false);
      case '"': {
        out->kind = Node::Kind::kString;
        if (!parse_string(&out->string)) return false;
        advance_pos_to(i_);
        out->end = here();
        return true;
      }
      case '[': return parse_array(out, depth);
      case '{': return parse_object(out, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail("expected value", i_ + 1);
    }
  }

  // Compares letter by letter so that the error points at the first wrong one: "nulx" fails at
  // column 4, while "nul" is reported as cut short. Letters after a full word, as in "nullx", are
  // left for the caller to refuse.
  bool literal(std::string_view word, Node* out, Node::Kind kind, bool value) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return fail("EOF while parsing a value", s_.size());
      if (s_[i_ + k] != word[k]) return fail("expected ident", i_ + k + 1);
    }
    i_ += word.size();
    out->kind = kind;
    out->boolean = value;
    advance_pos_to(i_);
    out->end = here();
    return true;
  }

  // Checks the JSON number grammar by hand first and converts afterwards, because the conversion
  // functions accept a different set of spellings. Non-negative integers become kUInt and those
  // with a minus sign kInt, "-0" included; the read_* functions rely on this split.
  bool parse_number(Node* out) {
    const size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return fail("EOF while parsing a value", s_.size());
    // A leading zero must stand alone: "01" is refused at column 2, while "0", "0.5" and "0e1" go
    // on.
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return fail("invalid number", i_ + 1);
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return fail("invalid number", i_ + 1);
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number", i_ + 1);
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number", i_ + 1);
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!is_float) {
      // An integer too large for 64 bits is read as a float.
      if (*first == '-') {
        int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out->kind = Node::Kind::kInt;
          out->int_value = v;
        } else {
          is_float = true;
        }
      } else {
        uint64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        // from_chars reports overflow through ec. 18446744073709551615 still fits and stays an
        // integer; one more does not and is read as a float.
        if (r.ec == std::errc() && r.ptr == last) {
          out->kind = Node::Kind::kUInt;
          out->uint_value = v;
        } else {
          is_float = true;
        }
      }
    }
    if (is_float) {
      // strtod needs a terminated string, and the viewed text has no terminator after the number.
      const std::string text(first, last);
      const double d = std::strtod(text.c_str(), nullptr);
      // A number such as 1e999 turns into infinity, which JSON cannot express, so it is an error
      // here. One too small for a double is not refused.
      if (!std::isfinite(d)) return fail("number out of range", i_);
      out->kind = Node::Kind::kFloat;
      out->float_value = d;
    }
    advance_pos_to(i_);
    out->end = here();
    return true;
  }

  // At the opening quote; leaves i_ after the closing quote.
  bool parse_string(std::string* out) {
    ++i_;
    out->clear();
    while (true) {
      // A run of plain text, checked as UTF-8 one non-ASCII character at a
      // time, is copied at once. A quote, backslash or control character is
      // ASCII, so it can never sit inside a well-formed sequence.
      size_t j = i_;
      while (true) {
        j = plain_json_text_end(s_, j);
        if (j >= s_.size() || static_cast<unsigned char>(s_[j]) < 0x80) break;
        char32_t cp;
        const size_t n = decode_utf8(s_, j, &cp);
        // A length of 0 means the bytes at j are not well-formed. Without this exit j would not
        // move and the loop would never end.
        if (n == 0) return fail("invalid unicode code point", j + 1);
        j += n;
      }
      out->append(s_.data() + i_, j - i_);
      i_ = j;
      if (i_ >= s_.size()) return fail("EOF while parsing a string", s_.size());
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_ + 1);
      // Otherwise a backslash.
      ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a string", s_.size());
      // The cursor moves past the escape letter at once, so the errors below that pass i_ count
      // that letter.
      const char e = s_[i_++];
      // A negative result means the letter is no short escape; otherwise the result is the byte to
      // append.
      if (const int plain = json_short_escape(e); plain >= 0) {
        out->push_back(static_cast<char>(plain));
        continue;
      }
      switch (e) {
        case 'u': {
          char32_t cp = 0;
          // The helper moves i_ itself through the pointer, so the failing cases report positions
          // from where it left the cursor.
          switch (read_json_unicode_escape(s_, &i_, &cp)) {
            case JsonUnicodeEscape::kOk: break;
            case JsonUnicodeEscape::kCut: return fail("EOF while parsing a string", s_.size());
            case JsonUnicodeEscape::kBadDigit: return fail("invalid escape", i_ + 1);
            case JsonUnicodeEscape::kUnpairedHigh: return fail("unexpected end of hex escape", i_);
            case JsonUnicodeEscape::kLoneLow:
            case JsonUnicodeEscape::kBadLow: return fail("lone leading surrogate in hex escape", i_);
          }
          append_utf8(*out, cp);
          break;
        }
        default:
          return fail("invalid escape", i_);
      }
    }
  }

  // Reads from the opening bracket and leaves i_ after the closing one. Items parse with depth +
  // 1, which is how the nesting limit is counted.
  bool parse_array(Node* out, int depth) {
    if (depth + 1 > kMaxDepth) return fail("recursion limit exceeded", i_ + 1);
    out->kind = Node::Kind::kArray;
    out->items.reserve(4);
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      advance_pos_to(i_);
      out->end = here();
      return true;
    }
    while (true) {
      Node item;
      if (!parse(&item, depth + 1)) return false;
      out->items.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing a list", s_.size());
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        // Looks ahead so that "[1,]" is reported as a trailing comma at column 4; parse would only
        // say that it expected a value.
        if (i_ < s_.size() && s_[i_] == ']') return fail("trailing comma", i_ + 1);
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        advance_pos_to(i_);
        out->end = here();
        return true;
      }
      return fail("expected `,` or `]`", i_ + 1);
    }
  }

  // Keeps members in text order, repeated keys included. Deciding about repeats is left to the
  // users of the tree: node_to_value lets the last one win, and read_record refuses a repeat of a
  // known field.
  bool parse_object(Node* out, int depth) {
    if (depth + 1 > kMaxDepth) return fail("recursion limit exceeded", i_ + 1);
    out->kind = Node::Kind::kObject;
    out->members.reserve(4);
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      advance_pos_to(i_);
      out->end = here();
      return true;
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object", s_.size());
      if (s_[i_] != '"') return fail("key must be a string", i_ + 1);
      Member m;
      if (!parse_string(&m.key)) return false;
      advance_pos_to(i_);
      // Kept for the duplicate-field message, which points at the end of the repeated key rather
      // than at its value.
      m.key_end = here();
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object", s_.size());
      if (s_[i_] != ':') return fail("expected `:`", i_ + 1);
      ++i_;
      // Built in place of a value-initialised element, which would be zeroed first.
      Node value;
      if (!parse(&value, depth + 1)) return false;
      // A member's value is stored as a sequence that gets exactly one node; node_from_value
      // builds members the same way.
      m.value.push_back(std::move(value));
      out->members.push_back(std::move(m));
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object", s_.size());
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return fail("trailing comma", i_ + 1);
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        advance_pos_to(i_);
        out->end = here();
        return true;
      }
      return fail("expected `,` or `}`", i_ + 1);
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  // Number of leading bytes already counted into pos_. It often lags behind i_, and runs one byte
  // ahead of it just after parse has looked at a value's first byte.
  size_t consumed_ = 0;
  // Column 0 means nothing on the line has been counted, so the first character lands on column 1.
  Pos pos_{1, 0};
  std::string error_;
};

// Quotes a string for an error message, not for JSON output: control characters other than line
// feed, carriage return and tab are copied raw.
std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Tries growing precision until the text reads back as the same double; 17 digits are enough for
// any finite one. 0.1 stops at one digit, and 2.0 gives "2", which gets ".0" so that it still
// looks like a float. The 'n' in the search keeps inf and nan from getting that suffix.
std::string float_text(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest form that reads back the same.
  for (int prec = 1; prec <= 17; ++prec) {
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "%.*g", prec, d);
    if (std::strtod(tmp, nullptr) == d) {
      std::snprintf(buf, sizeof buf, "%s", tmp);
      break;
    }
  }
  std::string s = buf;
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Errors about a container point at its opening bracket, those about a scalar at its last
// character.
Pos error_pos(const Node& n) {
  return (n.kind == Node::Kind::kArray || n.kind == Node::Kind::kObject) ? n.begin : n.end;
}

}  // namespace

Result<Node> parse_node(std::string_view text) { return Parser(text).run(); }

namespace {

// The scanner behind parse_plain: gives up (false) at the first thing it
// does not handle, and never accepts what Value::parse would refuse.
class PlainParser {
 public:
  explicit PlainParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // On false, out may hold a half-built value, so callers must throw it away.
  bool run(Value* out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  // Lower than the full parser's limit. Deeper text is not an error here, it just makes this
  // scanner give up.
  static constexpr int kMaxDepth = 64;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool value(Value* out, int depth) {
    // Each branch below reads *p_, integer() included, so the end of the text has to be ruled out
    // first.
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(&s)) return false;
        *out = std::move(s);
        return true;
      }
      case 't':
        *out = true;
        // The value is assigned before the word is checked, which is harmless because a false
        // discards the whole result.
        return literal("true");
      case 'f':
        *out = false;
        return literal("false");
      case 'n':
        *out = nullptr;
        return literal("null");
      default:
        return integer(out);
    }
  }

  // Integers of up to 18 digits only: they fit both integer types, so the
  // type is the one Value::parse picks (unsigned unless negative). "-0",
  // fractions and exponents are left to it.
  bool integer(Value* out) {
    // Any byte that starts no other value also lands here and is refused for having no digits.
    const bool negative = *p_ == '-';
    const char* digits = negative ? p_ + 1 : p_;
    const char* q = digits;
    uint64_t n = 0;
    while (q < end_ && *q >= '0' && *q <= '9') n = n * 10 + static_cast<uint64_t>(*q++ - '0');
    const size_t count = static_cast<size_t>(q - digits);
    // A long run of digits may have wrapped n, but its count then refuses it. The largest accepted
    // value, 999999999999999999, is below 2^63. Testing count == 0 first also keeps *digits from
    // being read at the end of the text.
    if (count == 0 || count > 18 || (*digits == '0' && (count > 1 || negative))) return false;
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    p_ = q;
    if (negative) {
      *out = -static_cast<int64_t>(n);
    } else {
      *out = n;
    }
    return true;
  }

  bool string(std::string* out) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      // The check for a following byte must come before p_[1] is read.
      if (*p_ != '\\' || p_ + 1 == end_) return false;  // control or non-ASCII bytes, a cut escape
      const int c = json_short_escape(p_[1]);
      if (c < 0) return false;  // \u and anything else
      out->push_back(static_cast<char>(c));
      p_ += 2;
    }
  }

  bool object(Value* out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    *out = Value::object();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      // Also reached after a comma, so a trailing comma as in {"a":1,} is refused here.
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(&key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      Value member;
      if (!value(&member, depth)) return false;
      (*out)[std::move(key)] = std::move(member);  // a repeated key: the last one wins
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool array(Value* out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    *out = Value::array();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Value item;
      // After a trailing comma this call meets the closing bracket, finds no digits and fails, so
      // "[1,]" is refused too.
      if (!value(&item, depth)) return false;
      out->push_back(std::move(item));
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// Changes *out only on success. False covers valid text as well, such as 1.5 or a string with
// non-ASCII characters, so the caller needs a full parse to learn more.
bool parse_plain(std::string_view text, Value* out) {
  Value v;
  if (!PlainParser(text).run(&v)) return false;
  *out = std::move(v);
  return true;
}

// Goes through the full parser, so errors carry a position. The positions of a good tree are lost
// in the conversion, and a repeated key keeps its last value.
Result<Value> parse_value(std::string_view text) {
  auto node = parse_node(text);
  if (!node.ok()) return err(std::move(node).error());
  return node_to_value(*node);
}

// Builds the same tree shape from a Value, so that the read_* functions work on it too. There is
// no source text, so no positions are set on the nodes.
Node node_from_value(const Value& v) {
  Node n;
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      n.kind = Node::Kind::kNull;
      break;
    case Value::value_t::boolean:
      n.kind = Node::Kind::kBool;
      n.boolean = v.get<bool>();
      break;
    case Value::value_t::number_integer:
      n.kind = Node::Kind::kInt;
      n.int_value = v.get<int64_t>();
      // Restores the parser's rule that non-negative integers are kUInt. A 5 stored as signed
      // would otherwise be refused by read_u64.
      if (n.int_value >= 0) {
        n.kind = Node::Kind::kUInt;
        n.uint_value = static_cast<uint64_t>(n.int_value);
      }
      break;
    case Value::value_t::number_unsigned:
      n.kind = Node::Kind::kUInt;
      n.uint_value = v.get<uint64_t>();
      break;
    case Value::value_t::number_float:
      n.kind = Node::Kind::kFloat;
      n.float_value = v.get<double>();
      break;
    case Value::value_t::string:
      n.kind = Node::Kind::kString;
      n.string = v.get<std::string>();
      break;
    case Value::value_t::array:
    case Value::value_t::binary:
      n.kind = Node::Kind::kArray;
      // Binary data shares this case but has no items to walk, so it becomes an empty array.
      if (v.is_array()) {
        for (const auto& item : v) n.items.push_back(node_from_value(item));
      }
      break;
    case Value::value_t::object:
      n.kind = Node::Kind::kObject;
      for (auto it = v.begin(); it != v.end(); ++it) {
        Member m;
        m.key = it.key();
        m.value.push_back(node_from_value(it.value()));
        n.members.push_back(std::move(m));
      }
      break;
  }
  return n;
}

Value node_to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: return nullptr;
    case Node::Kind::kBool: return n.boolean;
    case Node::Kind::kInt: return n.int_value;
    case Node::Kind::kUInt: return n.uint_value;
    case Node::Kind::kFloat: return n.float_value;
    case Node::Kind::kString: return n.string;
    case Node::Kind::kArray: {
      Value a = Value::array();
      for (const auto& item : n.items) a.push_back(node_to_value(item));
      return a;
    }
    case Node::Kind::kObject: {
      Value o = Value::object();
      // Assigning through the key makes a later duplicate overwrite an earlier one.
      for (const auto& m : n.members) o[m.key] = node_to_value(m.node());
      return o;
    }
  }
  return nullptr;
}

std::string unexpected_text(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kBool: return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
    case Node::Kind::kInt: return "integer `" + std::to_string(n.int_value) + "`";
    case Node::Kind::kUInt: return "integer `" + std::to_string(n.uint_value) + "`";
    case Node::Kind::kFloat: return "floating point `" + float_text(n.float_value) + "`";
    case Node::Kind::kString: return "string " + quote_debug(n.string);
    case Node::Kind::kArray: return "sequence";
    case Node::Kind::kObject: return "map";
  }
  return "value";
}

std::string invalid_type(const Node& n, std::string_view expected) {
  return with_pos("invalid type: " + unexpected_text(n) + ", expected " + std::string(expected), error_pos(n));
}

// Nothing is converted from other kinds, and *out is left alone on failure; the other scalar
// readers below behave the same way.
Status read_string(const Node& n, std::string* out) {
  if (n.kind != Node::Kind::kString) return err(invalid_type(n, "a string"));
  *out = n.string;
  return {};
}

Status read_bool(const Node& n, bool* out) {
  if (n.kind != Node::Kind::kBool) return err(invalid_type(n, "a boolean"));
  *out = n.boolean;
  return {};
}

Status read_u64(const Node& n, uint64_t* out) {
  if (n.kind == Node::Kind::kUInt) {
    *out = n.uint_value;
    return {};
  }
  // In a parsed tree kInt means a minus sign was written, so the type is right and the value is
  // blamed instead. Floats, even 1.0, fall through to the type error.
  if (n.kind == Node::Kind::kInt) {
    return err(with_pos("invalid value: integer `" + std::to_string(n.int_value) + "`, expected u64", n.end));
  }
  return err(invalid_type(n, "u64"));
}

Status read_u32(const Node& n, uint32_t* out) {
  if (n.kind == Node::Kind::kUInt) {
    // 4294967295 is the largest value that passes; without this check 4294967296 would be cut to 0
    // by the cast.
    if (n.uint_value > 0xFFFFFFFFull) {
      return err(with_pos("invalid value: integer `" + std::to_string(n.uint_value) + "`, expected u32", n.end));
    }
    *out = static_cast<uint32_t>(n.uint_value);
    return {};
  }
  if (n.kind == Node::Kind::kInt) {
    return err(with_pos("invalid value: integer `" + std::to_string(n.int_value) + "`, expected u32", n.end));
  }
  return err(invalid_type(n, "u32"));
}

Status read_i64(const Node& n, int64_t* out) {
  if (n.kind == Node::Kind::kInt) {
    *out = n.int_value;
    return {};
  }
  if (n.kind == Node::Kind::kUInt) {
    // Non-negative numbers arrive as kUInt, so this branch is the usual one for them, and the
    // upper half of the unsigned range has to be refused before the cast.
    if (n.uint_value > static_cast<uint64_t>(INT64_MAX)) {
      return err(with_pos("invalid value: integer `" + std::to_string(n.uint_value) + "`, expected i64", n.end));
    }
    *out = static_cast<int64_t>(n.uint_value);
    return {};
  }
  return err(invalid_type(n, "i64"));
}

// Null clears the optional and anything else must be a string. A failure leaves the previous
// content in place.
Status read_opt_string(const Node& n, std::optional<std::string>* out) {
  if (n.is_null()) {
    out->reset();
    return {};
  }
  std::string s;
  Status st = read_string(n, &s);
  if (!st.ok()) return st;
  *out = std::move(s);
  return {};
}

Status read_opt_bool(const Node& n, std::optional<bool>* out) {
  if (n.is_null()) {
    out->reset();
    return {};
  }
  bool b = false;
  Status st = read_bool(n, &b);
  if (!st.ok()) return st;
  *out = b;
  return {};
}

Status read_opt_u64(const Node& n, std::optional<uint64_t>* out) {
  if (n.is_null()) {
    out->reset();
    return {};
  }
  uint64_t v = 0;
  Status st = read_u64(n, &v);
  if (!st.ok()) return st;
  *out = v;
  return {};
}

// Stops at the first item that fails. Earlier items have already been handed to the callback, so a
// caller wanting all or nothing must collect into a local, as read_string_list does.
Status read_list(const Node& n, const std::function<Status(const Node&)>& item) {
  if (n.kind != Node::Kind::kArray) return err(invalid_type(n, "a sequence"));
  for (const auto& i : n.items) {
    Status st = item(i);
    if (!st.ok()) return st;
  }
  return {};
}

Status read_string_list(const Node& n, std::vector<std::string>* out) {
  std::vector<std::string> list;
  Status st = read_list(n, [&](const Node& i) -> Status {
    std::string s;
    Status r = read_string(i, &s);
    if (r.ok()) list.push_back(std::move(s));
    return r;
  });
  if (!st.ok()) return st;
  *out = std::move(list);
  return {};
}

Status read_opt_string_list(const Node& n, std::optional<std::vector<std::string>>* out) {
  if (n.is_null()) {
    out->reset();
    return {};
  }
  std::vector<std::string> list;
  Status st = read_string_list(n, &list);
  if (!st.ok()) return st;
  *out = std::move(list);
  return {};
}

namespace {

// Fills a record from an object, matched by name in any order, or from an array, matched by
// position in the order of fields. The field readers write straight to their targets, so after an
// error the fields read earlier stay changed. The reader of an absent optional field is not run,
// and its target keeps what it held.
Status read_record_fields(const Node& n, std::string_view struct_name, std::span<const Field> fields) {
  if (n.kind == Node::Kind::kObject) {
    // Records have a handful of fields; only an unusually wide one needs the heap.
    bool seen_small[16] = {};
    // Up to 16 fields use the stack array and leave this vector empty; 17 or more use the vector.
    std::vector<bool> seen_large(fields.size() > 16 ? fields.size() : 0, false);
    auto seen = [&](size_t k) -> bool { return fields.size() > 16 ? seen_large[k] : seen_small[k]; };
    auto mark = [&](size_t k) {
      if (fields.size() > 16) {
        seen_large[k] = true;
      } else {
        seen_small[k] = true;
      }
    };
    for (const auto& m : n.members) {
      size_t k = 0;
      while (k < fields.size() && fields[k].name != m.key) ++k;
      if (k == fields.size()) continue;  // unknown keys are skipped
      // Only known fields are checked for repeats, since unknown keys were skipped just above.
      if (seen(k)) return err(with_pos("duplicate field `" + m.key + "`", m.key_end));
      mark(k);
      Status st = fields[k].read(m.node());
      if (!st.ok()) return st;
    }
    // Runs after all members are read because they may come in any order. The first missing field
    // in the order of fields is reported, at the object's end.
    for (size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].required && !seen(k)) {
        return err(with_pos("missing field `" + std::string(fields[k].name) + "`", n.end));
      }
    }
    return {};
  }
  if (n.kind == Node::Kind::kArray) {
    const std::string expecting =
        "struct " + std::string(struct_name) + " with " + std::to_string(fields.size()) + " element" +
        (fields.size() == 1 ? "" : "s");
    for (size_t k = 0; k < fields.size(); ++k) {
      // A short array is fine as long as only optional fields are left out. With two required
      // fields, a one-item array fails at k = 1 with "invalid length 1, expected struct ... with 2
      // elements".
      if (k >= n.items.size()) {
        if (fields[k].required) {
          return err(with_pos("invalid length " + std::to_string(k) + ", expected " + expecting, n.end));
        }
        continue;
      }
      Status st = fields[k].read(n.items[k]);
      if (!st.ok()) return st;
    }
    // Surplus items are reported only after the fields have been read, at the start of the first
    // one too many.
    if (n.items.size() > fields.size()) return err(with_pos("trailing characters", n.items[fields.size()].begin));
    return {};
  }
  return err(invalid_type(n, "struct " + std::string(struct_name)));
}

}  // namespace

Status read_record(const Node& n, std::string_view struct_name, const std::vector<Field>& fields) {
  return read_record_fields(n, struct_name, fields);
}

Status read_record(const Node& n, std::string_view struct_name, std::initializer_list<Field> fields) {
  // The span only views the caller's list, which lives until the call ends; nothing here keeps it
  // longer.
  return read_record_fields(n, struct_name, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace qd::json
