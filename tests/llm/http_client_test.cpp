// The shared HTTP client on its own: chunked delivery, caps, time-outs and
// the refusals made before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "llm/llm_test_util.h"

namespace qd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeHttpServer;
using namespace llmtest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::shared_ptr<HttpClient> direct_client() {
  auto c = HttpClient::create(HttpClientOptions{});
  EXPECT_TRUE(c.ok());
  return *c;
}

struct Timed {
  std::string data;
  Clock::duration at;
};

struct StreamRead {
  int status = 0;
  std::optional<std::string> content_type;
  std::vector<Timed> chunks;
  std::string error;
};

Task<StreamRead> read_stream(HttpClient* client, HttpRequest request) {
  StreamRead out;
  const auto start = Clock::now();
  auto stream = co_await client->open(std::move(request));
  if (!stream.ok()) {
    out.error = error_chain_text(stream.error());
    co_return out;
  }
  out.status = (*stream)->status();
  out.content_type = (*stream)->header("content-type");
  for (;;) {
    auto chunk = co_await (*stream)->next_chunk();
    if (!chunk.ok()) {
      out.error = error_chain_text(chunk.error());
      co_return out;
    }
    if (!chunk->has_value()) co_return out;
    out.chunks.push_back({**chunk, Clock::now() - start});
  }
}

Task<std::optional<Result<HttpResponse, HttpError>>> send_task(HttpClient* client, HttpRequest request, size_t limit) {
  co_return co_await client->send(std::move(request), limit);
}

Result<HttpResponse, HttpError> send(HttpRequest request, size_t limit = kMaxAnswerBody) {
  Runtime rt(2, 1);
  auto client = direct_client();
  return std::move(*block_on(rt.executor(), send_task(client.get(), std::move(request), limit)));
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(LlmHttp, BodyChunksArriveAsTheServerSendsThem) {
  FakeHttpServer server(json{{"routes",
                          {route("GET", "/slow",
                                 {{{"status", 200},
                                   {"headers", {{"Content-Type", "text/plain"}}},
                                   {"chunks", {"one", "two", "three"}},
                                   {"chunk_delay_ms", 300}}})}}});
  Runtime rt(2, 1);
  auto client = direct_client();
  StreamRead r = block_on(rt.executor(), read_stream(client.get(), get(server.base_url() + "/slow")));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain");
  ASSERT_EQ(r.chunks.size(), 3u);
  EXPECT_EQ(r.chunks[0].data, "one");
  EXPECT_EQ(r.chunks[2].data, "three");
  EXPECT_GT(r.chunks[1].at - r.chunks[0].at, std::chrono::milliseconds(200));
}

TEST(LlmHttp, BodiesReadWholeAreCapped) {
  FakeHttpServer server(json{{"routes", {route("GET", "/big", {{{"status", 200}, {"body", std::string(5000, 'b')}}})}}});
  auto small = send(get(server.base_url() + "/big"), 4096);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(error_chain_text(small.error()), "error reading the response body: longer than 4096 bytes");
  auto fits = send(get(server.base_url() + "/big"), 5000);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->body.size(), 5000u);
}

