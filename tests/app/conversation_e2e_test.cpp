// The main road through the real dispatcher: the modules of the program as
// setup_app wires them (the simulated bridge as a child process, app.db in a
// temporary folder, the build's demo knowledge base), a scripted loopback AI
// service, and a recording channel for the page.
#include <gtest/gtest.h>

#include <thread>

#include "bridge/bridge.h"
#include "support/test_support.h"
#include "test_shell.h"

namespace qd {
namespace {

using NJ = nlohmann::json;
using testing::ScopedEnv;

// Builds one server-sent event: a "data: " line with a chat completion chunk, whose text sits in
// choices[0].delta.content, and the blank line that ends the event. Without that blank line a
// reader of the stream would join it to the next chunk.
std::string sse_text(const std::string& text) {
  return "data: " + NJ{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

// Reduces the recorded events to their "type" values, in order of arrival, so that the test can
// compare the whole sequence at once. On the way it checks the channel id: 7 is the one the test
// passes to chat_send.
std::vector<std::string> event_types(const std::vector<std::pair<uint64_t, std::string>>& events) {
  std::vector<std::string> out;
  for (const auto& [channel, text] : events) {
    EXPECT_EQ(channel, 7u);
    out.push_back(NJ::parse(text)["type"].get<std::string>());
  }
  return out;
}

TEST(ConversationThroughDispatcher, ChatSessionsAndBridgeCommands) {
  testing::TempDir dir;
  // The answer is split over two text chunks before the end mark, which is what later gives two
  // "delta" events and one joined reply, "Use level 5.".
  testing::FakeHttpServer ai(NJ{{"routes",
                                  {{{"method", "POST"},
                                    {"path", "/chat/completions"},
                                    {"responses",
                                     {{{"status", 200},
                                       {"headers", {{"Content-Type", "text/event-stream"}}},
                                       {"chunks", {sse_text("Use level "), sse_text("5."), "data: [DONE]\n\n"}}}}}}}}});
  // The variables are set before the App is built. Locals are destroyed in reverse order, so the
  // variables and the AI server outlast the app and its runtime.
  ScopedEnv fake("QUORIN_BRIDGE_FAKE", "1");
  ScopedEnv python("QUORIN_BRIDGE_PYTHON", testing::python_executable());
  ScopedEnv base("QUORIN_AI_BASE_URL", ai.base_url());
  ScopedEnv key("QUORIN_AI_API_KEY", "e2e-key");

  Runtime runtime(4, 2);
  App app(runtime, dir.path(), default_services(runtime, dir.path()));
  testing::TestEmitter emitter;
  ASSERT_TRUE(setup_app(app, emitter).ok());
  auto state = app.state();
  ASSERT_TRUE(state);

  // The page reads bridge_status once and then follows "bridge-state".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Declared outside the loop so that the last answer is still there for the failure message.
  std::string status;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = testing::send_call(app, "bridge_status", NJ::object())->wait();
    ASSERT_TRUE(r && r->ok);
    status = r->json;
    if (NJ::parse(status)["state"] == "attached") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop also ends when the 30 seconds are over; this check tells that end from a real
  // attachment.
  ASSERT_EQ(NJ::parse(status)["state"], "attached") << status;
  // Compared as text because parsing into NJ sorts the keys and would hide the order: "state" has
  // to be the first member.
  EXPECT_EQ(status.rfind("{\"state\":\"attached\"", 0), 0u);
  {
    // Other threads may emit while the test reads, so the list is read under the emitter's mutex;
    // the block releases it before the next call.
    std::lock_guard<std::mutex> lock(emitter.mutex_);
    ASSERT_FALSE(emitter.events.empty());
    EXPECT_EQ(emitter.events.back().first, "bridge-state");
  }

  auto call = testing::send_call(app, "chat_send",
                                 NJ{{"conversationId", "conv-e2e"}, {"text", "Which mesh level?"},
                                    {"onEvent", {{"__channel", 7}}}, {"images", nullptr}});
  auto reply = call->wait(std::chrono::seconds(60));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ok);
  // The answer itself carries no text; the reply reaches the page only through the channel.
  EXPECT_EQ(reply->json, "null");
  EXPECT_EQ(event_types(call->events()), (std::vector<std::string>{"started", "delta", "delta", "message", "done"}));
  // All five events were recorded before the answer, so a page that sees the call end has already
  // received "done".
  EXPECT_EQ(call->events_before_answer(), 5u);

  auto list = testing::send_call(app, "session_list", NJ::object())->wait();
  ASSERT_TRUE(list && list->ok);
  auto sessions = NJ::parse(list->json);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], "conv-e2e");
  EXPECT_EQ(sessions[0]["title"], "Which mesh level?");
  // Each entry's members in the record's order, as the command writes them.
  const auto ordered = nlohmann::ordered_json::parse(list->json);
  std::vector<std::string> keys;
  // An ordered_json iterates in the order of the text. NJ would sort the keys and put
  // "change_sets" first whatever the command wrote.
  for (const auto& el : ordered[0].items()) keys.push_back(el.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "created_at", "updated_at", "change_sets"})) << list->json;

  auto history = testing::send_call(app, "session_history", NJ{{"conversationId", "conv-e2e"}})->wait();
  ASSERT_TRUE(history && history->ok);
  // The two deltas are stored as one assistant entry, and the null passed for `images` comes back
  // as an empty list.
  EXPECT_EQ(history->json,
            R"([{"images":[],"kind":"user","text":"Which mesh level?"},{"kind":"assistant","text":"Use level 5."}])");

  // Image checks fail the call before anything runs.
  auto images = testing::send_call(app, "chat_send",
                                   NJ{{"conversationId", "conv-e2e"}, {"text", "x"},
                                      {"images", {"data:image/png;base64,", "data:image/png;base64,",
                                                  "data:image/png;base64,", "data:image/png;base64,",
                                                  "data:image/png;base64,"}},
                                      {"onEvent", {{"__channel", 8}}}});
  auto refused = images->wait();
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  // Five images are one over the limit. Errors are JSON too, hence the quotes inside the expected
  // text.
  EXPECT_EQ(refused->json, "\"Attach at most 4 images per message.\"");
  // Not even "started" was sent on channel 8.
  EXPECT_TRUE(images->events().empty());

  auto deleted = testing::send_call(app, "session_delete", NJ{{"conversationId", "conv-e2e"}})->wait();
  ASSERT_TRUE(deleted && deleted->ok);
  EXPECT_EQ(testing::send_call(app, "session_list", NJ::object())->wait()->json, "[]");

  // A document command reaches the simulated bridge and answers its apply.
  auto closed = testing::send_call(app, "document_close", NJ{{"save", false}})->wait(std::chrono::seconds(60));
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->ok) << closed->json;

  // The app hears of the closed window while the runtime is still up; the runtime is stopped after
  // that, before the locals go out of scope.
  on_window_event(app, shell::WindowEvent::kDestroyed);
  runtime.shutdown();
}

}  // namespace
}  // namespace qd
