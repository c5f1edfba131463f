// The program's spine: start-up, the one managed application state, the
// setup hook that builds it, the window-event listener that stops the bridge
// when the window goes away, and the entry the shell runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "changeset/changeset.h"
#include "core/core.h"
#include "settings.h"
#include "shell/shell.h"

namespace qd {

class Bridge;
class KnowledgeBase;
class Store;

// The single managed state, shared by every command and task.
struct AppState {
  explicit AppState(Settings loaded) : settings(std::move(loaded)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<KnowledgeBase> knowledge;
  std::shared_ptr<Store> store;
  SharedSettings settings;
  // Each map behind its own ordinary mutex, held only for a short copy,
  // insert or removal (the transcript map also across the store write of a
  // save), never across a wait.
  TranscriptCache transcripts;   // conversation id -> transcript
  CancelHandles cancel_handles;  // conversation id -> cancel signal of the running turn
  ChangeSetCache change_sets;    // change-set id -> ChangeSet
  RunLocks run_locks;            // conversation id -> run lock
};

// What the setup hook builds the state from. Each hook belongs to the module
// that provides it; a hook left empty skips its step (the module is not part
// of this build yet) and leaves its field of AppState empty.
struct AppServices {
  // A new bridge for the settings whose state listener emits "bridge-state"
  // through the emitter.
  std::function<std::shared_ptr<Bridge>(const BridgeSettings&, shell::Emitter&)> new_bridge;
  // Starts the bridge process; the error text is printed as "[bridge] ...".
  std::function<Status(const std::shared_ptr<Bridge>&)> start_bridge;
  // Kills and reaps the bridge process (pending requests fail).
  std::function<void(Bridge&)> stop_bridge;
  // Hands the bridge new settings and restarts it (save_settings).
  std::function<Status(const std::shared_ptr<Bridge>&, const BridgeSettings&)> restart_bridge;
  // Spawns the stuck watchdog on the runtime; it runs for the process's life.
  std::function<void(Runtime&, const std::shared_ptr<Bridge>&)> spawn_watchdog;
  // The knowledge-base handle for its cache folder (nothing is read yet).
  std::function<std::shared_ptr<KnowledgeBase>(const std::filesystem::path& cache_dir)> new_knowledge;
  // Opens app.db; the error is the store's text.
  std::function<Result<std::shared_ptr<Store>>(const std::filesystem::path& db_path)> open_store;
  // Answers a request of the "books" scheme (the manuals' files).
  shell::SchemeHandler serve_books;
  // Shows a native open or save dialog for the document commands.
  FileDialogFn file_dialog;
};

// The services of the modules linked into this program, for a bridge whose
// tasks run on `runtime` and whose logs go under `data_dir`.
AppServices default_services(Runtime& runtime, const std::filesystem::path& data_dir);

// Everything a command can reach: the state once registered, the runtime,
// the data folder and the services.
class App {
 public:
  App(Runtime& runtime, std::filesystem::path data_dir, AppServices services, bool automation = false)
      : runtime_(runtime), data_dir_(std::move(data_dir)), services_(std::move(services)), automation_(automation) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The managed state; null until setup registered it.
  std::shared_ptr<AppState> state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  void manage(std::shared_ptr<AppState> state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = std::move(state);
  }

  Runtime& runtime() { return runtime_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const AppServices& services() const { return services_; }
  // True when WebDriver automation runs the program (test-only commands exist).
  bool automation() const { return automation_; }

  // Shut-down. Once closing, the dispatcher takes no new call; the commands
  // already running on the runtime are counted so that the end of the
  // process can wait for them instead of pulling their objects away.
  void start_closing() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  bool closing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closing_;
  }
  // Counts one more running command; false (nothing counted) once closing.
  bool begin_command() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return false;
    ++running_;
    return true;
  }
  void end_command() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ > 0) --running_;
    if (running_ == 0) idle_.notify_all();
  }
  // Waits until no command runs or `until` passes; true when none runs.
  bool wait_commands(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_until(lock, until, [this] { return running_ == 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool closing_ = false;
  size_t running_ = 0;
  std::shared_ptr<AppState> state_;
  Runtime& runtime_;
  std::filesystem::path data_dir_;
  AppServices services_;
  bool automation_;
};

// Configures the shell and runs it; returns only by ending the process.
[[noreturn]] void run_app();

// The shell's configuration for the app: the compiled-in context (built on
// its 8 MiB thread; the process ends when that fails), the page, the "books"
// scheme and the app's hooks.
shell::ShellConfig app_shell_config(App* app);

// The setup hook: loads settings, creates and starts the bridge, spawns its
// watchdog, creates the knowledge handle and the maps, opens app.db and
// registers the state. Only the store can fail; the bridge is stopped first
// so that no child process outlives us.
Status setup_app(App& app, shell::Emitter& emitter);

// What the start-up error dialog adds under the error: the only step that can
// fail is opening app.db, so it names that file.
std::string setup_failure_note(const std::filesystem::path& db_path);

// The window-event listener. The window's end starts the shut-down: no new
// command is taken, every running conversation turn is cancelled (it ends,
// saving or recording its outcome, as a cancel by the user does) and the
// bridge is stopped, so pending bridge requests fail at once.
void on_window_event(App& app, shell::WindowEvent event);

// What the shut-down may take, at most, before the process ends anyway.
struct WindDownLimits {
  std::chrono::milliseconds commands{5000};  // for the running commands to answer
  std::chrono::milliseconds runtime{5000};   // for the runtime's threads to end
};

// The rest of the shut-down, after the window's end (on_window_event) and
// the end of the event loop: waits for the running commands (cancelling any
// turn that starts meanwhile), then stops the runtime and joins its threads.
// True when they were joined: nothing of ours runs any more and the process
// may end normally. False when a thread did not end in time; the process
// must then end without running the destructors of static objects, which
// that thread may still use.
bool wind_down(App& app, WindDownLimits limits = {});

// The text a call gets once the shut-down has begun.
inline constexpr std::string_view kClosingText = "Quorin Desk is closing.";

// The origins that may use the microphone: the application's own, and a
// development server's when the build has one.
std::vector<std::string> microphone_origins(const std::optional<std::string>& dev_url);

}  // namespace qd
