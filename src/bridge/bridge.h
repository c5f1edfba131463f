// The CFD application bridge: the child process that drives QUORIN, the
// line-delimited JSON-RPC 2.0 protocol spoken with it over its standard input
// and output, the bridge state shown to the page, the tool catalogue, the
// write-tool preview/apply helpers and the page's bridge, document and solver
// commands.
//
// There is one `Bridge` per program run, shared by the application state, the
// reading of the process's output, the ready task and the stuck watchdog. Every failure of a
// request reaches the caller as a `BridgeError` value.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "settings.h"

namespace qd {

// ---------------------------------------------------------------------------
// State

// The connection state of the bridge. Only the fields of the current kind are
// meaningful; the others stay at their defaults so that == compares states.
struct BridgeState {
  enum class Kind { kStarting, kDetached, kAttached, kBusy, kStuck, kFailed };
  Kind kind = Kind::kStarting;
  std::optional<std::string> reason;    // Detached
  std::optional<std::string> version;   // Attached: QUORIN's version
  std::optional<std::string> document;  // Attached: the open model
  std::optional<std::string> project;   // Attached: the active project
  std::string operation;                // Busy, Stuck: the request's label
  std::string hint;                     // Stuck
  std::string message;                  // Failed

  static BridgeState starting();
  static BridgeState detached(std::optional<std::string> reason);
  static BridgeState attached(std::optional<std::string> version, std::optional<std::string> document,
                              std::optional<std::string> project);
  static BridgeState busy(std::string operation);
  static BridgeState stuck(std::string operation, std::string hint);
  static BridgeState failed(std::string message);

  bool operator==(const BridgeState&) const = default;
};

// {"state": "<word>", <fields in declaration order>}; absent texts are null.
json::OrderedValue bridge_state_json(const BridgeState& s);

// ---------------------------------------------------------------------------
// Errors

struct BridgeError {
  std::string code;
  std::string message;
  std::optional<std::string> hint;
  json::Value data;  // null when none
  bool operator==(const BridgeError&) const = default;
};

BridgeError new_bridge_error(std::string code, std::string message);
// {"code", "message", "hint" (only when set), "data" (only when not null)}.
json::Value bridge_error_json(const BridgeError& e);

// The outcome of one bridge request: the answer's "result" or an error.
using BridgeResult = Result<json::Value, BridgeError>;

// Hints shared with the callers that shape their own texts.
inline constexpr std::string_view kDialogHint = "QUORIN may be waiting on a dialog. Check the QUORIN window.";

// ---------------------------------------------------------------------------
// The bridge record

class Bridge;

// Receives every change of the shown state, after the state lock is released.
// Changes are delivered one at a time in the order they were made, so the
// listener must not block on a thread that may itself change the state (post
// the event to the page; don't wait for it).
using BridgeListener = std::function<void(const BridgeState&)>;

// Where the bridge lives on this machine. Filled by the application's setup.
struct BridgeEnv {
  Executor executor;                   // runs the ready task after "bridge.ready"
  std::filesystem::path app_data_dir;  // logs/ goes under it
  // Folder of the running executable (packaged mode looks for
  // bridge/quorin-bridge there); empty: found from /proc/self/exe.
  std::filesystem::path exe_dir;
  // Working directory in interpreter mode when QUORIN_BRIDGE_DIR is unset;
  // empty: the source tree's bridge/ folder, fixed at build time.
  std::filesystem::path dev_dir;
};

std::shared_ptr<Bridge> bridge_new(BridgeSettings settings, BridgeListener listener, BridgeEnv env);
// Replaces the stored settings; a running process keeps its own until the next start.
void bridge_set_settings(Bridge& b, const BridgeSettings& settings);
BridgeSettings bridge_settings(Bridge& b);

// A copy of the tool catalogue (one JSON object per tool, as the bridge described it).
std::vector<json::Value> tool_catalogue(Bridge& b);

// The shown state (the base state or a Busy/Stuck overlay).
BridgeState bridge_state(Bridge& b);
void set_base_state(Bridge& b, BridgeState s);
void set_shown_state(Bridge& b, BridgeState s);
void restore_shown_state(Bridge& b);
// Attached or Detached from a session-status answer; becomes the base state.
void apply_session_status(Bridge& b, const json::Value& status);
// The project of the shown state when it is Attached.
std::optional<std::string> attached_project(Bridge& b);

// True while at least one long-running apply is in flight.
bool is_solving(Bridge& b);
// Holds the solving flag for its lifetime (the change-set apply wraps its
// long-running operations in one). Overlapping holders keep it set until the
// last one ends.
class SolvingGuard {
 public:
  explicit SolvingGuard(std::shared_ptr<Bridge> b);
  ~SolvingGuard();
  SolvingGuard(const SolvingGuard&) = delete;
  SolvingGuard& operator=(const SolvingGuard&) = delete;

