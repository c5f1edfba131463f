// The change-set commands: list, reject, apply (with its report and outcome
// note), re-verify, undo and highlight.
#include "agent/agent.h"
#include "changeset/changeset.h"

namespace qd {

namespace {

constexpr uint64_t kVerifyTimeoutS = 30;
constexpr uint64_t kHighlightTimeoutS = 150;

// The pointer leads into `v` and holds only while `v` lives unchanged. A member that is present
// but null gives a valid pointer, not nullptr.
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// For callers to whom a missing member and an explicit null mean the same.
json::Value member_or_null(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  return m != nullptr ? *m : json::Value(nullptr);
}

// The outcomes after which the project may hold the write. Unverifiable belongs here because the
// write may have happened even though nothing confirmed it; failed and skipped do not.
bool is_written(OpStatus s) {
  return s == OpStatus::kVerified || s == OpStatus::kMismatch || s == OpStatus::kUnverifiable;
}

void emit_set(const std::shared_ptr<EventSink>& sink, const ChangeSet& set) {
  // The event carries its own snapshot, since the apply loop goes on changing `set` after sending
  // it.
  if (sink) send_event(*sink, event::ChangeSetUpdate{std::make_shared<const ChangeSet>(change_set_clone(set))});
}

std::string error_text(const BridgeError& e) { return e.hint ? e.message + " " + *e.hint : e.message; }

// Gives the ownership of a set being applied back however the apply ends,
// also when its task is dropped half-way (the set then stays applying in the
// cache and the store and is taken over as interrupted).
class ApplyOwner {
 public:
  // Make one only after a successful claim: otherwise its destructor would give back an ownership
  // that belongs to another apply. The cache is not owned and must outlive this object.
  ApplyOwner(ChangeSetCache* cache, std::string id) : cache_(cache), id_(std::move(id)) {}
  ~ApplyOwner() { release(); }
  ApplyOwner(const ApplyOwner&) = delete;
  ApplyOwner& operator=(const ApplyOwner&) = delete;
  void release() {
    // Clearing the pointer first makes a second call do nothing, so the destructor does not give
    // the set back again after an explicit release().
    if (cache_ != nullptr) std::exchange(cache_, nullptr)->release(id_);
  }

 private:
  ChangeSetCache* cache_;
  std::string id_;
};

}  // namespace

// ---- Answers and the report ------------------------------------------------------

void record_answer(Operation& op, const json::Value& answer) {
  // An answer without a "status" passes null on and so ends as unverifiable rather than verified.
  // The operation's error is not touched here; changeset_verify clears it itself.
  op.status = status_from_answer(member_or_null(answer, "status"));
  op.checks = member_or_null(answer, "checks");
}

// A check passes only with a boolean true under "ok". From [{"ok": true}, {"ok": false}, {}] the
// last two are returned. Anything but an array gives an empty list.
json::Value failed_checks(const json::Value& checks) {
  json::Value out = json::Value::array();
  if (!checks.is_array()) return out;
  for (const auto& item : checks) {
    const json::Value* ok = member(item, "ok");
    if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) out.push_back(item);
  }
  return out;
}

// Status and feature have members of their own in the report, and checks appear there only as the
// failed ones, so repeating them among the outputs would only lengthen the model's text.
bool output_key_kept(std::string_view key) {
  return key != "undo" && key != "status" && key != "checks" && key != "feature" && key != "slot_uuids" &&
         key != "attribute_uuids";
}

json::Value apply_report(const ChangeSet& set) {
  json::Value ops = json::Value::array();
  for (const auto& op : set.operations) {
    json::Value r = json::Value::object();
    // The index counts from 0, while people and the model see 1 for the first operation.
    r["operation"] = op.index + 1;
    r["summary"] = op.summary;
    r["status"] = op_status_text(op.status);
    r["feature"] = op.feature;
    r["error"] = op.error ? json::Value(*op.error) : json::Value(nullptr);
    r["checks_not_ok"] = failed_checks(op.checks);
    // Operations that failed or were skipped have no result, so their entries carry no "outputs"
    // member; the same goes for a result in which no key is kept.
    if (op.result.is_object()) {
      json::Value outputs = json::Value::object();
      for (auto it = op.result.begin(); it != op.result.end(); ++it) {
        if (output_key_kept(it.key())) outputs[it.key()] = it.value();
      }
      if (!outputs.empty()) r["outputs"] = std::move(outputs);
    }
    ops.push_back(std::move(r));
  }
  json::Value report = json::Value::object();
  report["change_set"] = set.id;
  report["operations"] = std::move(ops);
  return report;
}

