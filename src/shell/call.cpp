// The platform-independent part of the shell: answering calls, routing them
// to the program, and the origin and permission decisions.
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "platform/platform.h"
#include "shell/shell.h"

namespace qd::shell {

struct Resolver::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true) && sink) sink(false, json::dump(json::Value("The command ended without an answer.")));
  }
  Sink sink;
  std::atomic<bool> done{false};
};

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Resolver::answer_text(bool ok, std::string json_text) const {
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->sink) state_->sink(ok, std::move(json_text));
  return true;
}

bool Resolver::answered() const { return !state_ || state_->done.load(); }

Bytes bytes_from_base64(std::string_view text) {
  Bytes out;
  // Every 4 characters give at most 3 bytes; the step decoder needs room for
  // a whole group more.
  out.data.resize(text.size() / 4 * 3 + 3);
  gint state = 0;
  guint save = 0;
  const gsize n = g_base64_decode_step(text.data(), text.size(), reinterpret_cast<guchar*>(out.data.data()), &state,
                                       &save);
  out.data.resize(n);
  return out;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void route_call(const CommandHandler& handler, CommandCall call) {
  Resolver resolver = call.resolver;
  std::string name = call.name;
  bool taken = handler && handler(std::move(call));
  if (!taken) resolver.reject(json::Value(not_found_text(name)));
}

std::string origin_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (uri.substr(colon + 1, 2) != "//") return {};
  std::string_view rest = uri.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  std::string host;
  for (char c : authority) host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // One port at most ("host:443:443" names no origin; its default port would
  // be taken off once here and once more from the origin itself). An IPv6
  // literal's own colons stand inside its brackets.
  const size_t close = host.front() == '[' ? host.find(']') : std::string::npos;
  if (std::count(host.begin() + (close == std::string::npos ? 0 : static_cast<std::ptrdiff_t>(close)), host.end(),
                 ':') > 1) {
    return {};
  }
  // The default port is part of the origin only implicitly.
  if ((scheme == "http" && host.ends_with(":80")) || (scheme == "https" && host.ends_with(":443"))) {
    host.erase(host.rfind(':'));
  }
  // A port without a host ("https://user@:443/") names no origin at all.
  if (host.empty() || host.front() == ':') return {};
  return scheme + "://" + host;
}

bool allow_user_media(std::string_view origin, bool audio, bool video, const std::vector<std::string>& allowed) {
  if (!audio || video || origin.empty()) return false;
  for (const auto& a : allowed) {
    if (a == origin) return true;
  }
  return false;
}

NavigationVerdict navigation_verdict(std::string_view uri, bool new_window, std::string_view app_origin) {
  if (new_window) {
    // Never a second web-view window: web and mail links go to the desktop.
    return platform::is_browser_link(uri) ? NavigationVerdict::kOpenInBrowser : NavigationVerdict::kRefuse;
  }
  if (!app_origin.empty() && origin_of(uri) == app_origin) return NavigationVerdict::kAllow;
  // Empty frame documents inherit the origin of the page that made them.
  if (uri == "about:blank" || uri == "about:srcdoc") return NavigationVerdict::kAllow;
  return NavigationVerdict::kRefuse;
}

bool automation_requested() {
  const char* v = std::getenv("QUORIN_DESK_AUTOMATION");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace qd::shell
