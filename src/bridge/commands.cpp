// The page's bridge, document and solver commands.
#include "bridge/internal.h"

namespace qd {

namespace {

// Uses the same "code" and "message" keys as bridge_error_json, so the page can read dialog
// failures and bridge failures alike.
json::Value code_message(const char* code, std::string message) {
  json::Value v = json::Value::object();
  v["code"] = code;
  v["message"] = std::move(message);
  return v;
}

Result<json::Value, json::Value> as_command_result(BridgeResult r) {
  if (!r.ok()) return make_err(bridge_error_json(r.error()));
  return std::move(r).value();
}

// Shows a file dialog; the chosen path, or the command's error object.
Task<Result<std::string, json::Value>> choose_file(FileDialogFn dialog, FileDialogRequest request,
                                                   const char* cancelled) {
  // An empty function would throw when called, so it is turned into an "internal" error first.
  if (!dialog) co_return make_err(code_message("internal", "no file dialog is available"));
  Result<std::optional<std::string>> chosen = co_await dialog(std::move(request));
  if (!chosen.ok()) co_return make_err(code_message("internal", chosen.error()));
  // The outer result says whether the dialog ran, the inner optional whether a file was chosen.
  // The cancelled text is kept as a bare pointer across the wait, so callers must pass a string
  // that outlives it, such as a literal.
  if (!chosen.value()) co_return make_err(code_message("cancelled", cancelled));
  // The page and the bridge read the path as JSON text, which must be UTF-8.
  co_return to_valid_utf8(*chosen.value());
}

// Shared by the open and save dialogs. Extensions carry no dot, and "*" stands for every file; the
// dialog code builds the patterns from them.
std::vector<FileDialogFilter> model_filters() {
  return {{"CAD models", {"sldasm", "sldprt", "asm", "prt", "step", "stp", "iges", "igs", "x_t", "x_b", "sat"}},
          {"All files", {"*"}}};
}

}  // namespace

FileDialogRequest open_model_dialog() {
  return FileDialogRequest{FileDialogRequest::Kind::kOpen, "Open model", model_filters()};
}

FileDialogRequest save_model_dialog() {
  return FileDialogRequest{FileDialogRequest::Kind::kSave, "Save model as", model_filters()};
}

json::OrderedValue bridge_status(Bridge& b) { return bridge_state_json(bridge_state(b)); }

Result<json::Value> bridge_restart(const std::shared_ptr<Bridge>& b) {
  // Stopping first fails the requests still waiting on the old process. If the start then fails,
  // there is no old process to return to and the caller gets the start error.
  bridge_stop(*b);
  Status started = bridge_start(b);
  if (!started.ok()) return err(started.error());
  return json::Value();
}

Task<Result<json::Value, json::Value>> bridge_attach(std::shared_ptr<Bridge> b) {
  co_return as_command_result(co_await attach_session(std::move(b)));
}

// A plain request, so it leaves the shown state alone and is not refused while the bridge is
// Stuck.
Task<Result<json::Value, json::Value>> bridge_installations(std::shared_ptr<Bridge> b) {
  co_return as_command_result(
      co_await bridge_request(std::move(b), "bridge.installations", json::Value::object(), kInstallationsTimeoutS));
}

Task<Result<json::Value, json::Value>> document_open(std::shared_ptr<Bridge> b, std::optional<std::string> path,
                                                     FileDialogFn dialog) {
  // Only a missing path opens the dialog; an empty string counts as given and is passed on.
  // Closing the dialog returns "cancelled" before anything is sent to the bridge.
  if (!path) {
    auto chosen = co_await choose_file(std::move(dialog), open_model_dialog(), "Open cancelled.");
    if (!chosen.ok()) co_return make_err(std::move(chosen).error());
    path = std::move(chosen).value();
  }
  json::Value args = json::Value::object();
  args["path"] = *path;
  // Runs as a write tool, preview first, so an error from either step reaches the page in the same
  // JSON form.
  co_return co_await apply_tool(std::move(b), "open_model", std::move(args));
}

Task<Result<json::Value, json::Value>> document_save(std::shared_ptr<Bridge> b, std::optional<std::string> path) {
  json::Value args = json::Value::object();
  // The key is always sent, as null when no path was given.
  args["path"] = path ? json::Value(*path) : json::Value();
  co_return co_await apply_tool(std::move(b), "save_model", std::move(args));
}

// Ends in the same tool as document_save, but always asks for the path, so "path" is never null
// here.
Task<Result<json::Value, json::Value>> document_save_as(std::shared_ptr<Bridge> b, FileDialogFn dialog) {
  auto chosen = co_await choose_file(std::move(dialog), save_model_dialog(), "Save cancelled.");
  if (!chosen.ok()) co_return make_err(std::move(chosen).error());
  json::Value args = json::Value::object();
  args["path"] = std::move(chosen).value();
  co_return co_await apply_tool(std::move(b), "save_model", std::move(args));
}

Task<Result<json::Value, json::Value>> document_close(std::shared_ptr<Bridge> b, bool save) {
  json::Value args = json::Value::object();
  args["save"] = save;
  co_return co_await apply_tool(std::move(b), "close_model", std::move(args));
}

// Sent directly, without preview and apply. As a plain request it leaves the overlay of a running
// solve in place and still goes out while the state is Stuck. Without a choice from the page,
// "save" is true.
Task<Result<json::Value, json::Value>> solver_stop(std::shared_ptr<Bridge> b, std::optional<bool> save) {
  json::Value params = json::Value::object();
  params["save"] = save.value_or(true);
  co_return as_command_result(
      co_await bridge_request(std::move(b), "solver.stop", std::move(params), kSolverStopTimeoutS));
}

}  // namespace qd
