// Start-up to the drawn page and memory (PSS of the whole process tree) of
// the application with its full page against the floor: a bare WebKitGTK
// window showing the same page, its commands answered at once with the
// application's own answers (goal: at most 1.15 times each); and channel
// event throughput against the same events delivered in one batched
// evaluate_javascript call (goal: at least 0.8 times). A bare window drawing
// a one-line page is measured too, for reference: what the page itself
// costs. Everything runs under a private Xvfb + openbox session; the ratios
// are printed at the end, with a breakdown of each: the time from the spawn
// to each step of the start-up the programs mark, and the memory of each
// process of the tree.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_display;
std::vector<pid_t> g_session;
std::filesystem::path g_home;

pid_t spawn(const std::vector<std::string>& argv, int out_fd, const std::map<std::string, std::string>& env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (out_fd >= 0) dup2(out_fd, 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    if (out_fd < 0) dup2(devnull, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop_group(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool start_session() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t xvfb = fork();
  if (xvfb == 0) {
    setpgid(0, 0);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  close(fds[1]);
  g_session.push_back(xvfb);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) return false;
  g_display = ":" + number;
  setenv("DISPLAY", g_display.c_str(), 1);
  g_session.push_back(spawn({"openbox", "--sm-disable"}, -1));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return true;
}

// Every process below `root`, root included.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      children[ppid].push_back(pid);
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    for (pid_t c : children[out[i]]) out.push_back(c);
  }
  return out;
}

// PSS of every process below `root` (root included) by process name, MiB;
// with "NAME (private)": the part no other process shares (PSS splits shared
// pages among all the processes that map them, those of other programs too).
std::map<std::string, double> pss_by_process(pid_t root) {
  std::map<std::string, double> out;
  for (pid_t p : process_tree(root)) {
    std::string dir = "/proc/" + std::to_string(p);
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    std::ifstream f(dir + "/smaps_rollup");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Pss:", 0) == 0) out[name] += static_cast<double>(std::atol(line.c_str() + 4)) / 1024.0;
      if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
        out[name + " (private)"] += static_cast<double>(std::atol(line.c_str() + line.find(':') + 1)) / 1024.0;
      }
    }
  }
  return out;
}

