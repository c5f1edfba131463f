// The query embedding model: its notes, the model slot, and the real engine
// (our tokenizer on ONNX Runtime) over a generated BERT-shaped model.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "kb_fixture.h"
#include "knowledge/search.h"
#include "knowledge/tokenizer.h"
#include "support/test_support.h"

namespace qd::ktest {
namespace {

using testing::TempDir;
using testing::write_file;
using Vectors = std::vector<std::vector<float>>;

// The first two rows have unit vectors on different axes, so a test's query vector decides which
// of them is nearer. The third has none, which separates keyword results from hybrid ones.
json::Value vector_rows() {
  json::Value a = row("pump inlet pressure");
  a["embedding"] = json::Value::array({1.0, 0.0, 0.0});
  json::Value b = row("mesh skewness");
  b["embedding"] = json::Value::array({0.0, 1.0, 0.0});
  json::Value c = row("pump without a vector");
  return json::Value::array({a, b, c});
}

// Builds a package, optionally its model folder, and a knowledge base over both. The temporary
// folder is declared first and so destroyed last, after the knowledge base that was given its
// paths. The scripted engine's state is shared with the factory, so a test can set answers or read
// counters after construction.
struct KbSetup {
  TempDir t;
  std::shared_ptr<ScriptedEngine::Shared> engine = std::make_shared<ScriptedEngine::Shared>();
  std::unique_ptr<KnowledgeBase> kb;
  explicit KbSetup(bool with_model = true) {
    EXPECT_TRUE(make_package(t / "rt", vector_rows()));
    if (with_model) make_model_folder(t / "rt" / "models" / "test-model");
    kb = make_kb(t / "cache", {t / "rt"}, scripted_factory(engine));
  }
  // A failed search is recorded as a test failure and becomes an empty result, so callers can read
  // the fields without checking.
  SearchResult search(std::string_view q = "pump") {
    auto r = knowledge_search(*kb, q, 5);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : SearchResult{};
  }
};

TEST(knowledge_embedding, NotesOfAModelThatIsNotThere) {
  {
    KbSetup s(false);
    // The second search must give the same note, so the absence is reported each time and not just
    // once.
    for (int i = 0; i < 2; ++i) {
      SearchResult r = s.search();
      EXPECT_EQ(r.method, "keyword");
      EXPECT_EQ(r.note, "the test-model embedding model is not installed; keyword search was used");
      ASSERT_EQ(r.hits.size(), 2u);  // the keyword ranking still finds the chunk without a vector
    }
    EXPECT_EQ(s.engine->created, 0);
  }
  {
    KbSetup s;
    // The other model files stay, so the folder still counts as installed and the note names the
    // file that could not be read. The engine is never created.
    fs::remove(s.t / "rt" / "models" / "test-model" / "tokenizer_config.json");
    SearchResult r = s.search();
    EXPECT_EQ(r.method, "keyword");
    EXPECT_EQ(r.note, "cannot read tokenizer_config.json: No such file or directory");
    EXPECT_EQ(s.engine->created, 0);
  }
  {
    KbSetup s;
    fs::remove(s.t / "rt" / "models" / "test-model" / "tokenizer.json");
    // A folder in the file's place exists but cannot be read, which gives another system error
    // than a missing file.
    fs::create_directories(s.t / "rt" / "models" / "test-model" / "tokenizer.json");
    EXPECT_EQ(s.search().note, "cannot read tokenizer.json: Is a directory");
  }
}

// Unlike tokenizer.json, where a folder gives a read error, a folder named model.onnx makes the
// whole model count as not installed.
TEST(knowledge_embedding, AModelFileThatIsAFolderMeansNotInstalled) {
  TempDir t;
  ASSERT_TRUE(make_package(t / "rt", vector_rows()));
  make_model_folder(t / "rt" / "models" / "test-model");
  fs::remove(t / "rt" / "models" / "test-model" / "onnx" / "model.onnx");
  fs::create_directories(t / "rt" / "models" / "test-model" / "onnx" / "model.onnx");
  auto kb = make_kb(t / "cache", {t / "rt"});
  auto r = knowledge_search(*kb, "pump", 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->note, "the test-model embedding model is not installed; keyword search was used");
}

TEST(knowledge_embedding, EngineOutcomes) {
  // The engine's answers are scripted in order. Methods and notes run in parallel, one entry per
  // search, so both need the same length.
  struct Case {
    std::string name;
    std::vector<Result<Vectors>> answers;
    std::vector<std::string> methods;  // of consecutive searches
    std::vector<std::optional<std::string>> notes;
  };
  // In the first case, search one gets "boom" and falls back to keyword, and search two gets {1,
  // 0, 0} and is hybrid: a failed embedding is not remembered, unlike a failed creation. The "no
  // vector" case scripts one answer for two searches and expects the same note from both.
  const std::vector<Case> cases = {
      {"fails once, then works",
       {err("boom"), Vectors{{1, 0, 0}}},
       {"keyword", "hybrid"},
       {"query embedding failed: boom", std::nullopt}},
      {"no vector", {Vectors{}}, {"keyword", "keyword"},
       {"the embedding model returned no vector", "the embedding model returned no vector"}},
      {"vector of another length",
       {Vectors{{1, 0}}},
       {"keyword"},
       {"the embedding model gives vectors of 2 values but the knowledge base has 3; keyword search was used"}},
      {"first vector taken", {Vectors{{0, 1, 0}, {1, 0, 0}}}, {"hybrid"}, {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KbSetup s;
    // The knowledge base already exists here; the answers still reach the engine because its state
    // is shared and no search has run yet.
    s.engine->answers.assign(c.answers.begin(), c.answers.end());
    for (size_t i = 0; i < c.methods.size(); ++i) {
      SearchResult r = s.search();
      EXPECT_EQ(r.method, c.methods[i]);
      EXPECT_EQ(r.note, c.notes[i]);
    }
    EXPECT_EQ(s.engine->created, 1);  // loaded once, kept
  }
}

// The query vector equals that of "mesh skewness" and is at right angles to that of "pump inlet
// pressure". The mesh chunk comes first although it lacks the word "pump", so here the vector part
// outweighs the keyword part. The recorded text shows that the query is trimmed and given the
// "query: " prefix before embedding.
TEST(knowledge_embedding, HybridRanking) {
  KbSetup s;
  s.engine->answers.push_back(Vectors{{0.0f, 1.0f, 0.0f}});
  SearchResult r = s.search("  pump");
  EXPECT_EQ(s.engine->texts, (std::vector<std::string>{"query: pump"}));
  EXPECT_EQ(r.method, "hybrid");
  EXPECT_EQ(r.note, std::nullopt);
  EXPECT_EQ(r.knowledge_base_version, "v-test");
  // The chunk without a vector is left out, however well its keywords match.
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].text, "mesh skewness");
  EXPECT_EQ(r.hits[1].text, "pump inlet pressure");
}

// An engine that cannot be created is not tried again: the factory runs once, and the second
// search repeats the stored error in its note.
TEST(knowledge_embedding, CreationFailureIsKept) {
  TempDir t;
  ASSERT_TRUE(make_package(t / "rt", vector_rows()));
  make_model_folder(t / "rt" / "models" / "test-model");
  int calls = 0;
  auto kb = make_kb(t / "cache", {t / "rt"},
                    [&calls](knowledge::ModelFiles f) -> Result<std::unique_ptr<knowledge::EmbeddingEngine>> {
                      ++calls;
                      EXPECT_EQ(f.model_onnx, "onnx");
                      return err("bad graph");
                    });
  for (int i = 0; i < 2; ++i) {
    auto r = knowledge_search(*kb, "pump", 5);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->note, "the embedding model could not be loaded (bad graph); keyword search was used");
  }
  EXPECT_EQ(calls, 1);
}

// Counts each call before throwing. The calls pointer has no default and must be set before embed
// runs; the counter it points to must outlive the engine.
struct ThrowingEngine : knowledge::EmbeddingEngine {
  int* calls;
  Result<Vectors> embed(const std::vector<std::string>&) override {
    ++*calls;
    throw std::runtime_error("fault");
  }
};

// The exception does not leave knowledge_search: even the search that meets it returns keyword
// hits with the poisoned note. The second search gives the same note without reaching embed, so
// the count stays at one.
TEST(knowledge_embedding, AFailedHolderPoisonsTheModel) {
  TempDir t;
  ASSERT_TRUE(make_package(t / "rt", vector_rows()));
  make_model_folder(t / "rt" / "models" / "test-model");
  int calls = 0;
  auto kb = make_kb(t / "cache", {t / "rt"},
                    [&calls](knowledge::ModelFiles) -> Result<std::unique_ptr<knowledge::EmbeddingEngine>> {
                      auto e = std::make_unique<ThrowingEngine>();
                      e->calls = &calls;
                      return std::unique_ptr<knowledge::EmbeddingEngine>(std::move(e));
                    });
  for (int i = 0; i < 2; ++i) {
    auto r = knowledge_search(*kb, "pump", 5);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->method, "keyword");
    EXPECT_EQ(r->note, "embedding model lock poisoned");
  }
  EXPECT_EQ(calls, 1);
}

