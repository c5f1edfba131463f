// Knowledge search benchmarks over generated packages (4,000 and 40,000
// chunks) and a random-weight encoder the size of a small e5 model. Every
// query of a fixed list of 64 runs through the search and through its floors,
// one after the other, and each reports p50 and p99 over the queries:
//  * keyword: SQLite FTS5 bm25 over the same chunk texts (the tokens OR-ed,
//    statement prepared once), and the specified ranking done plainly (every
//    chunk scanned per token, every heading lowercased per query);
//  * hybrid: one raw ONNX Runtime run on the query's tokens plus a
//    brute-force dot product over all chunk vectors.
// "ratio" is the search's p50 over the floor's p50. At the end, the growth of
// the keyword p50 from 4,000 to 40,000 chunks is printed beside FTS5's.
// Model load time, the memory the model holds and package load are reported
// too.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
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

// The build sets this folder. Package, model and cache paths all hang off it, with a cache folder
// for each use, so the search, the floor and the load benchmark do not share one.
const fs::path kData = QD_KBENCH_DIR;

// Questions a user might ask, in the corpus's words and outside them.
const std::vector<std::string>& queries() {
  // Built once and kept in a fixed order, because the FTS5 expressions and the model's encodings
  // are looked up by a query's position in this list.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> q = {
        "pump inlet pressure and cavitation near the volute",
        "how do I set the inlet pressure boundary",
        "\"inlet pressure\" for the impeller",
        "mesh skewness and prism growth ratio",
        "turbulence model k-epsilon or SST",
        "convergence residual monitor stalls",
        "mass balance does not close",
        "time step courant number too large",
        "contour of streamline on the volute",
        "head efficiency curve of the pump",
        "wall function y+ range",
        "\u6C34\u6CF5\u6D41\u91CF",
        "\u6E4D\u6D41 \u8FB9\u754C \u538B\u529B",
        "\u7F51\u683C \u6536\u655B",
        "\"boundary layer\" mesh",
        "outlet pressure boundary",
        "cavitation",
        "impeller",
        "what is a good courant number",
        "y+ for the SST model",
        "\"mass balance\" residual",
        "prism layers growth ratio 1.2",
        "karomi tesul vando",  // tail words
        "kakaka roro",
        "pelix quabri zenlo",
        "efficiency drop at high flow",
        "streamline contour export",
        "monitor head and efficiency",
        "skewness above 0.9",
        "k-epsilon near wall treatment",
    };
    // Pairs and triples of corpus words fill the list to 64.
    const char* words[] = {"pump",     "inlet",  "pressure",   "outlet",     "mesh",    "skewness", "boundary",
                           "layer",    "turbulence", "model",  "convergence", "residual", "monitor", "mass",
                           "balance",  "time",   "step",       "courant",    "number",  "contour",  "streamline",
                           "impeller", "volute", "cavitation", "head",       "efficiency", "wall", "function"};
    const size_t n = std::size(words);
    // Fixed strides instead of random picks give the same queries in every run. For i = 0 the
    // indexes are 0, 3 and 1, which gives "pump outlet inlet"; for i = 1 they are 7 and 14, and
    // the pair is wrapped in quotes as the phrase "layer balance".
    for (size_t i = 0; q.size() < 64; ++i) {
      std::string s = std::string(words[(i * 7) % n]) + " " + words[(i * 11 + 3) % n];
      if (i % 3 == 0) s += std::string(" ") + words[(i * 5 + 1) % n];
      if (i % 4 == 1) s = "\"" + s + "\"";
      q.push_back(s);
    }
    return q;
  }();
  return list;
}

// Binary mode keeps the model's bytes unchanged. A file that cannot be opened yields an empty
// string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double rss_mb() {
  std::ifstream in("/proc/self/statm");
  // The first two fields of statm are the total and the resident size, both counted in pages,
  // hence the page size below: 25,600 resident pages of 4,096 bytes are 100 MB.
  long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. No
// samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The nearest position, rounded, with no interpolation: for 64 samples p50 is index 0.5 * 63 +
  // 0.5 = 32, and p99 is 62.87 cut to 62, the second largest.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::unique_ptr<KnowledgeBase> make_kb(const std::string& kind) {
  auto kb = std::make_unique<KnowledgeBase>(kData / ("cache-" + kind));
  // Has to come before the warm search, which loads from the folders named here.
  kb->state().runtime_dirs = std::vector<fs::path>{kData / kind};
  auto warm = knowledge_search(*kb, queries().front(), 5);  // loads the package (and the model)
  // A failed warm-up is printed and the object is still returned, so callers check for themselves
  // what they depend on.
  if (!warm.ok()) std::fprintf(stderr, "bench: %s\n", warm.error().c_str());
  return kb;
}

// The floors' own copy of a package, opened on first use and kept until exit. The returned
// reference stays valid when other kinds are added, since a std::map does not move its elements.
// There is no lock, so call it from one thread.
const KnowledgePackage& package(const std::string& kind) {
  static std::map<std::string, KnowledgePackage> loaded;
  auto it = loaded.find(kind);
  if (it == loaded.end()) {
    auto p = open_knowledge_package(kData / ("cache-floor-" + kind), {kData / kind});
    if (!p.ok()) {
      std::fprintf(stderr, "bench: %s\n", p.error().c_str());
      std::abort();
    }
    it = loaded.emplace(kind, std::move(p).value()).first;
  }
  return it->second;
}

// The ranking as specified, with nothing kept between queries.
size_t plain_search(const std::vector<KnowledgeChunk>& chunks, const std::string& query) {
  auto entries = score_chunks(chunks, query, nullptr);
  sort_entries(entries);
  // Five hits, the same limit the search and the FTS5 statement use, so that the sides return
  // equal amounts.
  return make_search_hits(entries, 5, chunks).size();
}