TEST(LlmHttp, ARequestTimeLimitCoversTheWholeExchange) {
  FakeHttpServer server(json{{"routes", {route("GET", "/late", {{{"status", 200}, {"delay_ms", 3000}, {"body", "x"}}})}}});
  HttpRequest r = get(server.base_url() + "/late");
  r.timeout = std::chrono::milliseconds(300);
  const auto start = Clock::now();
  auto res = send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().timed_out);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(LlmHttp, UnsafeRequestsAreRefusedBeforeSending) {
  FakeHttpServer server(json{{"routes", {route("GET", "/x", {{{"status", 200}, {"body", "x"}}})}}});
  struct Case {
    HttpRequest request;
    std::string error_start;
  };
  std::vector<Case> cases;
  HttpRequest r = get(server.base_url() + "/x");
  r.headers.emplace_back("X-Note", "a\r\nX-Evil: 1");
  cases.push_back({r, "invalid header X-Note"});
  r = get(server.base_url() + "/x");
  r.bearer_token = "sk\n";
  cases.push_back({r, "the API key holds a line break"});
  r = get("http://10.1.2.3/x");
  r.bearer_token = "sk";
  cases.push_back({r, "the API key is sent only over https"});
  r = get("ftp://127.0.0.1/x");
  cases.push_back({r, "invalid address ftp://127.0.0.1/x"});
  r = get("http://user:pw-secret@127.0.0.1:1/x");
  r.bearer_token = "sk";
  for (auto& c : cases) {
    auto res = send(c.request);
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(error_chain_text(res.error()), StartsWith(c.error_start));
  }
  EXPECT_TRUE(server.requests().empty());
  auto res = send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(error_chain_text(res.error()), ::testing::Not(HasSubstr("pw-secret")));
}

// A reader that falls behind holds the transfer back instead of letting the
// body pile up in memory, and loses nothing when it catches up.
Task<StreamRead> read_slowly(HttpClient* client, HttpRequest request) {
  StreamRead out;
  auto stream = co_await client->open(std::move(request));
  if (!stream.ok()) {
    out.error = error_chain_text(stream.error());
    co_return out;
  }
  for (bool first = true;; first = false) {
    auto chunk = co_await (*stream)->next_chunk();
    if (!chunk.ok()) {
      out.error = error_chain_text(chunk.error());
      co_return out;
    }
    if (!chunk->has_value()) co_return out;
    out.chunks.push_back({**chunk, {}});
    if (first) co_await sleep_for(std::chrono::milliseconds(500));
  }
}

TEST(LlmHttp, ASlowReaderPausesTheTransferAndGetsEveryByte) {
  std::string body;
  for (int i = 0; body.size() < (6u << 20); ++i) body += std::to_string(i) + ",";
  FakeHttpServer server(json{{"routes", {route("GET", "/big", {{{"status", 200}, {"body", body}}})}}});
  Runtime rt(2, 1);
  auto client = direct_client();
  StreamRead r = block_on(rt.executor(), read_slowly(client.get(), get(server.base_url() + "/big")));
  ASSERT_EQ(r.error, "");
  std::string got;
  size_t largest = 0;
  for (const auto& c : r.chunks) {
    got += c.data;
    largest = std::max(largest, c.data.size());
  }
  EXPECT_EQ(got, body);
  EXPECT_LE(largest, (1u << 20) + (64u << 10));  // what was held while the reader slept
}

// A task that runs on the runtime's pool without a strand of its own reads
// the same way.
TEST(LlmHttp, ATaskWithoutAStrandReadsTheSameWay) {
  FakeHttpServer server(json{{"routes",
                          {route("GET", "/parts",
                                 {{{"status", 200}, {"chunks", {"one", "two", "three"}}, {"chunk_delay_ms", 50}}})}}});
  Runtime rt(4, 1);
  auto client = direct_client();
  std::promise<StreamRead> done;
  asio::co_spawn(rt.executor(), read_stream(client.get(), get(server.base_url() + "/parts")),
                 [&done](std::exception_ptr e, StreamRead r) {
                   if (e) r.error = "exception";
                   done.set_value(std::move(r));
                 });
  StreamRead r = done.get_future().get();
  ASSERT_EQ(r.error, "");
  std::string got;
  for (const auto& c : r.chunks) got += c.data;
  EXPECT_EQ(got, "onetwothree");
}

TEST(LlmHttp, RedactsUserInfo) {
  EXPECT_EQ(redact_url_userinfo("http://u:p@host:1/x@y"), "http://***@host:1/x@y");
  EXPECT_EQ(redact_url_userinfo("http://host:1/"), "http://host:1/");
  EXPECT_EQ(redact_url_userinfo("socks5://a@b@host"), "socks5://***@host");
}

}  // namespace
}  // namespace qd
