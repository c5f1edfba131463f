/*
 * Checks how chat messages are read from their stored JSON text and written back. Texts in the
 * stored form must survive unchanged, looser forms must settle into that form, and malformed ones
 * must be refused with an exact error and position. The remaining tests cover the separate JSON
 * value of a tool call, the recognition of program notes, and the escaping of strings, which is
 * compared with the general JSON writer.
 */
#include <gtest/gtest.h>

#include "agent/messages.h"

namespace qd {
namespace {

// Stored texts that read and are written back byte for byte.
TEST(MessageRecord, GoldenTextsRoundTrip) {
  // The arguments of a tool call are a string that holds JSON, so its inner spaces and its order
  // of b before a must come back untouched. The list also keeps absent content, empty content and
  // an empty list of calls apart.
  const char* golden[] = {
      R"({"role":"user","content":"hello"})",
      R"({"role":"user","content":""})",
      R"({"role":"user"})",
      R"({"role":"user","content":"look","images":["data:image/png;base64,AAAA","data:image/jpeg;base64,BB"]})",
      R"({"role":"assistant","tool_calls":[]})",
      R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_mesh","arguments":"{\"b\": 1, \"a\": [2]}"}}]})",
      R"({"role":"tool","content":"{\"ok\":true}","tool_call_id":"call_1"})",
      R"({"role":"system","content":"line\nnext \"quoted\" \\ tab\t ünï 中文 \u0001"})",
      R"({"role":"anything"})",
  };
  for (const char* text : golden) {
    auto m = read_message(text);
    ASSERT_TRUE(m.ok()) << text << " -> " << m.error();
    EXPECT_EQ(write_message(*m), text);
    // Equal text alone would not show that the fields landed in the right members, so the message
    // is read a second time and compared as an object.
    auto again = read_message(write_message(*m));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *m);
  }
}

// Without a second argument the content stays absent, which is not the same as an empty string.
Message make(std::string role, std::optional<std::string> content = std::nullopt) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(MessageRecord, AbsentAndEmptyStayApart) {
  Message absent = make("assistant");
  Message empty = make("assistant", "");
  // This makes the list of calls present but empty, so it is written as []. Without it the key
  // would be left out.
  empty.tool_calls.emplace();
  EXPECT_EQ(write_message(absent), R"({"role":"assistant"})");
  EXPECT_EQ(write_message(empty), R"({"role":"assistant","content":"","tool_calls":[]})");
  EXPECT_EQ(*read_message(write_message(absent)), absent);
  EXPECT_EQ(*read_message(write_message(empty)), empty);
  EXPECT_NE(absent, empty);
}

// Texts that read, and the message they give when written again.
TEST(MessageRecord, LenientFormsNormalise) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The array form assigns members by position: role, content, tool_calls, tool_call_id, images.
  // So ["tool","r",null,"a",["img"]] has no calls and the call id "a". An empty images list is
  // dropped when written, unlike an empty tool_calls, and a given type such as " fn" is kept with
  // its space.
  const Case cases[] = {
      // null means absent for the optional members
      {R"({"role":"user","content":null,"tool_calls":null,"tool_call_id":null})", R"({"role":"user"})"},
      // unknown members are dropped; order of keys does not matter
      {R"({"extra":{"x":[1,{"y":null}]},"content":"c","role":"user","images":[]})",
       R"({"role":"user","content":"c"})"},
      // a call without type is a function call; a function without arguments has ""
      {R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":"n"}}]})",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"n","arguments":""}}]})"},
      // the array forms, trailing members defaulted
      {R"(["user"])", R"({"role":"user"})"},
      {R"(["assistant",null,[["a","function",["n","{}"]],["b"," fn",["m"]]]])",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"n","arguments":"{}"}},{"id":"b","type":" fn","function":{"name":"m","arguments":""}}]})"},
      {R"(["tool","r",null,"a",["img"]])", R"({"role":"tool","content":"r","tool_call_id":"a","images":["img"]})"},
      {" \n\t{\"role\":\"user\"}\r\n ", R"({"role":"user"})"},
  };
  for (const auto& c : cases) {
    auto m = read_message(c.in);
    ASSERT_TRUE(m.ok()) << c.in << " -> " << m.error();
    EXPECT_EQ(write_message(*m), c.out) << c.in;
  }
}

