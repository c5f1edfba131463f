// What the ranking needs of a loaded package that does not depend on the
// query, computed once when the package is loaded: the distinct words of the
// lowercased chunk texts with, for each, the chunks that hold it and how
// often; every chunk's lowercased heading line; every chunk vector's length.
//
// The ranking matches tokens as substrings, not as words. That still fits a
// word index: a token is made only of word characters (letters, digits, CJK
// ideographs), so each of its occurrences in a text lies inside one maximal
// run of word characters, and the non-overlapping count over the whole text
// is the sum of the counts over those runs. The ranked result is therefore
// exactly that of the plain scan in search.h, score for score.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/package.h"
#include "knowledge/search.h"

namespace qd::knowledge {

// True for the characters tokens are made of.
bool is_word_char(char32_t cp);

class SearchIndex {
 public:
  explicit SearchIndex(const std::vector<KnowledgeChunk>& chunks);

  size_t chunk_count() const { return vector_length_.size(); }

  // The chunks whose lowercased text contains `needle` (non-empty, word
  // characters only), in chunk order, with the number of non-overlapping
  // occurrences in each.
  struct Matches {
    std::vector<uint32_t> chunks;
    std::vector<uint32_t> counts;
  };
  // The distinct words that contain `needle`, each with the occurrences of
  // the needle in it; `postings` is the sum of their posting lengths.
  struct WordHits {
    std::vector<std::pair<uint32_t, uint32_t>> words;  // word, occurrences
    size_t postings = 0;
  };
  WordHits words_containing(std::string_view needle) const;
  Matches matches(const WordHits& hits, std::vector<uint32_t>& scratch) const;

  // The chunks whose heading line contains `phrase`, in chunk order.
  std::vector<uint32_t> headings_containing(std::string_view phrase) const;

  // The Euclidean length of a chunk's vector (its sum of squares taken in
  // index order), as the cosine uses it.
  float vector_length(size_t chunk) const { return vector_length_[chunk]; }

 private:
  // Each list below has one more offset than it has items, so that item i
  // spans [start[i], start[i + 1]).
  std::string vocabulary_;              // the words, each followed by '\n'
  std::vector<size_t> word_start_;
  std::vector<size_t> posting_start_;   // per word, into the two below
  std::vector<uint32_t> posting_chunk_;
  std::vector<uint32_t> posting_count_;
  std::string headings_;                // the heading lines, each followed by '\n'
  std::vector<size_t> heading_start_;
  std::vector<float> vector_length_;
};

// The entries that become hits: score_chunks, sort_entries and the cut of
// make_search_hits (the first k entries scoring above 0), computed with the
// index. Same scores, same order.
std::vector<ScoredEntry> rank_chunks(const SearchIndex& index, const std::vector<KnowledgeChunk>& chunks,
                                     std::string_view query, const std::vector<float>* query_vector, size_t k);

}  // namespace qd::knowledge
