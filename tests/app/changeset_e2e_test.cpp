// Change sets through the real dispatcher: the simulated bridge as a child
// process, app.db in a temporary folder, a scripted loopback AI service for
// the turns, and the page's channel recorded.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "bridge/bridge.h"
#include "changeset/changeset.h"
#include "store/store.h"
#include "support/test_support.h"
#include "test_shell.h"

namespace qd {
namespace {

using NJ = nlohmann::json;
using testing::ScopedEnv;

// The blank line ends a server-sent event; without it the client would go on waiting for more of
// the same event.
std::string sse(const NJ& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// The whole text travels in a single delta, so a turn with this answer gives one "delta" event.
// The expected lists of event types further down count on that.
NJ text_answer(const std::string& text) {
  return {{"status", 200},
          {"headers", {{"Content-Type", "text/event-stream"}}},
          {"chunks", {sse({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}), "data: [DONE]\n\n"}}};
}

// One streamed answer that calls the given tools, in order.
NJ tool_answer(const std::vector<std::pair<std::string, NJ>>& calls) {
  NJ chunks = NJ::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    // The index keeps the calls of one answer apart, and the ids count from 1, so the first is
    // "call_1". The arguments are dumped to a string because the chat completions format carries
    // them as JSON text, not as an object.
    NJ call = {{"index", i},
               {"id", "call_" + std::to_string(i + 1)},
               {"type", "function"},
               {"function", {{"name", calls[i].first}, {"arguments", calls[i].second.dump()}}}};
    chunks.push_back(sse({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}));
  }
  chunks.push_back("data: [DONE]\n\n");
  return {{"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"chunks", chunks}};
}

NJ chat_script(const NJ& responses) {
  return {{"routes", {{{"method", "POST"}, {"path", "/chat/completions"}, {"responses", responses}}}}};
}

// Polls every 20 ms until the limit, then asks once more, so a condition that came true during the
// last sleep still counts. The steady clock keeps the limit right if the system time is changed
// meanwhile.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A text that cannot be read marks the test as failed but still returns an empty set, so callers
// that index operations must check the count themselves.
ChangeSet read_set(const std::string& text) {
  auto set = read_change_set(text);
  EXPECT_TRUE(set.ok()) << text;
  return set.ok() ? *set : ChangeSet{};
}

std::vector<OpStatus> statuses(const ChangeSet& set) {
  std::vector<OpStatus> out;
  for (const auto& op : set.operations) out.push_back(op.status);
  return out;
}

// Brings up the whole app for one test. start() must come first: it prepares the services and the
// environment, sets the app up and waits for the bridge. Tests then get a pending set from a chat
// turn, or from make_set without using up an AI answer, send commands as the page would, and
// compare the events, the stored data and the bridge's trace.
class ChangeSetThroughDispatcher : public ::testing::Test {
 protected:
  void TearDown() override {
    // app_ is empty when a test stops before start() has made it. The window event goes out while
    // the runtime still runs, so that closing the app can use it; the runtime is shut down after
    // that.
    if (app_) on_window_event(*app_, shell::WindowEvent::kDestroyed);
    runtime_.shutdown();
  }

  // The AI server comes first because its address goes into the environment, and the scenario file
  // and variables are in place before the services are made. A failed ASSERT in here leaves only
  // this function, and the test body would still go on.
  void start(const NJ& scenario, const std::vector<NJ>& ai_responses, const std::string& solve_seconds = "2") {
    ai_ = std::make_unique<testing::FakeHttpServer>(chat_script(NJ(ai_responses)));
    testing::write_file(dir_ / "scenario.json", scenario.dump());
    env("QUORIN_BRIDGE_FAKE", "1");
    env("QUORIN_BRIDGE_PYTHON", testing::python_executable());
    env("QUORIN_BRIDGE_DIR", std::nullopt);
    env("QUORIN_BRIDGE_SCENARIO", (dir_ / "scenario.json").string());
    env("QUORIN_BRIDGE_STATE", std::nullopt);
    env("QUORIN_BRIDGE_SOLVE_SECONDS", solve_seconds);
    env("QUORIN_AI_BASE_URL", ai_->base_url());
    env("QUORIN_AI_API_KEY", "e2e-key");
    app_ = std::make_unique<App>(runtime_, dir_.path(), default_services(runtime_, dir_.path()));
    ASSERT_TRUE(setup_app(*app_, emitter_).ok());
    state_ = app_->state();
    // The bridge attaches in the background after setup_app has returned. make_set needs previews
    // from it and the attached project, so the test may not go on before that.
    ASSERT_TRUE(wait_until([&] { return bridge_state(*state_->bridge).kind == BridgeState::Kind::kAttached; }))
        << json::dump(bridge_status(*state_->bridge));
  }

  // The overrides are kept in a member because they must last for the whole test; a local
  // ScopedEnv would end with this function.
  void env(const char* name, const std::optional<std::string>& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  testing::Reply call(const std::string& name, const NJ& payload,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    // A command without an answer is recorded as a failure and replaced by a default reply, so the
    // caller can go on without a check of its own.
    auto reply = testing::send_call(*app_, name, payload)->wait(limit);
    EXPECT_TRUE(reply.has_value()) << name << " did not answer";
    return reply.value_or(testing::Reply{});
  }

  // Runs changeset_apply to its end; the events on its channel.
  std::vector<NJ> apply(const std::string& id, testing::Reply* reply = nullptr) {
    auto rec = testing::send_call(*app_, "changeset_apply", NJ{{"changeSetId", id}, {"onEvent", {{"__channel", 9}}}});
    auto r = rec->wait(std::chrono::seconds(90));
    EXPECT_TRUE(r.has_value()) << "the apply did not end";
    if (reply != nullptr && r) *reply = *r;
    if (r) {
      EXPECT_TRUE(r->ok) << r->json;
      // The answer must be the last thing to come. For a run with ten events, ten must have been
      // seen before the answer; a smaller number means that events trailed behind it.
      EXPECT_EQ(rec->events_before_answer(), rec->events().size()) << "the answer came before the turn ended";
    }
    std::vector<NJ> out;
    for (const auto& [channel, text] : rec->events()) out.push_back(NJ::parse(text));
    return out;
  }

  // A pending set of the bridge's previews of these writes.
  ChangeSet make_set(const std::string& conversation, const std::vector<std::pair<std::string, NJ>>& writes) {
    std::vector<json::Value> previews;
    for (const auto& [tool, args] : writes) {
      // The previews come from the simulated bridge one after the other, in the order of the
      // writes, and block_on waits for each. One that fails leaves a null in its place, so the
      // later operations keep their positions.
      BridgeResult p = block_on(runtime_.executor(), preview_tool(state_->bridge, tool, args));
      EXPECT_TRUE(p.ok()) << tool << ": " << (p.ok() ? "" : p.error().message);
      previews.push_back(p.ok() ? *p : json::Value());
    }
    return make_set_of(conversation, std::move(previews));
  }

  ChangeSet make_set_of(const std::string& conversation, std::vector<json::Value> previews) {
    std::vector<Operation> ops;
    // The number of operations made so far is the index of the next one, so they are numbered from
    // 0 in the order of the previews.
    for (auto& p : previews) ops.push_back(proposed_operation(ops.size(), std::move(p)));
    ChangeSet set = new_change_set(conversation, attached_project(*state_->bridge), std::move(ops));
    // Saving gets both the sets in memory and the store, so the commands can find the set by its
    // id just like one that the model proposed.
    save_change_set(state_->change_sets, *state_->store, set);
    return set;
  }

  // What the desk sent to the bridge so far (from the bridge's trace).
  std::vector<NJ> bridge_requests() {
    std::vector<NJ> out;
    std::istringstream lines(testing::read_file(dir_ / "logs" / "bridge-trace.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      // Exceptions are switched off here: the bridge may still be writing the file, and a
      // half-written last line then gives a discarded value, which is_object() filters out below,
      // instead of ending the test.
      NJ entry = NJ::parse(line, nullptr, false);
      if (entry.is_object() && entry["dir"] == "in" && entry.contains("msg")) out.push_back(entry["msg"]);
    }
    return out;
  }

  std::vector<Message> stored_messages(const std::string& conversation) {
    auto m = store_load_messages(*state_->store, conversation);
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : std::vector<Message>{};
  }

  json::Value read_tool(const std::string& name) {
    // Goes straight to the bridge, past change sets and the chat, so a reading taken before a
    // change can be compared with one taken after it.
    BridgeResult r = block_on(runtime_.executor(), call_tool(state_->bridge, name, json::Value::object(), 30));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : json::Value();
  }

  // Members are destroyed in reverse order, so the folder, declared first, goes last, after the
  // app that keeps its database in it.
  testing::TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<testing::FakeHttpServer> ai_;
  Runtime runtime_{4, 2};
  std::unique_ptr<App> app_;
  testing::TestEmitter emitter_;
  std::shared_ptr<AppState> state_;
};

// A set of three proposed by the model, applied: the first does not verify,
// the second fails, the third is skipped; the model hears the outcome in a
// note and reports on the same channel.
TEST_F(ChangeSetThroughDispatcher, ApplyReportsEveryOperationAndContinuesTheTurn) {
  // The hint is expected in the operation's error later on, joined to the message by a space.
  const NJ refused = {{"code", -32000},
                      {"message", "QUORIN refused the change."},
                      {"data", {{"code", "invalid_arguments"}, {"hint", "Check the value."}}}};
  // The rule concerns set_ambient_conditions alone, so the second operation fails while the first
  // is written. The three AI answers serve, in order, the request that proposes the calls, the one
  // that closes that turn, and the report after the apply.
  start({{"rules", {{{"method", "change.apply"}, {"tool", "set_ambient_conditions"}, {"actions", {"error"}},
                     {"error", refused}}}}},
        {tool_answer({{"set_global_mesh", {{"min_gap_size_m", 1e-6}}},
                      {"set_ambient_conditions", {{"temperature_k", 300.0}}},
                      {"set_calculation_control", {{"max_iterations", 200}}}}),
         text_answer("Three changes are queued."), text_answer("The gap was raised; the temperature failed.")});

  auto chat = testing::send_call(*app_, "chat_send",
                                 NJ{{"conversationId", "conv-cs"}, {"text", "Tune the setup."},
                                    {"onEvent", {{"__channel", 7}}}, {"images", nullptr}});
  ASSERT_TRUE(chat->wait(std::chrono::seconds(60)).has_value());
  std::optional<ChangeSet> proposed;
  for (const auto& [channel, text] : chat->events()) {
    NJ e = NJ::parse(text);
    // A later change_set event replaces an earlier one, so the last state of the proposal is the
    // one that is kept.
    if (e["type"] == "change_set") proposed = read_set(e["change_set"].dump());
  }
  ASSERT_TRUE(proposed.has_value());
  ASSERT_EQ(proposed->operations.size(), 3u);
  EXPECT_EQ(proposed->state, SetState::kPending);

  testing::Reply reply;
  const std::vector<NJ> events = apply(proposed->id, &reply);
  EXPECT_EQ(reply.json, "null");
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["type"]);
  // Six change_set events: one as the apply begins, two for each of the two operations that are
  // tried, and one at the end. The other four belong to the turn that follows, which makes 1 + 2 +
  // 2 + 1 + 4 = 10.
  EXPECT_EQ(types, (std::vector<std::string>{"change_set", "change_set", "change_set", "change_set", "change_set",
                                             "change_set", "started", "delta", "message", "done"}));
  // The comparison above does not stop the test when it fails, so the length is required here
  // before events are read by index.
  ASSERT_EQ(events.size(), 10u);
  using S = OpStatus;
  // A mismatch does not stop the apply but a failure does. The third operation therefore goes from
  // proposed to skipped without being applied, in the same event that turns the set to applied.
  const std::vector<std::pair<SetState, std::vector<OpStatus>>> expected = {
      {SetState::kApplying, {S::kProposed, S::kProposed, S::kProposed}},
      {SetState::kApplying, {S::kApplying, S::kProposed, S::kProposed}},
      {SetState::kApplying, {S::kMismatch, S::kProposed, S::kProposed}},
      {SetState::kApplying, {S::kMismatch, S::kApplying, S::kProposed}},
      {SetState::kApplying, {S::kMismatch, S::kFailed, S::kProposed}},
      {SetState::kApplied, {S::kMismatch, S::kFailed, S::kSkipped}},
  };
  for (size_t k = 0; k < expected.size(); ++k) {
    ChangeSet seen = read_set(events[k]["change_set"].dump());
    EXPECT_EQ(seen.state, expected[k].first) << k;
    EXPECT_EQ(statuses(seen), expected[k].second) << k;
  }
  const ChangeSet final_set = read_set(events[5]["change_set"].dump());
  const Operation& gap = final_set.operations[0];
  // The mismatched write was still answered by QUORIN, so it has a result, checks and the data to
  // undo it, and no error. The failed one is the reverse: an error and a null result.
  EXPECT_EQ(gap.result["status"], "mismatch");
  EXPECT_FALSE(gap.checks.is_null());
  EXPECT_EQ(gap.undo["tool"], "set_global_mesh");
  EXPECT_FALSE(gap.error.has_value());
  EXPECT_EQ(final_set.operations[1].error, "QUORIN refused the change. Check the value.");
  EXPECT_TRUE(final_set.operations[1].result.is_null());
  EXPECT_FALSE(final_set.operations[2].error.has_value());

  // The model was told the outcome in the note, which the turn stored.
  const NJ last = NJ::parse(ai_->requests().back()["body"].get<std::string>());
  // The note is the last message of the last request and has the role user, so the model reads it
  // as the newest input of the conversation.
  EXPECT_EQ(last["messages"].back()["role"], "user");
  EXPECT_EQ(last["messages"].back()["content"], outcome_note(final_set));
  const auto messages = stored_messages("conv-cs");
  ASSERT_GE(messages.size(), 2u);
  // The note lies just before the answer to it, hence the second message from the end. The length
  // check above keeps the subtraction from wrapping below zero.
  EXPECT_EQ(messages[messages.size() - 2].content, outcome_note(final_set));
  EXPECT_EQ(messages.back().content, "The gap was raised; the temperature failed.");

  // The Changes page and the history see the applied set.
  auto list = call("changeset_list", NJ::object());
  ASSERT_TRUE(list.ok);
  NJ listed = NJ::parse(list.json);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(read_set(listed[0].dump()), final_set);
  // Compares the text itself, so the list must carry the same writing of a set as
  // write_change_set, with the same order of keys.
  EXPECT_EQ(list.json, "[" + write_change_set(final_set) + "]");
  EXPECT_EQ(*store_get_change_set(*state_->store, final_set.id), final_set);
}

// Decisions are taken once: a second apply or a reject while an apply runs,
// and a second reject, are refused; unknown ids are reported.
TEST_F(ChangeSetThroughDispatcher, DecisionsAreTakenOnce) {
  // The delay of 3 seconds holds the first operation in "applying" long enough for the commands
  // below to arrive during the apply.
  start({{"rules", {{{"method", "change.apply"}, {"tool", "set_units"}, {"actions", {"delay"}}, {"seconds", 3}}}}},
        {text_answer("Done.")});
  ChangeSet slow = make_set("conv-d", {{"set_units", {{"temperature", "K"}}}, {"set_global_mesh", {{"level", 5}}}});
  // The answer is not awaited here, because the following commands must meet an apply that is
  // still running.
  auto running = testing::send_call(*app_, "changeset_apply",
                                    NJ{{"changeSetId", slow.id}, {"onEvent", {{"__channel", 3}}}});
  // Saved as it goes: the list shows the operation being written.
  ASSERT_TRUE(wait_until([&] {
    NJ listed = NJ::parse(call("changeset_list", NJ::object()).json);
    // The size is checked before the first element is read, since the list might not hold the set.
    return listed.size() == 1 && listed[0]["operations"][0]["status"] == "applying";
  }));
  NJ listed = NJ::parse(call("changeset_list", NJ::object()).json);
  EXPECT_EQ(listed[0]["state"], "applying");
  // The inner quotes belong to the text: a refusal is answered as a JSON string, and the tests
  // compare that raw JSON.
  const std::string decided = "\"This change set has already been decided.\"";
  auto again = call("changeset_apply", NJ{{"changeSetId", slow.id}, {"onEvent", {{"__channel", 4}}}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.json, decided);
  auto reject = call("changeset_reject", NJ{{"changeSetId", slow.id}});
  EXPECT_EQ(reject.json, decided);
  auto verify = call("changeset_verify", NJ{{"changeSetId", slow.id}});
  // Verifying has its own refusal: what counts is that the set is not applied yet, not that it has
  // been decided.
  EXPECT_EQ(verify.json, "\"Only an applied change set can be verified again.\"");
  auto done = running->wait(std::chrono::seconds(60));
  ASSERT_TRUE(done.has_value());
  // The refused commands leave the running apply undisturbed, and it ends with its usual null.
  EXPECT_EQ(done->json, "null");

  ChangeSet other = make_set("conv-d", {{"set_global_mesh", {{"level", 4}}}});
  auto rejected = call("changeset_reject", NJ{{"changeSetId", other.id}});
  ASSERT_TRUE(rejected.ok) << rejected.json;
  ChangeSet r = read_set(rejected.json);
  EXPECT_EQ(r.state, SetState::kRejected);
  EXPECT_EQ(statuses(r), std::vector<OpStatus>{OpStatus::kRejected});
  EXPECT_EQ(call("changeset_reject", NJ{{"changeSetId", other.id}}).json, decided);
  EXPECT_EQ(call("changeset_apply", NJ{{"changeSetId", other.id}, {"onEvent", {{"__channel", 5}}}}).json, decided);
  const std::string note =
      "[Quorin Desk] The user rejected change set " + other.id + "; nothing was written to QUORIN.";
  int notes = 0;
  // The comparison adds 1 for each equal message. The reject was sent twice, and a single note
  // shows that the refused one wrote nothing to the conversation.
  for (const auto& m : stored_messages("conv-d")) notes += m.content == note;
  EXPECT_EQ(notes, 1);
  EXPECT_EQ((*store_get_change_set(*state_->store, other.id))->state, SetState::kRejected);

  const std::string gone = "\"This change set no longer exists.\"";
  for (const char* command : {"changeset_reject", "changeset_verify", "changeset_undo"}) {
    EXPECT_EQ(call(command, NJ{{"changeSetId", "cs-404"}}).json, gone) << command;
  }
  EXPECT_EQ(call("changeset_apply", NJ{{"changeSetId", "cs-404"}, {"onEvent", {{"__channel", 6}}}}).json, gone);
  auto bad = call("changeset_reject", NJ{{"changeSetId", 5}});
  EXPECT_FALSE(bad.ok);
  // A number in place of the id is refused while the arguments are read, so the message names the
  // argument and the command and not a missing change set.
  EXPECT_NE(bad.json.find("invalid args `changeSetId` for command `changeset_reject`"), std::string::npos);
}

// Re-verify sees a value changed in QUORIN since the apply; undo proposes the
// reverse in reverse order and its apply restores the values; highlighting
// sends the stored selector.
TEST_F(ChangeSetThroughDispatcher, ReverifyUndoAndHighlight) {
  const NJ refused = {{"code", -32000}, {"message", "Ambient conditions are locked."}};
  // The first rule sets the mesh level to 2 when the set is verified again, which plays the part
  // of a user's edit in QUORIN. The second lets two previews of set_ambient_conditions pass, those
  // of make_set and of the first undo, and refuses the third.
  start({{"rules",
          {{{"method", "change.verify"}, {"tool", "set_global_mesh"}, {"actions", {"edit"}},
            {"edit", {{"tool", "set_global_mesh"}, {"arguments", {{"level", 2}}}}}},
           // The third preview of this tool (the second undo's) is refused.
           {{"method", "change.preview"}, {"tool", "set_ambient_conditions"}, {"skip", 2}, {"actions", {"error"}},
            {"error", refused}}}}},
        {text_answer("Reported.")});
  // Both readings are taken before anything is written; the end of the test compares the model
  // with them.
  const json::Value mesh_before = read_tool("get_mesh_settings");
  const json::Value calc_before = read_tool("get_calculation_control");
  ChangeSet set = make_set("conv-u", {{"set_global_mesh", {{"level", 6}}},
                                      {"set_ambient_conditions", {{"temperature_k", 300.0}}},
                                      {"set_calculation_control", {{"max_iterations", 200}}}});
  const auto events = apply(set.id);
  ASSERT_GE(events.size(), 8u);
  // With three operations that succeed there are 1 + 2 * 3 + 1 = 8 change_set events, so index 7
  // holds the final state. For a single operation the same count gives 4, hence the index 3 in
  // other tests.
  const ChangeSet applied = read_set(events[7]["change_set"].dump());
  EXPECT_EQ(statuses(applied), std::vector<OpStatus>(3, OpStatus::kVerified));

  auto verified = call("changeset_verify", NJ{{"changeSetId", set.id}});
  ASSERT_TRUE(verified.ok) << verified.json;
  const ChangeSet again = read_set(verified.json);
  EXPECT_EQ(statuses(again), (std::vector<OpStatus>{OpStatus::kMismatch, OpStatus::kVerified, OpStatus::kVerified}));
  // The check compares the value now in the model, 2 after the edit, with the 6 that the operation
  // wrote.
  EXPECT_EQ(again.operations[0].checks[0]["actual"], 2);
  EXPECT_EQ(again.operations[0].checks[0]["expected"], 6);
  EXPECT_EQ(again.operations[0].result, applied.operations[0].result) << "re-verify keeps the apply answer";
  EXPECT_EQ(*store_get_change_set(*state_->store, set.id), again);

  auto undone = call("changeset_undo", NJ{{"changeSetId", set.id}});
  ASSERT_TRUE(undone.ok) << undone.json;
  const ChangeSet undo = read_set(undone.json);
  // Undo writes nothing to QUORIN by itself. It gives a new set that is pending and has to be
  // applied like the others.
  EXPECT_EQ(undo.state, SetState::kPending);
  ASSERT_EQ(undo.operations.size(), 3u);
  std::vector<std::string> tools;
  for (const auto& op : undo.operations) {
    // The number of tools collected so far is the position in the new set: the reversed operations
    // are numbered afresh from 0 and do not keep their old indexes.
    EXPECT_EQ(op.index, tools.size());
    tools.push_back(op.preview["tool"]);
  }
  EXPECT_EQ(tools, (std::vector<std::string>{"set_calculation_control", "set_ambient_conditions", "set_global_mesh"}));
  const auto messages = stored_messages("conv-u");
  // after_message counts the stored messages including the note about this undo, so the note must
  // be stored before the count is taken.
  EXPECT_EQ(undo.after_message, messages.size());
  EXPECT_EQ(messages.back().content, "[Quorin Desk] The user asked to undo change set " + set.id +
                                         ". Undo change set " + undo.id +
                                         " with 3 operation(s) is waiting for their review.");
  EXPECT_EQ(*store_get_change_set(*state_->store, set.id), again) << "the undone set stays as it was";

  // Undoing again, with one reversal refused: the rest is proposed, warned.
  auto partly = call("changeset_undo", NJ{{"changeSetId", set.id}});
  ASSERT_TRUE(partly.ok) << partly.json;
  const ChangeSet partial = read_set(partly.json);
  // The refused reversal is left out and the numbering closes up, so the mesh operation has index
  // 1 here and not 2. The reason is added as a warning to the operation in front of it, so the
  // user still learns what will not be undone.
  ASSERT_EQ(partial.operations.size(), 2u);
  EXPECT_EQ(partial.operations[0].preview["tool"], "set_calculation_control");
  EXPECT_EQ(partial.operations[1].preview["tool"], "set_global_mesh");
  EXPECT_EQ(partial.operations[1].index, 1u);
  ASSERT_FALSE(partial.operations[0].warnings.empty());
  EXPECT_EQ(partial.operations[0].warnings.back(), "Not undoable: Ambient conditions are locked.");

  // This applies the complete first undo, not the partial one, so all three operations run and the
  // final state is again at index 7.
  const auto undo_events = apply(undo.id);
  ASSERT_GE(undo_events.size(), 8u);
  EXPECT_EQ(statuses(read_set(undo_events[7]["change_set"].dump())), std::vector<OpStatus>(3, OpStatus::kVerified));
  // The mesh was at level 2 by now and not at the 6 that was applied. The reversal writes the
  // original value back rather than a difference, so the reading still matches.
  EXPECT_EQ(read_tool("get_mesh_settings"), mesh_before);
  EXPECT_EQ(read_tool("get_calculation_control"), calc_before);

  // Highlighting: a null selector is sent as it is; no target, no request.
  ChangeSet targeted = make_set_of("conv-u", {json::Value::parse(R"({"tool":"x","target":{"selector":null}})"),
                                              json::Value::parse(R"({"tool":"y","target":{}})")});
  auto shown = call("changeset_highlight", NJ{{"changeSetId", targeted.id}, {"index", 0}});
  ASSERT_TRUE(shown.ok) << shown.json;
  EXPECT_EQ(NJ::parse(shown.json)["cleared"], true);
  // Relies on the highlight being the newest request in the trace, so nothing else may be sent to
  // the bridge between the command and this line.
  const NJ sent = bridge_requests().back();
  EXPECT_EQ(sent["method"], "tool.call");
  EXPECT_EQ(sent["params"], (NJ{{"name", "highlight_geometry"}, {"arguments", {{"selector", nullptr}}}}));
  const std::string no_target = R"({"code":"no_target","message":"This operation has no geometry to highlight."})";
  // The four calls below fail for different reasons: a target without a selector, an index past
  // the end, an operation without a target and an unknown set. The unchanged count shows that none
  // of them reached the bridge.
  const size_t before = bridge_requests().size();
  EXPECT_EQ(call("changeset_highlight", NJ{{"changeSetId", targeted.id}, {"index", 1}}).json, no_target);
  EXPECT_EQ(call("changeset_highlight", NJ{{"changeSetId", targeted.id}, {"index", 2}}).json, no_target);
  EXPECT_EQ(call("changeset_highlight", NJ{{"changeSetId", set.id}, {"index", 0}}).json, no_target);
  EXPECT_EQ(call("changeset_highlight", NJ{{"changeSetId", "cs-404"}, {"index", 0}}).json, no_target);
  EXPECT_EQ(bridge_requests().size(), before);
  // A negative index cannot be an index at all, so here the test asks just for a refusal and not
  // for the no_target answer.
  EXPECT_FALSE(call("changeset_highlight", NJ{{"changeSetId", targeted.id}, {"index", -1}}).ok);
}

// A "document" write refreshes the session; a timed-out write tells the user
// that it may have been made after all.
TEST_F(ChangeSetThroughDispatcher, DocumentRefreshAndTimeoutHint) {
  // The delay of 2.5 seconds must stay above the 1 second timeout given to set_units below;
  // open_model is not affected by the rule.
  start({{"rules", {{{"method", "change.apply"}, {"tool", "set_units"}, {"actions", {"delay"}}, {"seconds", 2.5}}}}},
        {text_answer("Reported.")});
  ChangeSet open = make_set("conv-t", {{"open_model", {{"path", "C:\\Models\\HeatSink\\heatsink.sldprt"}}}});
  const auto events = apply(open.id);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(statuses(read_set(events[3]["change_set"].dump())), std::vector<OpStatus>{OpStatus::kVerified});
  std::vector<std::string> methods;
  for (const auto& r : bridge_requests()) methods.push_back(r["method"]);
  auto it = std::find(methods.begin(), methods.end(), "change.apply");
  ASSERT_NE(it, methods.end());
  // The status must be asked for directly after the write, before another request, so that the
  // document shown by bridge_status below is the newly opened one.
  EXPECT_EQ(*(it + 1), "session.status");
  EXPECT_EQ(NJ::parse(call("bridge_status", NJ::object()).json)["document"], "C:\\Models\\HeatSink\\heatsink.sldprt");

  BridgeResult units = block_on(runtime_.executor(), preview_tool(state_->bridge, "set_units", {{"length", "mm"}}));
  ASSERT_TRUE(units.ok());
  json::Value quick = *units;
  // The time limit is part of the preview and is stored with the operation, so changing it here
  // makes the later apply give up after 1 second. make_set would not let the preview be changed,
  // hence make_set_of.
  quick["timeout_s"] = 1;
  ChangeSet late = make_set_of("conv-t", {quick});
  const auto late_events = apply(late.id);
  ASSERT_GE(late_events.size(), 4u);
  const ChangeSet failed = read_set(late_events[3]["change_set"].dump());
  EXPECT_EQ(statuses(failed), std::vector<OpStatus>{OpStatus::kFailed});
  // The limit of 1 appears in the text. The write is reported as failed although the bridge was
  // merely slow, so the message has to tell the user to look before trying again.
  EXPECT_EQ(failed.operations[0].error,
            "QUORIN did not answer within 1 s. QUORIN may still be working on it, or waiting on a dialog. Check the "
            "QUORIN window; the change may have been made after all, so read the model again before retrying.");
}

// While another set's calculation holds the solving counter, an ordinary
// write goes beside it as "side.apply" without the busy overlay.
TEST_F(ChangeSetThroughDispatcher, SideApplyWhileAnotherSetSolves) {
  // The calculation takes 4 seconds, and the second apply has to fit into that time; a shorter one
  // could end before is_solving is checked again below.
  start(NJ::object(), {text_answer("Reported.")}, "4");
  ChangeSet solve = make_set("conv-s", {{"run_solver", NJ::object()}});
  ChangeSet copy = make_set("conv-s", {{"create_project", {{"name", "Copy"}}}});
  auto running = testing::send_call(*app_, "changeset_apply",
                                    NJ{{"changeSetId", solve.id}, {"onEvent", {{"__channel", 3}}}});
  ASSERT_TRUE(wait_until([&] { return is_solving(*state_->bridge); }));
  // Remembers how much the window had been sent before the second apply, so that events of the
  // calculation itself are not searched. The lock is needed because the app may add events while
  // the test reads them.
  size_t mark = 0;
  {
    std::lock_guard<std::mutex> lock(emitter_.mutex_);
    mark = emitter_.events.size();
  }
  const auto events = apply(copy.id);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(statuses(read_set(events[3]["change_set"].dump())), std::vector<OpStatus>{OpStatus::kVerified});
  // The calculation is still running after the other set has been applied, so the side write did
  // not wait for it to end.
  EXPECT_TRUE(is_solving(*state_->bridge));
  bool side = false;
  for (const auto& r : bridge_requests()) {
    // The key is looked for first because a const JSON object must not be indexed with a key it
    // lacks. The last request with this preview decides, so a later one under another method would
    // make the check fail.
    if (r["params"].contains("preview") && r["params"]["preview"]["tool"] == "create_project") {
      side = r["method"] == "side.apply";
    }
  }
  EXPECT_TRUE(side);
  {
    std::lock_guard<std::mutex> lock(emitter_.mutex_);
    for (size_t k = mark; k < emitter_.events.size(); ++k) {
      // The busy overlay would be announced with this text, so its absence from the events since
      // the mark shows that the write left the window usable.
      EXPECT_EQ(emitter_.events[k].second.find("apply create_project"), std::string::npos);
    }
  }
  auto solved = running->wait(std::chrono::seconds(60));
  ASSERT_TRUE(solved.has_value());
  EXPECT_FALSE(is_solving(*state_->bridge));
}

// A turn whose messages cannot be stored (a full disk) ends with an error,
// not "done"; the messages wait in memory and go with the next good save.
// The outcome note of an apply is kept the same way, also when the turn
// after the apply fails.
TEST_F(ChangeSetThroughDispatcher, UnsavedConversationsAreReportedAndKept) {
  const NJ broken = {{"status", 500}, {"headers", {{"Content-Type", "application/json"}}},
                     {"body", R"({"error":{"message":"overloaded"}})"}};
  // The four answers are used in order: the first chat, the turn after the first apply, the turn
  // after the second apply, which gets the error 500, and the last chat.
  start(NJ::object(), {text_answer("Hello."), text_answer("Noted."), broken, text_answer("Again.")});
  // Plays a full disk through a second connection to the same database: a trigger aborts each
  // insert into messages, and dropping it frees the disk again. Other tables can still be written,
  // so change sets are saved as usual. A failed ASSERT in here leaves the lambda and not the test.
  auto fill_disk = [&](bool full) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "app.db").c_str(), &raw), SQLITE_OK);
    const char* sql = full ? "CREATE TRIGGER full_disk BEFORE INSERT ON messages BEGIN "
                             "SELECT RAISE(ABORT, 'database or disk is full'); END"
                           : "DROP TRIGGER full_disk";
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  };
  // The part after "Database error: " must equal the text raised by the trigger above.
  const std::string not_saved = not_saved_text("Database error: database or disk is full");
  auto types_of = [](const std::shared_ptr<testing::RecordedCall>& rec) {
    std::vector<std::string> out;
    for (const auto& [c, t] : rec->events()) out.push_back(NJ::parse(t)["type"]);
    return out;
  };

  fill_disk(true);
  auto hello = testing::send_call(*app_, "chat_send",
                                  NJ{{"conversationId", "conv-f"}, {"text", "Hi"}, {"onEvent", {{"__channel", 1}}}});
  ASSERT_TRUE(hello->wait(std::chrono::seconds(60)).has_value());
  // The model's answer still reaches the page in full; just the closing event differs, with the
  // error in the place of "done".
  EXPECT_EQ(types_of(hello), (std::vector<std::string>{"started", "delta", "message", "error"}));
  EXPECT_EQ(NJ::parse(hello->events().back().second)["message"], not_saved);
  EXPECT_TRUE(stored_messages("conv-f").empty());

  ChangeSet first = make_set("conv-f", {{"set_global_mesh", {{"level", 5}}}});
  auto events = apply(first.id);
  ASSERT_FALSE(events.empty());
  // The outcome note and the answer to it are now waiting in memory too, behind the two messages
  // of the first chat.
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_EQ(events.back()["message"], not_saved);
  EXPECT_TRUE(stored_messages("conv-f").empty());
  fill_disk(false);

  // The turn after this apply fails; its note is stored all the same, and
  // so is everything the full disk held back.
  ChangeSet second = make_set("conv-f", {{"set_global_mesh", {{"level", 4}}}});
  events = apply(second.id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error");
  // Messages can be stored again, so this error must be the one of the AI service and must not
  // speak of saving.
  EXPECT_EQ(events.back()["message"].get<std::string>().find("could not be saved"), std::string::npos);
  ChangeSet second_done = read_set(events[3]["change_set"].dump());
  auto stored = stored_messages("conv-f");
  // Two messages from the first chat, the first note with its answer, and the second note make
  // five. The failed turn adds no answer, and the held messages keep the order in which they
  // arose.
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0].content, "Hi");
  EXPECT_EQ(stored[1].content, "Hello.");
  EXPECT_EQ(stored[2].content, outcome_note(*state_->change_sets.get(first.id)));
  EXPECT_EQ(stored[3].content, "Noted.");
  EXPECT_EQ(stored[4].content, outcome_note(second_done));

  auto again = testing::send_call(*app_, "chat_send",
                                  NJ{{"conversationId", "conv-f"}, {"text", "And?"}, {"onEvent", {{"__channel", 2}}}});
  ASSERT_TRUE(again->wait(std::chrono::seconds(60)).has_value());
  EXPECT_EQ(types_of(again).back(), "done");
  // The five messages from before plus the new question and its answer: nothing that was saved
  // late is stored a second time.
  EXPECT_EQ(stored_messages("conv-f").size(), 7u);
}

}  // namespace
}  // namespace qd
