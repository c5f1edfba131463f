// Streamed chat requests against a scripted loopback AI service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include "llm/llm_test_util.h"

namespace qd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeHttpServer;
using namespace llmtest;
using nlohmann::json;

// The "/v1" part comes from the base URL each test sets; the client adds the rest.
const char* kChatPath = "/v1/chat/completions";

// The responses are a list, so callers put braces around a single reply.
json chat_script(json responses) { return {{"routes", {route("POST", kChatPath, std::move(responses))}}}; }

// Cuts by bytes, without regard for lines or characters: 80 bytes at a step of 37 give pieces of
// 37, 37 and 6. An empty string gives no pieces. The step must be above 0, or the loop never ends.
std::vector<std::string> cut(const std::string& bytes, size_t step) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += step) out.push_back(bytes.substr(at, step));
  return out;
}

Message user(const std::string& text) {
  Message m;
  m.role = "user";
  m.content = text;
  return m;
}

TEST(LlmChat, PublishedTextStreamArrivesAsDeltasAndTheRequestIsExact) {
  const std::string stream = testing::read_file(testing::source_dir() / "tests/llm/fixtures/text_deltas.sse");
  // Pieces of 37 bytes pay no heed to where events end, so the client has to keep an unfinished
  // line until the next read completes it.
  FakeHttpServer server(chat_script({sse_response(cut(stream, 37))}));
  ChatSetup setup;
  setup.base_url = server.base_url() + "/v1//";  // trailing slashes are dropped
  setup.messages = {user("hi")};
  ChatRun run = run_chat(setup);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_FALSE(run.result->cancelled);
  EXPECT_THAT(run.deltas, ElementsAre("Hello", "!", " How", " can", " I", " assist", " you", " today", "?"));
  EXPECT_EQ(run.result->message.content, "Hello! How can I assist you today?");

  auto requests = server.requests();
  // Exactly one request is made for one answer.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], kChatPath);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // Compared as text because the order counts: the top-level members keep the order written here,
  // while those inside a message are alphabetical. With no tools set there is no "tools" member at
  // all.
  EXPECT_EQ(requests[0]["body"],
            R"({"model":"quorin-desk","messages":[{"content":"hi","role":"user"}],"temperature":0.2,"stream":true})");
}

TEST(LlmChat, ToolCallDeltasAndSplitCharactersOverTheWire) {
  // A stream cut inside "é" and inside the tool-call fragments.
  const std::string text = content_line("caf\xC3\xA9");
  // One past the first byte of "é": 0xC3 ends one piece and 0xA9 starts the next. Decoding each
  // read by itself would damage the character.
  const size_t split = text.find("\xC3") + 1;
  json chunks = json::array();
  // Half a character is not valid UTF-8, and nlohmann's dump throws on such a string, so these
  // pieces go through raw_chunk.
  chunks.push_back(raw_chunk("data: "));
  // Starts at 6 because the six bytes of "data: " have already gone out as their own piece.
  chunks.push_back(raw_chunk(text.substr(6, split - 6)));
  chunks.push_back(raw_chunk(text.substr(split)));
  chunks.push_back(
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"id\":\"call_b\",\"function\":{\"name\":\"se\"}}]}}]}"
      "\n\ndata: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"function\":{\"name\":\"arch_docs\",\"argu");
  chunks.push_back("ments\":\"{}\"}}]}}]}\n\ndata: [DONE]\n\n");
  // The pause makes it likely that the pieces reach the client as separate reads and are not
  // joined on the way.
  json response = {{"status", 200}, {"chunks", chunks}, {"chunk_delay_ms", 20}};
  FakeHttpServer server(chat_script({response}));
  ChatSetup setup;
  setup.base_url = server.base_url() + "/v1";
  setup.tools = json::parse(R"([{"type":"function","function":{"name":"search_docs"}}])");
  ChatRun run = run_chat(setup);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_THAT(run.deltas, ElementsAre("caf\xC3\xA9"));
  const Message& m = run.result->message;
  EXPECT_EQ(m.content, "caf\xC3\xA9");
  // The stream only mentions index 2, so the list is filled up to three entries. Entry 0 was never
  // sent and gets the made-up id "call_0", while entry 2 keeps its own. Its name is joined from
  // "se" and "arch_docs", and its arguments from a fragment that was cut inside the key.
  ASSERT_EQ(m.tool_calls->size(), 3u);
  EXPECT_EQ((*m.tool_calls)[0].id, "call_0");
  EXPECT_EQ((*m.tool_calls)[2].id, "call_b");
  EXPECT_EQ((*m.tool_calls)[2].function.name, "search_docs");
  EXPECT_EQ((*m.tool_calls)[2].function.arguments, "{}");
  // The leading and trailing commas pin the place of "tools": just before the temperature.
  EXPECT_THAT(server.requests()[0]["body"].get<std::string>(),
              HasSubstr(R"(,"tools":[{"function":{"name":"search_docs"},"type":"function"}],"temperature":0.2,)"));
}

