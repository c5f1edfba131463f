// What a KnowledgeBase holds: its cache folder and the one-time cell of the
// package (or its load error).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/knowledge.h"
#include "knowledge/package.h"

namespace qd {

struct KnowledgeBase::State {
  std::filesystem::path cache_dir;
  // Tests point the search at their own folders and engines; empty means the
  // usual runtime folders and the ONNX Runtime engine.
  std::optional<std::vector<std::filesystem::path>> runtime_dirs;
  knowledge::EngineFactory engine_factory;

  std::once_flag once;
  std::optional<knowledge::KnowledgePackage> package;
  std::string load_error;
};

}  // namespace qd