// An in-memory full-text index whose rowid is the chunk's index. The constructor does all the
// building, and search() then reuses one prepared statement. The object owns both raw handles, so
// it must not be copied.
class Fts5 {
 public:
  explicit Fts5(const std::vector<KnowledgeChunk>& chunks) {
    sqlite3_open(":memory:", &db_);
    // One transaction around all the inserts spares a commit for each row.
    sqlite3_exec(db_, "CREATE VIRTUAL TABLE f USING fts5(text); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO f(rowid, text) VALUES (?1, ?2)", -1, &ins, nullptr);
    for (size_t i = 0; i < chunks.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      // SQLITE_STATIC makes SQLite read the chunk's text in place, so the chunks must stay
      // unchanged until the row has been stepped.
      sqlite3_bind_text(ins, 2, chunks[i].text.data(), static_cast<int>(chunks[i].text.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      // A statement has to be reset before new values can be bound for the next row.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // Inserting into the column named after the table is FTS5's way of taking commands. "optimize"
    // merges the index into one segment, so queries meet it in its fastest form.
    sqlite3_exec(db_, "COMMIT; INSERT INTO f(f) VALUES('optimize')", nullptr, nullptr, nullptr);
    // FTS5's bm25() gives better matches smaller numbers, so plain ascending order puts the best
    // first.
    sqlite3_prepare_v2(db_, "SELECT rowid, bm25(f), text FROM f WHERE f MATCH ?1 ORDER BY bm25(f) LIMIT 5", -1,
                       &query_, nullptr);
  }
  ~Fts5() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has one
    // open.
    sqlite3_finalize(query_);
    sqlite3_close(db_);
  }
  // Turns a query into an FTS5 expression that matches any of its tokens: the tokens pump and
  // inlet become "pump" OR "inlet". The quotes stop FTS5 from reading a token as an operator or as
  // syntax.
  static std::string match_expression(const std::string& query) {
    std::string expr;
    for (const std::string& t : query_tokens(query)) {
      if (!expr.empty()) expr += " OR ";
      expr += "\"" + t + "\"";
    }
    return expr;
  }
  // Runs a ready-made expression and returns the number of rows, at most five. The expression is
  // bound without a copy, so the caller's string must outlive the call.
  size_t search(const std::string& expr) {
    size_t rows = 0;
    sqlite3_bind_text(query_, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_STATIC);
    while (sqlite3_step(query_) == SQLITE_ROW) {
      // Fetches the text of each hit, so that the floor also pays for reading its results.
      benchmark::DoNotOptimize(sqlite3_column_text(query_, 2));
      ++rows;
    }
    sqlite3_reset(query_);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* query_ = nullptr;
};

// The samples of all iterations together: three iterations over 64 queries give percentiles over
// 192 values.
struct Series {
  std::vector<double> ms;
  double p50() const { return percentile(ms, 0.5); }
  double p99() const { return percentile(ms, 0.99); }
};

// Filled by the keyword benchmark, one entry per size, and read by print_growth after the run.
std::map<int64_t, std::pair<double, double>> g_keyword_p50;  // chunks -> (search, fts5)

void BM_KeywordSearch(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string kind = n == 4000 ? "keyword" : "keyword40k";
  auto kb = make_kb(kind);
  const auto& chunks = package(kind).chunks;
  // The growth figure is keyed by the chunk count, so a package of another size would be reported
  // under the wrong label.
  if (static_cast<int64_t>(chunks.size()) != n) {
    state.SkipWithError("the package has another size");
    return;
  }
  Fts5 fts(chunks);
  std::vector<std::string> exprs;
  // Made before the loop, so the FTS5 times leave out splitting the query into tokens, while the
  // search is timed from the raw query.
  for (const std::string& q : queries()) exprs.push_back(Fts5::match_expression(q));
  Series search, fts5, plain;
  for (auto _ : state) {
    double total = 0;
    // Each query goes through all three in turn, so a slow spell of the machine falls on the
    // search and its floors alike.
    for (size_t i = 0; i < queries().size(); ++i) {
      const std::string& q = queries()[i];
      auto t0 = Clock::now();
      auto r = knowledge_search(*kb, q, 5);
      double s = ms_since(t0);
      benchmark::DoNotOptimize(r);
      search.ms.push_back(s);
      total += s;
      auto t1 = Clock::now();
      benchmark::DoNotOptimize(fts.search(exprs[i]));
      fts5.ms.push_back(ms_since(t1));
      auto t2 = Clock::now();
      benchmark::DoNotOptimize(plain_search(chunks, q));
      plain.ms.push_back(ms_since(t2));
    }
    // The reported time is the search's share alone; the floors run in the same iteration but show
    // up as counters. Manual time is in seconds, the samples in milliseconds.
    state.SetIterationTime(total / 1000.0);
  }
  state.counters["p50_ms"] = search.p50();
  state.counters["p99_ms"] = search.p99();
  state.counters["fts5_p50_ms"] = fts5.p50();
  state.counters["fts5_p99_ms"] = fts5.p99();
  state.counters["plain_p50_ms"] = plain.p50();
  state.counters["ratio"] = search.p50() / fts5.p50();
  state.counters["ratio_p99"] = search.p99() / fts5.p99();
  state.counters["ratio_plain"] = search.p50() / plain.p50();
  g_keyword_p50[n] = {search.p50(), fts5.p50()};
}
BENCHMARK(BM_KeywordSearch)->Arg(4000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordSearch)->Arg(40000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

struct RawModel {
  // Declared before the session so that it is destroyed after it; a session needs its environment
  // for as long as it lives.
  std::unique_ptr<Ort::Env> env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "bench");
  std::unique_ptr<Ort::Session> session;
  std::vector<Encoding> encodings;  // one per query, made ahead
  RawModel() {
    fs::path dir = kData / "e5-small-random";
    std::string bytes = read_all(dir / "onnx" / "model.onnx");
    Ort::SessionOptions options;
    session = std::make_unique<Ort::Session>(*env, bytes.data(), bytes.size(), options);
    auto tok = Tokenizer::from_json(read_all(dir / "tokenizer.json"));
    if (!tok.ok()) std::abort();
    // Tokenizing happens here, outside the timed floor. "query: " is the prefix that e5 models
    // expect on a search query.
    for (const std::string& q : queries()) encodings.push_back((*tok)->encode("query: " + q, 512));
  }
  // Runs one query as a batch of one: nine tokens make three tensors of shape 1 x 9. The tensors
  // point into the encoding's own vectors without copying, which is why it is taken by non-const
  // reference and must live until Run returns.
  void run(Encoding& enc) {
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

void hybrid_floor(RawModel& raw, size_t query) {
  raw.run(raw.encodings[query]);
  const auto& chunks = package("hybrid").chunks;
  // A stored chunk vector takes the place of the query's embedding, as the cost of the scan does
  // not depend on the values. The package must hold at least one chunk for the remainder to be
  // defined.
  const std::vector<float>& q = chunks[query % chunks.size()].embedding;
  float best = 0;
  for (const KnowledgeChunk& c : chunks) {
    float d = 0;
    // Bounded by both lengths, so a chunk without a vector adds nothing and scores 0.
    for (size_t i = 0; i < q.size() && i < c.embedding.size(); ++i) d += q[i] * c.embedding[i];
    best = std::max(best, d);
  }
  benchmark::DoNotOptimize(best);
}

void BM_HybridSearch(benchmark::State& state) {
  // Static, so that a repeated call of this benchmark does not load the package and the model
  // again, and a run that filters it out never loads them.
  static auto kb = make_kb("hybrid");
  static RawModel raw;
  Series search, floor;
  for (auto _ : state) {
    double total = 0;
    for (size_t i = 0; i < queries().size(); ++i) {
      auto t0 = Clock::now();
      auto r = knowledge_search(*kb, queries()[i], 5);
      double s = ms_since(t0);
      // A search can succeed by another method, and its time set against the model's floor would
      // mean nothing, so the benchmark stops there.
      if (!r.ok() || r->method != "hybrid") {
        state.SkipWithError("the search did not run hybrid");
        return;
      }
      search.ms.push_back(s);
      total += s;
      auto t1 = Clock::now();
      hybrid_floor(raw, i);
      floor.ms.push_back(ms_since(t1));
    }
    state.SetIterationTime(total / 1000.0);
  }
  state.counters["p50_ms"] = search.p50();
  state.counters["p99_ms"] = search.p99();
  state.counters["floor_p50_ms"] = floor.p50();
  state.counters["floor_p99_ms"] = floor.p99();
  state.counters["ratio"] = search.p50() / floor.p50();
  state.counters["ratio_p99"] = search.p99() / floor.p99();
}
BENCHMARK(BM_HybridSearch)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ModelLoad(benchmark::State& state) {
  double before = rss_mb();
  double held = 0;
  for (auto _ : state) {
    auto engine = load_embedding_model(kData / "e5-small-random", "e5-small-random", {});
    if (!engine.ok()) {
      state.SkipWithError(engine.error().c_str());
      break;
    }
    // Read while the engine is still in scope, so its memory is counted. The counter keeps the
    // value of the last iteration, measured against the level before the first load.
    held = rss_mb() - before;
    benchmark::DoNotOptimize(engine);
  }
  state.counters["model_rss_mb"] = held;
}
BENCHMARK(BM_ModelLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PackageLoad(benchmark::State& state) {
  // The package is also destroyed inside the iteration, so the time covers opening and freeing it.
  for (auto _ : state) {
    auto p = open_knowledge_package(kData / "cache-load", {kData / "keyword"});
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PackageLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Prints nothing unless both sizes were run, as when a filter selects one. A p50 going from 0.2 ms
// to 0.5 ms would print as 2.50x.
void print_growth() {
  auto small = g_keyword_p50.find(4000);
  auto large = g_keyword_p50.find(40000);
  if (small == g_keyword_p50.end() || large == g_keyword_p50.end()) return;
  std::printf("keyword p50 growth from 4,000 to 40,000 chunks (10x the chunks): search %.2fx, FTS5 bm25 %.2fx\n",
              large->second.first / small->second.first, large->second.second / small->second.second);
}

}  // namespace qd::knowledge

int main(int argc, char** argv) {
  // Both paths must exist, so a data folder that has the stamp but lacks the 40,000-chunk package
  // is made again.
  if (!fs::exists(qd::knowledge::kData / "stamp") || !fs::exists(qd::knowledge::kData / "keyword40k")) {
    std::fprintf(stderr, "bench_knowledge: making the benchmark data (once)\n");
    if (std::system(QD_KBENCH_MAKE_DATA) != 0) {
      std::fprintf(stderr, "bench_knowledge: could not make the data\n");
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever is left is a mistyped
  // option and ends the run before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Must follow the run, which fills the figures it compares.
  qd::knowledge::print_growth();
  return 0;
}