TEST(LlmChat, DeltasAreHandedOverWhileTheAnswerIsStillStreaming) {
  json chunks = {content_line("first"), content_line("second"), "data: [DONE]\n\n"};
  FakeHttpServer server(chat_script({sse_response(chunks, {{"chunk_delay_ms", 400}})}));
  ChatSetup setup;
  setup.base_url = server.base_url() + "/v1";
  ChatRun run = run_chat(setup);
  ASSERT_TRUE(run.result.ok());
  EXPECT_THAT(run.deltas, ElementsAre("first", "second"));
  // Each chunk is followed by a pause of 400 ms on the server's side.
  EXPECT_GT(run.delta_times[1] - run.delta_times[0], std::chrono::milliseconds(300));
  EXPECT_GT(run.finished - run.delta_times[0], std::chrono::milliseconds(600));
}

// A success status is not enough: without a readable stream event the call fails. The first row is
// a complete JSON answer, but not an event stream, so it counts as no answer. The label in front
// is "the AI service" for the builtin provider and host:port for a custom one.
TEST(LlmChat, AnswersThatAreNoStreamEndWithTheLabel) {
  struct Case {
    json response;
    std::string provider;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", R"({"choices":[{"message":{"content":"hi"}}]})"}},
       "builtin",
       "the AI service: the stream ended before any answer arrived"},
      {{{"status", 204}, {"body", ""}}, "builtin", "the AI service: the stream ended before any answer arrived"},
      {{{"status", 200}, {"body", "data: {\"choices\":5}\n\n"}},
       "builtin",
       "the AI service: Unreadable stream chunk: invalid type: integer `5`, expected a sequence at line 1 column 12"},
      {{{"status", 200}, {"body", ""}}, "custom", "127.0.0.1:PORT: the stream ended before any answer arrived"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server(chat_script({c.response}));
    ChatSetup setup;
    setup.base_url = server.base_url() + "/v1";
    setup.provider = c.provider;
    ChatRun run = run_chat(setup);
    ASSERT_FALSE(run.result.ok());
    std::string expected = c.expected;
    // The port is known only once the server runs, so the table holds a marker. Rows without the
    // marker are left as they are.
    const size_t at = expected.find("PORT");
    if (at != std::string::npos) expected.replace(at, 4, std::to_string(server.port()));
    EXPECT_EQ(run.result.error(), expected);
  }
}

