/*
 * Ranks chunks for a query without scanning every text for each token. The SearchIndex constructor
 * joins all distinct words into one string and all heading lines into another, with offset lists
 * and per-word postings beside them. rank_chunks then asks, through a per-query cache, which words
 * contain each token, adds up their postings, confirms phrases in the candidate texts, and
 * combines keyword score, cosine and bonus. Scores are meant to equal those of score_chunks, so
 * the order of the float operations matters as much as the formulas. The index has to be built
 * from the same chunks, in the same order, as rank_chunks gets.
 */
#include "knowledge/search_index.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "core/text.h"
#include "knowledge/unicode.h"

namespace qd::knowledge {

namespace {

// Caches the word test for the 128 ASCII characters. The static is filled once, on first use, and
// C++ guarantees that concurrent first callers see it complete.
const std::array<bool, 128>& ascii_word_chars() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (char32_t c = 0; c < 128; ++c) t[c] = is_letter_or_digit(c) || is_search_cjk(c);
    return t;
  }();
  return table;
}

// Calls `f(begin, end)` for every maximal run of word characters of `s`.
template <typename F>
void for_each_word(std::string_view s, F&& f) {
  const auto& ascii = ascii_word_chars();
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool word = false;
    if (b < 0x80) {
      word = ascii[b];
    } else {
      char32_t cp = 0;
      size_t n = decode_utf8(s, i, &cp);
      // A byte that does not decode counts as a non-word character of length 1, so it ends a run
      // and the scan goes on.
      if (n != 0) {
        len = n;
        word = is_word_char(cp);
      }
    }
    if (word) {
      if (start == std::string_view::npos) start = i;
    } else if (start != std::string_view::npos) {
      f(start, i);
      start = std::string_view::npos;
    }
    i += len;
  }
  if (start != std::string_view::npos) f(start, s.size());
}

size_t count_from(std::string_view hay, std::string_view needle, size_t pos) {
  size_t n = 0;
  while ((pos = hay.find(needle, pos)) != std::string_view::npos) {
    ++n;
    pos += needle.size();
  }
  return n;
}

// The item of a "one more offset than items" list that holds offset `o`.
size_t item_at(const std::vector<size_t>& starts, size_t o) {
  // upper_bound finds the first start past `o`; the item before it holds `o`. With starts {0, 4,
  // 9}, offset 4 or 5 gives item 1.
  return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), o) - starts.begin()) - 1;
}

}  // namespace

bool is_word_char(char32_t cp) {
  if (cp < 128) return ascii_word_chars()[cp];
  return is_letter_or_digit(cp) || is_search_cjk(cp);
}

