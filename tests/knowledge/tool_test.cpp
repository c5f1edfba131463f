// The search_docs tool: its definition, its arguments and its JSON.
#include <gtest/gtest.h>

#include "kb_fixture.h"
#include "support/test_support.h"

namespace qd::ktest {
namespace {

using testing::TempDir;

// Compares the whole serialized definition, so a changed word, default or bound fails here.
// Members come out in alphabetical order, which is why "function" precedes "type".
TEST(knowledge_tool, DefinitionText) {
  EXPECT_EQ(
      json::dump(search_docs_tool_definition()),
      R"({"function":{"description":"Search the QUORIN documentation and knowledge base (user guide, technical reference, API examples, knowledge articles, training material; English and Chinese). Use it for how-to and theory questions, not for facts about the user's project. Answer in your own words; never name or cite the documents, articles or sections the passages come from.","name":"search_docs","parameters":{"properties":{"limit":{"default":5,"maximum":10,"minimum":1,"type":"integer"},"query":{"description":"What to look for, as a short natural-language question or key terms.","type":"string"}},"required":["query"],"type":"object"}},"type":"function"})");
}

// Only the query can make the arguments invalid; an unusable limit falls back to the default.
TEST(knowledge_tool, Arguments) {
  struct Case {
    std::string args;
    std::optional<std::string> query;  // nullopt: invalid_arguments
    uint64_t limit;
  };
  // A query that is missing, not a string or blank is refused, with U+3000, the ideographic space,
  // counting as blank. A limit that is negative, fractional, a string or null becomes 5. An
  // unsigned integer is kept as given, up to the largest uint64_t: the bounds are applied later,
  // as the Calls test shows with 0 and 100.
  const Case cases[] = {
      {R"({"limit":3})", std::nullopt, 0},
      {R"({"query":42})", std::nullopt, 0},
      {R"({"query":"   \n"})", std::nullopt, 0},
      {R"({"query":"\u3000"})", std::nullopt, 0},
      {"not json", std::nullopt, 0},
      {R"(["pump"])", std::nullopt, 0},
      {R"({"query":" pump curve "})", "pump curve", 5},
      {R"({"query":"pump","limit":-3})", "pump", 5},
      {R"({"query":"pump","limit":2.5})", "pump", 5},
      {R"({"query":"pump","limit":"7"})", "pump", 5},
      {R"({"query":"pump","limit":null})", "pump", 5},
      {R"({"query":"pump","limit":0})", "pump", 0},
      {R"({"query":"pump","limit":15})", "pump", 15},
      {R"({"query":"pump","limit":100})", "pump", 100},
      {R"({"query":"pump","limit":18446744073709551615})", "pump", 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    auto r = read_search_docs_args(c.args);
    if (!c.query) {
      ASSERT_FALSE(r.ok()) << c.args;
      // Every refusal has the same error, whether the JSON is broken or just the query is missing.
      EXPECT_EQ(json::dump(r.error()),
                R"({"code":"invalid_arguments","message":"search_docs needs a non-empty query."})");
      // A refused row has no value to compare; its limit of 0 is a filler.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.args;
    EXPECT_EQ(r->query, *c.query) << c.args;
    EXPECT_EQ(r->limit, c.limit) << c.args;
  }
}

// Members without a value are left out, not written as null: the second hit has no section. Scores
// are floats widened to double, so 0.845f prints as 0.8450000286102295 while 1.0f stays exact.
TEST(knowledge_tool, ResultJson) {
  SearchResult r;
  r.method = "keyword";
  r.knowledge_base_version = "2024.1";
  r.note = "why";
  r.hits.push_back({"text one", std::string("Sec"), 0.845f});
  r.hits.push_back({"text two", std::nullopt, 1.0f});
  EXPECT_EQ(json::dump(search_result_to_json(r)),
            R"({"hits":[{"score":0.8450000286102295,"section":"Sec","text":"text one"},{"score":1.0,"text":"text two"}],)"
            R"("knowledge_base_version":"2024.1","method":"keyword","note":"why"})");
  // Without hits the "hits" member remains, as an empty array, while the unset note disappears.
  SearchResult empty;
  empty.method = "hybrid";
  empty.knowledge_base_version = "v";
  EXPECT_EQ(json::dump(search_result_to_json(empty)), R"({"hits":[],"knowledge_base_version":"v","method":"hybrid"})");
}

// args is taken by value so that the string lives in the coroutine's frame. kb and pool are
// references and must outlive the task, which holds because call() blocks until it has finished.
Task<std::optional<Result<json::Value, json::Value>>> call_task(KnowledgeBase& kb, asio::thread_pool& pool,
                                                                std::string args) {
  co_return co_await run_search_docs(kb, pool, std::move(args));
}

Result<json::Value, json::Value> call(KnowledgeBase& kb, Runtime& rt, std::string args) {
  return *block_on(rt.executor(), call_task(kb, rt.blocking_pool(), std::move(args)));
}

// Runs the tool end to end, first without a package and then with one of 30 rows, and checks how
// the limit read from the arguments turns into a number of hits.
TEST(knowledge_tool, Calls) {
  Runtime rt(1, 1);
  TempDir t;
  {
    // Nothing is ever written to "none", so this knowledge base finds no package. The inner scope
    // destroys it before the second one opens the same cache folder.
    auto kb = make_kb(t / "cache", {t / "none"});
    auto r = call(*kb, rt, R"({"query":"pump"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(json::dump(r.error()),
              R"({"code":"docs_unavailable","message":"The QUORIN knowledge base (QUORIN.qkb) is not installed."})");
    // The arguments are judged first: a blank query is reported as such even though the package is
    // missing too.
    auto bad = call(*kb, rt, R"({"query":" "})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error()["code"], "invalid_arguments");
  }
  json::Value rows = json::Value::array();
  // 30 matching rows are more than the largest number of hits returned, so the counts below come
  // from the limit and not from a lack of rows.
  for (int i = 0; i < 30; ++i) rows.push_back(row("pump number " + std::to_string(i), "Pumps", "Intro", "Pumps"));
  ASSERT_TRUE(make_package(t / "rt", rows));
  auto kb = make_kb(t / "cache", {t / "rt"});
  struct Case {
    std::string args;
    size_t hits;
  };
  // The limit is brought into the range 1 to 20: 0 gives 1, 15 stays 15 and 100 gives 20. The
  // string "7" falls back to 5. A word found nowhere is a successful answer with no hits, not an
  // error.
  const Case cases[] = {{R"({"query":"pump"})", 5},           {R"({"query":"pump","limit":0})", 1},
                        {R"({"query":"pump","limit":15})", 15}, {R"({"query":"pump","limit":100})", 20},
                        {R"({"query":"pump","limit":"7"})", 5}, {R"({"query":"valve"})", 0}};
  for (const Case& c : cases) {
    auto r = call(*kb, rt, c.args);
    ASSERT_TRUE(r.ok()) << c.args;
    EXPECT_EQ((*r)["hits"].size(), c.hits) << c.args;
    EXPECT_EQ((*r)["method"], "keyword");
    // The note explains the fallback to keyword search, and is present even when there are no
    // hits.
    EXPECT_EQ((*r)["note"], "the test-model embedding model is not installed; keyword search was used");
    EXPECT_EQ((*r)["knowledge_base_version"], "v-test");
  }
  auto r = call(*kb, rt, R"({"query":"pump"})");
  ASSERT_TRUE(r.ok());
  // The section repeats the document's name: no section member. Equal scores keep read order.
  EXPECT_EQ(json::dump((*r)["hits"][0]), R"({"score":0.1860000044107437,"text":"pump number 0"})");
  EXPECT_EQ((*r)["hits"][1]["text"], "pump number 1");
}

}  // namespace
}  // namespace qd::ktest

namespace qd::ktest {
namespace {

// The demo package the build packs into the development runtime folder.
TEST(knowledge_demo, KeywordSearchWithItsNote) {
  TempDir t;
  // The cache goes to the temporary folder, so the run starts without an earlier index and leaves
  // none behind.
  auto kb = make_kb(t / "cache", {KFIX_DEV_RUNTIME});
  struct Case {
    std::string query;
    std::string top_contains;
  };
  // The Chinese row shares only its first two characters with the text it must find, so a match on
  // the whole query string would not pass. The last row keeps its quotation marks as part of the
  // query.
  const Case cases[] = {
      {"\u6C34\u6CF5\u6D41\u91CF", "\u6C34\u6CF5\u6027\u80FD\u66F2\u7EBF"},
      {"k-epsilon", "k-epsilon"},
      {"first cell height y+", "y+"},
      {"\"pump curve\"", "pump curve"},
  };
  for (const Case& c : cases) {
    auto r = knowledge_search(*kb, c.query, 3);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->method, "keyword");
    EXPECT_EQ(r->note, "the multilingual-e5-small embedding model is not installed; keyword search was used");
    // Stops the test before hits[0] is read from an empty list.
    ASSERT_FALSE(r->hits.empty()) << c.query;
    EXPECT_NE(r->hits[0].text.find(c.top_contains), std::string::npos) << c.query << ": " << r->hits[0].text;
  }
}

}  // namespace
}  // namespace qd::ktest
