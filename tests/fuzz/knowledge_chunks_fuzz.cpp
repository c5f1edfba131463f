// Feeds arbitrary bytes to the chunk reader as chunks.db (through the same
// temporary copy as a package load), then ranks what it read: the indexed
// ranking must equal the plain scan of every chunk, entry for entry and bit
// for bit, for keyword and hybrid queries, including queries made of the
// chunks' own words.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "fuzz_cache_dir.h"
#include "knowledge/package.h"
#include "knowledge/search.h"
#include "knowledge/search_index.h"

namespace fs = std::filesystem;
using namespace qd::knowledge;

namespace {

const fs::path& cache_dir() { return qd::fuzz::cache_dir("qd-fuzz-kb-chunks-"); }

void check_same_ranking(const SearchIndex& index, const std::vector<KnowledgeChunk>& chunks,
                        const std::string& query, const std::vector<float>* q) {
  auto plain = score_chunks(chunks, query, q);
  sort_entries(plain);
  const size_t k = 7;
  std::vector<ScoredEntry> want;
  for (const ScoredEntry& e : plain) {
    if (want.size() >= k) break;
    if (e.score > 0.0f) want.push_back(e);
  }
  const std::vector<ScoredEntry> got = rank_chunks(index, chunks, query, q, k);
  if (got.size() != want.size()) std::abort();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].chunk != want[i].chunk || std::memcmp(&got[i].score, &want[i].score, sizeof(float)) != 0) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path copy = cache_dir() / temp_chunks_name(::getpid(), size);
  {
    FILE* f = std::fopen(copy.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  auto chunks = read_chunks_copy(copy, 3);
  if (!fs::is_empty(cache_dir())) std::abort();
  if (!chunks.ok()) {
    if (!qd::starts_with(chunks.error(), "Cannot open chunks.db: ") &&
        !qd::starts_with(chunks.error(), "Unexpected chunks.db layout: ") &&
        !qd::starts_with(chunks.error(), "Cannot read chunks: ")) {
      std::abort();
    }
    return 0;
  }
  const SearchIndex index(*chunks);
  std::vector<std::string> queries = {"pump", "\"inlet pressure\" pump", "\xE6\xB0\xB4\xE6\xB3\xB5\xE6\xB5\x81", "x y",
                                      "k-epsilon"};
  for (size_t i = 0; i < chunks->size() && i < 3; ++i) {
    const std::string& t = (*chunks)[i].text;
    queries.push_back(std::string(qd::cut_at_utf8_boundary(t, 24)));
    queries.push_back("\"" + std::string(qd::cut_at_utf8_boundary((*chunks)[i].document_name, 12)) + "\" " +
                      std::string(qd::cut_at_utf8_boundary(t.substr(t.size() / 2), 12)));
  }
  const std::vector<float> q = {1.0f, 0.5f, -1.0f};
  for (const std::string& query : queries) {
    if (qd::trim_unicode(query).empty()) continue;
    check_same_ranking(index, *chunks, query, nullptr);
    check_same_ranking(index, *chunks, query, &q);
  }
  return 0;
}
