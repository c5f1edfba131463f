// update_check and update_open_download against a loopback HTTPS server
// whose certificate comes from a certificate authority made for the test.
#include <gtest/gtest.h>

#include <regex>

#include "agent/http.h"
#include "update_test_util.h"

namespace qd {
namespace {

using namespace updatetest;
using testing::FakeHttpServer;

// It begins with a slash and is joined behind a prefix, so a prefix such as "/big" must not end in
// one: the route becomes "/big/quorin-desk/latest.json".
const char kPath[] = "/quorin-desk/latest.json";

// `responses` is a list because one route may answer differently from request to request.
// ManifestIsFetchedAndVerifiedAgain relies on the order of two entries, while
// FollowsTheSavedProxyChoice needs a single entry to serve three successful checks.
nlohmann::json route(const std::string& path, nlohmann::json responses) {
  return {{"method", "GET"}, {"path", path}, {"responses", std::move(responses)}};
}

// The value is dumped to text first, since the server sends the body as a string. The signature
// covers the canonical form, so the layout of this dump does not matter to the verifier.
nlohmann::json body(const json::Value& v, int status = 200) { return {{"status", status}, {"body", json::dump(v)}}; }

// GoogleTest builds a new fixture for each test, so every test has its own `pki_`. As a member it
// outlives the servers, which are locals of the test bodies and take their TLS settings from it.
class update_Fetch : public ::testing::Test {
 protected:
  // Gives a source that passes every check, so that a test can spoil one field and know what
  // caused the refusal. The running version 0.6.0 is below the 0.7.0 of the good manifest, which
  // makes an update available.
  UpdateSource source(const FakeHttpServer& server, const std::string& path = kPath) const {
    UpdateSource s;
    s.manifest_url = server.base_url() + path;
    s.public_key = test_public_b64();
    s.running_version = "0.6.0";
    s.timeout = std::chrono::seconds(10);  // generous: only the slow cases lower it
    return s;
  }
  // Folds both outcomes into one string. Success starts with "<ok> ", so a check that passes
  // unexpectedly shows its answer in the failed comparison, and tests that expect success look for
  // "<ok>" at position 0.
  std::string check_error(const UpdateSource& s, AiSettings ai = {}) {
    auto r = run(update_check_from(std::move(ai), s));
    return r.ok() ? "<ok> " + json::dump(*r) : r.error();
  }

  TestPki pki_;
};

TEST_F(update_Fetch, GoodManifestAnswersUpdateInfo) {
  FakeHttpServer server({{"routes", {route(kPath, {body(signed_manifest(manifest()))})}}, {"tls", pki_.tls()}});
  auto r = run(update_check_from({}, source(server)));
  ASSERT_TRUE(r.ok()) << r.error();
  // Comparing the dumped text as a whole pins the order and spelling of the members as well as
  // their values.
  EXPECT_EQ(json::dump(*r),
            "{\"currentVersion\":\"0.6.0\",\"latestVersion\":\"0.7.0\",\"updateAvailable\":true,"
            "\"upgradeRequired\":false,\"notes\":\"Faster search.\\nFixes.\",\"publishedAt\":"
            "\"2026-12-01T10:00:00Z\",\"url\":\"https://releases.quorin.example/quorin-desk/QuorinDesk-0.7.0.msi\","
            "\"filename\":\"QuorinDesk-0.7.0.msi\",\"size\":4096,\"sha256\":\"ab12\"}");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], kPath);
  // regex_match has to cover the whole query, so an address without a query of its own gets the
  // `t` parameter and nothing else. The value differs between runs, so just its shape is checked.
  EXPECT_TRUE(std::regex_match(requests[0]["query"].get<std::string>(), std::regex("t=[0-9]{13}")))
      << requests[0]["query"];
  EXPECT_EQ(requests[0]["headers"].value("cache-control", ""), "no-cache");
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
}