// The text must depend on the set alone. settle compares it whole with the stored messages to see
// whether the note was already given, so a time or a counter in it would make the note be stored
// twice.
std::string outcome_note(const ChangeSet& set) {
  return "[Quorin Desk] The user confirmed change set " + set.id + " and it was applied. Outcome: " +
         json::dump(apply_report(set)) +
         ". Tell the user briefly what was written and verified, and point out anything that failed, was skipped "
         "or did not verify, with what to do about it.";
}

// Reversals run backwards because a later write may build on an earlier one. If operations 1 and 3
// were written and 2 failed, the requests are for 3 and then 1. A written operation whose undo
// names no tool is passed over without an error.
std::vector<std::pair<std::string, json::Value>> undo_requests(const std::vector<Operation>& operations) {
  std::vector<std::pair<std::string, json::Value>> out;
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    if (!is_written(it->status)) continue;
    const json::Value* tool = member(it->undo, "tool");
    if (tool == nullptr || !tool->is_string()) continue;
    out.emplace_back(tool->get<std::string>(), member_or_null(it->undo, "arguments"));
  }
  return out;
}

// ---- Sets whose apply was cut short -------------------------------------------------

namespace {

// Matches the role and the entire text, so a message that merely quotes the note does not count.
bool holds_note(const std::vector<Message>& messages, const std::string& note) {
  for (const auto& m : messages) {
    if (m.role == "user" && m.content == note) return true;
  }
  return false;
}

// Finishes an orphaned applying set in place; the one caller that takes it
// over tells its conversation and stores it. The note goes first: a program
// ended between the two finds the set applying again and its note already
// stored. While the note cannot be stored the stored set stays applying, so
// that a later start tells the conversation after all.
void settle(const AgentContext& ctx, ChangeSet& set) {
  // Also the quick way out for ordinary sets: one that is not applying, or whose apply still runs,
  // stops here. `set` may still have been replaced by a newer cached copy.
  if (!ctx.change_sets->take_over_orphan(set)) return;
  const std::string note = outcome_note(set);
  // Only an earlier start can have stored it: within one run a set is taken
  // over once.
  auto stored = store_load_messages(*ctx.store, set.conversation_id);
  // Without the messages it is unknown whether the note is already there, so nothing is stored.
  // The cache holds the finished copy by now, so this run goes on with an applied set.
  if (!stored.ok()) {
    log_line("store", stored.error());
    return;
  }
  if (!holds_note(*stored, note)) {
    Status told;
    append_user_note(ctx, set.conversation_id, note, &told);
    if (!told.ok()) return;  // printed by the save
  }
  // Written to the store directly, because take_over_orphan has already put the finished copy into
  // the cache.
  Status st = store_save_change_set(*ctx.store, set);
  if (!st.ok()) log_line("store", st.error());
}

}  // namespace

Result<ChangeSet> load_change_set(const AgentContext& ctx, const std::string& id) {
  // The cache goes first because its copy can be ahead of the store, for instance after a save
  // that failed.
  std::optional<ChangeSet> set = ctx.change_sets->get(id);
  if (!set) {
    auto stored = store_get_change_set(*ctx.store, id);
    if (!stored.ok()) return err(std::move(stored).error());
    // A read that worked but found no row is reported apart from a failed read, whose own text is
    // passed on above.
    if (!stored->has_value()) return err(std::string(kNoLongerExists));
    set = std::move(**stored);
  }
  settle(ctx, *set);
  return std::move(*set);
}

Result<std::vector<ChangeSet>> list_change_sets(const AgentContext& ctx) {
  auto listed = store_list_change_sets(*ctx.store, std::nullopt);
  if (!listed.ok()) return err(std::move(listed).error());
  std::vector<ChangeSet> sets = std::move(listed).value();
  // Rows can lag behind the cache, so the current copies are laid over them before settle looks at
  // their states.
  ctx.change_sets->overlay(sets);
  for (auto& set : sets) settle(ctx, set);
  return sets;
}

void recover_interrupted_applies(const AgentContext& ctx) {
  auto found = store_applying_change_sets(*ctx.store);
  if (!found.ok()) {
    log_line("store", found.error());
    return;
  }
  // A body that cannot be read is only reported, so one damaged row does not keep the others from
  // being finished.
  for (const auto& unreadable : found->unreadable) log_line("store", unreadable);
  for (auto& set : found->sets) settle(ctx, set);
}

// ---- List and reject ---------------------------------------------------------------

Result<std::string> changeset_list(const AgentContext& ctx) {
  auto sets = list_change_sets(ctx);
  if (!sets.ok()) return err(std::move(sets).error());
  // The pieces are JSON texts already and are joined as they are. No sets give "[]".
  std::string out = "[";
  for (size_t k = 0; k < sets->size(); ++k) {
    if (k) out += ',';
    out += write_change_set((*sets)[k]);
  }
  out += ']';
  return out;
}

