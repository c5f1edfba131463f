// The end of the program while work runs: the window's end (on_window_event)
// and the wind-down that run_app does after the event loop, driven through
// the real dispatcher with the modules as setup_app wires them (the simulated
// bridge as a child process, app.db in a temporary folder, the build's demo
// knowledge base) and a loopback AI service that keeps streaming. Built and
// run under the sanitizers too: nothing may be used after it is gone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "knowledge/embedding.h"
#include "knowledge/state.h"
#include "support/test_support.h"
#include "test_shell.h"

namespace qd {
namespace {

using NJ = nlohmann::json;
using testing::ScopedEnv;

std::string sse(const NJ& delta) {
  return "data: " + NJ{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump() + "\n\n";
}
std::string sse_text(const std::string& text) { return sse({{"content", text}}); }

NJ streamed(std::vector<std::string> chunks, bool endless = false) {
  NJ r = {{"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"chunks", std::move(chunks)}};
  if (endless) {
    r["chunk_delay_ms"] = 20;
    r["hang"] = true;
  }
  return r;
}

// An answer that streams for minutes unless the client goes away.
NJ endless_answer() {
  std::vector<std::string> chunks;
  for (int i = 0; i < 6000; ++i) chunks.push_back(sse_text("word" + std::to_string(i) + " "));
  return streamed(std::move(chunks), /*endless=*/true);
}

NJ search_call() {
  return streamed({sse({{"tool_calls",
                         {{{"index", 0},
                           {"id", "call_s"},
                           {"type", "function"},
                           {"function", {{"name", "search_docs"}, {"arguments", R"({"query":"mesh refinement"})"}}}}}}}),
                   "data: " + NJ{{"choices", {{{"index", 0}, {"delta", NJ::object()}, {"finish_reason", "tool_calls"}}}}}.dump() +
                       "\n\n",
                   "data: [DONE]\n\n"});
}

std::vector<std::string> event_types(const std::vector<std::pair<uint64_t, std::string>>& events) {
  std::vector<std::string> out;
  for (const auto& [channel, text] : events) out.push_back(NJ::parse(text)["type"].get<std::string>());
  return out;
}

// Waits until an event of `type` (and tool `name`, when given) has arrived.
bool wait_event(testing::RecordedCall& call, const std::string& type, const std::string& name = "") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& [channel, text] : call.events()) {
      NJ e = NJ::parse(text);
      if (e["type"] == type && (name.empty() || e.value("name", "") == name)) return true;
    }
    if (call.wait(std::chrono::milliseconds(0))) return false;  // the call ended first
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A query model that takes its time: the search it serves is still running
// on the blocking pool when the window closes.
struct SlowModel {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool finished = false;

  struct Engine : knowledge::EmbeddingEngine {
    std::shared_ptr<SlowModel> model;
    Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
      {
        std::lock_guard<std::mutex> lock(model->mutex);
        model->started = true;
      }
      model->cv.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the model's work
      std::lock_guard<std::mutex> lock(model->mutex);
      model->finished = true;
      return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1.0f, 0.0f, 0.0f});
    }
  };

  bool wait_started() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [this] { return started; });
  }
  bool is_finished() {
    std::lock_guard<std::mutex> lock(mutex);
    return finished;
  }
};

