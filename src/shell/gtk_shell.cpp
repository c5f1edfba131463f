// The shell on GTK 3 and WebKitGTK 4.1.
//
// Everything that touches GTK or WebKit runs on the main thread. Other threads
// reach the page only through the outbox: channel deliveries, global events
// and call answers are queued in one ordered list and flushed from the main
// loop, events in batches of one evaluate_javascript call each. An answer
// flushes the events queued before it first, so a call's events always reach
// the page before its answer.
#include <glib/gstdio.h>
#include <glob.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/platform.h"
#include "shell/shell.h"

namespace qd::shell {
namespace {

constexpr size_t kMaxBatchBytes = 4 << 20;

// 128 bits from the kernel's generator, as hex.
std::string random_token() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A held script-message reply; released on the main thread only.
struct Reply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  ~Reply() {
    if (reply == nullptr && context == nullptr) return;
    auto* pair = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply, context);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* rc = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(p);
          if (rc->first) webkit_script_message_reply_unref(rc->first);
          if (rc->second) g_object_unref(rc->second);
          delete rc;
          return G_SOURCE_REMOVE;
        },
        pair, nullptr);
  }
};

struct OutItem {
  // An event: `target` is the JS text of the target (a channel number or a
  // quoted "event:<name>"); an answer: `reply` is set.
  std::string target;
  std::string payload;  // JSON text
  std::shared_ptr<Reply> reply;
  bool ok = true;
};

class Outbox {
 public:
  void set_view(WebKitWebView* view) { view_ = view; }

