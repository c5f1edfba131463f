// voice_transcribe against a scripted loopback speech endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "llm/llm_test_util.h"

namespace qd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeHttpServer;
using testing::ScopedEnv;
using namespace llmtest;
using Json = nlohmann::json;

// Arguments are named values, not temporaries: g++ 12 mishandles a
// temporary passed by value to a coroutine inside a co_await expression.
Task<std::optional<Result<json::Value>>> transcribe_task(CommandPayload payload) {
  // The settings live in this coroutine's frame, which stays alive until the awaited call has
  // finished, so they outlast it however they are passed.
  Settings settings;
  co_return co_await voice_transcribe(std::move(payload), settings);
}

// Blocks the test thread until the coroutine ends. The runtime belongs to this one call, and the
// result is moved out before rt is destroyed.
Result<json::Value> transcribe(CommandPayload payload) {
  Runtime rt(2, 1);
  return std::move(*block_on(rt.executor(), transcribe_task(std::move(payload))));
}

// No real audio is needed: the tests turn on the number of bytes and on the scripted reply.
CommandPayload recording(size_t n, char fill = 'R') { return std::vector<uint8_t>(n, static_cast<uint8_t>(fill)); }

// Scripts a single route. The responses answer successive requests in order, so a test with
// several of them must make its calls in the same order.
Json asr_script(Json responses) { return {{"routes", {route("POST", "/v1/tools/asr", std::move(responses))}}}; }

// Member order matters: base is built from server.base_url(), so server must be declared, and thus
// initialized, before it. Destruction runs in reverse, so both environment objects go before the
// server.
struct Service {
  explicit Service(Json responses, const std::string& suffix = "/v1")
      : server(asr_script(std::move(responses))),
        base("QUORIN_AI_BASE_URL", server.base_url() + suffix),
        key("QUORIN_AI_API_KEY", "sk-voice") {}
  FakeHttpServer server;
  ScopedEnv base;
  ScopedEnv key;
};

TEST(LlmTranscribe, UploadsTheRecordingAsAFilePartAndTrimsTheText) {
  // The nested braces build an array holding one object, that is, one scripted answer.
  Service s(Json{{{"status", 200}, {"body", R"({"text":"  hello there \n","language":"en"})"}}});
  auto r = transcribe(recording(kMaxRecordingBytes));  // exactly 8 MiB is accepted
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json::Value("hello there"));
  auto requests = s.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-voice");
  EXPECT_THAT(requests[0]["headers"]["content-type"].get<std::string>(), StartsWith("multipart/form-data; boundary="));
  const std::string body = requests[0]["body"];
  EXPECT_THAT(body, HasSubstr("Content-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
                              "Content-Type: audio/wav\r\n\r\n"));
  // Neither the part headers nor the file name contains a capital R, so a count of exactly 8388608
  // shows that the whole recording arrived once. The multipart boundary must not contain that
  // letter either.
  EXPECT_EQ(static_cast<size_t>(std::count(body.begin(), body.end(), 'R')), kMaxRecordingBytes);
}

TEST(LlmTranscribe, ChecksComeBeforeAnythingIsSent) {
  // A usable answer is scripted, so a request sent too early would succeed and show up in the list
  // checked at the end.
  Service s(Json{{{"status", 200}, {"body", R"({"text":"x"})"}}});
  struct Case {
    CommandPayload payload;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({json::Value::object(), "Expected the recording as binary data."});
  cases.push_back({json::Value("UklGRg=="), "Expected the recording as binary data."});
  cases.push_back({recording(0), "The recording is empty."});
  // One byte over the size that the upload test sends successfully; together they fix the limit as
  // inclusive.
  cases.push_back({recording(kMaxRecordingBytes + 1), "The recording is too long (8 MiB, about 2 minutes)."});
  // The loop takes each case by non-const reference because its payload is moved out; a case can
  // be used once.
  for (auto& c : cases) {
    auto r = transcribe(std::move(c.payload));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
  }
  {
    // A key of blanks counts as no key. This object replaces the one set by the service for the
    // length of the block.
    ScopedEnv key("QUORIN_AI_API_KEY", "  ");
    auto r = transcribe(recording(10));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No API key is configured for 127.0.0.1:" + std::to_string(s.server.port()) +
                             ". Set QUORIN_AI_API_KEY before starting Quorin Desk.");
  }
  {
    // A JSON payload is refused before the missing credential is noticed.
    ScopedEnv key("QUORIN_AI_API_KEY", std::nullopt);
    auto r = transcribe(json::Value::array());
    EXPECT_EQ(r.error(), "Expected the recording as binary data.");
  }
  EXPECT_TRUE(s.server.requests().empty());
}

