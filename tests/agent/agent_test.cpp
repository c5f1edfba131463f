/*
 * Runs whole chat turns against a scripted HTTP server that plays the AI service, and checks the
 * pure functions that build request bodies and tool definitions. A typical turn test starts the
 * bridge, points the engine at the server with use_service, calls send, and then compares what the
 * sink recorded, what the server was asked and what stored() reads back. Tests of cancelling and
 * ordering add a second thread, and tests of the store open their own SQLite connection to the
 * same app.db to damage or lock it. The AgentTools tests need no fixture and compare request
 * bodies byte for byte.
 */
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <random>
#include <set>

#include "agent_test_support.h"

namespace qd::testing {
namespace {

using NJ = nlohmann::json;

// Adds nothing of its own; store_, bridge_, runtime_ and change_sets_ used below come from
// EngineFixture.
class AgentTurnTest : public EngineFixture {};

// The two chunks reach the page as two deltas, followed by one message event with the joined text.
// send itself returns null on success: the answer travels through the sink.
TEST_F(AgentTurnTest, PlainAnswerStreamsThenStores) {
  start_bridge();
  FakeHttpServer ai(chat_script({streamed({text_chunk("Hel"), text_chunk("lo")})}));
  use_service(ai);
  auto sink = std::make_shared<RecordingSink>();
  auto r = send("conv-1", "hi", sink);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(sink->types(), (std::vector<std::string>{"started", "delta", "delta", "message", "done"}));
  EXPECT_EQ(sink->events()[3]["content"], "Hello");
  auto messages = stored("conv-1");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].content, "hi");
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].content, "Hello");

  // The request carried the system prompt, the live status and the user message.
  auto reqs = ai.requests();
  // A count other than one would make reqs[0] below meaningless or out of range, hence ASSERT.
  ASSERT_EQ(reqs.size(), 1u);
  auto body = NJ::parse(reqs[0]["body"].get<std::string>());
  ASSERT_GE(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // rfind(prefix, 0) == 0 means "starts with"; what follows the prefix is left open.
  EXPECT_EQ(body["messages"][1]["content"].get<std::string>().rfind("Live QUORIN session: Connected to ", 0), 0u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer test-key");
}

// One answer asks for four calls at once: two that only read and two writes. The reads are
// answered during the turn, the writes are collected into one change set for the user to decide
// on, and the second scripted answer closes the turn.
TEST_F(AgentTurnTest, ReadingToolSearchAndTwoWritesMakeOnePendingChangeSet) {
  start_bridge();
  FakeHttpServer ai(chat_script({
      streamed({tool_chunk(0, "call_a", "get_units", "{}"),
                tool_chunk(1, "call_b", "search_docs", "{\"query\":\"global mesh level\"}"),
                tool_chunk(2, "call_c", "set_units", "{\"system\":\"SI\",\"length\":\"mm\"}"),
                tool_chunk(3, "call_d", "set_global_mesh", "{\"level\":5}")}),
      streamed({text_chunk("Queued two changes.")}),
  }));
  use_service(ai);
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(send("conv-2", "set it up", sink).ok());

  const auto types = sink->types();
  // The calls run one after the other, so started and finished alternate at positions 1 to 8. The
  // delta is then 9, the message 10, the change set 11 and done 12; the fixed indexes below rely
  // on this.
  const std::vector<std::string> want = {"started",      "tool_started", "tool_finished", "tool_started",
                                         "tool_finished", "tool_started", "tool_finished", "tool_started",
                                         "tool_finished", "delta",        "message",       "change_set",
                                         "done"};
  ASSERT_EQ(types, want);
  // Positions of the four tool_finished events. A queued write counts as a success too.
  for (int i : {2, 4, 6, 8}) EXPECT_TRUE(sink->events()[i]["ok"].get<bool>()) << sink->events()[i].dump();

  const auto set = sink->events()[11]["change_set"];
  EXPECT_EQ(set["state"], "pending");
  // Just the two writes become operations, numbered from 0 among themselves and not by their place
  // among the four calls.
  ASSERT_EQ(set["operations"].size(), 2u);
  EXPECT_EQ(set["operations"][0]["index"], 0);
  EXPECT_EQ(set["operations"][1]["index"], 1);
  // user, assistant with calls, four tool results, final answer
  EXPECT_EQ(set["after_message"], 7);
  EXPECT_EQ(stored("conv-2").size(), 7u);

  // The set must be in the store as well as in the event, under the same id.
  auto sets = store_list_change_sets(*store_, std::string_view("conv-2"));
  ASSERT_TRUE(sets.ok());
  ASSERT_EQ(sets->size(), 1u);
  EXPECT_EQ((*sets)[0].id, set["id"]);

  // Nothing was written: the model was told the writes are only queued, and
  // the search answered from the package.
  auto body = NJ::parse(ai.requests()[1]["body"].get<std::string>());
  std::string tool_results;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "tool") tool_results += m["content"].get<std::string>();
  }
  EXPECT_NE(tool_results.find("\"queued\":true"), std::string::npos);
  EXPECT_NE(tool_results.find("\"method\":\"keyword\""), std::string::npos);
}

