// Per-turn cost of the conversation engine.
//
// A turn of two requests: the first streams 1,000 text deltas and asks for
// five reading tools, the second streams 1,000 deltas and answers. The floor
// is the same two answers fetched from the same fake service by the program's
// own HTTP client and read to the end, plus the five tool calls sent to the
// bridge directly: what is left of a turn above that floor is the engine's own
// work (prompt assembly, stream parsing, events, tool shaping, storing).
#include <benchmark/benchmark.h>

#include <thread>

#include "agent/agent.h"
#include "support/test_support.h"

namespace qd {
namespace {

using testing::FakeHttpServer;
using testing::ScopedEnv;
using testing::TempDir;
using NJ = nlohmann::json;

class NullSink : public EventSink {
 public:
  void deliver(const std::string&) override {}
};

std::string sse(const NJ& chunk) { return "data: " + chunk.dump() + "\n\n"; }

NJ answer(int deltas, bool with_tools) {
  NJ chunks = NJ::array();
  for (int i = 0; i < deltas; ++i) {
    chunks.push_back(sse({{"choices", {{{"index", 0}, {"delta", {{"content", "word "}}}}}}}));
  }
  if (with_tools) {
    for (int i = 0; i < 5; ++i) {
      NJ call = {{"index", i}, {"id", "call_" + std::to_string(i)}, {"type", "function"},
                 {"function", {{"name", "get_units"}, {"arguments", "{}"}}}};
      chunks.push_back(sse({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}));
    }
  }
  chunks.push_back("data: [DONE]\n\n");
  return {{"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"chunks", chunks}};
}

constexpr int kIterations = 10;

NJ turn_answers(int turns);

struct World {
  TempDir dir;
  ScopedEnv fake{"QUORIN_BRIDGE_FAKE", "1"};
  ScopedEnv key{"QUORIN_AI_API_KEY", "bench-key"};
  Runtime runtime{4, 2};
  FakeHttpServer ai{NJ{{"routes",
                        {{{"method", "POST"},
                          {"path", "/chat/completions"},
                          {"responses", turn_answers(kIterations + 1)}},
                         {{"method", "POST"}, {"path", "/floor1"}, {"responses", {answer(1000, true)}}},
                         {{"method", "POST"}, {"path", "/floor2"}, {"responses", {answer(1000, false)}}}}}}};
  ScopedEnv base{"QUORIN_AI_BASE_URL", ai.base_url()};
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<Store> store;
  std::shared_ptr<KnowledgeBase> knowledge;
  SharedSettings settings;
  TranscriptCache transcripts;
  CancelHandles cancel_handles;
  ChangeSetCache change_sets;
  RunLocks run_locks;

  World() {
    BridgeEnv env{runtime.executor(), dir.path(), {}, testing::source_dir() / "bridge"};
    bridge = bridge_new(BridgeSettings{}, [](const BridgeState&) {}, env);
    (void)bridge_start(bridge);
    while (bridge_state(*bridge).kind != BridgeState::Kind::kAttached) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    store = *store_open(dir / "app.db");
    knowledge = std::make_shared<KnowledgeBase>(dir / "knowledge");
  }
  ~World() { bridge_stop(*bridge); }

  AgentContext ctx() {
    AgentContext c;
    c.bridge = bridge;
    c.knowledge = knowledge;
    c.store = store;
    c.settings = &settings;
    c.transcripts = &transcripts;
    c.cancel_handles = &cancel_handles;
    c.change_sets = &change_sets;
    c.run_locks = &run_locks;
    c.executor = runtime.executor();
    c.blocking = &runtime.blocking_pool();
    return c;
  }
};

// Every turn takes two answers in turn: tools first, then the final text.
NJ turn_answers(int turns) {
  NJ list = NJ::array();
  for (int i = 0; i < turns; ++i) {
    list.push_back(answer(1000, true));
    list.push_back(answer(1000, false));
  }
  return list;
}

World& world() {
  static World* w = new World();
  return *w;
}

Task<void> floor_once(std::shared_ptr<Bridge> bridge, std::string base) {
  auto client = HttpClient::create(HttpClientOptions{});
  for (const char* path : {"/floor1", "/floor2"}) {
    HttpRequest req = HttpRequest::post_json(base + path, "{}");
    auto r = co_await (*client)->send(std::move(req));
    benchmark::DoNotOptimize(r);
  }
  for (int i = 0; i < 5; ++i) {
    auto r = co_await call_tool(bridge, std::string("get_units"), json::Value::object(), 30);
    benchmark::DoNotOptimize(r);
  }
}

void BM_TurnFloor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) block_on(w.runtime.executor(), floor_once(w.bridge, w.ai.base_url()));
}
BENCHMARK(BM_TurnFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

void BM_Turn(benchmark::State& state) {
  World& w = world();
  auto sink = std::make_shared<NullSink>();
  int n = 0;
  for (auto _ : state) {
    auto r = block_on(w.runtime.executor(),
                      chat_send(w.ctx(), "bench-" + std::to_string(n++), "hello", std::nullopt, sink));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Turn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);

}  // namespace
}  // namespace qd

BENCHMARK_MAIN();
