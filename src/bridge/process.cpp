// The bridge process: choosing the program and its command line, spawning it
// with piped standard input and output, reading its output on the runtime's
// event loop (completing requests and reacting to notifications), writing
// request lines, and stopping it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <array>

#include "bridge/internal.h"
#include "platform/platform.h"
#include "bridge/protocol.h"

extern char** environ;

#ifndef QD_BRIDGE_DEV_DIR
#define QD_BRIDGE_DEV_DIR "bridge"
#endif

namespace qd {

namespace {

std::string os_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::filesystem::path running_exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

struct LaunchPlan {
  std::string program;  // as shown in the start error
  std::filesystem::path cwd;
  std::vector<std::string> argv;
};

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

LaunchPlan plan_launch(const Bridge& b, const BridgeSettings& s, const std::filesystem::path& logs) {
  LaunchPlan plan;
  const std::string python = trim_unicode_copy(s.python);
  const auto env_python = env_var("QUORIN_BRIDGE_PYTHON");
  bool interpreter = !python.empty() || env_python.has_value();
  if (!interpreter) {
    std::filesystem::path dir = b.env.exe_dir.empty() ? running_exe_dir() : b.env.exe_dir;
    std::error_code ec;
    auto candidate = dir / "bridge" / "quorin-bridge";
    if (!dir.empty() && std::filesystem::is_regular_file(candidate, ec)) {
      plan.program = candidate.string();
      plan.cwd = candidate.parent_path();
      plan.argv.push_back(plan.program);
    } else {
      interpreter = true;
    }
  }
  if (interpreter) {
    if (!python.empty()) {
      plan.program = python;
    } else if (env_python && is_valid_utf8(*env_python)) {
      plan.program = *env_python;  // untrimmed, even when empty
    } else {
      plan.program = "python3";
    }
    if (auto dir = env_var("QUORIN_BRIDGE_DIR")) {
      plan.cwd = *dir;
    } else {
      plan.cwd = b.env.dev_dir.empty() ? std::filesystem::path(QD_BRIDGE_DEV_DIR) : b.env.dev_dir;
    }
    plan.argv = {plan.program, "-m", "quorin_bridge"};
  }
  plan.argv.push_back("--trace");
  plan.argv.push_back((logs / "bridge-trace.jsonl").string());
  plan.argv.push_back("--pid");
  plan.argv.push_back(std::to_string(s.pid));
  const std::string progid = trim_unicode_copy(s.progid);
  if (!progid.empty()) {
    plan.argv.push_back("--progid");
    plan.argv.push_back(progid);
  }
  if (env_var("QUORIN_BRIDGE_FAKE")) plan.argv.push_back("--fake");
  return plan;
}

// Our environment with PYTHONIOENCODING=utf-8, and without the AI service's
// credential: the bridge has no business with it.
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (starts_with(entry, "PYTHONIOENCODING=") || starts_with(entry, "QUORIN_AI_API_KEY=")) continue;
    out.emplace_back(entry);
  }
  out.emplace_back("PYTHONIOENCODING=utf-8");
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns the child; the error code is errno-style (exec failures included).
int spawn_child(LaunchPlan& plan, int stdin_read, int stdout_write, int stderr_fd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, stdin_read, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_write, 1);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  if (!plan.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, plan.cwd.c_str());
  // We ignore SIGPIPE; the bridge should get the usual behaviour, and none of
  // our threads' blocked signals.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  auto env_items = child_environment();
  auto envp = c_strings(env_items);
  auto argv = c_strings(plan.argv);
  int rc = posix_spawnp(pid, plan.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

void handle_notification(const std::shared_ptr<Bridge>& b, const BridgeMessage& m, uint64_t generation) {
  if (m.method == "session.changed") {
    if (m.params.is_object()) {
      auto it = m.params.find("attached");
      if (it != m.params.end() && it->is_boolean() && !it->get<bool>()) {
        set_base_state(*b, BridgeState::detached("The connection to QUORIN was lost."));
      }
    }
  } else if (m.method == "bridge.ready") {
    set_base_state(*b, BridgeState::detached(std::nullopt));
    spawn_ready_task(b, generation);
  } else if (m.method == "bridge.fatal") {
    std::string message = "The bridge failed to start.";
    if (m.params.is_object()) {
      auto it = m.params.find("message");
      if (it != m.params.end() && it->is_string()) message = it->get<std::string>();
    }
    set_base_state(*b, BridgeState::failed(std::move(message)));
  }
}

void handle_line(const std::shared_ptr<Bridge>& b, std::string_view line, uint64_t generation) {
  BridgeMessage m = parse_bridge_line(line);
  switch (m.kind) {
    case BridgeMessage::Kind::kResponse: {
      std::shared_ptr<PendingReply> reply;
      {
        std::lock_guard<std::mutex> lock(b->pending_mutex);
        auto it = b->pending.find(m.id);
        if (it == b->pending.end()) return;  // late, unknown, or abandoned
        reply = std::move(it->second);
        b->pending.erase(it);
      }
      reply->answer(std::move(*m.outcome));
      return;
    }
    case BridgeMessage::Kind::kNotification:
      handle_notification(b, m, generation);
      return;
    case BridgeMessage::Kind::kIgnored:
      return;
  }
}

// How the bridge's output ended, as the user and the waiting requests see it.
struct OutputEnd {
  std::string request_message;
  std::string state_message;
};

OutputEnd exited_end() {
  return {"The bridge process exited.", "The QUORIN bridge process exited. See logs/bridge-stderr.log."};
}

OutputEnd too_long_end() {
  return {"The bridge sent a message longer than 64 MiB.",
          "The QUORIN bridge sent a message longer than 64 MiB and was stopped. See logs/bridge-stderr.log."};
}

// Once its output has ended, a process can never answer again: it is taken
// out of the record, stopped and reaped, so that waiting and later requests
// fail at once instead of running into their time-outs. Only the reader of
// the current start does this; a stop or start has already dealt with older
// processes.
void output_ended(Bridge& b, uint64_t generation, const std::shared_ptr<ChildProc>& proc, const OutputEnd& end) {
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(b.child_mutex);
    if (b.generation.load() == generation && b.child == proc) {
      b.child.reset();
      current = true;
    }
  }
  if (!current) return;
  proc->terminate_and_reap();
  fail_pending(b, end.request_message);
  set_base_state(b, BridgeState::failed(end.state_message));
  restore_shown_state(b);
}

// Reads one process's output through one 8 KiB buffer, a read at a time: the
// next read is started only once the lines of the last one are handled, so
// lines and their effects keep their order. Owned by its pending read.
class OutputReader : public std::enable_shared_from_this<OutputReader> {
 public:
  OutputReader(std::shared_ptr<Bridge> b, std::shared_ptr<ChildProc> proc, uint64_t generation)
      : b_(std::move(b)), proc_(std::move(proc)), generation_(generation) {}

