// The web-view application shell: one frameless window showing the page that
// the program carries, and the narrow channel between that page and the
// program: named commands with JSON or raw-byte payloads answered once,
// ordered streaming channels, global events, custom URI schemes and the
// window's life-cycle hooks.
//
// The GTK 3 + WebKitGTK implementation lives in this folder; the call types
// below do not depend on it, so a test shell (or another platform's shell)
// can drive the same command handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/events.h"
#include "core/core.h"

namespace qd::shell {

// ---- Command calls -------------------------------------------------------------

// A raw-byte payload (the page sent an ArrayBuffer or typed array).
struct Bytes {
  std::string data;
};
// What a call carries: one JSON value (normally an object of named
// arguments) or raw bytes.
using Payload = std::variant<json::Value, Bytes>;

// The bytes of a raw payload that the page sent as base64 text (standard
// alphabet; characters outside it are skipped, as the page's encoder never
// writes them).
Bytes bytes_from_base64(std::string_view text);

// Answers one call, once, from any thread; later answers are ignored. When the
// last copy goes away unanswered, the call is answered with an error so the
// page never waits forever.
class Resolver {
 public:
  // Receives the one answer as JSON text: ok=true with the value, or ok=false
  // with the error value. Answers travel as text so that records keep their
  // member order. The shell's sink marshals to its main loop itself.
  using Sink = std::function<void(bool ok, std::string json_text)>;

  Resolver() = default;
  explicit Resolver(Sink sink);

  void resolve(const json::Value& value) const { answer_text(true, json::dump(value)); }
  void resolve(const json::OrderedValue& value) const { answer_text(true, json::dump(value)); }
  void reject(const json::Value& error) const { answer_text(false, json::dump(error)); }
  // Returns false when the call was already answered. `json_text` must be
  // one valid JSON value.
  bool answer_text(bool ok, std::string json_text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Opens the page-side channel with the given id (the page passes channels as
// {"__channel": id} arguments). Deliveries keep their order.
using ChannelOpener = std::function<std::shared_ptr<EventSink>(uint64_t id)>;

struct CommandCall {
  std::string name;
  Payload payload;
  Resolver resolver;
  ChannelOpener open_channel;
};

// The program's command handler: true when it took the call (and will answer
// it), false when the name is no command of its own.
using CommandHandler = std::function<bool(CommandCall call)>;

// Hands a call to the handler and answers "Command {name} not found" when the
// handler does not know it. Every shell routes calls through this.
void route_call(const CommandHandler& handler, CommandCall call);
std::string not_found_text(std::string_view name);

// The key by which the page passes a channel reference.
inline constexpr std::string_view kChannelKey = "__channel";

// ---- Page and schemes ----------------------------------------------------------

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// Answers one request of a custom scheme; `uri` is the full request URI.
// Runs on the main thread.
using SchemeHandler = std::function<Response(std::string_view uri)>;

// ---- Permissions and origins -----------------------------------------------------

// The origin ("scheme://host[:port]") of a URI, lower-cased scheme and host;
// empty when the URI has no host part.
std::string origin_of(std::string_view uri);

// Whether a page at `origin` may use the microphone: only audio, only for the
// listed origins (the application's own, and a development server's in a
// development build).
bool allow_user_media(std::string_view origin, bool audio, bool video, const std::vector<std::string>& allowed);

// What to do with a navigation of the view.
enum class NavigationVerdict {
  kAllow,          // at the application's origin (or an empty frame document)
  kOpenInBrowser,  // a new-window request for an http, https or mailto link
  kRefuse,
};
NavigationVerdict navigation_verdict(std::string_view uri, bool new_window, std::string_view app_origin);

// ---- Global events -------------------------------------------------------------

// Emits global events to the page ("bridge-state" and the like). Any thread;
// events keep their order relative to channel deliveries.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // `json_text` must be one valid JSON value.
  virtual void emit_text(std::string_view event, std::string json_text) = 0;
  void emit(std::string_view event, const json::Value& payload) { emit_text(event, json::dump(payload)); }
  void emit(std::string_view event, const json::OrderedValue& payload) { emit_text(event, json::dump(payload)); }
};

// ---- The shell -------------------------------------------------------------------

enum class WindowEvent { kDestroyed };

struct WindowSpec {
  std::string label = "main";
  std::string title;
  std::string url;  // the start page
  int width = 1440;
  int height = 900;
  int min_width = 480;
  int min_height = 600;
  bool center = true;
  bool decorations = false;
};

// The program's logo as a 256-pixel PNG, rendered from its geometry when the
// program is built.
std::string_view logo_png();

struct ShellConfig {
  std::string app_scheme;   // the page's scheme ("quorin")
  std::string app_origin;   // the only origin whose calls are accepted
  std::string version;      // answered to "app:version"
  std::string content_security_policy;  // added to HTML answers that lack one
  WindowSpec window;
  // Origins that may record from the microphone.
  std::vector<std::string> microphone_origins;
  // Shell operations the page may call ("window:minimize", "app:version"...);
  // empty allows all of them.
  std::vector<std::string> allowed_shell_operations;
  // WebDriver automation (off unless the environment asked for it).
  bool automation = false;
  // Where the web view keeps the page's storage and caches; empty: the
  // engine's default place.
  std::string web_data_dir;
  // The program's name for the desktop (window class, engine folders).
  std::string program_name = "quorin-desk";
  // The window's icon, a PNG; one that does not load is logged as a warning
  // and the window opens without an icon.
  std::string_view window_icon_png = logo_png();

  // The app scheme; given the request's path after the origin (percent-
  // encoded, with any query), as the page asked for it.
  SchemeHandler serve_page;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;  // more schemes ("books")
  // Called once the window exists; an error ends the process with
  // "Failed to setup app: error encountered during setup hook: {error}" on
  // standard error and, the display being open, in an error dialog that adds
  // the text this gives for the error (which file could not be used).
  std::function<Status(Emitter&)> setup;
  std::function<std::string(const std::string& error)> explain_setup_failure;
  std::function<void(WindowEvent)> on_window_event;
  CommandHandler on_command;
  // Called each time the main frame finished loading (start-up measurements).
  std::function<void()> on_page_loaded;
};

// Builds the window and runs the main loop until the window is gone. Returns
// the shell's error when it cannot start; the setup hook's failure ends the
// process itself (with status 1) as described above.
Status run(ShellConfig config);

// A modal error dialog over `parent` (a GtkWindow, or null): `headline` in
// bold, `text` under it, a Close button. Returns once the user closed it.
// Needs the toolkit initialised with an open display (run does that).
void show_error_dialog(void* parent, const std::string& title, const std::string& headline,
                       const std::string& text);

// Whether WebDriver automation was asked for (QUORIN_DESK_AUTOMATION=1).
bool automation_requested();

}  // namespace qd::shell
