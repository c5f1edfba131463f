// The three manuals commands through the real dispatcher and the program's
// own manuals (found through QUORIN_RUNTIME_DIR, opened with the debug key).
// One test per process: the manuals are loaded once for the process's life.
#include <gtest/gtest.h>

#include "app/test_shell.h"
#include "books_fixture.h"

namespace qd {
namespace {

using qd::testing::ScopedEnv;
using qd::testing::send_call;
using qd::testing::TempDir;

// Replies are compared as JSON text, so an expected message needs its quotes and escapes too.
std::string quoted(const std::string& text) { return json::dump(json::Value(text)); }

// Runs one app through three states: closed at the start, opened by set_debug_key, and closed
// again by an empty key.
TEST(BooksDispatch, CommandsFollowTheDebugKey) {
  TempDir runtime, data;
  // A pack, since the build's own runtime folder (searched later) holds one.
  qd::testing::write_file(runtime / "books.pak", books::testing::seal(books::testing::make_zip(books::testing::demo_files())));
  // Set before setup_app, so that the app already sees this folder when it is set up.
  ScopedEnv env("QUORIN_RUNTIME_DIR", runtime.path().string());
  Runtime rt(2, 1);
  App app(rt, data.path(), AppServices{}, /*automation=*/false);
  qd::testing::TestEmitter emitter;
  ASSERT_TRUE(setup_app(app, emitter).ok());
  // A missing reply is recorded as a failure and replaced by an empty Reply, so the caller's
  // comparisons can still run.
  auto call = [&app](const std::string& name, const std::string& payload) {
    auto reply = send_call(app, name, json::Value::parse(payload))->wait();
    EXPECT_TRUE(reply.has_value()) << name;
    return reply.value_or(qd::testing::Reply{});
  };
  const std::string closed = quoted("The manuals are not available.");

  struct Case {
    std::string name;
    std::string payload;
    bool ok;
    std::string answer;
  };
  // The last three rows have bad arguments and expect the argument error, not the closed message:
  // arguments are checked before the manuals' state.
  const Case before[] = {
      {"books_list", "{}", false, closed},
      {"books_chapter", R"({"book":"guide","file":"intro.md"})", false, closed},
      {"books_search", R"({"query":"x"})", false, closed},
      {"books_chapter", R"({"book":"guide"})", false,
       quoted("invalid args `file` for command `books_chapter`: command books_chapter missing required key file")},
      {"books_search", R"({"query":"x","limit":-1})", false,
       quoted("invalid args `limit` for command `books_search`: invalid value: integer `-1`, expected u64")},
      {"books_search", R"({"limit":1})", false,
       quoted("invalid args `query` for command `books_search`: command books_search missing required key query")},
  };
  for (const Case& k : before) {
    auto r = call(k.name, k.payload);
    EXPECT_EQ(r.ok, k.ok) << k.name << " " << k.payload;
    EXPECT_EQ(r.json, k.answer) << k.name << " " << k.payload;
  }

  // The payload has a blank on each side of the code, and the manuals must open all the same. The
  // ok alone does not prove that, since an empty key is answered ok too; the table below does.
  ASSERT_TRUE(call("set_debug_key", R"({"key":" )" QD_TEST_MANUALS_CODE R"( "})").ok);
  const std::string hit =
      R"({"book":"guide","file":"intro.md","chapter":"Introduction","heading":"Introduction",)"
      R"("heading_index":0,"snippet":"Welcome to the solver."})";
  // "SOLVER" finds "solver", so case is ignored. A null limit still returns the hit, while limit 0
  // returns none but keeps total 1: the total counts matches before the limit cuts them. A blank
  // query matches nothing and is no error.
  const Case open[] = {
      {"books_chapter", R"({"book":"guide","file":"intro.md"})", true,
       quoted("# Introduction\n\nPage: 1\n\nWelcome to the solver.\n")},
      {"books_chapter", R"({"book":"guide","file":"nope.md"})", false,
       quoted(R"(No chapter "nope.md" in book "guide")")},
      {"books_search", R"({"query":"SOLVER"})", true, R"({"hits":[)" + hit + R"(],"total":1})"},
      {"books_search", R"({"query":"solver","limit":null})", true, R"({"hits":[)" + hit + R"(],"total":1})"},
      {"books_search", R"({"query":"solver","limit":0})", true, R"({"hits":[],"total":1})"},
      {"books_search", R"({"query":" "})", true, R"({"hits":[],"total":0})"},
  };
  for (const Case& k : open) {
    auto r = call(k.name, k.payload);
    EXPECT_EQ(r.ok, k.ok) << k.name << " " << k.payload;
    EXPECT_EQ(r.json, k.answer) << k.name << " " << k.payload;
  }
  // Only the start of the listing is compared here; the library tests check the full text for the
  // same files.
  auto list = call("books_list", "{}");
  ASSERT_TRUE(list.ok) << list.json;
  EXPECT_EQ(list.json.rfind(R"([{"id":"guide","title":"User Guide","version":"1.0","chapters":[{"file":"intro.md",)", 0),
            0u)
      << list.json;

  // The manuals were already loaded and listed by now, so this shows that closing also holds back
  // loaded content.
  ASSERT_TRUE(call("set_debug_key", R"({"key":""})").ok);
  EXPECT_EQ(call("books_list", "{}").json, closed);
}

}  // namespace
}  // namespace qd
