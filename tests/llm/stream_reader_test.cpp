// The stream reader, the request body and the small texts of the AI client,
// without a network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "agent/llm.h"
#include "support/test_support.h"

namespace qd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string fixture(const std::string& name) {
  return testing::read_file(testing::source_dir() / "tests" / "llm" / "fixtures" / name);
}

// Feeds `bytes` cut into pieces of `step` bytes; returns the pieces of text
// and the finished message (or the first error).
struct Fed {
  std::vector<std::string> pieces;
  Result<Message> message = err("not finished");
};

Fed feed_in_steps(std::string_view bytes, size_t step) {
  Fed out;
  StreamState state;
  for (size_t at = 0; at < bytes.size(); at += step) {
    auto r = feed_stream(state, bytes.substr(at, step));
    if (!r.ok()) {
      out.message = err(r.error());
      return out;
    }
    for (auto& p : *r) out.pieces.push_back(p);
  }
  out.message = finish_stream(state);
  return out;
}

TEST(LlmStream, PublishedTextStreamGivesTheSameAnswerAtEveryChunkSize) {
  const std::string bytes = fixture("text_deltas.sse");
  for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(step);
    Fed fed = feed_in_steps(bytes, step);
    ASSERT_TRUE(fed.message.ok()) << fed.message.error();
    EXPECT_THAT(fed.pieces, ElementsAre("Hello", "!", " How", " can", " I", " assist", " you", " today", "?"));
    EXPECT_EQ(fed.message->role, "assistant");
    EXPECT_EQ(fed.message->content, "Hello! How can I assist you today?");
    EXPECT_FALSE(fed.message->tool_calls.has_value());
  }
}

TEST(LlmStream, PublishedParallelToolCallsAreMergedAtEveryByteBoundary) {
  const std::string bytes = fixture("parallel_tool_calls.sse");
  // Every cut point, including the ones inside the two bytes of "á".
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    StreamState state;
    ASSERT_TRUE(feed_stream(state, std::string_view(bytes).substr(0, cut)).ok());
    ASSERT_TRUE(feed_stream(state, std::string_view(bytes).substr(cut)).ok());
    auto m = finish_stream(state);
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_TRUE(m->tool_calls.has_value());
    ASSERT_EQ(m->tool_calls->size(), 2u) << cut;
    EXPECT_FALSE(m->content.has_value());
    const auto& calls = *m->tool_calls;
    EXPECT_EQ(calls[0].id, "call_lQnpnzzHfOHZmOb6Yq1sN2uw");
    EXPECT_EQ(calls[0].type, "function");
    EXPECT_EQ(calls[0].function.name, "get_weather");
    EXPECT_EQ(calls[0].function.arguments, R"({"location": "Paris, France"})");
    EXPECT_EQ(calls[1].id, "call_4mDa3Y2AcXuPdGFRS0gnTjsj");
    EXPECT_EQ(calls[1].function.arguments, "{\"location\": \"Bogot\xC3\xA1, Colombia\"}") << cut;
  }
}

TEST(LlmStream, CharacterSplitAcrossChunksComesOutWhole) {
  // "é" (C3 A9) and "€" (E2 82 AC) cut between chunks.
  StreamState state;
  auto a = feed_stream(state, "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3");
  auto b = feed_stream(state, "\xA9 5 \xE2\x82");
  auto c = feed_stream(state, "\xAC\"}}]}\n");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_TRUE(a->empty());
  EXPECT_TRUE(b->empty());
  EXPECT_THAT(*c, ElementsAre("caf\xC3\xA9 5 \xE2\x82\xAC"));
}

