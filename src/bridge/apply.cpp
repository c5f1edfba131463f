// Write tools over the bridge: a preview (a dry run answered with a preview
// object), then the apply of that preview.
#include "bridge/internal.h"

namespace qd {

namespace {

// Replaces whatever hint a timed-out apply came back with.
constexpr const char* kApplyTimeoutHint =
    "QUORIN may still be working on it, or waiting on a dialog. Check the QUORIN window; the change may have been "
    "made after all, so read the model again before retrying.";

// The pointer leads into v and dangles once v is moved or changed. A key that holds null still
// gives a pointer, not nullptr.
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_long_running(const json::Value& preview) {
  const json::Value* long_running = member(preview, "long_running");
  return long_running != nullptr && long_running->is_boolean() && long_running->get<bool>();
}

}  // namespace

uint64_t apply_timeout_s(const json::Value& preview) {
  // A long-running preview ignores its own "timeout_s".
  if (is_long_running(preview)) return kLongApplyTimeoutS;
  // "timeout_s" counts only as a non-negative integer written without a
  // fraction or exponent; anything else means the default.
  const json::Value* t = member(preview, "timeout_s");
  if (t == nullptr) return kApplyTimeoutS;
  // Checked before the signed case so that values above the int64_t range are kept. 90 gives 90
  // and 0 gives 0, while 90.0, -5 and "90" fall through to the default.
  if (t->is_number_unsigned()) return t->get<uint64_t>();
  if (t->is_number_integer() && t->get<int64_t>() >= 0) return static_cast<uint64_t>(t->get<int64_t>());
  return kApplyTimeoutS;
}

Task<BridgeResult> preview_tool(std::shared_ptr<Bridge> b, std::string name, json::Value arguments) {
  json::Value params = json::Value::object();
  params["arguments"] = std::move(arguments);
  params["name"] = name;
  // During a long-running apply the overlay belongs to that apply, so the preview goes out as a
  // plain request that leaves the shown state alone. The check must come before b is moved.
  if (is_solving(*b)) {
    co_return co_await bridge_request(std::move(b), "side.preview", std::move(params), kPreviewTimeoutS);
  }
  co_return co_await tracked_request(std::move(b), std::move(name), "change.preview", std::move(params),
                                     kPreviewTimeoutS);
}

Task<std::optional<BridgeResult>> preview_tool_cancellable(std::shared_ptr<Bridge> b, std::string name,
                                                           json::Value arguments, CancelWatch cancel) {
  co_return co_await race_cancel(preview_tool(std::move(b), std::move(name), std::move(arguments)), cancel);
}

Task<BridgeResult> apply_preview(std::shared_ptr<Bridge> b, json::Value preview) {
  // Everything needed from the preview is read before it is moved into params below; tool and op
  // must not be used after that. A preview of "open_model" is labelled "apply open_model", one
  // without a tool name "apply change".
  const json::Value* tool = member(preview, "tool");
  const std::string label = "apply " + (tool != nullptr && tool->is_string() ? tool->get<std::string>() : "change");
  const bool is_long = is_long_running(preview);
  const uint64_t timeout_s = apply_timeout_s(preview);
  const json::Value* op = member(preview, "op");
  const bool is_document = op != nullptr && op->is_string() && op->get<std::string>() == "document";

  json::Value params = json::Value::object();
  params["preview"] = std::move(preview);

  std::optional<BridgeResult> r;
  if (is_long) {
    // Held until the request returns or this task is dropped.
    SolvingGuard solving(b);
    r.emplace(co_await tracked_request(b, label, "change.apply", std::move(params), timeout_s));
  } else {
    if (is_solving(*b)) {
      r.emplace(co_await bridge_request(b, "side.apply", std::move(params), timeout_s));
    } else {
      r.emplace(co_await tracked_request(b, label, "change.apply", std::move(params), timeout_s));
    }
  }

  // A document operation can change which model is open, so the base state is refreshed. A failed
  // status request is ignored: the apply has already succeeded and its result is still returned.
  if (r->ok() && is_document) {
    BridgeResult status = co_await bridge_request(b, "session.status", json::Value::object(), kStatusTimeoutS);
    if (status.ok()) apply_session_status(*b, status.value());
  }
  // Other errors keep their own hint, since only a time-out leaves it open whether the change was
  // made.
  if (!r->ok() && r->error().code == "timeout") r->error().hint = kApplyTimeoutHint;
  co_return std::move(*r);
}

// A failed preview ends here and nothing is applied. The first call gets a copy of b because the
// apply needs it again.
Task<Result<json::Value, json::Value>> apply_tool(std::shared_ptr<Bridge> b, std::string name,
                                                  json::Value arguments) {
  BridgeResult preview = co_await preview_tool(b, std::move(name), std::move(arguments));
  if (!preview.ok()) co_return make_err(bridge_error_json(preview.error()));
  BridgeResult applied = co_await apply_preview(b, std::move(preview).value());
  if (!applied.ok()) co_return make_err(bridge_error_json(applied.error()));
  co_return std::move(applied).value();
}

}  // namespace qd
