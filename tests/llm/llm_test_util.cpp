#include "llm/llm_test_util.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qd::llmtest {

nlohmann::json sse_response(std::vector<std::string> chunks, nlohmann::json extra) {
  nlohmann::json r = {{"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"chunks", chunks}};
  r.update(extra);
  return r;
}

nlohmann::json raw_chunk(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(n >> k) & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return {{"base64", out}};
}

std::string content_line(const std::string& text) {
  return "data: " + json::dump(json::Value{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}) + "\n\n";
}

nlohmann::json route(const std::string& method, const std::string& path, nlohmann::json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

AiClientConfig config_of(const ChatSetup& s) {
  AiClientConfig c;
  c.api_key = s.api_key;
  c.base_url = s.base_url;
  c.model = "quorin-desk";
  c.provider = s.provider;
  c.use_proxy = s.use_proxy;
  c.proxy = s.proxy;
  return c;
}

namespace {

// block_on needs a default-constructible result, hence the optional.
Task<std::optional<Result<ChatOutcome>>> chat_task(HttpClient* client, const AiClientConfig* config,
                                                   const ChatSetup* setup, DeltaHandler on_delta, CancelWatch watch) {
  co_return co_await stream_chat_completion(*client, *config, setup->messages, setup->tools, std::move(on_delta),
                                            std::move(watch));
}

}  // namespace

ChatRun run_chat(const ChatSetup& setup, bool cancel_after_first_delta,
                 std::chrono::steady_clock::time_point* cancelled_at) {
  ChatRun run;
  const AiClientConfig config = config_of(setup);
  auto client = build_http_client(config);
  if (!client.ok()) {
    run.result = err(client.error());
    return run;
  }
  Runtime rt(2, 1);
  CancelSender sender(rt.executor());
  std::mutex mutex;
  std::atomic<bool> first{false};
  std::atomic<bool> over{false};
  std::thread canceller;
  if (cancel_after_first_delta) {
    canceller = std::thread([&] {
      while (!first.load() && !over.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (over.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the transfer is waiting by now
      if (cancelled_at != nullptr) *cancelled_at = std::chrono::steady_clock::now();
      sender.send(true);
    });
  }
  DeltaHandler on_delta = [&](const std::string& piece) {
    std::lock_guard<std::mutex> lock(mutex);
    run.deltas.push_back(piece);
    run.delta_times.push_back(std::chrono::steady_clock::now());
    first.store(true);
  };
  auto r = block_on(rt.executor(), chat_task(client->get(), &config, &setup, on_delta, sender.subscribe()));
  run.finished = std::chrono::steady_clock::now();
  over.store(true);
  if (canceller.joinable()) canceller.join();
  run.result = std::move(*r);
  return run;
}

int established_connections_to(int port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "01") ++count;
    }
  }
  return count;
}

TestCert make_test_cert(const testing::TempDir& dir) {
  TestCert c{dir / "cert.pem", dir / "key.pem"};
  auto r = testing::run_child({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key.string(),
                               "-out", c.cert.string(), "-subj", "/CN=127.0.0.1", "-addext",
                               "subjectAltName=IP:127.0.0.1", "-days", "2"});
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  return c;
}

FakeProxy::FakeProxy() {
  const std::string script = (testing::source_dir() / "tests" / "support" / "loopback_proxy.py").string();
  std::vector<std::string> argv = {"python3", script, (dir_ / "log").string(), (dir_ / "port").string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start the fake proxy");
  }
  pid_ = pid;
  // Waits for the proxy to name its port or to exit: starting Python takes
  // seconds on a busy machine. The long limit only keeps a hung child from
  // hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = testing::read_file(dir_ / "port");
    if (!text.empty() && text.back() == '\n') {
      port_ = std::stoi(text);
      return;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the fake proxy exited before it named its port");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("the fake proxy did not start");
}

FakeProxy::~FakeProxy() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> FakeProxy::seen() const {
  std::vector<std::string> out;
  std::istringstream in(testing::read_file(dir_ / "log"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace qd::llmtest
