/*
 * Runs the JSON layer on small literal texts and compares exact values, messages and positions.
 * Record tests go from text through parse_sample and read_sample into a Sample, so one table
 * covers syntax faults and field faults alike. Parser tests look at the node tree directly, writer
 * tests check the exact bytes produced, and the plain reader is held to the full parser's result
 * through same_typed. The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/json.h"

namespace qd::json {
namespace {

// A small record with every kind of field the readers support.
struct Sample {
  std::string name;
  // Stays empty when the field is absent, while a present `""` is stored as a value, so the two
  // remain distinguishable.
  std::optional<std::string> note;
  // The nonzero default proves that an absent field leaves the member untouched: `["a"]` reads
  // back 7, where a zeroing reader would give 0.
  uint64_t count = 7;
  std::vector<std::string> tags;
};

// Each table entry gives the key, whether it is required, and a reader that stores straight into
// `s`. The order of entries matters too: a record written as an array is matched by position, so
// `["a",null,3,["t"]]` supplies name, note, count and tags in turn. The lambdas hold the parameter
// `s` by reference and must not outlive this call.
Status read_sample(const Node& n, Sample* s) {
  return read_record(n, "Sample",
                     {{"name", true, [&](const Node& v) { return read_string(v, &s->name); }},
                      {"note", false, [&](const Node& v) { return read_opt_string(v, &s->note); }},
                      {"count", false, [&](const Node& v) { return read_u64(v, &s->count); }},
                      {"tags", false, [&](const Node& v) { return read_string_list(v, &s->tags); }}});
}

// Starting from text is what gives field errors their line and column; read_sample on a node
// without positions reports the bare message.
Result<Sample> parse_sample(std::string_view text) { return read_text<Sample>(text, read_sample); }

struct Case {
  const char* text;
  const char* error;  // nullptr: reads fine
};

TEST(RecordReader, TableOfCases) {
  // Columns are 1-based and name the character where the fault is noticed. In the first duplicate
  // row the brace is column 1, the first pair takes 2 to 11, the comma 12 and the second key 13 to
  // 18, so the error says 18, before the second value is reached. Empty text has no character to
  // name and gives column 0.
  const Case cases[] = {
      {R"({"name":"a"})", nullptr},
      {R"(  {"name":"a","extra":{"deep":[1,2,{"x":null}]}}  )", nullptr},
      {R"({"name":"a","note":null})", nullptr},
      {R"(["a"])", nullptr},
      {R"(["a",null,3,["t"]])", nullptr},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"note":"x"})", "missing field `name` at line 1 column 12"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
      {R"(["a",null,3,[],5])", "trailing characters at line 1 column 16"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {R"({"name":"a","count":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 23"},
      {R"({"name":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"name":"a"} {})", "trailing characters at line 1 column 14"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"name\":\"a\"\n,\"name\":\"b\"}", "duplicate field `name` at line 2 column 7"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = parse_sample(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << " -> " << (r.ok() ? "" : r.error());
    } else {
      // Ends the test on an unexpected success, because the next line takes error() from a result
      // that has to be a failure.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(RecordReader, ArrayFormFillsDefaultsAndAbsentVersusNull) {
  auto r = parse_sample(R"(["a"])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "a");
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->count, 7u);

  // The count is 2^64 - 1, the top of the range. It has to stay an integer all the way, since a
  // double would round it to 2^64.
  auto o = parse_sample(R"({"name":"b","note":"","count":18446744073709551615})");
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(o->note.has_value());
  EXPECT_EQ(*o->note, "");
  EXPECT_EQ(o->count, UINT64_MAX);
}

TEST(RecordReader, NodesFromGenericValuesHaveNoPositions) {
  Sample s;
  // The same fault as the `{"name":5}` row of the table, but the node is built from a Value that
  // no longer knows its source text, so the message ends before the position suffix.
  Status st = read_sample(node_from_value(Value::parse(R"({"name":5})")), &s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "invalid type: integer `5`, expected a string");
}

TEST(JsonParser, RejectsMalformedTextAndDeepNesting) {
  for (const char* bad : {"{", "[1,]", "nul", "01", "1.", "-", "\"\\x\"", "{\"a\" 1}", "[1 2]", "\"a\nb\"",
                          "\"\\ud800\"", "1e999"}) {
    EXPECT_FALSE(parse_node(bad).ok()) << bad;
  }
  // The limit is inclusive: 128 nested arrays parse and 129 do not. Both texts are balanced, so
  // depth alone decides the outcome.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  auto r = parse_node(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse_node(ok).ok());
}

TEST(JsonParser, DecodesEscapesAndKeepsDuplicates) {
  auto r = parse_node(R"({"k":"\u00e9\ud83d\ude00\n","k":1})");
  ASSERT_TRUE(r.ok());
  // The node tree holds both `k` members in text order, while the conversion to a Value keeps the
  // later one, hence 1. In the first member the pair d83d de00 combines into U+1F600, which takes
  // four bytes in UTF-8.
  ASSERT_EQ(r->members.size(), 2u);
  EXPECT_EQ(r->members[0].node().string, "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(node_to_value(*r)["k"], 1);
}

// Strings are copied in runs of plain bytes; escapes, non-ASCII text and
// faults must read the same wherever they fall against the 8-byte scan.
TEST(JsonParser, StringRunsAgreeAtEveryOffset) {
  struct StringCase {
    const char* raw;      // between the quotes
    const char* decoded;  // nullptr: refused
    const char* error;    // the message, then the character it points at
    // Added to the opening quote and the padding: with before = 3 and at = 2 the expected column
    // is 1 + 3 + 2 = 6. Zero therefore names the character just ahead of `raw`, either the last
    // pad letter or the quote.
    uint32_t at = 0;      // 1-based, counted from the start of `raw`
  };
  const StringCase cases[] = {
      {R"(\n)", "\n", nullptr},
      {R"(\"\\\/\b\f\r\t)", "\"\\/\b\f\r\t", nullptr},
      {R"(x\u00e9y)", "x\xC3\xA9y", nullptr},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", nullptr},
      {"\xC3\xA9\\n\xE6\xB0\xB4", "\xC3\xA9\n\xE6\xB0\xB4", nullptr},
      {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", nullptr},
      {"\x7F", "\x7F", nullptr},
      {"b\xC0\xAF", nullptr, "invalid unicode code point", 2},
      {"\xE0\x80\xAF", nullptr, "invalid unicode code point", 1},
      {"\xC3\xA9\xED\xA0\x80", nullptr, "invalid unicode code point", 2},
      {"\xF4\x90\x80\x80", nullptr, "invalid unicode code point", 1},
      {"\xE6\xB0", nullptr, "invalid unicode code point", 1},  // cut short by the closing quote
      {"\x80", nullptr, "invalid unicode code point", 0},  // a stray continuation byte starts no character
      {"\xFF", nullptr, "invalid unicode code point", 1},
      {"ab\x01", nullptr, "control character (\\u0000-\\u001F) found while parsing a string", 3},
      {"\x1F", nullptr, "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {R"(\ud800)", nullptr, "unexpected end of hex escape", 6},
      {R"(\udc00)", nullptr, "lone leading surrogate in hex escape", 6},
      {R"(\ud800\u0041)", nullptr, "lone leading surrogate in hex escape", 12},
      {R"(\x)", nullptr, "invalid escape", 2},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 17 carry the piece across two whole 8-byte blocks and into a third; the tail
    // lengths around 8 vary where the closing quote falls.
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string pad_before(before, 'a'), pad_after(after, 'z');
        const std::string text = "\"" + pad_before + c.raw + pad_after + "\"";
        // Every row runs 18 x 5 = 90 times, so a failure has to show which padded text caused it.
        SCOPED_TRACE(testing::Message() << text);
        auto r = parse_node(text);
        if (c.decoded != nullptr) {
          ASSERT_TRUE(r.ok()) << r.error();
          EXPECT_EQ(r->string, pad_before + c.decoded + pad_after);
          EXPECT_EQ(r->end.column, 2 + before + after + static_cast<uint32_t>(
              std::count_if(c.raw, c.raw + std::strlen(c.raw), [](char b) { return (b & 0xC0) != 0x80; })));
        } else {
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(r.error(), with_pos(c.error, {1, static_cast<uint32_t>(1 + before + c.at)}));
        }
      }
    }
  }
  // One quote and 20 letters make 21 characters, so the error points at the last one present.
  auto eof = parse_node("\"" + std::string(20, 'a'));
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error(), "EOF while parsing a string at line 1 column 21");
}

TEST(JsonParser, PositionsCountCharactersAcrossLines) {
  const std::string e = "\xC3\xA9";
  const std::string text = "[\"" + e + e + "abcdefghij" + e + "\",\n\n  \"" + std::string(9, 'x') + e + "\",\r\n\t" + e;
  auto r = parse_node(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "expected value at line 4 column 2");
  auto ok = parse_node("[\"" + e + e + "abcdefghij" + e + "\",\n\n  \"" + std::string(9, 'x') + e + "\"]");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->items[0].begin.line, 1u);
  EXPECT_EQ(ok->items[0].end.column, 16u);
  EXPECT_EQ(ok->items[1].begin.line, 3u);
  EXPECT_EQ(ok->items[1].begin.column, 3u);
  EXPECT_EQ(ok->items[1].end.column, 14u);
  EXPECT_EQ(ok->end.column, 15u);
}

TEST(JsonParser, IntegersBeyondSixtyFourBitsReadAsFloats) {
  struct NumberCase {
    const char* text;
    Node::Kind kind;
  };
  // The pairs sit on either side of the 64-bit limits: 2^64 - 1 against 2^64, and -2^63 against
  // one below it. A minus sign selects the signed kind even for `-0`.
  for (const auto& c : {NumberCase{"18446744073709551615", Node::Kind::kUInt},
                        NumberCase{"18446744073709551616", Node::Kind::kFloat},
                        NumberCase{"-9223372036854775808", Node::Kind::kInt},
                        NumberCase{"-9223372036854775809", Node::Kind::kFloat}, NumberCase{"-0", Node::Kind::kInt},
                        NumberCase{"0", Node::Kind::kUInt}, NumberCase{"1.5e3", Node::Kind::kFloat}}) {
    auto r = parse_node(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->kind, c.kind) << c.text;
  }
  EXPECT_EQ(parse_node("18446744073709551615")->uint_value, 18446744073709551615ull);
  EXPECT_EQ(parse_node("-9223372036854775808")->int_value, INT64_MIN);
  // 2^64 is a power of two and so exact as a double, which makes the equality check valid.
  EXPECT_EQ(parse_node("18446744073709551616")->float_value, 18446744073709551616.0);
}

// Hot writers quote strings themselves; the text must be what dump() writes.
TEST(JsonWriter, QuotedStringsMatchTheGenericWriter) {
  std::vector<std::string> pieces = {"\"", "\\", "/", "\x7F", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "x\xE6\xB0",
                                     "\xED\xA0\x80", "\"\\\n"};
  // The explicit length of 1 keeps the zero byte; built from a C string it would be an empty
  // piece.
  for (int c = 0; c < 0x20; ++c) pieces.push_back(std::string(1, static_cast<char>(c)));
  for (const auto& piece : pieces) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string s = std::string(before, 'a') + piece + std::string(after, 'z');
        // Existing content shows that append_quoted adds to the buffer and does not replace it.
        std::string out = "prefix";
        append_quoted(out, s);
        EXPECT_EQ(out, "prefix" + dump(Value(s))) << testing::PrintToString(s);
      }
    }
  }
  std::string empty;
  append_quoted(empty, "");
  EXPECT_EQ(empty, "\"\"");
}

TEST(JsonWriter, GenericValuesSortKeysAndNeverThrow) {
  Value v = {{"b", 1}, {"a", "\xC3\xA9"}, {"B", nullptr}};
  // Keys sort by byte value, so `B` (0x42) comes before `a` (0x61). Below, an invalid byte is
  // written as U+FFFD, and OrderedValue keeps insertion order instead.
  EXPECT_EQ(dump(v), "{\"B\":null,\"a\":\"\xC3\xA9\",\"b\":1}");
  Value bad = std::string("x\xff");
  EXPECT_EQ(dump(bad), "\"x\xEF\xBF\xBD\"");
  OrderedValue o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(dump(o), R"({"z":1,"a":2})");
  EXPECT_EQ(dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

// Compares types at every level because `==` on Values treats a signed 5 and an unsigned 5 as
// equal. The size check comes first so that the paired iterators and indexes below stay in range
// for both sides.
bool same_typed(const Value& a, const Value& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_typed(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_typed(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The fast reader of plain answers gives the full parser's value, types
// included, or declines; it never accepts what the full parser refuses.
TEST(PlainParser, SameValueAsTheFullParserOrDeclines) {
  struct Case {
    std::string text;
    // Whether parse_plain has to accept the text. False covers valid JSON it leaves alone as well
    // as malformed text.
    bool plain;
  };
  // The plain reader stops at 64 levels, half of what parse_node allows; one level more is
  // declined.
  const std::string deep_ok = std::string(64, '[') + std::string(64, ']');
  const std::string too_deep = std::string(65, '[') + std::string(65, ']');
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"connected":true,"busy":false}})", true},
      {" \t\r\n{ \"a\" : [ 1 , -2 , 0 , null , \"x\\\"\\\\\\/\\b\\f\\n\\r\\t\" ] , \"b\":{} , \"c\":[] } \n", true},
      {R"({"k":1,"k":2})", true},  // the last one wins, as in the full parser
      {R"("top")", true},
      {"123456789012345678", true},
      {"-123456789012345678", true},
      {"\"\x7f\"", true},
      {deep_ok, true},
      // Left to the full parser.
      {"1234567890123456789", false},
      {"-0", false},
      {"1.5", false},
      {"1e3", false},
      {R"("\u00e9")", false},
      {"\"caf\xc3\xa9\"", false},
      {too_deep, false},
      // Refused by both.
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {"01", false},
      {"-", false},
      {"tru", false},
      {"nul", false},
      {"{\"a\":1} x", false},
      {"\"a\x01\"", false},
      {R"("\x")", false},
      {R"({"a" 1})", false},
      {R"({1:2})", false},
      {"\"open", false},
      {"\"\\", false},
  };
  for (const auto& c : cases) {
    Value fast;
    const bool accepted = parse_plain(c.text, &fast);
    EXPECT_EQ(accepted, c.plain) << c.text;
    // After a refusal the output value is not looked at, so nothing here depends on what it holds.
    if (!accepted) continue;
    // The arguments mean no callback and no exceptions: a syntax error comes back as a discarded
    // value, which the next line rules out.
    const Value full = Value::parse(c.text, nullptr, false);
    ASSERT_FALSE(full.is_discarded()) << c.text;
    EXPECT_TRUE(same_typed(fast, full)) << c.text << " gave " << fast.dump();
  }
  // Integer types follow the full parser: unsigned unless negative.
  Value v;
  ASSERT_TRUE(parse_plain("[5,-5]", &v));
  EXPECT_TRUE(v[0].is_number_unsigned());
  // is_number_integer() is true for unsigned numbers too, so the second condition is what proves
  // the value is signed.
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
}

}  // namespace
}  // namespace qd::json