TEST(LlmStream, IllFormedBytesBecomeReplacementCharacters) {
  StreamState state;
  auto r = feed_stream(state, "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF" "b\"}}]}\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(*r, ElementsAre("a\xEF\xBF\xBD" "b"));
}

TEST(LlmStream, ToolCallFragmentsIndexTwoFirstIdsOnceNamesInPiecesNullMembers) {
  const std::string stream =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"id\":\"call_x\",\"function\":{\"name\":\"get_\","
      "\"arguments\":\"\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":null,\"tool_calls\":[{\"index\":2,\"id\":\"\",\"function\":"
      "{\"name\":\"value\",\"arguments\":\"{\\\"a\\\":\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"id\":null,\"function\":{\"name\":null,"
      "\"arguments\":\"1}\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"function\":null,\"type\":null}]}}]}\n"
      "data: [DONE]\n";
  Fed fed = feed_in_steps(stream, 5);
  ASSERT_TRUE(fed.message.ok()) << fed.message.error();
  EXPECT_TRUE(fed.pieces.empty());
  ASSERT_EQ(fed.message->tool_calls->size(), 3u);
  const auto& calls = *fed.message->tool_calls;
  EXPECT_EQ(calls[0].id, "call_0");
  EXPECT_EQ(calls[1].id, "call_1");
  EXPECT_EQ(calls[0].function.name, "");
  EXPECT_EQ(calls[1].function.arguments, "");
  EXPECT_EQ(calls[2].id, "call_x");  // a later empty or null id does not erase it
  EXPECT_EQ(calls[2].function.name, "get_value");
  EXPECT_EQ(calls[2].function.arguments, "{\"a\":1}");
  EXPECT_FALSE(fed.message->content.has_value());
}

TEST(LlmStream, LinesThatAreNotDataAreIgnored) {
  const std::string stream =
      ": keep-alive comment\r\n"
      "event: message\r\n"
      "id: 7\r\n"
      "\r\n"
      "DATA: {\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n"
      "data\n"
      "  data: {\"choices\":[{\"delta\":{\"content\":\"yes\"}}]}  \r\n";
  Fed fed = feed_in_steps(stream, 3);
  ASSERT_TRUE(fed.message.ok()) << fed.message.error();
  EXPECT_THAT(fed.pieces, ElementsAre("yes"));
}

TEST(LlmStream, DoneAloneGivesAnEmptyAnswer) {
  Fed fed = feed_in_steps("data: [DONE]\n\n", 100);
  ASSERT_TRUE(fed.message.ok());
  EXPECT_EQ(fed.message->content, "");
  EXPECT_FALSE(fed.message->tool_calls.has_value());
}

TEST(LlmStream, ContentPiecesOfSeveralChoicesJoinAndEmptyPiecesAreNotSent) {
  Fed fed = feed_in_steps(
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"delta\":{\"content\":\"b\"}},{}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"
      "data: {}\n"
      "data: {\"choices\":[]}\n",
      1000);
  ASSERT_TRUE(fed.message.ok());
  EXPECT_THAT(fed.pieces, ElementsAre("ab"));
  EXPECT_EQ(fed.message->content, "ab");
}

TEST(LlmStream, LastLineWithoutLineFeedReachesTheAnswerButNoPiece) {
  Fed fed = feed_in_steps(
      "data: {\"choices\":[{\"delta\":{\"content\":\"one \"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"two\"}}]}",
      4);
  ASSERT_TRUE(fed.message.ok());
  EXPECT_THAT(fed.pieces, ElementsAre("one "));
  EXPECT_EQ(fed.message->content, "one two");
}

TEST(LlmStream, EndWithoutAnythingIsAnError) {
  for (const char* body : {"", "{\"choices\":[{\"message\":{\"content\":\"hi\"}}]}", ": ping\n\n"}) {
    Fed fed = feed_in_steps(body, 10);
    ASSERT_FALSE(fed.message.ok());
    EXPECT_EQ(fed.message.error(), "the stream ended before any answer arrived");
  }
}

TEST(LlmStream, UnreadableChunks) {
  struct Case {
    const char* line;
    const char* error_part;
  };
  const Case cases[] = {
      {"data:", "Unreadable stream chunk: "},
      {"data: {\"choices\":null}", "invalid type: null"},
      {"data: {\"choices\":[null]}", "expected struct ChunkChoice"},
      {"data: {\"choices\":[{\"delta\":null}]}", "expected struct Delta"},
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":null}}]}", "invalid type: null"},
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":null}]}}]}", "invalid type: null"},
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":-1}]}}]}", "invalid"},
      {"data: {\"choices\":[{\"delta\":{\"content\":5}}]}", "invalid type: integer `5`"},
      {"data: {\"choices\":[],\"choices\":[]}", "duplicate field `choices`"},
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":256}]}}]}", "tool call index 256"},
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":18446744073709551615}]}}]}", "tool call index"},
      {"data: not json", "Unreadable stream chunk: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    StreamState state;
    auto r = feed_stream(state, std::string(c.line) + "\n");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Unreadable stream chunk: "));
    EXPECT_THAT(r.error(), HasSubstr(c.error_part));
  }
  // The highest index accepted still works.
  StreamState state;
  ASSERT_TRUE(feed_stream(state, "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":255}]}}]}\n").ok());
  EXPECT_EQ(state.tool_calls.size(), 256u);
}

