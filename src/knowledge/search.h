// The ranking rules of the knowledge search: phrases and tokens of a query,
// keyword scores, the phrase bonus, the hybrid score and the hits. All score
// arithmetic is single precision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/knowledge.h"
#include "knowledge/package.h"

namespace qd::knowledge {

std::string normalize_phrase(std::string_view text);
// Quoted parts first, then the whole query; each normalised, 2+ characters.
std::vector<std::string> query_phrases(std::string_view query);
// Words and CJK pairs of the lowercased query, sorted, distinct.
std::vector<std::string> query_tokens(std::string_view query);

struct ScoredEntry {
  float score = 0;
  size_t chunk = 0;
};

std::vector<float> token_idf(const std::vector<std::string>& tokens, const std::vector<KnowledgeChunk>& chunks);
std::vector<ScoredEntry> keyword_scores(const std::vector<std::string>& tokens, const std::vector<float>& idf,
                                        const std::vector<KnowledgeChunk>& chunks);
float phrase_bonus(const KnowledgeChunk& chunk, const std::vector<std::string>& phrases);
// The chunk's document, chapter and section names, lowercased, joined by
// spaces: where a phrase in a heading is looked for.
std::string heading_line(const KnowledgeChunk& c);

// Scores every chunk: hybrid with a query vector, keyword without one.
std::vector<ScoredEntry> score_chunks(const std::vector<KnowledgeChunk>& chunks, std::string_view query,
                                      const std::vector<float>* query_vector);
// Stable sort, highest first, in the total order of floats.
void sort_entries(std::vector<ScoredEntry>& entries);
std::vector<SearchHit> make_search_hits(const std::vector<ScoredEntry>& sorted, size_t k,
                                        const std::vector<KnowledgeChunk>& chunks);
float round_score(float score);
size_t hits_wanted(uint64_t limit);

std::string dimension_mismatch_note(size_t got, uint64_t want);

// The search over a loaded package (the part after loading).
SearchResult search_package(KnowledgePackage& package, std::string_view query, uint64_t limit);

}  // namespace qd::knowledge
