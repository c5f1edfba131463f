// The application as the benchmark runs it: the real shell configuration,
// setup, dispatcher and page, plus a line on standard output once the page
// has drawn its frame (a probe script, served from the page's own origin so
// the security policy admits it, reports the first painted frame). In
// "stream N" mode the page is replaced by a small page that calls the test
// stream command and reports how fast its N channel events arrived.
//
// Before the word "loaded", start-up mode prints "mark NAME NS" lines: the
// monotonic clock (the clock the driver started its count on) at each step
// of the start-up (program steps, requests served, the page's own steps),
// from which the driver builds its breakdown. "record FILE" is start-up mode
// that also keeps each command's first answer in FILE, which the same-page
// floor replays.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app.h"
#include "commands.h"
#include "platform/platform.h"
#include "probe.h"

namespace {

using qd_bench::mark;
using qd_bench::page_time_ns;

// The answers file of record mode: each command's first answer, written as
// it happens (answers come from any thread).
class Answers {
 public:
  explicit Answers(const char* path) : file_(std::fopen(path, "w")) {}
  void add(const std::string& name, bool ok, const std::string& json_text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr || !names_.insert(name).second) return;
    std::string line = qd_bench::answer_line(name, ok, json_text);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  std::FILE* file_;
  std::set<std::string> names_;
};

// Wraps a service hook so that its start and end are marked.
template <typename R, typename... A>
std::function<R(A...)> timed(const std::string& name, std::function<R(A...)> f) {
  if (!f) return f;
  return [name, f = std::move(f)](A... a) -> R {
    mark(name + "_begin");
    if constexpr (std::is_void_v<R>) {
      f(std::forward<A>(a)...);
      mark(name + "_end");
    } else {
      R r = f(std::forward<A>(a)...);
      mark(name + "_end");
      return r;
    }
  };
}

std::string bench_script(unsigned long n) {
  return "const N=" + std::to_string(n) +
         ",id=1;let got=0,ordered=true;"
         "window.__qd={dispatch(b){for(const[t,p]of b){if(t===id){if(p.n!==got)ordered=false;got++;}}}};"
         "addEventListener('load',()=>{const post=(m)=>window.webkit.messageHandlers.qd.postMessage(m);"
         "const t0=performance.now();"
         "post({cmd:'qd_test_stream',args:{count:N,onEvent:{__channel:id}}}).then(()=>{"
         "const ms=performance.now()-t0;post({cmd:'bench_done',args:{received:got,ordered,ms}});});});";
}

}  // namespace

