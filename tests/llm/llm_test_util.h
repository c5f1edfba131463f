// Helpers of the AI client tests: a runtime, a streamed chat run against a
// fake service, a self-signed certificate, and a loopback HTTP proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/llm.h"
#include "support/test_support.h"

namespace qd::llmtest {

// A server-sent-events answer of the fake service.
nlohmann::json sse_response(std::vector<std::string> chunks, nlohmann::json extra = nlohmann::json::object());
// A chunk of the fake service given as raw bytes (which may split a character).
nlohmann::json raw_chunk(const std::string& bytes);
// One data line with a content delta.
std::string content_line(const std::string& text);
// A fake service answering `path` with the given responses.
nlohmann::json route(const std::string& method, const std::string& path, nlohmann::json responses);

struct ChatRun {
  Result<ChatOutcome> result = err("not run");
  std::vector<std::string> deltas;
  std::vector<std::chrono::steady_clock::time_point> delta_times;
  std::chrono::steady_clock::time_point finished;
};

// What a chat run reads besides the service's answer.
struct ChatSetup {
  std::string base_url;
  std::string api_key = "sk-test";
  std::string provider = "builtin";
  bool use_proxy = false;
  std::string proxy;
  std::vector<Message> messages = {};
  json::Value tools = json::Value::array();
};

AiClientConfig config_of(const ChatSetup& s);

// Runs one streamed request to the end. `cancel_after_first_delta` sends a
// cancel from another thread as soon as the first piece of text arrived and
// records when it did in `*cancelled_at`.
ChatRun run_chat(const ChatSetup& setup, bool cancel_after_first_delta = false,
                 std::chrono::steady_clock::time_point* cancelled_at = nullptr);

// TCP connections of this machine to `port` that are still established on
// the client's side.
int established_connections_to(int port);

// A self-signed certificate for 127.0.0.1 (its own authority) and its key.
struct TestCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TestCert make_test_cert(const testing::TempDir& dir);

// A loopback HTTP proxy (tests/support/loopback_proxy.py) that records the request
// line of everything it carries: "CONNECT host:port" or "POST http://...".
class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;
  int port() const { return port_; }
  std::vector<std::string> seen() const;

 private:
  testing::TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace qd::llmtest