// The single scripted answer serves every request, so the turn can end only by its limit of twelve
// requests. send still succeeds; the failure is reported as the last event.
TEST_F(AgentTurnTest, TwelveRequestsWithoutAnAnswerFailAndStoreNothing) {
  start_bridge();
  // Every answer asks for another tool call; ids repeat across requests.
  FakeHttpServer ai(chat_script({streamed({tool_chunk(0, "", "list_feature_kinds", "{}")})}));
  use_service(ai);
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(send("conv-3", "loop", sink).ok());
  auto events = sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_EQ(events.back()["message"], "The assistant did not reach an answer within the tool-call limit.");
  EXPECT_EQ(ai.requests().size(), 12u);
  // Not even the user's message is kept from a turn that fails this way.
  EXPECT_TRUE(stored("conv-3").empty());
  // Generated call ids never repeat within the turn.
  std::set<std::string> ids;
  for (const auto& e : events) {
    if (e["type"] == "tool_started") {
      // insert().second is false for an id that is already in the set.
      EXPECT_TRUE(ids.insert(e["call_id"].get<std::string>()).second);
    }
  }
  // One call per answer, so twelve requests make twelve ids.
  EXPECT_EQ(ids.size(), 12u);
}

// In the first answer "call_0" is taken by the service, so the id-less call gets "call_1". In the
// second, 0 and 1 were used before and "call_2" is taken, which leaves "call_3". The id-less call
// comes first in both answers, so a number has to be checked against ids that appear later in the
// same answer.
TEST_F(AgentTurnTest, GivenCallIdsStayAndIdLessCallsGetUnusedOnes) {
  start_bridge();
  // The first id-less call would be "call_0" by position, which the service
  // gave to the next call; the second request numbers id-less calls afresh.
  FakeHttpServer ai(chat_script({
      streamed({tool_chunk(0, "", "get_units", "{}"), tool_chunk(1, "call_0", "list_feature_kinds", "{}")}),
      streamed({tool_chunk(0, "", "get_units", "{}"), tool_chunk(1, "call_2", "list_feature_kinds", "{}")}),
      streamed({text_chunk("Done.")}),
  }));
  use_service(ai);
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(send("conv-ids", "units", sink).ok());
  std::vector<std::string> started, finished;
  for (const auto& e : sink->events()) {
    if (e["type"] == "tool_started") started.push_back(e["call_id"]);
    if (e["type"] == "tool_finished") finished.push_back(e["call_id"]);
  }
  // In the order of the calls, not of the numbers.
  const std::vector<std::string> want = {"call_1", "call_0", "call_3", "call_2"};
  EXPECT_EQ(started, want);
  EXPECT_EQ(finished, want);
  std::vector<std::string> results;
  for (const auto& m : stored("conv-ids")) {
    // The stored tool messages must carry the same ids, since that is what ties a result to its
    // call.
    if (m.tool_call_id) results.push_back(*m.tool_call_id);
  }
  EXPECT_EQ(results, want);
  // The service saw its own ids again in the next request.
  auto body = NJ::parse(ai.requests()[1]["body"].get<std::string>());
  // This request follows the first answer only, so it holds that answer's two calls, the generated
  // id included.
  std::vector<std::string> sent;
  for (const auto& m : body["messages"]) {
    if (m.contains("tool_calls")) {
      for (const auto& c : m["tool_calls"]) sent.push_back(c["id"]);
    }
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"call_1", "call_0"}));
}