SearchIndex::SearchIndex(const std::vector<KnowledgeChunk>& chunks) {
  // Words get ids in the order they are first seen; the map's keys point
  // into the chunk texts, which outlive the build.
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<std::string_view> words;
  std::vector<uint32_t> pair_word, pair_chunk, pair_count;
  std::vector<uint32_t> local;
  for (size_t ci = 0; ci < chunks.size(); ++ci) {
    std::string_view text = chunks[ci].text_lower;
    local.clear();
    for_each_word(text, [&](size_t b, size_t e) {
      // A new word takes the next free id, which is also its place in `words`; pushing it right
      // away keeps the two in step.
      auto [it, added] = ids.try_emplace(text.substr(b, e - b), static_cast<uint32_t>(words.size()));
      if (added) words.push_back(it->first);
      local.push_back(it->second);
    });
    // Sorting brings equal ids together, so each run becomes one count: ids 2, 0, 2 give word 0
    // once and word 2 twice.
    std::sort(local.begin(), local.end());
    for (size_t i = 0; i < local.size();) {
      size_t j = i;
      while (j < local.size() && local[j] == local[i]) ++j;
      pair_word.push_back(local[i]);
      pair_chunk.push_back(static_cast<uint32_t>(ci));
      pair_count.push_back(static_cast<uint32_t>(j - i));
      i = j;
    }
  }

  size_t bytes = 0;
  for (std::string_view w : words) bytes += w.size() + 1;
  vocabulary_.reserve(bytes);
  word_start_.reserve(words.size() + 1);
  for (std::string_view w : words) {
    word_start_.push_back(vocabulary_.size());
    vocabulary_ += w;
    vocabulary_ += '\n';
  }
  word_start_.push_back(vocabulary_.size());

  // Postings grouped by word; the pairs were made in chunk order, so each
  // word's list stays in chunk order.
  posting_start_.assign(words.size() + 1, 0);
  // A counting sort: lengths are stored one place up, and the running sum turns them into starts.
  // Two postings for word 0 and one for word 1 give {0, 2, 3}.
  for (uint32_t w : pair_word) ++posting_start_[w + 1];
  for (size_t w = 0; w < words.size(); ++w) posting_start_[w + 1] += posting_start_[w];
  posting_chunk_.resize(pair_word.size());
  posting_count_.resize(pair_word.size());
  // The next free slot per word; a copy, because posting_start_ must keep the starts.
  std::vector<size_t> fill(posting_start_.begin(), posting_start_.end() - 1);
  for (size_t i = 0; i < pair_word.size(); ++i) {
    size_t at = fill[pair_word[i]]++;
    posting_chunk_[at] = pair_chunk[i];
    posting_count_[at] = pair_count[i];
  }

  heading_start_.reserve(chunks.size() + 1);
  vector_length_.reserve(chunks.size());
  for (const KnowledgeChunk& c : chunks) {
    heading_start_.push_back(headings_.size());
    headings_ += heading_line(c);
    headings_ += '\n';
    float sum = 0.0f;
    for (float v : c.embedding) sum += v * v;
    // A chunk without a vector gets length 0 here, so the list still has one item per chunk, as
    // chunk_count() needs.
    vector_length_.push_back(std::sqrt(sum));
  }
  heading_start_.push_back(headings_.size());
}

SearchIndex::WordHits SearchIndex::words_containing(std::string_view needle) const {
  WordHits out;
  if (needle.empty()) return out;
  const char* base = vocabulary_.data();
  size_t pos = 0;
  while (pos < vocabulary_.size()) {
    // One pass over the joined words serves all of them: each hit is mapped back to its word by
    // offset.
    const void* hit = ::memmem(base + pos, vocabulary_.size() - pos, needle.data(), needle.size());
    if (hit == nullptr) break;
    const size_t o = static_cast<size_t>(static_cast<const char*>(hit) - base);
    const size_t w = item_at(word_start_, o);
    const size_t end = word_start_[w + 1] - 1;  // the word's '\n'
    if (o + needle.size() > end) {
      // Only a needle holding the separator gets here; words never do.
      pos = o + 1;
      continue;
    }
    std::string_view word(base + word_start_[w], end - word_start_[w]);
    // The hit is the leftmost one in its word, so counting goes on right behind it: "an" in
    // "banana" is hit at 1, and the search from 3 finds one more, making 2.
    const size_t occurrences = 1 + count_from(word, needle, o - word_start_[w] + needle.size());
    out.words.emplace_back(static_cast<uint32_t>(w), static_cast<uint32_t>(occurrences));
    out.postings += posting_start_[w + 1] - posting_start_[w];
    // Going on after this word lists each word once at most.
    pos = end + 1;
  }
  return out;
}