int main(int argc, char** argv) {
  mark("main");
  std::string mode = argc > 1 ? argv[1] : "startup";
  // "record FILE": start-up mode that also writes every command's first
  // answer to FILE (see probe.h), for the same-page floor to replay.
  std::shared_ptr<Answers> answers;
  if (mode == "record" && argc > 2) answers = std::make_shared<Answers>(argv[2]);
  unsigned long n = argc > 2 && mode == "stream" ? std::strtoul(argv[2], nullptr, 10) : 0;
  bool stream = mode == "stream";

  auto* runtime = new qd::Runtime(qd::kProgramLoopThreads, qd::kProgramBlockingThreads);
  // The stream mode needs the automation-only test command, not WebDriver.
  std::filesystem::path data_dir = qd::platform::app_data_dir();
  qd::AppServices services = qd::default_services(*runtime, data_dir);
  if (!stream) {
    services.open_store = timed("store", std::move(services.open_store));
    services.new_bridge = timed("bridge_new", std::move(services.new_bridge));
    services.start_bridge = timed("bridge_start", std::move(services.start_bridge));
    services.new_knowledge = timed("knowledge", std::move(services.new_knowledge));
  }
  auto* app = new qd::App(*runtime, data_dir, std::move(services), stream);
  if (!stream) mark("config_begin");
  qd::shell::ShellConfig cfg = qd::app_shell_config(app);
  if (!stream) mark("config_end");
  cfg.automation = false;
  if (answers) {
    // The shell answers these itself, before the program's handler.
    answers->add("app:version", true, "\"" + cfg.version + "\"");
    answers->add("window:is_maximized", true, "false");
    for (const char* op : {"window:minimize", "window:toggle_maximize", "window:close", "window:start_dragging",
                           "window:start_resize_dragging"}) {
      answers->add(op, true, "null");
    }
  }
  if (!stream) {
    cfg.setup = [setup = std::move(cfg.setup)](qd::shell::Emitter& emitter) {
      mark("setup_begin");
      qd::Status st = setup(emitter);
      mark("setup_end");
      // The window exists, not yet shown: mark when it is mapped and first drawn.
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next) {
        g_signal_connect(w->data, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                           static bool once = false;
                           if (!once) mark("window_mapped");
                           once = true;
                           return FALSE;
                         }), nullptr);
      }
      g_list_free(windows);
      g_idle_add(+[](gpointer) -> gboolean {
                   mark("main_loop_idle");
                   return G_SOURCE_REMOVE;
                 }, nullptr);
      return st;
    };
    cfg.on_page_loaded = [] { mark("load_finished"); };
    cfg.serve_page = [page = cfg.serve_page, seen = std::make_shared<std::set<std::string>>()](std::string_view path) {
      if (path.starts_with(qd_bench::kProbePath)) {
        qd::shell::Response r;
        r.content_type = "text/javascript";
        r.body = qd_bench::kProbe;
        return r;
      }
      // Each file's first request and answer.
      std::string name = qd_bench::file_step_name(path);
      bool first = seen->insert(name).second;
      if (first) mark("requested " + name);
      qd::shell::Response r = page(path);
      if (first) mark("served " + name);
      if (r.content_type.starts_with("text/html")) qd_bench::add_probe(r.body);
      return r;
    };
    cfg.on_command = [app, answers](qd::shell::CommandCall call) {
      if (call.name == "bench_loaded") {
        // After the word: the page's own count from navigation to its drawn frame.
        const auto& v = std::get<qd::json::Value>(call.payload);
        if (v.contains("marks") && v["marks"].is_object()) {
          for (const auto& [name, at] : v["marks"].items()) {
            if (at.is_number()) mark(name, page_time_ns(at.get<double>()));
          }
        }
        std::printf("loaded %.0f\n", v.value("ms", 0.0));
        std::fflush(stdout);
        call.resolver.resolve(qd::json::Value(nullptr));
        return true;
      }
      if (answers) {
        // Each answer on its way to the page is also kept, for the floor.
        call.resolver = qd::shell::Resolver(
            [answers, name = call.name, page = call.resolver](bool ok, std::string text) {
              answers->add(name, ok, text);
              page.answer_text(ok, std::move(text));
            });
      }
      return qd::dispatch_command(*app, std::move(call));
    };
  } else {
    std::string script = bench_script(n);
    cfg.serve_page = [script](std::string_view path) {
      qd::shell::Response r;
      r.headers.emplace_back("Content-Security-Policy", "default-src 'self'");
      if (path.starts_with("/bench.js")) {
        r.content_type = "text/javascript";
        r.body = script;
      } else {
        r.content_type = "text/html";
        r.body = "<!doctype html><script src=\"/bench.js\"></script>";
      }
      return r;
    };
    cfg.on_command = [app](qd::shell::CommandCall call) {
      if (call.name == "bench_done") {
        const auto& v = std::get<qd::json::Value>(call.payload);
        std::printf("stream %llu %d %.3f\n", static_cast<unsigned long long>(v.value("received", 0ull)),
                    v.value("ordered", false) ? 1 : 0, v.value("ms", 0.0));
        std::fflush(stdout);
        std::_Exit(0);
      }
      return qd::dispatch_command(*app, std::move(call));
    };
  }
  qd::Status st = qd::shell::run(std::move(cfg));
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  return 0;
}
