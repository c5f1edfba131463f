// One chat turn of the conversation engine against its floor, measured in the
// same iterations.
//
// The turn makes two requests to a fast local chat service: the first
// streams 1,000 text deltas and asks for five reading tools (answered by the
// simulated bridge), the second streams 1,000 deltas and answers. The floor is
// a plain libcurl reader posting the very same two request bodies to the same
// service on one connection (the bodies the engine sent, recorded by the
// service), plus the same bridge round trips sent directly: the session
// status the turn reads for its prompt before the first request, and the five
// tool calls. What the turn spends above the floor is the engine's own work:
// prompt assembly, stream parsing, events, tool shaping and storing.
//
// "wall_ratio" and "cpu_ratio" are the turn's times over the floor's; the CPU
// is this process's only (the service and the bridge are children).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <ctime>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "clocks.h"
#include "llm/local_service.h"
#include "support/test_support.h"

namespace qd {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using NJ = nlohmann::json;

class NullSink : public EventSink {
 public:
  void deliver(const std::string&) override {}
};

std::string sse(const NJ& chunk) { return "data: " + chunk.dump() + "\n\n"; }

std::vector<std::string> answer(int deltas, bool with_tools) {
  std::vector<std::string> chunks;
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
  return chunks;
}

// In the service's process: a request that carries tool results gets the
// final answer, any other the tool calls. The first body of each kind is
// kept for the floor.
std::vector<std::string> pick(const std::filesystem::path& dir, const std::string& body) {
  static std::mutex mutex;
  static bool seen[2] = {false, false};
  const bool final_answer = body.find("\"role\":\"tool\"") != std::string::npos;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!seen[final_answer]) {
      seen[final_answer] = true;
      testing::write_file(dir / (final_answer ? "final.json" : "tools.json"), body);
    }
  }
  static const std::vector<std::string> tools = answer(1000, true);
  static const std::vector<std::string> text = answer(1000, false);
  return final_answer ? text : tools;
}

struct World {
  TempDir dir;
  bench::LocalService ai{[this](const std::string&, const std::string& body) { return pick(dir.path(), body); },
                         dir.path()};
  ScopedEnv fake{"QUORIN_BRIDGE_FAKE", "1"};
  ScopedEnv key{"QUORIN_AI_API_KEY", "bench-key"};
  ScopedEnv base{"QUORIN_AI_BASE_URL", ai.base_url()};
  Runtime runtime{kProgramLoopThreads, kProgramBlockingThreads};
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

World& world() {
  static World* w = new World();
  return *w;
}

using qd::bench::cpu_now;
using qd::bench::wall_now;

size_t count_bytes(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

// The floor's reader: one easy handle for the turn's two requests, the bytes
// counted where they lie.
class PlainReader {
 public:
  PlainReader() {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Authorization: Bearer bench-key");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(e_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e_, CURLOPT_PROXY, "");
    curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, &count_bytes);
    curl_easy_setopt(e_, CURLOPT_WRITEDATA, &bytes_);
  }
  ~PlainReader() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(e_);
  }
  size_t post(const std::string& url, const std::string& body) {
    bytes_ = 0;
    curl_easy_setopt(e_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (curl_easy_perform(e_) != CURLE_OK) std::abort();
    return bytes_;
  }

 private:
  CURL* e_ = curl_easy_init();
  curl_slist* headers_ = nullptr;
  size_t bytes_ = 0;
};

Task<void> session_status(std::shared_ptr<Bridge> bridge) {
  auto r = co_await call_tool(bridge, std::string("session_status"), json::Value::object(), 10);
  benchmark::DoNotOptimize(r);
}

Task<void> tool_calls(std::shared_ptr<Bridge> bridge) {
  for (int i = 0; i < 5; ++i) {
    auto r = co_await call_tool(bridge, std::string("get_units"), json::Value::object(), 30);
    benchmark::DoNotOptimize(r);
  }
}

void floor_once(World& w, const std::string& tools_body, const std::string& final_body) {
  PlainReader reader;
  const std::string url = w.ai.base_url() + "/chat/completions";
  block_on(w.runtime.executor(), session_status(w.bridge));
  benchmark::DoNotOptimize(reader.post(url, tools_body));
  block_on(w.runtime.executor(), tool_calls(w.bridge));
  benchmark::DoNotOptimize(reader.post(url, final_body));
}

void turn_once(World& w, int n) {
  auto sink = std::make_shared<NullSink>();
  auto r = block_on(w.runtime.executor(), chat_send(w.ctx(), "bench-" + std::to_string(n), "hello", std::nullopt, sink));
  if (!r.ok()) std::abort();
}

void BM_TurnOverFloor(benchmark::State& state) {
  World& w = world();
  turn_once(w, 0);  // also records the two request bodies
  const std::string tools_body = testing::read_file(w.dir / "tools.json");
  const std::string final_body = testing::read_file(w.dir / "final.json");
  if (tools_body.empty() || final_body.empty()) std::abort();
  double floor_wall = 0, floor_cpu = 0, turn_wall = 0, turn_cpu = 0;
  int n = 1;
  for (auto _ : state) {
    const double w0 = wall_now(), c0 = cpu_now();
    floor_once(w, tools_body, final_body);
    const double w1 = wall_now(), c1 = cpu_now();
    turn_once(w, n++);
    const double w2 = wall_now(), c2 = cpu_now();
    floor_wall += w1 - w0;
    floor_cpu += c1 - c0;
    turn_wall += w2 - w1;
    turn_cpu += c2 - c1;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = 1e3 * floor_wall / iterations;
  state.counters["turn_ms"] = 1e3 * turn_wall / iterations;
  state.counters["wall_ratio"] = turn_wall / floor_wall;
  state.counters["cpu_ratio"] = turn_cpu / floor_cpu;
}
BENCHMARK(BM_TurnOverFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace
}  // namespace qd

int main(int argc, char** argv) {
  qd::world();  // the local service forks before any thread starts
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
