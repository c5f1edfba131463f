/*
 * Checks the stored text of a change set and the rules by which sets and operations may move from
 * one state to another. Exact texts must survive reading and writing, looser ones must come back
 * in one normal form, and malformed ones must be refused with the right message and position. The
 * same members are also compared as a generic JSON value, whose order differs from that of the
 * text. The last test covers the transitions, the reading of an answer's status, and the guards
 * for pending and applied sets.
 */
#include <gtest/gtest.h>

#include "changeset/changeset.h"

namespace qd {
namespace {

// Stored texts that read and are written back byte for byte.
TEST(ChangeSetText, GoldenTextsRoundTrip) {
  // Outcome members that are absent, such as checks or error, are left out of an operation,
  // whereas a set without a project still writes project as null. The numbers reach the limits of
  // their types: after_message 18446744073709551615 is the largest unsigned 64-bit value and
  // created_at 9223372036854775807 the largest signed one. Neither would survive a detour through
  // a double. A created_at below zero is accepted as well.
  const char* golden[] = {
      // pending, no project, a fresh proposed operation
      R"({"id":"cs-1700000000000","conversation_id":"6f1c","project":null,"state":"pending","operations":[{"index":0,"summary":"Set inlet velocity","warnings":[],"reversible":true,"preview":{"op":"boundary","summary":"Set inlet velocity","target":{"selector":"face:3"},"values":[1,2.5,"x",null,{"b":true}]},"status":"proposed"}],"created_at":1700000000000,"after_message":4})",
      // applied: outcomes with checks/feature/undo/result, a failure with an error and no result
      R"({"id":"cs-5","conversation_id":"c","project":"Pump","state":"applied","operations":[{"index":0,"summary":"A","warnings":["w1","w2"],"reversible":false,"preview":null,"status":"verified","checks":[{"ok":true}],"feature":{"id":7},"undo":{"arguments":{},"tool":"t"},"result":{"status":"verified"}},{"index":1,"summary":"","warnings":[],"reversible":true,"preview":{},"status":"failed","error":"Bridge said no"},{"index":2,"summary":"C","warnings":[],"reversible":true,"preview":{},"status":"skipped"}],"created_at":5,"after_message":0})",
      // an empty error is still written
      R"({"id":"cs-6","conversation_id":"c","project":"P","state":"applied","operations":[{"index":0,"summary":"A","warnings":[],"reversible":true,"preview":{},"status":"unverifiable","error":""}],"created_at":6,"after_message":1})",
      // every state and status word
      R"({"id":"cs-7","conversation_id":"c","project":null,"state":"applying","operations":[{"index":0,"summary":"A","warnings":[],"reversible":true,"preview":1,"status":"applying"},{"index":1,"summary":"B","warnings":[],"reversible":true,"preview":"p","status":"mismatch"},{"index":2,"summary":"C","warnings":[],"reversible":true,"preview":[],"status":"rejected"}],"created_at":-3,"after_message":18446744073709551615})",
      R"({"id":"cs-8","conversation_id":"c","project":null,"state":"rejected","operations":[],"created_at":9223372036854775807,"after_message":0})",
      R"({"id":"cs-\u00e9","conversation_id":"ünï中","project":"","state":"pending","operations":[],"created_at":0,"after_message":0})",
  };
  for (const char* text : golden) {
    auto set = read_change_set(text);
    ASSERT_TRUE(set.ok()) << text << " -> " << set.error();
    const std::string written = write_change_set(*set);
    // One text spells a letter of its id as a JSON escape of six characters. It need not come back
    // byte for byte, so for it just the second read is compared.
    if (std::string_view(text).find("\\u00e9") == std::string_view::npos) {
      EXPECT_EQ(written, text);
    }
    // Reading the written text again has to give an equal set, which shows that nothing was lost
    // on the way, even where the bytes may differ.
    auto again = read_change_set(written);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *set);
  }
}

// Texts that read, and the text they are written back as.
TEST(ChangeSetText, LenientFormsNormalise) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A null outcome such as "checks":null reads as absent and is not written back, but an empty
  // list is a value and stays. In the array form the position decides: id, conversation_id,
  // project, state, operations, created_at, after_message. The last two may be missing and become
  // 0. An operation in array form likewise has its checks in seventh place and its result in
  // eleventh.
  const Case cases[] = {
      // absent project, created_at, after_message; members in any order
      {R"({"operations":[],"state":"pending","conversation_id":"c","id":"cs-1"})",
       R"({"id":"cs-1","conversation_id":"c","project":null,"state":"pending","operations":[],"created_at":0,"after_message":0})"},
      // unknown members dropped, in the set and in operations; the preview kept whole
      {R"({"id":"cs-1","conversation_id":"c","extra":[1,{"x":2}],"project":"P","state":"pending","operations":[{"index":0,"summary":"s","warnings":[],"reversible":true,"preview":{"a":{"deep":[1,{"z":null}]},"unknown":"kept"},"status":"proposed","colour":"red","checks":null,"error":null}],"created_at":2,"after_message":3,"version":9})",
       R"({"id":"cs-1","conversation_id":"c","project":"P","state":"pending","operations":[{"index":0,"summary":"s","warnings":[],"reversible":true,"preview":{"a":{"deep":[1,{"z":null}]},"unknown":"kept"},"status":"proposed"}],"created_at":2,"after_message":3})"},
      // the array forms
      {R"(["cs-2","c",null,"applied",[[0,"s",["w"],false,{},"verified",[],null,null,null,{"status":"verified"}]],2,1])",
       R"({"id":"cs-2","conversation_id":"c","project":null,"state":"applied","operations":[{"index":0,"summary":"s","warnings":["w"],"reversible":false,"preview":{},"status":"verified","checks":[],"result":{"status":"verified"}}],"created_at":2,"after_message":1})"},
      {R"(["cs-3","c","P","pending",[]])",
       R"({"id":"cs-3","conversation_id":"c","project":"P","state":"pending","operations":[],"created_at":0,"after_message":0})"},
  };
  for (const auto& c : cases) {
    auto set = read_change_set(c.in);
    ASSERT_TRUE(set.ok()) << c.in << " -> " << set.error();
    // The writer always uses its own member order, so a text that began with operations comes out
    // with id first.
    EXPECT_EQ(write_change_set(*set), c.out);
  }
}

