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

#include <cstdlib>
#include <cstring>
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
// Bodies over this size carry a long history.
constexpr size_t kLongBody = 200000;

std::vector<std::string> pick(const std::filesystem::path& dir, const std::string& body) {
  static std::mutex mutex;
  static bool seen[3][2] = {{false, false}, {false, false}, {false, false}};
  // A request that carries this turn's tool results (not a stored history's)
  // gets the final answer.
  const bool final_answer = body.find("\"tool_call_id\":\"call_0\"") != std::string::npos;
  // Turns with a stored history (its call ids) are kept apart, by length.
  const int kind = body.find("call_h") == std::string::npos ? 0 : body.size() > kLongBody ? 2 : 1;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!seen[kind][final_answer]) {
      seen[kind][final_answer] = true;
      const char* prefix[] = {"", "short-", "long-"};
      testing::write_file(dir / (std::string(prefix[kind]) + (final_answer ? "final.json" : "tools.json")), body);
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

void turn_in(World& w, const std::string& conversation) {
  auto sink = std::make_shared<NullSink>();
  auto r = block_on(w.runtime.executor(), chat_send(w.ctx(), conversation, "hello", std::nullopt, sink));
  if (!r.ok()) std::abort();
}

void turn_once(World& w, int n) { turn_in(w, "bench-" + std::to_string(n)); }

// A stored history of `length` messages: questions, tool calls and results,
// and answers of a few hundred bytes.
std::vector<Message> history(int length) {
  std::vector<Message> out;
  for (int i = 0; i < length; ++i) {
    Message m;
    switch (i % 4) {
      case 0:
        m.role = "user";
        m.content = "Please check the inlet boundary condition number " + std::to_string(i) +
                    " and tell me whether the velocity profile matches the measured data.";
        break;
      case 1: {
        m.role = "assistant";
        ToolCall c;
        c.id = "call_h" + std::to_string(i);
        c.function.name = "get_units";
        c.function.arguments = "{}";
        m.tool_calls = std::vector<ToolCall>{c};
        break;
      }
      case 2:
        m.role = "tool";
        m.tool_call_id = "call_h" + std::to_string(i - 1);
        m.content = R"({"name":"inlet","velocity":{"x":1.25,"y":0,"z":0},"turbulence":{"intensity":0.05}})";
        break;
      default:
        m.role = "assistant";
        m.content = std::string(300, 'a') + " \u4e2d\u6587 \"quoted\"\n";
    }
    out.push_back(std::move(m));
  }
  return out;
}

// A turn in conversations that already hold `length` messages (cached, as
// while the user works in them); eight take the turns in rotation, so each
// grows only a little. The floor posts bodies of the same length.
constexpr int kHistoryConversations = 8;

void BM_TurnWithHistory(benchmark::State& state) {
  World& w = world();
  const int length = static_cast<int>(state.range(0));
  std::vector<std::string> ids;
  for (int c = 0; c < kHistoryConversations; ++c) {
    ids.push_back("history-" + std::to_string(length) + "-" + std::to_string(c));
    if (!store_save_transcript(*w.store, ids.back(), history(length)).ok()) std::abort();
    turn_in(w, ids.back());  // read and cached; also records the bodies
  }
  const std::string prefix = length * 250 > static_cast<int>(kLongBody) ? "long-" : "short-";
  const std::string tools_body = testing::read_file(w.dir / (prefix + "tools.json"));
  const std::string final_body = testing::read_file(w.dir / (prefix + "final.json"));
  if (tools_body.empty() || final_body.empty()) std::abort();
  double floor_wall = 0, floor_cpu = 0, turn_wall = 0, turn_cpu = 0;
  size_t k = 0;
  for (auto _ : state) {
    const double w0 = wall_now(), c0 = cpu_now();
    floor_once(w, tools_body, final_body);
    const double w1 = wall_now(), c1 = cpu_now();
    turn_in(w, ids[k++ % ids.size()]);
    const double w2 = wall_now(), c2 = cpu_now();
    floor_wall += w1 - w0;
    floor_cpu += c1 - c0;
    turn_wall += w2 - w1;
    turn_cpu += c2 - c1;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = 1e3 * floor_wall / iterations;
  state.counters["turn_ms"] = 1e3 * turn_wall / iterations;
  state.counters["over_ms"] = 1e3 * (turn_wall - floor_wall) / iterations;
  state.counters["over_cpu_ms"] = 1e3 * (turn_cpu - floor_cpu) / iterations;
  state.counters["body_kb"] = static_cast<double>(tools_body.size()) / 1024;
}
BENCHMARK(BM_TurnWithHistory)->Arg(20)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

// The program's private memory (resident pages not shared with others).
double private_mb() {
  const std::string text = testing::read_file("/proc/self/smaps_rollup");
  double kb = 0;
  for (const char* key : {"Private_Clean:", "Private_Dirty:"}) {
    const size_t at = text.find(key);
    if (at != std::string::npos) kb += std::atof(text.c_str() + at + std::strlen(key));
  }
  return kb / 1024;
}

// Opening long conversations one after another through session_history:
// the cost of one for 200 and 2,000 messages, and the private memory after
// one and after twenty conversations of 2,000 messages.
void report_history() {
  World& w = world();
  for (int c = 0; c < 20; ++c) {
    if (!store_save_transcript(*w.store, "open-2000-" + std::to_string(c), history(2000)).ok()) std::abort();
  }
  if (!store_save_transcript(*w.store, "open-200", history(200)).ok()) std::abort();
  auto open = [&](const std::string& id) {
    chat_reset(w.ctx(), id);  // as after a restart: read from the store
    const double t0 = wall_now();
    auto h = session_history(w.ctx(), id);
    const double t1 = wall_now();
    if (!h.ok()) std::abort();
    benchmark::DoNotOptimize(json::dump(*h));
    return t1 - t0;
  };
  double t200 = 0, t2000 = 0;
  for (int r = 0; r < 10; ++r) {
    t200 += open("open-200");
    t2000 += open("open-2000-0");
  }
  const double before = private_mb();
  (void)open("open-2000-0");
  const double one = private_mb();
  for (int c = 1; c < 20; ++c) (void)open("open-2000-" + std::to_string(c));
  const double twenty = private_mb();
  std::printf("session_history: 200 messages %.2f ms, 2,000 messages %.2f ms (%.1fx)\n", 1e3 * t200 / 10,
              1e3 * t2000 / 10, t2000 / t200);
  std::printf("private memory: before %.1f MB, after one %.1f MB, after twenty %.1f MB (%.2fx; goal <= 1.3x)\n",
              before, one, twenty, twenty / one);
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
  qd::report_history();
  benchmark::Shutdown();
  return 0;
}
