// The bridge record, its two states (base and shown) and their publication.
#include <utility>

#include "bridge/internal.h"

namespace qd {

// A default-constructed record already stands for Starting, so changing the default kind in
// BridgeState would change this one too.
BridgeState BridgeState::starting() { return BridgeState{}; }

BridgeState BridgeState::detached(std::optional<std::string> reason) {
  BridgeState s;
  s.kind = Kind::kDetached;
  s.reason = std::move(reason);
  return s;
}

BridgeState BridgeState::attached(std::optional<std::string> version, std::optional<std::string> document,
                                  std::optional<std::string> project) {
  BridgeState s;
  s.kind = Kind::kAttached;
  s.version = std::move(version);
  s.document = std::move(document);
  s.project = std::move(project);
  return s;
}

BridgeState BridgeState::busy(std::string operation) {
  BridgeState s;
  s.kind = Kind::kBusy;
  s.operation = std::move(operation);
  return s;
}

BridgeState BridgeState::stuck(std::string operation, std::string hint) {
  BridgeState s;
  s.kind = Kind::kStuck;
  s.operation = std::move(operation);
  s.hint = std::move(hint);
  return s;
}

BridgeState BridgeState::failed(std::string message) {
  BridgeState s;
  s.kind = Kind::kFailed;
  s.message = std::move(message);
  return s;
}

namespace {

// Missing text becomes an explicit null, so the key stays in the published object.
json::OrderedValue opt_text(const std::optional<std::string>& t) {
  return t ? json::OrderedValue(*t) : json::OrderedValue(nullptr);
}

// A value that is no object, a missing key and a member that is not a string all give nullopt, so
// one malformed field costs only itself and not the whole status.
std::optional<std::string> text_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Busy and Stuck lie over the base state for a while. follow_base relies on this test to leave
// them in place.
bool is_overlay(const BridgeState& s) {
  return s.kind == BridgeState::Kind::kBusy || s.kind == BridgeState::Kind::kStuck;
}

}  // namespace

// Writes the kind's word and then only the fields that belong to that kind, so leftovers in other
// fields of the record never reach the output.
json::OrderedValue bridge_state_json(const BridgeState& s) {
  json::OrderedValue v = json::OrderedValue::object();
  switch (s.kind) {
    case BridgeState::Kind::kStarting:
      v["state"] = "starting";
      break;
    case BridgeState::Kind::kDetached:
      v["state"] = "detached";
      v["reason"] = opt_text(s.reason);
      break;
    case BridgeState::Kind::kAttached:
      v["state"] = "attached";
      v["version"] = opt_text(s.version);
      v["document"] = opt_text(s.document);
      v["project"] = opt_text(s.project);
      break;
    case BridgeState::Kind::kBusy:
      v["state"] = "busy";
      v["operation"] = s.operation;
      break;
    case BridgeState::Kind::kStuck:
      v["state"] = "stuck";
      v["operation"] = s.operation;
      v["hint"] = s.hint;
      break;
    case BridgeState::Kind::kFailed:
      v["state"] = "failed";
      v["message"] = s.message;
      break;
  }
  return v;
}

std::shared_ptr<Bridge> bridge_new(BridgeSettings settings, BridgeListener listener, BridgeEnv env) {
  return std::make_shared<Bridge>(std::move(settings), std::move(listener), std::move(env));
}

void bridge_set_settings(Bridge& b, const BridgeSettings& settings) {
  std::lock_guard<std::mutex> lock(b.settings_mutex);
  b.settings = settings;
}

// Hands out a copy made under the lock, so a coroutine can keep it across a suspension while
// bridge_set_settings replaces the original.
BridgeSettings bridge_settings(Bridge& b) {
  std::lock_guard<std::mutex> lock(b.settings_mutex);
  return b.settings;
}

std::vector<json::Value> tool_catalogue(Bridge& b) {
  std::lock_guard<std::mutex> lock(b.catalogue_mutex);
  return b.catalogue;
}

BridgeState bridge_state(Bridge& b) {
  std::lock_guard<std::mutex> lock(b.states_mutex);
  return b.shown;
}

// The one path in these functions by which shown and base change. `change` runs with states_mutex
// held, so it must not call bridge_state or any setter: the mutex is not recursive. The listener
// runs after that mutex is released but still under publish_mutex, so it may read the state, but
// changing it from inside the call would block on itself.
void update_states(Bridge& b, const std::function<void(BridgeState&, BridgeState&)>& change) {
  // The publish lock keeps "change, then tell the page" in one piece, so two
  // threads changing the state can't deliver their events in reverse order.
  std::lock_guard<std::mutex> publish(b.publish_mutex);
  std::optional<BridgeState> changed;
  {
    std::lock_guard<std::mutex> lock(b.states_mutex);
    BridgeState before = b.shown;
    change(b.shown, b.base);
    // Only the shown state counts. When the base moves from Detached to Attached under a Busy
    // overlay, nothing is sent now; the event follows when restore_shown_state uncovers the new
    // base.
    if (!(b.shown == before)) changed = b.shown;
  }
  if (changed && b.listener) {
    try {
      b.listener(*changed);
    } catch (...) {
      // A failure to emit leaves the state changed all the same.
    }
  }
}

// With shown Busy and base Detached, a new Attached goes into base alone and Busy stays visible.
// With shown Detached, both become Attached at once.
void follow_base(BridgeState& shown, BridgeState& base, BridgeState s) {
  base = std::move(s);
  if (!is_overlay(shown)) shown = base;
}

void set_base_state(Bridge& b, BridgeState s) {
  // Moving out of the captured `s` works because update_states calls the function exactly once and
  // before it returns.
  update_states(b, [&s](BridgeState& shown, BridgeState& base) { follow_base(shown, base, std::move(s)); });
}

// Leaves the base alone, so that restore_shown_state has something to go back to once the overlay
// ends.
void set_shown_state(Bridge& b, BridgeState s) {
  update_states(b, [&s](BridgeState& shown, BridgeState&) { shown = std::move(s); });
}

void restore_shown_state(Bridge& b) {
  update_states(b, [](BridgeState& shown, BridgeState& base) { shown = base; });
}

// Only a boolean true under "connected" counts as attached. A missing member, the text "true" or
// the number 1 gives Detached.
BridgeState session_status_state(const json::Value& status) {
  bool connected = false;
  if (status.is_object()) {
    auto it = status.find("connected");
    connected = it != status.end() && it->is_boolean() && it->get<bool>();
  }
  if (connected) {
    return BridgeState::attached(text_member(status, "quorin_version"), text_member(status, "document"),
                                 text_member(status, "active_project"));
  }
  std::optional<std::string> reason;
  if (status.is_object()) {
    auto it = status.find("reason");
    // The text is expected one level down, as reason.message. A "reason" that is a bare string
    // yields Detached with no reason.
    if (it != status.end()) reason = text_member(*it, "message");
  }
  return BridgeState::detached(std::move(reason));
}

void apply_session_status(Bridge& b, const json::Value& status) { set_base_state(b, session_status_state(status)); }

// Looks at the shown state, so it gives nullopt while Busy or Stuck covers an attached base.
std::optional<std::string> attached_project(Bridge& b) {
  BridgeState s = bridge_state(b);
  if (s.kind != BridgeState::Kind::kAttached) return std::nullopt;
  return s.project;
}

// A count rather than a flag, so guards may overlap: with two alive it is 2, and when one ends it
// is 1 and still solving.
bool is_solving(Bridge& b) { return b.solving.load() > 0; }

// The guard shares ownership of the bridge, so the counter still exists when the destructor lowers
// it.
SolvingGuard::SolvingGuard(std::shared_ptr<Bridge> b) : bridge_(std::move(b)) { bridge_->solving.fetch_add(1); }

SolvingGuard::~SolvingGuard() { bridge_->solving.fetch_sub(1); }

// A successful answer is not yet an attachment: its status may say "connected": false and then
// becomes Detached. An error becomes Detached with the error's message as the reason.
void apply_attach_outcome(Bridge& b, const BridgeResult& r) {
  if (r.ok()) {
    apply_session_status(b, r.value());
    return;
  }
  const std::string& message = r.error().message;
  update_states(b, [&message](BridgeState& shown, BridgeState& base) {
    // An attach failure never hides that the bridge itself failed.
    if (base.kind == BridgeState::Kind::kFailed) return;
    follow_base(shown, base, BridgeState::detached(message));
  });
}

}  // namespace qd
