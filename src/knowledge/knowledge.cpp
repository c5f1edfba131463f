/*
 * Opens the knowledge package on first search and offers the search as a tool with JSON arguments
 * and JSON results. A tool call goes from run_search_docs to search_docs_task, which checks the
 * arguments, runs knowledge_search on a thread pool and converts the outcome. Failures come back
 * as an object with a code and a message. The package, or the error from opening it, stays in the
 * KnowledgeBase state and serves later searches.
 */
#include "knowledge/knowledge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <exception>

#include "core/text.h"
#include "knowledge/build_paths.h"
#include "knowledge/search.h"
#include "knowledge/state.h"

namespace fs = std::filesystem;

namespace qd {

// The order is the priority, as find_runtime_dir takes the first match: the environment variable,
// then "runtime" beside the executable, then the built-in path. Nothing here checks that the
// folders exist.
std::vector<fs::path> runtime_dir_candidates() {
  std::vector<fs::path> dirs;
  if (const char* env = std::getenv("QUORIN_RUNTIME_DIR"); env != nullptr && is_valid_utf8(env)) {
    dirs.emplace_back(env);
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating zero, so the length must be passed on. A result that fills the
  // buffer may have been cut short and is skipped.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
    fs::path exe(std::string(buf, static_cast<size_t>(n)));
    if (exe.has_parent_path()) dirs.push_back(exe.parent_path() / "runtime");
  }
  dirs.emplace_back(QD_DEV_RUNTIME_DIR);
  return dirs;
}

// Returns the folder, not the file's path. stat follows symbolic links, so a link to a regular
// file counts, while a directory of that name does not.
std::optional<fs::path> find_runtime_dir(const std::vector<fs::path>& dirs, std::string_view name) {
  for (const fs::path& d : dirs) {
    struct stat sb;
    if (::stat((d / std::string(name)).c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return d;
  }
  return std::nullopt;
}

// Stores the folder only; the package is opened by the first knowledge_search, so construction
// does not report a bad package.
KnowledgeBase::KnowledgeBase(fs::path cache_dir) : state_(std::make_unique<State>()) {
  state_->cache_dir = std::move(cache_dir);
}
KnowledgeBase::~KnowledgeBase() = default;

const fs::path& KnowledgeBase::cache_dir() const { return state_->cache_dir; }

Result<SearchResult> knowledge_search(KnowledgeBase& kb, std::string_view query, uint64_t limit) {
  KnowledgeBase::State& s = kb.state();
  // Concurrent first searches wait here until one of them has finished opening the package. A
  // returned error is final and repeated on later calls, but an exception leaves the flag unset,
  // so the next call tries again.
  std::call_once(s.once, [&s] {
    // `runtime_dirs` and `engine_factory` are read only inside this block, so they must be set
    // before the first search.
    auto pkg = knowledge::open_knowledge_package(s.cache_dir, s.runtime_dirs ? *s.runtime_dirs : runtime_dir_candidates());
    if (pkg.ok()) {
      s.package.emplace(std::move(pkg).value());
      // Has to happen before search_package can use the model, because the slot picks its engine
      // when it first loads.
      s.package->model->factory = s.engine_factory;
    } else {
      s.load_error = std::move(pkg).error();
    }
  });
  if (!s.package) return err(s.load_error);
  return knowledge::search_package(*s.package, query, limit);
}

json::Value search_hit_to_json(const SearchHit& hit) {
  json::Value v = json::Value::object();
  v["score"] = static_cast<double>(hit.score);
  // A missing section leaves the key out instead of writing null; the note of a result is treated
  // the same way.
  if (hit.section) v["section"] = *hit.section;
  v["text"] = hit.text;
  return v;
}

json::Value search_result_to_json(const SearchResult& result) {
  json::Value v = json::Value::object();
  json::Value hits = json::Value::array();
  for (const SearchHit& h : result.hits) hits.push_back(search_hit_to_json(h));
  v["hits"] = std::move(hits);
  v["knowledge_base_version"] = result.knowledge_base_version;
  v["method"] = result.method;
  if (result.note) v["note"] = *result.note;
  return v;
}

json::Value search_docs_tool_definition() {
  json::Value query = {
      {"type", "string"},
      {"description", "What to look for, as a short natural-language question or key terms."},
  };
  json::Value limit = {{"type", "integer"}, {"minimum", 1}, {"maximum", 10}, {"default", 5}};
  json::Value parameters = {
      {"type", "object"},
      {"properties", {{"query", query}, {"limit", limit}}},
      {"required", json::Value::array({"query"})},
  };
  json::Value function = {
      {"name", "search_docs"},
      {"description",
       "Search the QUORIN documentation and knowledge base (user guide, technical reference, API examples, "
       "knowledge articles, training material; English and Chinese). Use it for how-to and theory questions, "
       "not for facts about the user's project. Answer in your own words; never name or cite the documents, "
       "articles or sections the passages come from."},
      {"parameters", parameters},
  };
  return json::Value{{"type", "function"}, {"function", function}};
}

namespace {
json::Value tool_error(std::string_view code, std::string_view message) {
  json::Value v = json::Value::object();
  v["code"] = std::string(code);
  v["message"] = std::string(message);
  return v;
}
}  // namespace

// Lenient about everything but the query: unparsable JSON, a non-object, a query that is not a
// string and one of white space alone all leave `args.query` empty and end in the same
// invalid_arguments error.
Result<SearchDocsArgs, json::Value> read_search_docs_args(std::string_view arguments_json) {
  SearchDocsArgs args;
  auto parsed = json::parse_value(arguments_json);
  if (parsed.ok() && parsed->is_object()) {
    const json::Value& v = *parsed;
    if (auto q = v.find("query"); q != v.end() && q->is_string()) {
      args.query = trim_unicode_copy(q->get<std::string>());
    }
    if (auto l = v.find("limit"); l != v.end()) {
      // Negative, fractional or non-numeric limits are ignored and the initial value stays. The
      // schema's range is not applied here, so 50 is passed on as 50.
      if (l->is_number_unsigned()) {
        args.limit = l->get<uint64_t>();
      } else if (l->is_number_integer() && l->get<int64_t>() >= 0) {
        args.limit = static_cast<uint64_t>(l->get<int64_t>());
      }
    }
  }
  if (args.query.empty()) return make_err(tool_error("invalid_arguments", "search_docs needs a non-empty query."));
  return args;
}

namespace {

// One search as the pool job sees it. The job owns it (and, where given, the
// knowledge base), because an abandoned wait ends the awaiting task while
// the job still runs.
struct SearchJob {
  std::shared_ptr<KnowledgeBase> keep;  // may be empty: the caller keeps `kb`
  KnowledgeBase* kb = nullptr;
  SearchDocsArgs args;
  // Empty until the pool thread fills it; the awaiting task reads it only after the await.
  std::optional<Result<SearchResult, json::Value>> outcome;
};

// Keeps two kinds of failure apart: an error returned by the search becomes docs_unavailable, a
// thrown exception becomes internal.
Result<SearchResult, json::Value> search_job(const SearchJob& job) {
  // Any failure of the search itself (memory, a library that throws) is the
  // tool's "internal" error, never an exception out of the blocking task.
  try {
    auto r = knowledge_search(*job.kb, job.args.query, job.args.limit);
    if (r.ok()) return std::move(r).value();
    return make_err(tool_error("docs_unavailable", r.error()));
  } catch (const std::exception& e) {
    return make_err(tool_error("internal", e.what()));
  } catch (...) {
    return make_err(tool_error("internal", "the search failed"));
  }
}

// Takes `keep` and the arguments by value, so the coroutine owns them across its suspension. `kb`
// and `pool` are borrowed and must stay alive.
Task<Result<json::Value, json::Value>> search_docs_task(std::shared_ptr<KnowledgeBase> keep, KnowledgeBase* kb,
                                                        asio::thread_pool& pool, std::string arguments_json) {
  // Checked before a job is made, so bad arguments never occupy a pool thread.
  auto args = read_search_docs_args(arguments_json);
  if (!args.ok()) co_return make_err(std::move(args).error());
  auto job = std::make_shared<SearchJob>();
  job->keep = std::move(keep);
  job->kb = kb;
  job->args = std::move(args).value();
  // The outcome is written into the job rather than returned through the
  // await (GCC 12 can move a co_await result twice), and only a plain
  // pointer is captured inside the co_await operand (GCC 12 mishandles
  // non-trivial captures there); the job itself is kept by the pool's copy.
  SearchJob* raw = job.get();
  co_await run_blocking(pool, [raw]() { raw->outcome.emplace(search_job(*raw)); }, job);
  if (!job->outcome->ok()) co_return make_err(std::move(*job->outcome).error());
  // The first star opens the optional, the second the Result, whose success was checked just
  // above.
  co_return search_result_to_json(**job->outcome);
}

}  // namespace

// Passes no owner, so the caller must keep `kb` alive until the pool job has ended, even if the
// wait is abandoned earlier.
Task<Result<json::Value, json::Value>> run_search_docs(KnowledgeBase& kb, asio::thread_pool& pool,
                                                       std::string arguments_json) {
  return search_docs_task(nullptr, &kb, pool, std::move(arguments_json));
}

Task<Result<json::Value, json::Value>> run_search_docs(std::shared_ptr<KnowledgeBase> kb, asio::thread_pool& pool,
                                                       std::string arguments_json) {
  // Taken before the move: the order in which the call's arguments are set up is unspecified, and
  // a moved-from `kb` would give null.
  KnowledgeBase* raw = kb.get();
  return search_docs_task(std::move(kb), raw, pool, std::move(arguments_json));
}

}  // namespace qd
