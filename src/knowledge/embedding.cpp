/*
 * Loads the embedding model at most once per slot and turns a query into a vector, or into a note
 * saying why there is none. embed_query holds the slot's lock while it loads the engine through
 * load_embedding_model and while it embeds, so concurrent queries wait for one another. Both a
 * loaded engine and a failed load are remembered in the slot, and an exception shuts the slot for
 * good.
 */
#include "knowledge/embedding.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "knowledge/package.h"

namespace fs = std::filesystem;

namespace qd::knowledge {

namespace {

Result<std::string> read_model_file(const fs::path& dir, const char* name) {
  std::error_code ec;
  fs::path p = dir / name;
  // Gives a directory the system's own message for that case. A missing path is not a directory,
  // so it goes on to read_whole_file, whose error is returned.
  if (fs::is_directory(p, ec)) return err(std::strerror(EISDIR));
  return read_whole_file(p);
}

}  // namespace

std::string model_unavailable_note(std::string_view error) {
  return "the embedding model could not be loaded (" + std::string(error) + "); keyword search was used";
}

// Reads all the files before building the engine, and the first unreadable one ends the load with
// its name in the error. An empty `factory` selects create_onnx_engine.
Result<std::unique_ptr<EmbeddingEngine>> load_embedding_model(const std::optional<fs::path>& model_dir,
                                                               std::string_view embedding_model,
                                                               const EngineFactory& factory) {
  if (!model_dir) {
    return err("the " + std::string(embedding_model) + " embedding model is not installed; keyword search was used");
  }
  ModelFiles files;
  struct Wanted {
    const char* name;
    std::string* into;
  };
  const Wanted wanted[] = {
      {"tokenizer.json", &files.tokenizer_json},
      {"config.json", &files.config_json},
      {"special_tokens_map.json", &files.special_tokens_map_json},
      {"tokenizer_config.json", &files.tokenizer_config_json},
      {"onnx/model.onnx", &files.model_onnx},
  };
  for (const Wanted& w : wanted) {
    auto bytes = read_model_file(*model_dir, w.name);
    if (!bytes.ok()) return err("cannot read " + std::string(w.name) + ": " + bytes.error());
    *w.into = std::move(bytes).value();
  }
  // `files` is moved to avoid copying the model bytes, so it must not be used after this line.
  auto engine = factory ? factory(std::move(files)) : create_onnx_engine(std::move(files));
  if (!engine.ok()) return err(model_unavailable_note(engine.error()));
  return std::move(engine).value();
}

QueryVector embed_query(ModelSlot& slot, const std::optional<fs::path>& model_dir, std::string_view embedding_model,
                        std::string_view query) {
  std::lock_guard<std::mutex> lock(slot.mu);
  if (slot.poisoned) return {std::nullopt, "embedding model lock poisoned"};
  try {
    // `tried` is set before loading, so a failed load is not repeated: later queries get the
    // stored note. The folder and model name therefore matter only on the first attempt.
    if (!slot.tried) {
      slot.tried = true;
      auto engine = load_embedding_model(model_dir, embedding_model, slot.factory);
      if (engine.ok()) {
        slot.engine = std::move(engine).value();
      } else {
        slot.unavailable_note = std::move(engine).error();
      }
    }
    if (!slot.engine) return {std::nullopt, slot.unavailable_note};
    // The prefix goes on after trimming, so "  mesh size " is embedded as "query: mesh size".
    auto vectors = slot.engine->embed({"query: " + trim_unicode_copy(query)});
    if (!vectors.ok()) return {std::nullopt, "query embedding failed: " + vectors.error()};
    // Protects the front() call below.
    if (vectors->empty()) return {std::nullopt, "the embedding model returned no vector"};
    return {std::move(vectors->front()), ""};
  } catch (...) {
    // A holder that failed half-way may have left the engine in any state.
    slot.poisoned = true;
    return {std::nullopt, "embedding model lock poisoned"};
  }
}

}  // namespace qd::knowledge