// Checks that a cancel ends the turn at once instead of waiting for a search that cannot be
// interrupted. The times are chosen to tell the two apart: the search stays blocked until send has
// returned or 3 s have passed since the cancel, while the turn must end within 2 s of it.
TEST_F(AgentTurnTest, StopAbandonsASearchStillRunning) {
  start_bridge();
  FakeHttpServer ai(chat_script({streamed({tool_chunk(0, "call_s", "search_docs", "{\"query\":\"mesh level\"}")}),
                                 streamed({text_chunk("never")})}));
  use_service(ai);
  // Both blocking threads are busy, so the search waits behind them: a
  // search that takes seconds.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // The shared future is copied into both jobs, so opening the one gate releases both threads.
  for (int i = 0; i < 2; ++i) asio::post(runtime_.blocking_pool(), [open] { open.wait(); });
  std::promise<void> returned;
  auto sink = std::make_shared<RecordingSink>();
  std::chrono::steady_clock::time_point stopped_at;
  // Waits for the tool to start, then cancels. The `returned` future is moved in and tells it that
  // send has come back.
  std::thread canceller([&, ended = returned.get_future()] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto t = sink->types();
      if (std::find(t.begin(), t.end(), "tool_started") != t.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Gives the turn time to be waiting for the search, so that the cancel arrives during the wait
    // and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopped_at = std::chrono::steady_clock::now();
    chat_cancel(ctx(), "conv-s");
    // The search finishes after 3 s at the latest, whatever the turn does.
    ended.wait_for(std::chrono::seconds(3));
    // Must be reached on every path, or the two pool threads would stay blocked for good.
    gate.set_value();
  });
  auto r = send("conv-s", "search", sink);
  const auto ended = std::chrono::steady_clock::now();
  // Signalled before the join: the canceller waits for it, and the join would otherwise take the
  // full 3 s.
  returned.set_value();
  // Joined before the first ASSERT, because a failing ASSERT returns and destroying a joinable
  // thread ends the process. It also makes reading stopped_at below free of a race.
  canceller.join();
  ASSERT_TRUE(r.ok()) << r.error();
  // Well before the search could end (3 s after the cancel).
  EXPECT_LT(ended - stopped_at, std::chrono::milliseconds(2000));
  // No tool_finished, since the search's result was abandoned, and no error: a cancelled turn ends
  // with a plain done.
  EXPECT_EQ(sink->types(), (std::vector<std::string>{"started", "tool_started", "done"}));
  EXPECT_EQ(ai.requests().size(), 1u);
  EXPECT_TRUE(stored("conv-s").empty());
}

