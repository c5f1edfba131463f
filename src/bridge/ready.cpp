// What moves the bridge state without the user: the ready task after
// "bridge.ready", the attach it shares with bridge_attach, and the watchdog
// that ends a Stuck overlay once the bridge answers again.
#include "bridge/internal.h"

namespace qd {

namespace {

Task<BridgeResult> send_attach(std::shared_ptr<Bridge> b) {
  json::Value params = json::Value::object();
  params["pid"] = bridge_settings(*b).pid;
  co_return co_await bridge_request(std::move(b), "session.attach", std::move(params), kAttachTimeoutS);
}

}  // namespace

Task<BridgeResult> attach_session(std::shared_ptr<Bridge> b) {
  BridgeResult r = co_await send_attach(b);
  apply_attach_outcome(*b, r);
  co_return r;
}

Task<void> on_bridge_ready(std::shared_ptr<Bridge> b, uint64_t generation) {
  // A restart while this task waits makes its answers stale: they belong to
  // a process that is gone, and must not overwrite what the new one says.
  auto current = [&b, generation] { return b->generation.load() == generation; };

  BridgeResult described = co_await bridge_request(b, "bridge.describe", json::Value::object(), kDescribeTimeoutS);
  if (!current()) co_return;
  if (described.ok() && described.value().is_object()) {
    auto tools = described.value().find("tools");
    if (tools != described.value().end() && tools->is_array()) {
      std::vector<json::Value> list(tools->begin(), tools->end());
      std::lock_guard<std::mutex> lock(b->catalogue_mutex);
      b->catalogue = std::move(list);
    }
  }

  BridgeResult attached = co_await send_attach(b);
  if (!current()) co_return;
  apply_attach_outcome(*b, attached);
}

Task<void> stuck_watchdog(std::shared_ptr<Bridge> b, std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await sleep_for(period);
    if (bridge_state(*b).kind != BridgeState::Kind::kStuck) continue;
    // Plain, so that it goes out while the state is Stuck.
    BridgeResult r = co_await bridge_request(b, "ping", json::Value::object(), kPingTimeoutS);
    if (!r.ok() || !r.value().is_object()) continue;
    auto busy = r.value().find("busy");
    if (busy != r.value().end() && busy->is_boolean() && !busy->get<bool>()) restore_shown_state(*b);
  }
}

}  // namespace qd
