// Proxy rules, proven with a loopback proxy that records what it carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/llm_test_util.h"

namespace qd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeHttpServer;
using testing::ScopedEnv;
using namespace llmtest;
using nlohmann::json;

// Sets every proxy variable libcurl reads (or clears them all).
struct ProxyEnv {
  explicit ProxyEnv(const std::optional<std::string>& proxy, const std::optional<std::string>& no_proxy = {})
      : a("HTTPS_PROXY", proxy), b("https_proxy", proxy), c("http_proxy", proxy), d("HTTP_PROXY", proxy),
        e("ALL_PROXY", proxy), f("all_proxy", proxy), g("NO_PROXY", no_proxy), h("no_proxy", no_proxy) {}
  ScopedEnv a, b, c, d, e, f, g, h;
};

json answer() {
  return {{"routes",
           {route("POST", "/v1/chat/completions", {sse_response({content_line("via"), "data: [DONE]\n\n"})})}}};
}

class LlmProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = make_test_cert(dir_);
    set_test_trusted_ca_file(cert_.cert.string());
  }
  void TearDown() override { set_test_trusted_ca_file(""); }

  std::unique_ptr<FakeHttpServer> https_server() {
    json script = answer();
    script["tls"] = {{"cert", cert_.cert.string()}, {"key", cert_.key.string()}};
    return std::make_unique<FakeHttpServer>(script);
  }

  testing::TempDir dir_;
  TestCert cert_;
};

TEST_F(LlmProxy, AnExplicitProxyTunnelsHttpsButPlainLoopbackGoesDirect) {
  FakeProxy proxy;
  ProxyEnv env(std::nullopt, "127.0.0.1,localhost");  // an explicit proxy ignores NO_PROXY
  FakeHttpServer plain(answer());
  auto secure = https_server();

  ChatSetup setup;
  setup.use_proxy = true;
  setup.proxy = "  127.0.0.1:" + std::to_string(proxy.port()) + " ";  // trimmed, then "http://" put in front
  setup.base_url = plain.base_url() + "/v1";
  ChatRun run = run_chat(setup);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.result->message.content, "via");

  setup.base_url = secure->base_url() + "/v1";
  run = run_chat(setup);
  ASSERT_TRUE(run.result.ok()) << run.result.error();

  EXPECT_THAT(proxy.seen(), ElementsAre("CONNECT 127.0.0.1:" + std::to_string(secure->port()) + " HTTP/1.1"));
  EXPECT_EQ(plain.requests().size(), 1u);
}

// Plain http is allowed only to this computer, so it never takes a hop
// through a proxy, where the credential would travel in clear text.
TEST_F(LlmProxy, APlainLoopbackServiceIsAlwaysReachedDirectly) {
  FakeProxy proxy;
  FakeHttpServer plain(answer());
  const std::string port = std::to_string(plain.port());
  const std::string proxy_at = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::string base;
    std::string proxy_text;     // with use_proxy on
    bool system_proxy = false;  // the proxy variables name the proxy
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/v1", proxy_at},
      {"http://localhost:" + port + "/v1", "http://" + proxy_at},
      {"http://LocalHost:" + port + "/v1", "socks5://" + proxy_at},
      {"http://127.0.0.1:" + port + "/v1", "", true},
      {"http://localhost:" + port + "/v1", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " via " + c.proxy_text);
    ProxyEnv env(c.system_proxy ? std::optional<std::string>("http://" + proxy_at) : std::nullopt, "");
    ChatSetup setup;
    setup.base_url = c.base;
    setup.use_proxy = true;
    setup.proxy = c.proxy_text;
    ChatRun run = run_chat(setup);
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(run.result->message.content, "via");
  }
  EXPECT_THAT(proxy.seen(), IsEmpty());
  const auto requests = plain.requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (const auto& r : requests) EXPECT_EQ(r["headers"]["authorization"], "Bearer sk-test");
}

TEST_F(LlmProxy, UseProxyOffIgnoresTheProxyVariables) {
  FakeProxy proxy;
  ProxyEnv env("http://127.0.0.1:" + std::to_string(proxy.port()));
  auto secure = https_server();
  ChatSetup setup;
  setup.base_url = secure->base_url() + "/v1";
  setup.use_proxy = false;
  setup.proxy = "127.0.0.1:" + std::to_string(proxy.port());  // not used either
  ChatRun run = run_chat(setup);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_THAT(proxy.seen(), IsEmpty());
}

TEST_F(LlmProxy, AnEmptyProxyTextFollowsTheSystemVariables) {
  FakeProxy proxy;
  ProxyEnv env("http://127.0.0.1:" + std::to_string(proxy.port()));
  auto secure = https_server();
  ChatSetup setup;
  setup.base_url = secure->base_url() + "/v1";
  setup.use_proxy = true;
  ChatRun run = run_chat(setup);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_THAT(proxy.seen(), ElementsAre("CONNECT 127.0.0.1:" + std::to_string(secure->port()) + " HTTP/1.1"));

  // Without any variable the system configuration means a direct connection.
  ProxyEnv none(std::nullopt);
  run = run_chat(setup);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(proxy.seen().size(), 1u);
}

// Over https, so the request really goes through the proxy (plain http to
// this computer never does): the proxy cannot reach the service and the
// request fails on the proxy's path, its password in hand.
TEST_F(LlmProxy, AProxyPasswordNeverShowsInAnError) {
  FakeProxy proxy;
  ProxyEnv env(std::nullopt);
  ChatSetup setup;
  setup.base_url = "https://127.0.0.1:9/v1";  // nothing listens there
  setup.use_proxy = true;
  setup.proxy = "http://quorin:s3cret-pw@127.0.0.1:" + std::to_string(proxy.port());
  ChatRun run = run_chat(setup);
  EXPECT_THAT(proxy.seen(), ElementsAre("CONNECT 127.0.0.1:9 HTTP/1.1"));
  ASSERT_FALSE(run.result.ok());
  EXPECT_THAT(run.result.error(), HasSubstr("Request to the AI service failed: "));
  EXPECT_THAT(run.result.error(), HasSubstr("502"));  // the proxy's answer to the tunnel
  EXPECT_THAT(run.result.error(), ::testing::Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace qd