TEST(ChangeSetText, RefusedTexts) {
  // A complete operation that reads without error. The case of an error that is not a text drops
  // its closing brace and adds one more member, so the fault lies in that member alone.
  const std::string op_ok = R"({"index":0,"summary":"s","warnings":[],"reversible":true,"preview":{},"status":"proposed"})";
  auto set_with = [](const std::string& members) {
    // The fixed start is 53 characters long, which gives the columns below: with "operations":{}
    // the key and its colon end at column 66, so the brace that is refused stands at 67.
    return R"({"id":"cs-1","conversation_id":"c","state":"pending",)" + members + "}";
  };
  auto set_with_op = [&](const std::string& op) { return set_with(R"("operations":[)" + op + "]"); };
  struct Case {
    std::string in;
    std::string error;
  };
  // The column is where reading stopped. A missing field is noticed at the closing brace of its
  // object, 44 in the second case, which is the whole length of that text. A duplicate is noticed
  // at the end of the second key: 53 characters, 15 for "operations":[], a comma and the four of
  // "id" make 73. State and status words must match in case, and whole numbers may not be written
  // as 2.0. In the array of two members the length is given as 3, because project may be left out
  // and state is the first required one missing.
  const Case cases[] = {
      {R"({"conversation_id":"c","state":"pending","operations":[]})", "missing field `id` at line 1 column 57"},
      {R"({"id":"i","state":"pending","operations":[]})", "missing field `conversation_id` at line 1 column 44"},
      {R"({"id":"i","conversation_id":"c","operations":[]})", "missing field `state` at line 1 column 48"},
      {R"({"id":"i","conversation_id":"c","state":"pending"})", "missing field `operations` at line 1 column 50"},
      {set_with_op(R"({"summary":"s","warnings":[],"reversible":true,"preview":{},"status":"proposed"})"),
       "missing field `index` at line 1 column 147"},
      {set_with_op(R"({"index":0,"warnings":[],"reversible":true,"preview":{},"status":"proposed"})"),
       "missing field `summary` at line 1 column 143"},
      {set_with_op(R"({"index":0,"summary":"s","reversible":true,"preview":{},"status":"proposed"})"),
       "missing field `warnings` at line 1 column 143"},
      {set_with_op(R"({"index":0,"summary":"s","warnings":[],"preview":{},"status":"proposed"})"),
       "missing field `reversible` at line 1 column 139"},
      {set_with_op(R"({"index":0,"summary":"s","warnings":[],"reversible":true,"status":"proposed"})"),
       "missing field `preview` at line 1 column 144"},
      {set_with_op(R"({"index":0,"summary":"s","warnings":[],"reversible":true,"preview":{}})"),
       "missing field `status` at line 1 column 137"},
      {set_with(R"("operations":[],"id":"again")"), "duplicate field `id` at line 1 column 73"},
      {set_with_op(R"({"index":0,"index":1,"summary":"s","warnings":[],"reversible":true,"preview":{},"status":"proposed"})"),
       "duplicate field `index` at line 1 column 85"},
      {R"({"id":"i","conversation_id":"c","state":"Pending","operations":[]})",
       "unknown variant `Pending`, expected one of `pending`, `applying`, `applied`, `rejected` at line 1 column 49"},
      {R"({"id":"i","conversation_id":"c","state":"PENDING","operations":[]})",
       "unknown variant `PENDING`, expected one of `pending`, `applying`, `applied`, `rejected` at line 1 column 49"},
      {R"({"id":"i","conversation_id":"c","state":"done","operations":[]})",
       "unknown variant `done`, expected one of `pending`, `applying`, `applied`, `rejected` at line 1 column 46"},
      {R"({"id":"i","conversation_id":"c","state":0,"operations":[]})",
       "invalid type: integer `0`, expected enum SetState at line 1 column 41"},
      {set_with_op(R"({"index":0,"summary":"s","warnings":[],"reversible":true,"preview":{},"status":"Verified"})"),
       "unknown variant `Verified`, expected one of `proposed`, `applying`, `verified`, `mismatch`, `unverifiable`, "
       "`failed`, `skipped`, `rejected` at line 1 column 156"},
      {set_with(R"("operations":[],"created_at":1.5)"),
       "invalid type: floating point `1.5`, expected i64 at line 1 column 85"},
      {set_with(R"("operations":[],"after_message":2.0)"),
       "invalid type: floating point `2.0`, expected u64 at line 1 column 88"},
      {set_with(R"("operations":[],"after_message":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 87"},
      {set_with(R"("operations":[],"created_at":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 101"},
      {set_with(R"("operations":[],"created_at":null)"), "invalid type: null, expected i64 at line 1 column 86"},
      {set_with_op(R"({"index":-1,"summary":"s","warnings":[],"reversible":true,"preview":{},"status":"proposed"})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 78"},
      {set_with_op(R"({"index":0.0,"summary":"s","warnings":[],"reversible":true,"preview":{},"status":"proposed"})"),
       "invalid type: floating point `0.0`, expected u64 at line 1 column 79"},
      {set_with_op(R"({"index":0,"summary":"s","warnings":["a",3],"reversible":true,"preview":{},"status":"proposed"})"),
       "invalid type: integer `3`, expected a string at line 1 column 109"},
      {set_with_op(R"({"index":0,"summary":"s","warnings":[],"reversible":"yes","preview":{},"status":"proposed"})"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 124"},
      {set_with_op(R"({"index":0,"summary":null,"warnings":[],"reversible":true,"preview":{},"status":"proposed"})"),
       "invalid type: null, expected a string at line 1 column 92"},
      {set_with_op(op_ok.substr(0, op_ok.size() - 1) + R"(,"error":5})"),
       "invalid type: integer `5`, expected a string at line 1 column 166"},
      {set_with(R"("operations":{})"), "invalid type: map, expected a sequence at line 1 column 67"},
      {R"(["cs-1","c"])", "invalid length 3, expected struct ChangeSet with 7 elements at line 1 column 12"},
      {R"(["cs-1","c",null,"pending",[],0,0,0])", "trailing characters at line 1 column 35"},
      {set_with(R"("operations":[])") + " {}", "trailing characters at line 1 column 71"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto set = read_change_set(c.in);
    ASSERT_FALSE(set.ok()) << c.in;
    // The whole message is compared, so rewording an error or counting the columns differently
    // fails here.
    EXPECT_EQ(set.error(), c.error) << c.in;
  }
}

// The generic value carries the same members as the written text but dumps them in byte order, so
// after_message comes first here and id comes first in the text.
TEST(ChangeSetText, GenericValueHasTheSameMembersInByteOrder) {
  ChangeSet set;
  set.id = "cs-9";
  set.conversation_id = "c";
  set.created_at = 9;
  set.after_message = 2;
  Operation op = proposed_operation(0, json::Value{{"summary", "S"}});
  op.status = OpStatus::kFailed;
  // An empty error is still an error: it has to appear as "" and not vanish like an absent one.
  op.error = "";
  set.operations.push_back(op);
  EXPECT_EQ(json::dump(change_set_to_value(set)),
            R"({"after_message":2,"conversation_id":"c","created_at":9,"id":"cs-9","operations":[{"error":"","index":0,"preview":{"summary":"S"},"reversible":true,"status":"failed","summary":"S","warnings":[]}],"project":null,"state":"pending"})");
  set.project = "P";
  // Resetting the error removes the member from the value. The empty list of checks and the result
  // now appear, since an empty list is not the same as none.
  set.operations[0].error.reset();
  set.operations[0].checks = json::Value::array();
  set.operations[0].result = json::Value{{"status", "x"}};
  EXPECT_EQ(json::dump(change_set_to_value(set)),
            R"({"after_message":2,"conversation_id":"c","created_at":9,"id":"cs-9","operations":[{"checks":[],"index":0,"preview":{"summary":"S"},"result":{"status":"x"},"reversible":true,"status":"failed","summary":"S","warnings":[]}],"project":"P","state":"pending"})");
}

TEST(ChangeSetText, CloneIsDeep) {
  ChangeSet set;
  set.operations.push_back(proposed_operation(0, json::Value{{"nested", {{"x", 1}}}}));
  ChangeSet copy = change_set_clone(set);
  // The change is made two levels down in the preview. A clone that shared its nested values would
  // change the original along with it.
  copy.operations[0].preview["nested"]["x"] = 2;
  EXPECT_EQ(set.operations[0].preview["nested"]["x"], 1);
  EXPECT_NE(copy, set);
}

TEST(ChangeSetStates, Transitions) {
  using S = OpStatus;
  struct OpCase {
    S from, to;
    bool allowed;
  };
  // An operation reaches an outcome by way of applying; from proposed it can only be skipped or
  // rejected without it. Skipping is no longer possible once applying has begun, since something
  // may have been written. Verified, mismatch and unverifiable may change into one another, as
  // verifying again can give a different answer, but none of them can turn into failed afterwards.
  const OpCase ops[] = {
      {S::kProposed, S::kApplying, true},       {S::kProposed, S::kSkipped, true},
      {S::kProposed, S::kRejected, true},       {S::kProposed, S::kVerified, false},
      {S::kApplying, S::kVerified, true},       {S::kApplying, S::kMismatch, true},
      {S::kApplying, S::kUnverifiable, true},   {S::kApplying, S::kFailed, true},
      {S::kApplying, S::kSkipped, false},       {S::kVerified, S::kMismatch, true},
      {S::kMismatch, S::kUnverifiable, true},   {S::kUnverifiable, S::kVerified, true},
      {S::kVerified, S::kFailed, false},        {S::kFailed, S::kApplying, false},
      {S::kSkipped, S::kProposed, false},       {S::kRejected, S::kProposed, false},
  };
  for (const auto& c : ops) {
    EXPECT_EQ(can_transition(c.from, c.to), c.allowed) << op_status_text(c.from) << " -> " << op_status_text(c.to);
  }
  using T = SetState;
  EXPECT_TRUE(can_transition(T::kPending, T::kApplying));
  EXPECT_TRUE(can_transition(T::kPending, T::kRejected));
  EXPECT_TRUE(can_transition(T::kApplying, T::kApplied));
  // An applied set may move to applied again, so verifying it once more needs no state of its own.
  EXPECT_TRUE(can_transition(T::kApplied, T::kApplied));
  EXPECT_FALSE(can_transition(T::kApplying, T::kPending));
  EXPECT_FALSE(can_transition(T::kApplied, T::kRejected));
  EXPECT_FALSE(can_transition(T::kRejected, T::kPending));
  // A set has to pass through applying, the state by which an interrupted apply is recognised
  // later.
  EXPECT_FALSE(can_transition(T::kPending, T::kApplied));

  EXPECT_TRUE(is_final(S::kFailed) && is_final(S::kSkipped) && is_final(S::kRejected));
  // Verified is not final, because a later verification can still turn it into mismatch or
  // unverifiable. Final are the statuses that no verification changes: failed, skipped and
  // rejected.
  EXPECT_FALSE(is_final(S::kVerified) || is_final(S::kProposed) || is_final(S::kApplying));

  EXPECT_EQ(status_from_answer("verified"), S::kVerified);
  EXPECT_EQ(status_from_answer("mismatch"), S::kMismatch);
  // Matching is exact in case, and whatever is not recognised becomes unverifiable, so an unclear
  // answer is never taken for a success.
  EXPECT_EQ(status_from_answer("Verified"), S::kUnverifiable);
  EXPECT_EQ(status_from_answer(nullptr), S::kUnverifiable);

  ChangeSet set;
  // A set made without further settings is pending, so the first guard lets it pass and the second
  // refuses it.
  EXPECT_TRUE(require_pending(set).ok());
  EXPECT_EQ(require_applied(set).error(), "Only an applied change set can be verified again.");
  // All states but pending count as decided, including applying: an apply that has begun can be
  // neither started a second time nor rejected.
  for (T s : {T::kApplying, T::kApplied, T::kRejected}) {
    set.state = s;
    EXPECT_EQ(require_pending(set).error(), "This change set has already been decided.");
  }
  set.state = T::kApplied;
  EXPECT_TRUE(require_applied(set).ok());
  // These words are the ones found in the stored texts above, so changing one would make stored
  // sets unreadable.
  EXPECT_EQ(set_state_text(T::kApplying), "applying");
  EXPECT_EQ(op_status_text(S::kUnverifiable), "unverifiable");
}

}  // namespace
}  // namespace qd