// How a streamed answer ends decides whether it is an answer: only a stream
// that ends without a fault is one. Text already handed out stays handed out
// whatever the end (the page keeps showing it above the error).
TEST(LlmChat, EveryEndingOfAStream) {
  // A fault reported inside the stream, after the status 200 has been sent, so the status cannot
  // reveal it.
  const std::string error_line = "data: {\"error\":{\"message\":\"overloaded\",\"type\":\"server_error\"}}\n\n";
  // An empty error_prefix marks a row that must answer; only then is content compared.
  struct Case {
    const char* name;
    json response;
    std::vector<std::string> deltas;
    std::string content;       // when the call answers
    std::string error_prefix;  // when it fails
  };
  // A stream that ends properly without "[DONE]" is still an answer, while the same text on a
  // dropped connection is not. An error event decides the outcome even if "[DONE]" follows, and
  // text that arrives in the same read as the error is handed out first. An unreadable chunk has
  // its own wording, not the "broke off" one.
  const std::vector<Case> cases = {
      {"done", sse_response({content_line("Hal"), content_line("lo"), "data: [DONE]\n\n"}), {"Hal", "lo"}, "Hallo", ""},
      {"end without done", sse_response({content_line("Hal"), content_line("lo")}), {"Hal", "lo"}, "Hallo", ""},
      {"error after text, then done", sse_response({content_line("Hal"), error_line, "data: [DONE]\n\n"}),
       {"Hal"}, "", "The AI service stream broke off: the service reported an error: overloaded"},
      {"error in the same read as the text", sse_response({content_line("Hal") + error_line}), {"Hal"}, "",
       "The AI service stream broke off: the service reported an error: overloaded"},
      {"error alone", sse_response({error_line}), {}, "",
       "The AI service stream broke off: the service reported an error: overloaded"},
      {"cut off", sse_response({content_line("Hal")}, {{"close", true}}), {"Hal"}, "",
       "The AI service stream broke off: error reading the response body: "},
      {"unreadable chunk", sse_response({content_line("Hal"), "data: {\"choices\":5}\n\n"}), {"Hal"}, "",
       "the AI service: Unreadable stream chunk: "},
      {"nothing", sse_response({}), {}, "", "the AI service: the stream ended before any answer arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(chat_script({c.response}));
    ChatSetup setup;
    setup.base_url = server.base_url() + "/v1";
    ChatRun run = run_chat(setup);
    // Checked before the outcome, as the deltas must be right for failed calls too.
    EXPECT_EQ(run.deltas, c.deltas);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(run.result.ok()) << run.result.error();
      EXPECT_EQ(run.result->message.content, c.content);
    } else {
      ASSERT_FALSE(run.result.ok());
      EXPECT_THAT(run.result.error(), StartsWith(c.error_prefix));
    }
  }
}

