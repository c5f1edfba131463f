#include "app.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent/llm.h"
#include "books/books.h"
#include "bridge/bridge.h"
#include "commands.h"
#include "knowledge/knowledge.h"
#include "platform/platform.h"
#include "store/store.h"
#include "webui/webui.h"

namespace qd {

namespace {

// The application context is built once on a thread of its own with a large
// stack (the generated tables are big), joined before the shell exists.
constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  webui::AppContext context;
  bool panicked = false;
};

void* build_context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->context = webui::build_app_context();
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

webui::AppContext build_context_or_exit() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (job.panicked) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::exit(101);
  }
  return std::move(job.context);
}

shell::Response not_found() {
  shell::Response r;
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "not found";
  return r;
}

}  // namespace

AppServices default_services(Runtime& runtime, const std::filesystem::path& data_dir) {
  AppServices s;
  BridgeEnv env;
  env.executor = runtime.executor();
  env.app_data_dir = data_dir;
  s.new_bridge = [env](const BridgeSettings& settings, shell::Emitter& emitter) {
    // The emitter belongs to the shell, which outlives every bridge event.
    shell::Emitter* page = &emitter;
    return bridge_new(
        settings, [page](const BridgeState& state) { page->emit("bridge-state", bridge_state_json(state)); }, env);
  };
  s.start_bridge = [](const std::shared_ptr<Bridge>& b) { return bridge_start(b); };
  s.stop_bridge = [](Bridge& b) { bridge_stop(b); };
  s.restart_bridge = [](const std::shared_ptr<Bridge>& b, const BridgeSettings& settings) {
    bridge_set_settings(*b, settings);
    bridge_stop(*b);
    return bridge_start(b);
  };
  s.spawn_watchdog = [](Runtime& rt, const std::shared_ptr<Bridge>& b) { rt.spawn(stuck_watchdog(b)); };
  s.new_knowledge = [](const std::filesystem::path& dir) { return std::make_shared<KnowledgeBase>(dir); };
  s.open_store = [](const std::filesystem::path& db) { return store_open(db); };
  s.serve_books = [](std::string_view uri) {
    books::ManualResponse r = books::serve_manual_file(books::process_manuals(), uri);
    return shell::Response{r.status, std::move(r.content_type), std::move(r.body), {}};
  };
  s.file_dialog = gtk_file_dialog();
  return s;
}

std::vector<std::string> microphone_origins(const std::optional<std::string>& dev_url) {
  std::vector<std::string> out{std::string(webui::kAppOrigin)};
  if (dev_url) {
    std::string dev = shell::origin_of(*dev_url);
    if (!dev.empty()) out.push_back(dev);
  }
  return out;
}

std::string setup_failure_note(const std::filesystem::path& db_path) {
  std::error_code ec;
  if (std::filesystem::exists(db_path, ec)) {
    return "The conversation store is the file " + db_path.string() + ". It was left as it is: nothing in it was "
           "changed or deleted.";
  }
  return "The conversation store would be the file " + db_path.string() + ".";
}

Status setup_app(App& app, shell::Emitter& emitter) {
  const AppServices& sv = app.services();
  // The microphone decision is part of the shell's configuration (see
  // microphone_origins); nothing to grant here.

  Settings settings = load_settings(app.data_dir());

  std::shared_ptr<Bridge> bridge;
  if (sv.new_bridge) {
    bridge = sv.new_bridge(settings.bridge, emitter);
    if (bridge && sv.start_bridge) {
      Status started = sv.start_bridge(bridge);
      if (!started.ok()) log_line("bridge", started.error());
    }
  }
  if (bridge && sv.spawn_watchdog) sv.spawn_watchdog(app.runtime(), bridge);

  std::shared_ptr<KnowledgeBase> knowledge;
  if (sv.new_knowledge) knowledge = sv.new_knowledge(app.data_dir() / "knowledge");

  auto state = std::make_shared<AppState>(std::move(settings));
  state->bridge = bridge;
  state->knowledge = std::move(knowledge);

  if (sv.open_store) {
    auto store = sv.open_store(app.data_dir() / "app.db");
    if (!store.ok()) {
      // The process is about to end: take the bridge process with it.
      if (bridge && sv.stop_bridge) sv.stop_bridge(*bridge);
      return err(std::move(store).error());
    }
    state->store = std::move(*store);
    // No apply runs yet: a set still applying was cut short by our last end.
    recover_interrupted_applies(agent_context(app, *state));
  }

  app.manage(std::move(state));
  return ok_status();
}

namespace {

// Sends the cancel signal of every running turn. A turn that the same
// command starts later (an apply's report after its writes) installs a new
// handle, so the wind-down sends again while it waits.
void cancel_running_turns(AppState& state) {
  std::vector<std::shared_ptr<CancelSender>> senders;
  {
    std::lock_guard<std::mutex> lock(state.cancel_handles.mutex);
    for (const auto& [id, sender] : state.cancel_handles.map) {
      if (sender) senders.push_back(sender);
    }
  }
  for (const auto& sender : senders) sender->send(true);
}

}  // namespace

