// The query embedding model: loaded on first need from the model folder
// beside the package, kept for the life of the process, one query at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace qd::knowledge {

// A sentence-embedding engine: one vector per text, or an error message.
class EmbeddingEngine {
 public:
  virtual ~EmbeddingEngine() = default;
  virtual Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) = 0;
};

// The five files of a model folder, read whole.
struct ModelFiles {
  std::string tokenizer_json;
  std::string config_json;
  std::string special_tokens_map_json;
  std::string tokenizer_config_json;
  std::string model_onnx;
};

// Builds the engine from the model files (the ONNX Runtime engine by default;
// tests put a scripted one in its place).
using EngineFactory = std::function<Result<std::unique_ptr<EmbeddingEngine>>(ModelFiles files)>;
Result<std::unique_ptr<EmbeddingEngine>> create_onnx_engine(ModelFiles files);

// The model slot of a loaded package: Untried, Loaded (engine set) or
// Unavailable (note set), behind its own lock. `poisoned` is set when a
// holder failed abnormally; then nobody uses the model again.
struct ModelSlot {
  std::mutex mu;
  bool tried = false;
  bool poisoned = false;
  std::unique_ptr<EmbeddingEngine> engine;
  std::string unavailable_note;
  EngineFactory factory;  // empty: create_onnx_engine
};

std::string model_unavailable_note(std::string_view error);

// Loads the engine from `model_dir`, or gives the note of an unavailable model.
Result<std::unique_ptr<EmbeddingEngine>> load_embedding_model(const std::optional<std::filesystem::path>& model_dir,
                                                               std::string_view embedding_model,
                                                               const EngineFactory& factory);

// Embeds "query: " + the trimmed query: the vector, or the note that says why
// there is none.
struct QueryVector {
  std::optional<std::vector<float>> vector;
  std::string note;
};
QueryVector embed_query(ModelSlot& slot, const std::optional<std::filesystem::path>& model_dir,
                        std::string_view embedding_model, std::string_view query);

}  // namespace qd::knowledge
