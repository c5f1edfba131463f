// What the application's host and the same-page floor share, so that both
// measure the same thing the same way: the probe script that reports the
// drawn first screen, how it enters the start page, the marks on standard
// output, and the file of canned command answers the floor replays.
#pragma once

#include <time.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace qd_bench {

inline long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// "mark NAME NS": the monotonic clock (the driver's clock) at a step.
inline void mark(const std::string& name, long long ns = monotonic_ns()) {
  std::printf("mark %s %lld\n", name.c_str(), ns);
  std::fflush(stdout);
}

// A page time (milliseconds since the epoch, the page's clock) on the
// monotonic clock.
inline long long page_time_ns(double epoch_ms) {
  timespec real{}, mono{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  long long offset = (real.tv_sec - mono.tv_sec) * 1000000000LL + (real.tv_nsec - mono.tv_nsec);
  return static_cast<long long>(epoch_ms * 1e6) - offset;
}

// Runs after the page's module script; reports once the first screen (title
// bar, panels, status bar and the chat's composer) is in the document and a
// frame of it has been painted, with the page's own steps on the way: the
// start page and the main script received, the main script evaluated (this
// module runs right after it), the first content in the root (React's first
// commit) and the first screen complete. Served from the page's own origin,
// so the security policy admits it.
inline constexpr std::string_view kProbePath = "/bench-probe.js";
inline constexpr char kProbe[] =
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

// The start page with the probe loaded after the page's own module script.
inline void add_probe(std::string& html) {
  auto head_end = html.find("</head>");
  if (head_end != std::string::npos) {
    html.insert(head_end, "<script type=\"module\" src=\"" + std::string(kProbePath) + "\"></script>");
  }
}

// A requested file's name for the breakdown: without folder, query or the
// content hash ("assets/index-AbC1.js" -> "index.js"); "" is the start page.
inline std::string file_step_name(std::string_view path) {
  std::string name(path.substr(0, path.find_first_of("?#")));
  name = name.substr(name.rfind('/') + 1);
  if (auto dash = name.rfind('-'); dash != std::string::npos && name.find('.', dash) != std::string::npos) {
    name = name.substr(0, dash) + name.substr(name.find('.', dash));
  }
  return name.empty() ? "index.html" : name;
}

// The canned answers: one line per command, "NAME<TAB>ANSWER" where ANSWER is
// the JSON text the shell hands the page ({"ok":...} or {"err":...}; JSON
// text holds no raw line break). The first answer of a name is the one kept.
inline std::string answer_line(std::string_view name, bool ok, std::string_view json_text) {
  return std::string(name) + '\t' + (ok ? "{\"ok\":" : "{\"err\":") + std::string(json_text) + "}\n";
}

}  // namespace qd_bench