// ---- the real engine -------------------------------------------------------

fs::path bert_tiny() { return fixtures_dir() / "bert-tiny"; }

// Needs b to be at least as long as a, since a's length bounds the loop. A vector of zeros would
// divide zero by zero and give NaN, which fails every greater-than check.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float d = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    d += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return d / (std::sqrt(na) * std::sqrt(nb));
}

TEST(knowledge_onnx, RelatedSentencesScoreHigher) {
  auto engine = knowledge::load_embedding_model(bert_tiny(), "bert-tiny", {});
  ASSERT_TRUE(engine.ok()) << engine.error();
  // Text 1 is related to the query, text 2 is not, and text 3 repeats text 0. The repeat must
  // match exactly although it sits elsewhere in the batch, next to longer texts.
  auto v = (*engine)->embed({"query: pump inlet pressure", "passage: the pump inlet pressure curve",
                             "passage: mesh skewness and orthogonality", "query: pump inlet pressure"});
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->size(), 4u);
  ASSERT_EQ((*v)[0].size(), 64u);
  EXPECT_GT(cosine((*v)[0], (*v)[1]), cosine((*v)[0], (*v)[2]) + 0.2f);
  EXPECT_EQ((*v)[0], (*v)[3]);  // deterministic

  // A query of several thousand words: only the first 512 tokens are used.
  std::string huge;
  for (int i = 0; i < 5000; ++i) huge += "pressure ";
  // The two texts differ only after 5000 words, far past the token limit, so equal vectors show
  // that the tail was cut off.
  auto h = (*engine)->embed({huge, huge + "mesh mesh mesh"});
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ((*h)[0], (*h)[1]);
}