  void read_more() {
    proc_->output().async_read_some(asio::buffer(buffer_),
                                    [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                                      self->on_read(ec, n);
                                    });
  }

 private:
  void on_read(const asio::error_code& ec, size_t n) {
    // The requests these lines answer go on once all of them are handled.
    ResumeBatch answered;
    auto on_line = [this](std::string_view line) { handle_line(b_, line, generation_); };
    if (!ec) {
      auto status = splitter_.feed(std::string_view(buffer_.data(), n), on_line);
      if (status == LineSplitter::Status::kMore) {
        answered.resume_all();
        read_more();
        return;
      }
      end(status == LineSplitter::Status::kTooLong ? too_long_end() : exited_end());
      return;
    }
    if (ec == asio::error::eof) splitter_.finish(on_line);
    end(exited_end());
  }

  void end(const OutputEnd& how) {
    asio::error_code ignored;
    proc_->output().close(ignored);
    output_ended(*b_, generation_, proc_, how);
  }

  std::shared_ptr<Bridge> b_;
  std::shared_ptr<ChildProc> proc_;
  const uint64_t generation_;
  LineSplitter splitter_;
  std::array<char, 8192> buffer_;
};

}  // namespace

Status ChildProc::open(int stdin_fd, int stdout_fd) {
  asio::error_code ec;
  output_.assign(stdout_fd, ec);
  if (ec) {
    close_fd(stdout_fd);
    close_fd(stdin_fd);
    return err(ec.message());
  }
  input_.assign(stdin_fd, ec);
  if (ec) {
    close_fd(stdin_fd);
    return err(ec.message());
  }
  // Lines go out from the requesting task itself; only a full pipe queues.
  input_.non_blocking(true, ec);
  if (ec) return err(ec.message());
  return ok_status();
}

ChildProc::~ChildProc() { terminate_and_reap(); }

