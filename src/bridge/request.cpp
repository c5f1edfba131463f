// Requests to the bridge: numbering, reply slots, time-outs, the Busy and
// Stuck overlays, and the error values every failure becomes.
#include <utility>
#include <vector>

#include "bridge/internal.h"

namespace qd {

namespace {

// Longer waits than this count as "no limit": the deadline would not fit the
// steady clock, and nobody waits a century for QUORIN.
constexpr uint64_t kMaxTimeoutS = 100ull * 365 * 24 * 3600;

// Removes the request's entry however the request ends: answered (already
// gone), timed out, write failed, or abandoned by a cancelled caller.
class PendingEntry {
 public:
  PendingEntry(Bridge& b, uint64_t id) : b_(b), id_(id) {}
  ~PendingEntry() {
    std::lock_guard<std::mutex> lock(b_.pending_mutex);
    b_.pending.erase(id_);
  }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;

 private:
  Bridge& b_;
  uint64_t id_;
};

// Ends the Busy overlay of a tracked request whose caller stopped waiting,
// unless a time-out (Stuck) or a new start (Starting) has taken over since.
class OverlayGuard {
 public:
  explicit OverlayGuard(Bridge& b) : b_(b) {}
  ~OverlayGuard() {
    if (done_) return;
    update_states(b_, [](BridgeState& shown, BridgeState& base) {
      if (shown.kind == BridgeState::Kind::kStuck || shown.kind == BridgeState::Kind::kStarting) return;
      shown = base;
    });
  }
  OverlayGuard(const OverlayGuard&) = delete;
  OverlayGuard& operator=(const OverlayGuard&) = delete;
  void done() { done_ = true; }

 private:
  Bridge& b_;
  bool done_ = false;
};

// A request's place in the time-out list, left however the request ends.
class DeadlineEntry {
 public:
  DeadlineEntry(std::shared_ptr<Deadlines> d, Deadlines::Clock::time_point at, std::shared_ptr<PendingReply> reply)
      : deadlines_(std::move(d)), entry_(deadlines_->add(at, std::move(reply))) {}
  ~DeadlineEntry() { deadlines_->remove(entry_); }
  DeadlineEntry(const DeadlineEntry&) = delete;
  DeadlineEntry& operator=(const DeadlineEntry&) = delete;

 private:
  std::shared_ptr<Deadlines> deadlines_;
  Deadlines::Entry entry_;
};

std::shared_ptr<Deadlines> deadlines_of(Bridge& b, const Executor& request_ex) {
  std::lock_guard<std::mutex> lock(b.deadlines_mutex);
  if (!b.deadlines) b.deadlines = std::make_shared<Deadlines>(b.env.executor ? b.env.executor : request_ex);
  return b.deadlines;
}

BridgeError timeout_error(uint64_t seconds) {
  BridgeError e = new_bridge_error("timeout", "QUORIN did not answer within " + std::to_string(seconds) + " s.");
  e.hint = std::string(kDialogHint);
  return e;
}

}  // namespace

thread_local ResumeBatch* ResumeBatch::current_ = nullptr;

Deadlines::Entry Deadlines::add(Clock::time_point at, std::shared_ptr<PendingReply> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = entries_.emplace(at, std::move(reply));
  if (!armed_ || at < *armed_) arm(at);
  return entry;
}

void Deadlines::remove(Entry entry) {
  // The timer stays armed; when it fires it finds the next deadline.
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(entry);
}

void Deadlines::arm(Clock::time_point at) {
  armed_ = at;
  const uint64_t arming = ++arming_;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this(), arming](const asio::error_code&) {
    if (auto self = weak.lock()) self->on_timer(arming);
  });
}

void Deadlines::on_timer(uint64_t arming) {
  std::vector<std::shared_ptr<PendingReply>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A wait replaced by an earlier deadline (cancelled, or fired just
    // before) leaves the sweeping to its successor.
    if (arming != arming_) return;
    armed_.reset();
    // Due entries stay until their requests leave: each request removes
    // its own entry, however it ended.
    const auto now = Clock::now();
    auto later = entries_.upper_bound(now);
    for (auto it = entries_.begin(); it != later; ++it) due.push_back(it->second);
    if (later != entries_.end()) arm(later->first);
  }
  for (auto& reply : due) reply->time_out();
}

BridgeError new_bridge_error(std::string code, std::string message) {
  return BridgeError{std::move(code), std::move(message), std::nullopt, json::Value()};
}

json::Value bridge_error_json(const BridgeError& e) {
  json::Value v = json::Value::object();
  v["code"] = e.code;
  v["message"] = e.message;
  if (e.hint) v["hint"] = *e.hint;
  if (!e.data.is_null()) v["data"] = e.data;
  return v;
}

BridgeError write_error(const std::string& os_text) {
  return new_bridge_error("bridge_not_running", "Bridge write failed: " + os_text);
}