SearchIndex::Matches SearchIndex::matches(const WordHits& hits, std::vector<uint32_t>& scratch) const {
  Matches m;
  if (hits.words.empty()) return m;
  if (hits.words.size() == 1) {
    const auto [w, occurrences] = hits.words.front();
    m.chunks.assign(posting_chunk_.begin() + static_cast<ptrdiff_t>(posting_start_[w]),
                    posting_chunk_.begin() + static_cast<ptrdiff_t>(posting_start_[w + 1]));
    m.counts.assign(posting_count_.begin() + static_cast<ptrdiff_t>(posting_start_[w]),
                    posting_count_.begin() + static_cast<ptrdiff_t>(posting_start_[w + 1]));
    // Each appearance of the word holds `occurrences` copies of the needle: "banana" three times
    // counts as 6 for "an".
    if (occurrences != 1) {
      for (uint32_t& c : m.counts) c *= occurrences;
    }
    return m;
  }
  // Several words: add up per chunk. `scratch` is all zero on entry and is
  // left so.
  scratch.resize(chunk_count(), 0);
  std::vector<uint32_t> touched;
  touched.reserve(hits.postings);
  for (const auto& [w, occurrences] : hits.words) {
    for (size_t p = posting_start_[w]; p < posting_start_[w + 1]; ++p) {
      const uint32_t c = posting_chunk_[p];
      // Counts and occurrences are at least 1, so a zero here means the chunk has not been met
      // yet.
      if (scratch[c] == 0) touched.push_back(c);
      scratch[c] += posting_count_[p] * occurrences;
    }
  }
  // Both branches give ascending chunk numbers. With 1000 chunks, 63 touched ones (63 * 16 = 1008)
  // are collected by walking all counters, while 62 are sorted.
  if (touched.size() * 16 >= chunk_count()) {
    touched.clear();
    for (uint32_t c = 0; c < chunk_count(); ++c) {
      if (scratch[c] != 0) touched.push_back(c);
    }
  } else {
    std::sort(touched.begin(), touched.end());
  }
  m.chunks = std::move(touched);
  m.counts.reserve(m.chunks.size());
  for (uint32_t c : m.chunks) {
    m.counts.push_back(scratch[c]);
    // Clearing only the touched counters restores the all-zero state that the next call relies on.
    scratch[c] = 0;
  }
  return m;
}

std::vector<uint32_t> SearchIndex::headings_containing(std::string_view phrase) const {
  std::vector<uint32_t> out;
  if (phrase.empty()) {
    for (uint32_t c = 0; c < chunk_count(); ++c) out.push_back(c);
    return out;
  }
  const char* base = headings_.data();
  size_t pos = 0;
  while (pos < headings_.size()) {
    const void* hit = ::memmem(base + pos, headings_.size() - pos, phrase.data(), phrase.size());
    if (hit == nullptr) break;
    const size_t o = static_cast<size_t>(static_cast<const char*>(hit) - base);
    const size_t h = item_at(heading_start_, o);
    const size_t start = heading_start_[h];
    const size_t end = heading_start_[h + 1] - 1;
    if (o + phrase.size() <= end) {
      out.push_back(static_cast<uint32_t>(h));
    } else {
      // The match runs into the next line: look further in this one alone.
      std::string_view line(base + start, end - start);
      if (line.find(phrase, o - start + 1) != std::string_view::npos) out.push_back(static_cast<uint32_t>(h));
    }
    pos = end + 1;
  }
  return out;
}

