// Bridge request round trips as ratios to a floor measured in the same run.
//
//   c_round_trip: bridge_request("ping") answered by a small C child that
//     answers the protocol at once, one request after another inside one
//     task, against the same request line written to and its answer read from
//     that same child program over plain blocking pipes. The ratio is the
//     program side's cost; the goal is <= 1.5.
//   python_round_trip: the same against the simulated bridge in Python; its
//     floor (the raw pipe to the same Python bridge) is the Python bridge's
//     own time, printed separately so that it is not mistaken for ours.
//   c_1000_concurrent: 1,000 requests in flight at once, per request, against
//     the same floor.
//
// Floor and program batches alternate, and each figure is the median of its
// batches, so that a machine busy with other work skews both alike. The
// bench, its threads and its children run on one CPU: where the scheduler
// puts a waiting thread and its child decides the wake-up cost, and on a
// virtual machine that swings a plain event loop on its own thread from 0.5
// to 2 times the blocking floor between runs. On one CPU both sides pay the
// same pipe and wake-up costs, and the ratio is the program's own work.
// QD_BENCH_UNPINNED=1 runs unpinned to see the spread.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridge/bridge.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 500;
constexpr int kRounds = 9;

fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path p = fs::temp_directory_path() / ("qd-bench-bridge-" + std::to_string(getpid()));
    fs::remove_all(p);
    fs::create_directories(p / "logs");
    return p;
  }();
  return dir;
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

[[noreturn]] void fail(const qd::BridgeError& e) {
  std::fprintf(stderr, "a bridge request failed: %s\n", qd::json::dump(qd::bridge_error_json(e)).c_str());
  std::abort();
}

// A bridge program driven over plain blocking pipes: the floor.
class RawChild {
 public:
  RawChild(std::vector<std::string> argv, const fs::path& cwd) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    setenv("PYTHONIOENCODING", "utf-8", 1);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    write_fd_ = in[1];
    read_fd_ = out[0];
  }
  ~RawChild() {
    close(write_fd_);
    close(read_fd_);
    waitpid(pid_, nullptr, 0);
  }

  // Writes the request line our program writes and reads lines until the
  // answer with its id.
  void round_trip() {
    const uint64_t id = next_id_++;
    std::string line = "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":{}}\n";
    if (write(write_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    const std::string want = "\"id\":" + std::to_string(id);
    for (;;) {
      size_t nl = buffered_.find('\n');
      while (nl == std::string::npos) {
        char buf[8192];
        ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n <= 0) std::abort();
        buffered_.append(buf, static_cast<size_t>(n));
        nl = buffered_.find('\n');
      }
      bool ours = false;
      size_t at = buffered_.find(want);
      if (at != std::string::npos && at < nl) {
        char after = buffered_[at + want.size()];
        ours = after < '0' || after > '9';
      }
      buffered_.erase(0, nl + 1);
      if (ours) return;
    }
  }

 private:
  pid_t pid_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  uint64_t next_id_ = 1;
  std::string buffered_;
};

// One program-side bridge over a given child, attached and idle.
class LiveBridge {
 public:
  // packaged: the C child as bridge/quorin-bridge beside a fake executable.
  explicit LiveBridge(bool packaged) {
    qd::bridge_ignore_sigpipe();
    unsetenv("QUORIN_BRIDGE_PYTHON");
    unsetenv("QUORIN_BRIDGE_DIR");
    setenv("QUORIN_BRIDGE_FAKE", "1", 1);
    const fs::path exe_dir = bench_dir() / (packaged ? "exe" : "no-exe");
    if (packaged) {
      fs::create_directories(exe_dir / "bridge");
      fs::copy_file(QD_BENCH_CHILD, exe_dir / "bridge" / "quorin-bridge", fs::copy_options::overwrite_existing);
    }
    qd::BridgeEnv env{runtime_.executor(), bench_dir() / (packaged ? "c" : "py"), exe_dir,
                      fs::path(QD_BENCH_SOURCE_DIR) / "bridge"};
    bridge_ = qd::bridge_new(qd::BridgeSettings{"", 0, packaged ? "" : direct_python()}, nullptr, env);
    if (!qd::bridge_start(bridge_).ok()) std::abort();
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (qd::bridge_state(*bridge_).kind != qd::BridgeState::Kind::kAttached) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "the bridge did not attach\n");
        std::abort();
      }
      usleep(10000);
    }
  }
  ~LiveBridge() {
    qd::bridge_stop(*bridge_);
    runtime_.shutdown();
  }

  // Nanoseconds per request of `n` requests one after another in one task.
  double sequential_ns(int n) {
    auto loop = [](std::shared_ptr<qd::Bridge> b, int n) -> qd::Task<double> {
      auto start = Clock::now();
      for (int i = 0; i < n; ++i) {
        qd::BridgeResult r = co_await qd::bridge_request(b, "ping", qd::json::Value::object(), 30);
        if (!r.ok()) fail(r.error());
      }
      co_return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    };
    return qd::block_on(runtime_.executor(), loop(bridge_, n));
  }

  // Nanoseconds per request of `n` requests in flight at once.
  double concurrent_ns(int n) {
    auto all = [](std::shared_ptr<qd::Bridge> b, int n) -> qd::Task<double> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      auto left = std::make_shared<int>(n);
      qd::Latch done(ex);
      auto start = Clock::now();
      for (int i = 0; i < n; ++i) {
        asio::co_spawn(
            ex,
            [](std::shared_ptr<qd::Bridge> b, std::shared_ptr<int> left, qd::Latch* done) -> qd::Task<void> {
              qd::BridgeResult r = co_await qd::bridge_request(b, "ping", qd::json::Value::object(), 30);
              if (!r.ok()) fail(r.error());
              if (--*left == 0) done->open();
            }(b, left, &done),
            asio::detached);
      }
      co_await done.wait();
      co_return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    };
    return qd::block_on(runtime_.executor(), all(bridge_, n));
  }

 private:
  qd::Runtime runtime_{qd::kProgramLoopThreads, qd::kProgramBlockingThreads};
  std::shared_ptr<qd::Bridge> bridge_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double raw_ns(RawChild& child, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) child.round_trip();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