TEST_F(update_Fetch, WithoutAnAddressOrAKeyNothingIsSent) {
  FakeHttpServer server({{"routes", {route(kPath, {body(signed_manifest(manifest()))})}}, {"tls", pki_.tls()}});
  UpdateSource no_key = source(server);
  // A blank instead of an empty text: a key of white space alone must count as no key.
  no_key.public_key = " ";
  UpdateSource no_address = source(server);
  no_address.manifest_url = "";
  const std::string text = "This build has no update server.";
  for (const UpdateSource& s : {no_key, no_address}) {
    EXPECT_EQ(check_error(s), text);
    bool opened = false;
    auto r = run(update_open_download_from({}, s, [&](const std::string&) {
      opened = true;
      return Status{};
    }));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
    EXPECT_FALSE(opened);
  }
  // The server would have answered with a good manifest, so an empty request list shows that both
  // commands gave up before sending anything.
  EXPECT_TRUE(server.requests().empty());
  // In a build that names an update server these calls would leave the loopback network and give
  // another answer, so they run only where none is configured.
  if (!update_server_configured()) {
    // The commands' own source: this build has none.
    auto r = run(update_check({}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
    auto d = run(update_open_download({}));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), text);
  }
}

TEST_F(update_Fetch, QueryOfTheAddressIsKept) {
  FakeHttpServer server({{"routes", {route(kPath, {body(signed_manifest(manifest()))})}}, {"tls", pki_.tls()}});
  UpdateSource s = source(server, std::string(kPath) + "?channel=stable");
  auto r = run(update_check_from({}, s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(
      std::regex_match(server.requests().at(0)["query"].get<std::string>(), std::regex("channel=stable&t=[0-9]+")));
}

// Each case has its own path on one shared server, and the expected texts tell apart the stage
// that refused: the status, the JSON, the presence of a signature, its encoding, or the
// verification itself.
TEST_F(update_Fetch, RefusedManifestsAndStatuses) {
  json::Value good = signed_manifest(manifest());
  // Copied after signing, so it carries a signature that belongs to the former link.
  json::Value tampered = good;
  tampered["download"]["url"] = "https://releases.quorin.example/quorin-desk/evil.msi";
  json::Value unsigned_m = manifest();
  json::Value padded = good;
  std::string sig = good["signature"];
  while (sig.back() == '=') sig.pop_back();
  // A signature of 64 bytes takes 88 Base64 characters, the last two being "=". The loop leaves
  // 86, and big_s below appends "==" again to get text that decodes.
  padded["signature"] = sig;
  json::Value small_key = manifest();
  small_key["signature"] = base64_encode(identity_point() + std::string(32, '\0'));
  json::Value small_r = manifest();
  small_r["signature"] = base64_encode(small_order_r_signature(test_seed(), small_r));
  json::Value big_s = good;
  big_s["signature"] = base64_encode(non_canonical_s(*base64_decode_strict(sig + "==")));

  const std::string no_match = "The update manifest is not genuine: The signature does not match.";
  struct Case {
    // Serves both as the path prefix and as the label of a failure, so it must be unique among the
    // cases.
    std::string name;
    nlohmann::json response;
    std::string key;  // empty: the test key
    std::string error;
  } cases[] = {
      {"tampered", body(tampered), "", no_match},
      {"unsigned", body(unsigned_m), "", "The update manifest is not signed."},
      {"padding", body(padded), "", "The update manifest is not genuine: The signature is not valid base64."},
      {"small-key", body(small_key), key_b64(identity_point()), no_match},
      {"small-r", body(small_r), "", no_match},
      {"big-s", body(big_s), "", no_match},
      {"not-json",
       {{"status", 200}, {"body", "<html>maintenance</html>"}},
       "",
       "The update manifest is not valid JSON."},
      {"array", {{"status", 200}, {"body", "[1]"}}, "", "The update manifest is not a JSON object."},
      {"missing", {{"status", 404}, {"body", "{}"}}, "", "No release has been published yet."},
      {"busy", {{"status", 503}, {"body", "later"}}, "", "The update server returned 503 Service Unavailable."},
      {"odd", {{"status", 599}, {"body", ""}}, "", "The update server returned 599 <unknown status code>."},
      {"redirect",
       {{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:1/quorin-desk/latest.json"}}}, {"body", ""}},
       "",
       "The update server returned 302 Found."},
  };
  nlohmann::json routes = nlohmann::json::array();
  for (const auto& c : cases) routes.push_back(route("/" + c.name + kPath, {c.response}));
  FakeHttpServer server({{"routes", routes}, {"tls", pki_.tls()}});
  for (const auto& c : cases) {
    UpdateSource s = source(server, "/" + c.name + kPath);
    if (!c.key.empty()) s.public_key = c.key;
    EXPECT_EQ(check_error(s), c.error) << c.name;
  }
  // Twelve cases must make exactly twelve requests, so no answer, the 503 included, is asked for a
  // second time.
  EXPECT_EQ(server.requests().size(), std::size(cases));  // the redirect was not followed
}

TEST_F(update_Fetch, SlowOversizedAndUnreachable) {
  // The notes alone are as long as the limit, so the whole body exceeds it whatever the other
  // members add. It is signed properly, which leaves the size as the one reason to refuse it.
  std::string big = json::dump(signed_manifest(manifest({{"notes", std::string(kMaxManifestBytes, 'n')}})));
  FakeHttpServer server(
      {{"routes",
        {route("/slow-head" + std::string(kPath), {{{"status", 200}, {"delay_ms", 2500}, {"body", "{}"}}}),
         route("/slow-body" + std::string(kPath),
               {{{"status", 200}, {"chunks", {"{", "\"a\"", ":1}"}}, {"chunk_delay_ms", 2500}}}),
         route("/big" + std::string(kPath), {{{"status", 200}, {"body", big}}})}},
       {"tls", pki_.tls()}});
  UpdateSource s = source(server, "/slow-head" + std::string(kPath));
  // The head is held back for 2500 ms, so the limit of 1000 ms passes before any status arrives
  // and the server counts as unreachable.
  s.timeout = std::chrono::milliseconds(1000);
  EXPECT_EQ(check_error(s), "Could not reach the update server: error sending request");
  s = source(server, "/slow-body" + std::string(kPath));
  s.timeout = std::chrono::milliseconds(2000);  // the head comes at once, the body takes 7.5 s
  // The three chunks together would be {"a":1}, which parses and would fail for its missing
  // signature instead. This error therefore shows that the wait for the body was cut short.
  EXPECT_EQ(check_error(s), "The update manifest is not valid JSON.");
  // A fresh source has the 10 s limit again, so here the size decides and not the time.
  EXPECT_EQ(check_error(source(server, "/big" + std::string(kPath))), "The update manifest is not valid JSON.");

  // Nothing listening.
  UpdateSource closed = source(server);
  closed.manifest_url = "https://127.0.0.1:1" + std::string(kPath);
  EXPECT_EQ(check_error(closed), "Could not reach the update server: error sending request");
}

TEST_F(update_Fetch, CertificateMustBeTrusted) {
  FakeHttpServer server({{"routes", {route(kPath, {body(signed_manifest(manifest()))})}}, {"tls", pki_.tls()}});
  // The same server and source are used on both sides of the switch, so trust in the authority is
  // the only thing that changes. An untrusted certificate reads to the user like a server that
  // cannot be reached.
  set_test_trusted_ca_file("");  // back to the system's authorities
  EXPECT_EQ(check_error(source(server)), "Could not reach the update server: error sending request");
  set_test_trusted_ca_file(pki_.ca().string());
  EXPECT_EQ(check_error(source(server)).rfind("<ok>", 0), 0u);
}

TEST_F(update_Fetch, FollowsTheSavedProxyChoice) {
  FakeHttpServer server({{"routes", {route(kPath, {body(signed_manifest(manifest()))})}}, {"tls", pki_.tls()}});
  LoopbackProxy proxy;
  testing::ScopedEnv no_proxy("NO_PROXY", std::nullopt), no_proxy_l("no_proxy", std::nullopt);
  AiSettings via_proxy{proxy.address(), true};
  EXPECT_EQ(check_error(source(server), via_proxy).rfind("<ok>", 0), 0u);
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  // The TLS connection runs inside the tunnel, so the proxy sees the host and port but not the
  // manifest's path.
  EXPECT_EQ(proxy.request_lines()[0], "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");

  // Off: direct, even with a system proxy configured.
  testing::ScopedEnv https_proxy("HTTPS_PROXY", "http://" + proxy.address());
  testing::ScopedEnv https_proxy_l("https_proxy", "http://" + proxy.address());
  EXPECT_EQ(check_error(source(server), AiSettings{"", false}).rfind("<ok>", 0), 0u);
  // The count staying at 1 is the proof of a direct connection; the successful answer alone would
  // not tell the two ways apart.
  EXPECT_EQ(proxy.request_lines().size(), 1u);
  // On with an empty text: the system proxy.
  EXPECT_EQ(check_error(source(server), AiSettings{"", true}).rfind("<ok>", 0), 0u);
  EXPECT_EQ(proxy.request_lines().size(), 2u);

  // The closing bracket of the IPv6 address is missing. Only the start of the error is compared,
  // since the reason after it is not this test's concern.
  auto bad = check_error(source(server), AiSettings{"http://[::1", true});
  EXPECT_EQ(bad.rfind("Invalid proxy address http://[::1: ", 0), 0u) << bad;
}

// The download link must name the manifest's own server byte for byte. A
// proxy that sends every tunnel to the test server lets the server carry a
// fixed name ("localhost", which its certificate names) in both addresses.
class update_OpenDownload : public update_Fetch {
 protected:
  struct Outcome {
    // The dumped answer, "null" on success, or else the error text.
    std::string result;
    std::vector<std::string> opened;
  };
  // Serves one manifest per link, each under "/{n}/quorin-desk/latest.json",
  // and opens the download of each in turn.
  std::vector<Outcome> open_downloads(const std::vector<std::string>& links, Status opener_result = ok_status()) {
    nlohmann::json routes = nlohmann::json::array();
    for (size_t i = 0; i < links.size(); ++i) {
      json::Value m = manifest();
      // The link is set before signing, so each manifest verifies and only the rule about the
      // release server can refuse it.
      m["download"]["url"] = links[i];
      routes.push_back(route("/" + std::to_string(i) + kPath, {body(signed_manifest(m))}));
    }
    FakeHttpServer server({{"routes", routes}, {"tls", pki_.tls()}});
    LoopbackProxy proxy(server.port());
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < links.size(); ++i) {
      UpdateSource s = source(server);
      // Without a port this address means localhost:443, where the test server does not listen;
      // the proxy's redirection to server.port() is what makes it work.
      s.manifest_url = "https://localhost/" + std::to_string(i) + kPath;
      Outcome out;
      // The opener writes into `out` by reference. That is sound because run() has delivered its
      // result before `out` is moved into the list below.
      auto r = run(update_open_download_from(AiSettings{proxy.address(), true}, s, [&](const std::string& url) {
        out.opened.push_back(url);
        return opener_result;
      }));
      out.result = r.ok() ? json::dump(*r) : r.error();
      outcomes.push_back(std::move(out));
    }
    return outcomes;
  }
};

TEST_F(update_OpenDownload, OnlyLinksOnTheReleaseServerAreOpened) {
  const std::vector<std::string> links = {"https://localhost/quorin-desk/QuorinDesk 0.7.0.msi",
                                          "https://localhost:443/x.msi",
                                          "https://LOCALHOST/x.msi",
                                          "https://127.0.0.1/x.msi",
                                          "https://",
                                          "https://user@localhost/x.msi",
                                          "https://localhost.evil.example/x.msi"};
  auto outcomes = open_downloads(links);
  EXPECT_EQ(outcomes[0].result, "null");
  EXPECT_EQ(outcomes[0].opened, std::vector<std::string>{links[0]});
  for (size_t i = 1; i < links.size(); ++i) {
    EXPECT_EQ(outcomes[i].result, "The download link is not on the release server.") << links[i];
    EXPECT_TRUE(outcomes[i].opened.empty()) << links[i];
  }
}

TEST_F(update_OpenDownload, OpenerErrorIsTheAnswer) {
  auto out = open_downloads({"https://localhost/x.msi"}, err("Could not open https://localhost/x.msi: no browser"));
  EXPECT_EQ(out[0].result, "Could not open https://localhost/x.msi: no browser");
}

TEST_F(update_OpenDownload, ManifestIsFetchedAndVerifiedAgain) {
  json::Value good = manifest();
  good["download"]["url"] = "https://localhost/x.msi";
  // Signed again, because the link changed after manifest() built the value. The tampered copy
  // below keeps this signature with a different link.
  good = signed_manifest(good);
  json::Value tampered = good;
  tampered["download"]["url"] = "https://localhost/y.msi";
  FakeHttpServer server({{"routes", {route(kPath, {body(good), body(tampered)})}}, {"tls", pki_.tls()}});
  LoopbackProxy proxy(server.port());
  UpdateSource s = source(server);
  s.manifest_url = "https://localhost" + std::string(kPath);
  AiSettings ai{proxy.address(), true};
  // Takes the first response. The download then gets the tampered second one; had it reused the
  // manifest checked here, it would have opened x.msi.
  ASSERT_TRUE(run(update_check_from(ai, s)).ok());
  std::vector<std::string> opened;
  auto r = run(update_open_download_from(ai, s, [&](const std::string& url) {
    opened.push_back(url);
    return ok_status();
  }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The update manifest is not genuine: The signature does not match.");
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace qd
