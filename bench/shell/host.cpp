// The application as the benchmark runs it: the real shell configuration,
// setup, dispatcher and page, plus a line on standard output once the page
// has drawn its frame (a probe script, served from the page's own origin so
// the security policy admits it, reports the first painted frame). In
// "stream N" mode the page is replaced by a small page that calls the test
// stream command and reports how fast its N channel events arrived.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app.h"
#include "commands.h"
#include "platform/platform.h"

namespace {

std::string bench_script(unsigned long n) {
  return "const N=" + std::to_string(n) +
         ",id=1;let got=0,ordered=true;"
         "window.__qd={dispatch(b){for(const[t,p]of b){if(t===id){if(p.n!==got)ordered=false;got++;}}}};"
         "addEventListener('load',()=>{const post=(m)=>window.webkit.messageHandlers.qd.postMessage(m);"
         "const t0=performance.now();"
         "post({cmd:'qd_test_stream',args:{count:N,onEvent:{__channel:id}}}).then(()=>{"
         "const ms=performance.now()-t0;post({cmd:'bench_done',args:{received:got,ordered,ms}});});});";
}

// Runs after the page's module script; reports once the frame (title bar,
// panels, status bar) is in the document and a frame has been painted.
constexpr const char kProbe[] =
    "const ready=()=>document.querySelector('[data-bridge-state]')&&document.querySelector('header');"
    "const report=()=>requestAnimationFrame(()=>requestAnimationFrame(()=>"
    "window.webkit.messageHandlers.qd.postMessage({cmd:'bench_loaded',args:{ms:performance.now()}})));"
    "if(ready())report();else{const o=new MutationObserver(()=>{if(ready()){o.disconnect();report();}});"
    "o.observe(document.documentElement,{childList:true,subtree:true});}";

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "startup";
  unsigned long n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  bool stream = mode == "stream";

  auto* runtime = new qd::Runtime(std::max(2u, std::thread::hardware_concurrency()), 4);
  // The stream mode needs the automation-only test command, not WebDriver.
  std::filesystem::path data_dir = qd::platform::app_data_dir();
  auto* app = new qd::App(*runtime, data_dir, qd::default_services(*runtime, data_dir), stream);
  qd::shell::ShellConfig cfg = qd::app_shell_config(app);
  cfg.automation = false;
  if (!stream) {
    cfg.serve_page = [page = cfg.serve_page](std::string_view path) {
      if (path.starts_with("/bench-probe.js")) {
        qd::shell::Response r;
        r.content_type = "text/javascript";
        r.body = kProbe;
        return r;
      }
      qd::shell::Response r = page(path);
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
