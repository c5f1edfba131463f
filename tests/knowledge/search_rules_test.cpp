// The ranking rules: phrases, tokens, keyword and hybrid scores, hits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "knowledge/search.h"
#include "knowledge/unicode.h"

namespace qd::knowledge {
namespace {

using Strings = std::vector<std::string>;

TEST(knowledge_query, PhrasesAndTokens) {
  struct Case {
    std::string query;
    Strings phrases;
    Strings tokens;
  };
  const Case cases[] = {
      {"pump \"inlet  pressure\" curve", {"inlet pressure", "pump inlet pressure curve"},
       {"curve", "inlet", "pressure", "pump"}},
      {"\"a\" b", {"a b"}, {}},
      {"pump \u201Cinlet  pressure\u201D curve", {"inlet pressure", "pump inlet pressure curve"},
       {"curve", "inlet", "pressure", "pump"}},
      {"pump \"inlet pressure", {"inlet pressure", "pump inlet pressure"}, {"inlet", "pressure", "pump"}},
      {"\u6C34\u6CF5\u6D41\u91CF", {"\u6C34\u6CF5\u6D41\u91CF"}, {"\u6C34\u6CF5", "\u6CF5\u6D41", "\u6D41\u91CF"}},
      {"\u6C34", {}, {"\u6C34"}},
      {"\u6C34\u6CF5" "2", {"\u6C34\u6CF5" "2"}, {"\u6C34\u6CF5"}},
      {"k-epsilon", {"k epsilon"}, {"epsilon"}},
      {"Heat-Transfer  (coefficient)", {"heat transfer coefficient"}, {"coefficient", "heat", "transfer"}},
      // Equal quoted parts are all kept; the whole query is added once.
      {"\"ab\" \"ab\"", {"ab", "ab", "ab ab"}, {"ab"}},
      {"\"pump\"", {"pump"}, {"pump"}},
      // Final sigma and full lowercase mappings.
      {"\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C3"}, {"\u03BF\u03B4\u03BF\u03C2"}},
      {"x y", {"x y"}, {}},
      {"pumps pump", {"pumps pump"}, {"pump", "pumps"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query_phrases(c.query), c.phrases) << c.query;
    EXPECT_EQ(query_tokens(c.query), c.tokens) << c.query;
  }
}

KnowledgeChunk chunk(std::string text, std::string doc = "Doc", std::optional<std::string> chapter = {},
                     std::optional<std::string> section = {}, std::vector<float> embedding = {}) {
  KnowledgeChunk c;
  c.text = std::move(text);
  c.text_lower = lower_text(c.text);
  c.document_name = std::move(doc);
  c.chapter = std::move(chapter);
  c.section = std::move(section);
  c.embedding = std::move(embedding);
  return c;
}

// Scores worked out by hand in single precision for a three-chunk corpus.
TEST(knowledge_scoring, GoldenKeywordAndHybridScores) {
  std::vector<KnowledgeChunk> chunks = {
      chunk("pump pump curve", "A", {}, {}, {1, 1, 0}),
      chunk("Inlet pressure of the PUMP", "B", {}, {}, {0, 1, 0}),
      chunk("mesh", "C", {}, {}, {1, 0, 0}),
  };
  auto kw = score_chunks(chunks, "pump", nullptr);
  ASSERT_EQ(kw.size(), 3u);
  EXPECT_FLOAT_EQ(kw[0].score, 0.79578537f + 0.12f);
  EXPECT_FLOAT_EQ(kw[1].score, 0.47000366f + 0.12f);
  EXPECT_EQ(kw[2].score, 0.0f);
  sort_entries(kw);
  auto hits = make_search_hits(kw, 5, chunks);
  ASSERT_EQ(hits.size(), 2u);  // the chunk scoring 0 is no hit
  EXPECT_EQ(hits[0].score, 0.916f);
  EXPECT_EQ(hits[1].score, 0.59f);

  std::vector<float> q = {1, 0, 0};
  auto hy = score_chunks(chunks, "pump", &q);
  sort_entries(hy);
  ASSERT_EQ(hy.size(), 3u);
  EXPECT_EQ(hy[0].chunk, 2u);
  EXPECT_EQ(hy[0].score, 1.0f);
  EXPECT_EQ(hy[1].chunk, 0u);
  EXPECT_EQ(hy[1].score, 0.90710676f);
  EXPECT_EQ(hy[2].chunk, 1u);
  EXPECT_EQ(hy[2].score, 0.16724929f);
  EXPECT_EQ(make_search_hits(hy, 3, chunks)[2].score, 0.167f);
}

TEST(knowledge_scoring, HybridEntriesAndBonus) {
  std::vector<KnowledgeChunk> chunks = {
      chunk("pump pump pump", "A", {}, {}, {}),             // no vector
      chunk("pump", "B", {}, {}, {1, 0}),                   // vector of another length
      chunk("nothing here", "x y notes", {}, {}, {0, 1, 0}),  // heading holds the phrase
      chunk("zero", "D", {}, {}, {0, 0, 0}),                 // cosine NaN
  };
  std::vector<float> q = {0, 1, 0};
  auto hy = score_chunks(chunks, "x y", &q);
  ASSERT_EQ(hy.size(), 1u);
  EXPECT_EQ(hy[0].chunk, 2u);
  EXPECT_EQ(hy[0].score, 1.0f + 0.05f);  // no tokens: cosine plus bonus

  // Keyword search: no token matches, but the heading line holds a phrase.
  std::vector<KnowledgeChunk> kchunks = {chunk("other text", "Pump curves", std::string("Intro"))};
  auto kw = score_chunks(kchunks, "pump curves", nullptr);
  ASSERT_EQ(kw.size(), 1u);
  // "pump" and "curves" are not in the text; the heading line has the phrase.
  EXPECT_EQ(kw[0].score, 0.05f);
  EXPECT_EQ(make_search_hits(kw, 1, kchunks).size(), 1u);
  // With no tokens a keyword search has no entries at all.
  EXPECT_TRUE(score_chunks(kchunks, "\"a\" b", nullptr).empty());
  // The bonus is capped at 0.25.
  std::vector<KnowledgeChunk> many = {chunk("ab cd ab cd", "ab cd", std::string("ab"), std::string("cd"))};
  EXPECT_EQ(phrase_bonus(many[0], {"ab", "cd", "ab cd"}), 0.25f);
}

TEST(knowledge_hits, LimitsCutsSectionsAndTies) {
  EXPECT_EQ(hits_wanted(0), 1u);
  EXPECT_EQ(hits_wanted(7), 7u);
  EXPECT_EQ(hits_wanted(20), 20u);
  EXPECT_EQ(hits_wanted(500), 20u);

  std::string t1500;
  for (int i = 0; i < 1500; ++i) t1500 += (i % 2 ? "\u6C34" : "a");
  std::vector<KnowledgeChunk> chunks = {
      chunk("  " + t1500 + "\u6CF5  \n"),                                           // 1501 after trimming
      chunk("\t" + t1500 + " "),                                                    // exactly 1500
      chunk("s1", "Doc", std::string("Ch"), std::string("Doc")),                   // section = document
      chunk("s2", "Doc", std::string("Ch"), std::string("Ch")),                    // section = chapter
      chunk("s3", "Doc", std::nullopt, std::string("Sec")),                        // no chapter
      chunk("s4", "Doc", std::string("Ch"), std::string("ch")),                    // differs in case
  };
  std::vector<ScoredEntry> entries = {{0.8454f, 0}, {0.0004f, 1}, {0.5f, 2}, {0.5f, 3}, {0.5f, 4}, {0.5f, 5},
                                      {0.0f, 0},    {-1.0f, 1},   {std::numeric_limits<float>::quiet_NaN(), 2}};
  sort_entries(entries);
  // NaN sorts first in the total order, then the ties keep chunk order.
  auto hits = make_search_hits(entries, 20, chunks);
  ASSERT_EQ(hits.size(), 6u);
  EXPECT_EQ(hits[0].score, 0.845f);
  EXPECT_EQ(hits[0].text, t1500 + "\u2026");
  EXPECT_EQ(hits[1].text, "s1");
  EXPECT_EQ(hits[1].section, std::nullopt);
  EXPECT_EQ(hits[2].section, std::nullopt);
  EXPECT_EQ(hits[3].section, std::optional<std::string>("Sec"));
  EXPECT_EQ(hits[4].section, std::optional<std::string>("ch"));
  EXPECT_EQ(hits[5].text, t1500);
  EXPECT_EQ(hits[5].score, 0.0f);  // rounds to 0 but still a hit
  EXPECT_EQ(make_search_hits(entries, 2, chunks).size(), 2u);
}

TEST(knowledge_scoring, SubstringMatchesCountForDfAndTf) {
  std::vector<KnowledgeChunk> chunks = {chunk("pumps and pumping"), chunk("valve")};
  auto idf = token_idf({"pump"}, chunks);
  EXPECT_EQ(idf[0], std::log(3.0f / 1.5f));
  auto kw = keyword_scores({"pump"}, idf, chunks);
  EXPECT_EQ(kw[0].score, idf[0] * (1.0f + std::log(2.0f)));
  EXPECT_EQ(kw[1].score, 0.0f);
  // Non-overlapping occurrences from the left.
  std::vector<KnowledgeChunk> aaa = {chunk("aaaa"), chunk("b")};
  auto idf2 = token_idf({"aa"}, aaa);
  EXPECT_EQ(keyword_scores({"aa"}, idf2, aaa)[0].score, idf2[0] * (1.0f + std::log(2.0f)));
}

}  // namespace
}  // namespace qd::knowledge
