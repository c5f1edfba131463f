// A conversation engine wired to real parts: a SQLite store in a temporary
// folder, the simulated bridge as a child process, a knowledge package built
// by tools/make_kb.py, and a scripted loopback AI service.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "support/test_support.h"

namespace qd::testing {

// Records every event text it is given, in order.
class RecordingSink : public EventSink {
 public:
  void deliver(const std::string& json_text) override {
    // The lock lets a test thread read the record while another thread is still delivering.
    std::lock_guard<std::mutex> lock(mutex_);
    // Parsing throws on text that is not JSON, so only well-formed events enter the record.
    events_.push_back(nlohmann::json::parse(json_text));
  }
  std::vector<nlohmann::json> events() const {
    // Returns a copy made under the lock, so the caller can walk it while more events arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    // Each recorded event needs a string under "type"; the loop works on one snapshot, so events
    // delivered meanwhile are left out.
    for (const auto& e : events()) out.push_back(e["type"].get<std::string>());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> events_;
};

// The blank line ends a server-sent event; without it a reader would join this chunk to the next
// one.
inline std::string sse(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

inline nlohmann::json text_chunk(const std::string& text) {
  return {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
}

// One fragment of a streamed tool call. Fragments belong together by index, so a call can be
// split: tool_chunk(0, "c1", "get_units", "{") and then tool_chunk(0, "", "", "}") build the
// arguments "{}".
inline nlohmann::json tool_chunk(int index, const std::string& id, const std::string& name, const std::string& args) {
  nlohmann::json call = {{"index", index}, {"function", {{"name", name}, {"arguments", args}}}};
  // Only the opening fragment carries id and type; an empty id leaves both keys out, as in a
  // continuation.
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  return {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
}

// A streamed answer as the fake service's response entry.
inline nlohmann::json streamed(const std::vector<nlohmann::json>& chunks, int delay_ms = 0) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : chunks) list.push_back(sse(c));
  // The end marker is plain text, not JSON, so it is added here rather than passed through sse().
  list.push_back("data: [DONE]\n\n");
  return {{"status", 200},
          {"headers", {{"Content-Type", "text/event-stream"}}},
          {"chunks", list},
          {"chunk_delay_ms", delay_ms}};
}

// A single route serves the whole script, with the responses kept in the order given.
inline nlohmann::json chat_script(const std::vector<nlohmann::json>& responses) {
  return {{"routes", {{{"method", "POST"}, {"path", "/chat/completions"}, {"responses", responses}}}}};
}

// Tests call use_service() and, where they need the bridge, start_bridge() before send(). All
// calls of ctx() point at the same caches, so several sends in one test share transcripts, change
// sets and locks.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace_back(std::make_unique<ScopedEnv>("QUORIN_BRIDGE_FAKE", "1"));
    env_.emplace_back(std::make_unique<ScopedEnv>("QUORIN_BRIDGE_SOLVE_SECONDS", "2"));
    env_.emplace_back(std::make_unique<ScopedEnv>("QUORIN_AI_API_KEY", "test-key"));
    env_.emplace_back(std::make_unique<ScopedEnv>("QUORIN_BRIDGE_PYTHON", python_executable()));
    env_.emplace_back(std::make_unique<ScopedEnv>("QUORIN_BRIDGE_DIR", std::nullopt));
    // The package goes into the runtime folder before QUORIN_RUNTIME_DIR names that folder and
    // before the knowledge base is created.
    build_package();
    env_.emplace_back(std::make_unique<ScopedEnv>("QUORIN_RUNTIME_DIR", (dir_ / "runtime").string()));
    auto store = store_open(dir_ / "app.db");
    // The result may only be dereferenced once it is known to be ok.
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = *store;
    knowledge_ = std::make_shared<KnowledgeBase>(dir_ / "knowledge");
  }

  void TearDown() override {
    // The bridge was given the runtime's executor, so it is stopped while the runtime still works.
    // It is null in tests that never called start_bridge().
    if (bridge_) bridge_stop(*bridge_);
    runtime_.shutdown();
  }