// Reads one line from fd within the limit.
bool read_line(int fd, std::string* line, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  line->clear();
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

struct Run {
  bool ok = false;
  double seconds = 0;
  double pss = 0;
  std::map<std::string, double> pss_parts;  // by process name
  std::map<std::string, double> marks_ms;   // step -> ms after the spawn
  std::string line;
};

Run run_program(const std::string& exe, const std::vector<std::string>& args, bool measure_pss) {
  int fds[2];
  Run r;
  if (pipe(fds) != 0) return r;
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto t0 = std::chrono::steady_clock::now();
  const long long t0_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
  // Both draw the same way: the virtual display has no GPU render node, for
  // which the application turns WebKit's DMA-BUF renderer off by itself.
  pid_t pid = spawn(argv, fds[1], {{"HOME", g_home.string()}, {"XDG_DATA_HOME", (g_home / "data").string()},
                                   {"XDG_CACHE_HOME", (g_home / "cache").string()},
                                   {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}});
  close(fds[1]);
  // "mark NAME NS" lines (the monotonic clock, which steady_clock reads)
  // come before the result line.
  while ((r.ok = read_line(fds[0], &r.line, std::chrono::seconds(60))) && r.line.rfind("mark ", 0) == 0) {
    auto space = r.line.rfind(' ');
    r.marks_ms[r.line.substr(5, space - 5)] = static_cast<double>(std::atoll(r.line.c_str() + space + 1) - t0_ns) / 1e6;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r.ok && measure_pss) {
    // Let the processes settle after the load before reading their memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    r.pss_parts = pss_by_process(pid);
    for (const auto& [name, mib] : r.pss_parts) {
      if (!name.ends_with(" (private)")) r.pss += mib;
    }
  }
  close(fds[0]);
  stop_group(pid);
  return r;
}

std::map<std::string, double> g_startup_ms, g_pss, g_private, g_rate;
// label -> step or process name -> median over the measured runs
std::map<std::string, std::map<std::string, double>> g_marks, g_pss_parts;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Program {
  std::string label;
  std::string exe;
  std::vector<std::string> args;
};

// One iteration starts each program once, in an order that turns each
// iteration, so that whatever else the machine does falls on all of them
// alike (PSS also shrinks when other programs map the same libraries). The
// iteration's time is the application's; medians are reported, a start-up
// now and then waits far longer on the engine's processes.
void BM_StartupToLoad(benchmark::State& state, std::vector<Program> programs) {
  std::map<std::string, std::vector<double>> ms, pss, priv;
  std::map<std::string, std::map<std::string, std::vector<double>>> marks, parts;
  size_t turn = 0;
  for (auto _ : state) {
    double app_seconds = 0;
    for (size_t i = 0; i < programs.size(); ++i) {
      const Program& p = programs[(i + turn) % programs.size()];
      Run r = run_program(p.exe, p.args, true);
      if (!r.ok) {
        state.SkipWithError((p.label + " did not report a drawn page").c_str());
        return;
      }
      if (p.label == "app") app_seconds = r.seconds;
      ms[p.label].push_back(1000 * r.seconds);
      pss[p.label].push_back(r.pss);
      double own = 0;
      for (const auto& [name, mib] : r.pss_parts) {
        if (name.ends_with(" (private)")) own += mib;
      }
      priv[p.label].push_back(own);
      for (const auto& [k, v] : r.marks_ms) marks[p.label][k].push_back(v);
      for (const auto& [k, v] : r.pss_parts) parts[p.label][k].push_back(v);
    }
    ++turn;
    state.SetIterationTime(app_seconds);
  }
  for (const Program& p : programs) {
    const std::string& l = p.label;
    g_startup_ms[l] = median(ms[l]);
    g_pss[l] = median(pss[l]);
    g_private[l] = median(priv[l]);
    for (auto& [k, v] : marks[l]) g_marks[l][k] = median(v);
    for (auto& [k, v] : parts[l]) g_pss_parts[l][k] = median(v);
  }
  state.counters["app_ms"] = g_startup_ms["app"];
  state.counters["floor_ms"] = g_startup_ms["floor"];
  state.counters["app_pss_MiB"] = g_pss["app"];
  state.counters["floor_pss_MiB"] = g_pss["floor"];
}

void BM_ChannelThroughput(benchmark::State& state, std::string exe, std::string label) {
  const long n = state.range(0);
  double total_rate = 0;
  int runs = 0;
  for (auto _ : state) {
    Run r = run_program(exe, {"stream", std::to_string(n)}, false);
    unsigned long got = 0;
    int ordered = 0;
    double ms = 0;
    if (!r.ok || std::sscanf(r.line.c_str(), "stream %lu %d %lf", &got, &ordered, &ms) != 3 ||
        got != static_cast<unsigned long>(n) || !ordered) {
      state.SkipWithError(("bad stream result: " + r.line).c_str());
      return;
    }
    state.SetIterationTime(ms / 1000);
    total_rate += n / (ms / 1000);
    ++runs;
  }
  state.counters["events_per_s"] = total_rate / runs;
  g_rate[label] = total_rate / runs;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/qd-bench-shell-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_home = tmpl;
  if (!start_session()) {
    std::fprintf(stderr, "could not start Xvfb\n");
    return 1;
  }
  const std::string host = QD_BENCH_SHELL_HOST, floor = QD_BENCH_SHELL_FLOOR;
  // The host's first run records the answers the floor replays; it also
  // warms the file caches, as the floors' first runs do, so that the first
  // measured run is not special.
  const std::string answers = (g_home / "answers.txt").string();
  if (!run_program(host, {"record", answers}, false).ok) {
    std::fprintf(stderr, "the application did not report a loaded page\n");
    for (auto it = g_session.rbegin(); it != g_session.rend(); ++it) stop_group(*it);
    std::filesystem::remove_all(g_home);
    return 1;
  }
  run_program(floor, {"page", answers}, false);
  run_program(floor, {"startup"}, false);

  benchmark::RegisterBenchmark("BM_StartupToLoad/app_floor_blank_interleaved", BM_StartupToLoad,
                               std::vector<Program>{{"app", host, {"startup"}},
                                                    {"floor", floor, {"page", answers}},
                                                    {"blank window", floor, {"startup"}}})
      ->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ChannelThroughput/floor_one_batch", BM_ChannelThroughput, floor, "floor")
      ->Arg(20000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ChannelThroughput/app_batched", BM_ChannelThroughput, host, "app")
      ->Arg(20000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto ratio = [](std::map<std::string, double>& m, const char* floor_label) {
    return m.count(floor_label) && m[floor_label] > 0 ? m["app"] / m[floor_label] : 0;
  };
  std::printf("\nstart-up to the drawn page: app %.0f ms, floor (same page) %.0f ms, ratio %.2f\n",
              g_startup_ms["app"], g_startup_ms["floor"], ratio(g_startup_ms, "floor"));
  std::printf("memory (PSS of the process tree): app %.1f MiB, floor (same page) %.1f MiB, ratio %.2f\n",
              g_pss["app"], g_pss["floor"], ratio(g_pss, "floor"));
  std::printf("  its private part: app %.1f MiB, floor (same page) %.1f MiB, ratio %.2f\n", g_private["app"],
              g_private["floor"], ratio(g_private, "floor"));
  std::printf("channel events: app %.0f/s, floor %.0f/s in one batch, ratio %.2f\n", g_rate["app"],
              g_rate["floor"], ratio(g_rate, "floor"));
  std::printf("for reference, a blank window (one-line page): %.0f ms (app ratio %.2f), %.1f MiB (app ratio %.2f)\n",
              g_startup_ms["blank window"], ratio(g_startup_ms, "blank window"), g_pss["blank window"],
              ratio(g_pss, "blank window"));
  for (const char* label : {"blank window", "floor", "app"}) {
    // A step's median over the runs that marked it; the steps in time order.
    std::vector<std::pair<double, std::string>> steps;
    for (const auto& [name, ms] : g_marks[label]) steps.emplace_back(ms, name);
    std::sort(steps.begin(), steps.end());
    std::printf("\n%s start-up, ms after the spawn:\n", label);
    for (const auto& [ms, name] : steps) std::printf("  %8.1f  %s\n", ms, name.c_str());
    std::printf("  %8.1f  loaded (reported)\n", g_startup_ms[label]);
    std::printf("%s memory, PSS MiB by process (and its private part):\n", label);
    for (const auto& [name, mib] : g_pss_parts[label]) std::printf("  %8.1f  %s\n", mib, name.c_str());
  }

  for (auto it = g_session.rbegin(); it != g_session.rend(); ++it) stop_group(*it);
  std::filesystem::remove_all(g_home);
  return 0;
}
