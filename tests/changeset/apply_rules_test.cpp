// The rules of applying that need no bridge: the report and the note, the
// answer's outcome, the undo requests, the apply's time-out, and the
// claiming and taking over of sets in the cache.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "agent/agent.h"
#include "bridge/bridge.h"
#include "changeset/changeset.h"
#include "store/store.h"
#include "support/test_support.h"

namespace qd {
namespace {

json::Value J(const char* text) { return json::Value::parse(text); }

// Builds an operation directly in the wanted status, without passing through the transitions. The
// result and the undo are given as JSON text, and the default "null" stands for having none.
// Feature, checks and error stay unset, so a test that needs them sets them itself.
Operation op_with(uint64_t index, OpStatus status, const char* result = "null", const char* undo = "null") {
  Operation op = proposed_operation(index, J(R"({"summary":"S"})"));
  op.status = status;
  op.result = J(result);
  op.undo = J(undo);
  return op;
}

TEST(ApplyReport, GoldenTextOfOneOperation) {
  ChangeSet set;
  set.id = "cs-7";
  Operation op = op_with(0, OpStatus::kProposed, R"({"status":"verified","checks":[{"ok":true}],"value":5})");
  // Takes the status and the checks over from the answer, so the operation goes from proposed to
  // verified. The result still holds the whole answer; the report has to strip status and checks
  // from it, which leaves value as the one output. The index 0 is shown to the reader as operation
  // 1.
  record_answer(op, op.result);
  set.operations.push_back(op);
  EXPECT_EQ(json::dump(apply_report(set)),
            R"({"change_set":"cs-7","operations":[{"checks_not_ok":[],"error":null,"feature":null,"operation":1,)"
            R"("outputs":{"value":5},"status":"verified","summary":"S"}]})");
  // The note is fixed wording around the very text of the report, so a change to the report's JSON
  // changes the note as well.
  EXPECT_EQ(outcome_note(set),
            "[Quorin Desk] The user confirmed change set cs-7 and it was applied. Outcome: " +
                json::dump(apply_report(set)) +
                ". Tell the user briefly what was written and verified, and point out anything that failed, was "
                "skipped or did not verify, with what to do about it.");
}

TEST(ApplyReport, OutputsChecksAndErrors) {
  ChangeSet set;
  set.id = "cs-1";
  // Failed and skipped operations have no result, hence no outputs.
  Operation failed = op_with(0, OpStatus::kFailed);
  failed.error = "No.";
  set.operations.push_back(failed);
  set.operations.push_back(op_with(1, OpStatus::kSkipped));
  // Only the answer's bookkeeping members: no outputs either.
  set.operations.push_back(op_with(
      2, OpStatus::kMismatch,
      R"({"status":"mismatch","checks":[],"feature":{"name":"F"},"undo":{},"slot_uuids":[1],"attribute_uuids":[2]})"));
  set.operations[2].feature = J(R"({"name":"F"})");
  // A check passes just when its ok is the boolean true. Of these seven entries the first is
  // dropped and the other six are reported as not ok, including the text "true", the number 1, the
  // empty object and the entry that is no object at all.
  set.operations[2].checks = J(R"([{"ok":true},{"ok":"true"},{"ok":1},{"ok":false},{},"x",{"ok":null}])");
  // A result that is a text has no members to list, so this operation gets no outputs although its
  // result is not null.
  set.operations.push_back(op_with(3, OpStatus::kUnverifiable, R"("a text answer")"));
  set.operations[3].checks = J(R"({"ok":false})");  // not a list
  const json::Value report = apply_report(set);
  const auto& ops = report["operations"];
  ASSERT_EQ(ops.size(), 4u);
  // Here error and feature are present even when null, but outputs is missing entirely when there
  // is nothing to put in it.
  EXPECT_EQ(json::dump(ops[0]),
            R"({"checks_not_ok":[],"error":"No.","feature":null,"operation":1,"status":"failed","summary":"S"})");
  EXPECT_EQ(ops[1]["status"], "skipped");
  EXPECT_FALSE(ops[1].contains("outputs"));
  EXPECT_FALSE(ops[2].contains("outputs"));
  EXPECT_EQ(ops[2]["feature"], J(R"({"name":"F"})"));
  EXPECT_EQ(ops[2]["checks_not_ok"], J(R"([{"ok":"true"},{"ok":1},{"ok":false},{},"x",{"ok":null}])"));
  EXPECT_FALSE(ops[3].contains("outputs"));
  // Checks that are not a list are treated as no checks, even though this object says ok is false.
  EXPECT_EQ(ops[3]["checks_not_ok"], J("[]"));
  EXPECT_EQ(ops[3]["operation"], 4);
}

TEST(ApplyAnswer, StatusAndChecks) {
  const struct {
    const char* answer;
    OpStatus status;
    const char* checks;
  } cases[] = {
      {R"({"status":"verified"})", OpStatus::kVerified, "null"},
      {R"({"status":"mismatch","checks":[{"ok":false}]})", OpStatus::kMismatch, R"([{"ok":false}])"},
      {R"({"status":"Verified","checks":5})", OpStatus::kUnverifiable, "5"},
      {R"({"status":true})", OpStatus::kUnverifiable, "null"},
      {R"({})", OpStatus::kUnverifiable, "null"},
      {R"("verified")", OpStatus::kUnverifiable, "null"},
  };
  for (const auto& c : cases) {
    Operation op = op_with(0, OpStatus::kApplying);
    // Leftovers of an earlier verification. An answer without checks has to replace them with
    // null, or the operation would show old checks beside a new status.
    op.checks = J(R"(["old"])");
    record_answer(op, J(c.answer));
    EXPECT_EQ(op.status, c.status) << c.answer;
    EXPECT_EQ(op.checks, J(c.checks)) << c.answer;
  }
}

TEST(ApplyTimeout, TheTable) {
  const struct {
    const char* preview;
    uint64_t seconds;
  } cases[] = {
      {R"({"timeout_s":120})", 120},
      {R"({"timeout_s":0})", 0},
      {R"({"timeout_s":120.5})", 60},
      {R"({"timeout_s":120.0})", 60},
      {R"({"timeout_s":1e2})", 60},
      {R"({"timeout_s":-5})", 60},
      {R"({"timeout_s":"120"})", 60},
      {R"({})", 60},
      {R"(null)", 60},
      {R"({"long_running":true,"timeout_s":5})", 172800},
      {R"({"long_running":"true","timeout_s":5})", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_timeout_s(J(c.preview)), c.seconds) << c.preview;
}

TEST(UndoRequests, LastFirstAndOnlyWrittenOperationsWithATool) {
  // Four of the seven drop out: 1 failed and 4 was skipped, so neither counts as written, 3 has a
  // tool that is not a text, and 6 has no undo. Operations 5, 2 and 0 remain, in that order,
  // because a later write may build on an earlier one and has to be undone first.
  std::vector<Operation> ops = {
      op_with(0, OpStatus::kVerified, "null", R"({"tool":"t0","arguments":{"a":0}})"),
      op_with(1, OpStatus::kFailed, "null", R"({"tool":"t1","arguments":{}})"),
      op_with(2, OpStatus::kMismatch, "null", R"({"tool":"remove_feature"})"),
      op_with(3, OpStatus::kUnverifiable, "null", R"({"tool":5})"),
      op_with(4, OpStatus::kSkipped, "null", R"({"tool":"t4"})"),
      op_with(5, OpStatus::kUnverifiable, "null", R"({"tool":"t5","arguments":[1]})"),
      op_with(6, OpStatus::kVerified, "null", "null"),
  };
  auto requests = undo_requests(ops);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], std::make_pair(std::string("t5"), J("[1]")));
  // Missing arguments are passed on as null, and arguments that are no object, such as the [1]
  // above, are passed on unchanged.
  EXPECT_EQ(requests[1], std::make_pair(std::string("remove_feature"), J("null")));
  EXPECT_EQ(requests[2], std::make_pair(std::string("t0"), J(R"({"a":0})")));
}

// A set as the store would hold it before any decision: all operations proposed, and the
// conversation fixed to c1, on which the call of erase_conversation below relies.
ChangeSet pending(std::string id, size_t ops) {
  ChangeSet s;
  s.id = std::move(id);
  s.conversation_id = "c1";
  for (size_t k = 0; k < ops; ++k) s.operations.push_back(proposed_operation(k, J(R"({"summary":"S"})")));
  return s;
}

TEST(ChangeSetClaim, OneDecisionWins) {
  // Many racers over one set: exactly one proceeds, whatever they try.
  for (int round = 0; round < 50; ++round) {
    // A fresh cache for each round, so that the first claim finds no copy of the set. The later
    // racers still bring a pending copy, so they can be refused only by what the winner left in
    // the cache.
    ChangeSetCache cache;
    const ChangeSet loaded = pending("cs-1", 2);  // every racer read the same pending copy
    std::atomic<int> winners{0};
    std::vector<std::thread> racers;
    for (int k = 0; k < 8; ++k) {
      racers.emplace_back([&, k] {
        // Odd racers reject and even ones apply, so a rejection and an apply compete for the same
        // set.
        auto r = cache.claim(loaded, k % 2 ? SetState::kRejected : SetState::kApplying);
        if (r.ok()) {
          ++winners;
        } else {
          EXPECT_EQ(r.error(), kAlreadyDecided);
        }
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(winners.load(), 1);
  }
  ChangeSetCache cache;
  // A rejection is complete with the claim: the set and its operations are marked rejected and the
  // cache holds the result. No work follows, so the set is not owned afterwards.
  auto rejected = cache.claim(pending("cs-2", 2), SetState::kRejected);
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ(rejected->state, SetState::kRejected);
  EXPECT_EQ(rejected->operations[1].status, OpStatus::kRejected);
  EXPECT_EQ(cache.get("cs-2"), *rejected);
  EXPECT_FALSE(cache.owned("cs-2"));

  // An apply owns its set even when the cache forgets it (a reset).
  auto applying = cache.claim(pending("cs-3", 1), SetState::kApplying);
  ASSERT_TRUE(applying.ok());
  EXPECT_TRUE(cache.owned("cs-3"));
  cache.erase_conversation("c1");
  // The cache has no copy of cs-3 any more and the caller brings a pending one, so ownership alone
  // refuses this claim. Without it a set could be rejected while it is being written.
  EXPECT_FALSE(cache.claim(pending("cs-3", 1), SetState::kRejected).ok());
  ChangeSet seen = *applying;
  EXPECT_FALSE(cache.take_over_orphan(seen)) << "an owned set is not an orphan";
  EXPECT_EQ(seen.state, SetState::kApplying);
  // Ends the ownership. Until this call the set cannot be taken for an orphan, so an apply that
  // never released its set would keep it from being finished in this run.
  cache.release("cs-3");
  EXPECT_FALSE(cache.owned("cs-3"));
}

TEST(ChangeSetClaim, AnOrphanedApplyIsFinishedAsInterrupted) {
  // One operation for each situation an apply can be cut off in: written, failed, under way and
  // not yet begun.
  ChangeSet cut = pending("cs-4", 4);
  cut.state = SetState::kApplying;
  cut.operations[0].status = OpStatus::kVerified;
  cut.operations[1].status = OpStatus::kFailed;
  cut.operations[2].status = OpStatus::kApplying;

  ChangeSetCache cache;
  ChangeSet seen = cut;
  // Nobody owns the set in this new cache, so the apply that marked it must have ended with an
  // earlier run. Outcomes already reached are kept. The operation under way becomes unverifiable,
  // since it may or may not have been written, and the untouched one becomes skipped; both carry
  // kInterrupted as their error.
  EXPECT_TRUE(cache.take_over_orphan(seen));
  EXPECT_EQ(seen.state, SetState::kApplied);
  EXPECT_EQ(seen.operations[0].status, OpStatus::kVerified);
  EXPECT_FALSE(seen.operations[0].error.has_value());
  EXPECT_EQ(seen.operations[1].status, OpStatus::kFailed);
  EXPECT_EQ(seen.operations[2].status, OpStatus::kUnverifiable);
  EXPECT_EQ(seen.operations[2].error, std::string(kInterrupted));
  EXPECT_EQ(seen.operations[3].status, OpStatus::kSkipped);
  EXPECT_EQ(seen.operations[3].error, std::string(kInterrupted));
  EXPECT_EQ(cache.get("cs-4"), seen);

  // A stale applying copy of a set whose apply has ended meanwhile takes the
  // cached outcome instead of being finished again.
  ChangeSet done = cut;
  done.state = SetState::kApplied;
  done.operations[2].status = OpStatus::kVerified;
  done.operations[3].status = OpStatus::kVerified;
  cache.put(done);
  ChangeSet stale = cut;
  // The return value tells whether this call finished the set. It is false here, but the argument
  // is still replaced by the cached outcome, so the caller goes on with current data.
  EXPECT_FALSE(cache.take_over_orphan(stale));
  EXPECT_EQ(stale, done);
}

// What the change-set commands work on, over a real app.db; a new Workspace
// on the same folder is the program started again.
struct Workspace {
  // The context points into this object's own caches, so a Workspace must stay where it was made;
  // a copy would point at the caches of the original. If the store does not open, ctx.store stays
  // empty, which the tests check before using it.
  explicit Workspace(const std::filesystem::path& dir) {
    auto opened = store_open(dir / "app.db");
    if (opened.ok()) ctx.store = *opened;
    ctx.transcripts = &transcripts;
    ctx.change_sets = &cache;
  }
  // Reads the messages from the database and not from the transcript cache, so a note that never
  // reached the store would be noticed. A message without content appears as an empty text.
  std::vector<std::string> stored_texts(const std::string& conversation) {
    std::vector<std::string> out;
    auto messages = store_load_messages(*ctx.store, conversation);
    EXPECT_TRUE(messages.ok()) << messages.error();
    if (messages.ok()) {
      for (const auto& m : *messages) out.push_back(m.content.value_or(""));
    }
    return out;
  }
  TranscriptCache transcripts;
  ChangeSetCache cache;
  AgentContext ctx;
};

// Uses a connection of its own to plant rows that the store's functions would not write. A failed
// open leaves this helper but does not stop the calling test.
void run_sql(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ChangeSetClaim, LoadAndListFinishOrphansAndTellTheConversationOnce) {
  qd::testing::TempDir dir;
  // Stored in the middle of an apply, with one operation under way and one still proposed, as a
  // program that ended abruptly would leave it.
  ChangeSet cut = pending("cs-5", 2);
  cut.state = SetState::kApplying;
  cut.operations[0].status = OpStatus::kApplying;
  cut.created_at = 1;
  ChangeSet other = pending("cs-6", 1);
  other.created_at = 2;
  {
    Workspace w(dir.path());
    ASSERT_TRUE(w.ctx.store);
    Message hi;
    hi.role = "user";
    hi.content = "Hi";
    ASSERT_TRUE(store_save_transcript(*w.ctx.store, "c1", {hi}).ok());
    ASSERT_TRUE(store_save_change_set(*w.ctx.store, cut).ok());
    ASSERT_TRUE(store_save_change_set(*w.ctx.store, other).ok());
  }

  ChangeSet finished;
  {
    Workspace w(dir.path());
    // Listing has side effects: it finishes the orphan, writes it back to the store and appends
    // the note to its conversation. The newest set comes first, so cs-6, created at 2, precedes
    // cs-5, created at 1.
    auto listed = list_change_sets(w.ctx);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    finished = (*listed)[1];
    EXPECT_EQ(finished.state, SetState::kApplied);
    EXPECT_EQ(finished.operations[0].status, OpStatus::kUnverifiable);
    EXPECT_EQ(finished.operations[1].status, OpStatus::kSkipped);
    EXPECT_EQ((*listed)[0], other);
    EXPECT_EQ(**store_get_change_set(*w.ctx.store, "cs-5"), finished);
    const std::string note = outcome_note(finished);
    EXPECT_NE(note.find(std::string(kInterrupted)), std::string::npos);
    EXPECT_EQ(w.stored_texts("c1"), (std::vector<std::string>{"Hi", note}));
    // Met again in the same run: nothing more is said.
    ASSERT_TRUE(list_change_sets(w.ctx).ok());
    ASSERT_TRUE(load_change_set(w.ctx, "cs-5").ok());
    EXPECT_EQ(w.stored_texts("c1"), (std::vector<std::string>{"Hi", note}));
    // The program ends after the note was stored but before the set was.
    ASSERT_TRUE(store_save_change_set(*w.ctx.store, cut).ok());
  }

  // This start finds the set applying again but the note already in the conversation. Finishing it
  // gives the same outcome and thus the same note text, and the conversation must still hold that
  // note once.
  Workspace w(dir.path());
  auto loaded = load_change_set(w.ctx, "cs-5");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, finished);
  EXPECT_EQ((*store_get_change_set(*w.ctx.store, "cs-5"))->state, SetState::kApplied);
  EXPECT_EQ(w.stored_texts("c1"), (std::vector<std::string>{"Hi", outcome_note(finished)}));
  EXPECT_EQ(load_change_set(w.ctx, "cs-9").error(), kNoLongerExists);
  // A pending set read from the store stays out of the cache.
  ASSERT_TRUE(load_change_set(w.ctx, "cs-6").ok());
  EXPECT_FALSE(w.cache.get("cs-6").has_value());
}

// At start-up only the sets still applying are read; one that does not read
// is printed once and the others are finished all the same. A conversation
// that cannot take its note keeps its set applying in the store, to be told
// at a later start.
TEST(ChangeSetClaim, StartUpRecoveryReadsOnlyApplyingSets) {
  qd::testing::TempDir dir;
  std::vector<ChangeSet> cut;
  for (const char* conversation : {"c1", "c2", "c3"}) {
    // Gives cs-10, cs-11 and cs-12 in the conversations c1, c2 and c3.
    ChangeSet set = pending("cs-" + std::to_string(10 + cut.size()), 2);
    set.conversation_id = conversation;
    set.created_at = static_cast<int64_t>(10 + cut.size());
    set.state = SetState::kApplying;
    set.operations[0].status = OpStatus::kVerified;
    set.operations[1].status = OpStatus::kApplying;
    cut.push_back(set);
  }
  {
    Workspace w(dir.path());
    ASSERT_TRUE(w.ctx.store);
    for (const auto& set : cut) ASSERT_TRUE(store_save_change_set(*w.ctx.store, set).ok());
  }
  // Bodies that do not read: one applying, one pending (which the recovery
  // has no business reading); and a stored message of c3 that does not read.
  run_sql(dir / "app.db",
          "INSERT INTO change_sets VALUES ('cs-bad', 'c1', 'applying', 5, 5, '{\"id\":');"
          "INSERT INTO change_sets VALUES ('cs-old', 'c1', 'pending', 6, 6, 'junk');"
          "INSERT INTO messages VALUES ('c3', 0, 'not a message');");

  // The second start meets cs-10 and cs-11 already applied, so their conversations must not get
  // another note. The unreadable set and cs-12 are still marked applying and are met again, which
  // is why the same lines are printed once in either start.
  for (int start = 0; start < 2; ++start) {
    Workspace w(dir.path());
    ::testing::internal::CaptureStderr();
    recover_interrupted_applies(w.ctx);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(printed, "[store] Unreadable stored change set cs-bad: "), 1u) << printed;
    // The id may not turn up in any other line either, so the message above is the only mention.
    EXPECT_EQ(count_of(printed, "cs-bad"), 1u) << printed;
    EXPECT_EQ(count_of(printed, "cs-old"), 0u) << printed;
    EXPECT_EQ(count_of(printed, "[store] Unreadable stored message: "), 1u) << printed;

    for (size_t k = 0; k < 2; ++k) {
      auto stored = store_get_change_set(*w.ctx.store, cut[k].id);
      ASSERT_TRUE(stored.ok() && stored->has_value());
      EXPECT_EQ((*stored)->state, SetState::kApplied);
      EXPECT_EQ((*stored)->operations[1].error, std::string(kInterrupted));
      EXPECT_EQ(w.stored_texts(cut[k].conversation_id), std::vector<std::string>{outcome_note(**stored)})
          << "start " << start;
    }
    // The stored row stays applying so that a later start tries again, while the cache already
    // holds the finished set and this run shows it as applied.
    EXPECT_EQ((*store_get_change_set(*w.ctx.store, cut[2].id))->state, SetState::kApplying);
    EXPECT_EQ(w.cache.get(cut[2].id)->state, SetState::kApplied);
  }
}

}  // namespace
}  // namespace qd