TEST(LlmStream, AnEndlessLineIsRefusedOnceItPassesTheBound) {
  StreamState state;
  const std::string block(1 << 20, 'x');
  ASSERT_TRUE(feed_stream(state, "data: {\"choices\":\"").ok());
  Result<std::vector<std::string>> r = std::vector<std::string>();
  size_t fed = 0;
  while (r.ok() && fed < 2 * kMaxStreamLine) {
    r = feed_stream(state, block);
    fed += block.size();
  }
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Unreadable stream chunk: a line is longer than"));
  EXPECT_LE(fed, kMaxStreamLine + block.size());
}

// An answer may not grow without end: text and tool-call names and
// arguments count together, and the line that passes the cap is refused
// whole.
TEST(LlmStream, AnAnswerThatPassesTheTotalCapIsRefused) {
  const std::string mib(1u << 20, 'x');
  const std::string text_line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + mib + "\"}}]}\n";
  const std::string args_line =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"name\":\"n\","
      "\"arguments\":\"" + mib + "\"}}]}}]}\n";
  for (const std::string* line : {&text_line, &args_line}) {
    StreamState state;
    size_t fed = 0;
    std::string error;
    for (;;) {
      const size_t before = state.answer_bytes;
      auto r = feed_stream(state, *line);
      if (!r.ok()) {
        error = r.error();
        EXPECT_EQ(state.answer_bytes, before);  // the refused line merged nothing
        break;
      }
      ASSERT_LT(++fed, 40u);
    }
    EXPECT_EQ(error, "error reading the response body: the answer is longer than 33554432 bytes");
    EXPECT_TRUE(state.too_long);
    EXPECT_EQ(fed, line == &text_line ? 32u : 31u);
    EXPECT_LE(state.answer_bytes, kMaxStreamAnswer);
  }
  // A last line without a line feed is held to the same cap.
  StreamState state;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(feed_stream(state, text_line).ok());
  ASSERT_TRUE(feed_stream(state, text_line.substr(0, text_line.size() - 1)).ok());
  auto last = finish_stream(state);
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(state.too_long);
}

// The user gets every whole line received before the cap, whether the line
// that passes it came in a read of its own or with the lines before it.
TEST(LlmStream, TheLinesBeforeTheCapAreHandedOutHoweverTheReadsSplitThem) {
  const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(1u << 20, 'x') + "\"}}]}\n";
  std::string bytes;
  for (int i = 0; i < 34; ++i) bytes += line;
  const size_t cap_lines = kMaxStreamAnswer / (1u << 20);
  struct Split {
    const char* name;
    std::vector<size_t> reads;  // sizes of the reads; the rest comes in one
  };
  const std::vector<Split> splits = {
      {"one read", {}},
      {"a read per line", std::vector<size_t>(34, line.size())},
      {"the last line before the cap with the one that passes it",
       {(cap_lines - 1) * line.size()}},
      {"reads that cut lines", std::vector<size_t>(20, 3 * line.size() / 2 + 7)},
  };
  for (const auto& split : splits) {
    SCOPED_TRACE(split.name);
    StreamState state;
    std::vector<std::string> pieces;
    size_t handed_out = 0;
    std::string error;
    size_t at = 0;
    for (size_t k = 0; at < bytes.size() && error.empty(); ++k) {
      const size_t n = k < split.reads.size() ? split.reads[k] : bytes.size() - at;
      auto fed = feed_stream_into(state, std::string_view(bytes).substr(at, n), pieces);
      handed_out += pieces.size();
      if (!fed.ok()) error = fed.error();
      at += n;
    }
    EXPECT_EQ(error, "error reading the response body: the answer is longer than 33554432 bytes");
    EXPECT_EQ(handed_out, cap_lines);
  }
}

