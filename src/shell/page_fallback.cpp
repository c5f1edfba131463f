// A one-page stand-in for the page's asset table, linked only into builds
// that do not have the real table yet (see app.cmake).
#include "webui/webui.h"

namespace qd::webui {

namespace {
// Shared by the app context and the page's own header, so the two cannot differ. 'unsafe-inline'
// for styles is what lets the style attributes in the body below take effect.
constexpr const char* kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: books:";
}

AppContext build_app_context() {
  AppContext c;
  c.identifier = "com.quorin.desk";
  c.product_name = "Quorin Desk";
  c.version = "0.6.0";
  c.package_name = "quorin-desk";
  c.main_window.label = "main";
  c.main_window.title = "Quorin Desk";
  // The path must stay one that serve_page answers, or the window opens on the 404 text.
  c.main_window.url = std::string(kAppOrigin) + "/index.html";
  c.content_security_policy = kPolicy;
  return c;
}

PageResponse serve_page(std::string_view path) {
  PageResponse r;
  // "/index.html?x=1" is matched as "/index.html"; with neither mark, npos keeps the whole path.
  std::string_view p = path.substr(0, path.find_first_of("?#"));
  if (p == "/" || p == "/index.html") {
    r.content_type = "text/html";
    r.body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorin Desk</title></head>"
        "<body style=\"margin:0;background:#1f2228;color:#e8e8e8;font:16px sans-serif\">"
        "<div style=\"padding:24px\">Quorin Desk</div></body></html>";
    r.headers.emplace_back("Content-Security-Policy", kPolicy);
    return r;
  }
  // An empty path lands here too, since only "/" and "/index.html" match.
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "not found";
  return r;
}

// Finds nothing for any key, in step with the empty list from asset_keys.
std::optional<std::string> asset_get(std::string_view) { return std::nullopt; }
std::vector<std::string> asset_keys() { return {}; }

}  // namespace qd::webui