 private:
  std::shared_ptr<Bridge> bridge_;
};

// ---------------------------------------------------------------------------
// Requests. Time-outs are whole seconds; a time-out too large for the clock
// waits without limit. A request abandoned by its caller (a cancelled turn)
// removes its pending entry; an abandoned tracked request ends its overlay.

// A plain request: leaves the shown state alone.
Task<BridgeResult> bridge_request(std::shared_ptr<Bridge> b, std::string method, json::Value params,
                                  uint64_t timeout_s);
// With the Busy overlay while it runs and Stuck after a time-out; refused at
// once with "stuck" while the shown state is Stuck.
Task<BridgeResult> tracked_request(std::shared_ptr<Bridge> b, std::string label, std::string method,
                                   json::Value params, uint64_t timeout_s);
// "tool.call" {arguments, name} as a tracked request labelled with the name.
Task<BridgeResult> call_tool(std::shared_ptr<Bridge> b, std::string name, json::Value arguments,
                             uint64_t timeout_s);
// Fails every waiting request with "bridge_exited" and the message.
void fail_pending(Bridge& b, const std::string& message);

// ---------------------------------------------------------------------------
// Process

// Ignores SIGPIPE for the whole program so that writing to a dead bridge
// fails with EPIPE instead of killing us. Call once at start.
void bridge_ignore_sigpipe();
// Starts a new bridge process and the reading of its output on the
// executor's event loop. The error is the text
// for the user ("Could not start the QUORIN bridge (...): ...").
Status bridge_start(const std::shared_ptr<Bridge>& b);
// Kills and reaps the process, if any, and fails waiting requests with
// "The bridge was restarted.". Never waits on a blocked request write.
void bridge_stop(Bridge& b);

// ---------------------------------------------------------------------------
// Ready task, attach, watchdog

// "session.attach" {pid} (60 s); the outcome moves the base state.
Task<BridgeResult> attach_session(std::shared_ptr<Bridge> b);
// After "bridge.ready": "bridge.describe" replaces the catalogue, then attach.
// The outcome is dropped when the process of `generation` was stopped or replaced.
Task<void> on_bridge_ready(std::shared_ptr<Bridge> b, uint64_t generation);
// Every `period`: while Stuck, "ping" (3 s); "busy" false ends the overlay. Runs forever.
Task<void> stuck_watchdog(std::shared_ptr<Bridge> b,
                          std::chrono::steady_clock::duration period = std::chrono::seconds(2));

// ---------------------------------------------------------------------------
// Write tools

// "change.preview" (tracked) or, while solving, "side.preview"; 150 s.
Task<BridgeResult> preview_tool(std::shared_ptr<Bridge> b, std::string name, json::Value arguments);
// The same raced against a turn's cancel signal; nullopt when cancelled.
Task<std::optional<BridgeResult>> preview_tool_cancellable(std::shared_ptr<Bridge> b, std::string name,
                                                           json::Value arguments, CancelWatch cancel);
// Applies a preview the way every write is applied: the busy label
// "apply {tool}", the solving flag and 48 h for a long-running preview, else
// its "timeout_s" or 60 s ("side.apply" while solving), the session-status
// refresh after a "document" operation and the longer hint of a timed-out
// apply. The change-set apply uses it for each stored preview.
Task<BridgeResult> apply_preview(std::shared_ptr<Bridge> b, json::Value preview);
// How long apply_preview waits: 172,800 s when "long_running" is exactly
// true, else "timeout_s" when it is an integer of 0 or more, else 60 s.
uint64_t apply_timeout_s(const json::Value& preview);
// Preview then apply; the error is already `bridge_error_json`.
Task<Result<json::Value, json::Value>> apply_tool(std::shared_ptr<Bridge> b, std::string name,
                                                  json::Value arguments);

// ---------------------------------------------------------------------------
// File dialogs (shown by the shell; injected so that tests can script them)

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots; "*" for every file
};
struct FileDialogRequest {
  enum class Kind { kOpen, kSave };
  Kind kind = Kind::kOpen;
  std::string title;
  std::vector<FileDialogFilter> filters;
};
FileDialogRequest open_model_dialog();
FileDialogRequest save_model_dialog();

// The chosen path (nullopt when closed without a choice), or the text of a
// failure of the task that ran the dialog.
using FileDialogFn = std::function<Task<Result<std::optional<std::string>>>(FileDialogRequest)>;

// The native dialogs (GtkFileChooserNative, through the desktop portal where
// there is one), shown on the GTK main loop while the command's task waits.
// Defined in the qd_bridge_gtk library, so that qd_bridge itself needs no GTK.
FileDialogFn gtk_file_dialog();

// ---------------------------------------------------------------------------
// Page commands. Async ones fail with a JSON object: the BridgeError JSON, or
// {"code": "cancelled"|"internal", "message"} for the dialogs.

json::OrderedValue bridge_status(Bridge& b);
// Stop, then start; null, or the start error text.
Result<json::Value> bridge_restart(const std::shared_ptr<Bridge>& b);
Task<Result<json::Value, json::Value>> bridge_attach(std::shared_ptr<Bridge> b);
Task<Result<json::Value, json::Value>> bridge_installations(std::shared_ptr<Bridge> b);
Task<Result<json::Value, json::Value>> document_open(std::shared_ptr<Bridge> b, std::optional<std::string> path,
                                                     FileDialogFn dialog);
Task<Result<json::Value, json::Value>> document_save(std::shared_ptr<Bridge> b, std::optional<std::string> path);
Task<Result<json::Value, json::Value>> document_save_as(std::shared_ptr<Bridge> b, FileDialogFn dialog);
Task<Result<json::Value, json::Value>> document_close(std::shared_ptr<Bridge> b, bool save);
Task<Result<json::Value, json::Value>> solver_stop(std::shared_ptr<Bridge> b, std::optional<bool> save);

}  // namespace qd