std::string request_line(uint64_t id, std::string_view method, const json::Value& params) {
  // Written straight rather than through a DOM: every request pays for it.
  std::string line = "{\"id\":";
  line += std::to_string(id);
  line += ",\"jsonrpc\":\"2.0\",\"method\":";
  json::append_quoted(line, method);
  line += ",\"params\":";
  if (params.is_object() && params.empty()) {
    line += "{}";
  } else {
    line += json::dump(params);
  }
  line += "}\n";
  return line;
}

SentLine send_line(Bridge& b, std::string line, const Executor& ex) {
  std::shared_ptr<ChildProc> child;
  {
    std::lock_guard<std::mutex> lock(b.child_mutex);
    child = b.child;
  }
  if (!child) {
    return SentLine{make_err(new_bridge_error("bridge_not_running", "The QUORIN bridge is not running.")),
                    std::nullopt};
  }
  auto written = child->write_line(std::move(line), ex);
  if (written.later) return SentLine{std::nullopt, std::move(written.later)};
  if (!written.now->ok()) return SentLine{make_err(write_error(written.now->error())), std::nullopt};
  return SentLine{Result<void, BridgeError>{}, std::nullopt};
}

void fail_pending(Bridge& b, const std::string& message) {
  std::map<uint64_t, std::shared_ptr<PendingReply>> taken;
  {
    std::lock_guard<std::mutex> lock(b.pending_mutex);
    taken.swap(b.pending);
  }
  for (auto& [id, reply] : taken) reply->answer(make_err(new_bridge_error("bridge_exited", message)));
}

Task<BridgeResult> bridge_request(std::shared_ptr<Bridge> b, std::string method, json::Value params,
                                  uint64_t timeout_s) {
  const uint64_t id = b->next_id.fetch_add(1);
  auto reply = std::make_shared<PendingReply>();
  {
    // Registered before the line goes out, so the answer always finds it.
    std::lock_guard<std::mutex> lock(b->pending_mutex);
    b->pending.emplace(id, reply);
  }
  PendingEntry entry(*b, id);

  const Executor ex = co_await asio::this_coro::executor;
  SentLine sent = send_line(*b, request_line(id, method, params), ex);
  if (sent.later) {
    // The pipe was full: the line waits its turn. A line that can't go out
    // fails with the write's error even when a stop failed the request too.
    std::optional<Status> written = co_await sent.later->receive();
    if (!written) co_return make_err(write_error("the bridge was stopped"));
    if (!written->ok()) co_return make_err(write_error(written->error()));
  } else if (!sent.now->ok()) {
    co_return make_err(std::move(*sent.now).error());
  }

  std::optional<DeadlineEntry> deadline;
  if (timeout_s <= kMaxTimeoutS) {
    deadline.emplace(deadlines_of(*b, ex), Deadlines::Clock::now() + std::chrono::seconds(timeout_s), reply);
  }
  co_await PendingReply::async_wait(reply, asio::use_awaitable);
  switch (reply->end()) {
    case PendingReply::End::kAnswered:
      co_return reply->take();
    case PendingReply::End::kTimedOut:
      co_return make_err(timeout_error(timeout_s));
    case PendingReply::End::kOpen:
    case PendingReply::End::kAbandoned:
      break;
  }
  co_return make_err(new_bridge_error("cancelled", "The request was abandoned."));
}

Task<BridgeResult> tracked_request(std::shared_ptr<Bridge> b, std::string label, std::string method,
                                   json::Value params, uint64_t timeout_s) {
  if (bridge_state(*b).kind == BridgeState::Kind::kStuck) {
    BridgeError e = new_bridge_error("stuck", "QUORIN is not responding.");
    e.hint = "Close any open dialog in QUORIN, or restart the bridge.";
    co_return make_err(std::move(e));
  }
  set_shown_state(*b, BridgeState::busy(label));
  OverlayGuard overlay(*b);
  BridgeResult r = co_await bridge_request(b, std::move(method), std::move(params), timeout_s);
  overlay.done();

  if (!r.ok() && r.error().code == "timeout") {
    set_shown_state(*b, BridgeState::stuck(label, std::string(kDialogHint)));
    co_return r;
  }
  if (r.ok() && label == "session_status") apply_session_status(*b, r.value());
  if (!r.ok() && (r.error().code == "not_running" || r.error().code == "disconnected")) {
    set_base_state(*b, BridgeState::detached(r.error().message));
  }
  restore_shown_state(*b);
  co_return r;
}

Task<BridgeResult> call_tool(std::shared_ptr<Bridge> b, std::string name, json::Value arguments,
                             uint64_t timeout_s) {
  json::Value params = json::Value::object();
  params["arguments"] = std::move(arguments);
  params["name"] = name;
  co_return co_await tracked_request(std::move(b), std::move(name), "tool.call", std::move(params), timeout_s);
}

}  // namespace qd