  void push(OutItem item) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
      if (!scheduled_) schedule = scheduled_ = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &Outbox::flush_cb, this, nullptr);
  }

 private:
  static gboolean flush_cb(gpointer self) {
    static_cast<Outbox*>(self)->flush();
    return G_SOURCE_REMOVE;
  }

  void flush() {
    std::deque<OutItem> items;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items.swap(items_);
      scheduled_ = false;
    }
    std::string batch;
    for (auto& item : items) {
      if (item.reply) {
        send_batch(batch);
        answer(item);
        continue;
      }
      if (!batch.empty()) batch.push_back(',');
      batch += '[' + item.target + ',' + item.payload + ']';
      if (batch.size() > kMaxBatchBytes) send_batch(batch);
    }
    send_batch(batch);
  }

  void send_batch(std::string& batch) {
    if (batch.empty()) return;
    std::string script = "window.__qd&&window.__qd.dispatch([" + batch + "]);undefined";
    batch.clear();
    if (view_ != nullptr) {
      webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  static void answer(OutItem& item) {
    Reply& r = *item.reply;
    if (r.reply == nullptr) return;
    // The answer travels as JSON text, parsed by the page: a structured
    // value crossing into the web process loses its members' order.
    std::string text = std::string(item.ok ? "{\"ok\":" : "{\"err\":") + item.payload + "}";
    JSCValue* value = jsc_value_new_string(r.context, text.c_str());
    webkit_script_message_reply_return_value(r.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(r.reply);
    g_object_unref(r.context);
    r.reply = nullptr;
    r.context = nullptr;
  }

  std::mutex mutex_;
  std::deque<OutItem> items_;
  bool scheduled_ = false;
  WebKitWebView* view_ = nullptr;
};

class ChannelSink : public EventSink {
 public:
  ChannelSink(Outbox* outbox, uint64_t id) : outbox_(outbox), target_(std::to_string(id)) {}
  void deliver(const std::string& json_text) override {
    // One malformed text would break the whole batch's script.
    if (!json::Value::accept(json_text)) {
      log_line("shell", "dropped a channel message that is not JSON");
      return;
    }
    outbox_->push(OutItem{target_, json_text, nullptr, true});
  }

 private:
  Outbox* outbox_;
  std::string target_;
};

// The window icon at the sizes panels and switchers ask for.
void set_window_icon(GtkWindow* win, std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  GdkPixbuf* icon = nullptr;
  if (loader != nullptr &&
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
  }
  if (icon == nullptr) {
    log_line("shell", std::string("warning: the window icon could not be loaded: ") +
                          (error ? error->message : "no PNG data"));
    if (error) g_error_free(error);
    if (loader) {
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
    }
    return;
  }
  GList* list = nullptr;
  for (int size : {16, 32, 48, 64, 128, 256}) {
    list = g_list_append(list, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
  }
  gtk_window_set_icon_list(win, list);
  g_list_free_full(list, g_object_unref);
  g_object_unref(loader);
}

class GtkShell : public Emitter {
 public:
  explicit GtkShell(ShellConfig config) : config_(std::move(config)) {}

  Status start();

  void emit_text(std::string_view event, std::string json_text) override {
    outbox_.push(OutItem{json::dump(json::Value("event:" + std::string(event))), std::move(json_text), nullptr, true});
  }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_other_scheme(WebKitURISchemeRequest* request, gpointer handler);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkShell*>(self)->view_;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (event == WEBKIT_LOAD_FINISHED && shell->config_.on_page_loaded) shell->config_.on_page_loaded();
  }

  bool from_app_page() const;
  bool has_frame_token(JSCValue* message) const;
  void handle_call(CommandCall call);
  bool shell_operation(const CommandCall& call);
  void release_page_button(GdkDevice* pointer);
  static void finish(WebKitURISchemeRequest* request, const Response& r, const std::string& acao,
                     const std::string& csp);

  ShellConfig config_;
  // Proof that a message came through the top frame's handler: the handler
  // object exists in every frame, but only the top frame's is wrapped to add
  // this token (by a user script injected into the top frame alone).
  std::string frame_token_;
  Outbox outbox_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int last_width_ = 0;
  int last_height_ = 0;
  bool setup_failed_ = false;
};

bool GtkShell::from_app_page() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && origin_of(uri) == config_.app_origin;
}

bool GtkShell::has_frame_token(JSCValue* message) const {
  if (!jsc_value_is_object(message)) return false;
  JSCValue* token = jsc_value_object_get_property(message, "__frame");
  bool ok = false;
  if (token != nullptr && jsc_value_is_string(token)) {
    char* text = jsc_value_to_string(token);
    std::string_view given(text);
    // Compared in constant time: nothing about the token leaks by timing.
    unsigned char diff = given.size() == frame_token_.size() ? 0 : 1;
    for (size_t i = 0; i < given.size() && i < frame_token_.size(); ++i) {
      diff |= static_cast<unsigned char>(given[i] ^ frame_token_[i]);
    }
    ok = diff == 0;
    g_free(text);
  }
  if (token) g_object_unref(token);
  return ok;
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  auto held = std::make_shared<Reply>();
  held->reply = webkit_script_message_reply_ref(reply);
  held->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Outbox* outbox = &self->outbox_;
  Resolver resolver([outbox, held](bool ok, std::string text) { outbox->push(OutItem{{}, std::move(text), held, ok}); });

  if (self->setup_failed_) {
    resolver.reject(json::Value("Quorin Desk could not start."));
    return TRUE;
  }
  // Only the main frame of the application's own page may call: the view's
  // document must be at the app origin, and the message must carry the token
  // that only the top frame's handler adds.
  if (!self->from_app_page() || !self->has_frame_token(value)) {
    const char* uri = webkit_web_view_get_uri(self->view_);
    log_line("shell", "refused a call from a frame of " + origin_of(uri ? uri : ""));
    resolver.reject(json::Value("Commands are accepted only from the application's own page."));
    return TRUE;
  }

  CommandCall call;
  call.resolver = resolver;
  JSCValue* cmd = jsc_value_is_object(value) ? jsc_value_object_get_property(value, "cmd") : nullptr;
  if (cmd == nullptr || !jsc_value_is_string(cmd)) {
    if (cmd) g_object_unref(cmd);
    resolver.reject(json::Value("malformed call: no command name"));
    return TRUE;
  }
  char* name = jsc_value_to_string(cmd);
  call.name = name;
  g_free(name);
  g_object_unref(cmd);

  JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
  if (bytes != nullptr && !jsc_value_is_undefined(bytes) && !jsc_value_is_null(bytes)) {
    Bytes raw;
    if (jsc_value_is_string(bytes)) {
      char* b64 = jsc_value_to_string(bytes);
      raw = bytes_from_base64(b64);
      g_free(b64);
    } else if (jsc_value_is_typed_array(bytes)) {
      gsize len = 0;
      auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(bytes, nullptr));
      len = jsc_value_typed_array_get_size(bytes);
      raw.data.assign(data, len);
    } else if (jsc_value_is_array_buffer(bytes)) {
      gsize len = 0;
      auto* data = static_cast<const char*>(jsc_value_array_buffer_get_data(bytes, &len));
      raw.data.assign(data, len);
    }
    call.payload = std::move(raw);
  } else {
    JSCValue* args = jsc_value_object_get_property(value, "args");
    json::Value parsed = json::Value::object();
    if (args != nullptr && !jsc_value_is_undefined(args)) {
      char* text = jsc_value_to_json(args, 0);
      if (text != nullptr) {
        auto r = json::parse_value(text);
        if (r.ok()) parsed = std::move(*r);
        g_free(text);
      }
    }
    if (args) g_object_unref(args);
    call.payload = std::move(parsed);
  }
  if (bytes) g_object_unref(bytes);

  call.open_channel = [outbox](uint64_t id) -> std::shared_ptr<EventSink> {
    return std::make_shared<ChannelSink>(outbox, id);
  };
  self->handle_call(std::move(call));
  return TRUE;
}

