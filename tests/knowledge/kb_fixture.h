// Helpers of the knowledge tests: packages built with tools/make_kb.py, a
// knowledge base pointed at chosen runtime folders, and a scripted engine.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "knowledge/embedding.h"
#include "knowledge/knowledge.h"
#include "knowledge/state.h"

namespace qd::ktest {

namespace fs = std::filesystem;

fs::path fixtures_dir();

// One chunk row for make_kb.py (--rows).
json::Value row(std::string text, std::string document_name = "Doc", json::Value chapter = nullptr,
                json::Value section = nullptr, std::string source = "docs/doc.md");

// Builds runtime_dir/QUORIN.qkb from `rows` with make_kb.py and extra
// arguments; fails the test (and returns false) when the tool fails.
bool make_package(const fs::path& runtime_dir, const json::Value& rows, std::vector<std::string> extra = {},
                  const std::string& dimension = "3");

// A knowledge base whose runtime folders are `dirs`.
std::unique_ptr<KnowledgeBase> make_kb(const fs::path& cache_dir, std::vector<fs::path> dirs,
                                       knowledge::EngineFactory factory = {});

// An engine that answers from a script: each call takes the next answer
// (the last one repeats); records the texts it was given.
struct ScriptedEngine : knowledge::EmbeddingEngine {
  struct Shared {
    std::deque<Result<std::vector<std::vector<float>>>> answers;
    std::vector<std::string> texts;
    int created = 0;
  };
  std::shared_ptr<Shared> shared;
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override;
};
knowledge::EngineFactory scripted_factory(std::shared_ptr<ScriptedEngine::Shared> shared);

// Creates a model folder with the five files (contents unimportant).
void make_model_folder(const fs::path& dir);

}  // namespace qd::ktest
