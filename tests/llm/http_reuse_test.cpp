// Connection reuse of the HTTP client, against a loopback server that counts
// the connections it accepts: the requests of one client share a connection,
// an aborted exchange's connection is closed and never used again, and a
// server that closes after its answer costs nothing but a new connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "llm/llm_test_util.h"

namespace qd {
namespace {

using Clock = std::chrono::steady_clock;

// What the server does once it answered "/ok".
enum class After { kKeepOpen, kCloseHeader, kSilentClose };

// A small HTTP/1.1 server on 127.0.0.1. "/ok" answers "hello"; "/stream"
// sends its head and one chunk, then holds the connection until the client
// closes it.
class CountingServer {
 public:
  explicit CountingServer(After after = After::kKeepOpen) : after_(after) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~CountingServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(listen_fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  // The connection (numbered from 1 as accepted) each request came on.
  std::vector<int> request_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_connections_;
  }
  // Waits until the client has closed `n` connections; false after 3 s.
  bool wait_client_closed(int n) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(3), [&] { return client_closed_ >= n; });
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      open_.push_back(fd);
      const int number = ++accepted_;
      connections_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  static bool send_all(int fd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      const ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Serves one connection; a false answer from `respond` ends it.
  void serve(int fd, int number) {
    std::string in;
    bool peer_closed = false;
    for (;;) {
      // Reads until one whole request (head and body) is in.
      const size_t head_end = in.find("\r\n\r\n");
      std::string head;
      size_t length = 0;
      if (head_end != std::string::npos) {
        head = in.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const size_t at = head.find("content-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 15));
        }
      }
      if (head_end == std::string::npos || in.size() < head_end + 4 + length) {
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          peer_closed = n == 0;
          break;
        }
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
      in.erase(0, head_end + 4 + length);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        request_connections_.push_back(number);
      }
      if (path == "/stream") {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n")) break;
        char buf[256];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        peer_closed = n == 0;
        break;
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";
      if (after_ == After::kCloseHeader) answer += "Connection: close\r\n";
      answer += "\r\nhello";
      if (!send_all(fd, answer) || after_ != After::kKeepOpen) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer_closed && !stopping_) ++client_closed_;
    std::erase(open_, fd);
    close(fd);
    changed_.notify_all();
  }

  After after_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> connections_;
  std::vector<int> open_;
  bool stopping_ = false;
  int accepted_ = 0;
  int client_closed_ = 0;
  std::vector<int> request_connections_;
};

std::shared_ptr<HttpClient> new_client() {
  auto c = HttpClient::create(HttpClientOptions{});
  if (!c.ok()) throw std::runtime_error(c.error());
  return *c;
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

Task<std::string> fetch(HttpClient* client, std::string url) {
  auto r = co_await client->send(get(url));
  if (!r.ok()) co_return "error: " + error_chain_text(r.error());
  co_return std::to_string(r->status) + " " + r->body;
}

std::string fetch_on(Runtime& rt, HttpClient& client, const std::string& url) {
  return block_on(rt.executor(), fetch(&client, url));
}

TEST(LlmHttpReuse, TheRequestsOfOneClientShareOneConnection) {
  CountingServer server;
  Runtime rt(4, 1);
  auto client = new_client();
  // Separate tasks, so possibly separate threads of the runtime.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch_on(rt, *client, server.url("/ok")), "200 hello");
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(server.request_connections(), (std::vector<int>{1, 1, 1}));

  // Another client never takes this client's connection.
  auto other = new_client();
  EXPECT_EQ(fetch_on(rt, *other, server.url("/ok")), "200 hello");
  EXPECT_EQ(server.accepted(), 2);

  // Dropping a client closes its idle connections.
  client.reset();
  EXPECT_TRUE(server.wait_client_closed(1));
}

// Requests of one client in flight at once, from tasks on several threads:
// each has a connection to itself, and all of them go back to the pool.
TEST(LlmHttpReuse, RequestsInFlightAtOnceEachHaveTheirOwnConnection) {
  CountingServer server;
  Runtime rt(4, 1);
  auto client = new_client();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 4; ++i) {
      auto done = std::make_shared<std::promise<std::string>>();
      answers.push_back(done->get_future());
      asio::co_spawn(asio::make_strand(rt.executor()), fetch(client.get(), server.url("/ok")),
                     [done](std::exception_ptr e, std::string r) { done->set_value(e ? "exception" : r); });
    }
    for (auto& a : answers) EXPECT_EQ(a.get(), "200 hello");
  }
  EXPECT_GE(server.accepted(), 1);
  EXPECT_LE(server.accepted(), 4);
  EXPECT_EQ(server.request_connections().size(), 12u);
}

// The ways a reader gives up on a body it has started to read.
Task<std::string> read_then_give_up(HttpClient* client, std::string url, std::string how, CancelSender* sender) {
  HttpRequest request = get(url);
  if (how == "time-out") request.timeout = std::chrono::milliseconds(300);
  auto opened = co_await client->open(std::move(request), sender->subscribe());
  if (!opened.ok()) co_return "error: " + error_chain_text(opened.error());
  std::unique_ptr<HttpStream> stream = std::move(*opened);
  if (how == "cap") {
    auto all = co_await stream->read_to_end(3);
    co_return all.ok() ? "read all" : error_chain_text(all.error());
  }
  auto first = co_await stream->next_chunk();
  if (!first.ok() || !first->has_value()) co_return "no first chunk";
  if (how == "drop") co_return "dropped";
  if (how == "abort") {
    stream->abort();
    auto after = co_await stream->next_chunk();
    co_return after.ok() && !after->has_value() ? "aborted" : "still reading";
  }
  if (how == "cancel") sender->send(true);
  auto next = co_await stream->next_chunk();
  if (next.ok()) co_return "no error";
  co_return std::string(next.error().cancelled ? "cancelled" : next.error().timed_out ? "timed out" : "other error");
}

TEST(LlmHttpReuse, AnAbortedExchangeClosesItsConnectionAndTheNextRequestOpensANewOne) {
  struct Case {
    std::string how;
    std::string outcome;
  };
  const std::vector<Case> cases = {{"drop", "dropped"},
                                   {"abort", "aborted"},
                                   {"cancel", "cancelled"},
                                   {"time-out", "timed out"},
                                   {"cap", "error reading the response body: longer than 3 bytes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    CountingServer server;
    Runtime rt(4, 1);
    auto client = new_client();
    // A connection that served a whole answer is in the pool first.
    EXPECT_EQ(fetch_on(rt, *client, server.url("/ok")), "200 hello");
    CancelSender sender(rt.executor());
    EXPECT_EQ(block_on(rt.executor(), read_then_give_up(client.get(), server.url("/stream"), c.how, &sender)),
              c.outcome);
    EXPECT_TRUE(server.wait_client_closed(1));
    EXPECT_EQ(fetch_on(rt, *client, server.url("/ok")), "200 hello");
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(server.request_connections(), (std::vector<int>{1, 1, 2}));
  }
}

TEST(LlmHttpReuse, AServerThatClosesAfterItsAnswerCostsOnlyANewConnection) {
  for (After after : {After::kCloseHeader, After::kSilentClose}) {
    SCOPED_TRACE(after == After::kCloseHeader ? "Connection: close" : "closed without notice");
    CountingServer server(after);
    Runtime rt(4, 1);
    auto client = new_client();
    EXPECT_EQ(fetch_on(rt, *client, server.url("/ok")), "200 hello");
    if (after == After::kSilentClose) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fetch_on(rt, *client, server.url("/ok")), "200 hello");
    EXPECT_EQ(fetch_on(rt, *client, server.url("/ok")), "200 hello");
    EXPECT_EQ(server.accepted(), 3);
  }
}

}  // namespace
}  // namespace qd
