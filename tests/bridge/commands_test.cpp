// The page's bridge, document and solver commands against the peer.
#include "bridge_fixture.h"

namespace qd::testing {
namespace {

using Kind = BridgeState::Kind;

// Adds to the fixture what the command tests need to see from outside: the questions put to the
// file dialog and the parameters that reached the peer.
class bridge_commands : public BridgeFixture {
 protected:
  // A scripted dialog: answers `choice` and remembers what it was asked.
  FileDialogFn dialog(Result<std::optional<std::string>> choice) {
    // The shared record is copied into the function, so it stays valid for a dialog task that runs
    // on a worker. The coroutine reads its captures through the lambda object, which must
    // therefore live until the task has finished.
    auto asked = asked_;
    return [choice, asked](FileDialogRequest req) -> Task<Result<std::optional<std::string>>> {
      asked->push_back(req);
      co_return choice;
    };
  }
  // A dialog closed by the user is a success holding no path; a dialog that failed is an error.
  // The commands answer the two differently.
  static Result<std::optional<std::string>> closed() { return std::optional<std::string>(); }
  json::Value last_params(const std::string& method) {
    // Searches the peer's log from the end, so the latest request of a method counts. A method
    // that was never sent gives the string "none", which equals no parameter object and makes the
    // comparison fail.
    auto reqs = peer_requests();
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
      if ((*it)["method"] == method) return (*it)["params"];
    }
    return json::Value("none");
  }
  std::shared_ptr<std::vector<FileDialogRequest>> asked_ = std::make_shared<std::vector<FileDialogRequest>>();
};

TEST_F(bridge_commands, StatusRestartAttachInstallations) {
  auto b = start_attached(fast(99));
  EXPECT_EQ(json::dump(bridge_status(*b)),
            R"({"state":"attached","version":"QUORIN 2026","document":"C:/m/wing.sldprt","project":"Wing"})");

  auto attach = run(bridge_attach(b));
  ASSERT_TRUE(attach.ok());
  EXPECT_EQ(attach.value()["active_project"], "Wing");
  // The pid from the settings travels with the attach request.
  EXPECT_EQ(last_params("session.attach"), (json::Value{{"pid", 99}}));

  // Installations go out even while Stuck.
  set_shown_state(*b, BridgeState::stuck("x", "y"));
  auto inst = run(bridge_installations(b));
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(inst.value()[0]["progid"], "Quorin.Application.26");
  EXPECT_EQ(last_params("bridge.installations"), json::Value::object());

  auto restarted = bridge_restart(b);
  ASSERT_TRUE(restarted.ok());
  EXPECT_TRUE(restarted.value().is_null());
  EXPECT_TRUE(wait_until([&] { return qd::bridge_state(*b).kind == Kind::kAttached; }));

  // With the bridge failed, attach answers its error and the state stays Failed.
  bridge_stop(*b);
  set_base_state(*b, BridgeState::failed("dead"));
  auto failed = run(bridge_attach(b));
  ASSERT_FALSE(failed.ok());
  // The bridge was stopped before its state was set, so there is no process to ask. The error
  // carries only a code and a message, without hint or data.
  EXPECT_EQ(failed.error(), (json::Value{{"code", "bridge_not_running"}, {"message", "The QUORIN bridge is not running."}}));
  EXPECT_EQ(qd::bridge_state(*b), BridgeState::failed("dead"));
}

TEST_F(bridge_commands, DocumentCommands) {
  auto b = start_attached(fast());
  struct Case {
    std::string label;
    // A function and not a task, so that each command starts only when its turn comes. Created up
    // front, the tasks would be there before the earlier cases had been checked.
    std::function<Task<Result<json::Value, json::Value>>()> call;
    std::string tool;
    json::Value arguments;
  };
  // An empty path still counts as given and opens no dialog; only an absent one does. Saving
  // without a path sends null and asks nothing.
  std::vector<Case> cases = {
      {"open with a path shows no dialog", [&] { return document_open(b, std::string(""), dialog(closed())); },
       "open_model", {{"path", ""}}},
      {"open through the dialog",
       [&] { return document_open(b, std::nullopt, dialog(std::optional<std::string>("/m/wing.step"))); },
       "open_model", {{"path", "/m/wing.step"}}},
      {"save without a path", [&] { return document_save(b, std::nullopt); }, "save_model", {{"path", nullptr}}},
      {"save as", [&] { return document_save_as(b, dialog(std::optional<std::string>("/m/new.prt"))); }, "save_model",
       {{"path", "/m/new.prt"}}},
      {"close", [&] { return document_close(b, false); }, "close_model", {{"save", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run(c.call());
    ASSERT_TRUE(r.ok()) << r.error().dump();
    // A document command takes two steps, a preview followed by an apply, and returns the answer
    // to the second. The tool's name and arguments are checked in the preview.
    EXPECT_EQ(r.value()["method"], "change.apply");
    EXPECT_EQ(last_params("change.preview"), (json::Value{{"arguments", c.arguments}, {"name", c.tool}}));
  }
  // Of the five cases only "open through the dialog" and "save as" may ask the user.
  ASSERT_EQ(asked_->size(), 2u);
  EXPECT_EQ((*asked_)[0].title, "Open model");
  EXPECT_EQ((*asked_)[0].kind, FileDialogRequest::Kind::kOpen);
  EXPECT_EQ((*asked_)[1].title, "Save model as");
  EXPECT_EQ((*asked_)[1].filters[0].name, "CAD models");
  EXPECT_EQ((*asked_)[1].filters[0].extensions.size(), 11u);
  EXPECT_EQ((*asked_)[1].filters[1].extensions, std::vector<std::string>{"*"});
}

TEST_F(bridge_commands, DialogClosedOrFailed) {
  auto b = start_attached(fast());
  size_t sent = peer_lines().size();
  // Clearing is possible here because start_attached() has already waited for the Attached event
  // to be delivered.
  clear_events();
  auto open = run(document_open(b, std::nullopt, dialog(closed())));
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(json::dump(open.error()), R"({"code":"cancelled","message":"Open cancelled."})");
  auto save = run(document_save_as(b, dialog(closed())));
  ASSERT_FALSE(save.ok());
  EXPECT_EQ(json::dump(save.error()), R"({"code":"cancelled","message":"Save cancelled."})");
  auto broken = run(document_open(b, std::nullopt, dialog(err("task 7 was cancelled"))));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(json::dump(broken.error()), R"({"code":"internal","message":"task 7 was cancelled"})");
  EXPECT_EQ(peer_lines().size(), sent) << "nothing goes to the bridge";
  // The dialog comes before the tracked work, so a cancelled command does not even flash a Busy
  // state.
  EXPECT_TRUE(events().empty());
}

TEST_F(bridge_commands, SolverStop) {
  auto b = start_attached(fast());
  // An absent choice is sent as true, so stopping the solver saves unless the caller says no.
  for (auto [save, sent] : std::vector<std::pair<std::optional<bool>, bool>>{{std::nullopt, true}, {false, false}}) {
    auto r = run(solver_stop(b, save));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (json::Value{{"save", sent}, {"stopped", true}}));
    EXPECT_EQ(last_params("solver.stop"), (json::Value{{"save", sent}}));
  }
}

}  // namespace
}  // namespace qd::testing