Result<ChangeSet> changeset_reject(const AgentContext& ctx, const std::string& id) {
  auto loaded = load_change_set(ctx, id);
  if (!loaded.ok()) return err(std::move(loaded).error());
  // The state is judged again inside claim, since an apply may have started after the set was
  // loaded.
  auto claimed = ctx.change_sets->claim(*loaded, SetState::kRejected);
  if (!claimed.ok()) return err(std::move(claimed).error());
  ChangeSet set = std::move(claimed).value();
  // claim has already cached this copy; this call brings the store row in line with it.
  save_change_set(*ctx.change_sets, *ctx.store, set);
  append_user_note(ctx, set.conversation_id,
                   "[Quorin Desk] The user rejected change set " + set.id + "; nothing was written to QUORIN.");
  return set;
}

// ---- Apply ------------------------------------------------------------------------------

Task<Result<json::Value>> changeset_apply(AgentContext ctx, std::string id, std::shared_ptr<EventSink> on_event) {
  // The apply runs in three stages: load and claim the set, write its operations one at a time,
  // then hand the outcome to the model in a new turn. A refusal in the first stage returns before
  // anything is written or sent.
  auto loaded = load_change_set(ctx, id);
  if (!loaded.ok()) co_return err(std::move(loaded).error());
  auto claimed = ctx.change_sets->claim(*loaded, SetState::kApplying);
  if (!claimed.ok()) co_return err(std::move(claimed).error());
  // From here on, each way out of the coroutine gives the ownership back, including being
  // destroyed while it waits for the bridge.
  ApplyOwner owner(ctx.change_sets, id);
  ChangeSet set = std::move(claimed).value();
  save_change_set(*ctx.change_sets, *ctx.store, set);
  emit_set(on_event, set);

  bool failed = false;
  for (auto& op : set.operations) {
    if (op.status != OpStatus::kProposed) continue;
    // Only an error answer stops the writing; a mismatch or an unverifiable outcome does not. If
    // the second of three operations fails, they end as verified, failed and skipped, for example.
    // The skipped ones reach the store with the save after the loop.
    if (failed) {
      op.status = OpStatus::kSkipped;
      continue;
    }
    op.status = OpStatus::kApplying;
    emit_set(on_event, set);
    // Saved before and after each write, so that a program ended half-way
    // leaves a record of what was written and what was in flight.
    save_change_set(*ctx.change_sets, *ctx.store, set);
    Task<BridgeResult> request = apply_preview(ctx.bridge, op.preview);
    BridgeResult answer = co_await std::move(request);
    if (answer.ok()) {
      record_answer(op, *answer);
      op.feature = member_or_null(*answer, "feature");
      op.undo = member_or_null(*answer, "undo");
      // Moved last, because the lines above still read from the answer.
      op.result = std::move(answer).value();
    } else {
      op.status = OpStatus::kFailed;
      op.error = error_text(answer.error());
      failed = true;
    }
    emit_set(on_event, set);
    save_change_set(*ctx.change_sets, *ctx.store, set);
  }

  // Applied means that the apply is over, not that each write succeeded; the operations hold their
  // own outcomes. Re-verify and undo require this state.
  set.state = SetState::kApplied;
  emit_set(on_event, set);
  save_change_set(*ctx.change_sets, *ctx.store, set);
  // Must follow the last save: a set that is still applying but has no owner would be taken over
  // as interrupted. It comes before the turn so that the ownership does not last as long as the
  // model's answer.
  owner.release();

  // The outcome note is the input of this turn, so the model reports on the writes without a
  // message from the user.
  Task<void> turn = run_conversation(ctx, set.conversation_id, on_event, outcome_note(set), {},
                                     TextOnFailure::kKeep);
  co_await std::move(turn);
  co_return json::Value(nullptr);
}

// ---- Re-verify --------------------------------------------------------------------------

Task<Result<ChangeSet>> changeset_verify(AgentContext ctx, std::string id) {
  auto loaded = load_change_set(ctx, id);
  if (!loaded.ok()) co_return err(std::move(loaded).error());
  ChangeSet set = std::move(loaded).value();
  Status applied = require_applied(set);
  if (!applied.ok()) co_return err(std::move(applied).error());
  for (auto& op : set.operations) {
    // Operations that failed, were skipped or were rejected have nothing in the project to check
    // and keep their status and error.
    if (!is_written(op.status)) continue;
    json::Value params = json::Value::object();
    params["preview"] = op.preview;
    params["result"] = op.result;
    Task<BridgeResult> request =
        tracked_request(ctx.bridge, "re-verify", "change.verify", std::move(params), kVerifyTimeoutS);
    BridgeResult answer = co_await std::move(request);
    if (answer.ok()) {
      record_answer(op, *answer);
      // A fresh answer outdates an earlier error, such as the interruption text from
      // finish_interrupted.
      op.error.reset();
    } else {
      // A failed request says nothing about the write itself, so the operation counts as
      // unverifiable, not failed, and can still be undone or verified later. The loop goes on with
      // the next one.
      op.status = OpStatus::kUnverifiable;
      op.error = answer.error().message;
    }
  }
  // Saved once after all answers, so a task dropped half-way leaves the cached and stored set as
  // they were.
  save_change_set(*ctx.change_sets, *ctx.store, set);
  co_return set;
}

