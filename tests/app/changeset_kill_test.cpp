// The program killed in the middle of an apply: a child process (this test
// program again) applies a set whose second write never gets an answer and
// is killed with SIGKILL; the program started again on the same app.db finds
// the set applied, with what was in flight unverifiable, its conversation
// holds the outcome note once (also after another start), and re-verify
// reads the values back from the QUORIN session, which outlived the bridge.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "bridge/bridge.h"
#include "changeset/changeset.h"
#include "store/store.h"
#include "support/test_support.h"
#include "test_shell.h"

extern char** environ;

namespace qd {
namespace {

using NJ = nlohmann::json;
using testing::ScopedEnv;

constexpr const char* kChildDataVar = "QD_TEST_KILLED_APPLY_DATA";

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

bool attached(App& app) {
  return wait_until([&] { return bridge_state(*app.state()->bridge).kind == BridgeState::Kind::kAttached; },
                    std::chrono::seconds(30));
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// How many times the conversation of `set` holds the set's outcome note.
size_t notes_of(App& app, const ChangeSet& set) {
  auto messages = store_load_messages(*app.state()->store, set.conversation_id);
  EXPECT_TRUE(messages.ok()) << messages.error();
  if (!messages.ok()) return 0;
  const std::string note = outcome_note(set);
  size_t n = 0;
  for (const auto& m : *messages) n += m.role == "user" && m.content == note ? 1 : 0;
  return n;
}

// The first start after the kill; defined below the test.
void check_restart(App& app, std::optional<ChangeSet>& recovered);

// The child's part; it runs only when the parent test starts it.
TEST(KilledApply, DISABLED_ChildAppliesUntilKilled) {
  const char* data = std::getenv(kChildDataVar);
  if (data == nullptr) GTEST_SKIP() << "started by KilledApply.SetIsAppliedAfterRestart";
  Runtime runtime(4, 2);
  App app(runtime, data, default_services(runtime, data));
  testing::TestEmitter emitter;
  ASSERT_TRUE(setup_app(app, emitter).ok());
  ASSERT_TRUE(attached(app));
  auto state = app.state();
  const std::vector<std::pair<std::string, json::Value>> writes = {
      {"set_global_mesh", {{"level", 6}}},
      {"set_ambient_conditions", {{"temperature_k", 300.0}}},
      {"set_calculation_control", {{"max_iterations", 200}}}};
  std::vector<Operation> ops;
  for (const auto& [tool, args] : writes) {
    BridgeResult p = block_on(runtime.executor(), preview_tool(state->bridge, tool, args));
    ASSERT_TRUE(p.ok()) << tool;
    ops.push_back(proposed_operation(ops.size(), *p));
  }
  ChangeSet set = new_change_set("conv-k", attached_project(*state->bridge), std::move(ops));
  save_change_set(state->change_sets, *state->store, set);
  testing::send_call(app, "changeset_apply", NJ{{"changeSetId", set.id}, {"onEvent", {{"__channel", 1}}}});
  std::this_thread::sleep_for(std::chrono::minutes(2));
  ADD_FAILURE() << "not killed";
  std::_Exit(3);
}

TEST(KilledApply, SetIsAppliedAfterRestart) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  testing::write_file(dir / "scenario.json",
                      R"({"rules":[{"method":"change.apply","tool":"set_ambient_conditions","actions":["never"]}]})");
  std::vector<std::unique_ptr<ScopedEnv>> env;
  auto set_env = [&](const char* name, const std::optional<std::string>& value) {
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  };
  set_env("QUORIN_BRIDGE_FAKE", "1");
  set_env("QUORIN_BRIDGE_PYTHON", testing::python_executable());
  set_env("QUORIN_BRIDGE_DIR", std::nullopt);
  set_env("QUORIN_BRIDGE_SCENARIO", (dir / "scenario.json").string());
  set_env("QUORIN_BRIDGE_STATE", (dir / "quorin-state.json").string());
  set_env("QUORIN_AI_API_KEY", "kill-key");
  set_env(kChildDataVar, data.string());

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string log = (dir / "child.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=KilledApply.DISABLED_ChildAppliesUntilKilled"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  set_env(kChildDataVar, std::nullopt);

  // Kill it once the first write is recorded and the second is on its way.
  std::optional<ChangeSet> seen;
  const bool in_flight = wait_until(
      [&] {
        if (!std::filesystem::exists(data / "app.db")) return false;
        auto store = store_open(data / "app.db");
        if (!store.ok()) return false;
        auto sets = store_list_change_sets(**store, std::nullopt);
        if (!sets.ok() || sets->size() != 1) return false;
        seen = sets->front();
        return seen->operations.size() == 3 && seen->operations[1].status == OpStatus::kApplying;
      },
      std::chrono::seconds(60));
  const std::vector<pid_t> bridges = children_of(child);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (pid_t b : bridges) ::kill(b, SIGKILL);
  ASSERT_TRUE(in_flight) << testing::read_file(dir / "child.log");
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(seen->state, SetState::kApplying);
  EXPECT_EQ(seen->operations[0].status, OpStatus::kVerified);
  EXPECT_EQ(seen->operations[2].status, OpStatus::kProposed);

  // Started again on the same data folder.
  std::optional<ChangeSet> recovered;
  {
    Runtime runtime(4, 2);
    App app(runtime, data, default_services(runtime, data));
    check_restart(app, recovered);
    on_window_event(app, shell::WindowEvent::kDestroyed);
    runtime.shutdown();
  }
  ASSERT_TRUE(recovered.has_value());

  // And once more: the conversation was told once, and is not told again.
  Runtime runtime(4, 2);
  App app(runtime, data, default_services(runtime, data));
  testing::TestEmitter emitter;
  ASSERT_TRUE(setup_app(app, emitter).ok());
  EXPECT_EQ(notes_of(app, *recovered), 1u);
  EXPECT_EQ((*store_get_change_set(*app.state()->store, recovered->id))->state, SetState::kApplied);
  on_window_event(app, shell::WindowEvent::kDestroyed);
  runtime.shutdown();
}

void check_restart(App& app, std::optional<ChangeSet>& recovered) {
  testing::TestEmitter emitter;
  ASSERT_TRUE(setup_app(app, emitter).ok());
  // The start itself finished the set and told its conversation: the model
  // learns what was written and what was not.
  auto at_start = store_list_change_sets(*app.state()->store, std::nullopt);
  ASSERT_TRUE(at_start.ok() && at_start->size() == 1u);
  EXPECT_EQ(at_start->front().state, SetState::kApplied);
  EXPECT_EQ(notes_of(app, at_start->front()), 1u);
  ASSERT_TRUE(attached(app));
  auto listed = testing::send_call(app, "changeset_list", NJ::object())->wait();
  ASSERT_TRUE(listed && listed->ok);
  NJ sets = NJ::parse(listed->json);
  ASSERT_EQ(sets.size(), 1u);
  auto set = read_change_set(sets[0].dump());
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->state, SetState::kApplied);
  EXPECT_EQ(set->operations[0].status, OpStatus::kVerified);
  EXPECT_EQ(set->operations[1].status, OpStatus::kUnverifiable);
  EXPECT_EQ(set->operations[1].error, std::string(kInterrupted));
  EXPECT_EQ(set->operations[2].status, OpStatus::kSkipped);
  EXPECT_EQ(set->operations[2].error, std::string(kInterrupted));
  EXPECT_EQ((*store_get_change_set(*app.state()->store, set->id))->state, SetState::kApplied);
  EXPECT_EQ(*set, at_start->front());
  recovered = *set;
  const std::string note = outcome_note(*set);
  EXPECT_NE(note.find(std::string(kInterrupted)), std::string::npos);
  EXPECT_NE(note.find("\"status\":\"unverifiable\""), std::string::npos);
  EXPECT_NE(note.find("\"status\":\"skipped\""), std::string::npos);
  EXPECT_EQ(notes_of(app, *set), 1u);

  // The first write is still in QUORIN; the second was never made.
  auto verified =
      testing::send_call(app, "changeset_verify", NJ{{"changeSetId", set->id}})->wait(std::chrono::seconds(60));
  ASSERT_TRUE(verified && verified->ok) << (verified ? verified->json : "");
  auto again = read_change_set(verified->json);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->operations[0].status, OpStatus::kVerified);
  EXPECT_EQ(again->operations[1].status, OpStatus::kMismatch);
  EXPECT_FALSE(again->operations[1].error.has_value());
  EXPECT_EQ(again->operations[1].checks[0]["expected"], 300.0);
  EXPECT_EQ(again->operations[2].status, OpStatus::kSkipped);

  // And what was written can be undone.
  auto undone =
      testing::send_call(app, "changeset_undo", NJ{{"changeSetId", set->id}})->wait(std::chrono::seconds(60));
  ASSERT_TRUE(undone && undone->ok) << (undone ? undone->json : "");
  auto undo = read_change_set(undone->json);
  ASSERT_TRUE(undo.ok());
  ASSERT_EQ(undo->operations.size(), 1u);
  EXPECT_EQ(undo->operations[0].preview["tool"], "set_global_mesh");
  EXPECT_EQ(notes_of(app, *set), 1u);
}

}  // namespace
}  // namespace qd
