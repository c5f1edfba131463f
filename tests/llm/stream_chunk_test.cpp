// The quick chunk reader against the strict one: whenever the quick reader
// takes a line, it must read exactly what the strict reader reads; the lines
// it was not built for it must leave to the strict reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/stream_chunk.h"
#include "support/test_support.h"

namespace qd {
namespace {

enum class Quick { kTakes, kDeclines };

struct Case {
  const char* name;
  std::string text;
  Quick quick;
};

// Checks the one rule that binds the two readers; returns whether the quick
// reader took the text.
bool quick_agrees(const std::string& text) {
  StreamChunk quick;
  if (!read_stream_chunk_quick(text, &quick)) return false;
  auto strict = read_stream_chunk(text);
  EXPECT_TRUE(strict.ok()) << "the quick reader took a line the strict one refuses: " << text << "\n"
                           << strict.error();
  if (strict.ok()) {
    EXPECT_EQ(quick, *strict) << text;
  }
  return true;
}

const std::string kOpenAiHead =
    R"("id":"chatcmpl-9x2","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-2024-05-13",)"
    R"("system_fingerprint":"fp_3aa7262c27",)";

std::vector<Case> cases() {
  return {
      // The shapes services send.
      {"text", R"({"choices":[{"index":0,"delta":{"content":"word "}}]})", Quick::kTakes},
      {"openai first", "{" + kOpenAiHead +
                           R"("choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},)"
                           R"("logprobs":null,"finish_reason":null}]})",
       Quick::kTakes},
      {"openai last", "{" + kOpenAiHead + R"("choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}]})",
       Quick::kTakes},
      {"usage only", "{" + kOpenAiHead + R"("choices":[]})", Quick::kTakes},
      {"no choices", R"({"id":"x"})", Quick::kTakes},
      {"empty", "{}", Quick::kTakes},
      {"null content", R"({"choices":[{"delta":{"content":null}}]})", Quick::kTakes},
      {"choice without delta", R"({"choices":[{"index":0}]})", Quick::kTakes},
      {"two choices", R"({"choices":[{"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}}]})", Quick::kTakes},
      {"tool call head",
       R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,)"
       R"("id":"call_abc","type":"function","function":{"name":"get_units","arguments":""}}]},"logprobs":null,)"
       R"("finish_reason":null}]})",
       Quick::kTakes},
      {"tool call fragment", R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"unit\":"}}]}}]})",
       Quick::kTakes},
      {"tool call nulls", R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":null,"function":null}]}}]})",
       Quick::kTakes},
      {"tool call without index", R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":null}}]}}]})",
       Quick::kTakes},
      {"parallel tool calls", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"},{"index":1,"id":"b"}]}}]})",
       Quick::kTakes},
      {"empty tool calls", R"({"choices":[{"delta":{"tool_calls":[]}}]})", Quick::kTakes},
      {"index at the limit", R"({"choices":[{"delta":{"tool_calls":[{"index":255}]}}]})", Quick::kTakes},
      {"whitespace everywhere", " \t{ \"choices\" :\r\n[ { \"delta\" : { \"content\" : \"x\" } } ] , \"n\" : 1 }\n ",
       Quick::kTakes},
      {"skipped scalars", R"({"a":true,"b":false,"c":null,"d":-12,"e":0.5,"f":-0.0,"g":123456789012345678901234567890,)"
                          R"("choices":[]})",
       Quick::kTakes},
      {"unknown key twice", R"({"x":1,"x":2,"choices":[{"delta":{"content":"a"}}]})", Quick::kTakes},
      // Strings: every escape, UTF-8 as it is, surrogate pairs.
      {"escapes", R"({"choices":[{"delta":{"content":"q\" b\\ s\/ \b\f\n\r\t"}}]})", Quick::kTakes},
      {"unicode escapes", R"({"choices":[{"delta":{"content":"\u00e9\u20AC\u0000\u001f"}}]})", Quick::kTakes},
      {"surrogate pair", R"({"choices":[{"delta":{"content":"\ud83d\ude00!"}}]})", Quick::kTakes},
      {"raw utf-8", "{\"choices\":[{\"delta\":{\"content\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}}]}",
       Quick::kTakes},
      {"long ascii", R"({"choices":[{"delta":{"content":")" + std::string(100, 'a') + "\\n" + std::string(37, 'b') +
                         R"("}}]})",
       Quick::kTakes},
      {"escaped key", R"({"choices":[{"delta":{"\u0063ontent":"x"}}]})", Quick::kTakes},
      {"key with utf-8", "{\"cl\xc3\xa9\":1,\"choices\":[]}", Quick::kTakes},

      // Faults: the strict reader's to report.
      {"duplicate choices", R"({"choices":[],"choices":[]})", Quick::kDeclines},
      {"duplicate delta", R"({"choices":[{"delta":{},"delta":{}}]})", Quick::kDeclines},
      {"duplicate content", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", Quick::kDeclines},
      {"duplicate escaped key", R"({"choices":[{"delta":{"content":"a","\u0063ontent":"b"}}]})", Quick::kDeclines},
      {"duplicate index", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"index":1}]}}]})", Quick::kDeclines},
      {"duplicate name", R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"a","name":"b"}}]}}]})",
       Quick::kDeclines},
      {"index over the limit", R"({"choices":[{"delta":{"tool_calls":[{"index":256}]}}]})", Quick::kDeclines},
      {"index over 64 bits", R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616}]}}]})",
       Quick::kDeclines},
      {"negative index", R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", Quick::kDeclines},
      {"minus zero index", R"({"choices":[{"delta":{"tool_calls":[{"index":-0}]}}]})", Quick::kDeclines},
      {"float index", R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})", Quick::kDeclines},
      {"exponent index", R"({"choices":[{"delta":{"tool_calls":[{"index":1e0}]}}]})", Quick::kDeclines},
      {"leading zero", R"({"choices":[{"delta":{"tool_calls":[{"index":01}]}}]})", Quick::kDeclines},
      {"string index", R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})", Quick::kDeclines},
      {"content number", R"({"choices":[{"delta":{"content":5}}]})", Quick::kDeclines},
      {"content object", R"({"choices":[{"delta":{"content":{}}}]})", Quick::kDeclines},
      {"choices null", R"({"choices":null})", Quick::kDeclines},
      {"choices object", R"({"choices":{}})", Quick::kDeclines},
      {"delta null", R"({"choices":[{"delta":null}]})", Quick::kDeclines},
      {"tool calls null", R"({"choices":[{"delta":{"tool_calls":null}}]})", Quick::kDeclines},
      {"function string", R"({"choices":[{"delta":{"tool_calls":[{"function":"f"}]}}]})", Quick::kDeclines},
      {"id number", R"({"choices":[{"delta":{"tool_calls":[{"id":7}]}}]})", Quick::kDeclines},
      {"record as array", R"({"choices":[["x"]]})", Quick::kDeclines},
      {"top level array", R"([[]])", Quick::kDeclines},
      {"nested unknown object", R"({"usage":{"total_tokens":5},"choices":[]})", Quick::kDeclines},
      {"nested unknown array", R"({"choices":[{"logprobs":{"content":[]},"delta":{}}]})", Quick::kDeclines},
      {"exponent skipped", R"({"t":1e5,"choices":[]})", Quick::kDeclines},
      {"huge exponent", R"({"t":1e999,"choices":[]})", Quick::kDeclines},
      {"very long number", R"({"t":)" + std::string(400, '9') + R"(,"choices":[]})", Quick::kDeclines},
      {"lone low surrogate", R"({"choices":[{"delta":{"content":"\udc00"}}]})", Quick::kDeclines},
      {"lone high surrogate", R"({"choices":[{"delta":{"content":"\ud800x"}}]})", Quick::kDeclines},
      {"high then bad low", R"({"choices":[{"delta":{"content":"\ud800\u0041"}}]})", Quick::kDeclines},
      {"bad escape", R"({"choices":[{"delta":{"content":"\x"}}]})", Quick::kDeclines},
      {"short unicode escape", R"({"choices":[{"delta":{"content":"\u12"}}]})", Quick::kDeclines},
      {"raw control", "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", Quick::kDeclines},
      {"ill-formed utf-8", "{\"choices\":[{\"delta\":{\"content\":\"\xc3\x28\"}}]}", Quick::kDeclines},
      {"overlong utf-8", "{\"choices\":[{\"delta\":{\"content\":\"\xc0\xaf\"}}]}", Quick::kDeclines},
      {"encoded surrogate", "{\"choices\":[{\"delta\":{\"content\":\"\xed\xa0\x80\"}}]}", Quick::kDeclines},
      {"bad utf-8 in skipped value", "{\"id\":\"\xff\",\"choices\":[]}", Quick::kDeclines},
      {"trailing text", R"({"choices":[]} x)", Quick::kDeclines},
      {"two objects", R"({}{})", Quick::kDeclines},
      {"trailing comma in object", R"({"choices":[],})", Quick::kDeclines},
      {"trailing comma in array", R"({"choices":[{"delta":{}},]})", Quick::kDeclines},
      {"missing colon", R"({"choices" []})", Quick::kDeclines},
      {"bad literal", R"({"a":nul,"choices":[]})", Quick::kDeclines},
      {"literal run on", R"({"a":nullx,"choices":[]})", Quick::kDeclines},
      {"unquoted key", R"({choices:[]})", Quick::kDeclines},
      {"cut short", R"({"choices":[{"delta":{"content":"ab)", Quick::kDeclines},
      {"empty text", "", Quick::kDeclines},
      {"form feed as space", "\f{}", Quick::kDeclines},
  };
}