TEST_F(AgentTurnTest, CancelMidStreamSendsDoneAloneAndKeepsTheTranscript) {
  start_bridge();
  nlohmann::json hang = streamed({text_chunk("partial")});
  // Leaves just the one text event in the stream, so the turn is still reading when the cancel
  // comes.
  hang["chunks"] = NJ::array({sse(text_chunk("partial"))});
  hang["hang"] = true;
  FakeHttpServer ai(chat_script({hang}));
  use_service(ai);
  auto sink = std::make_shared<RecordingSink>();
  std::thread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Two events mean that started and the first delta have arrived. The deadline keeps this
    // thread from waiting forever should the turn fail earlier.
    while (sink->types().size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    chat_cancel(ctx(), "conv-4");
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(send("conv-4", "hi", sink).ok());
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The partial text was shown as a delta but never becomes a message event or a stored row.
  EXPECT_EQ(sink->types(), (std::vector<std::string>{"started", "delta", "done"}));
  EXPECT_TRUE(stored("conv-4").empty());
}

TEST_F(AgentTurnTest, CancelDuringAReadToolEndsWithoutToolFinished) {
  // The rule holds the answer to get_units back for 5 s, which leaves a wide window for the cancel
  // to land inside the call.
  start_bridge(R"({"rules": [{"method": "tool.call", "tool": "get_units", "actions": ["delay"], "seconds": 5}]})");
  FakeHttpServer ai(chat_script({streamed({tool_chunk(0, "call_x", "get_units", "{}")}),
                                 streamed({text_chunk("never")})}));
  use_service(ai);
  auto sink = std::make_shared<RecordingSink>();
  // Cancel as soon as the tool has started; the cancel is looked at first.
  std::thread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto t = sink->types();
      if (std::find(t.begin(), t.end(), "tool_started") != t.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    chat_cancel(ctx(), "conv-5");
  });
  ASSERT_TRUE(send("conv-5", "units?", sink).ok());
  canceller.join();
  EXPECT_EQ(sink->types(), (std::vector<std::string>{"started", "tool_started", "done"}));
  // The scripted "never" answer was not asked for, so the turn did not go on after the cancel.
  EXPECT_EQ(ai.requests().size(), 1u);
  EXPECT_TRUE(stored("conv-5").empty());
}

// The service's own error text must reach the page. As with the tool-call limit, send succeeds and
// the failure is an event.
TEST_F(AgentTurnTest, ServiceFailureSendsErrorAloneAndStoresNothing) {
  start_bridge();
  FakeHttpServer ai(chat_script({{{"status", 500}, {"body", "{\"error\":{\"message\":\"overloaded\"}}"}}}));
  use_service(ai);
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(send("conv-6", "hi", sink).ok());
  auto types = sink->types();
  // ASSERT because events()[1] is read next.
  ASSERT_EQ(types, (std::vector<std::string>{"started", "error"}));
  EXPECT_NE(sink->events()[1]["message"].get<std::string>().find("overloaded"), std::string::npos);
  EXPECT_TRUE(stored("conv-6").empty());
}

TEST_F(AgentTurnTest, TwoSendsToOneConversationRunOneAfterTheOther) {
  start_bridge();
  FakeHttpServer ai(chat_script({streamed({text_chunk("first")}, 150), streamed({text_chunk("second")})}));
  use_service(ai);
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  // Needs its own thread: send returns only when its turn is over, and the second send has to be
  // made while the first is running.
  std::thread first([&] { EXPECT_TRUE(send("conv-7", "one", a).ok()); });
  // The first run holds the conversation once its request reached the service.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ai.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(send("conv-7", "two", b).ok());
  first.join();
  // The second run saw the first run's messages in its history.
  auto reqs = ai.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto body = NJ::parse(reqs[1]["body"].get<std::string>());
  std::vector<std::string> contents;
  for (const auto& m : body["messages"]) {
    if (m["role"] != "system") contents.push_back(m["content"].get<std::string>());
  }
  // Had the turns overlapped, "first" would be missing, as the second request would have been
  // written before the first answer was stored.
  EXPECT_EQ(contents, (std::vector<std::string>{"one", "first", "two"}));
  // Two turns with a question and an answer each.
  EXPECT_EQ(stored("conv-7").size(), 4u);
}