void GtkShell::handle_call(CommandCall call) {
  if (call.name.starts_with("window:") || call.name.starts_with("app:")) {
    const auto& allowed = config_.allowed_shell_operations;
    bool ok = allowed.empty();
    for (const auto& a : allowed) ok = ok || a == call.name;
    if (!ok || !shell_operation(call)) call.resolver.reject(json::Value(not_found_text(call.name)));
    return;
  }
  route_call(config_.on_command, std::move(call));
}

// The window manager takes the pointer for a move or resize, so the release
// of the button never reaches the page, which would then take the next press
// as part of the old one (a second drag would not start, a double press
// would not count). The page gets its release now.
void GtkShell::release_page_button(GdkDevice* pointer) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view_));
  if (target == nullptr) return;
  double x = 0, y = 0;
  gdk_window_get_device_position_double(target, pointer, &x, &y, nullptr);
  int rx = 0, ry = 0;
  gdk_window_get_origin(target, &rx, &ry);
  GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
  release->button.window = GDK_WINDOW(g_object_ref(target));
  release->button.send_event = TRUE;
  release->button.time = GDK_CURRENT_TIME;
  release->button.x = x;
  release->button.y = y;
  release->button.x_root = rx + x;
  release->button.y_root = ry + y;
  release->button.state = GDK_BUTTON1_MASK;
  release->button.button = 1;
  gdk_event_set_device(release, pointer);
  gtk_widget_event(GTK_WIDGET(view_), release);
  gdk_event_free(release);
}

bool GtkShell::shell_operation(const CommandCall& call) {
  GtkWindow* win = GTK_WINDOW(window_);
  const std::string& op = call.name;
  if (op == "app:version") {
    call.resolver.resolve(json::Value(config_.version));
  } else if (op == "window:minimize") {
    gtk_window_iconify(win);
    call.resolver.resolve(json::Value(nullptr));
  } else if (op == "window:toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
    call.resolver.resolve(json::Value(nullptr));
  } else if (op == "window:close") {
    gtk_window_close(win);
    call.resolver.resolve(json::Value(nullptr));
  } else if (op == "window:is_maximized") {
    call.resolver.resolve(json::Value(static_cast<bool>(gtk_window_is_maximized(win))));
  } else if (op == "window:start_dragging" || op == "window:start_resize_dragging") {
    static const std::pair<const char*, GdkWindowEdge> kEdges[] = {
        {"North", GDK_WINDOW_EDGE_NORTH},          {"South", GDK_WINDOW_EDGE_SOUTH},
        {"West", GDK_WINDOW_EDGE_WEST},            {"East", GDK_WINDOW_EDGE_EAST},
        {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST}, {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
        {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}};
    std::optional<GdkWindowEdge> edge;
    if (op == "window:start_resize_dragging") {
      const json::Value* args = std::get_if<json::Value>(&call.payload);
      std::string dir;
      if (args && args->is_object() && args->contains("direction") && (*args)["direction"].is_string()) {
        dir = (*args)["direction"].get<std::string>();
      }
      for (const auto& [n, e] : kEdges) {
        if (dir == n) edge = e;
      }
      if (!edge) {
        call.resolver.reject(json::Value("unknown resize direction `" + dir + "`"));
        return true;
      }
    }
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    // A drag started after the button went up would stick to the pointer.
    if ((mask & GDK_BUTTON1_MASK) != 0) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (edge) {
        gtk_window_begin_resize_drag(win, *edge, 1, x, y, GDK_CURRENT_TIME);
      } else {
        gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
      }
      release_page_button(pointer);
    }
    call.resolver.resolve(json::Value(nullptr));
  } else {
    return false;
  }
  return true;
}