namespace {

// glibc's memmem outruns string::find on long texts: it does not stop at
// every byte equal to the needle's first.
bool contains(std::string_view hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// One query's lookups, each made once however often the query needs it.
class QueryLookups {
 public:
  explicit QueryLookups(const SearchIndex& index) : index_(index) {}

  // The returned references stay valid while further needles are added, since unordered_map does
  // not move its elements; texts_containing compares two of them in one expression.
  const SearchIndex::WordHits& words(const std::string& needle) {
    auto it = words_.find(needle);
    if (it == words_.end()) it = words_.emplace(needle, index_.words_containing(needle)).first;
    return it->second;
  }
  const SearchIndex::Matches& matches(const std::string& needle) {
    auto it = matches_.find(needle);
    if (it == matches_.end()) it = matches_.emplace(needle, index_.matches(words(needle), scratch_)).first;
    return it->second;
  }

 private:
  const SearchIndex& index_;
  std::unordered_map<std::string, SearchIndex::WordHits> words_;
  std::unordered_map<std::string, SearchIndex::Matches> matches_;
  // Lent to every matches() call; it stays all zero between calls.
  std::vector<uint32_t> scratch_;
};

// The chunks whose lowercased text contains `phrase`, in chunk order. Only
// chunks holding the phrase's rarest run of word characters can hold the
// phrase, so only those are searched.
std::vector<uint32_t> texts_containing(const std::string& phrase, const std::vector<KnowledgeChunk>& chunks,
                                       QueryLookups& lookups) {
  std::vector<std::string> runs;
  for_each_word(phrase, [&](size_t b, size_t e) { runs.push_back(phrase.substr(b, e - b)); });
  std::vector<uint32_t> out;
  if (runs.empty()) {
    for (uint32_t c = 0; c < chunks.size(); ++c) {
      if (contains(chunks[c].text_lower, phrase)) out.push_back(c);
    }
    return out;
  }
  const std::string* rarest = &runs.front();
  for (const std::string& r : runs) {
    // Strictly fewer, so the first of equals stays. Posting totals are known before any lists are
    // merged, which makes this choice cheap.
    if (lookups.words(r).postings < lookups.words(*rarest).postings) rarest = &r;
  }
  const SearchIndex::Matches& candidates = lookups.matches(*rarest);
  // A phrase that is a single run needs no second look: the index matches substrings exactly.
  if (runs.size() == 1 && *rarest == phrase) return candidates.chunks;
  for (uint32_t c : candidates.chunks) {
    // Holding the run does not place its neighbours: for "alpha beta" a text may have "beta"
    // alone.
    if (contains(chunks[c].text_lower, phrase)) out.push_back(c);
  }
  return out;
}

// Cosines need the dot products of the query with every chunk vector, each
// summed in index order. Eight chunks at a time keep eight independent sums
// going instead of waiting on one.
void dot_products(const std::vector<KnowledgeChunk>& chunks, const std::vector<uint32_t>& ids, const float* q,
                  size_t d, float* out) {
  // Twenty ids make groups at 0 and 8, and the last four go one by one. Each lane adds in index
  // order, as the single loop does. Every listed vector must hold at least `d` values, and `out`
  // one slot per id.
  constexpr size_t kLanes = 8;
  size_t g = 0;
  for (; g + kLanes <= ids.size(); g += kLanes) {
    const float* p[kLanes];
    for (size_t j = 0; j < kLanes; ++j) p[j] = chunks[ids[g + j]].embedding.data();
    float acc[kLanes] = {};
    for (size_t i = 0; i < d; ++i) {
      const float qi = q[i];
      for (size_t j = 0; j < kLanes; ++j) acc[j] += qi * p[j][i];
    }
    for (size_t j = 0; j < kLanes; ++j) out[g + j] = acc[j];
  }
  for (; g < ids.size(); ++g) {
    const float* p = chunks[ids[g]].embedding.data();
    float acc = 0.0f;
    for (size_t i = 0; i < d; ++i) acc += q[i] * p[i];
    out[g] = acc;
  }
}

}  // namespace

std::vector<ScoredEntry> rank_chunks(const SearchIndex& index, const std::vector<KnowledgeChunk>& chunks,
                                     std::string_view query, const std::vector<float>* query_vector, size_t k) {
  const size_t n_chunks = chunks.size();
  const std::vector<std::string> phrases = query_phrases(query);
  const std::vector<std::string> tokens = query_tokens(query);
  QueryLookups lookups(index);

  // Keyword scores, summed per chunk in token order as the plain scan does.
  std::vector<float> kw(n_chunks, 0.0f);
  float maxkw = 0.0f;
  if (!tokens.empty()) {
    const float n = static_cast<float>(n_chunks);
    for (const std::string& t : tokens) {
      const SearchIndex::Matches& m = lookups.matches(t);
      // The number of matching chunks is the document frequency, so token_idf's pass over the
      // texts is not needed.
      const float idf = std::max(0.0f, std::log((n + 1.0f) / (static_cast<float>(m.chunks.size()) + 0.5f)));
      for (size_t i = 0; i < m.chunks.size(); ++i) {
        kw[m.chunks[i]] += idf * (1.0f + std::log(static_cast<float>(m.counts[i])));
      }
    }
    for (float v : kw) maxkw = std::max(maxkw, v);
  }

  // Phrase bonuses, added per chunk in phrase order, text before heading.
  std::vector<float> bonus(n_chunks, 0.0f);
  if (!phrases.empty()) {
    std::vector<std::vector<uint32_t>> in_text, in_heading;
    std::vector<uint32_t> any;
    for (const std::string& p : phrases) {
      in_text.push_back(texts_containing(p, chunks, lookups));
      in_heading.push_back(index.headings_containing(p));
      // `any` gathers the chunks with at least one match; the rest keep a bonus of 0.
      any.insert(any.end(), in_text.back().begin(), in_text.back().end());
      any.insert(any.end(), in_heading.back().begin(), in_heading.back().end());
    }
    std::sort(any.begin(), any.end());
    any.erase(std::unique(any.begin(), any.end()), any.end());
    for (uint32_t c : any) {
      float b = 0.0f;
      for (size_t i = 0; i < phrases.size(); ++i) {
        if (std::binary_search(in_text[i].begin(), in_text[i].end(), c)) b += 0.12f;
        if (std::binary_search(in_heading[i].begin(), in_heading[i].end(), c)) b += 0.05f;
      }
      bonus[c] = std::min(b, 0.25f);
    }
  }

  std::vector<ScoredEntry> entries;
  if (query_vector == nullptr) {
    // score_chunks has no keyword entries without tokens, so phrases alone yield nothing in this
    // mode.
    if (tokens.empty()) return entries;
    for (size_t c = 0; c < n_chunks; ++c) {
      const float score = kw[c] + bonus[c];
      if (score > 0.0f) entries.push_back({score, c});
    }
  } else {
    const std::vector<float>& q = *query_vector;
    const float divisor = std::max(maxkw, 0.000001f);
    float qnorm2 = 0.0f;
    for (float v : q) qnorm2 += v * v;
    const float qnorm = std::sqrt(qnorm2);
    std::vector<uint32_t> ids;
    if (!q.empty()) {
      for (uint32_t c = 0; c < n_chunks; ++c) {
        // The size test also lets dot_products read q.size() values from each listed vector.
        if (chunks[c].embedding.size() == q.size()) ids.push_back(c);
      }
    }
    std::vector<float> dots(ids.size());
    dot_products(chunks, ids, q.data(), q.size(), dots.data());
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint32_t c = ids[i];
      const float cos = dots[i] / (index.vector_length(c) * qnorm);
      // 0 / 0 from a zero-length vector ends here, which also keeps NaN out of the comparisons
      // below.
      if (!std::isfinite(cos)) continue;
      const float nkw = tokens.empty() ? 0.0f : kw[c] / divisor;
      // The best keyword chunk gains 0.08, one at half its score 0.04: a cosine of 0.6 then gives
      // 0.64 before the bonus.
      float score = cos + 0.08f * nkw;
      score = score + bonus[c];
      if (score > 0.0f) entries.push_back({score, c});
    }
  }

  // Highest first, equal scores in chunk order: the stable sort of the plain
  // scan, restricted to the entries that can be hits.
  auto better = [](const ScoredEntry& a, const ScoredEntry& b) {
    // The chunk number decides ties, so the unstable nth_element and sort give one fixed order.
    return a.score > b.score || (a.score == b.score && a.chunk < b.chunk);
  };
  if (entries.size() > k) {
    // Moves the k best to the front in linear time on average; then only those are sorted.
    std::nth_element(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(k), entries.end(), better);
    entries.resize(k);
  }
  std::sort(entries.begin(), entries.end(), better);
  return entries;
}

}  // namespace qd::knowledge
