/*
 * Checks how change sets and their operations come into being, before anything is decided. A
 * preview from a tool becomes a proposed operation, the queued result tells the agent what is
 * waiting, and a set collects the operations under an id taken from a clock that never repeats. A
 * preview that follows the queued creation of a project also gets a warning that its current
 * values belong to the project active now.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "changeset/changeset.h"

namespace qd {
namespace {

// Takes the parsed value without checking for an error, so the texts passed in must be valid JSON.
json::Value parse(const char* text) { return *json::parse_value(text); }

TEST(ChangeSetMaking, NewSetsGetDistinctRisingIdsFromTheClock) {
  const int64_t before = now_ms();
  std::vector<Operation> ops{proposed_operation(0, parse(R"({"summary":"a"})"))};
  ChangeSet first = new_change_set("conv", std::nullopt, ops);
  // The id is the creation time in milliseconds behind "cs-", so two sets with the same created_at
  // would share an id.
  EXPECT_EQ(first.id, "cs-" + std::to_string(first.created_at));
  EXPECT_GE(first.created_at, before);
  EXPECT_EQ(first.conversation_id, "conv");
  EXPECT_FALSE(first.project.has_value());
  EXPECT_EQ(first.state, SetState::kPending);
  EXPECT_EQ(first.operations, ops);
  EXPECT_EQ(first.after_message, 0u);
  EXPECT_EQ(new_change_set("c", "Pump", {}).project, "Pump");

  // Many sets within the same few milliseconds, from several threads: no two
  // share an id, and each id is its created_at.
  std::vector<std::vector<ChangeSet>> made(4);
  std::vector<std::thread> threads;
  for (auto& out : made) {
    // Each thread fills a list of its own, so the lists need no lock and the ids are the one thing
    // the threads compete for.
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(new_change_set("c", std::nullopt, {}));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& out : made) {
    for (size_t i = 0; i < out.size(); ++i) {
      ids.insert(out[i].id);
      EXPECT_EQ(out[i].id, "cs-" + std::to_string(out[i].created_at));
      // Ids rise across threads too: whatever is made after the first set has a later time.
      EXPECT_GT(out[i].created_at, first.created_at);
      if (i > 0) {
        // Strictly greater, not equal: two sets made by one thread within the same millisecond
        // still get different times.
        EXPECT_GT(out[i].created_at, out[i - 1].created_at);
      }
    }
  }
  EXPECT_EQ(ids.size(), 2000u);
  // The clock runs ahead of real time only by one tick per set made faster
  // than the clock: counted from `first`, which may itself be ahead when
  // other sets were made earlier in this process. The wall clock it follows
  // may be stepped back a little by time keeping meanwhile.
  const int64_t made_since_first = 1 + 2000 + 1;
  // Allows the wall clock to be set back by up to 1000 ms during the test.
  const int64_t clock_steps = 1000;
  const int64_t last = new_change_set("c", std::nullopt, {}).created_at;
  // After the first set came the one for Pump, the 2000 from the threads and this last one, 2002
  // in all. Were they all made within one millisecond, the last would be 2002 ahead of the first,
  // which is the largest lead allowed here.
  EXPECT_LE(last, std::max(now_ms(), first.created_at) + made_since_first + clock_steps);
}

TEST(ChangeSetMaking, ProposedOperationFromPreviews) {
  struct Case {
    const char* preview;
    const char* operation;  // write_operation of proposed_operation(3, preview)
  };
  // Members of the wrong type fall back to defaults. A summary that is missing or not a text
  // becomes "Change", while an empty text is kept. The warnings keep their texts and lose other
  // entries, so ["a",3,"b",null,{"c":1}] gives a and b. An operation is reversible unless the
  // preview says the boolean false, so "no" still means true. The preview itself is kept whole,
  // whatever its type.
  const Case cases[] = {
      {R"({"summary":"Set velocity","warnings":["w"],"reversible":false})",
       R"({"index":3,"summary":"Set velocity","warnings":["w"],"reversible":false,"preview":{"reversible":false,"summary":"Set velocity","warnings":["w"]},"status":"proposed"})"},
      {R"({})", R"({"index":3,"summary":"Change","warnings":[],"reversible":true,"preview":{},"status":"proposed"})"},
      {R"({"summary":"","reversible":"no","warnings":["a",3,"b",null,{"c":1}]})",
       R"({"index":3,"summary":"","warnings":["a","b"],"reversible":true,"preview":{"reversible":"no","summary":"","warnings":["a",3,"b",null,{"c":1}]},"status":"proposed"})"},
      {R"({"summary":5,"warnings":"careful"})",
       R"({"index":3,"summary":"Change","warnings":[],"reversible":true,"preview":{"summary":5,"warnings":"careful"},"status":"proposed"})"},
      {R"(null)", R"({"index":3,"summary":"Change","warnings":[],"reversible":true,"preview":null,"status":"proposed"})"},
      {R"(["x"])", R"({"index":3,"summary":"Change","warnings":[],"reversible":true,"preview":["x"],"status":"proposed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_operation(proposed_operation(3, parse(c.preview))), c.operation) << c.preview;
}

TEST(ChangeSetMaking, QueuedToolResult) {
  // The index 1 is shown to the agent as operation 2, since its numbers start at one.
  Operation op = proposed_operation(1, parse(R"({"summary":"S","warnings":["w"],"reversible":false})"));
  EXPECT_EQ(json::dump(queued_tool_result(op)),
            R"({"note":"Not written yet. The user will see a change set with every queued operation after your reply and decide whether to apply it.","operation":2,"queued":true,"reversible":false,"summary":"S","warnings":["w"]})");
}

TEST(ChangeSetMaking, NewProjectNote) {
  const std::string note_pump =
      "Applies to the new project 'Pump' once it is created; current values and warnings shown here come from the "
      "project that is active now.";
  const std::string note_new =
      "Applies to the new project 'new project' once it is created; current values and warnings shown here come "
      "from the project that is active now.";
  const char* create_pump = R"({"op":"project","action":"create","activate":true,"name":"Pump"})";
  struct Case {
    const char* name;
    std::vector<const char*> queued;
    const char* preview;
    std::string after;  // the new preview afterwards (compact)
  };
  // A queued entry counts when its op is project, its action is create and activate is the boolean
  // true. The list runs from oldest to newest and the newest match gives the name, so Fan wins
  // over Pump. A name that is missing or not a text becomes 'new project'. Another write on
  // projects gets no note, and neither does a preview that is a list, since it has no place for
  // warnings.
  const Case cases[] = {
      {"appended to warnings", {create_pump}, R"({"op":"boundary","warnings":["w"]})",
       R"({"op":"boundary","warnings":["w",")" + note_pump + R"("]})"},
      {"warnings made", {create_pump}, R"({"op":"boundary"})", R"({"op":"boundary","warnings":[")" + note_pump + R"("]})"},
      {"non-list warnings replaced", {create_pump}, R"({"warnings":"x"})", R"({"warnings":[")" + note_pump + R"("]})"},
      {"null preview becomes an object", {create_pump}, "null", R"({"warnings":[")" + note_pump + R"("]})"},
      {"other previews get nothing", {create_pump}, R"([1])", "[1]"},
      {"name not a text", {R"({"op":"project","action":"create","activate":true,"name":7})"}, R"({})",
       R"({"warnings":[")" + note_new + R"("]})"},
      {"no name", {R"({"op":"project","action":"create","activate":true})"}, R"({})",
       R"({"warnings":[")" + note_new + R"("]})"},
      {"newest creation wins",
       {create_pump, R"({"op":"x"})", R"({"op":"project","action":"create","activate":true,"name":"Fan"})"},
       R"({})",
       R"({"warnings":["Applies to the new project 'Fan' once it is created; current values and warnings shown here come from the project that is active now."]})"},
      {"skips later non-matching", {create_pump, R"({"op":"project","action":"create","activate":false,"name":"X"})"},
       R"({})", R"({"warnings":[")" + note_pump + R"("]})"},
      {"activate false", {R"({"op":"project","action":"create","activate":false,"name":"P"})"}, R"({})", "{}"},
      {"activate missing", {R"({"op":"project","action":"create","name":"P"})"}, R"({})", "{}"},
      {"activate not a boolean", {R"({"op":"project","action":"create","activate":"true","name":"P"})"}, R"({})", "{}"},
      {"action not create", {R"({"op":"project","action":"open","activate":true,"name":"P"})"}, R"({})", "{}"},
      {"new write is a project op", {create_pump}, R"({"op":"project","action":"delete"})",
       R"({"action":"delete","op":"project"})"},
      {"nothing queued", {}, R"({})", "{}"},
  };
  for (const auto& c : cases) {
    std::vector<json::Value> queued;
    for (const char* q : c.queued) queued.push_back(parse(q));
    json::Value preview = parse(c.preview);
    // Works on the preview in place. A null preview becomes an object, and warnings that are not a
    // list are replaced, not kept beside the note.
    add_new_project_note(queued, preview);
    EXPECT_EQ(json::dump(preview), c.after) << c.name;
  }
}

}  // namespace
}  // namespace qd
