// The indexed ranking against the plain scan of every chunk: the same
// entries, in the same order, with bit-identical scores.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "knowledge/search.h"
#include "knowledge/search_index.h"
#include "knowledge/unicode.h"

namespace qd::knowledge {
namespace {

// Pieces that stress the substring rules: words inside longer words,
// overlapping repeats, CJK runs, case mappings that change length or depend
// on context, combining marks, separators of every kind.
const char* const kPieces[] = {
    "pump", "pumps", "Pump", "PUMPING", "aa", "aaa", "a", "b", "k", "-", "epsilon", "K-Epsilon", " ", "  ", "\n",
    "\t", ".", ",", "\"", "\u201C", "\u201D", "(", "2", "10", "\u00B2", "\u6C34", "\u6CF5", "\u6D41\u91CF",
    "\u6C34\u6CF5", "\u039F\u0394\u039F\u03A3", "\u03C3", "\u0130", "i\u0307", "\u00DF", "SS", "\uFB03",
    "e\u0301", "\u01C5", "\u3042", "\uD55C", "\u0660", "x", "y", "inlet pressure", "Inlet  Pressure", "\u00A0",
    "\u2028", "$", "None", "\u00C0", "\u24B6",
};

// Joins up to max_pieces pieces with nothing between them, so "pump" and "aa" may fuse into
// "pumpaa" and separators appear only where a piece is one. The count may be 0, which gives empty
// texts and queries.
std::string random_text(std::mt19937& rng, int max_pieces) {
  std::uniform_int_distribution<int> count(0, max_pieces);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::string s;
  for (int i = count(rng); i > 0; --i) s += kPieces[piece(rng)];
  return s;
}

std::vector<KnowledgeChunk> random_chunks(std::mt19937& rng, size_t n) {
  std::vector<KnowledgeChunk> chunks;
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (size_t i = 0; i < n; ++i) {
    KnowledgeChunk c;
    c.text = random_text(rng, 30);
    // These chunks do not come from a package, so the lowered text has to be filled in here.
    c.text_lower = lower_text(c.text);
    c.document_name = random_text(rng, 3);
    if (pick(rng) < 6) c.chapter = random_text(rng, 3);
    if (pick(rng) < 6) c.section = random_text(rng, 3);
    // Kinds 0 to 5 get a full vector of 11 values, 6 a zero vector, 7 one of the wrong length, and
    // 8 and 9 none.
    const int kind = pick(rng);
    if (kind < 6) {
      for (int d = 0; d < 11; ++d) c.embedding.push_back(value(rng));
    } else if (kind == 6) {
      c.embedding.assign(11, 0.0f);  // no direction: the cosine is not a number
    } else if (kind == 7) {
      c.embedding.assign(5, 0.5f);  // another length
    }
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// The reference result: scores the chunks without an index, sorts them and keeps at most k entries
// with a positive score.
std::vector<ScoredEntry> plain_ranking(const std::vector<KnowledgeChunk>& chunks, const std::string& query,
                                       const std::vector<float>* q, size_t k) {
  auto entries = score_chunks(chunks, query, q);
  sort_entries(entries);
  std::vector<ScoredEntry> out;
  for (const ScoredEntry& e : entries) {
    if (out.size() >= k) break;
    // A NaN score fails this comparison too. Such entries sort first, so they have to be skipped;
    // stopping at the first one would lose the real hits after it.
    if (e.score > 0.0f) out.push_back(e);
  }
  return out;
}

// Comparing bit patterns is stricter than ==, which takes 0.0 and -0.0 as equal.
uint32_t bits(float f) {
  uint32_t b = 0;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Counts the expected entries over all comparisons, so that a run in which nearly every ranking is
// empty cannot pass unnoticed.
size_t g_compared = 0;

void expect_same(const std::vector<ScoredEntry>& want, const std::vector<ScoredEntry>& got, const std::string& what) {
  g_compared += want.size();
  // Leaves this function when the sizes differ, before the loop could read past the end of the
  // shorter list.
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].chunk, got[i].chunk) << what << " at " << i;
    EXPECT_EQ(bits(want[i].score), bits(got[i].score)) << what << " at " << i;
  }
}

TEST(knowledge_index, RankingEqualsThePlainScan) {
  // A fixed seed repeats the same corpora on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20261218);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  g_compared = 0;
  for (int corpus = 0; corpus < 40; ++corpus) {
    // Corpus 0 is empty; the others grow from 6 chunks (1 + 1 * 5) to 196 (1 + 39 * 5).
    const auto chunks = random_chunks(rng, corpus == 0 ? 0 : 1 + static_cast<size_t>(corpus) * 5);
    const SearchIndex index(chunks);
    for (int query_no = 0; query_no < 25; ++query_no) {
      const std::string query = random_text(rng, 6);
      std::vector<float> q;
      for (int d = 0; d < 11; ++d) q.push_back(value(rng));
      // The smallest corpora hold fewer than 20 chunks, so the largest k also covers asking for
      // more than there is.
      for (size_t k : {size_t{1}, size_t{3}, size_t{20}}) {
        const std::string what = "corpus " + std::to_string(corpus) + " query [" + query + "] k " + std::to_string(k);
        expect_same(plain_ranking(chunks, query, nullptr, k), rank_chunks(index, chunks, query, nullptr, k),
                    what + " keyword");
        expect_same(plain_ranking(chunks, query, &q, k), rank_chunks(index, chunks, query, &q, k), what + " hybrid");
      }
    }
  }
  EXPECT_GT(g_compared, 10000u);  // the corpora really rank something
}

// A token inside longer words of several kinds, and a phrase in a heading
// that runs up to the next chunk's heading.
TEST(knowledge_index, SubstringsAcrossWordsAndHeadings) {
  auto chunk = [](std::string text, std::string doc, std::optional<std::string> section = {}) {
    KnowledgeChunk c;
    c.text = std::move(text);
    c.text_lower = lower_text(c.text);
    c.document_name = std::move(doc);
    c.section = std::move(section);
    return c;
  };
  const std::vector<KnowledgeChunk> chunks = {
      chunk("pumps pumping repump pump", "Guide", std::string("pump")),
      chunk("aaaa aaa", "pump"),
      chunk("valve", "x", std::string("pump inlet")),
  };
  const SearchIndex index(chunks);
  for (const char* query : {"pump", "aa", "\"pump inlet\" valve", "pump inlet", "inlet guide", "x pump"}) {
    expect_same(plain_ranking(chunks, query, nullptr, 20), rank_chunks(index, chunks, query, nullptr, 20), query);
  }
  SearchIndex::WordHits hits = index.words_containing("pump");
  ASSERT_EQ(hits.words.size(), 4u);  // pumps, pumping, repump, pump
  std::vector<uint32_t> scratch;
  SearchIndex::Matches m = index.matches(hits, scratch);
  // Chunks 1 and 2 have "pump" only in their headings, which are searched separately, so they are
  // missing here. The count of 4 is one occurrence in each of the four words of chunk 0.
  EXPECT_EQ(m.chunks, std::vector<uint32_t>({0}));
  EXPECT_EQ(m.counts, std::vector<uint32_t>({4}));
  SearchIndex::Matches aa = index.matches(index.words_containing("aa"), scratch);
  EXPECT_EQ(aa.counts, std::vector<uint32_t>({3}));  // 2 in "aaaa", 1 in "aaa"
  // The match is in the section of chunks 0 and 2 and in the document name of chunk 1.
  EXPECT_EQ(index.headings_containing("pump"), std::vector<uint32_t>({0, 1, 2}));
  // The heading of chunk 1 ends in "pump" and that of chunk 2 starts with "x". A match running
  // over the boundary between two chunks must not count for either.
  EXPECT_EQ(index.headings_containing("pump\nx"), std::vector<uint32_t>());
}

}  // namespace
}  // namespace qd::knowledge