// A service that fails partway through says so with an error object in the
// stream; the text before it is no answer.
TEST(LlmStream, AnErrorTheServiceReportsFailsTheStream) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"(data: {"error":{"message":"overloaded","type":"server_error","code":503}})",
       "the service reported an error: overloaded"},
      {R"(data: {"error":"quota used up"})", "the service reported an error: quota used up"},
      {R"(data: {"error":{"code":500}})", "the service reported an error: {\"code\":500}"},
      {R"(data: {"choices":[{"delta":{"content":"lo"}}],"error":{"message":"cut"}})",
       "the service reported an error: cut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    StreamState state;
    auto first = feed_stream(state, "data: {\"choices\":[{\"delta\":{\"content\":\"Hal\"}}]}\n");
    ASSERT_TRUE(first.ok());
    EXPECT_THAT(*first, ElementsAre("Hal"));
    auto r = feed_stream(state, c.line + "\ndata: [DONE]\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(state.service_error);
    EXPECT_EQ(state.content, "Hal");  // nothing of the failing line merged
  }
  // A null error is no error.
  Fed fed = feed_in_steps("data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n", 5);
  ASSERT_TRUE(fed.message.ok()) << fed.message.error();
  EXPECT_EQ(fed.message->content, "ok");
}

TEST(LlmStream, ErrorInALaterLineStopsAtOnce) {
  StreamState state;
  auto r = feed_stream(state,
                       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\ndata: "
                       "{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(state.content, "a");
}

TEST(LlmStream, FillToolCallIdsKeepsGivenIdsAndTakesUnusedNumbers) {
  struct Case {
    std::vector<std::string> ids;
    std::set<std::string> taken;
    std::vector<std::string> want;
    std::vector<size_t> generated;
  };
  const Case cases[] = {
      {{"", "keep", ""}, {}, {"call_0", "keep", "call_1"}, {0, 2}},
      // A given id is never renamed, even when it looks generated.
      {{"", "call_0"}, {}, {"call_1", "call_0"}, {0}},
      {{"call_1", "", ""}, {"call_0", "call_2"}, {"call_1", "call_3", "call_4"}, {1, 2}},
      {{"a", "b"}, {"a"}, {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<ToolCall> calls(c.ids.size());
    for (size_t k = 0; k < calls.size(); ++k) calls[k].id = c.ids[k];
    std::vector<size_t> generated;
    auto out = fill_tool_call_ids(calls, c.taken, &generated);
    std::vector<std::string> got;
    for (const auto& call : out) got.push_back(call.id);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(generated, c.generated);
  }
}

// ---- Request body ------------------------------------------------------------

Message msg(std::string role, std::optional<std::string> content, std::vector<std::string> images = {}) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.images = std::move(images);
  return m;
}

TEST(LlmRequest, BodyKeysComeInOrderAndToolsAreLeftOutWhenEmpty) {
  AiClientConfig c;
  c.model = "quorin-desk";
  std::vector<Message> messages = {msg("system", "be brief"), msg("user", "hi")};
  EXPECT_EQ(chat_request_body(c, messages, json::Value::array()),
            R"({"model":"quorin-desk","messages":[{"content":"be brief","role":"system"},)"
            R"({"content":"hi","role":"user"}],"temperature":0.2,"stream":true})");
  EXPECT_EQ(chat_request_body(c, {}, json::Value()),
            R"({"model":"quorin-desk","messages":[],"temperature":0.2,"stream":true})");
  json::Value tools = json::Value::parse(R"([{"type":"function","function":{"name":"f","parameters":{"z":1,"a":2}}}])");
  EXPECT_EQ(chat_request_body(c, {}, tools),
            R"({"model":"quorin-desk","messages":[],"tools":[{"function":{"name":"f","parameters":{"a":2,"z":1}},)"
            R"("type":"function"}],"temperature":0.2,"stream":true})");
}

// The body is written without the generic JSON writer; it must stay byte for
// byte what that writer makes of the same messages and tools.
TEST(LlmRequest, BodyIsTheGenericWritersTextByteForByte) {
  AiClientConfig c;
  c.model = "quorin-desk";
  Message call = msg("assistant", std::nullopt);
  call.tool_calls = std::vector<ToolCall>{ToolCall{"call_1", "function", FunctionCall{"get_units", "{\"u\":\"SI\"}"}},
                                          ToolCall{"call_2", "function", FunctionCall{"set", "{}"}}};
  Message result = msg("tool", "line\nwith \"quotes\", \\, \t, \x01 and \x7f");
  result.tool_call_id = "call_1";
  const std::vector<Message> messages = {
      msg("system", "be brief"),
      msg("user", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 </script> \xe2\x80\xa8"),
      msg("user", "broken \xff\xc3 utf-8", {"data:image/png;base64,AA"}),
      call,
      result,
      msg("assistant", ""),
      msg("user", std::nullopt, {"data:image/png;base64,BB", "data:image/png;base64,CC"}),
  };
  const json::Value tools = json::Value::parse(R"([
    {"type":"function","function":{"name":"set_value","description":"Sets a value.\nUnits: \u00b0C, m\u00b2.",
     "parameters":{"type":"object","required":["path","value"],"additionalProperties":false,
       "properties":{"path":{"type":"string","pattern":"^[a-z_/]+$"},
                     "value":{"type":"number","minimum":-273.15,"maximum":1e30,"default":0.5},
                     "count":{"type":"integer","minimum":-9007199254740993,"maximum":18446744073709551615},
                     "flags":{"type":"array","items":{},"enum":[true,false,null,[],{}]}}}}}])");
  json::Value bad_key = json::Value::object();
  bad_key["k\xc3"] = 1.0;
  const json::Value odd_tools = json::Value::array({json::Value::object(), bad_key, json::Value::array()});

  struct Case {
    const char* name;
    std::vector<Message> messages;
    json::Value tools;
  };
  std::vector<Message> older;  // five user messages: the two oldest send no images
  older.push_back(msg("user", "look \"here\" \xff", {"data:image/png;base64,AA", "data:image/png;base64,BB"}));
  older.push_back(msg("user", std::nullopt, {"data:image/png;base64,CC"}));
  older.push_back(msg("assistant", "ok", {"data:image/png;base64,XX"}));
  older.push_back(msg("user", "three", {"data:image/png;base64,DD"}));
  older.push_back(msg("user", "two", {}));
  older.push_back(msg("user", std::nullopt, {"data:image/png;base64,EE"}));
  Message tool_with_call = msg("tool", std::nullopt);
  tool_with_call.tool_call_id = "";
  tool_with_call.tool_calls = std::vector<ToolCall>{};
  const std::vector<Case> cases = {
      {"messages and tools", messages, tools},
      {"older images", older, json::Value::array()},
      {"every key", {tool_with_call}, json::Value::array()},
      {"no tools", messages, json::Value()},
      {"odd tools", {msg("user", "x")}, odd_tools},
      {"nothing", {}, json::Value::array()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    json::Value list = json::Value::array();
    for (auto& m : request_messages(k.messages)) list.push_back(std::move(m));
    std::string expected = "{\"model\":" + json::dump(json::Value(c.model)) + ",\"messages\":" + json::dump(list);
    if (!k.tools.is_null() && !(k.tools.is_array() && k.tools.empty())) expected += ",\"tools\":" + json::dump(k.tools);
    expected += ",\"temperature\":0.2,\"stream\":true}";
    EXPECT_EQ(chat_request_body(c, k.messages, k.tools), expected);
  }
}

TEST(LlmRequest, ToolCallsAndToolResultsKeepTheirWireForm) {
  Message a = msg("assistant", std::nullopt);
  a.tool_calls = std::vector<ToolCall>{ToolCall{"call_1", "function", FunctionCall{"get", "{\"x\":1}"}}};
  Message t = msg("tool", "42");
  t.tool_call_id = "call_1";
  auto v = request_messages({a, t, msg("assistant", "")});
  EXPECT_EQ(json::dump(v[0]),
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"get"},"id":"call_1",)"
            R"("type":"function"}]})");
  EXPECT_EQ(json::dump(v[1]), R"({"content":"42","role":"tool","tool_call_id":"call_1"})");
  EXPECT_EQ(json::dump(v[2]), R"({"content":"","role":"assistant"})");
}

TEST(LlmRequest, OnlyTheThreeNewestUserMessagesSendTheirImages) {
  std::vector<Message> m;
  m.push_back(msg("user", "look", {"data:image/png;base64,AA", "data:image/png;base64,BB"}));  // 5th newest
  m.push_back(msg("user", std::nullopt, {"data:image/png;base64,CC"}));                         // 4th
  m.push_back(msg("assistant", "ok", {}));
  m.push_back(msg("user", "three", {"data:image/png;base64,DD"}));  // 3rd
  m.push_back(msg("user", "two", {}));                               // 2nd
  m.push_back(msg("user", std::nullopt, {"data:image/png;base64,EE"}));  // newest
  auto v = request_messages(m);
  ASSERT_EQ(v.size(), m.size());
  EXPECT_EQ(v[0]["content"], "look\n[2 image(s) attached earlier, not sent again]");
  EXPECT_EQ(v[1]["content"], "\n[1 image(s) attached earlier, not sent again]");
  EXPECT_EQ(json::dump(v[3]),
            R"({"content":[{"text":"three","type":"text"},{"image_url":{"url":"data:image/png;base64,DD"},)"
            R"("type":"image_url"}],"role":"user"})");
  EXPECT_EQ(json::dump(v[5]["content"][0]), R"({"text":"","type":"text"})");
  EXPECT_EQ(json::dump(v[4]), R"({"content":"two","role":"user"})");
  for (const auto& x : v) EXPECT_FALSE(x.contains("images"));
}

// ---- Small texts -----------------------------------------------------------------

TEST(LlmTexts, EndpointLabel) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://host:8080/v1/", "host:8080"}, {"host/v1", "host"},        {"  https://h/x//  ", "h"},
      {"a://b://c/d", "c"},                   {"https://host", "host"},   {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(endpoint_label(in), out) << in;
}

TEST(LlmTexts, ApiErrorText) {
  EXPECT_EQ(api_error_text(R"({"error":{"message":"bad key","type":"x"}})"), "bad key");
  EXPECT_EQ(api_error_text(R"({"error":{"message":""}})"), "");
  EXPECT_EQ(api_error_text(R"({"error":{"message":5}})"), R"({"error":{"message":5}})");
  EXPECT_EQ(api_error_text(R"({"error":"plain"})"), R"({"error":"plain"})");
  EXPECT_EQ(api_error_text("  upstream down \n"), "upstream down");
  EXPECT_EQ(api_error_text(""), "");
}

TEST(LlmTexts, StatusTextsComeFromOurTable) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(error_chain_text(HttpError{"a", {"b", "c"}, false}), "a: b: c");
}