// While a calculation runs, the offer to the model shrinks to three tools, and a call to another
// tool is refused without ending the turn.
TEST_F(AgentTurnTest, WhileSolvingOnlyTheThreeToolsRun) {
  // Long enough that the calculation outlasts the turn on a loaded machine.
  env_.emplace_back(std::make_unique<ScopedEnv>("QUORIN_BRIDGE_SOLVE_SECONDS", "120"));
  // Comes after the variable is set, so that the bridge can pick it up when it starts.
  start_bridge();
  // Start a calculation through the write path the change sets use.
  auto preview = block_on(runtime_.executor(), preview_tool(bridge_, "run_solver", NJ::object()));
  ASSERT_TRUE(preview.ok()) << preview.error().message;
  // Runs in the background, since the turn below has to take place during the calculation. The
  // lambda captures nothing and takes its values as parameters: parameters live in the coroutine's
  // frame, whereas captures would be gone with the temporary lambda after this statement.
  runtime_.spawn([](std::shared_ptr<Bridge> b, json::Value p) -> Task<void> {
    (void)co_await apply_preview(b, std::move(p));
  }(bridge_, *preview));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Without this wait the turn might begin before the bridge counts as solving and be offered the
  // whole catalogue.
  while (!is_solving(*bridge_)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FakeHttpServer ai(chat_script({streamed({tool_chunk(0, "c1", "get_units", "{}"),
                                           tool_chunk(1, "c2", "search_docs", "{\"query\":\"mesh\"}")}),
                                 streamed({text_chunk("ok")})}));
  use_service(ai);
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(send("conv-8", "how is it going", sink).ok());
  auto events = sink->events();
  ASSERT_GE(events.size(), 5u);
  // Events 1 and 2 belong to get_units, 3 and 4 to search_docs. The first is refused although the
  // service asked for it without having been offered it; the search needs no solver and still
  // works.
  EXPECT_FALSE(events[2]["ok"].get<bool>());
  EXPECT_EQ(events[2]["error"], "QUORIN is solving; its tools are unavailable until the calculation finishes.");
  EXPECT_TRUE(events[4]["ok"].get<bool>());

  auto body = NJ::parse(ai.requests()[0]["body"].get<std::string>());
  std::vector<std::string> names;
  for (const auto& t : body["tools"]) names.push_back(t["function"]["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"create_project", "search_docs", "stop_solver"}));
  EXPECT_EQ(body["messages"][1]["content"], "Live QUORIN session: " + std::string(kSolvingNotice));
}

// Goes through three stages: a damaged row makes a turn's save fail without touching the rows, the
// row is mended through a second connection, and the next turn then writes what was held back.
TEST_F(AgentTurnTest, AnUnreadableStoreNeverWipesStoredRows) {
  start_bridge();
  Message old;
  old.role = "user";
  old.content = "stored earlier";
  ASSERT_TRUE(store_save_transcript(*store_, "conv-9", {old, old}).ok());
  // A second connection damages one stored row so that reading fails.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "app.db").c_str(), &db), SQLITE_OK);
  // The rows are numbered from 0, so this damages the second of the two and leaves the first
  // readable.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE messages SET body = 'not json' WHERE seq = 1", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  FakeHttpServer ai(chat_script({streamed({text_chunk("answer")}), streamed({text_chunk("second")})}));
  use_service(ai);
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(send("conv-9", "hi", sink).ok());
  // The turn ran on an empty history, but its save did not replace the rows
  // it could not read; the page is told that nothing was saved.
  EXPECT_EQ(sink->types().back(), "error");
  // The parser takes the "n" of "not json" for the start of null and stops at the "o", which is
  // column 2.
  EXPECT_EQ(sink->events().back()["message"],
            not_saved_text("Unreadable stored message: expected ident at line 1 column 2"));
  db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "app.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM messages WHERE session_id = 'conv-9'", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Both rows are still there, the damaged one included, and the failed turn added none.
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
  // The page was told the messages are kept while the program runs: once the
  // store reads again, the next save writes them after the stored ones.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE messages SET body = '{\"role\":\"user\",\"content\":\"mended\"}' WHERE seq = 1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto again = std::make_shared<RecordingSink>();
  ASSERT_TRUE(send("conv-9", "more", again).ok());
  EXPECT_EQ(again->types().back(), "done");
  std::vector<std::string> contents;
  for (const auto& m : stored("conv-9")) contents.push_back(m.content.value_or(""));
  // Two stored rows, then the two messages of the turn whose save failed, then the two of this
  // turn. "hi" and "answer" are there only because they were kept in memory in between.
  EXPECT_EQ(contents, (std::vector<std::string>{"stored earlier", "mended", "hi", "answer", "more", "second"}));
}

// If a save kept the cache locked while it waits for SQLite, every reader would stall with it. The
// test blocks a save on purpose and reads the cache meanwhile.
TEST_F(AgentTurnTest, ASaveWaitingOnTheDatabaseLeavesTheCacheFree) {
  Message one;
  one.role = "user";
  one.content = "one";
  Status first;
  save_transcript(ctx(), "conv-a", {one}, &first);
  ASSERT_TRUE(first.ok()) << first.error();
  // Another connection holds the database's write lock, so the next save
  // waits inside SQLite.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "app.db").c_str(), &db), SQLITE_OK);
  // IMMEDIATE takes the write lock right away; a plain BEGIN would take none until the first
  // write.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Message two = one;
  two.content = "two";
  // std::launch::async forces a real thread. A deferred call would run only at get(), and the loop
  // below would never see the new message.
  auto saving = std::async(std::launch::async, [&] {
    Status st;
    save_transcript(ctx(), "conv-a", {two}, &st);
    return st;
  });
  // Readers of the cache are served meanwhile: the cached list already holds
  // the new message while the save still waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Two messages can only come from the cache here, since the database cannot have accepted the
  // second one yet.
  while (load_transcript(ctx(), "conv-a").size() != 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A zero wait only asks for the state: timeout means the save was still running after the cache
  // had been read.
  EXPECT_EQ(saving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Ends the transaction and frees the write lock, which lets the waiting save finish.
  ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Status st = saving.get();
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(stored("conv-a").size(), 2u);
}

TEST_F(AgentTurnTest, ASetStillApplyingHasNothingToUndo) {
  start_bridge();
  ChangeSet set = new_change_set("conv-u", std::nullopt, {proposed_operation(0, NJ{{"summary", "Set units"}})});
  ASSERT_TRUE(store_save_change_set(*store_, set).ok());
  // An apply owns the set and has written its first operation, whose answer
  // named the reversal.
  auto claimed = change_sets_.claim(set, SetState::kApplying);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  ChangeSet applying = std::move(claimed).value();
  // Verified and with a known reversal, this operation would be undoable on its own. Only the
  // set's applying state stands against it, and that is what the test is about.
  applying.operations[0].status = OpStatus::kVerified;
  applying.operations[0].undo = NJ{{"tool", "set_units"}, {"arguments", {{"system", "SI"}, {"length", "mm"}}}};
  // Makes the progress visible to changeset_undo, which is given nothing but the id.
  save_change_set(change_sets_, *store_, applying);
  auto r = block_on(runtime_.executor(), changeset_undo(ctx(), applying.id));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Nothing in this change set can be undone.");
  EXPECT_TRUE(stored("conv-u").empty());  // no undo note either
  // Gives back the claim taken above, as no real apply is running that would do it.
  change_sets_.release(applying.id);
}

// A request body as the plain JSON writer makes it from the messages.
std::string reference_body(const std::vector<Message>& messages, const std::string& tools_json) {
  // The model name, temperature and key order are spelled out by hand because the comparison is
  // byte for byte. With no tools the key is left out altogether instead of holding an empty list.
  json::Value list = json::Value::array();
  for (auto& m : request_messages(messages)) list.push_back(std::move(m));
  std::string out = "{\"model\":\"quorin-desk\",\"messages\":" + json::dump(list);
  if (!tools_json.empty()) out += ",\"tools\":" + tools_json;
  return out + ",\"temperature\":0.2,\"stream\":true}";
}

TEST(AgentTools, WrittenRequestTextsMakeTheSameBody) {
  // A fixed seed, and mt19937 gives the same sequence everywhere, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  // Quotes, an empty text, and multi-byte characters with control characters, so that escaping is
  // covered.
  const char* texts[] = {"hi \"there\"", "", "\xe4\xb8\xad\n\t", "[Quorin Desk] note"};
  AiClientConfig config;
  config.model = "quorin-desk";
  const WrittenTools tools = write_tools(NJ::parse(R"([{"type":"function","function":{"name":"a"}}])"));
  for (int round = 0; round < 200; ++round) {
    std::vector<Message> messages;
    // 0 to 11 messages; the empty list is a case of its own.
    const size_t n = rng() % 12;
    for (size_t k = 0; k < n; ++k) {
      Message m;
      m.role = std::vector<std::string>{"user", "assistant", "tool", "system"}[rng() % 4];
      // One message in four has no content at all, which is not the same as an empty text.
      if (rng() % 4 != 0) m.content = texts[rng() % 4];
      if (m.role == "user" && rng() % 2 == 0) m.images = {"data:image/png;base64,A" + std::to_string(k)};
      if (m.role == "assistant" && rng() % 2 == 0) {
        m.tool_calls = std::vector<ToolCall>{ToolCall{"c" + std::to_string(k), "function", {"get_units", "{}"}}};
      }
      if (m.role == "tool") m.tool_call_id = "c" + std::to_string(k);
      messages.push_back(std::move(m));
    }
    // Some texts written beforehand (as the cache holds them), some not.
    std::vector<std::string> written(messages.size());
    std::vector<RequestMessage> list;
    for (size_t k = 0; k < messages.size(); ++k) {
      // An empty string stands for "not written yet". `written` has its full size before the loop,
      // so the addresses put into the list stay valid.
      if (rng() % 3 != 0) written[k] = request_message_text(messages[k]);
      list.push_back(RequestMessage{&messages[k], &written[k]});
    }
    ASSERT_EQ(chat_request_body(config, list, tools), reference_body(messages, tools.json)) << "round " << round;
  }
}

// The same history must give the same bytes whether it comes from the store (second turn) or from
// the cache (third turn).
TEST_F(AgentTurnTest, ALongHistoryGoesOutAsTheSameBody) {
  start_bridge();
  FakeHttpServer ai(chat_script({streamed({text_chunk("one")}), streamed({text_chunk("two")}),
                                 streamed({text_chunk("three")})}));
  use_service(ai);
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(send("conv-b", "first", sink).ok());
  chat_reset(ctx(), "conv-b");  // the next turn reads the history from the store
  ASSERT_TRUE(send("conv-b", "second", sink).ok());
  ASSERT_TRUE(send("conv-b", "third", sink).ok());  // and this one from the cache
  const auto reqs = ai.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::vector<Message> all = stored("conv-b");
  ASSERT_EQ(all.size(), 6u);
  // Starts at 1 because the first request had no history to carry.
  for (size_t r = 1; r < 3; ++r) {
    const std::string body = reqs[r]["body"].get<std::string>();
    const NJ parsed = NJ::parse(body);
    std::vector<Message> expected;
    // The two leading system messages, the prompt and the live status, are copied from the request
    // itself; the rest must match the store.
    for (int k = 0; k < 2; ++k) {
      Message system;
      system.role = "system";
      system.content = parsed["messages"][k]["content"].get<std::string>();
      expected.push_back(system);
    }
    // Before answer r the history holds r full turns and the new question: 3 messages for request
    // 1, 5 for request 2.
    expected.insert(expected.end(), all.begin(), all.begin() + static_cast<ptrdiff_t>(2 * r + 1));
    const std::string tools = parsed.contains("tools") ? json::dump(json::Value::parse(parsed["tools"].dump())) : "";
    EXPECT_EQ(body, reference_body(expected, tools)) << "request " << r;
  }
}

TEST(AgentTools, CatalogueTurnsIntoDefinitions) {
  const std::vector<json::Value> catalogue = {
      NJ{{"name", "a"}, {"kind", "read"}, {"summary", "A"}, {"parameters", {{"type", "object"}}}},
      NJ{{"name", "b"}, {"kind", "Read"}},
      NJ{{"name", "c"}, {"kind", "admin"}},
      NJ{{"name", "d"}},
      NJ{{"name", "e"}, {"kind", "write"}},
      NJ{{"name", 5}, {"kind", "write"}},
      NJ{{"name", "create_project"}, {"kind", "write"}, {"summary", "Create"}},
  };
  auto defs = tool_definitions_from(catalogue, false);
  // Seven entries give four definitions, and search_docs is put after them.
  ASSERT_EQ(defs.size(), 5u);
  EXPECT_EQ(NJ::parse(json::dump(defs[0])).dump(),
            R"({"function":{"description":"A","name":"a","parameters":{"type":"object"}},"type":"function"})");
  // A missing summary or missing parameters turn into null; the entry is not dropped for it.
  EXPECT_TRUE(defs[1]["function"]["description"].is_null());
  EXPECT_TRUE(defs[1]["function"]["parameters"].is_null());
  EXPECT_EQ(defs.back()["function"]["name"], "search_docs");
  // The entry whose name is the number 5 is left out although its kind is write.
  EXPECT_EQ(write_tool_names(catalogue), (std::vector<std::string>{"e", "create_project"}));

  // While solving, create_project is the only catalogue entry kept; search_docs and stop_solver
  // follow it.
  auto solving = tool_definitions_from(catalogue, true);
  ASSERT_EQ(solving.size(), 3u);
  EXPECT_EQ(solving[0]["function"]["name"], "create_project");
  EXPECT_EQ(solving[2]["function"]["name"], "stop_solver");
  // An empty catalogue has no create_project to keep, so just the two built-in tools remain.
  auto none = tool_definitions_from({}, true);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(json::dump(stop_solver_tool_definition()["function"]["parameters"]),
            R"({"properties":{"save_results":{"default":true,"type":"boolean"}},"type":"object"})");
}

// The offer a turn keeps per catalogue puts the same bytes in the request
// body as the definitions written afresh, and a new catalogue (the bridge
// described itself again) is never answered with the old one's tools.
TEST(AgentTools, TheKeptOfferWritesTheSameBodyAndFollowsTheCatalogue) {
  std::vector<json::Value> catalogue = {
      NJ{{"name", "a"}, {"kind", "read"}, {"summary", "Ä \"quoted\"\n"}, {"parameters", {{"type", "object"}}}},
      NJ{{"name", "create_project"}, {"kind", "write"}, {"summary", "Create"}, {"parameters", {{"x", 1.5}}}},
  };
  AiClientConfig config;
  config.model = "quorin-desk";
  std::vector<Message> messages(1);
  messages[0].role = "user";
  messages[0].content = "hi";
  for (bool solving : {false, true}) {
    auto offer = tool_offer(catalogue, solving);
    // The umlaut, quotes and newline in the summary make a difference in escaping between the two
    // ways show up here.
    EXPECT_EQ(chat_request_body(config, messages, offer->tools),
              chat_request_body(config, messages, json::Value(tool_definitions_from(catalogue, solving))));
    EXPECT_EQ(offer->write_names, write_tool_names(catalogue));
    EXPECT_EQ(tool_offer(catalogue, solving), offer);  // kept, not made again
  }
  auto before = tool_offer(catalogue, false);
  catalogue[0]["summary"] = "changed";
  // The same vector object with changed contents, so an offer kept by the catalogue's address
  // alone would be wrongly reused.
  auto after = tool_offer(catalogue, false);
  EXPECT_NE(after, before);
  EXPECT_NE(after->tools.json.find("changed"), std::string::npos);
  // "quoted" occurred only in the replaced summary.
  EXPECT_EQ(after->tools.json.find("quoted"), std::string::npos);
}

TEST(AgentTools, ToolResultsAreCutAtACharacterBoundary) {
  // Exactly 40,000 bytes pass unchanged, so the limit itself is still allowed.
  std::string exact(40000, 'a');
  EXPECT_EQ(cut_tool_result(exact), exact);
  // 39,999 bytes and a three-byte character make 40,002. A cut at 40,000 would keep only the
  // character's first byte, so the whole character has to go.
  std::string over = std::string(39999, 'a') + "\xE6\xB0\xB4";  // byte 40,000 inside a character
  std::string cut = cut_tool_result(over);
  // The note is 55 bytes: the newline, three for the ellipsis and 51 of text. It is added on top
  // of the limit, so a cut result may be longer than 40,000 bytes.
  EXPECT_EQ(cut.size(), 39999u + 55u);
  EXPECT_EQ(cut.substr(39999), "\n\xE2\x80\xA6[truncated; narrow the request, e.g. with a filter]");
}

}  // namespace
}  // namespace qd::testing
