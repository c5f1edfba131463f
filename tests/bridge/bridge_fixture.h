// A bridge wired to the scripted peer in tests/bridge/peers (a real child
// process over real pipes), with the published states recorded.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "support/test_support.h"

namespace qd {
inline void PrintTo(const BridgeError& e, std::ostream* os) { *os << json::dump(bridge_error_json(e)); }
inline void PrintTo(const BridgeState& s, std::ostream* os) { *os << json::dump(bridge_state_json(s)); }
}  // namespace qd

namespace qd::testing {

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// True once no process (not even a zombie) has this pid.
inline bool process_gone(int pid) {
  return wait_until([pid] {
    std::error_code ec;
    return !std::filesystem::exists("/proc/" + std::to_string(pid), ec);
  });
}

// The interpreter behind "python3" itself: a version manager's shim costs
// seconds per start, which adds up over many starts. Resolved once per build
// folder and shared by the test processes through a file.
inline std::string direct_python() {
  static const std::string path = [] {
    const auto cache = binary_dir() / "bridge-test-python.txt";
    std::string out = read_file(cache);
    if (!out.empty() && std::filesystem::exists(out)) return out;
    out = run_child({"python3", "-c", "import sys; print(sys.executable)"}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty()) return std::string("python3");
    const auto tmp = cache.string() + "." + std::to_string(::getpid());
    write_file(tmp, out);
    std::filesystem::rename(tmp, cache);
    return out;
  }();
  return path;
}

class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture() {
    bridge_ignore_sigpipe();
    for (const char* name : {"QUORIN_BRIDGE_PYTHON", "QUORIN_BRIDGE_DIR", "QUORIN_BRIDGE_FAKE", "QD_PEER_TOOLS",
                             "QD_PEER_NO_READY"}) {
      envs_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    envs_.push_back(std::make_unique<ScopedEnv>("PYTHONDONTWRITEBYTECODE", "1"));
    envs_.push_back(std::make_unique<ScopedEnv>("QD_PEER_LOG", (dir_ / "peer.log").string()));
    envs_.push_back(std::make_unique<ScopedEnv>("QD_PEER_RECORD", (dir_ / "record.json").string()));
    std::filesystem::create_directories(dir_ / "exe");
    // "python3" found through PATH is the direct interpreter, so the default
    // start (interpreter "python3") is fast too.
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_symlink(direct_python(), dir_ / "bin" / "python3");
    const char* path = std::getenv("PATH");
    envs_.push_back(std::make_unique<ScopedEnv>("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")));
  }

  ~BridgeFixture() override {
    if (bridge_) bridge_stop(*bridge_);
    runtime_.shutdown();
  }

  void set_env(const std::string& name, const std::optional<std::string>& value) {
    envs_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  std::filesystem::path peers_dir() const { return source_dir() / "tests" / "bridge" / "peers"; }
  std::filesystem::path app_data() const { return dir_ / "appdata"; }

  std::shared_ptr<Bridge> make(BridgeSettings s = {}) {
    BridgeEnv env;
    env.executor = runtime_.executor();
    env.app_data_dir = app_data();
    env.exe_dir = dir_ / "exe";
    env.dev_dir = peers_dir();
    // The listener may outlive the fixture on a worker for a moment.
    auto rec = recorder_;
    bridge_ = bridge_new(std::move(s), [rec](const BridgeState& st) {
      std::lock_guard<std::mutex> lock(rec->mutex);
      rec->events.push_back(st);
    }, env);
    return bridge_;
  }

  // Settings that start the peer through the direct interpreter.
  static BridgeSettings fast(uint32_t pid = 0) { return BridgeSettings{"", pid, direct_python()}; }

  // Starts the bridge and waits until the ready task has attached and the
  // listener has been told so. A state is readable a moment before its event
  // is delivered, so a test that clears the events right after seeing the
  // state could still receive this Attached afterwards.
  std::shared_ptr<Bridge> start_attached(BridgeSettings s = {}) {
    auto b = make(std::move(s));
    Status started = bridge_start(b);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    EXPECT_TRUE(wait_until([&] { return bridge_state(*b).kind == BridgeState::Kind::kAttached; }));
    EXPECT_TRUE(wait_for_event(*b));
    return b;
  }

  // Waits until the last event delivered is the state the bridge shows now:
  // every change made so far has reached the listener.
  bool wait_for_event(Bridge& b) {
    return wait_until([&] {
      auto ev = events();
      return !ev.empty() && ev.back() == bridge_state(b);
    });
  }

  // co_spawn wants default-constructible results, which results are not.
  template <typename T>
  static Task<std::optional<T>> wrap(Task<T> task) {
    co_return co_await std::move(task);
  }

  template <typename T>
  T run(Task<T> task) {
    return std::move(*block_on(runtime_.executor(), wrap(std::move(task))));
  }

  // Starts a task in the background; the future gives its result.
  template <typename T>
  std::future<T> launch(Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(runtime_.executor(), wrap(std::move(task)),
                   [promise](std::exception_ptr e, std::optional<T> value) {
                     if (e) {
                       promise->set_exception(e);
                     } else {
                       promise->set_value(std::move(*value));
                     }
                   });
    return future;
  }

  std::vector<BridgeState> events() {
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    return recorder_->events;
  }
  void clear_events() {
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    recorder_->events.clear();
  }

  // The request lines the peer read, exactly.
  std::vector<std::string> peer_lines() {
    std::vector<std::string> out;
    std::string all = read_file(dir_ / "peer.log");
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) break;
      out.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  std::vector<json::Value> peer_requests() {
    std::vector<json::Value> out;
    for (const auto& line : peer_lines()) out.push_back(json::Value::parse(line));
    return out;
  }
  std::vector<std::string> peer_methods() {
    std::vector<std::string> out;
    for (const auto& r : peer_requests()) out.push_back(r["method"].get<std::string>());
    return out;
  }
  json::Value peer_record() { return json::Value::parse(read_file(dir_ / "record.json")); }

  int peer_pid(const std::shared_ptr<Bridge>& b) {
    auto r = run(bridge_request(b, "getpid", json::Value::object(), 10));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value()["pid"].get<int>() : -1;
  }

  TempDir dir_;
  Runtime runtime_{4, 2};
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
  std::shared_ptr<Bridge> bridge_;
  struct Recorder {
    std::mutex mutex;
    std::vector<BridgeState> events;
  };
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

}  // namespace qd::testing
