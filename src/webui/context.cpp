// The application context and the base security policy: constants only.

#include <algorithm>
#include <string_view>

#include "webui/build_config.h"
#include "webui/page_server.h"
#include "webui/webui.h"

namespace qd::webui {
namespace {

// "major.minor.patch", digits only. Checked at compile time, so building the
// context cannot fail on it.
constexpr bool parse_version(std::string_view text, Version* out) {
  std::uint64_t parts[3] = {0, 0, 0};
  size_t part = 0;
  bool digit_seen = false;
  for (char c : text) {
    if (c == '.') {
      // Refuses a third dot before parts[3] could be touched.
      if (!digit_seen || ++part > 2) return false;
      digit_seen = false;
    } else if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + static_cast<std::uint64_t>(c - '0');
      digit_seen = true;
    } else {
      return false;
    }
  }
  // "1.2." gets this far with two dots but no digit after the last one.
  if (part != 2 || !digit_seen) return false;
  if (out != nullptr) *out = Version{parts[0], parts[1], parts[2]};
  return true;
}
// Passes null because only the verdict matters here; the numbers are taken in build_app_context.
static_assert(parse_version(QD_WEBUI_VERSION, nullptr), "QD_VERSION must be major.minor.patch");

constexpr std::string_view kTagManagerContainer = QD_WEBUI_TAG_MANAGER_CONTAINER;
constexpr std::string_view kTagManagerHost = QD_WEBUI_TAG_MANAGER_HOST;

}  // namespace

namespace detail {

CspPolicy base_policy() {
  CspPolicy policy = {
      {"base-uri", {"'none'"}},
      {"connect-src", {"'self'"}},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'", "data:"}},
      {"form-action", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"img-src", {"'self'", "data:", "blob:", std::string(kBooksOrigin)}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  };
  // Usage statistics load an outside script only when the build names a
  // container; then exactly the tag-manager host is admitted, nothing else.
  if (!kTagManagerContainer.empty() && !kTagManagerHost.empty()) {
    // Both directives are widened: script-src admits loading the script, connect-src the requests
    // it then makes to the same host.
    csp_add_source(policy, "script-src", std::string(kTagManagerHost));
    csp_add_source(policy, "connect-src", std::string(kTagManagerHost));
  }
  return policy;
}

// Gives "base-uri 'none'; connect-src 'self'; ..." in the order of the vector, with no trailing
// separator.
std::string csp_text(const CspPolicy& policy) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Finds or creates the directive, then adds the source unless it is there already, so repeating a
// call changes nothing. A source added to a missing directive gives "'self'" followed by that
// source.
void csp_add_source(CspPolicy& policy, std::string_view directive, std::string source) {
  auto it = std::find_if(policy.begin(), policy.end(),
                         [&](const auto& d) { return d.first == directive; });
  if (it == policy.end()) {
    policy.emplace_back(std::string(directive), std::vector<std::string>{});
    // emplace_back may move the vector's storage, so the old iterator can't be used and the new
    // last element is fetched again.
    it = policy.end() - 1;
  }
  auto& sources = it->second;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.insert(sources.begin(), "'self'");
  }
  if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
    sources.push_back(std::move(source));
  }
}

}  // namespace detail

AppContext build_app_context() {
  AppContext c;
  c.identifier = "com.quorin.desk";
  c.product_name = "Quorin Desk";
  c.version = QD_WEBUI_VERSION;
  // The result can be ignored: the static_assert above has already accepted this same text.
  parse_version(c.version, &c.version_parts);
  c.package_name = "quorin-desk";
  c.authors = "Quorin Desk";
  c.description = "A natural-language copilot for QUORIN";

  c.main_window.label = "main";
  c.main_window.title = "Quorin Desk";
  c.main_window.url = std::string(kAppOrigin) + "/index.html";

  // The policy without nonces or script hashes; detail::serve adds those to its own copy for an
  // HTML answer.
  c.content_security_policy = detail::csp_text(detail::base_policy());
#ifndef NDEBUG
  c.dev_url = "http://localhost:1420/";
#endif
  c.allowed_shell_operations = {
      "window:minimize",   "window:toggle_maximize",        "window:close",
      "window:start_dragging", "window:start_resize_dragging", "window:is_maximized",
      "app:version",
  };
  return c;
}

// Exact, case-sensitive match against the list filled in build_app_context.
bool shell_operation_allowed(const AppContext& context, std::string_view name) {
  const auto& ops = context.allowed_shell_operations;
  return std::find(ops.begin(), ops.end(), name) != ops.end();
}

}  // namespace qd::webui
