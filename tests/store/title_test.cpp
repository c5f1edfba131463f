/*
 * Checks how a conversation's title is derived from its messages and how a session summary is
 * written as JSON. The first test runs a table of small transcripts, built with msg and repeat,
 * through session_title. The second compares the whole JSON text, so a change in key order fails
 * it.
 */
#include <gtest/gtest.h>

#include "store/store.h"

namespace qd {
namespace {

Message msg(std::string role, std::optional<std::string> content = std::nullopt) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// n counts copies, not bytes: 60 copies of a CJK character that takes three UTF-8 bytes make 180
// bytes, so the CJK rows fail if the title is cut by bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(StoreTitle, TableOfTranscripts) {
  const std::string a60 = repeat("a", 60);
  const std::string cjk60 = repeat("中", 60);
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string title;
  };
  // A user message without content ends the search with an empty title, while one that starts with
  // the note prefix is passed over for the next. At 61 characters the first 60 stay and an
  // ellipsis follows.
  const Case cases[] = {
      {"indented first of two lines", {msg("user", "   \tMesh the inlet\nthen solve")}, "Mesh the inlet"},
      {"blank lines and CRLF first", {msg("user", " \r\n\u3000\r\n  Second line  \r\nthird")}, "Second line"},
      {"exactly 60 characters", {msg("user", a60)}, a60},
      {"61 characters", {msg("user", a60 + "b")}, a60 + "\u2026"},
      {"61 CJK characters", {msg("user", cjk60 + "文")}, cjk60 + "\u2026"},
      {"60 CJK characters", {msg("user", cjk60)}, cjk60},
      {"cut counted after trimming", {msg("user", "  " + a60 + "  ")}, a60},
      {"empty text", {msg("user", "")}, ""},
      {"blank text", {msg("user", " \n\t\r\n ")}, ""},
      {"images only (no content)", {msg("user")}, ""},
      {"no content stops the search", {msg("user"), msg("user", "later")}, ""},
      {"no user messages", {msg("system", "prompt"), msg("assistant", "hi")}, ""},
      {"notes only", {msg("user", "[Quorin Desk] applied"), msg("user", "[Quorin Desk] rejected")}, ""},
      {"notes skipped", {msg("assistant", "x"), msg("user", "[Quorin Desk] note"), msg("user", "Real question")},
       "Real question"},
      {"role matched exactly", {msg("User", "upper"), msg("user", "lower")}, "lower"},
      {"empty transcript", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(session_title(c.messages), c.title) << c.name;
}

TEST(StoreTitle, SummaryJsonKeepsItsOrder) {
  SessionSummary s{"c1", "Hi", 5, 7, 2};
  EXPECT_EQ(json::dump(session_summary_json(s)),
            R"({"id":"c1","title":"Hi","created_at":5,"updated_at":7,"change_sets":2})");
}

}  // namespace
}  // namespace qd