// A knowledge package with chunk vectors and a model folder, so that a search
// embeds its query with the slow model.
std::function<std::shared_ptr<KnowledgeBase>(const std::filesystem::path&)> slow_knowledge(
    const std::filesystem::path& runtime_dir, std::shared_ptr<SlowModel> model) {
  std::filesystem::create_directories(runtime_dir / "models" / "test-model" / "onnx");
  for (const char* f : {"tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"}) {
    testing::write_file(runtime_dir / "models" / "test-model" / f, "{}");
  }
  testing::write_file(runtime_dir / "models" / "test-model" / "onnx" / "model.onnx", "onnx");
  testing::write_file(runtime_dir / "rows.json",
                      NJ::array({{{"text", "mesh refinement near walls"},
                                  {"document_name", "Meshing"},
                                  {"chapter", nullptr},
                                  {"section", nullptr},
                                  {"source", "docs/mesh.md"},
                                  {"embedding", {1.0, 0.0, 0.0}}}})
                          .dump());
  auto made = testing::run_child({testing::python_executable(), std::string(QD_TEST_SOURCE_DIR) + "/tools/make_kb.py",
                                  "--rows", (runtime_dir / "rows.json").string(), "--out",
                                  (runtime_dir / "QUORIN.qkb").string(), "--version", "v-test", "--model",
                                  "test-model", "--dimension", "3"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return [runtime_dir, model](const std::filesystem::path& cache_dir) {
    auto kb = std::make_shared<KnowledgeBase>(cache_dir);
    kb->state().runtime_dirs = std::vector<std::filesystem::path>{runtime_dir};
    kb->state().engine_factory = [model](knowledge::ModelFiles) -> Result<std::unique_ptr<knowledge::EmbeddingEngine>> {
      auto engine = std::make_unique<SlowModel::Engine>();
      engine->model = model;
      return std::unique_ptr<knowledge::EmbeddingEngine>(std::move(engine));
    };
    return kb;
  };
}

class AppShutdown : public ::testing::Test {
 protected:
  void start(const NJ& responses, std::shared_ptr<SlowModel> model = nullptr) {
    ai_ = std::make_unique<testing::FakeHttpServer>(NJ{
        {"routes", {{{"method", "POST"}, {"path", "/chat/completions"}, {"responses", responses}}}}});
    env_.push_back(std::make_unique<ScopedEnv>("QUORIN_BRIDGE_FAKE", "1"));
    env_.push_back(std::make_unique<ScopedEnv>("QUORIN_BRIDGE_PYTHON", testing::python_executable()));
    env_.push_back(std::make_unique<ScopedEnv>("QUORIN_AI_BASE_URL", ai_->base_url()));
    env_.push_back(std::make_unique<ScopedEnv>("QUORIN_AI_API_KEY", "shutdown-key"));
    runtime_ = std::make_unique<Runtime>(kProgramLoopThreads, kProgramBlockingThreads);
    AppServices services = default_services(*runtime_, dir_.path());
    if (model) services.new_knowledge = slow_knowledge(dir_ / "runtime", model);
    app_ = std::make_unique<App>(*runtime_, dir_.path(), std::move(services));
    ASSERT_TRUE(setup_app(*app_, emitter_).ok());
  }

  std::shared_ptr<testing::RecordedCall> send(const std::string& conversation, const std::string& text) {
    return testing::send_call(*app_, "chat_send",
                              NJ{{"conversationId", conversation}, {"text", text}, {"onEvent", {{"__channel", 1}}}});
  }

  // The window's end, then what run_app does once the event loop has ended.
  void close_window() {
    on_window_event(*app_, shell::WindowEvent::kDestroyed);
    // Generous limits: under the sanitizers a first search loads slowly.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wind_down(*app_, WindDownLimits{std::chrono::seconds(60), std::chrono::seconds(120)}));
    wind_down_took_ = std::chrono::steady_clock::now() - start;
  }

  // What a new start of the program reads from the same app.db.
  std::string reopened_history(const std::string& conversation) {
    Runtime runtime(1, 1);
    AppServices services;
    services.open_store = default_services(runtime, dir_.path()).open_store;
    App again(runtime, dir_.path(), std::move(services));
    testing::TestEmitter emitter;
    EXPECT_TRUE(setup_app(again, emitter).ok());
    auto reply = testing::send_call(again, "session_history", NJ{{"conversationId", conversation}})->wait();
    runtime.shutdown();
    return reply && reply->ok ? reply->json : "<no answer>";
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeHttpServer> ai_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  testing::TestEmitter emitter_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<App> app_;
  std::chrono::steady_clock::duration wind_down_took_{};
};

TEST_F(AppShutdown, ClosingMidStreamCancelsTheTurnKeepsWhatWasSavedAndTakesNoNewCall) {
  start(NJ::array({streamed({sse_text("Level 5."), "data: [DONE]\n\n"}), endless_answer()}));
  auto first = send("conv-close", "Which mesh level?");
  auto done = first->wait(std::chrono::seconds(60));
  ASSERT_TRUE(done && done->ok) << (done ? done->json : "no answer");

  auto streaming = send("conv-close", "Explain it word by word.");
  ASSERT_TRUE(wait_event(*streaming, "delta"));
  close_window();

  // Cancelled as a user's Stop is: the call answers, the turn ends with "done".
  auto answer = streaming->wait(std::chrono::seconds(0));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->json;
  auto types = event_types(streaming->events());
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "started");
  EXPECT_EQ(types.back(), "done");

  // Nothing new starts once the window is gone, sync or async.
  for (const char* name : {"session_list", "test_connection"}) {
    auto refused = testing::send_call(*app_, name, NJ{{"settings", NJ::object()}})->wait(std::chrono::seconds(5));
    ASSERT_TRUE(refused.has_value()) << name;
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->json, "\"Quorin Desk is closing.\"") << name;
  }

  // The first turn was saved; the cancelled one stores nothing.
  EXPECT_EQ(reopened_history("conv-close"),
            R"([{"images":[],"kind":"user","text":"Which mesh level?"},{"kind":"assistant","text":"Level 5."}])");
}

TEST_F(AppShutdown, ClosingMidSearchWaitsForTheSearchBeforeTheRuntimeGoes) {
  auto model = std::make_shared<SlowModel>();
  start(NJ::array({search_call(), endless_answer()}), model);
  auto call = send("conv-search", "How do I refine the mesh?");
  ASSERT_TRUE(model->wait_started());
  close_window();
  // The turn was cancelled at once, but the search went on until it ended:
  // the runtime was joined only after it.
  EXPECT_TRUE(model->is_finished());

  auto answer = call->wait(std::chrono::seconds(0));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(event_types(call->events()).back(), "done");
  EXPECT_EQ(reopened_history("conv-search"), "[]");
}

TEST_F(AppShutdown, ClosingWhenIdleEndsAtOnce) {
  start(NJ::array({streamed({sse_text("Hi."), "data: [DONE]\n\n"})}));
  close_window();
  // Only the watchdog's timer waits; it is dropped, not waited for.
  EXPECT_LT(wind_down_took_, std::chrono::seconds(3));
  EXPECT_EQ(testing::send_call(*app_, "bridge_status", NJ::object())->wait()->json, "\"Quorin Desk is closing.\"");
}

}  // namespace
}  // namespace qd
