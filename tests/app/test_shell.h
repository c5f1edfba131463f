// A headless shell for the dispatcher: builds command calls the way the real
// shell does (route_call, resolver, channel opener) and records the answer
// and the channel deliveries, without any window or toolkit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "commands.h"
#include "shell/shell.h"

namespace qd::testing {

struct Reply {
  bool ok = false;
  std::string json;
};

class RecordedCall {
 public:
  // The answer, waiting up to `limit`; nullopt when none came.
  std::optional<Reply> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, limit, [this] { return reply_.has_value(); });
    return reply_;
  }
  std::vector<std::pair<uint64_t, std::string>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // How many events had arrived when the answer came.
  size_t events_before_answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_at_answer_;
  }

  void answer(bool ok, std::string json) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = Reply{ok, std::move(json)};
    events_at_answer_ = events_.size();
    cv_.notify_all();
  }
  void event(uint64_t channel, std::string json) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(channel, std::move(json));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
  std::vector<std::pair<uint64_t, std::string>> events_;
  size_t events_at_answer_ = 0;
};

class RecordingSink : public EventSink {
 public:
  RecordingSink(std::shared_ptr<RecordedCall> call, uint64_t id) : call_(std::move(call)), id_(id) {}
  void deliver(const std::string& json_text) override { call_->event(id_, json_text); }

 private:
  std::shared_ptr<RecordedCall> call_;
  uint64_t id_;
};

class TestEmitter : public shell::Emitter {
 public:
  void emit_text(std::string_view event, std::string json_text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events.emplace_back(std::string(event), std::move(json_text));
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events;
};

// Sends one call through the real dispatcher, as the shell would.
inline std::shared_ptr<RecordedCall> send_call(App& app, std::string name, shell::Payload payload) {
  auto rec = std::make_shared<RecordedCall>();
  shell::CommandCall call;
  call.name = std::move(name);
  call.payload = std::move(payload);
  call.resolver = shell::Resolver([rec](bool ok, std::string json) { rec->answer(ok, std::move(json)); });
  call.open_channel = [rec](uint64_t id) -> std::shared_ptr<EventSink> {
    return std::make_shared<RecordingSink>(rec, id);
  };
  shell::route_call([&app](shell::CommandCall c) { return dispatch_command(app, std::move(c)); }, std::move(call));
  return rec;
}

}  // namespace qd::testing