TEST(LlmConfig, FromSettingsAndEnvironment) {
  Settings s;
  s.ai.proxy = " \t host:3128 \n";
  s.ai.use_proxy = true;
  {
    testing::ScopedEnv base("QUORIN_AI_BASE_URL", " https://ai.example/v1 ");
    testing::ScopedEnv key("QUORIN_AI_API_KEY", " sk-1 ");
    AiClientConfig c = ai_client_config(s);
    EXPECT_EQ(c.base_url, "https://ai.example/v1");
    EXPECT_EQ(c.api_key, " sk-1 ");  // sent as stored
    EXPECT_EQ(c.model, "quorin-desk");
    EXPECT_EQ(c.provider, "builtin");
    EXPECT_EQ(c.proxy, "host:3128");
    EXPECT_TRUE(c.use_proxy);
  }
  testing::ScopedEnv base("QUORIN_AI_BASE_URL", std::nullopt);
  testing::ScopedEnv key("QUORIN_AI_API_KEY", std::nullopt);
  AiClientConfig c = ai_client_config(Settings{});
  EXPECT_EQ(c.api_key, "");
  EXPECT_FALSE(c.use_proxy);
  EXPECT_EQ(missing_key_error(AiClientConfig{"", "https://h:1/v1/", "", "", "builtin", false}),
            "No API key is configured for h:1. Set QUORIN_AI_API_KEY before starting Quorin Desk.");
  // No base address at all (the variable unset, the build's own empty), with
  // or without a key: the service itself is missing.
  const std::string none =
      "No AI service is configured. Set QUORIN_AI_BASE_URL (and QUORIN_AI_API_KEY) before starting Quorin Desk; "
      "see the README.";
  EXPECT_EQ(missing_configuration_error(AiClientConfig{"", " ", "", "", "builtin", false}), none);
  EXPECT_EQ(missing_configuration_error(AiClientConfig{"k", "", "", "", "builtin", false}), none);
  EXPECT_EQ(missing_configuration_error(AiClientConfig{"k", "https://h:1/v1", "", "", "builtin", false}),
            std::nullopt);
}

