/*
 * Checks two test helpers against real programs: sh, cat and sleep for the child runner, curl for
 * the scripted HTTP server.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qd::testing {
namespace {

TEST(TestSupport, ChildRunnerKillsAtTheLimit) {
  // cat copies its input until end of file, so the child ends only once its stdin is closed after
  // "in".
  auto r = run_child({"sh", "-c", "cat; echo err >&2"}, "in", std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "in");
  EXPECT_EQ(r.err, "err\n");
  auto slow = run_child({"sleep", "30"}, "", std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.timed_out);
}

TEST(TestSupport, FakeHttpServerServesScriptedResponses) {
  FakeHttpServer server(nlohmann::json::parse(R"({"routes": [{"method": "GET", "path": "/x",
      "responses": [{"status": 201, "body": "one"}, {"status": 200, "body": "two"}]}]})"));
  auto a = run_child({"curl", "-s", "-w", " %{http_code}", server.base_url() + "/x?q=1"});
  auto b = run_child({"curl", "-s", "-w", " %{http_code}", server.base_url() + "/x"});
  auto c = run_child({"curl", "-s", "-w", " %{http_code}", server.base_url() + "/x"});
  EXPECT_EQ(a.out, "one 201");
  EXPECT_EQ(b.out, "two 200");
  // The script has two answers for /x, so the third request gets the last one again.
  EXPECT_EQ(c.out, "two 200");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["query"], "q=1");
}

}  // namespace
}  // namespace qd::testing