ChildProc::Written ChildProc::write_line(std::string line, const Executor& ex) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  size_t done = 0;
  if (queue_.empty()) {
    asio::error_code ec;
    while (done < line.size()) {
      size_t n = input_.write_some(asio::buffer(line.data() + done, line.size() - done), ec);
      if (ec == asio::error::interrupted) continue;
      if (ec) break;
      done += n;
    }
    if (!ec) return Written{ok_status(), std::nullopt};
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      return Written{err(os_error_text(ec.value())), std::nullopt};
    }
  }
  OneShot<Status> slot(ex);
  queue_.push_back(Job{std::move(line), done, slot});
  if (queue_.size() == 1) write_next();
  return Written{std::nullopt, std::move(slot)};
}

void ChildProc::write_next() {
  Job& job = queue_.front();
  input_.async_write_some(asio::buffer(job.bytes.data() + job.done, job.bytes.size() - job.done),
                          [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                            self->on_written(ec, n);
                          });
}

void ChildProc::on_written(const asio::error_code& ec, size_t n) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (ec) {
    // A broken pipe fails every line still queued: none can reach the child.
    const std::string text = os_error_text(ec.value());
    for (auto& job : queue_) job.slot.send(err(text));
    queue_.clear();
    return;
  }
  Job& job = queue_.front();
  job.done += n;
  if (job.done == job.bytes.size()) {
    job.slot.send(ok_status());
    queue_.pop_front();
  }
  if (!queue_.empty()) write_next();
}

void ChildProc::terminate_and_reap() {
  std::lock_guard<std::mutex> lock(reap_mutex_);
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void bridge_ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Status bridge_start(const std::shared_ptr<Bridge>& b) {
  const BridgeSettings s = bridge_settings(*b);

  const std::filesystem::path logs = b->env.app_data_dir / "logs";
  // The logs carry what was read from and written to the user's project:
  // owner only, by their own modes (the umask is the user's). The bridge
  // opens its trace itself, for appending, under that umask; made here
  // first, the file keeps its private mode.
  (void)platform::create_private_dir(logs);
  int stderr_fd = -1;
  if (auto log = platform::open_private_file(logs / "bridge-stderr.log", O_WRONLY | O_APPEND); log.ok()) {
    stderr_fd = *log;
  }
  if (auto trace = platform::open_private_file(logs / "bridge-trace.jsonl", O_WRONLY | O_APPEND); trace.ok()) {
    ::close(*trace);
  }
  if (stderr_fd < 0) stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  LaunchPlan plan = plan_launch(*b, s, logs);

  // Both pipes close on exec, so a later child never inherits an earlier
  // child's ends (which would keep that child's input open after a kill).
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int pipe_error = 0;
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) pipe_error = errno;

  set_base_state(*b, BridgeState::starting());
  set_shown_state(*b, BridgeState::starting());

  pid_t pid = -1;
  int rc = pipe_error != 0 ? pipe_error : spawn_child(plan, in_pipe[0], out_pipe[1], stderr_fd, &pid);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(stderr_fd);
  if (rc != 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    std::string message = "Could not start the QUORIN bridge (" + plan.program + "): " + os_error_text(rc);
    set_base_state(*b, BridgeState::failed(message));
    return err(message);
  }

  const uint64_t generation = b->generation.fetch_add(1) + 1;
  auto proc = std::make_shared<ChildProc>(pid, b->env.executor);
  // The event loop refusing the pipes is as fatal as a failed spawn; the
  // process, which can't be talked to, goes with `proc`.
  if (Status opened = proc->open(in_pipe[1], out_pipe[0]); !opened.ok()) return opened;
  std::shared_ptr<ChildProc> previous;
  {
    std::lock_guard<std::mutex> lock(b->child_mutex);
    previous = std::exchange(b->child, proc);
  }
  // A process still stored (started again without a stop) is ended here.
  if (previous) previous->terminate_and_reap();
  previous.reset();

  std::make_shared<OutputReader>(b, proc, generation)->read_more();
  return ok_status();
}

void bridge_stop(Bridge& b) {
  b.generation.fetch_add(1);
  std::shared_ptr<ChildProc> proc;
  {
    std::lock_guard<std::mutex> lock(b.child_mutex);
    proc = std::move(b.child);
    b.child.reset();
  }
  // Killing first releases a writer blocked on a child that stopped reading
  // (its write fails with EPIPE), so a stop never waits on that writer.
  if (proc) proc->terminate_and_reap();
  proc.reset();
  fail_pending(b, "The bridge was restarted.");
}

void spawn_ready_task(const std::shared_ptr<Bridge>& b, uint64_t generation) {
  asio::co_spawn(asio::make_strand(b->env.executor), on_bridge_ready(b, generation), [](std::exception_ptr) {});
}

}  // namespace qd