void GtkShell::finish(WebKitURISchemeRequest* request, const Response& r, const std::string& acao,
                      const std::string& csp) {
  GBytes* body = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  // Once headers are set, the content type must be among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool has_acao = false, has_csp = false;
  for (const auto& [k, v] : r.headers) {
    has_acao = has_acao || g_ascii_strcasecmp(k.c_str(), "Access-Control-Allow-Origin") == 0;
    has_csp = has_csp || g_ascii_strcasecmp(k.c_str(), "Content-Security-Policy") == 0;
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  if (!r.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  if (!acao.empty() && !has_acao) soup_message_headers_append(headers, "Access-Control-Allow-Origin", acao.c_str());
  if (!csp.empty() && !has_csp && r.content_type.starts_with("text/html")) {
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  Response r;
  if (origin_of(uri) != self->config_.app_origin || !self->config_.serve_page || self->setup_failed_) {
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "not found";
  } else {
    r = self->config_.serve_page(std::string_view(uri).substr(self->config_.app_origin.size()));
  }
  finish(request, r, "", self->config_.content_security_policy);
}

struct OtherScheme {
  SchemeHandler handler;
  std::string app_origin;
};

void GtkShell::on_other_scheme(WebKitURISchemeRequest* request, gpointer p) {
  auto* scheme = static_cast<OtherScheme*>(p);
  // Fetched from the page's origin: every answer, errors too, needs CORS.
  finish(request, scheme->handler(webkit_uri_scheme_request_get_uri(request)), scheme->app_origin, "");
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  switch (navigation_verdict(target, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, self->config_.app_origin)) {
    case NavigationVerdict::kAllow:
      webkit_policy_decision_use(d);
      break;
    case NavigationVerdict::kOpenInBrowser:
      webkit_policy_decision_ignore(d);
      if (auto st = platform::open_in_browser(target); !st.ok()) log_line("shell", st.error());
      break;
    case NavigationVerdict::kRefuse:
      webkit_policy_decision_ignore(d);
      log_line("shell", "refused navigation to " + target.substr(0, 200));
      break;
  }
  return TRUE;
}

gboolean GtkShell::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // WebKit's default: deny
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const char* uri = webkit_web_view_get_uri(view);
  std::string origin = origin_of(uri ? uri : "");
  if (allow_user_media(origin, webkit_user_media_permission_is_for_audio_device(media),
                       webkit_user_media_permission_is_for_video_device(media), self->config_.microphone_origins)) {
    webkit_permission_request_allow(request);
  } else {
    log_line("microphone", "denied a media request from " + origin);
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->config_.window.title.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(self->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

gboolean GtkShell::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  if (e->width != self->last_width_ || e->height != self->last_height_) {
    self->last_width_ = e->width;
    self->last_height_ = e->height;
    self->emit("window:resized", json::Value{{"width", e->width}, {"height", e->height}});
  }
  return FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  if (self->config_.on_window_event) self->config_.on_window_event(WindowEvent::kDestroyed);
  gtk_main_quit();
}

Status GtkShell::start() {
  g_set_prgname(config_.program_name.c_str());
  // WebKit's DMA-BUF renderer needs a GPU render node; without one (virtual
  // displays, containers, remote sessions) the page stays blank. The user's
  // own choice in the environment wins.
  glob_t nodes{};
  bool have_render_node = glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0 && nodes.gl_pathc > 0;
  globfree(&nodes);
  if (!have_render_node) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The words a user without a graphical session sees; the program's own
  // check before start-up (no DISPLAY or WAYLAND_DISPLAY at all) says the same.
  if (!gtk_init_check(nullptr, nullptr)) {
    return err("cannot open the display: no graphical session (start it from the desktop, or set DISPLAY or "
               "WAYLAND_DISPLAY)");
  }
  // Both halves of WM_CLASS are the program's name, which the desktop entry's
  // StartupWMClass names: docks then put the window under its launcher.
  // (Initialising the toolkit sets a capitalised class; this comes after.)
  gdk_set_program_class(config_.program_name.c_str());

  WebKitWebContext* context = nullptr;
  if (!config_.web_data_dir.empty()) {
    // Local storage (theme, panel sizes, debug key) lives here across runs;
    // it is the user's alone, whatever the umask.
    if (g_mkdir_with_parents(config_.web_data_dir.c_str(), 0700) == 0) g_chmod(config_.web_data_dir.c_str(), 0700);
    std::string cache = config_.web_data_dir + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", config_.web_data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    context = webkit_web_context_new();
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, config_.app_scheme.c_str(), &GtkShell::on_app_scheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.app_scheme.c_str());
  for (auto& [scheme, handler] : config_.schemes) {
    auto* data = new OtherScheme{handler, config_.app_origin};
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkShell::on_other_scheme, data, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  if (config_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::qd", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qd", nullptr);
  frame_token_ = random_token();
  // The handler object itself is a DOM wrapper that the engine may drop and
  // re-create (losing anything set on it), and window.webkit cannot be
  // replaced; the handler's prototype is per frame and lives as long as the
  // frame's global object, so the wrapping goes there.
  std::string wrapper =
      "(()=>{const w=window.webkit;const h=w&&w.messageHandlers&&w.messageHandlers.qd;if(!h)return;"
      "const p=Object.getPrototypeOf(h);const post=p.postMessage;const t=" + json::dump(json::Value(frame_token_)) + ";"
      "Object.defineProperty(p,'postMessage',{value:function(m){return post.call(this,Object.assign({},m,{__frame:t}));},"
      "writable:false,configurable:false});})();";
  std::string own_pages = config_.app_origin + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(wrapper.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, config_.automation);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       static_cast<gboolean>(config_.automation), nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  outbox_.set_view(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // The engine's processes start now, while the window is built and the
  // program builds its state. The page itself waits for both: its requests
  // and calls arrive through the main loop, which runs only after the setup.
  webkit_web_view_load_uri(view_, config_.window.url.c_str());

  const WindowSpec& cfg = config_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, cfg.title.c_str());
  set_window_icon(win, config_.window_icon_png);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_default_size(win, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (cfg.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);

  if (config_.setup) {
    Status st = config_.setup(*this);
    if (!st.ok()) {
      // The dialog's loop would serve the page a program without state.
      setup_failed_ = true;
      webkit_web_view_stop_loading(view_);
      const std::string text = "Failed to setup app: error encountered during setup hook: " + st.error();
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
      // Started from a menu, nobody reads standard error.
      std::string more = config_.explain_setup_failure ? config_.explain_setup_failure(st.error()) : "";
      show_error_dialog(window_, cfg.title, cfg.title + " could not start.", more.empty() ? text : text + "\n\n" + more);
      std::exit(1);
    }
  }
  gtk_widget_show_all(window_);
  return ok_status();
}

}  // namespace

Status run(ShellConfig config) {
  // Lives for the rest of the process: callbacks and other threads hold it.
  auto* shell = new GtkShell(std::move(config));
  Status st = shell->start();
  if (!st.ok()) return st;
  gtk_main();
  return ok_status();
}

}  // namespace qd::shell
