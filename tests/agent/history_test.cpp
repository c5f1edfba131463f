/*
 * Checks how a stored conversation is turned into the list of items shown to the user, and how
 * listing and deleting conversations behave. The tests write messages and change sets straight
 * into a SQLite store, then call the session commands with a context that shares that store and
 * the fixture's caches. History therefore joins three sources: the messages, the stored change
 * sets and any cached copies of those sets. The last test needs no store and checks how tool
 * results are judged as succeeded or failed.
 */
#include "agent_test_support.h"

namespace qd::testing {
namespace {

using NJ = nlohmann::json;

Message msg(std::string role, std::optional<std::string> content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Each pair is a call id and its raw arguments text, which need not be valid JSON; every call
// names the same tool.
Message call_message(std::optional<std::string> content, std::vector<std::pair<std::string, std::string>> calls) {
  Message m = msg("assistant", std::move(content));
  // Makes the list present even when no calls are given, which differs from a message without
  // tool_calls.
  m.tool_calls.emplace();
  for (auto& [id, args] : calls) m.tool_calls->push_back(ToolCall{id, "function", FunctionCall{"get_units", args}});
  return m;
}

Message tool_result(std::string id, std::string content) {
  Message m = msg("tool", std::move(content));
  // This id ties the result to the call that asked for it.
  m.tool_call_id = std::move(id);
  return m;
}

// Only the store and the caches matter for the session commands.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store_open(dir_ / "app.db");
    ASSERT_TRUE(s.ok());
    store_ = *s;
  }
  // The bridge, knowledge, executor and blocking pool stay at their defaults, so only commands
  // that do without them can be tested here.
  AgentContext ctx() {
    AgentContext c;
    c.store = store_;
    c.settings = &settings_;
    c.transcripts = &transcripts_;
    c.cancel_handles = &cancel_handles_;
    c.change_sets = &change_sets_;
    c.run_locks = &run_locks_;
    return c;
  }
  // Saves a set without operations. The after value counts messages: 2 places the set behind
  // messages 0 and 1. Sets keep the order in which they were saved, which matters when their
  // positions do not rise.
  void add_set(const std::string& conv, uint64_t after) {
    ChangeSet set = new_change_set(conv, std::nullopt, {});
    set.after_message = after;
    ASSERT_TRUE(store_save_change_set(*store_, set).ok());
  }
  // The kinds of the history items, a change set shown by its after_message.
  std::vector<std::string> kinds(const std::string& conv) {
    auto h = session_history(ctx(), conv);
    EXPECT_TRUE(h.ok());
    std::vector<std::string> out;
    for (const auto& item : *h) {
      std::string k = item["kind"];
      // Appended piece by piece: "@" + std::string trips g++ 12's -Wrestrict at -O3.
      if (k == "change_set") k.append("@").append(std::to_string(item["change_set"]["after_message"].get<uint64_t>()));
      out.push_back(k);
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<Store> store_;
  SharedSettings settings_;
  TranscriptCache transcripts_;
  CancelHandles cancel_handles_;
  ChangeSetCache change_sets_;
  RunLocks run_locks_;
};

// An unknown conversation is no error: its history is empty, and deleting it succeeds with a JSON
// null.
TEST_F(SessionTest, EmptyConversation) {
  auto h = session_history(ctx(), "nothing");
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->empty());
  auto d = session_delete(ctx(), "nothing");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->is_null());
}

// Message 1 has only blank text, so it yields its two tool items and no assistant item; message 6
// yields its tool item first and then its text. Tool results get no item of their own, and neither
// does message 5 with its full "[Quorin Desk]" prefix, while the partial prefix in message 7 still
// counts as the user's words.
TEST_F(SessionTest, ItemsAndChangeSetPlacement) {
  const std::vector<Message> transcript = {
      msg("user", "first"),                                            // 0
      call_message("  ", {{"a", "{}"}, {"b", ""}}),                    // 1
      tool_result("a", "{\"error\":{\"code\":\"x\"}}"),                // 2
      tool_result("b", "{\"units\":1}"),                               // 3
      msg("assistant", "answer"),                                      // 4
      msg("user", "[Quorin Desk] Applied the change set."),           // 5
      call_message("text too", {{"c", "not json"}}),                   // 6
      msg("user", "[Quorin Des partial prefix"),                       // 7
  };
  ASSERT_TRUE(store_save_transcript(*store_, "conv", transcript).ok());
  add_set("conv", 0);
  add_set("conv", 6);  // stored before the next one: it holds back the set behind it
  add_set("conv", 2);
  add_set("conv", 8);
  // The set at 6 comes after "answer", once messages 0 to 5 are passed. The set at 2 was due
  // earlier but waits behind it, so both appear there. The set at 8 equals the message count and
  // closes the list.
  EXPECT_EQ(kinds("conv"), (std::vector<std::string>{"change_set@0", "user", "tool", "tool", "assistant",
                                                      "change_set@6", "change_set@2", "tool", "assistant", "user",
                                                      "change_set@8"}));
  auto h = *session_history(ctx(), "conv");
  EXPECT_FALSE(h[2]["ok"].get<bool>());      // stored as {"error"...}
  EXPECT_TRUE(h[3]["ok"].get<bool>());
  EXPECT_TRUE(h[3]["arguments"].is_null());  // empty arguments text
  EXPECT_TRUE(h[7]["ok"].get<bool>());       // no stored result
  EXPECT_TRUE(h[7]["arguments"].is_null());  // not JSON
  EXPECT_EQ(h[8]["text"], "text too");
  // Parsing and dumping again sorts the keys, so the comparison does not depend on the order in
  // which they were written.
  EXPECT_EQ(NJ::parse(json::dump(h[1])).dump(), R"({"images":[],"kind":"user","text":"first"})");
  // The stored sets are now cached.
  EXPECT_TRUE(change_sets_.get(h[0]["change_set"]["id"].get<std::string>()).has_value());
}

TEST_F(SessionTest, TheCachedCopyOfASetIsTheOneShown) {
  ASSERT_TRUE(store_save_transcript(*store_, "conv", {msg("user", "hello")}).ok());
  ChangeSet set = new_change_set("conv", std::nullopt, {proposed_operation(0, NJ{{"summary", "Set units"}})});
  // Equal to the message count, so the set follows the only message and is item 1 below.
  set.after_message = 1;
  ASSERT_TRUE(store_save_change_set(*store_, set).ok());
  // The apply moved on in memory, but its save to the store failed: the
  // stored copy is stale.
  ChangeSet moved = change_set_clone(set);
  moved.state = SetState::kApplied;
  moved.operations[0].status = OpStatus::kVerified;
  // Only the cache gets the new state; the store keeps the set as first saved, so the expected
  // values can come from the cache alone.
  change_sets_.put(moved);
  auto h = session_history(ctx(), "conv");
  ASSERT_TRUE(h.ok()) << h.error();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[1]["change_set"]["state"], "applied");
  EXPECT_EQ((*h)[1]["change_set"]["operations"][0]["status"], "verified");
}