TEST(knowledge_onnx, HybridSearchEndToEnd) {
  TempDir t;
  json::Value rows = json::Value::array({row("Mesh skewness and orthogonality limits."),
                                         row("The pump inlet pressure must stay above the vapour pressure."),
                                         row("Residuals and monitor points show convergence.")});
  // The package tool gets the same model folder that later embeds the query, so passage and query
  // vectors are comparable.
  ASSERT_TRUE(make_package(t / "rt", rows, {"--model-dir", bert_tiny().string(), "--embedder", KFIX_EMBEDDER}));
  fs::create_directories(t / "rt" / "models");
  // The model must appear under the name test-model, where the search looks for it; otherwise the
  // result would be a keyword search with a note.
  fs::create_directory_symlink(bert_tiny(), t / "rt" / "models" / "test-model");
  auto kb = make_kb(t / "cache", {t / "rt"});
  auto r = knowledge_search(*kb, "vapour pressure at the pump inlet", 2);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->method, "hybrid");
  EXPECT_EQ(r->note, std::nullopt);
  ASSERT_EQ(r->hits.size(), 2u);
  EXPECT_EQ(r->hits[0].text, "The pump inlet pressure must stay above the vapour pressure.");
}

TEST(knowledge_onnx, BrokenModelsGiveTheLoadNote) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string inner;  // the engine's error, or a prefix of it
  };
  // An empty inner text checks only the wording around the engine's error, leaving the message for
  // a corrupt graph open. The other cases also fix how the inner message begins.
  const Case cases[] = {
      {"corrupt model", [](const fs::path& d) { write_file(d / "onnx" / "model.onnx", "not an onnx model"); }, ""},
      {"unsupported tokenizer family",
       [](const fs::path& d) {
         auto tj = json::parse_value(testing::read_file(d / "tokenizer.json"));
         (*tj)["model"]["type"] = "BPE";
         write_file(d / "tokenizer.json", json::dump(*tj));
       },
       "unsupported tokenizer model BPE"},
      {"unsupported normalizer",
       [](const fs::path& d) {
         auto tj = json::parse_value(testing::read_file(d / "tokenizer.json"));
         (*tj)["normalizer"] = {{"type", "Lowercase"}};
         write_file(d / "tokenizer.json", json::dump(*tj));
       },
       "unsupported tokenizer normalizer Lowercase"},
      {"config not JSON", [](const fs::path& d) { write_file(d / "config.json", "{"); },
       "config.json is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // Each case spoils its own copy, so the shared fixture stays intact. The copy is recursive
    // because the graph lies in the onnx subfolder.
    fs::copy(bert_tiny(), t / "m", fs::copy_options::recursive);
    c.spoil(t / "m");
    auto e = knowledge::load_embedding_model(t / "m", "m", {});
    ASSERT_FALSE(e.ok());
    // Start and end are checked separately, so further detail may follow the expected inner text
    // before the closing bracket.
    EXPECT_TRUE(starts_with(e.error(), "the embedding model could not be loaded (" + c.inner)) << e.error();
    EXPECT_TRUE(ends_with(e.error(), "); keyword search was used")) << e.error();
  }
}

}  // namespace
}  // namespace qd::ktest

namespace qd::ktest {
namespace {

// Concurrent first searches wait for one load of the package and the model.
TEST(knowledge_embedding, ConcurrentFirstSearchesShareOneLoad) {
  TempDir t;
  ASSERT_TRUE(make_package(t / "rt", vector_rows()));
  make_model_folder(t / "rt" / "models" / "test-model");
  auto engine = std::make_shared<ScriptedEngine::Shared>();
  engine->answers.push_back(Vectors{{1, 0, 0}});
  auto kb = make_kb(t / "cache", {t / "rt"}, scripted_factory(engine));
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and the vector never reallocates.
  std::vector<std::string> methods(8);
  for (size_t i = 0; i < methods.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while threads run. An
    // error text goes into the slot too, so a failed search shows up in the comparison below.
    threads.emplace_back([&, i] {
      auto r = knowledge_search(*kb, "pump", 5);
      methods[i] = r.ok() ? r->method : r.error();
    });
  }
  // Joining first makes the threads' writes visible and complete before the results and counters
  // are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(methods, std::vector<std::string>(8, "hybrid"));
  EXPECT_EQ(engine->created, 1);
  // Only the load is shared: each of the eight searches still embeds its own query.
  EXPECT_EQ(engine->texts.size(), 8u);
}

}  // namespace
}  // namespace qd::ktest
