/*
 * Turns a query and a loaded package into ranked hits. search_package drives a search: it embeds
 * the query, falls back to keywords when no usable vector comes back, has rank_chunks score
 * through the index, and shapes the result with make_search_hits. token_idf, keyword_scores,
 * phrase_bonus, score_chunks and sort_entries form the plain scan, which reads the chunk texts
 * directly. The index code takes query_phrases, query_tokens and heading_line from here and
 * repeats the scan's arithmetic, so a weight or formula has to change in both places or the two
 * rankings drift apart.
 */
#include "knowledge/search.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/text.h"
#include "knowledge/search_index.h"
#include "knowledge/unicode.h"

namespace qd::knowledge {

namespace {

bool is_quote(char32_t cp) { return cp == U'"' || cp == 0x201C || cp == 0x201D; }

// Turns the buffers into tokens and empties them. A word of one character is dropped, a lone CJK
// character is kept, and a longer CJK run gives overlapping pairs: four characters ABCD give AB,
// BC and CD.
void flush_token_buffers(std::u32string& word, std::u32string& cjk, std::vector<std::string>& tokens) {
  if (word.size() >= 2) tokens.push_back(to_utf8(word));
  if (cjk.size() == 1) {
    tokens.push_back(to_utf8(cjk));
  } else {
    for (size_t i = 0; i + 1 < cjk.size(); ++i) tokens.push_back(to_utf8(cjk.substr(i, 2)));
  }
  word.clear();
  cjk.clear();
}

size_t count_occurrences(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  size_t pos = 0;
  // Resuming behind the match keeps occurrences from overlapping: "aa" is found once in "aaa". The
  // needle must not be empty, since the position would then never advance.
  while ((pos = hay.find(needle, pos)) != std::string_view::npos) {
    ++n;
    pos += needle.size();
  }
  return n;
}

// Maps a float to an integer that orders like IEEE 754 totalOrder.
int32_t total_order_key(float f) {
  int32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  // For a negative float the mask is 0x7FFFFFFF, which flips the magnitude bits so that larger
  // magnitudes order lower: -1 becomes 0xC07FFFFF and -2 becomes 0xBFFFFFFF, the smaller integer.
  // For other floats the mask is 0.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

// Lowercases letters, digits and CJK and turns each run of anything else into one space, so
// "Foo--Bar!" becomes "foo bar". A run at the start adds nothing; the space left by one at the end
// is trimmed.
std::string normalize_phrase(std::string_view text) {
  std::string out;
  bool in_other_run = false;
  for (char32_t cp : to_u32(text)) {
    if (is_letter_or_digit(cp) || is_search_cjk(cp)) {
      append_lower_char(out, cp);
      in_other_run = false;
    } else if (!in_other_run && !out.empty()) {
      out += ' ';
      in_other_run = true;
    }
  }
  return trim_unicode_copy(out);
}

std::vector<std::string> query_phrases(std::string_view query) {
  std::vector<std::string> phrases;
  std::u32string q = to_u32(query);
  std::u32string piece;
  size_t index = 0;
  auto end_piece = [&] {
    // Quotes split the query into pieces counted from 0, so the odd ones stand inside quotes. An
    // opening quote without a partner makes the rest of the query a phrase.
    if (index % 2 == 1) {
      std::string p = normalize_phrase(to_utf8(piece));
      if (count_scalars(p) >= 2) phrases.push_back(std::move(p));
    }
    piece.clear();
    ++index;
  };
  for (char32_t cp : q) {
    if (is_quote(cp)) {
      end_piece();
    } else {
      piece.push_back(cp);
    }
  }
  end_piece();
  std::string whole = normalize_phrase(query);
  // A query that is one quoted phrase normalises to that same phrase and would otherwise earn its
  // bonus twice.
  if (count_scalars(whole) >= 2 && std::find(phrases.begin(), phrases.end(), whole) == phrases.end()) {
    phrases.push_back(std::move(whole));
  }
  return phrases;
}

std::vector<std::string> query_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  std::u32string word;
  std::u32string cjk;
  for (char32_t cp : to_u32(lower_text(query))) {
    if (is_search_cjk(cp)) {
      if (!word.empty()) flush_token_buffers(word, cjk, tokens);
      cjk.push_back(cp);
    } else if (is_letter_or_digit(cp)) {
      if (!cjk.empty()) flush_token_buffers(word, cjk, tokens);
      word.push_back(cp);
    } else {
      flush_token_buffers(word, cjk, tokens);
    }
  }
  flush_token_buffers(word, cjk, tokens);
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

std::vector<float> token_idf(const std::vector<std::string>& tokens, const std::vector<KnowledgeChunk>& chunks) {
  const float n = static_cast<float>(chunks.size());
  std::vector<float> idf;
  idf.reserve(tokens.size());
  for (const std::string& t : tokens) {
    size_t df = 0;
    for (const KnowledgeChunk& c : chunks) {
      if (c.text_lower.find(t) != std::string::npos) ++df;
    }
    // Rare tokens weigh more: with 9 chunks, a token in none of them gets log(10 / 0.5), about
    // 3.0, and one in all 9 gets log(10 / 9.5), about 0.05.
    float v = std::log((n + 1.0f) / (static_cast<float>(df) + 0.5f));
    idf.push_back(std::max(0.0f, v));
  }
  return idf;
}

std::vector<ScoredEntry> keyword_scores(const std::vector<std::string>& tokens, const std::vector<float>& idf,
                                        const std::vector<KnowledgeChunk>& chunks) {
  std::vector<ScoredEntry> out;
  out.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    float kw = 0.0f;
    for (size_t t = 0; t < tokens.size(); ++t) {
      size_t tf = count_occurrences(chunks[i].text_lower, tokens[t]);
      // One occurrence counts as the plain idf, three as about 2.1 times it, so repetition helps
      // less and less.
      if (tf >= 1) kw += idf[t] * (1.0f + std::log(static_cast<float>(tf)));
    }
    // An entry is kept even at score 0: score_chunks reads entry i as chunk i.
    out.push_back({kw, i});
  }
  return out;
}

std::string heading_line(const KnowledgeChunk& c) {
  std::string line = lower_text(c.document_name);
  line += ' ';
  if (c.chapter) line += lower_text(*c.chapter);
  line += ' ';
  if (c.section) line += lower_text(*c.section);
  return line;
}

float phrase_bonus(const KnowledgeChunk& chunk, const std::vector<std::string>& phrases) {
  if (phrases.empty()) return 0.0f;
  std::string heading = heading_line(chunk);
  float bonus = 0.0f;
  for (const std::string& p : phrases) {
    if (chunk.text_lower.find(p) != std::string::npos) bonus += 0.12f;
    if (heading.find(p) != std::string::npos) bonus += 0.05f;
  }
  // One phrase found in text and heading earns 0.17; two would earn 0.34 and are held to 0.25.
  return std::min(bonus, 0.25f);
}

std::vector<ScoredEntry> score_chunks(const std::vector<KnowledgeChunk>& chunks, std::string_view query,
                                      const std::vector<float>* query_vector) {
  std::vector<std::string> phrases = query_phrases(query);
  std::vector<std::string> tokens = query_tokens(query);
  std::vector<ScoredEntry> keyword;
  if (!tokens.empty()) keyword = keyword_scores(tokens, token_idf(tokens, chunks), chunks);

  std::vector<ScoredEntry> entries;
  if (query_vector == nullptr) {
    entries.reserve(keyword.size());
    for (const ScoredEntry& e : keyword) entries.push_back({e.score + phrase_bonus(chunks[e.chunk], phrases), e.chunk});
    return entries;
  }

  float maxkw = 0.0f;
  for (const ScoredEntry& e : keyword) maxkw = std::max(maxkw, e.score);
  const float divisor = std::max(maxkw, 0.000001f);
  const std::vector<float>& q = *query_vector;
  float qnorm2 = 0.0f;
  for (float v : q) qnorm2 += v * v;
  const float qnorm = std::sqrt(qnorm2);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::vector<float>& c = chunks[i].embedding;
    if (q.empty() || c.size() != q.size()) continue;
    float dot = 0.0f;
    float cnorm2 = 0.0f;
    for (size_t j = 0; j < c.size(); ++j) {
      dot += q[j] * c[j];
      cnorm2 += c[j] * c[j];
    }
    float cos = dot / (std::sqrt(cnorm2) * qnorm);
    // A zero vector on either side gives 0 / 0; such a chunk is left out.
    if (!std::isfinite(cos)) continue;
    float nkw = keyword.empty() ? 0.0f : keyword[i].score / divisor;
    float score = cos + 0.08f * nkw;
    score = score + phrase_bonus(chunks[i], phrases);
    entries.push_back({score, i});
  }
  return entries;
}

void sort_entries(std::vector<ScoredEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ScoredEntry& a, const ScoredEntry& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
}

float round_score(float score) { return std::round(score * 1000.0f) / 1000.0f; }

size_t hits_wanted(uint64_t limit) {
  if (limit == 0) return 1;
  if (limit > 20) return 20;
  return static_cast<size_t>(limit);
}

std::vector<SearchHit> make_search_hits(const std::vector<ScoredEntry>& sorted, size_t k,
                                        const std::vector<KnowledgeChunk>& chunks) {
  std::vector<SearchHit> hits;
  for (const ScoredEntry& e : sorted) {
    if (hits.size() >= k) break;
    // Written this way round, the test drops NaN as well as 0 and below.
    if (!(e.score > 0.0f)) continue;
    const KnowledgeChunk& c = chunks[e.chunk];
    SearchHit hit;
    std::string_view text = trim_unicode(c.text);
    if (count_scalars(text) > 1500) {
      hit.text = std::string(take_scalars(text, 1500)) + "\u2026";
    } else {
      hit.text = std::string(text);
    }
    if (c.section && *c.section != c.document_name && !(c.chapter && *c.chapter == *c.section)) {
      hit.section = c.section;
    }
    // Rounding comes after the test above, so a hit scoring 0.0004 stays and shows as 0.
    hit.score = round_score(e.score);
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::string dimension_mismatch_note(size_t got, uint64_t want) {
  return "the embedding model gives vectors of " + std::to_string(got) + " values but the knowledge base has " +
         std::to_string(want) + "; keyword search was used";
}

SearchResult search_package(KnowledgePackage& package, std::string_view query, uint64_t limit) {
  const size_t k = hits_wanted(limit);
  QueryVector qv = embed_query(*package.model, package.model_dir, package.embedding_model, query);
  SearchResult result;
  result.knowledge_base_version = package.version;
  if (qv.vector && qv.vector->size() != package.embedding_dimension) {
    // A model that does not match the package would rank nothing; say so
    // rather than report an empty "hybrid" search.
    qv.note = dimension_mismatch_note(qv.vector->size(), package.embedding_dimension);
    // Dropping the vector sends both the method choice and rank_chunks below into keyword mode,
    // and the note set above is then reported.
    qv.vector.reset();
  }
  // A package put together by hand has no index yet; one made here serves
  // this search only.
  std::shared_ptr<const SearchIndex> index = package.index;
  if (!index) index = std::make_shared<const SearchIndex>(package.chunks);
  if (qv.vector) {
    result.method = "hybrid";
  } else {
    result.method = "keyword";
    result.note = std::move(qv.note);
  }
  std::vector<ScoredEntry> entries =
      rank_chunks(*index, package.chunks, query, qv.vector ? &*qv.vector : nullptr, k);
  // The entries are already cut to k and above 0, so here this only fills in text, section and
  // score.
  result.hits = make_search_hits(entries, k, package.chunks);
  return result;
}

}  // namespace qd::knowledge
