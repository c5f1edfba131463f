// Change sets: the writes to the Quorin project that the model proposed, as
// the user sees, applies, rejects, re-verifies and undoes them.
//
// Records are plain values. The current copy of each set lives in the
// ChangeSetCache and in the store; whoever changes a set works on its own copy
// and publishes it again with save_change_set, so the last save wins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core.h"

namespace qd {

class Store;
struct AgentContext;
class EventSink;

enum class OpStatus { kProposed, kApplying, kVerified, kMismatch, kUnverifiable, kFailed, kSkipped, kRejected };
enum class SetState { kPending, kApplying, kApplied, kRejected };

// One previewed write.
struct Operation {
  uint64_t index = 0;  // position in its set; shown to people as index + 1
  std::string summary;
  std::vector<std::string> warnings;
  bool reversible = true;
  json::Value preview;  // the bridge's preview, kept as received
  OpStatus status = OpStatus::kProposed;
  json::Value checks;   // null when none
  json::Value feature;  // null when none
  json::Value undo;     // null when none
  std::optional<std::string> error;
  json::Value result;   // the whole apply answer; null when none
  bool operator==(const Operation&) const = default;
};

// A proposed group of writes.
struct ChangeSet {
  std::string id;  // "cs-" + created_at
  std::string conversation_id;
  std::optional<std::string> project;
  SetState state = SetState::kPending;
  std::vector<Operation> operations;
  int64_t created_at = 0;
  uint64_t after_message = 0;  // transcript messages that precede the set
  bool operator==(const ChangeSet&) const = default;
};

// ---- Words and text form -----------------------------------------------------

// "pending", "applying", "applied", "rejected".
std::string_view set_state_text(SetState s);
// "proposed", "applying", "verified", ... "rejected".
std::string_view op_status_text(OpStatus s);

// The compact text form: members in declaration order; project always present
// (null when none); checks/feature/undo/result left out when null, error left
// out when none. The store's body, the "change_set" event and the commands'
// results all carry this text.
std::string write_change_set(const ChangeSet& set);
std::string write_operation(const Operation& op);

// Reads the text form (or the array form of the same members). Unknown
// members are skipped, duplicates and unknown state words refused; any fault
// makes the whole text unreadable.
Result<ChangeSet> read_change_set(std::string_view text);
Status read_change_set_node(const json::Node& n, ChangeSet* out);

// The set as a generic JSON value (keys in byte order), with the same
// omissions as the text form.
json::Value change_set_to_value(const ChangeSet& set);
json::Value operation_to_value(const Operation& op);

ChangeSet change_set_clone(const ChangeSet& set);

// ---- Making sets -----------------------------------------------------------

// A pending set stamped with the next tick of a process-wide clock:
// max(now in ms, previous tick + 1), so two sets never share an id even when
// made in the same millisecond. id = "cs-<tick>", created_at = tick,
// after_message = 0.
ChangeSet new_change_set(std::string conversation_id, std::optional<std::string> project,
                         std::vector<Operation> operations);

// A proposed operation from a bridge preview: summary (else "Change"), the
// text items of warnings, reversible (else true).
Operation proposed_operation(uint64_t index, json::Value preview);

// When an earlier preview of this turn creates and activates a project, notes
// on the new preview that it applies to that project once it exists.
void add_new_project_note(const std::vector<json::Value>& queued_previews, json::Value& preview);

// What the model receives as the result of a queued write.
json::Value queued_tool_result(const Operation& op);

// ---- Transitions --------------------------------------------------------------

inline constexpr std::string_view kAlreadyDecided = "This change set has already been decided.";
inline constexpr std::string_view kOnlyAppliedVerify = "Only an applied change set can be verified again.";
inline constexpr std::string_view kNoLongerExists = "This change set no longer exists.";

// Whether the program ever moves an operation or a set from one state to the
// other (re-verify moves a written operation between its three outcomes;
// applied -> applied is a re-verify).
bool can_transition(OpStatus from, OpStatus to);
bool can_transition(SetState from, SetState to);
// failed, skipped and rejected.
bool is_final(OpStatus s);
// The outcome of an apply or re-verify answer's "status": "verified",
// "mismatch", anything else unverifiable.
OpStatus status_from_answer(const json::Value& status);

// Refusals: kAlreadyDecided unless pending; kOnlyAppliedVerify unless applied.
Status require_pending(const ChangeSet& set);
Status require_applied(const ChangeSet& set);

inline constexpr std::string_view kInterrupted =
    "The apply was interrupted; read the model again before applying more.";

// A set left applying by an apply that no longer runs (the program ended in
// the middle of its writes) becomes applied: the operation that was being
// written is unverifiable and those never reached are skipped, both with
// kInterrupted as their error. Nothing already written is forgotten, and
// re-verify and undo work on the set again.
void finish_interrupted(ChangeSet& set);

// ---- The cache -----------------------------------------------------------------

// The application's current copy of each set, by id. The lock is held only
// for one look-up, insertion or removal; callers always get and give copies.
class ChangeSetCache {
 public:
  // Puts a copy under its id, replacing an older one.
  void put(const ChangeSet& set);
  // Puts a copy only when the id has no entry yet.
  void put_if_missing(const ChangeSet& set);
  std::optional<ChangeSet> get(const std::string& id) const;
  // Removes every set of the conversation.
  void erase_conversation(std::string_view conversation_id);
  // Replaces each listed set that has an entry by a copy of that entry.
  void overlay(std::vector<ChangeSet>& sets) const;