TEST(LlmTranscribe, BaseWithOrWithoutV1GivesTheSameEndpoint) {
  // Trailing slashes are dropped first, then v1 is added if the path does not end in it: "/v1//"
  // becomes "/v1" and stays so, while "/" becomes "" and gains "/v1".
  for (const char* suffix : {"", "/", "/v1", "/v1/", "/v1//"}) {
    Service s(Json{{{"status", 200}, {"body", R"({"text":"ok"})"}}}, suffix);
    auto r = transcribe(recording(4));
    ASSERT_TRUE(r.ok()) << suffix << ": " << r.error();
    ASSERT_EQ(s.server.requests().size(), 1u);
    EXPECT_EQ(s.server.requests()[0]["path"], "/v1/tools/asr");
  }
  EXPECT_EQ(transcription_url("https://host"), "https://host/v1/tools/asr");
  EXPECT_EQ(transcription_url("https://host/api/v1/"), "https://host/api/v1/tools/asr");
  // A repeated v1 is kept as given; just the last segment decides whether one is added.
  EXPECT_EQ(transcription_url("https://host/v1/v1"), "https://host/v1/v1/tools/asr");
}

TEST(LlmTranscribe, ErrorStatusesGiveTheirReasons) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // The reason depends on the status, followed by the code and its phrase. Detail from the reply
  // comes last: error.message when the body is such JSON, otherwise the plain text. A blank body
  // such as " \n" adds nothing.
  const std::vector<Case> cases = {
      {400, R"({"error":{"message":"not wav"}})", "Speech recognition: the audio format was not accepted (400 Bad "
                                                   "Request). not wav"},
      {401, "", "Speech recognition: the API key was rejected (401 Unauthorized)."},
      {403, "nope", "Speech recognition: the API key was rejected (403 Forbidden). nope"},
      {404, "", "Speech recognition: this endpoint has no speech recognition (check the Base URL) (404 Not Found)."},
      {413, "", "Speech recognition: the recording is too long (413 Payload Too Large)."},
      {429, "", "Speech recognition: the service is busy, try again (429 Too Many Requests)."},
      {503, R"({"error":{"message":"overloaded"}})",
       "Speech recognition: the service is busy, try again (503 Service Unavailable). overloaded"},
      {500, "", "Speech recognition: the request failed (500 Internal Server Error)."},
      {418, " \n", "Speech recognition: the request failed (418 I'm a teapot)."},
  };
  Json responses = Json::array();
  for (const auto& c : cases) responses.push_back({{"status", c.status}, {"body", c.body}});
  Service s(responses);
  for (const auto& c : cases) {
    // The same small recording is sent each time, so even the "too long" text for 413 comes from
    // the service's status and not from the local size check.
    auto r = transcribe(recording(100));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(LlmTranscribe, UnexpectedReplies) {
  // All of these come with status 200: text missing, text of the wrong type, a body that is not
  // JSON, and no body. None may pass as an empty transcript.
  const char* bodies[] = {R"({"language":"en"})", R"({"text":5})", "hello", ""};
  Json responses = Json::array();
  for (const char* b : bodies) responses.push_back({{"status", 200}, {"body", b}});
  Service s(responses);
  for (const char* b : bodies) {
    auto r = transcribe(recording(1));
    ASSERT_FALSE(r.ok()) << b;
    EXPECT_THAT(r.error(), StartsWith("Unexpected speech recognition reply: ")) << b;
  }
}

TEST(LlmTranscribe, AnUnreachableServiceIsNamedByItsHost) {
  // No Service here, so both variables are set by hand. Port 1 on loopback is expected to have no
  // listener, which makes the connection itself fail.
  ScopedEnv base("QUORIN_AI_BASE_URL", "http://127.0.0.1:1/v1");
  ScopedEnv key("QUORIN_AI_API_KEY", "sk-voice");
  auto r = transcribe(recording(1));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Speech recognition request to 127.0.0.1:1 failed: error sending request: "));
  EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("sk-voice")));
}

}  // namespace
}  // namespace qd
