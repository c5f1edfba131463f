// test_connection's rows and texts against loopback servers: direct, through
// an explicit proxy and through the system proxy.
#include <gtest/gtest.h>

#include <regex>

#include "agent/llm.h"
#include "update_test_util.h"

namespace qd {
namespace {

using namespace updatetest;
using testing::FakeHttpServer;
using testing::ScopedEnv;

// Builds one GET entry for the fake server's script; responses is a list that the server works
// through in turn.
nlohmann::json route(const std::string& path, nlohmann::json responses) {
  return {{"method", "GET"}, {"path", path}, {"responses", std::move(responses)}};
}

// Runs the connection test against chosen addresses and checks its two rows, the website first and
// the AI service second. SetUp clears the proxy variables so that the machine's own settings
// cannot divert the loopback requests. rows sets the service variables for a single run, so one
// test can call it repeatedly with different services and keys.
class update_Connection : public ::testing::Test {
 protected:
  // The service at `base` with credential `key`, the website at `website`.
  json::OrderedValue rows(const std::string& website, const std::string& base, const std::string& key,
                          AiSettings ai = {}, std::chrono::milliseconds website_timeout = std::chrono::seconds(10)) {
    // Settings carries neither the address nor the key, so both reach the code through the
    // environment and these objects must live until run returns.
    ScopedEnv base_env("QUORIN_AI_BASE_URL", base);
    ScopedEnv key_env("QUORIN_AI_API_KEY", key);
    Settings settings;
    settings.ai = std::move(ai);
    ConnectionTargets targets;
    targets.website_url = website;
    targets.website_timeout = website_timeout;
    targets.ai_timeout = std::chrono::seconds(10);
    auto r = run(test_connection_with(settings, targets));
    EXPECT_TRUE(r.ok()) << r.error();
    // A failed command gives a value without two rows, and expect_rows stops there before it
    // indexes anything.
    return r.ok() ? *r : json::OrderedValue();
  }
  // Each row's detail matched against a pattern; "\\d+" stands for the milliseconds.
  void expect_rows(const json::OrderedValue& got, bool website_ok, const std::string& website_detail, bool ai_ok,
                   const std::string& ai_detail) {
    ASSERT_TRUE(got.is_array() && got.size() == 2) << got.dump();
    // Comparing the start of the dumped text also fixes the key order, with name before ok, which
    // lookups by key would not notice.
    EXPECT_EQ(got[0].dump().rfind("{\"name\":\"Website\",\"ok\":", 0), 0u) << got.dump();
    EXPECT_EQ(got[1].dump().rfind("{\"name\":\"AI service\",\"ok\":", 0), 0u) << got.dump();
    EXPECT_EQ(got[0]["ok"], website_ok) << got.dump();
    EXPECT_EQ(got[1]["ok"], ai_ok) << got.dump();
    // regex_match must cover the whole detail, so a pattern that leaves the tail open has to end
    // in .* itself.
    EXPECT_TRUE(std::regex_match(got[0]["detail"].get<std::string>(), std::regex(website_detail))) << got.dump();
    EXPECT_TRUE(std::regex_match(got[1]["detail"].get<std::string>(), std::regex(ai_detail))) << got.dump();
  }
  void SetUp() override {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      // ScopedEnv cannot be copied or moved, hence the pointers. The old values return when the
      // fixture is destroyed, after the test body's own ScopedEnv objects have been undone.
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

  TestPki pki_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Both probes succeed here: a 204 is enough for the website, and the model list carries a quota,
// so 1234567 of 5000000 shows as 1.2M of 5.0M.
nlohmann::json healthy_routes() {
  return {route("/ping", {{{"status", 204}, {"body", ""}}}),
          route("/v1/models",
                {{{"status", 200},
                  {"body", R"({"data": [{"id": "quorin-desk"}], "quota": {"used": 1234567, "limit": 5000000}})"}}})};
}

TEST_F(update_Connection, DirectRowsAndRequests) {
  FakeHttpServer server({{"routes", healthy_routes()}, {"tls", pki_.tls()}});
  // The base ends in a slash, yet the request must go to /v1/models with no doubled slash. The
  // blanks around the key are deliberate and are checked below.
  auto got = rows(server.base_url() + "/ping", server.base_url() + "/v1/", " sk-test ");
  expect_rows(got, true, "Connected in \\d+ ms\\.", true,
              "Connected in \\d+ ms\\. This month: 1\\.2M of 5\\.0M tokens used\\.");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/ping");
  // The website is probed first and must not receive the AI service's key.
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  EXPECT_EQ(requests[1]["path"], "/v1/models");
  // Two blanks follow Bearer: one belongs to the scheme, the other is the key's own leading blank.
  EXPECT_EQ(requests[1]["headers"].value("authorization", ""), "Bearer  sk-test ");  // sent as configured
}

TEST_F(update_Connection, ExplicitAndSystemProxy) {
  FakeHttpServer server({{"routes", healthy_routes()}, {"tls", pki_.tls()}});
  LoopbackProxy proxy;
  // For an https target the proxy sees only a CONNECT line with host and port, so the paths do not
  // appear. Each probe opens its own tunnel, which gives two equal lines per run.
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";
  // A text without a scheme is an http proxy.
  auto got = rows(server.base_url() + "/ping", server.base_url() + "/v1", "k", AiSettings{" " + proxy.address(), true});
  expect_rows(got, true, "Connected in \\d+ ms\\.", true, "Connected in \\d+ ms\\. This month: .*");
  EXPECT_EQ(proxy.request_lines(), (std::vector<std::string>{tunnel, tunnel}));

  // Set only after the explicit run, so the first two tunnels can come only from the configured
  // address. The next run leaves the proxy text empty, which selects the system proxy.
  ScopedEnv system("HTTPS_PROXY", "http://" + proxy.address());
  ScopedEnv system_l("https_proxy", "http://" + proxy.address());
  got = rows(server.base_url() + "/ping", server.base_url() + "/v1", "k", AiSettings{"", true});
  expect_rows(got, true, "Connected in \\d+ ms\\.", true, "Connected in \\d+ ms\\..*");
  // The proxy's list keeps growing over the test: two lines from the explicit run and two from
  // this one.
  EXPECT_EQ(proxy.request_lines().size(), 4u);

  // Off: direct although a system proxy is set.
  got = rows(server.base_url() + "/ping", server.base_url() + "/v1", "k", AiSettings{proxy.address(), false});
  expect_rows(got, true, "Connected in \\d+ ms\\.", true, "Connected in \\d+ ms\\..*");
  EXPECT_EQ(proxy.request_lines().size(), 4u);
  // Three runs with two probes each; tunnelled requests reach the server as well as direct ones.
  EXPECT_EQ(server.requests().size(), 6u);
}

// A proxy address that cannot be parsed, here one without its closing bracket, fails the whole
// command with an error, whereas a failed probe becomes a row. Only the start of the message is
// compared, as the reason after it may vary.
TEST_F(update_Connection, InvalidProxyFailsTheCommand) {
  ScopedEnv base_env("QUORIN_AI_BASE_URL", "https://127.0.0.1:1/v1");
  Settings settings;
  settings.ai = AiSettings{"http://[::1", true};
  auto r = run(test_connection_with(settings, ConnectionTargets{"https://127.0.0.1:1/ping"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Invalid proxy address http://[::1: ", 0), 0u) << r.error();
}

TEST_F(update_Connection, ABuildWithoutAWebServiceSaysSoAndStillProbesTheAiService) {
  FakeHttpServer server({{"routes", {route("/api/models", {{{"status", 200}, {"body", "{}"}}})}}, {"tls", pki_.tls()}});
  const std::string base = server.base_url();
  // This build's own targets name no service: nothing is sent for the row.
  EXPECT_EQ(release_connection_targets().website_url, "");
  // A website of blanks counts as none, just like an empty one. The reply {} has no quota, so the
  // AI row ends after the milliseconds.
  for (const std::string website : {"", " \t "}) {
    expect_rows(rows(website, base + "/api", "k"), false, "This build names no web site\\.", true,
                "Connected in \\d+ ms\\.");
  }
  auto requests = server.requests();
  // One AI request for each of the two loop rounds, and none for the website.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r["path"], "/api/models");
}

// A probe that fails still leaves the command successful, with ok false and the reason in that
// row's detail. The redirect has an empty body, so its detail is only the blank and the time in
// brackets.
TEST_F(update_Connection, FailedProbesAreRows) {
  FakeHttpServer server(
      {{"routes",
        {route("/busy", {{{"status", 503}, {"body", "x"}}}),
         route("/slow", {{{"status", 200}, {"delay_ms", 3000}, {"body", ""}}}),
         route("/json/models", {{{"status", 401}, {"body", R"({"error": {"message": "bad key"}})"}}}),
         route("/text/models", {{{"status", 500}, {"body", "  upstream down \n"}}}),
         route("/moved/models",
               {{{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:1/models"}}}, {"body", ""}}}),
         route("/api/models", {{{"status", 200}, {"body", "not json"}}})}},
       {"tls", pki_.tls()}});
  const std::string base = server.base_url();
  // The dots are escaped because the label becomes part of a regular expression.
  const std::string label = "127\\.0\\.0\\.1:" + std::to_string(server.port());
  // The website's status, and the AI service's error text from a JSON body.
  expect_rows(rows(base + "/busy", base + "/json", "k"), false,
              "Reachable but answered 503 Service Unavailable \\(\\d+ ms\\)\\.", false, "bad key \\(\\d+ ms\\)");
  // A website too slow for its limit; a plain-text error body, trimmed.
  expect_rows(rows(base + "/slow", base + "/text", "k", {}, std::chrono::milliseconds(1000)), false,
              "Not reachable \\(error sending request\\)\\.", false, "upstream down \\(\\d+ ms\\)");
  // A redirect is an answer, not followed (the credential stays here).
  expect_rows(rows(base + "/busy", base + "/moved", "k"), false, "Reachable.*", false, " \\(\\d+ ms\\)");
  // Trailing slashes go; a body that is not JSON has no usage figures.
  expect_rows(rows("https://127.0.0.1:1/ping", base + "/api///", "k"), false,
              "Not reachable \\(error sending request\\)\\.", true, "Connected in \\d+ ms\\.");
  // No credential: nothing is sent.
  size_t before = server.requests().size();
  expect_rows(rows(base + "/busy", base + "/json", " \t "), false, "Reachable.*", false,
              "No API key is configured for " + label + "\\. Set QUORIN_AI_API_KEY before starting Quorin Desk\\.");
  EXPECT_EQ(server.requests().size(), before + 1);  // the website only
  // No service at all (and none built in): the variables to set.
  ScopedEnv no_base("QUORIN_AI_BASE_URL", std::nullopt);
  // Checked only if no address remains once the variable is unset, because a built-in one would be
  // used instead. rows sets the variable to a single blank, which must count as no address.
  if (trim_unicode(ai_client_config(Settings{}).base_url).empty()) {
    expect_rows(rows(base + "/busy", " ", "k"), false, "Reachable.*", false,
                "No AI service is configured\\. Set QUORIN_AI_BASE_URL \\(and QUORIN_AI_API_KEY\\) before starting "
                "Quorin Desk; see the README\\.");
    // before was taken ahead of the run without a key, so the two new requests are one website
    // probe from that run and one from this.
    EXPECT_EQ(server.requests().size(), before + 2);
  }
  // Unreachable service: the error with its causes.
  expect_rows(rows(base + "/busy", "https://127.0.0.1:1/v1", "k"), false, "Reachable.*", false,
              "Request to 127\\.0\\.0\\.1:1 failed: error sending request: .+");
  for (const auto& r : server.requests()) EXPECT_NE(r["path"], "/models");  // the redirect's target
}

// The key may travel over plain http to a loopback address but not to another host, and a key with
// a line break is refused. Each refusal shows in the AI row while the website probe goes on.
TEST_F(update_Connection, CredentialIsSentOnlyWhereTheAiClientWould) {
  FakeHttpServer plain(nlohmann::json{{"routes", healthy_routes()}});  // http on loopback: allowed
  expect_rows(rows(plain.base_url() + "/ping", plain.base_url() + "/v1", "k"), true, "Connected in \\d+ ms\\.", true,
              "Connected in \\d+ ms\\..*");
  // The website is asked first, so the last recorded request is the one to the AI service.
  EXPECT_EQ(plain.requests().back()["headers"].value("authorization", ""), "Bearer k");
  size_t before = plain.requests().size();
  expect_rows(rows(plain.base_url() + "/ping", "http://quorin.invalid/v1", "k"), true, ".*", false,
              "Request to quorin\\.invalid failed: the API key is sent only over https .*");
  // Written out as it stands, this key would end the authorization header early and start a second
  // header line, so it must be refused before anything is sent.
  expect_rows(rows(plain.base_url() + "/ping", plain.base_url() + "/v1", "k\r\nX-Evil: 1"), true, ".*", false,
              "Request to " + std::string("127\\.0\\.0\\.1:") + std::to_string(plain.port()) +
                  " failed: the API key holds a line break \\(CR or LF\\) and cannot be sent");
  EXPECT_EQ(plain.requests().size(), before + 2);  // the two website probes only
}

// Figures are shown in millions with one decimal, rounded from the binary value: 0.25 and 1.25 are
// exact ties and go to the even digit, 0.2 and 1.2, while 0.35 is stored slightly below itself and
// gives 0.3. The largest unsigned 64-bit limit must not turn negative, and a limit of 0 is still
// shown.
TEST(update_Quota, UsageText) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"quota": {"used": 1234567, "limit": 5000000}})", " This month: 1.2M of 5.0M tokens used."},
      {R"({"quota": {"used": 250000, "limit": 1e6}})", " This month: 0.2M of 1.0M tokens used."},
      {R"({"quota": {"used": 350000, "limit": 0}})", " This month: 0.3M of 0.0M tokens used."},
      {R"({"quota": {"used": 1350000.5, "limit": 2500000}})", " This month: 1.4M of 2.5M tokens used."},
      {R"({"quota": {"used": 1250000, "limit": 18446744073709551615}})",
       " This month: 1.2M of 18446744073709.6M tokens used."},
      {R"({"quota": {"used": 1}})", ""},
      {R"({"quota": {"used": "1", "limit": 2}})", ""},
      {R"({"quota": [1, 2]})", ""},
      {R"([{"quota": 1}])", ""},
      {"not json", ""},
      {"", ""},
  };
  // A missing limit, a number given as a string, a quota of the wrong shape or a body that is not
  // JSON yields an empty text. The other texts start with a blank because they follow the
  // "Connected in" sentence directly.
  for (const auto& c : cases) EXPECT_EQ(quota_usage_text(c.body), c.text) << c.body;
}

}  // namespace
}  // namespace qd
