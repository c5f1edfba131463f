#include <gtest/gtest.h>

#include "core/json.h"

namespace qd::json {
namespace {

// A small record with every kind of field the readers support.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  uint64_t count = 7;
  std::vector<std::string> tags;
};

Status read_sample(const Node& n, Sample* s) {
  return read_record(n, "Sample",
                     {{"name", true, [&](const Node& v) { return read_string(v, &s->name); }},
                      {"note", false, [&](const Node& v) { return read_opt_string(v, &s->note); }},
                      {"count", false, [&](const Node& v) { return read_u64(v, &s->count); }},
                      {"tags", false, [&](const Node& v) { return read_string_list(v, &s->tags); }}});
}

Result<Sample> parse_sample(std::string_view text) { return read_text<Sample>(text, read_sample); }

struct Case {
  const char* text;
  const char* error;  // nullptr: reads fine
};

TEST(RecordReader, TableOfCases) {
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

  auto o = parse_sample(R"({"name":"b","note":"","count":18446744073709551615})");
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(o->note.has_value());
  EXPECT_EQ(*o->note, "");
  EXPECT_EQ(o->count, UINT64_MAX);
}

TEST(RecordReader, NodesFromGenericValuesHaveNoPositions) {
  Sample s;
  Status st = read_sample(node_from_value(Value::parse(R"({"name":5})")), &s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "invalid type: integer `5`, expected a string");
}

TEST(JsonParser, RejectsMalformedTextAndDeepNesting) {
  for (const char* bad : {"{", "[1,]", "nul", "01", "1.", "-", "\"\\x\"", "{\"a\" 1}", "[1 2]", "\"a\nb\"",
                          "\"\\ud800\"", "1e999"}) {
    EXPECT_FALSE(parse_node(bad).ok()) << bad;
  }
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
  ASSERT_EQ(r->members.size(), 2u);
  EXPECT_EQ(r->members[0].node().string, "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(node_to_value(*r)["k"], 1);
}

TEST(JsonWriter, GenericValuesSortKeysAndNeverThrow) {
  Value v = {{"b", 1}, {"a", "\xC3\xA9"}, {"B", nullptr}};
  EXPECT_EQ(dump(v), "{\"B\":null,\"a\":\"\xC3\xA9\",\"b\":1}");
  Value bad = std::string("x\xff");
  EXPECT_EQ(dump(bad), "\"x\xEF\xBF\xBD\"");
  OrderedValue o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(dump(o), R"({"z":1,"a":2})");
  EXPECT_EQ(dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

}  // namespace
}  // namespace qd::json