  // Decides a pending set: the check that it is pending (the cached copy when
  // there is one, else `loaded`) and its move to `to` (applying or rejected)
  // happen under one lock, so two applies, or an apply and a reject, never
  // both proceed; the loser gets kAlreadyDecided. A set moved to applying is
  // owned by its apply until release().
  Result<ChangeSet> claim(const ChangeSet& loaded, SetState to);
  // The apply that owned the set has ended (after its last save).
  void release(const std::string& id);
  bool owned(const std::string& id) const;
  // When `set` is applying and no apply owns it: replaces it by the cached
  // copy when that has moved on (false), else finishes it as interrupted,
  // caches it and returns true; the caller then saves it to the store.
  bool take_over_orphan(ChangeSet& set);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ChangeSet> sets_;
  std::map<std::string, int> owned_;  // ids being applied in this process
};

// Makes the set current: a copy into the cache, then (outside the cache lock)
// the store row. A store failure is printed as "[store] <error>" and not
// returned; the cache keeps the new copy.
void save_change_set(ChangeSetCache& cache, Store& store, const ChangeSet& set);

// ---- Apply, report, re-verify, undo, highlight ------------------------------------

// Sets status (from the answer's "status") and checks (null when absent).
void record_answer(Operation& op, const json::Value& answer);

// The compact report the model gets after an apply, and the note carrying it.
json::Value apply_report(const ChangeSet& set);
json::Value failed_checks(const json::Value& checks);
bool output_key_kept(std::string_view key);
std::string outcome_note(const ChangeSet& set);

// (tool, arguments) for each undoable operation, last operation first.
std::vector<std::pair<std::string, json::Value>> undo_requests(const std::vector<Operation>& operations);

// ---- Sets whose apply was cut short ---------------------------------------------

// An apply that no longer runs (the program ended in the middle of its
// writes, or its task was dropped) leaves its set applying. Whoever meets
// such a set first finishes it as interrupted (finish_interrupted), stores in
// its conversation the outcome note of the finished set, so that the model
// learns what was written and what was not, and then stores the set. The note
// is stored once: a program ended between the two finds the note already
// there next time.

// The current copy: the cache's, else the store's (not cached). Errors:
// kNoLongerExists or the store's text. An orphaned applying set comes back
// finished as interrupted.
Result<ChangeSet> load_change_set(const AgentContext& ctx, const std::string& id);

// Every stored set, newest first, at most 500, each replaced by its cached
// copy; orphaned applying sets are finished as interrupted.
Result<std::vector<ChangeSet>> list_change_sets(const AgentContext& ctx);

// At start-up no apply runs: every stored set still applying was cut short
// by the end of the program. Reads only those; a body that does not read is
// printed and the others are still finished.
void recover_interrupted_applies(const AgentContext& ctx);

// The commands. Errors are texts, except highlight's (JSON objects).
// changeset_list answers the JSON text of the array, each set in its text form.
Result<std::string> changeset_list(const AgentContext& ctx);
Result<ChangeSet> changeset_reject(const AgentContext& ctx, const std::string& id);
// Null once the continuing turn has ended.
Task<Result<json::Value>> changeset_apply(AgentContext ctx, std::string id, std::shared_ptr<EventSink> on_event);
Task<Result<ChangeSet>> changeset_verify(AgentContext ctx, std::string id);
Task<Result<ChangeSet>> changeset_undo(AgentContext ctx, std::string id);
Task<Result<json::Value, json::Value>> changeset_highlight(AgentContext ctx, std::string id, uint64_t index);

}  // namespace qd
