// Bridge benchmarks. The floor is a line echoed by `cat` over the same kind
// of pipes, measured in the same run; the interesting numbers are the ratios.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bridge/bridge.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A trivial child that echoes lines: the cost of the pipes alone.
class EchoChild {
 public:
  EchoChild() {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char cat[] = "cat";
    char* argv[] = {cat, nullptr};
    if (posix_spawnp(&pid_, "cat", &fa, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    write_fd_ = in[1];
    read_fd_ = out[0];
  }
  ~EchoChild() {
    close(write_fd_);
    close(read_fd_);
    waitpid(pid_, nullptr, 0);
  }
  void round_trip(const std::string& line) {
    if (write(write_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    size_t got = 0;
    char buf[8192];
    while (got < line.size()) {
      ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
  }

 private:
  pid_t pid_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
};

const std::string kPingLine = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":{}}\n";

double echo_floor_ns() {
  EchoChild child;
  for (int i = 0; i < 200; ++i) child.round_trip(kPingLine);
  const int n = 2000;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) child.round_trip(kPingLine);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

std::string direct_python() {
  std::string out;
  if (FILE* p = popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.empty() ? "python3" : out;
}

// One simulated bridge for the whole run.
struct LiveBridge {
  qd::Runtime runtime{4, 1};
  std::filesystem::path data = std::filesystem::temp_directory_path() / ("qd-bench-bridge-" + std::to_string(getpid()));
  std::shared_ptr<qd::Bridge> bridge;

  LiveBridge() {
    qd::bridge_ignore_sigpipe();
    setenv("QUORIN_BRIDGE_FAKE", "1", 1);
    unsetenv("QUORIN_BRIDGE_PYTHON");
    unsetenv("QUORIN_BRIDGE_DIR");
    qd::BridgeEnv env{runtime.executor(), data, data / "no-exe", std::filesystem::path(QD_BENCH_SOURCE_DIR) / "bridge"};
    bridge = qd::bridge_new(qd::BridgeSettings{"", 0, direct_python()}, nullptr, env);
    if (!qd::bridge_start(bridge).ok()) std::abort();
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (qd::bridge_state(*bridge).kind != qd::BridgeState::Kind::kAttached) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "the simulated bridge did not attach\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LiveBridge() {
    qd::bridge_stop(*bridge);
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
  }
};

LiveBridge& live() {
  static LiveBridge instance;
  return instance;
}

// Runs `count` pings at once and waits for all of them.
void ping_many(LiveBridge& lb, int count) {
  auto left = std::make_shared<std::atomic<int>>(count);
  auto failed = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  for (int i = 0; i < count; ++i) {
    auto one = [](std::shared_ptr<qd::Bridge> b, std::shared_ptr<std::atomic<int>> left,
                  std::shared_ptr<std::atomic<int>> failed,
                  std::shared_ptr<std::promise<void>> done) -> qd::Task<void> {
      qd::BridgeResult r = co_await qd::bridge_request(b, "ping", qd::json::Value::object(), 30);
      if (!r.ok()) failed->fetch_add(1);
      if (left->fetch_sub(1) == 1) done->set_value();
    };
    lb.runtime.spawn(one(lb.bridge, left, failed, done));
  }
  finished.wait();
  if (failed->load() != 0) std::abort();
}

void BM_PipeEchoFloor(benchmark::State& state) {
  EchoChild child;
  for (auto _ : state) child.round_trip(kPingLine);
}
BENCHMARK(BM_PipeEchoFloor);

void BM_BridgeRoundTrip(benchmark::State& state) {
  LiveBridge& lb = live();
  const double floor = echo_floor_ns();
  auto start = Clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    ping_many(lb, 1);
    ++n;
  }
  double per = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
  state.counters["floor_us"] = floor / 1000.0;
  state.counters["ratio_to_floor"] = per / floor;
}
BENCHMARK(BM_BridgeRoundTrip)->UseRealTime();

void BM_Bridge1000Concurrent(benchmark::State& state) {
  LiveBridge& lb = live();
  const double floor = echo_floor_ns();
  auto start = Clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    ping_many(lb, 1000);
    ++n;
  }
  double per = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
  state.counters["per_request_ratio_to_floor"] = per / 1000.0 / floor;
  state.SetItemsProcessed(n * 1000);
}
BENCHMARK(BM_Bridge1000Concurrent)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