// ---- Undo ---------------------------------------------------------------------------------

Task<Result<ChangeSet>> changeset_undo(AgentContext ctx, std::string id) {
  auto loaded = load_change_set(ctx, id);
  if (!loaded.ok()) co_return err(std::move(loaded).error());
  // The old set is only read. Undoing produces a new pending set that the user must confirm like
  // any other, so nothing is written to the project here.
  const ChangeSet old = std::move(loaded).value();
  // Only an applied set is undone: a set still applying has operations its
  // apply is yet to write or verify, and proposing reversals of the written
  // ones now would race that apply.
  auto requests = old.state == SetState::kApplied ? undo_requests(old.operations)
                                                  : std::vector<std::pair<std::string, json::Value>>{};
  if (requests.empty()) co_return err(std::string("Nothing in this change set can be undone."));

  std::vector<Operation> ops;
  std::vector<std::string> failures;
  for (auto& [tool, arguments] : requests) {
    Task<BridgeResult> request = preview_tool(ctx.bridge, tool, std::move(arguments));
    BridgeResult preview = co_await std::move(request);
    if (preview.ok()) {
      // Numbered by the previews that worked, so the indexes have no gaps: if the second of three
      // requests fails, the others become 0 and 1.
      ops.push_back(proposed_operation(ops.size(), std::move(preview).value()));
    } else {
      failures.push_back(preview.error().message);
    }
  }
  // One usable preview is enough to go on; the error is returned only when all of them failed,
  // with their messages joined by "; ".
  if (ops.empty()) {
    std::string text = "The undo could not be prepared: ";
    for (size_t k = 0; k < failures.size(); ++k) text += (k ? "; " : "") + failures[k];
    co_return err(std::move(text));
  }
  // Partial failures are shown on the first operation, which exists because an empty list has
  // returned above.
  for (const auto& f : failures) ops[0].warnings.push_back("Not undoable: " + f);

  ChangeSet set = new_change_set(old.conversation_id, attached_project(*ctx.bridge), std::move(ops));
  append_user_note(ctx, set.conversation_id,
                   "[Quorin Desk] The user asked to undo change set " + old.id + ". Undo change set " + set.id +
                       " with " + std::to_string(set.operations.size()) +
                       " operation(s) is waiting for their review.");
  // Counted after the note is appended, so that the note can be among the messages that precede
  // the set.
  set.after_message = load_transcript(ctx, set.conversation_id).size();
  save_change_set(*ctx.change_sets, *ctx.store, set);
  co_return set;
}

// ---- Highlight ------------------------------------------------------------------------------

Task<Result<json::Value, json::Value>> changeset_highlight(AgentContext ctx, std::string id, uint64_t index) {
  // Prepared up front because several exits share it: a set that cannot be loaded, an index out of
  // range and a preview without a selector all give this same answer.
  json::Value no_target = json::Value::object();
  no_target["code"] = "no_target";
  no_target["message"] = "This operation has no geometry to highlight.";

  auto loaded = load_change_set(ctx, id);
  // The index counts from 0, so with two operations 0 and 1 pass and 2 is refused. The load is
  // tested first because the size may be read only from a loaded set.
  if (!loaded.ok() || index >= loaded->operations.size()) co_return make_err(std::move(no_target));
  // Both pointers lead into `loaded`, which stays alive in the coroutine; the selector is copied
  // into the arguments before the request starts.
  const json::Value* target = member(loaded->operations[index].preview, "target");
  const json::Value* selector = target != nullptr ? member(*target, "selector") : nullptr;
  if (selector == nullptr) co_return make_err(std::move(no_target));

  json::Value arguments = json::Value::object();
  arguments["selector"] = *selector;
  Task<BridgeResult> request = call_tool(ctx.bridge, "highlight_geometry", std::move(arguments), kHighlightTimeoutS);
  BridgeResult answer = co_await std::move(request);
  // The error goes out as an object with a code and a message, plus a hint or data where the
  // bridge gave them, in the same form as no_target.
  if (!answer.ok()) co_return make_err(bridge_error_json(answer.error()));
  co_return std::move(answer).value();
}

}  // namespace qd
