#include "kb_fixture.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qd::ktest {

fs::path fixtures_dir() { return KFIX_DIR; }

json::Value row(std::string text, std::string document_name, json::Value chapter, json::Value section,
                std::string source) {
  return json::Value{{"text", text}, {"document_name", document_name}, {"chapter", chapter},
                     {"section", section}, {"source", source}};
}

bool make_package(const fs::path& runtime_dir, const json::Value& rows, std::vector<std::string> extra,
                  const std::string& dimension) {
  fs::create_directories(runtime_dir);
  fs::path rows_file = runtime_dir / "rows.json.in";
  testing::write_file(rows_file, json::dump(rows));
  std::vector<std::string> argv = {KFIX_PYTHON, KFIX_MAKE_KB, "--rows", rows_file.string(),
                                   "--out", (runtime_dir / "QUORIN.qkb").string(), "--version", "v-test",
                                   "--model", "test-model", "--dimension", dimension};
  // Extra arguments come after the fixed ones; tests use them for flags such as --omit and
  // --manifest-raw.
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = testing::run_child(argv);
  // Removed before the exit code is looked at, so a failed build leaves no rows file behind
  // either.
  fs::remove(rows_file);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0;
}

std::unique_ptr<KnowledgeBase> make_kb(const fs::path& cache_dir, std::vector<fs::path> dirs,
                                       knowledge::EngineFactory factory) {
  auto kb = std::make_unique<KnowledgeBase>(cache_dir);
  kb->state().runtime_dirs = std::move(dirs);
  kb->state().engine_factory = std::move(factory);
  return kb;
}

Result<std::vector<std::vector<float>>> ScriptedEngine::embed(const std::vector<std::string>& texts) {
  shared->texts.insert(shared->texts.end(), texts.begin(), texts.end());
  if (shared->answers.empty()) return err("no scripted answer");
  auto a = shared->answers.front();
  // The last answer stays queued: with answers A and B, successive calls return A, B, B.
  if (shared->answers.size() > 1) shared->answers.pop_front();
  return a;
}

knowledge::EngineFactory scripted_factory(std::shared_ptr<ScriptedEngine::Shared> shared) {
  return [shared](knowledge::ModelFiles) -> Result<std::unique_ptr<knowledge::EmbeddingEngine>> {
    shared->created++;
    auto e = std::make_unique<ScriptedEngine>();
    e->shared = shared;
    return std::unique_ptr<knowledge::EmbeddingEngine>(std::move(e));
  };
}

void make_model_folder(const fs::path& dir) {
  fs::create_directories(dir / "onnx");
  for (const char* f : {"tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"}) {
    testing::write_file(dir / f, "{}");
  }
  testing::write_file(dir / "onnx" / "model.onnx", "onnx");
}

}  // namespace qd::ktest
