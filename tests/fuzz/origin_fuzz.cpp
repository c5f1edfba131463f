// The origin and navigation decisions that gate the page's commands, the
// microphone and links to the system browser, on arbitrary URIs. Input: one
// flag byte, then the URI, optionally followed by "\n" and the application's
// origin (else "quorin://localhost").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "shell/shell.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What an origin looks like: a lower-case scheme, "://", a non-empty
// lower-case host[:port] without path, query, fragment or user part.
void check_origin_form(const std::string& o) {
  if (o.empty()) return;
  const size_t sep = o.find("://");
  check(sep != std::string::npos && sep > 0);
  for (char c : o.substr(0, sep)) {
    check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
  }
  const std::string host = o.substr(sep + 3);
  check(!host.empty());
  for (char c : host) check(c != '/' && c != '?' && c != '#' && c != '@' && !(c >= 'A' && c <= 'Z'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string uri(rest);
  std::string app = "quorin://localhost";
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
    uri = std::string(rest.substr(0, nl));
    app = std::string(rest.substr(nl + 1));
  }
  using qd::shell::NavigationVerdict;

  const std::string origin = qd::shell::origin_of(uri);
  check_origin_form(origin);
  if (!origin.empty()) {
    check(qd::shell::origin_of(origin) == origin);
    const std::string scheme = origin.substr(0, origin.find("://") + 3);
    check(lower(uri).starts_with(scheme));
  }

  // The command gate: a page at the application's origin is on its host,
  // whatever user part or letter case the URI carries.
  if (origin == "quorin://localhost") {
    std::string authority = lower(uri).substr(9);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    check(authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1) ==
          "localhost");
  }

  const bool browser = qd::platform::is_browser_link(uri);
  if (browser) {
    const std::string l = lower(uri);
    check(l.starts_with("http://") || l.starts_with("https://") || l.starts_with("mailto:"));
  }

  const NavigationVerdict in_view = qd::shell::navigation_verdict(uri, false, app);
  const bool may_stay = (!app.empty() && origin == app) || uri == "about:blank" || uri == "about:srcdoc";
  check(in_view == (may_stay ? NavigationVerdict::kAllow : NavigationVerdict::kRefuse));
  const NavigationVerdict new_window = qd::shell::navigation_verdict(uri, true, app);
  check(new_window == (browser ? NavigationVerdict::kOpenInBrowser : NavigationVerdict::kRefuse));

  const bool audio = flags & 1, video = flags & 2;
  const std::vector<std::string> allowed{app, "http://localhost:1420"};
  const bool listed = !origin.empty() && (origin == app || origin == "http://localhost:1420");
  check(qd::shell::allow_user_media(origin, audio, video, allowed) == (audio && !video && listed));
  return 0;
}
