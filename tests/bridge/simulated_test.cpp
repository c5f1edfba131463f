// The desk against the simulated bridge program of this repository (bridge/),
// started the way the program starts it by default.
#include "bridge_fixture.h"

namespace qd::testing {
namespace {

using Kind = BridgeState::Kind;

class bridge_simulated : public BridgeFixture {
 protected:
  std::shared_ptr<Bridge> make_real() {
    BridgeEnv env;
    env.executor = runtime_.executor();
    env.app_data_dir = app_data();
    env.exe_dir = dir_ / "exe";  // no packaged program: interpreter mode
    // env.dev_dir left empty: the build-time folder, the source tree's bridge/.
    auto rec = recorder_;
    bridge_ = bridge_new(BridgeSettings{"", 0, direct_python()}, [rec](const BridgeState& st) {
      std::lock_guard<std::mutex> lock(rec->mutex);
      rec->events.push_back(st);
    }, env);
    return bridge_;
  }
};

TEST_F(bridge_simulated, AttachesAndRunsDocumentCommands) {
  set_env("QUORIN_BRIDGE_FAKE", "1");
  auto b = make_real();
  ASSERT_TRUE(bridge_start(b).ok());
  ASSERT_TRUE(wait_until([&] { return bridge_state(*b).kind == Kind::kAttached; }, std::chrono::seconds(30)));
  EXPECT_GT(tool_catalogue(*b).size(), 10u);
  EXPECT_TRUE(std::filesystem::exists(app_data() / "logs" / "bridge-trace.jsonl"));

  auto inst = run(bridge_installations(b));
  ASSERT_TRUE(inst.ok());
  ASSERT_TRUE(inst.value().is_array());

  // Save under a new name through the dialog; the document refresh shows it.
  const std::string path = (dir_ / "saved.sldprt").string();
  FileDialogFn dialog = [path](FileDialogRequest) -> Task<Result<std::optional<std::string>>> {
    co_return std::optional<std::string>(path);
  };
  auto saved = run(document_save_as(b, dialog));
  ASSERT_TRUE(saved.ok()) << saved.error().dump();
  auto state = bridge_state(*b);
  ASSERT_EQ(state.kind, Kind::kAttached);
  EXPECT_EQ(state.document, path);

  auto stop = run(solver_stop(b, std::nullopt));
  ASSERT_TRUE(stop.ok()) << stop.error().dump();
  EXPECT_EQ(stop.value()["stopped"], false);
}

TEST_F(bridge_simulated, WithoutFakeTheBridgeReportsFatal) {
  auto b = make_real();
  ASSERT_TRUE(bridge_start(b).ok());
  ASSERT_TRUE(wait_until([&] { return bridge_state(*b).kind == Kind::kFailed; }, std::chrono::seconds(30)));
  EXPECT_NE(bridge_state(*b).message.find("automation interface"), std::string::npos);
}

}  // namespace
}  // namespace qd::testing
