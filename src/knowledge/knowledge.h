// The knowledge base: the installed documentation package (QUORIN.qkb), its
// hybrid keyword and embedding search, and the search_docs tool that the AI
// model calls to read it.
//
// The app's setup creates one KnowledgeBase with its cache folder; nothing is
// read until the first search. Searches are blocking work (the first one
// loads the package, the first that needs it loads the embedding model), so
// the agent turn runs them on the runtime's blocking pool through
// run_search_docs().
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace qd {

// The folders in which installed content (the knowledge base, the manuals)
// is looked for, best first: $QUORIN_RUNTIME_DIR (when set and valid UTF-8,
// used as is, even empty), runtime/ beside the executable, and the
// development runtime folder fixed at build time. Nothing is checked on disk.
std::vector<std::filesystem::path> runtime_dir_candidates();

// The first of `dirs` in which dir/name is a regular file (symbolic links
// followed), or nullopt.
std::optional<std::filesystem::path> find_runtime_dir(const std::vector<std::filesystem::path>& dirs,
                                                      std::string_view name);

struct SearchHit {
  std::string text;
  std::optional<std::string> section;
  float score = 0;  // rounded to 3 decimals
};

struct SearchResult {
  std::string method;  // "hybrid" or "keyword"
  std::string knowledge_base_version;
  std::vector<SearchHit> hits;  // best first
  std::optional<std::string> note;
};

// The process-wide handle. Creating it touches nothing on disk; the package
// is loaded once by the first search, and a load error is kept (and returned
// by every search) until the process ends.
class KnowledgeBase {
 public:
  // `cache_dir` is <app data>/knowledge, the only folder this module writes.
  explicit KnowledgeBase(std::filesystem::path cache_dir);
  ~KnowledgeBase();
  KnowledgeBase(const KnowledgeBase&) = delete;
  KnowledgeBase& operator=(const KnowledgeBase&) = delete;

  const std::filesystem::path& cache_dir() const;

  struct State;  // private to the module
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Ranks the package's chunks against `query` (trimmed, non-empty) and returns
// up to `limit` hits (0 counts as 1, more than 20 as 20). The only error is
// the package's load error text. Blocking.
Result<SearchResult> knowledge_search(KnowledgeBase& kb, std::string_view query, uint64_t limit);

// JSON forms sent to the model: {"hits", "knowledge_base_version", "method",
// "note"?} and {"score", "section"?, "text"}, keys in ascending order.
json::Value search_result_to_json(const SearchResult& result);
json::Value search_hit_to_json(const SearchHit& hit);

// The function-tool definition of search_docs, offered on every request.
json::Value search_docs_tool_definition();

// The arguments of one search_docs call: the trimmed query and the limit (5
// unless a non-negative integer was given).
struct SearchDocsArgs {
  std::string query;
  uint64_t limit = 5;
};
// Reads the call's arguments (JSON text). An empty query gives the tool error
// {"code": "invalid_arguments", "message": ...}.
Result<SearchDocsArgs, json::Value> read_search_docs_args(std::string_view arguments_json);

// Runs one search_docs call on the blocking pool: the tool result JSON, or a
// tool error object {"code", "message"} ("invalid_arguments",
// "docs_unavailable" or "internal"). The wait may be abandoned; the search
// then finishes on the pool and its result is dropped. `kb` must outlive the
// search; the shared form keeps it alive itself.
Task<Result<json::Value, json::Value>> run_search_docs(KnowledgeBase& kb, asio::thread_pool& pool,
                                                       std::string arguments_json);
Task<Result<json::Value, json::Value>> run_search_docs(std::shared_ptr<KnowledgeBase> kb, asio::thread_pool& pool,
                                                       std::string arguments_json);

}  // namespace qd
