// JSON for the whole program.
//
// Two kinds of JSON live here:
//  * generic values (`Value`): bridge requests and answers, previews, tool
//    arguments, chat requests. nlohmann::json keeps object keys in a std::map,
//    so they are written in ascending byte order, which is what we want.
//  * records with their own layout (messages, change sets, settings...): they
//    are written with their members in declaration order (`OrderedValue`) and
//    read by a strict reader over `Node`, a parse tree that keeps duplicate
//    keys and source positions so that the reader can refuse duplicates and
//    say where a fault is. nlohmann's DOM silently keeps the last duplicate,
//    which is why records are not read through it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qd::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// Compact text, non-ASCII written as UTF-8; never throws (ill-formed UTF-8 in
// a string is replaced with U+FFFD).
std::string dump(const Value& v);
std::string dump(const OrderedValue& v);
// Two-space indented text (settings.json).
std::string dump_pretty(const OrderedValue& v);
// Appends `s` as a JSON string, byte for byte as dump() writes that string
// value; lets hot writers build their text without a DOM.
void append_quoted(std::string& out, std::string_view s);

// Parses exactly one JSON value (white space around it allowed). Duplicate
// keys: the last one wins. The error is a text with its position.
Result<Value> parse_value(std::string_view text);

// Parses the plain JSON that machine answers are mostly written in: ASCII
// text, the short escapes (\" \\ \/ \b \f \n \r \t), integers, true,
// false, null, nesting up to 64 levels. Gives the very value Value::parse
// gives (duplicate keys: the last one wins) and takes a fraction of its
// time; false for anything else, which the caller then parses the usual way.
bool parse_plain(std::string_view text, Value* out);

// A source position, 1-based; line 0 means "unknown" (a node made from a Value).
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
};

struct Node;

struct Member {
  std::string key;
  Pos key_end;
  std::vector<Node> value;  // exactly one element (a vector only to allow the incomplete type)
  const Node& node() const { return value.front(); }
};

struct Node {
  enum class Kind { kNull, kBool, kInt, kUInt, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<Node> items;      // kArray
  std::vector<Member> members;  // kObject, in source order, duplicates kept
  Pos begin;
  Pos end;

  bool is_null() const { return kind == Kind::kNull; }
};

// Parses exactly one JSON value into a Node, strictly (RFC 8259, UTF-8,
// nesting depth at most 128). Errors read like "expected value at line 1 column 1".
Result<Node> parse_node(std::string_view text);

// The same tree from a generic value (positions unknown).
Node node_from_value(const Value& v);
// The generic value of a node (for a duplicate key, the last one wins).
Value node_to_value(const Node& n);

// ---- Strict reading of records ----------------------------------------------

// Appends " at line L column C" when the position is known.
std::string with_pos(std::string message, Pos pos);

// "invalid type: integer `5`, expected a string", with the node's position.
std::string invalid_type(const Node& n, std::string_view expected);
// How a node reads in an error: "null", "integer `5`", "string \"x\"", "map"...
std::string unexpected_text(const Node& n);

Status read_string(const Node& n, std::string* out);
Status read_bool(const Node& n, bool* out);
Status read_u64(const Node& n, uint64_t* out);
Status read_u32(const Node& n, uint32_t* out);
Status read_i64(const Node& n, int64_t* out);
// Optional fields: null means absent.
Status read_opt_string(const Node& n, std::optional<std::string>* out);
Status read_opt_bool(const Node& n, std::optional<bool>* out);
Status read_opt_u64(const Node& n, std::optional<uint64_t>* out);
Status read_string_list(const Node& n, std::vector<std::string>* out);
Status read_opt_string_list(const Node& n, std::optional<std::vector<std::string>>* out);

// Reads an array whose items are read by `item`.
Status read_list(const Node& n, const std::function<Status(const Node&)>& item);

struct Field {
  std::string_view name;
  bool required;
  // Reads the field's value; not called when the field is absent.
  std::function<Status(const Node&)> read;
};

// Reads a record given as an object (exact keys; unknown keys skipped; a key
// twice refused with "duplicate field `k`"; a required key missing refused
// with "missing field `k`") or as an array of the fields in declaration order
// (missing trailing optional elements take their defaults; a missing required
// one gives "invalid length N, expected struct Name with K elements"; extra
// elements give "trailing characters"). Anything else: "invalid type: ...,
// expected struct Name".
Status read_record(const Node& n, std::string_view struct_name, const std::vector<Field>& fields);
// The same for a list written at the call, without copying it into a vector.
Status read_record(const Node& n, std::string_view struct_name, std::initializer_list<Field> fields);

// Parses `text` and reads it with `reader`, the usual way to read a stored record.
template <typename T>
Result<T> read_text(std::string_view text, const std::function<Status(const Node&, T*)>& reader) {
  auto node = parse_node(text);
  if (!node.ok()) return err(std::move(node).error());
  T out{};
  Status st = reader(*node, &out);
  if (!st.ok()) return err(std::move(st).error());
  return out;
}

}  // namespace qd::json