void on_window_event(App& app, shell::WindowEvent event) {
  if (event != shell::WindowEvent::kDestroyed) return;
  app.start_closing();
  auto state = app.state();
  if (!state) return;
  cancel_running_turns(*state);
  if (state->bridge && app.services().stop_bridge) app.services().stop_bridge(*state->bridge);
}

bool wind_down(App& app, WindDownLimits limits) {
  using Clock = std::chrono::steady_clock;
  app.start_closing();
  const auto commands_until = Clock::now() + limits.commands;
  auto state = app.state();
  while (true) {
    if (state) cancel_running_turns(*state);
    // Short steps: a turn started since the last signal is cancelled soon.
    const auto step = std::min(commands_until, Clock::now() + std::chrono::milliseconds(50));
    if (app.wait_commands(step)) break;
    if (Clock::now() >= commands_until) {
      // A command waiting for something that never comes (a file dialog
      // whose window is gone) is dropped with the runtime below.
      log_line("app", "commands still running at exit are dropped");
      break;
    }
  }
  // Stopping drops the tasks that wait (the bridge's watchdog, a dropped
  // command); joining waits for a search still running on the blocking pool.
  // A thread that does not end in time is left to the end of the process.
  auto joined = std::make_shared<std::promise<void>>();
  std::future<void> done = joined->get_future();
  Runtime* runtime = &app.runtime();
  std::thread joiner([runtime, joined] {
    runtime->shutdown();
    joined->set_value();
  });
  if (done.wait_for(limits.runtime) != std::future_status::ready) {
    joiner.detach();
    log_line("app", "the runtime did not stop in time; ending without waiting for it");
    return false;
  }
  joiner.join();
  return true;
}

shell::ShellConfig app_shell_config(App* app) {
  shell::ShellConfig cfg;
  cfg.schemes.emplace_back("books", app->services().serve_books ? app->services().serve_books
                                                                  : [](std::string_view) { return not_found(); });
  cfg.setup = [app](shell::Emitter& emitter) { return setup_app(*app, emitter); };
  cfg.explain_setup_failure = [app](const std::string&) { return setup_failure_note(app->data_dir() / "app.db"); };
  cfg.on_window_event = [app](shell::WindowEvent e) { on_window_event(*app, e); };
  cfg.on_command = [app](shell::CommandCall call) { return dispatch_command(*app, std::move(call)); };

  webui::AppContext ctx = build_context_or_exit();
  cfg.app_scheme = std::string(webui::kAppScheme);
  cfg.app_origin = std::string(webui::kAppOrigin);
  cfg.version = ctx.version;
  cfg.content_security_policy = ctx.content_security_policy;
  cfg.window.label = ctx.main_window.label;
  cfg.window.title = ctx.main_window.title;
  cfg.window.url = ctx.main_window.url;
  cfg.window.width = ctx.main_window.width;
  cfg.window.height = ctx.main_window.height;
  cfg.window.min_width = ctx.main_window.min_width;
  cfg.window.min_height = ctx.main_window.min_height;
  cfg.window.center = ctx.main_window.center;
  cfg.window.decorations = ctx.main_window.decorations;
  cfg.microphone_origins = microphone_origins(ctx.dev_url);
  cfg.allowed_shell_operations = ctx.allowed_shell_operations;
  cfg.automation = app->automation();
  cfg.web_data_dir = (app->data_dir() / "webview").string();
  cfg.serve_page = [](std::string_view path) {
    webui::PageResponse p = webui::serve_page(path);
    return shell::Response{p.status, std::move(p.content_type), std::move(p.body), std::move(p.headers)};
  };
  return cfg;
}

void run_app() {
  // Before any thread, web view or child: none of them may inherit the credential.
  keep_ai_api_key();
  std::filesystem::path data_dir = platform::app_data_dir();
  // The data folder is the user's alone; the files in it get private modes
  // where they are made. The umask stays the user's, for what the user makes.
  // A folder that cannot be made is reported by the store's open.
  std::error_code ec;
  if (Status st = platform::make_private(data_dir); !st.ok() && std::filesystem::is_directory(data_dir, ec)) {
    log_line("platform", st.error());
  }
  // Lives until the process ends; its tasks end with the process.
  auto* runtime = new Runtime(kProgramLoopThreads, kProgramBlockingThreads);
  // Writing to a bridge that has died must fail with EPIPE, not end us.
  bridge_ignore_sigpipe();
  auto* app = new App(*runtime, data_dir, default_services(*runtime, data_dir), shell::automation_requested());

  Status st = shell::run(app_shell_config(app));
  if (!st.ok()) {
    std::fprintf(stderr, "error while running Quorin Desk: %s\n", st.error().c_str());
    std::exit(1);
  }
  // The window is gone (on_window_event cancelled the turns and stopped the
  // bridge). Static objects (the tool offers, the built-in texts, the kept
  // credential) are destroyed by exit, so exit only once no thread of ours
  // can still use them.
  const bool joined = wind_down(*app);
  std::fflush(nullptr);
  if (!joined) std::_Exit(0);
  std::exit(0);
}

}  // namespace qd
