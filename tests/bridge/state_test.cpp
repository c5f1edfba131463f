// The bridge state: its JSON, the overlay rules and their publication.
#include <atomic>
#include <thread>

#include "bridge_fixture.h"

namespace qd::testing {
namespace {

using Kind = BridgeState::Kind;

// The fixture bears the name of the function it exercises, so inside these tests a bare
// bridge_state means this class. Reads of the state are therefore written qd::bridge_state.
class bridge_state : public BridgeFixture {};

TEST_F(bridge_state, JsonShapes) {
  struct Case {
    BridgeState state;
    std::string json;
  };
  std::vector<Case> cases = {
      {BridgeState::starting(), R"({"state":"starting"})"},
      {BridgeState::detached(std::nullopt), R"({"state":"detached","reason":null})"},
      {BridgeState::detached("gone"), R"({"state":"detached","reason":"gone"})"},
      {BridgeState::attached(std::nullopt, std::nullopt, std::nullopt),
       R"({"state":"attached","version":null,"document":null,"project":null})"},
      {BridgeState::attached("Q 2026", "C:/m/ü.prt", "P"),
       R"({"state":"attached","version":"Q 2026","document":"C:/m/ü.prt","project":"P"})"},
      {BridgeState::busy("apply change"), R"({"state":"busy","operation":"apply change"})"},
      {BridgeState::stuck("list_features", "h"), R"({"state":"stuck","operation":"list_features","hint":"h"})"},
      {BridgeState::failed("boom"), R"({"state":"failed","message":"boom"})"},
  };
  // The comparison is byte for byte, so state has to come first and the other members in the
  // listed order. An absent text is written as null, not left out.
  for (const auto& c : cases) EXPECT_EQ(json::dump(bridge_state_json(c.state)), c.json);
  // An absent text differs from an empty one.
  EXPECT_FALSE(BridgeState::detached(std::nullopt) == BridgeState::detached(""));
}

TEST_F(bridge_state, ErrorJson) {
  BridgeError e = new_bridge_error("timeout", "late");
  EXPECT_EQ(json::dump(bridge_error_json(e)), R"({"code":"timeout","message":"late"})");
  e.hint = "wait";
  // The hint is set before the data, yet data is dumped first: an error's members come out in byte
  // order. While unset, both are left out altogether, unlike the null texts of a state.
  e.data = {{"x", 1}};
  EXPECT_EQ(json::dump(bridge_error_json(e)), R"({"code":"timeout","data":{"x":1},"hint":"wait","message":"late"})");
}

TEST_F(bridge_state, OverlaysAndPublication) {
  auto b = make();
  // A new bridge already stands at starting, so this call changes nothing.
  set_base_state(*b, BridgeState::starting());
  EXPECT_TRUE(events().empty()) << "an unchanged state publishes nothing";

  set_base_state(*b, BridgeState::detached(std::nullopt));
  set_shown_state(*b, BridgeState::busy("list_features"));
  // Under an overlay a base change is not shown.
  set_base_state(*b, BridgeState::detached("The connection to QUORIN was lost."));
  EXPECT_EQ(qd::bridge_state(*b), BridgeState::busy("list_features"));
  // Taking the overlay off shows the base as it is now, not as it was when busy was put up. That
  // makes the third event, the detached state with its reason.
  restore_shown_state(*b);
  std::vector<BridgeState> expected = {BridgeState::detached(std::nullopt), BridgeState::busy("list_features"),
                                       BridgeState::detached("The connection to QUORIN was lost.")};
  EXPECT_EQ(events(), expected);
}

TEST_F(bridge_state, SessionStatus) {
  auto b = make();
  struct Case {
    json::Value status;
    BridgeState expected;
  };
  // A member of the wrong type counts as absent: document 5 gives no document, and connected must
  // be the boolean true, so the text "true" means detached. The reason is read from its message
  // member; a reason that is itself a text gives none.
  std::vector<Case> cases = {
      {{{"connected", true}, {"quorin_version", "Q"}, {"document", 5}, {"active_project", "P"}},
       BridgeState::attached("Q", std::nullopt, "P")},
      {{{"connected", "true"}, {"reason", {{"message", "not running"}}}}, BridgeState::detached("not running")},
      {{{"connected", false}, {"reason", "text"}}, BridgeState::detached(std::nullopt)},
      {json::Value(), BridgeState::detached(std::nullopt)},
  };
  for (const auto& c : cases) {
    apply_session_status(*b, c.status);
    EXPECT_EQ(qd::bridge_state(*b), c.expected) << c.status.dump();
  }
}

TEST_F(bridge_state, AttachedProjectFollowsTheShownState) {
  auto b = make();
  apply_session_status(*b, {{"connected", true}, {"active_project", "Wing"}});
  EXPECT_EQ(attached_project(*b), "Wing");
  // The base is still attached to Wing here, but a busy state carries no project.
  set_shown_state(*b, BridgeState::busy("list_features"));
  EXPECT_EQ(attached_project(*b), std::nullopt);
  restore_shown_state(*b);
  EXPECT_EQ(attached_project(*b), "Wing");
}

// Two threads changing the state: the last event the page sees is the state.
// The listener dawdles so that an unserialised publication would interleave.
TEST_F(bridge_state, PublicationKeepsTheOrderOfChanges) {
  struct Seen {
    std::mutex mutex;
    std::vector<BridgeState> list;
  };
  auto seen = std::make_shared<Seen>();
  auto b = bridge_new({}, [seen](const BridgeState& s) {
    // Failed states wait before taking the lock, so a detached state published at the same time
    // could overtake them in the list.
    std::this_thread::sleep_for(std::chrono::microseconds(s.kind == Kind::kFailed ? 50 : 0));
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->list.push_back(s);
  }, BridgeEnv{runtime_.executor(), app_data(), {}, {}});
  for (int round = 0; round < 300; ++round) {
    std::atomic<int> ready{0};
    auto change = [&](BridgeState s) {
      ready.fetch_add(1);
      // Neither change begins before both threads have arrived here, which makes them collide.
      while (ready.load() < 2) {
      }
      set_base_state(*b, std::move(s));
    };
    // The round number makes each state differ from those of earlier rounds; an equal one would
    // publish nothing.
    std::thread t1(change, BridgeState::failed("slow " + std::to_string(round)));
    std::thread t2(change, BridgeState::detached("fast " + std::to_string(round)));
    t1.join();
    t2.join();
    std::lock_guard<std::mutex> lock(seen->mutex);
    // Both threads have ended, so both events must be in the list by now, the later change last.
    ASSERT_EQ(seen->list.back(), qd::bridge_state(*b)) << "round " << round;
  }
}

TEST_F(bridge_state, SolvingIsACountOfLongApplies) {
  auto b = make();
  EXPECT_FALSE(is_solving(*b));
  {
    SolvingGuard first(b);
    {
      // The count goes to two here and back to one when the inner guard ends. A plain flag would
      // be cleared by that guard while the outer one still holds.
      SolvingGuard second(b);
      EXPECT_TRUE(is_solving(*b));
    }
    EXPECT_TRUE(is_solving(*b)) << "the first calculation still runs";
  }
  EXPECT_FALSE(is_solving(*b));
}

}  // namespace
}  // namespace qd::testing
