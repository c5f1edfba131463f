/*
 * Converts change sets and their operations to and from JSON, builds new ones, and decides which
 * status steps are allowed. Text and generic values both come from the same two ordered record
 * builders, so a member added there reaches both forms; the reader's field tables have to be
 * extended by hand. Reading goes from text to nodes to a local object, which replaces the caller's
 * object only when every field was read. The transition and require functions only give a verdict
 * and change nothing, so the caller asks first and then sets the state. The one piece of shared
 * state is the last tick, from which ids and creation times are made.
 */
#include <algorithm>
#include <atomic>

#include "changeset/changeset.h"

namespace qd {

namespace {

// Both lists are indexed by the enum's numeric value, when writing and in read_word, so their
// order has to follow the enum declarations. For example "applied" is at position 2 and is read
// back as static_cast<SetState>(2); a value added to the enum alone would shift the words after it
// or index past the end.
constexpr std::string_view kSetStateWords[] = {"pending", "applying", "applied", "rejected"};
constexpr std::string_view kOpStatusWords[] = {"proposed", "applying",     "verified", "mismatch",
                                               "unverifiable", "failed", "skipped",  "rejected"};

// Reads one of `words` exactly (lower case), like a derived enum reader.
template <typename E, size_t N>
Status read_word(const json::Node& n, std::string_view enum_name, const std::string_view (&words)[N], E* out) {
  if (n.kind != json::Node::Kind::kString) return err(json::invalid_type(n, "enum " + std::string(enum_name)));
  for (size_t k = 0; k < N; ++k) {
    if (n.string == words[k]) {
      *out = static_cast<E>(k);
      return {};
    }
  }
  // Lists every accepted word in the error. For the set states the text becomes `pending`,
  // `applying`, `applied`, `rejected`, with the comma put before each word but the first.
  std::string expected;
  for (size_t k = 0; k < N; ++k) expected += (k ? ", `" : "`") + std::string(words[k]) + "`";
  return err(json::with_pos("unknown variant `" + n.string + "`, expected one of " + expected, n.end));
}

Status read_any(const json::Node& n, json::Value* out) {
  *out = json::node_to_value(n);
  return {};
}

// Nothing here handles absence: a value that is present goes straight to read_i64. That the field
// may be missing comes from the `false` beside its name in the field table.
Status read_opt_i64(const json::Node& n, int64_t* out) { return json::read_i64(n, out); }

// The record form keeps declaration order; generic values inside keep theirs.
json::OrderedValue operation_record(const Operation& op) {
  json::OrderedValue o = json::OrderedValue::object();
  o["index"] = op.index;
  o["summary"] = op.summary;
  o["warnings"] = op.warnings;
  o["reversible"] = op.reversible;
  o["preview"] = json::OrderedValue(op.preview);
  o["status"] = op_status_text(op.status);
  // From here on, a member that is null or unset is left out rather than written as null. These
  // five names are the ones marked `false` in read_operation_node, so a record without them can be
  // read again.
  if (!op.checks.is_null()) o["checks"] = json::OrderedValue(op.checks);
  if (!op.feature.is_null()) o["feature"] = json::OrderedValue(op.feature);
  if (!op.undo.is_null()) o["undo"] = json::OrderedValue(op.undo);
  if (op.error) o["error"] = *op.error;
  if (!op.result.is_null()) o["result"] = json::OrderedValue(op.result);
  return o;
}

json::OrderedValue change_set_record(const ChangeSet& set) {
  json::OrderedValue o = json::OrderedValue::object();
  o["id"] = set.id;
  o["conversation_id"] = set.conversation_id;
  // Unlike the optional members of an operation, a missing project is written as an explicit null,
  // so the key is present in every record.
  o["project"] = set.project ? json::OrderedValue(*set.project) : json::OrderedValue(nullptr);
  o["state"] = set_state_text(set.state);
  json::OrderedValue ops = json::OrderedValue::array();
  for (const auto& op : set.operations) ops.push_back(operation_record(op));
  o["operations"] = std::move(ops);
  o["created_at"] = set.created_at;
  o["after_message"] = set.after_message;
  return o;
}

Status read_operation_node(const json::Node& n, Operation* out) {
  // Fields are read into a local, so a failure halfway leaves *out as it was. The readers capture
  // that local by reference, which is why they must not be kept after this function returns.
  Operation op;
  Status st = json::read_record(
      n, "Operation",
      {{"index", true, [&](const json::Node& v) { return json::read_u64(v, &op.index); }},
       {"summary", true, [&](const json::Node& v) { return json::read_string(v, &op.summary); }},
       {"warnings", true, [&](const json::Node& v) { return json::read_string_list(v, &op.warnings); }},
       {"reversible", true, [&](const json::Node& v) { return json::read_bool(v, &op.reversible); }},
       {"preview", true, [&](const json::Node& v) { return read_any(v, &op.preview); }},
       {"status", true, [&](const json::Node& v) { return read_word(v, "OpStatus", kOpStatusWords, &op.status); }},
       {"checks", false, [&](const json::Node& v) { return read_any(v, &op.checks); }},
       {"feature", false, [&](const json::Node& v) { return read_any(v, &op.feature); }},
       {"undo", false, [&](const json::Node& v) { return read_any(v, &op.undo); }},
       {"error", false, [&](const json::Node& v) { return json::read_opt_string(v, &op.error); }},
       {"result", false, [&](const json::Node& v) { return read_any(v, &op.result); }}});
  if (!st.ok()) return st;
  *out = std::move(op);
  return {};
}

}  // namespace

std::string_view set_state_text(SetState s) { return kSetStateWords[static_cast<size_t>(s)]; }

std::string_view op_status_text(OpStatus s) { return kOpStatusWords[static_cast<size_t>(s)]; }

std::string write_operation(const Operation& op) { return json::dump(operation_record(op)); }

std::string write_change_set(const ChangeSet& set) { return json::dump(change_set_record(set)); }

Status read_change_set_node(const json::Node& n, ChangeSet* out) {
  ChangeSet set;
  Status st = json::read_record(
      n, "ChangeSet",
      {{"id", true, [&](const json::Node& v) { return json::read_string(v, &set.id); }},
       {"conversation_id", true, [&](const json::Node& v) { return json::read_string(v, &set.conversation_id); }},
       {"project", false, [&](const json::Node& v) { return json::read_opt_string(v, &set.project); }},
       {"state", true, [&](const json::Node& v) { return read_word(v, "SetState", kSetStateWords, &set.state); }},
       {"operations", true,
        [&](const json::Node& v) {
          // Each item gets a fresh Operation, so optional fields of one cannot leak into the next.
          // An operation is appended only when it was read whole, and its error is handed back to
          // read_list.
          return json::read_list(v, [&](const json::Node& item) -> Status {
            Operation op;
            Status r = read_operation_node(item, &op);
            if (r.ok()) set.operations.push_back(std::move(op));
            return r;
          });
        }},
       {"created_at", false, [&](const json::Node& v) { return read_opt_i64(v, &set.created_at); }},
       {"after_message", false, [&](const json::Node& v) { return json::read_u64(v, &set.after_message); }}});
  if (!st.ok()) return st;
  *out = std::move(set);
  return {};
}

Result<ChangeSet> read_change_set(std::string_view text) {
  return json::read_text<ChangeSet>(text, read_change_set_node);
}

// The generic form holds the same members; converting sorts their keys.
json::Value operation_to_value(const Operation& op) { return json::Value(operation_record(op)); }

json::Value change_set_to_value(const ChangeSet& set) { return json::Value(change_set_record(set)); }

ChangeSet change_set_clone(const ChangeSet& set) { return set; }  // every member is a deep value

namespace {

// The last id tick handed out in this process.
std::atomic<int64_t> g_last_tick{-1};

// Returns the current time in milliseconds, or one more than the last tick if the clock has not
// moved past it. With a last tick of 1000, a call at 1000 gives 1001, and so does a call after the
// clock was set back to 990. Ticks therefore strictly increase within one process, also across
// threads.
int64_t next_tick() {
  const int64_t now = now_ms();
  int64_t last = g_last_tick.load();
  int64_t next = 0;
  // When another thread stored a tick first, the failed exchange loads that newer value into
  // `last`, and the next round computes from it. The weak form may also fail for no reason, which
  // the loop absorbs.
  do {
    next = std::max(now, last + 1);
  } while (!g_last_tick.compare_exchange_weak(last, next));
  return next;
}

}  // namespace

ChangeSet new_change_set(std::string conversation_id, std::optional<std::string> project,
                         std::vector<Operation> operations) {
  // One tick serves as both id and creation time, so the two agree. In a burst of new sets
  // created_at can run slightly ahead of the clock, because uniqueness wins over the exact time.
  const int64_t tick = next_tick();
  ChangeSet set;
  set.id = "cs-" + std::to_string(tick);
  set.conversation_id = std::move(conversation_id);
  set.project = std::move(project);
  set.state = SetState::kPending;
  set.operations = std::move(operations);
  set.created_at = tick;
  set.after_message = 0;
  return set;
}

// Fills an operation from its preview, tolerating any shape. A missing or wrongly typed member is
// passed over: the summary stays "Change", `reversible` keeps the default of Operation, and
// warnings that are not strings are dropped while their neighbours are kept.
Operation proposed_operation(uint64_t index, json::Value preview) {
  Operation op;
  op.index = index;
  op.summary = "Change";
  if (preview.is_object()) {
    auto w = preview.find("warnings");
    if (w != preview.end() && w->is_array()) {
      for (const auto& item : *w) {
        if (item.is_string()) op.warnings.push_back(item.get<std::string>());
      }
    }
    auto s = preview.find("summary");
    if (s != preview.end() && s->is_string()) op.summary = s->get<std::string>();
    auto r = preview.find("reversible");
    if (r != preview.end() && r->is_boolean()) op.reversible = r->get<bool>();
  }
  // The move has to come last, since the lookups above read from `preview` and their iterators
  // point into it.
  op.preview = std::move(preview);
  op.status = OpStatus::kProposed;
  return op;
}

namespace {

// True only for an object whose `key` holds exactly this string. Other kinds of value, a missing
// key and a member that is not a string give false, so callers need no checks of their own.
bool member_is_text(const json::Value& v, const char* key, std::string_view text) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

}  // namespace

// Adds a warning to `preview` when an earlier queued operation will create and activate a project,
// since the values shown were taken from another one. The search runs from the newest entry back,
// so the latest such creation gives the name. If "A" is created with `activate` true and then "B"
// without it, B is passed over and the note names A.
void add_new_project_note(const std::vector<json::Value>& queued_previews, json::Value& preview) {
  const json::Value* creation = nullptr;
  for (auto it = queued_previews.rbegin(); it != queued_previews.rend(); ++it) {
    const json::Value& p = *it;
    if (!member_is_text(p, "op", "project") || !member_is_text(p, "action", "create")) continue;
    auto a = p.find("activate");
    if (a != p.end() && a->is_boolean() && a->get<bool>()) {
      creation = &p;
      break;
    }
  }
  if (creation == nullptr) return;
  // Operations on projects themselves get no note.
  if (member_is_text(preview, "op", "project")) return;
  // Only an object (or nothing at all) can carry warnings.
  if (!preview.is_object() && !preview.is_null()) return;

  std::string name = "new project";
  auto n = creation->find("name");
  if (n != creation->end() && n->is_string()) name = n->get<std::string>();
  std::string note = "Applies to the new project '" + name +
                     "' once it is created; current values and warnings shown here come from the project that is "
                     "active now.";
  if (preview.is_null()) preview = json::Value::object();
  // An existing list keeps its entries and gets the note at its end. A missing `warnings`, or one
  // that is not an array, is replaced by a list holding only the note.
  auto w = preview.find("warnings");
  if (w != preview.end() && w->is_array()) {
    w->push_back(std::move(note));
  } else {
    preview["warnings"] = json::Value::array({std::move(note)});
  }
}

json::Value queued_tool_result(const Operation& op) {
  json::Value o = json::Value::object();
  o["queued"] = true;
  // The number reported is one higher than the stored index, so the operation with index 0 is
  // reported as 1.
  o["operation"] = op.index + 1;
  o["summary"] = op.summary;
  o["warnings"] = op.warnings;
  o["reversible"] = op.reversible;
  o["note"] =
      "Not written yet. The user will see a change set with every queued operation after your reply and decide "
      "whether to apply it.";
  return o;
}

// The written statuses are not final, because a re-verify may still change them. For the three
// named here can_transition refuses every next status, so the two functions have to be changed
// together.
bool is_final(OpStatus s) { return s == OpStatus::kFailed || s == OpStatus::kSkipped || s == OpStatus::kRejected; }

namespace {

bool is_written(OpStatus s) {
  return s == OpStatus::kVerified || s == OpStatus::kMismatch || s == OpStatus::kUnverifiable;
}

}  // namespace

// A usual path is proposed, applying, mismatch, and after a re-verify verified. Failure is reached
// only from applying, while skipping and rejecting are possible only before the operation starts.
// Staying on the same written status counts as allowed, as a re-verify may confirm it.
bool can_transition(OpStatus from, OpStatus to) {
  switch (from) {
    case OpStatus::kProposed:
      return to == OpStatus::kApplying || to == OpStatus::kSkipped || to == OpStatus::kRejected;
    case OpStatus::kApplying:
      return is_written(to) || to == OpStatus::kFailed;
    case OpStatus::kVerified:
    case OpStatus::kMismatch:
    case OpStatus::kUnverifiable:
      return is_written(to);  // a re-verify
    case OpStatus::kFailed:
    case OpStatus::kSkipped:
    case OpStatus::kRejected:
      return false;
  }
  // Reached only by a value outside the enum. With no default label above, the compiler can warn
  // when a new status lacks a case.
  return false;
}

// Once applying has begun a set can no longer be rejected; it can only become applied. There is no
// failed state for a whole set: failure is recorded on its operations.
bool can_transition(SetState from, SetState to) {
  switch (from) {
    case SetState::kPending:
      return to == SetState::kApplying || to == SetState::kRejected;
    case SetState::kApplying:
      return to == SetState::kApplied;
    case SetState::kApplied:
      return to == SetState::kApplied;  // a re-verify
    case SetState::kRejected:
      return false;
  }
  return false;
}

// Only the exact lower-case words count. Null, a number or "Verified" all become unverifiable, so
// an unclear answer is never taken as success, and the result is always a status that can follow
// applying.
OpStatus status_from_answer(const json::Value& status) {
  if (status.is_string()) {
    const auto& s = status.get_ref<const std::string&>();
    if (s == "verified") return OpStatus::kVerified;
    if (s == "mismatch") return OpStatus::kMismatch;
  }
  return OpStatus::kUnverifiable;
}

// Applying, applied and rejected sets all get the same error. The check does not claim the set, so
// the caller still has to change the state itself.
Status require_pending(const ChangeSet& set) {
  if (set.state != SetState::kPending) return err(std::string(kAlreadyDecided));
  return {};
}

Status require_applied(const ChangeSet& set) {
  if (set.state != SetState::kApplied) return err(std::string(kOnlyAppliedVerify));
  return {};
}

}  // namespace qd