  void build_package() {
    std::filesystem::create_directories(dir_ / "docs");
    std::filesystem::create_directories(dir_ / "runtime");
    write_file(dir_ / "docs" / "meshing.md",
               "# Meshing\n\n## Global mesh\n\nThe global mesh level sets the initial mesh; level 5 suits most "
               "electronics cooling models. Refine near heat sources.\n");
    auto r = run_child({python_executable(), (source_dir() / "tools" / "make_kb.py").string(), "--docs",
                        (dir_ / "docs").string(), "--out", (dir_ / "runtime" / "QUORIN.qkb").string()});
    // Shows the tool's error output when the build fails.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Starts the simulated bridge and waits until it is attached.
  void start_bridge(const std::string& scenario = "") {
    // The scenario file and its variable are in place before bridge_start() below, so the bridge
    // starts with them set.
    if (!scenario.empty()) {
      write_file(dir_ / "scenario.json", scenario);
      env_.emplace_back(std::make_unique<ScopedEnv>("QUORIN_BRIDGE_SCENARIO", (dir_ / "scenario.json").string()));
    } else {
      env_.emplace_back(std::make_unique<ScopedEnv>("QUORIN_BRIDGE_SCENARIO", std::nullopt));
    }
    BridgeEnv env{runtime_.executor(), dir_.path(), {}, source_dir() / "bridge"};
    bridge_ = bridge_new(BridgeSettings{}, [](const BridgeState&) {}, env);
    ASSERT_TRUE(bridge_start(bridge_).ok());
    // Polls every 20 ms for at most 30 seconds, on a clock that changes to the system time cannot
    // move.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (bridge_state(*bridge_).kind != BridgeState::Kind::kAttached) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the bridge did not attach";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Only the address is taken from the server, so the caller must keep it running until its last
  // send() has returned.
  void use_service(const FakeHttpServer& ai) {
    env_.emplace_back(std::make_unique<ScopedEnv>("QUORIN_AI_BASE_URL", ai.base_url()));
  }

  // The context holds raw pointers into the fixture and must not outlive it. Its bridge is null
  // until start_bridge() has run, so take a fresh context after that.
  AgentContext ctx() {
    AgentContext c;
    c.bridge = bridge_;
    c.knowledge = knowledge_;
    c.store = store_;
    c.settings = &settings_;
    c.transcripts = &transcripts_;
    c.cancel_handles = &cancel_handles_;
    c.change_sets = &change_sets_;
    c.run_locks = &run_locks_;
    c.executor = runtime_.executor();
    c.blocking = &runtime_.blocking_pool();
    return c;
  }

  // Runs chat_send to its end and returns its answer.
  Result<json::Value> send(const std::string& conversation, const std::string& text,
                           const std::shared_ptr<RecordingSink>& sink) {
    // Blocks the test thread until the turn has ended; the temporary context lives until then,
    // since it lasts to the end of the full expression.
    return block_on(runtime_.executor(), chat_send(ctx(), conversation, text, std::nullopt, sink));
  }

  // Reads the store directly, not the transcript cache, so it shows what was really written. A
  // failed read marks the test as failed and gives an empty list.
  std::vector<Message> stored(const std::string& conversation) {
    auto m = store_load_messages(*store_, conversation);
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : std::vector<Message>{};
  }

  // Declared first and so destroyed last: the store and the other members that use files in this
  // folder are gone before it is.
  TempDir dir_;
  // The settings last until the fixture is destroyed, and so stay in force through TearDown().
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  Runtime runtime_{4, 2};
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<KnowledgeBase> knowledge_;
  std::shared_ptr<Store> store_;
  SharedSettings settings_;
  TranscriptCache transcripts_;
  CancelHandles cancel_handles_;
  ChangeSetCache change_sets_;
  RunLocks run_locks_;
};

}  // namespace qd::testing
