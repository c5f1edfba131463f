// Knowledge search benchmarks over a generated package of 4,000 chunks and a
// random-weight encoder the size of a small e5 model. Each search is reported
// with "ratio": its time over a floor measured in the same run:
//  * keyword: one substring scan of every chunk per query token;
//  * hybrid: one raw ONNX Runtime run on the same tokens plus a brute-force
//    dot product over all chunk vectors.
// Model load time and the memory the loaded model holds are reported too.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "knowledge/package.h"
#include "knowledge/search.h"
#include "knowledge/state.h"
#include "knowledge/tokenizer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace qd::knowledge {
namespace {

const fs::path kData = QD_KBENCH_DIR;
const std::string kQuery = "pump inlet pressure and cavitation near the volute";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double rss_mb() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::unique_ptr<KnowledgeBase> make_kb(const char* kind) {
  auto kb = std::make_unique<KnowledgeBase>(kData / (std::string("cache-") + kind));
  kb->state().runtime_dirs = std::vector<fs::path>{kData / kind};
  auto warm = knowledge_search(*kb, kQuery, 5);  // loads the package (and the model)
  if (!warm.ok()) std::fprintf(stderr, "bench: %s\n", warm.error().c_str());
  return kb;
}

KnowledgePackage& package() {
  static KnowledgePackage pkg = [] {
    auto p = open_knowledge_package(kData / "cache-floor", {kData / "keyword"});
    if (!p.ok()) std::abort();
    return std::move(p).value();
  }();
  return pkg;
}

void keyword_floor() {
  const auto& chunks = package().chunks;
  size_t found = 0;
  for (const std::string& t : query_tokens(kQuery)) {
    for (const KnowledgeChunk& c : chunks) found += c.text_lower.find(t) != std::string::npos;
  }
  benchmark::DoNotOptimize(found);
}

void BM_KeywordSearch(benchmark::State& state) {
  static auto kb = make_kb("keyword");
  double search = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = knowledge_search(*kb, kQuery, 5);
    double s = seconds_since(t0);
    benchmark::DoNotOptimize(r);
    auto t1 = Clock::now();
    keyword_floor();
    floor += seconds_since(t1);
    search += s;
    state.SetIterationTime(s);
  }
  state.counters["floor_ms"] = floor * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = search / floor;
}
BENCHMARK(BM_KeywordSearch)->UseManualTime()->Unit(benchmark::kMillisecond);

struct RawModel {
  std::unique_ptr<Ort::Env> env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "bench");
  std::unique_ptr<Ort::Session> session;
  Encoding enc;
  RawModel() {
    fs::path dir = kData / "e5-small-random";
    std::string bytes = read_all(dir / "onnx" / "model.onnx");
    Ort::SessionOptions options;
    session = std::make_unique<Ort::Session>(*env, bytes.data(), bytes.size(), options);
    auto tok = Tokenizer::from_json(read_all(dir / "tokenizer.json"));
    if (!tok.ok()) std::abort();
    enc = (*tok)->encode("query: " + kQuery, 512);
  }
  void run() {
    const std::array<int64_t, 2> shape{1, static_cast<int64_t>(enc.ids.size())};
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::array<Ort::Value, 3> inputs = {
        Ort::Value::CreateTensor<int64_t>(mem, enc.ids.data(), enc.ids.size(), shape.data(), 2),
        Ort::Value::CreateTensor<int64_t>(mem, enc.attention_mask.data(), enc.attention_mask.size(), shape.data(), 2),
        Ort::Value::CreateTensor<int64_t>(mem, enc.type_ids.data(), enc.type_ids.size(), shape.data(), 2)};
    const char* in_names[] = {"input_ids", "attention_mask", "token_type_ids"};
    const char* out_names[] = {"last_hidden_state"};
    auto out = session->Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 3, out_names, 1);
    benchmark::DoNotOptimize(out[0].GetTensorData<float>());
  }
};

void hybrid_floor(RawModel& raw) {
  raw.run();
  const auto& chunks = package().chunks;
  const std::vector<float>& q = chunks.front().embedding;
  float best = 0;
  for (const KnowledgeChunk& c : chunks) {
    float d = 0;
    for (size_t i = 0; i < q.size() && i < c.embedding.size(); ++i) d += q[i] * c.embedding[i];
    best = std::max(best, d);
  }
  benchmark::DoNotOptimize(best);
}

void BM_HybridSearch(benchmark::State& state) {
  static auto kb = make_kb("hybrid");
  static RawModel raw;
  double search = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = knowledge_search(*kb, kQuery, 5);
    double s = seconds_since(t0);
    if (!r.ok() || r->method != "hybrid") {
      state.SkipWithError("the search did not run hybrid");
      break;
    }
    auto t1 = Clock::now();
    hybrid_floor(raw);
    floor += seconds_since(t1);
    search += s;
    state.SetIterationTime(s);
  }
  if (floor > 0) {
    state.counters["floor_ms"] = floor * 1000 / static_cast<double>(state.iterations());
    state.counters["ratio"] = search / floor;
  }
}
BENCHMARK(BM_HybridSearch)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ModelLoad(benchmark::State& state) {
  double before = rss_mb();
  double held = 0;
  for (auto _ : state) {
    auto engine = load_embedding_model(kData / "e5-small-random", "e5-small-random", {});
    if (!engine.ok()) {
      state.SkipWithError(engine.error().c_str());
      break;
    }
    held = rss_mb() - before;
    benchmark::DoNotOptimize(engine);
  }
  state.counters["model_rss_mb"] = held;
}
BENCHMARK(BM_ModelLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PackageLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto p = open_knowledge_package(kData / "cache-load", {kData / "keyword"});
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PackageLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qd::knowledge

int main(int argc, char** argv) {
  if (!fs::exists(qd::knowledge::kData / "stamp")) {
    std::fprintf(stderr, "bench_knowledge: making the benchmark data (once)\n");
    if (std::system(QD_KBENCH_MAKE_DATA) != 0) {
      std::fprintf(stderr, "bench_knowledge: could not make the data\n");
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
