// The floors: the plainest WebKitGTK program doing the application's work.
//
// "page FILE": a bare window showing the application's own page (the same
// embedded files, served under the same scheme and origin with the same
// headers) whose commands are answered at once, on the main thread, with the
// texts the application answered them with (FILE, written by the host's
// record mode). Start-up and memory of the application are measured against
// this one.
// "startup": a bare window drawing a one-line page, for reference.
// "stream N": N events delivered in one batched evaluate_javascript call,
// the least any delivery of the same events can cost.
//
// Only GTK and WebKit calls (and the embedded page's files): none of the
// application's shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "probe.h"
#include "webui/webui.h"

namespace {

using qd_bench::mark;

unsigned long g_n = 0;
bool g_stream = false;
std::chrono::steady_clock::time_point g_t0;
std::map<std::string, std::string> g_answers;
std::set<std::string> g_served;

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
  if (event == WEBKIT_LOAD_FINISHED && !g_stream) mark("load_finished");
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

// The page's files, as the application serves them, plus the probe.
void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view path = uri.substr(std::min(uri.size(), qd::webui::kAppOrigin.size()));
  qd::webui::PageResponse r;
  std::string name = qd_bench::file_step_name(path);
  bool first = false;
  if (path.starts_with(qd_bench::kProbePath)) {
    r.content_type = "text/javascript";
    r.body = qd_bench::kProbe;
  } else {
    first = g_served.insert(name).second;
    if (first) mark("requested " + name);
    r = qd::webui::serve_page(path);
    if (r.content_type.starts_with("text/html")) qd_bench::add_probe(r.body);
  }
  GBytes* body = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
  if (first) mark("served " + name);
}

double number_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  double d = v && jsc_value_is_number(v) ? jsc_value_to_double(v) : 0;
  if (v) g_object_unref(v);
  return d;
}

// The page's probe reports its drawn frame and steps.
void report_loaded(JSCValue* args) {
  JSCValue* marks = jsc_value_object_get_property(args, "marks");
  if (marks && jsc_value_is_object(marks)) {
    gchar** names = jsc_value_object_enumerate_properties(marks);
    for (gchar** n = names; n && *n; ++n) mark(*n, qd_bench::page_time_ns(number_property(marks, *n)));
    g_strfreev(names);
  }
  if (marks) g_object_unref(marks);
  std::printf("loaded %.0f\n", number_property(args, "ms"));
  std::fflush(stdout);
}

// Every command is answered at once with the application's recorded answer.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  std::string name;
  if (JSCValue* cmd = jsc_value_object_get_property(message, "cmd")) {
    if (jsc_value_is_string(cmd)) {
      char* text = jsc_value_to_string(cmd);
      name = text;
      g_free(text);
    }
    g_object_unref(cmd);
  }
  std::string answer = "{\"ok\":null}";
  if (name == "bench_loaded") {
    JSCValue* args = jsc_value_object_get_property(message, "args");
    report_loaded(args);
    g_object_unref(args);
  } else if (auto it = g_answers.find(name); it != g_answers.end()) {
    answer = it->second;
  } else {
    answer = "{\"err\":\"Command " + name + " not found\"}";
  }
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

bool load_answers(const char* path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) g_answers.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return !g_answers.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "startup";
  g_stream = mode == "stream";
  const bool page = mode == "page";
  if (!g_stream) mark("main");
  if (page && (argc <= 2 || !load_answers(argv[2]))) {
    std::fprintf(stderr, "page mode needs the file of recorded answers\n");
    return 2;
  }
  g_n = g_stream && argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = nullptr;
  if (page) {
    // The page's scheme, as secure and CORS-enabled as the application makes
    // it (its module scripts load with CORS), and its command handler.
    WebKitWebContext* context = webkit_web_context_new();
    std::string scheme(qd::webui::kAppScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::qd", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qd", nullptr);
    view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // Frameless like the application's window: the page fills all of it.
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  } else {
    view = webkit_web_view_new();
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  if (!g_stream) mark("window_shown");
  if (page) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(qd::webui::kAppOrigin) + "/index.html").c_str());
  } else {
    const char* html = g_stream ? "<!doctype html><script>window.__got=0;window.__ordered=true;"
                                  "window.__qd={dispatch(b){for(const[t,p]of b){if(p.n!==window.__got)"
                                  "window.__ordered=false;window.__got++;}}};</script>"
                                : "<!doctype html><p>Quorin Desk</p><script>requestAnimationFrame(()=>"
                                  "requestAnimationFrame(()=>{document.title='drawn'}))</script>";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, nullptr);
  }
  gtk_main();
  return 0;
}
