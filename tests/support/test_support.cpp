/*
 * Gives tests scratch folders, temporary environment changes, whole-file I/O and child processes.
 * run_child drives a program through three pipes until its output ends or the limit passes.
 * FakeHttpServer leaves its child running and talks to it through files in its own TempDir: the
 * script goes in, the port and the recorded requests come back. The environment and the SIGPIPE
 * setting are shared by the whole process.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qd::testing {

namespace fs = std::filesystem;

fs::path source_dir() { return fs::path(QD_TEST_SOURCE_DIR); }
fs::path binary_dir() { return fs::path(QD_TEST_BINARY_DIR); }

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("qd-test-" + std::to_string(rd()) + std::to_string(getpid()));
    std::error_code ec;
    // create_directory returns false when the name is already taken, so only a folder made here is
    // adopted and the destructor never removes an older one. Any failure draws a new name, up to
    // 100 times.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must become writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The iterator visits what is inside path_ but not path_ itself. Removing an entry needs write
  // permission on its parent folder, so this comes before remove_all.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate getenv's pointer. A variable that was
  // unset leaves old_ empty, and the destructor then unsets it instead of leaving an empty value.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_file(const fs::path& p) {
  // A file that cannot be opened reads as an empty string; FakeHttpServer relies on this while it
  // waits for the port file.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

namespace {

// The child's pid and the parent's ends of its pipes. The caller must close all three descriptors
// and reap the pid.
struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

Spawned spawn(const std::vector<std::string>& argv, const fs::path& cwd) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC closes the original pipe ends in the child at exec, while the dup2 copies on 0, 1
  // and 2 stay open. Otherwise the child would hold the write end of its own input and never see
  // it end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Spawned s;
  const int rc = posix_spawnp(&s.pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends at once: while it held a write end of out or err, reading
  // them would never reach the end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  s.in = in_pipe[1];
  s.out = out_pipe[0];
  s.err = err_pipe[0];
  return s;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds limit,
                      const fs::path& cwd) {
  // A child may exit without reading its input. With SIGPIPE ignored, the write then fails and
  // ends the writer loop instead of killing the test process.
  signal(SIGPIPE, SIG_IGN);
  ChildResult r;
  Spawned s = spawn(argv, cwd);
  // Input goes from its own thread because a pipe holds a limited amount: a child blocked on full
  // output while the parent is blocked on writing input would stop both. Closing fd tells the
  // child that its input has ended.
  std::thread writer([fd = s.in, input] {
    size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(s.pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
    // Waits at most 200 ms per round: with 30 s left it waits up to 200, with 50 ms left up to 50.
    poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 200)));
    for (int k = 0; k < 2; ++k) {
      bool& open = k == 0 ? out_open : err_open;
      // A hang-up is read too, because bytes may still be in the pipe; only a read of 0 or an
      // error ends the stream.
      if (!open || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
      } else {
        (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  writer.join();
  close(s.out);
  close(s.err);
  int status = 0;
  waitpid(s.pid, &status, 0);
  // A child ended by a signal keeps exit_code at -1, as does one that ran out of time.
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

const std::string& python_executable() {
  static const std::string path = [] {
    auto r = run_child({"python3", "-c", "import sys; print(sys.executable)"});
    std::string p = r.out;
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
    return r.exit_code == 0 && !p.empty() ? p : std::string("python3");
  }();
  return path;
}

FakeHttpServer::FakeHttpServer(const nlohmann::json& script) {
  tls_ = script.contains("tls");
  const fs::path script_path = dir_ / "script.json";
  write_file(script_path, script.dump());
  const fs::path port_path = dir_ / "port";
  const std::string server = (source_dir() / "tests" / "support" / "fake_http.py").string();
  std::vector<std::string> argv = {python_executable(), server, script_path.string(), (dir_ / "requests.jsonl").string(),
                                   port_path.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start the fake HTTP server");
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(port_path);
    // The closing newline shows that the number is complete: without this check, "501" could be
    // taken for the port while "50123" is still being written.
    if (!text.empty() && text.back() == '\n') {
      port_ = std::stoi(text);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A constructor that throws does not get its destructor run, so the child is killed and reaped
  // here.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  throw std::runtime_error("the fake HTTP server did not start");
}

FakeHttpServer::~FakeHttpServer() {
  if (pid_ > 0) {
    // This runs before the members are destroyed, so the server is gone when dir_ removes its
    // folder.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string FakeHttpServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<nlohmann::json> FakeHttpServer::requests() const {
  std::vector<nlohmann::json> out;
  // Read while the server may be writing: a last line without its newline is
  // a request still being recorded.
  const std::string text = read_file(dir_.path() / "requests.jsonl");
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
    if (nl > start) out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
  }
  return out;
}

}  // namespace qd::testing