// The program takes the credential out of its environment at start: no
// child, web view process or browser it starts can read it, nor can
// /proc/<pid>/environ. Run in a fresh process (the death-test child) whose
// initial environment holds the credential.
TEST(LlmConfig, TheCredentialIsKeptInMemoryAndLeavesTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* kKey = " sk-kept-4711 ";
  const char* had = std::getenv("QUORIN_AI_API_KEY");
  const std::optional<std::string> old = had ? std::optional<std::string>(had) : std::nullopt;
  // Set only when it differs, so that the re-executed child keeps the copy of
  // its initial environment.
  if (!old || *old != kKey) setenv("QUORIN_AI_API_KEY", kKey, 1);
  auto check = [kKey] {
    keep_ai_api_key();
    if (std::getenv("QUORIN_AI_API_KEY") != nullptr) std::_Exit(2);
    if (ai_client_config(Settings{}).api_key != kKey) std::_Exit(3);
    if (testing::read_file("/proc/self/environ").find("sk-kept-4711") != std::string::npos) std::_Exit(4);
    const testing::ChildResult env = testing::run_child({"env"});
    if (env.exit_code != 0 || env.out.find("QUORIN_AI_API_KEY") != std::string::npos) std::_Exit(5);
    // Read once: a later environment does not replace it.
    setenv("QUORIN_AI_API_KEY", "other", 1);
    if (ai_client_config(Settings{}).api_key != kKey) std::_Exit(6);
    std::_Exit(0);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
  if (old) {
    setenv("QUORIN_AI_API_KEY", old->c_str(), 1);
  } else {
    unsetenv("QUORIN_AI_API_KEY");
  }
}

TEST(LlmConfig, ProxyAddressesAreCheckedWhenTheClientIsBuilt) {
  auto build = [](std::string proxy, bool use = true) {
    AiClientConfig c;
    c.proxy = std::move(proxy);
    c.use_proxy = use;
    return build_http_client(c);
  };
  EXPECT_TRUE(build("host:3128").ok());
  EXPECT_TRUE(build("http://host:3128").ok());
  EXPECT_TRUE(build("socks5h://host:1080").ok());
  EXPECT_TRUE(build("").ok());
  EXPECT_TRUE(build("ftp://nonsense", false).ok());  // not used, not checked
  auto bad = build("ftp://user:s3cret@host:21");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), StartsWith("Invalid proxy address ftp://***@host:21: "));
  auto worse = build("user:s3cret@[::1");
  ASSERT_FALSE(worse.ok());
  EXPECT_THAT(worse.error(), StartsWith("Invalid proxy address http://***@[::1: "));
  EXPECT_THAT(worse.error(), ::testing::Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace qd