TEST(MessageRecord, RefusedTexts) {
  struct Case {
    const char* in;
    const char* error;
  };
  // The column tells where reading stopped. In {"role":5} the 5 is the 9th character, a missing
  // field is reported at the closing brace, and a duplicate at the end of the second key. Null is
  // refused for images and for the type of a call, although both may be left out. A sixth array
  // element counts as trailing characters, not as a wrong length.
  const Case cases[] = {
      {R"({"content":"x"})", "missing field `role` at line 1 column 15"},
      {R"({"role":"user","role":"user"})", "duplicate field `role` at line 1 column 21"},
      {R"({"role":"user","content":"a","content":"b"})", "duplicate field `content` at line 1 column 38"},
      {R"({"role":"assistant","tool_calls":[["a",null,["n"]]]})",
       "invalid type: null, expected a string at line 1 column 43"},
      {R"({"role":"user","images":null})", "invalid type: null, expected a sequence at line 1 column 28"},
      {R"({"role":"user","images":[1]})", "invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"({"role":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"n"}}]})",
       "missing field `id` at line 1 column 77"},
      {R"({"role":"assistant","tool_calls":[{"id":"a"}]})", "missing field `function` at line 1 column 44"},
      {R"({"role":"assistant","tool_calls":[{"id":"a","function":{"arguments":""}}]})",
       "missing field `name` at line 1 column 71"},
      {R"({"role":"assistant","tool_calls":[{"id":"a","id":"b","function":{"name":"n"}}]})",
       "duplicate field `id` at line 1 column 48"},
      {R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":"n","arguments":{"x":1}}}]})",
       "invalid type: map, expected a string at line 1 column 80"},
      {R"({"role":"assistant","tool_calls":{}})", "invalid type: map, expected a sequence at line 1 column 34"},
      {R"([])", "invalid length 0, expected struct Message with 5 elements at line 1 column 2"},
      {R"(["user",null,null,null,[],1])", "trailing characters at line 1 column 27"},
      {R"({"role":"assistant","tool_calls":[[]]})",
       "invalid length 0, expected struct ToolCall with 3 elements at line 1 column 36"},
      {R"("user")", "invalid type: string \"user\", expected struct Message at line 1 column 6"},
      {R"({"role":"user"} {"role":"user"})", "trailing characters at line 1 column 17"},
      {R"({"role":"user"})"
       "x",
       "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto m = read_message(c.in);
    // The error text is read below, so a message that was accepted by mistake must end the test
    // here.
    ASSERT_FALSE(m.ok()) << c.in;
    EXPECT_EQ(m.error(), c.error) << c.in;
  }
}

TEST(MessageRecord, ToolCallValueHasEveryKey) {
  ToolCall c;
  c.id = "call_0";
  c.function.name = "search_docs";
  // This value has sorted keys, so function comes before id, whereas the stored message text puts
  // id first. The type "function" and the empty arguments come from the defaults of ToolCall.
  EXPECT_EQ(json::dump(tool_call_value(c)),
            R"({"function":{"arguments":"","name":"search_docs"},"id":"call_0","type":"function"})");
}

TEST(MessageRecord, ProgramNotes) {
  // Both conditions count: the role must be user and the mark must stand at the very start of the
  // content. One leading space or absent content is enough for a no.
  EXPECT_TRUE(is_program_note(make("user", "[Quorin Desk] applied")));
  EXPECT_FALSE(is_program_note(make("assistant", "[Quorin Desk] applied")));
  EXPECT_FALSE(is_program_note(make("user", " [Quorin Desk]")));
  EXPECT_FALSE(is_program_note(make("user")));
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

// The stored form escapes exactly as the JSON writer does, ill-formed UTF-8 included.
TEST(MessageRecord, EscapesLikeTheJsonWriter) {
  std::string every_byte;
  // The counter is an int because an unsigned char could not reach 256 and the loop would not end.
  // Zero is left out here and has its own text below, built with an explicit length so that the
  // string does not stop at the nul.
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  // The first 127 characters of every_byte are the values 1 to 127, which is plain ASCII; the full
  // string adds bytes that are not valid UTF-8. The last two texts hold a lead byte without its
  // continuation and a three-byte character cut after two bytes.
  const std::string texts[] = {"", "plain", "\"\\/", std::string("nul\0in", 6), "\x7f del", "ünï 中文 😀",
                               every_byte.substr(0, 127), every_byte, "bad \xc3\x28 tail", "cut \xe4\xb8"};
  for (const auto& t : texts) {
    Message m;
    m.role = t;
    m.content = t;
    m.tool_call_id = t;
    m.images = {t, t};
    // OrderedValue keeps the order of insertion, so the members must be added in the order in
    // which write_message puts them out. A json::Value would sort them and the texts would differ.
    json::OrderedValue o = json::OrderedValue::object();
    o["role"] = t;
    o["content"] = t;
    o["tool_call_id"] = t;
    o["images"] = {t, t};
    EXPECT_EQ(write_message(m), json::dump(o)) << t;
  }
}

}  // namespace
}  // namespace qd
