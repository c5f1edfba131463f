// The canonical JSON form that manifests are signed over. The signing tool
// (tools/sign_manifest) calls the same code, so both sides agree byte for
// byte on every value, numbers with a fraction included.
#include <algorithm>
#include <cstring>

#include "update/update.h"

namespace qd {
namespace {

bool key_less(const std::string* a, const std::string* b) {
  // Bytewise, a prefix first: std::string's compare works on unsigned bytes
  // through char_traits<char>, but saying it here keeps the rule in one place.
  size_t n = std::min(a->size(), b->size());
  // When one key is empty there is nothing to compare and the lengths decide: "" sorts before "a",
  // as "ab" does before "abc".
  int c = n == 0 ? 0 : std::memcmp(a->data(), b->data(), n);
  return c != 0 ? c < 0 : a->size() < b->size();
}

// Appends the form of v to out, calling itself for array items and object members. Scalars use up
// a level as well: in [[1]] the number is at depth 3. After a false return, out may hold a partial
// text, so the caller must drop it.
bool write(const json::Value& v, size_t depth, std::string& out) {
  if (depth > kMaxCanonicalDepth) return false;
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      out += "null";
      return true;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    // The text of a number comes from json::dump, so a change in its output changes the bytes that
    // are signed.
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      out += json::dump(v);
      return true;
    case json::Value::value_t::string:
      out += canonical_string(v.get_ref<const std::string&>());
      return true;
    case json::Value::value_t::binary:
      return false;  // never produced by the parser
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (!write(item, depth + 1, out)) return false;
      }
      out += ']';
      return true;
    }
    case json::Value::value_t::object: {
      // Pointers into v are sorted instead of copies of keys and subtrees; v must stay unchanged
      // until the loop below ends.
      std::vector<std::pair<const std::string*, const json::Value*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // Sorting uses the raw keys, not their escaped text, and the two can differ: a newline key
      // (0x0a) comes before "A" (0x41), though its escaped form starts with a backslash (0x5c).
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        out += canonical_string(*key);
        out += ':';
        if (!write(*value, depth + 1, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

// Gives each byte a single spelling, quotes included. Bytes from 0x20 up, other than the quote and
// the backslash, are copied as they are, so "/" and multi-byte characters stay unescaped.
std::string canonical_string(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
    // characters and index kHex out of range.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Result<std::string> canonical_json(const json::Value& value) {
  std::string out;
  if (!write(value, 1, out)) {
    return err("The manifest is nested more than " + std::to_string(kMaxCanonicalDepth) + " levels deep.");
  }
  return out;
}

}  // namespace qd