TEST(StreamChunk, QuickReaderReadsWhatTheStrictReaderReadsOrLeavesTheLine) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const bool took = quick_agrees(c.text);
    EXPECT_EQ(took, c.quick == Quick::kTakes) << c.text;
  }
}

TEST(StreamChunk, QuickReaderDecodesTheCommonShapes) {
  StreamChunk chunk;
  ASSERT_TRUE(read_stream_chunk_quick(
      R"({"choices":[{"delta":{"content":"caf\u00e9 \ud83d\ude00\n"}},{"delta":{"tool_calls":[)"
      R"({"index":3,"id":"call_1","type":"function","function":{"name":"get_units","arguments":"{\"a\":1}"}},)"
      R"({"function":null}]}}]})",
      &chunk));
  ASSERT_EQ(chunk.deltas.size(), 2u);
  EXPECT_EQ(chunk.deltas[0].content, "caf\xc3\xa9 \xf0\x9f\x98\x80\n");
  EXPECT_TRUE(chunk.deltas[0].tool_calls.empty());
  EXPECT_FALSE(chunk.deltas[1].content.has_value());
  ASSERT_EQ(chunk.deltas[1].tool_calls.size(), 2u);
  const StreamToolCallDelta& first = chunk.deltas[1].tool_calls[0];
  EXPECT_EQ(first.index, 3u);
  EXPECT_EQ(first.id, "call_1");
  ASSERT_TRUE(first.function.has_value());
  EXPECT_EQ(first.function->name, "get_units");
  EXPECT_EQ(first.function->arguments, "{\"a\":1}");
  const StreamToolCallDelta& second = chunk.deltas[1].tool_calls[1];
  EXPECT_EQ(second.index, 0u);
  EXPECT_FALSE(second.id.has_value());
  EXPECT_FALSE(second.function.has_value());
}

// Every line of the table cut short at every byte, with a byte changed at
// every place, or with white space put in at every place: wherever the quick
// reader takes the result, the strict reader reads the same.
TEST(StreamChunk, QuickReaderAgreesOnEveryCutAndChangedByte) {
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '0', '9', '-', '.', 'e', 'n',
                               'u', 'x', '\n', '\x01', '\x7f', '\x80', '\xc3', '\xff'};
  size_t taken = 0, tried = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string& t = c.text;
    for (size_t k = 0; k <= t.size(); ++k) {
      tried += 2;
      taken += quick_agrees(t.substr(0, k));
      taken += quick_agrees(t.substr(0, k) + " " + t.substr(k));
      for (char r : replacements) {
        if (k == t.size()) break;
        std::string changed = t;
        changed[k] = r;
        ++tried;
        taken += quick_agrees(changed);
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
  // The variations must reach the quick path often enough to mean something.
  EXPECT_GT(taken, tried / 10);
}

}  // namespace
}  // namespace qd
