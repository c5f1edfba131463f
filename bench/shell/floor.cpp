// The floor: a bare WebKitGTK window drawing a one-line page ("startup"), or
// delivering N events in one batched evaluate_javascript call ("stream N"),
// the least any delivery of the same events can cost.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The driver's breakdown: the monotonic clock at a step of the start-up.
void mark(const char* name) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::printf("mark %s %lld\n", name, ts.tv_sec * 1000000000LL + ts.tv_nsec);
  std::fflush(stdout);
}

unsigned long g_n = 0;
bool g_stream = false;
std::chrono::steady_clock::time_point g_t0;

void on_result(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_t0).count();
  char* text = v ? jsc_value_to_string(v) : g_strdup("0 0");
  unsigned long got = 0;
  int ordered = 0;
  std::sscanf(text, "%lu %d", &got, &ordered);
  std::printf("stream %lu %d %.3f\n", got, ordered, ms);
  std::fflush(stdout);
  std::_Exit(0);
}

// The one-line page names itself once a frame of it has been painted: the
// same moment at which the application's page reports itself drawn.
void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (g_stream || title == nullptr || std::string(title) != "drawn") return;
  std::printf("loaded\n");
  std::fflush(stdout);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || !g_stream) return;
  g_t0 = std::chrono::steady_clock::now();
  std::string js = "window.__qd.dispatch([";
  for (unsigned long i = 0; i < g_n; ++i) {
    if (i > 0) js += ',';
    js += "[1,{\"n\":" + std::to_string(i) + "}]";
  }
  js += "]);window.__got+' '+(window.__ordered?1:0)";
  webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      on_result, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1 || std::string(argv[1]) != "stream") mark("main");
  g_stream = argc > 1 && std::string(argv[1]) == "stream";
  g_n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  if (!g_stream) mark("window_shown");
  const char* page = g_stream ? "<!doctype html><script>window.__got=0;window.__ordered=true;"
                                "window.__qd={dispatch(b){for(const[t,p]of b){if(p.n!==window.__got)"
                                "window.__ordered=false;window.__got++;}}};</script>"
                              : "<!doctype html><p>Quorin Desk</p><script>requestAnimationFrame(()=>"
                                "requestAnimationFrame(()=>{document.title='drawn'}))</script>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, nullptr);
  gtk_main();
  return 0;
}
