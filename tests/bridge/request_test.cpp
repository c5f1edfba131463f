// Requests with time-outs, the Busy and Stuck overlays, the watchdog, the
// ready task, cancellation and the write-tool preview/apply.
#include "bridge/internal.h"
#include "bridge_fixture.h"

namespace qd::testing {
namespace {

using Kind = BridgeState::Kind;

class bridge_request : public BridgeFixture {
 protected:
  size_t pending_count(Bridge& b) {
    std::lock_guard<std::mutex> lock(b.pending_mutex);
    return b.pending.size();
  }
};

const char* kLongHint =
    "QUORIN may still be working on it, or waiting on a dialog. Check the QUORIN window; the change may have been "
    "made after all, so read the model again before retrying.";

TEST_F(bridge_request, ReadyTaskFillsTheCatalogueAndAttaches) {
  auto b = start_attached(fast(4321));
  auto tools = tool_catalogue(*b);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["name"], "create_project");
  EXPECT_EQ(qd::bridge_state(*b), BridgeState::attached("QUORIN 2026", "C:/m/wing.sldprt", "Wing"));
  auto reqs = peer_requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "bridge.describe");
  EXPECT_EQ(reqs[1]["method"], "session.attach");
  EXPECT_EQ(reqs[1]["params"], (json::Value{{"pid", 4321}}));

  // A restart whose describe has no "tools" keeps the catalogue; an empty one empties it.
  set_env("QD_PEER_TOOLS", R"({"other":1})");
  ASSERT_TRUE(bridge_restart(b).ok());
  ASSERT_TRUE(wait_until([&] { return qd::bridge_state(*b).kind == Kind::kAttached; }));
  EXPECT_EQ(tool_catalogue(*b).size(), 2u);
  set_env("QD_PEER_TOOLS", R"({"tools":[]})");
  ASSERT_TRUE(bridge_restart(b).ok());
  ASSERT_TRUE(wait_until([&] { return tool_catalogue(*b).empty(); }));
}

// A ready task whose process was replaced drops its outcome: it neither
// attaches through the new process nor overwrites its state.
TEST_F(bridge_request, StaleReadyTaskDropsItsOutcome) {
  set_env("QD_PEER_DESCRIBE_DELAY_MS", "700");
  auto b = make(fast());
  ASSERT_TRUE(bridge_start(b).ok());
  ASSERT_TRUE(wait_until([&] {
    auto m = peer_methods();
    return !m.empty() && m.back() == "bridge.describe";
  }));
  clear_events();
  ASSERT_TRUE(bridge_restart(b).ok());
  ASSERT_TRUE(wait_until([&] { return qd::bridge_state(*b).kind == Kind::kAttached; }));
  ASSERT_TRUE(wait_for_event(*b));
  // The restart failed the old describe at once, long before the new process
  // could attach: a stale task that went on would have sent its attach first.
  auto m = peer_methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "session.attach"), 1);
  // Starting, then the new process's Detached and Attached, nothing else.
  std::vector<Kind> kinds;
  for (const auto& e : events()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kStarting, Kind::kDetached, Kind::kAttached}));
  EXPECT_EQ(tool_catalogue(*b).size(), 2u);
}

TEST_F(bridge_request, TimeoutLeavesStuckUntilThePingSaysNotBusy) {
  auto b = start_attached(fast());
  auto r = run(tracked_request(b, "list_features", "never", json::Value::object(), 1));
  ASSERT_FALSE(r.ok());
  BridgeError expected = new_bridge_error("timeout", "QUORIN did not answer within 1 s.");
  expected.hint = std::string(kDialogHint);
  EXPECT_EQ(r.error(), expected);
  EXPECT_EQ(qd::bridge_state(*b), BridgeState::stuck("list_features", std::string(kDialogHint)));
  EXPECT_EQ(pending_count(*b), 0u);

  // While Stuck, tracked requests are refused without a word to the bridge...
  size_t sent = peer_lines().size();
  auto refused = run(call_tool(b, "list_features", json::Value::object(), 30));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "stuck");
  EXPECT_EQ(refused.error().message, "QUORIN is not responding.");
  EXPECT_EQ(refused.error().hint, "Close any open dialog in QUORIN, or restart the bridge.");
  EXPECT_EQ(peer_lines().size(), sent);
  // ...plain ones still go out.
  ASSERT_TRUE(run(qd::bridge_request(b, "set_busy", json::Value{{"busy", true}}, 5)).ok());

  runtime_.spawn(stuck_watchdog(b, std::chrono::milliseconds(100)));
  ASSERT_TRUE(wait_until([&] {
    auto m = peer_methods();
    return std::count(m.begin(), m.end(), "ping") >= 2;
  }));
  EXPECT_EQ(qd::bridge_state(*b).kind, Kind::kStuck) << "busy true keeps Stuck";
  ASSERT_TRUE(run(qd::bridge_request(b, "set_busy", json::Value{{"busy", false}}, 5)).ok());
  EXPECT_TRUE(wait_until([&] { return qd::bridge_state(*b).kind == Kind::kAttached; }));
}