RawChild c_child() { return RawChild({QD_BENCH_CHILD}, bench_dir()); }

RawChild python_child() {
  return RawChild({direct_python(), "-m", "quorin_bridge", "--trace", (bench_dir() / "logs" / "raw-trace.jsonl").string(),
                   "--pid", "0", "--fake"},
                  fs::path(QD_BENCH_SOURCE_DIR) / "bridge");
}

struct Figures {
  double program_ns = 0;
  double floor_ns = 0;
};

std::vector<std::pair<std::string, Figures>>& results() {
  static std::vector<std::pair<std::string, Figures>> r;
  return r;
}

// Alternating batches of the floor and of the program; medians of both.
template <typename Program>
Figures measure(RawChild& child, Program program, int batch) {
  raw_ns(child, batch);  // warm both
  program(batch);
  std::vector<double> floors;
  std::vector<double> programs;
  for (int r = 0; r < kRounds; ++r) {
    floors.push_back(raw_ns(child, batch));
    programs.push_back(program(batch));
  }
  return Figures{median(programs), median(floors)};
}

void report(benchmark::State& state, const std::string& name, const Figures& f) {
  state.counters["floor_us"] = f.floor_ns / 1000.0;
  state.counters["program_us"] = f.program_ns / 1000.0;
  state.counters["ratio"] = f.program_ns / f.floor_ns;
  results().emplace_back(name, f);
}

void BM_CRoundTrip(benchmark::State& state) {
  LiveBridge live(true);
  RawChild child = c_child();
  Figures f;
  for (auto _ : state) {
    f = measure(child, [&](int n) { return live.sequential_ns(n); }, kBatch);
    state.SetIterationTime(f.program_ns / 1e9);
  }
  report(state, "c_round_trip", f);
}
BENCHMARK(BM_CRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_C1000Concurrent(benchmark::State& state) {
  LiveBridge live(true);
  RawChild child = c_child();
  Figures f;
  for (auto _ : state) {
    f = measure(child, [&](int) { return live.concurrent_ns(1000); }, 1000);
    state.SetIterationTime(f.program_ns / 1e9);
  }
  report(state, "c_1000_concurrent", f);
}
BENCHMARK(BM_C1000Concurrent)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_PythonRoundTrip(benchmark::State& state) {
  LiveBridge live(false);
  RawChild child = python_child();
  Figures f;
  for (auto _ : state) {
    f = measure(child, [&](int n) { return live.sequential_ns(n); }, 200);
    state.SetIterationTime(f.program_ns / 1e9);
  }
  report(state, "python_round_trip", f);
}
BENCHMARK(BM_PythonRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QD_BENCH_UNPINNED") == nullptr) {
    // Before any thread or child exists: they all inherit the mask.
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = sched_getcpu();
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-20s %12s %12s %8s\n", "case", "program_us", "floor_us", "ratio");
  for (const auto& [name, f] : results()) {
    std::printf("%-20s %12.2f %12.2f %8.2f\n", name.c_str(), f.program_ns / 1000.0, f.floor_ns / 1000.0,
                f.program_ns / f.floor_ns);
    if (name == "python_round_trip") {
      std::printf("%-20s %12s %12.2f %8s  (the Python bridge's own time per request)\n", "  python's own", "",
                  f.floor_ns / 1000.0, "");
      std::printf("%-20s %12.2f %12s %8s  (the program's part: program - floor)\n", "  program's part",
                  (f.program_ns - f.floor_ns) / 1000.0, "", "");
    }
  }
  std::printf("goal: c_round_trip ratio <= 1.5\n");
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
