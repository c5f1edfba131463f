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
// from which the driver builds its breakdown.
#include <gtk/gtk.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "app.h"
#include "commands.h"
#include "platform/platform.h"

namespace {

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void mark(const std::string& name, long long ns = monotonic_ns()) {
  std::printf("mark %s %lld\n", name.c_str(), ns);
  std::fflush(stdout);
}

// A page time (milliseconds since the epoch, the page's clock) on the
// monotonic clock.
long long page_time_ns(double epoch_ms) {
  timespec real{}, mono{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  long long offset = (real.tv_sec - mono.tv_sec) * 1000000000LL + (real.tv_nsec - mono.tv_nsec);
  return static_cast<long long>(epoch_ms * 1e6) - offset;
}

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

// Runs after the page's module script; reports once the first screen (title
// bar, panels, status bar and the chat's composer) is in the document and a
// frame of it has been painted, with the page's own steps on the way: the
// start page and the main script received, the main script evaluated (this
// module runs right after it), the first content in the root (React's first
// commit) and the first screen complete.
constexpr const char kProbe[] =
    "const T0=performance.timeOrigin,at=(t)=>T0+t,marks={};"
    "const nav=performance.getEntriesByType('navigation')[0];"
    "if(nav){marks.page_html_received=at(nav.responseEnd);}"
    "const main=performance.getEntriesByType('resource').find((e)=>/\\/assets\\/index-[^/]*\\.js/.test(e.name));"
    "if(main){marks.page_main_script_received=at(main.responseEnd);}"
    "marks.page_main_evaluated=at(performance.now());"
    "const root=document.getElementById('root');"
    "const ready=()=>document.querySelector('[data-bridge-state]')&&document.querySelector('header')"
    "&&document.querySelector('textarea');"
    "const seen=()=>{if(!marks.page_first_commit&&root&&root.firstChild)marks.page_first_commit=at(performance.now());};"
    "const report=()=>{marks.page_first_screen=at(performance.now());requestAnimationFrame(()=>requestAnimationFrame(()=>{"
    "marks.page_drawn=at(performance.now());"
    "window.webkit.messageHandlers.qd.postMessage({cmd:'bench_loaded',args:{ms:performance.now(),marks}});}));};"
    "seen();if(ready())report();else{const o=new MutationObserver(()=>{seen();if(ready()){o.disconnect();report();}});"
    "o.observe(document.documentElement,{childList:true,subtree:true});}";

}  // namespace

int main(int argc, char** argv) {
  mark("main");
  std::string mode = argc > 1 ? argv[1] : "startup";
  unsigned long n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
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
      if (path.starts_with("/bench-probe.js")) {
        qd::shell::Response r;
        r.content_type = "text/javascript";
        r.body = kProbe;
        return r;
      }
      // Each file's first request and answer, by its name without the content hash.
      std::string name(path.substr(0, path.find('?')));
      name = name.substr(name.rfind('/') + 1);
      if (auto dash = name.rfind('-'); dash != std::string::npos && name.find('.', dash) != std::string::npos) {
        name = name.substr(0, dash) + name.substr(name.find('.', dash));
      }
      if (name.empty()) name = "index.html";
      bool first = seen->insert(name).second;
      if (first) mark("requested " + name);
      qd::shell::Response r = page(path);
      if (first) mark("served " + name);
      auto head_end = r.body.find("</head>");
      if (r.content_type.starts_with("text/html") && head_end != std::string::npos) {
        r.body.insert(head_end, "<script type=\"module\" src=\"/bench-probe.js\"></script>");
      }
      return r;
    };
    cfg.on_command = [app](qd::shell::CommandCall call) {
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