TEST_F(SessionTest, DeleteDropsEverything) {
  ASSERT_TRUE(store_save_transcript(*store_, "gone", {msg("user", "hello")}).ok());
  add_set("gone", 1);
  // Reading the history first also puts the set into the cache, so the empty history after the
  // delete shows that no cached copy brings it back.
  ASSERT_EQ(kinds("gone").size(), 2u);
  auto list = session_list(ctx());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["title"], "hello");
  ASSERT_TRUE(session_delete(ctx(), "gone").ok());
  EXPECT_TRUE(session_list(ctx())->empty());
  EXPECT_TRUE(kinds("gone").empty());
}

TEST(ToolOutcomes, LaterResultWinsAndOnlyTheTextCounts) {
  // For "x" the later "{}" replaces the earlier error. The text for "y" is cut off and cannot be
  // parsed, yet its opening marks it as failed. The last message has no call id and adds no entry,
  // which leaves two.
  auto outcomes = tool_outcomes({tool_result("x", "{\"error\":1}"), tool_result("x", "{}"),
                                 tool_result("y", "{\"error\"...cut"), msg("tool", "{\"error\":1}")});
  EXPECT_TRUE(outcomes["x"]);
  EXPECT_FALSE(outcomes["y"]);
  EXPECT_EQ(outcomes.size(), 2u);
}

}  // namespace
}  // namespace qd::testing
