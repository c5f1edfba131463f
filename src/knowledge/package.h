// The knowledge-base package: a zip archive (or the same archive sealed in
// the blob format) holding manifest.json and chunks.db, loaded once into
// memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "knowledge/embedding.h"

namespace qd::knowledge {

inline constexpr std::string_view kPackageName = "QUORIN.qkb";
inline constexpr std::string_view kPackageFormat = "brantle-qkb";

struct Manifest {
  std::string format;
  std::string version;
  std::string embedding_model;
  uint64_t embedding_dimension = 0;
};

// The manifest's JSON; the error is the reader's text.
Result<Manifest> manifest_from_json(std::string_view bytes);

// The whole file; the error is the system's text (as strerror gives it).
Result<std::string> read_whole_file(const std::filesystem::path& p);

struct KnowledgeChunk {
  std::string text;
  std::string text_lower;
  std::string document_name;
  std::vector<float> embedding;  // empty when absent or of the wrong length
  std::optional<std::string> chapter;
  std::optional<std::string> section;
};

class SearchIndex;

struct KnowledgePackage {
  std::string version;
  std::string embedding_model;
  uint64_t embedding_dimension = 0;  // kept to check the query vector against
  std::vector<KnowledgeChunk> chunks;  // in the order the rows were read
  std::optional<std::filesystem::path> model_dir;
  std::unique_ptr<ModelSlot> model = std::make_unique<ModelSlot>();
  // What the ranking needs that no query changes, made once with the chunks.
  std::shared_ptr<const SearchIndex> index;
};

// True when the first character after leading white space is "$".
bool begins_with_dollar(std::string_view s);
// One float per whole group of 4 bytes, little-endian.
std::vector<float> embedding_from_blob(std::string_view bytes);
// The name shown for a document whose stored name is a placeholder: the
// source's file name without its extension, "-" and "_" read as spaces.
std::string document_name_from_source(std::string_view source);
// Chapter and section values that mean "none": NULL, blank, "None" or a
// "$" placeholder.
std::optional<std::string> present_heading(std::optional<std::string> value);
// True for a plain relative folder name: no empty, "." or ".." part, no
// backslash, no NUL.
bool is_plain_relative_name(std::string_view name);

// Loads the package from the first of `runtime_dirs` that holds it, using
// `cache_dir` for the temporary copy of chunks.db. The error is the text
// every later search returns.
Result<KnowledgePackage> open_knowledge_package(const std::filesystem::path& cache_dir,
                                                const std::vector<std::filesystem::path>& runtime_dirs);

// The load after the package file is read: `content` as read from
// runtime_dir/QUORIN.qkb (sealed or not), unpacked, its chunks read through a
// temporary copy in `cache_dir`.
Result<KnowledgePackage> knowledge_package_from_bytes(std::string content, const std::filesystem::path& cache_dir,
                                                      const std::filesystem::path& runtime_dir);

// Reads every chunk row of the chunks.db copy at `copy`, then deletes the
// copy (and whatever SQLite put beside it), whatever happened.
Result<std::vector<KnowledgeChunk>> read_chunks_copy(const std::filesystem::path& copy, uint64_t embedding_dimension);

// Name of the temporary copy of chunks.db for this process.
std::string temp_chunks_name(int64_t pid, uint64_t length);

}  // namespace qd::knowledge