// A service may repeat the credential it was sent (an error message above
// all); the call's texts never show it, even split between two pieces.
TEST(LlmChat, TheCredentialNeverShowsInWhatTheServiceSends) {
  struct Case {
    const char* name;
    json response;
    std::string expected_error;  // empty: answers
  };
  // The key in use is "sk-test", the setup's default. In the last row it arrives in three pieces:
  // "sk-" and "sk-te" could still become the key and must be held back, and "sk-test" then turns
  // into "***". The final "sk-" is also held back, and released when the stream ends without
  // completing it.
  const std::vector<Case> cases = {
      {"error status", {{"status", 401}, {"body", R"({"error":{"message":"Incorrect API key: sk-test"}})"}},
       "the AI service returned 401 Unauthorized: Incorrect API key: ***"},
      {"error status, plain body", {{"status", 403}, {"body", "key sk-test sk-test refused"}},
       "the AI service returned 403 Forbidden: key *** *** refused"},
      {"error in the stream",
       sse_response({content_line("a"), "data: {\"error\":{\"message\":\"bad key sk-test\"}}\n\n"}),
       "The AI service stream broke off: the service reported an error: bad key ***"},
      {"answer text", sse_response({content_line("key sk-"), content_line("te"), content_line("st, or sk-")}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(chat_script({c.response}));
    ChatSetup setup;
    setup.base_url = server.base_url() + "/v1";
    ChatRun run = run_chat(setup);
    // The deltas are joined before the search, since a key spread over two of them would not be
    // found in either alone.
    std::string shown;
    for (const auto& d : run.deltas) shown += d;
    EXPECT_EQ(shown.find("sk-test"), std::string::npos);
    // Rows with an expected error end here; the checks below are for the answer row.
    if (!c.expected_error.empty()) {
      ASSERT_FALSE(run.result.ok());
      EXPECT_EQ(run.result.error(), c.expected_error);
      continue;
    }
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    // What was shown piece by piece is the answer kept, the held-back
    // "sk-" at the end included.
    EXPECT_EQ(run.result->message.content, "key ***, or sk-");
    EXPECT_EQ(shown, "key ***, or sk-");
  }
}

// The text after the status is the error.message of a JSON body, or else the body itself with
// outer white space removed: " slow down \n" becomes "slow down". An empty body leaves the message
// ending in a colon and a space.
TEST(LlmChat, ErrorStatusesShowTheReasonAndTheServiceText) {
  struct Case {
    json response;
    std::string expected;
  };
  // 599 has no registered reason phrase, so a placeholder takes its place. In the last row the
  // pieces split "é" between its two bytes, so they have to be joined before the text is decoded.
  const std::vector<Case> cases = {
      {{{"status", 401}, {"body", R"({"error":{"message":"bad key","type":"invalid_request_error"}})"}},
       "the AI service returned 401 Unauthorized: bad key"},
      {{{"status", 429}, {"body", " slow down \n"}}, "the AI service returned 429 Too Many Requests: slow down"},
      {{{"status", 500}, {"body", ""}}, "the AI service returned 500 Internal Server Error: "},
      {{{"status", 599}, {"body", "x"}}, "the AI service returned 599 <unknown status code>: x"},
      // Redirects are answers, not followed.
      {{{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}, {"body", ""}},
       "the AI service returned 302 Found: "},
      // An error body that streams is read whole.
      {{{"status", 400}, {"chunks", {raw_chunk("{\"error\":{\"mes"), raw_chunk("sage\":\"too \xC3"), raw_chunk("\xA9long\"}}")}}},
       "the AI service returned 400 Bad Request: too \xC3\xA9long"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server(chat_script({c.response}));
    ChatSetup setup;
    setup.base_url = server.base_url() + "/v1";
    ChatRun run = run_chat(setup);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.expected);
    // One request per call: neither 429 nor 500 leads to a retry, and the redirect is not
    // followed.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(LlmChat, AHugeErrorBodyIsCutAtTheCap) {
  // One-byte characters, so the cut falls exactly at the cap and never inside a character.
  const std::string big(kMaxErrorBody + 100000, 'e');
  FakeHttpServer server(chat_script({{{"status", 500}, {"chunks", {big}}}}));
  ChatSetup setup;
  setup.base_url = server.base_url() + "/v1";
  ChatRun run = run_chat(setup);
  ASSERT_FALSE(run.result.ok());
  const std::string prefix = "the AI service returned 500 Internal Server Error: ";
  // Only sizes are compared: the status text in full, then exactly the cap's worth of body, with
  // nothing added to mark the cut.
  EXPECT_EQ(run.result.error().size(), prefix.size() + kMaxErrorBody);
}

TEST(LlmChat, AStreamThatBreaksOffKeepsTheDeltasSentAndFails) {
  FakeHttpServer server(chat_script({sse_response({content_line("partial")}, {{"close", true}})}));
  ChatSetup setup;
  setup.base_url = server.base_url() + "/v1";
  ChatRun run = run_chat(setup);
  EXPECT_THAT(run.deltas, ElementsAre("partial"));
  ASSERT_FALSE(run.result.ok());
  EXPECT_THAT(run.result.error(), StartsWith("The AI service stream broke off: error reading the response body: "));

  // The same server answers again with the same broken stream. Only the provider differs, and with
  // it the name in the message, which changes to host and port.
  setup.provider = "custom";
  run = run_chat(setup);
  ASSERT_FALSE(run.result.ok());
  EXPECT_THAT(run.result.error(), StartsWith("The 127.0.0.1:" + std::to_string(server.port()) + " stream broke off: "));
}

TEST(LlmChat, AnEndlessAnswerFailsAsABrokenStreamAtTheCap) {
  // 33 lines of 1 MiB of text: the 33rd passes the cap of 32 MiB. Every
  // whole line before it is handed out, however the reads split the bytes.
  const std::string line = content_line(std::string(1u << 20, 'w'));
  // 40 lines are more than the cap lets through, and the server then keeps the connection open.
  // The end must therefore come from the client's own limit.
  json chunks = json::array();
  for (int i = 0; i < 40; ++i) chunks.push_back(line);
  FakeHttpServer server(chat_script({sse_response(chunks, {{"hang", true}})}));
  ChatSetup setup;
  setup.base_url = server.base_url() + "/v1";
  ChatRun run = run_chat(setup);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(),
            "The AI service stream broke off: error reading the response body: the answer is longer than 33554432 "
            "bytes");
  // 33554432 / 1048576 = 32 deltas. The 32nd line brings the text to exactly the cap and is still
  // handed out; only going beyond it is a fault.
  EXPECT_EQ(run.deltas.size(), kMaxStreamAnswer / (1u << 20));  // one event per line
  // The server would have kept the connection, so a count of 0 shows that the client closed it.
  EXPECT_EQ(established_connections_to(server.port()), 0);
}

TEST(LlmChat, CancelEndsANeverEndingStreamAtOnceAndClosesTheConnection) {
  FakeHttpServer server(chat_script({sse_response({content_line("thinking")}, {{"hang", true}})}));
  ChatSetup setup;
  setup.base_url = server.base_url() + "/v1";
  std::chrono::steady_clock::time_point cancelled_at;
  // run_chat fills cancelled_at, which the time check below measures from.
  ChatRun run = run_chat(setup, true, &cancelled_at);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  // Cancelling is not an error: the result is ok, with the flag set, and the text already received
  // stays delivered.
  EXPECT_TRUE(run.result->cancelled);
  EXPECT_THAT(run.deltas, ElementsAre("thinking"));
  // No more bytes arrive after "thinking", so the cancel has to interrupt a read that is waiting;
  // a flag looked at only between chunks would never be seen.
  EXPECT_LT(run.finished - cancelled_at, std::chrono::milliseconds(500));
  EXPECT_EQ(established_connections_to(server.port()), 0);
}

// A caller may also abandon the whole call by racing it (on a strand, where
// Asio's cancellation signals are safe to deliver).
Task<std::optional<std::optional<Result<ChatOutcome>>>> raced(HttpClient* client, const AiClientConfig* config,
                                                              const std::vector<Message>* messages,
                                                              CancelWatch watch) {
  const qd::json::Value tools;
  DeltaHandler on_delta;
  // The call's own cancel argument is not tied to the sender. The ending thus comes from the race
  // around the call, not from the handling tested above.
  CancelWatch never;
  co_return co_await race_cancel(stream_chat_completion(*client, *config, *messages, tools, on_delta, never), watch);
}

TEST(LlmChat, AbandoningTheCallAlsoClosesTheConnection) {
  FakeHttpServer server(chat_script({sse_response({content_line("x")}, {{"hang", true}})}));
  ChatSetup setup;
  setup.base_url = server.base_url() + "/v1";
  const AiClientConfig config = config_of(setup);
  auto client = build_http_client(config);
  ASSERT_TRUE(client.ok());
  Runtime rt(2, 1);
  CancelSender sender(rt.executor());
  // Captures the sender by reference and is joined before the sender goes away. No ASSERT may
  // stand between here and the join: it would return early, and destroying a thread that is still
  // joinable ends the program.
  std::thread canceller([&] {
    // 700 ms give the call time to connect and start reading, so that an open connection is there
    // to be closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    sender.send(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = block_on(asio::make_strand(rt.executor()),
                    raced(client->get(), &config, &setup.messages, sender.subscribe()));
  canceller.join();
  ASSERT_TRUE(r.has_value());
  // Empty means the call was dropped midway, unlike a cancel through its own argument, which gives
  // a result with the cancelled flag.
  EXPECT_FALSE(r->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(established_connections_to(server.port()), 0);
}

TEST(LlmChat, CredentialRulesAreCheckedBeforeAnythingIsSent) {
  FakeHttpServer server(chat_script({sse_response({"data: [DONE]\n\n"})}));
  struct Case {
    std::string base;
    std::string key;
    std::string expected;
  };
  const std::string label = "127.0.0.1:" + std::to_string(server.port());
  // A key made only of spaces counts as missing, and so does a base URL made only of spaces. A
  // line break in the key would start a new header line, so it is refused outright. Plain http is
  // accepted for this computer alone.
  const std::vector<Case> cases = {
      {server.base_url() + "/v1", "   ",
       "No API key is configured for " + label + ". Set QUORIN_AI_API_KEY before starting Quorin Desk."},
      {server.base_url() + "/v1", "",
       "No API key is configured for " + label + ". Set QUORIN_AI_API_KEY before starting Quorin Desk."},
      {"  ", "sk-1",
       "No AI service is configured. Set QUORIN_AI_BASE_URL (and QUORIN_AI_API_KEY) before starting Quorin Desk; "
       "see the README."},
      {server.base_url() + "/v1", "sk-1\r\nX-Injected: 1",
       "Request to the AI service failed: the API key holds a line break (CR or LF) and cannot be sent"},
      {"http://quorin.example/v1", "sk-1",
       "Request to the AI service failed: the API key is sent only over https (or over http to this computer), "
       "not to http://quorin.example/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    ChatSetup setup;
    setup.base_url = c.base;
    setup.api_key = c.key;
    ChatRun run = run_chat(setup);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.expected);
    // The error may describe the key but not quote it; every key in the table that is not blank
    // begins with "sk-1".
    EXPECT_THAT(run.result.error(), ::testing::Not(HasSubstr("sk-1")));
  }
  // Three of the rows point at this very server, so an empty list shows that they were refused
  // before sending.
  EXPECT_TRUE(server.requests().empty());

  // A key with spaces around it is sent as stored; "localhost" counts as loopback.
  ChatSetup setup;
  setup.base_url = "http://localhost:" + std::to_string(server.port()) + "/v1";
  // The stored key starts with a space, so two spaces follow "Bearer". Only the start is compared,
  // as white space at the end of a header value may be dropped by whoever parses it.
  setup.api_key = " sk-2 ";
  ChatRun run = run_chat(setup);
  // The reply holds "[DONE]" and no text, and still counts as an answer, unlike a stream with no
  // event at all.
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0]["headers"]["authorization"].get<std::string>(), StartsWith("Bearer  sk-2"));
}

TEST(LlmChat, ConnectFailureNamesTheService) {
  ChatSetup setup;
  // Relies on nothing listening on port 1 of this computer. Only the start of the message is
  // compared, as the rest depends on the system's own error text.
  setup.base_url = "http://127.0.0.1:1/v1";
  ChatRun run = run_chat(setup);
  ASSERT_FALSE(run.result.ok());
  EXPECT_THAT(run.result.error(), StartsWith("Request to the AI service failed: error sending request: "));
}

TEST(LlmChat, HttpsWithATrustedTestAuthority) {
  testing::TempDir dir;
  // The files lie in the temporary folder, which is declared first and so outlives the server that
  // uses them.
  const TestCert cert = make_test_cert(dir);
  json script = chat_script({sse_response({content_line("secure"), "data: [DONE]\n\n"})});
  script["tls"] = {{"cert", cert.cert.string()}, {"key", cert.key.string()}};
  FakeHttpServer server(script);
  ChatSetup setup;
  setup.base_url = server.base_url() + "/v1";

  // Not trusted: the handshake fails.
  ChatRun refused = run_chat(setup);
  ASSERT_FALSE(refused.result.ok());
  // A failed handshake is reported like a failed connection, since the request never went out.
  EXPECT_THAT(refused.result.error(), StartsWith("Request to the AI service failed: error sending request: "));

  // The certificate serves as its own authority. The setting outlasts a single call, so it is
  // reset right after the run and before the ASSERT, which could otherwise return early and leave
  // it in force for later tests.
  set_test_trusted_ca_file(cert.cert.string());
  ChatRun run = run_chat(setup);
  set_test_trusted_ca_file("");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_THAT(run.deltas, ElementsAre("secure"));
}

}  // namespace
}  // namespace qd