TEST_F(bridge_request, ZeroAndHugeTimeouts) {
  auto b = start_attached(fast());
  auto zero = run(qd::bridge_request(b, "never", json::Value::object(), 0));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "QUORIN did not answer within 0 s.");
  // A time-out beyond the clock waits without limit instead of overflowing.
  auto huge = run(qd::bridge_request(b, "echo", json::Value{{"a", 1}}, UINT64_MAX));
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge.value(), (json::Value{{"a", 1}}));
}

TEST_F(bridge_request, TrackedOutcomesMoveTheState) {
  auto b = start_attached(fast());
  clear_events();
  // "session_status" answers refresh the base state...
  set_base_state(*b, BridgeState::detached(std::nullopt));
  ASSERT_TRUE(run(call_tool(b, "session_status", json::Value::object(), 10)).ok());
  EXPECT_EQ(qd::bridge_state(*b).kind, Kind::kAttached);
  // ...and "disconnected" errors detach it.
  auto r = run(call_tool(b, "disconnect", json::Value::object(), 10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(qd::bridge_state(*b), BridgeState::detached("QUORIN went away."));
  // Any other error ends the overlay too.
  auto other = run(tracked_request(b, "x", "no.such.method", json::Value::object(), 10));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().code, "unknown_method");
  EXPECT_EQ(qd::bridge_state(*b), BridgeState::detached("QUORIN went away."));
  auto ev = events();
  EXPECT_EQ(ev[1], BridgeState::busy("session_status"));
  EXPECT_EQ(ev.back(), BridgeState::detached("QUORIN went away."));
}

TEST_F(bridge_request, AbandonedRequestsCleanUp) {
  auto b = start_attached(fast());
  CancelSender cancel(runtime_.executor());
  auto watch = cancel.subscribe();
  auto hanging = launch(race_cancel(tracked_request(b, "create_project", "never", json::Value::object(), 30), watch));
  ASSERT_TRUE(wait_until([&] { return peer_methods().back() == "never"; }));
  EXPECT_EQ(qd::bridge_state(*b), BridgeState::busy("create_project"));
  cancel.send(true);
  EXPECT_EQ(hanging.get(), std::nullopt);
  EXPECT_EQ(pending_count(*b), 0u);
  EXPECT_EQ(qd::bridge_state(*b).kind, Kind::kAttached) << "the abandoned overlay ended";

  // A cancel that is already there wins before anything is written.
  size_t sent = peer_lines().size();
  auto pre = run(preview_tool_cancellable(b, "create_project", json::Value::object(), watch));
  EXPECT_EQ(pre, std::nullopt);
  EXPECT_EQ(peer_lines().size(), sent);
}

TEST_F(bridge_request, ApplyToolSequence) {
  auto b = start_attached(fast());
  clear_events();
  json::Value preview = {{"tool", "open_model"}, {"op", "document"}, {"summary", "Open"}};
  auto r = run(apply_tool(b, "open_model", json::Value{{"path", "a.prt"}, {"_preview", preview}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["method"], "change.apply");
  auto reqs = peer_requests();
  size_t n = reqs.size();
  ASSERT_GE(n, 3u);
  EXPECT_EQ(reqs[n - 3]["method"], "change.preview");
  EXPECT_EQ(reqs[n - 3]["params"]["name"], "open_model");
  EXPECT_EQ(reqs[n - 2]["method"], "change.apply");
  EXPECT_EQ(reqs[n - 2]["params"], (json::Value{{"preview", preview}}));
  EXPECT_EQ(reqs[n - 1]["method"], "session.status");
  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], BridgeState::busy("open_model"));
  EXPECT_EQ(ev[2], BridgeState::busy("apply open_model"));

  // Without "tool" the label is "apply change"; no "document", no refresh.
  clear_events();
  auto plain = run(apply_tool(b, "create_project", json::Value{{"_preview", {{"tool", 5}, {"op", "Document"}}}}));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(events()[2], BridgeState::busy("apply change"));
  EXPECT_EQ(peer_methods().back(), "change.apply");
}

TEST_F(bridge_request, ApplyErrorsAndTimeouts) {
  auto b = start_attached(fast());
  // A failed apply keeps its own hint-less error; no refresh.
  auto failed = run(apply_tool(b, "open_model", json::Value{{"_preview", {{"op", "document"}, {"_apply_error", "No."}}}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error()["code"], "apply_failed");
  EXPECT_EQ(peer_methods().back(), "change.apply");
  // "timeout_s" bounds an ordinary apply; its time-out carries the longer hint.
  auto late = run(apply_tool(b, "x", json::Value{{"_preview", {{"timeout_s", 1}, {"_apply_delay_ms", 3000}}}}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error()["message"], "QUORIN did not answer within 1 s.");
  EXPECT_EQ(late.error()["hint"], kLongHint);
  EXPECT_EQ(qd::bridge_state(*b), BridgeState::stuck("apply change", std::string(kDialogHint)));
  // While Stuck (and not solving) a preview is refused at once.
  auto refused = run(apply_tool(b, "x", json::Value::object()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error()["code"], "stuck");
}

TEST_F(bridge_request, LongRunningAppliesHoldTheSolvingFlag) {
  auto b = start_attached(fast());
  // timeout_s is ignored for a long calculation: 1 s would fail this 3 s apply.
  json::Value long_a = {{"long_running", true}, {"timeout_s", 1}, {"_apply_delay_ms", 3000}};
  json::Value long_b = {{"long_running", true}, {"_apply_delay_ms", 600}};
  auto a = launch(apply_tool(b, "solve", json::Value{{"_preview", long_a}}));
  ASSERT_TRUE(wait_until([&] { return is_solving(*b); }));
  auto c = launch(apply_tool(b, "solve", json::Value{{"_preview", long_b}}));
  ASSERT_TRUE(c.get().ok());
  EXPECT_TRUE(is_solving(*b)) << "the other calculation still runs";
  // While solving, previews and ordinary applies go out on the side.
  ASSERT_TRUE(run(apply_tool(b, "rename", json::Value::object())).ok());
  auto m = peer_methods();
  EXPECT_EQ(m[m.size() - 2], "side.preview");
  EXPECT_EQ(m[m.size() - 1], "side.apply");
  ASSERT_TRUE(a.get().ok());
  EXPECT_FALSE(is_solving(*b));
  // A failed long apply clears it as well; "long_running" must be exactly true.
  ASSERT_FALSE(run(apply_tool(b, "solve", json::Value{{"_preview", {{"long_running", true}, {"_apply_error", "x"}}}})).ok());
  EXPECT_FALSE(is_solving(*b));
}

// The answers of one read let their requests go on once the read's lines are
// handled, at once and in order; outside a read, an answer queues its request.
TEST(ResumeBatchTest, RequestsGoOnAfterTheReadThatAnsweredThem) {
  Runtime rt(kProgramLoopThreads, 1);
  std::vector<std::string> log;  // touched only on the one loop thread
  std::vector<std::shared_ptr<PendingReply>> replies;
  for (int i = 0; i < 3; ++i) replies.push_back(std::make_shared<PendingReply>());
  Latch waiting(rt.executor());
  int parked = 0;
  for (int i = 0; i < 3; ++i) {
    rt.spawn([](std::shared_ptr<PendingReply> r, int i, std::vector<std::string>* log,
                std::vector<std::shared_ptr<PendingReply>>* all, Latch* waiting, int* parked) -> Task<void> {
      if (++*parked == 3) waiting->open();
      co_await PendingReply::async_wait(r, asio::use_awaitable);
      log->push_back("resumed " + std::to_string(i));
      // Request 0 answers request 2 while it goes on: that answer is queued.
      if (i == 0) (*all)[2]->answer(json::Value::object());
    }(replies[i], i, &log, &replies, &waiting, &parked));
  }
  block_on(rt.executor(), [](Latch* w) -> Task<void> { co_await w->wait(); }(&waiting));

  auto read = [&]() -> Task<void> {
    {
      ResumeBatch batch;
      replies[1]->answer(json::Value::object());
      log.push_back("line 1");
      replies[0]->answer(json::Value::object());
      log.push_back("line 2");
      batch.resume_all();
      log.push_back("read done");
    }
    co_await sleep_for(std::chrono::milliseconds(20));
    log.push_back("later");
  };
  block_on(rt.executor(), read());
  EXPECT_EQ(log, (std::vector<std::string>{"line 1", "line 2", "resumed 1", "resumed 0", "read done", "resumed 2",
                                           "later"}));
  rt.shutdown();
}

// A request's line is the very text the JSON writer gives its object.
TEST(RequestLineTest, MatchesTheWriter) {
  const json::Value cases[] = {json::Value::object(), json::Value(nullptr), json::Value{{"b", 1}, {"a", "é\n\""}},
                               json::Value::array({1, "x"})};
  const std::string methods[] = {"ping", "tool.call", "q\"u\\o\x01te", std::string("bad\xff", 4)};
  uint64_t id = 0;
  for (const auto& params : cases) {
    for (const auto& method : methods) {
      json::Value object = json::Value::object();
      object["id"] = id;
      object["jsonrpc"] = "2.0";
      object["method"] = method;
      object["params"] = params;
      EXPECT_EQ(request_line(id, method, params), json::dump(object) + "\n") << method;
      id = id * 10 + 7;
    }
  }
}

}  // namespace
}  // namespace qd::testing
