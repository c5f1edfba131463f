// Arbitrary bytes as the whole HTTP answer of a loopback service: status
// line, headers, framing and body, read by the program's own HTTP client and
// then by each of its readers (the chat stream and its error texts, the
// transcription answer, the model list of the connection test). Whatever the
// bytes, nothing may crash, hang or leak, and every failure is a text.
//
// The first input byte picks the reader; the rest is sent as the answer to
// every request, after which the server closes its side.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "agent/llm.h"
#include "core/runtime.h"
#include "update/update.h"

namespace {

std::mutex g_mutex;
std::string g_answer;
int g_port = 0;

std::string answer() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_answer;
}

// Reads the request head and whatever body came with it, sends the answer,
// then waits for the client to hang up so that the answer is not cut by a
// reset.
void serve(int fd) {
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buf[65536];
  size_t need = std::string::npos;
  while (need == std::string::npos || request.size() < need) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    const size_t head_end = request.find("\r\n\r\n");
    if (need == std::string::npos && head_end != std::string::npos) {
      size_t length = 0;
      const size_t at = request.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
      need = head_end + 4 + length;
    }
  }
  const std::string out = answer();
  size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
}

void start_server() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  g_port = ntohs(addr.sin_port);
  std::thread([s] {
    for (;;) {
      const int fd = accept(s, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread(serve, fd).detach();
    }
  }).detach();
}

qd::Runtime& runtime() {
  static qd::Runtime* rt = new qd::Runtime(2, 1);
  return *rt;
}

std::string base_url() { return "http://127.0.0.1:" + std::to_string(g_port) + "/v1"; }

qd::Task<std::string> chat() {
  qd::AiClientConfig config;
  config.api_key = "sk-fuzz";
  config.base_url = base_url();
  config.model = "quorin-desk";
  config.provider = "builtin";
  auto client = qd::build_http_client(config);
  if (!client.ok()) std::abort();
  const std::vector<qd::Message> messages;
  const qd::json::Value tools;
  std::string deltas;
  qd::DeltaHandler on_delta = [&deltas](const std::string& piece) { deltas += piece; };
  auto r = co_await qd::stream_chat_completion(**client, config, messages, tools, on_delta, qd::CancelWatch());
  if (r.ok() && !qd::is_valid_utf8(deltas)) std::abort();
  co_return r.ok() ? r->message.content.value_or("") : r.error();
}

qd::Task<std::string> transcribe() {
  qd::Settings settings;
  auto r = co_await qd::voice_transcribe(qd::CommandPayload(std::vector<uint8_t>{'R', 'I', 'F', 'F'}), settings);
  co_return r.ok() ? qd::json::dump(*r) : r.error();
}

qd::Task<std::string> connection() {
  qd::Settings settings;
  qd::ConnectionTargets targets;
  targets.website_url = base_url() + "/ping";
  targets.website_timeout = std::chrono::seconds(5);
  targets.ai_timeout = std::chrono::seconds(5);
  auto r = co_await qd::test_connection_with(settings, targets);
  co_return r.ok() ? r->dump() : r.error();
}

}  // namespace

// Asio's recycling allocator frees some blocks it got from aligned_alloc with
// operator delete when built by clang; that pairing is harmless.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QUORIN_AI_API_KEY", "sk-fuzz", 1);
  start_server();
  setenv("QUORIN_AI_BASE_URL", base_url().c_str(), 1);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  runtime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_answer.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  std::string text;
  switch (data[0] % 3) {
    case 0: text = qd::block_on(runtime().executor(), chat()); break;
    case 1: text = qd::block_on(runtime().executor(), transcribe()); break;
    default: text = qd::block_on(runtime().executor(), connection()); break;
  }
  if (text.find("sk-fuzz") != std::string::npos) std::abort();  // the credential never shows
  return 0;
}
