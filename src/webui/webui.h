// The compiled-in application configuration and the embedded page: the
// application context the shell is built from, and the answers to requests
// for the page's files (kept Brotli-compressed in the program's read-only data).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qd::webui {

// The page is served from memory under this scheme; its origin is the
// application's own origin, the only one allowed to call commands.
inline constexpr std::string_view kAppScheme = "quorin";
inline constexpr std::string_view kAppOrigin = "quorin://localhost";

struct WindowConfig {
  std::string label;  // "main"
  std::string title;  // "Quorin Desk"
  std::string url;    // the start page at the application's origin
  int width = 1440;
  int height = 900;
  int min_width = 480;
  int min_height = 600;
  bool center = true;
  bool decorations = false;  // frameless
};

struct AppContext {
  std::string identifier;    // "com.quorin.desk"
  std::string product_name;  // "Quorin Desk"
  std::string version;       // "0.6.0"
  std::string package_name;  // "quorin-desk"
  std::string description;
  WindowConfig main_window;
  std::string content_security_policy;  // the base policy; HTML answers carry the prepared one
  std::optional<std::string> dev_url;   // a local development server, development builds only
  // The shell operations the page may call (window operations, events, app version).
  std::vector<std::string> allowed_shell_operations;
};

// Assembles the context once (on the start-up thread); cannot fail.
AppContext build_app_context();

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// Answers a request to the application's origin; `path` is everything after
// the origin, as the web view gives it (percent-encoded, with query/fragment).
PageResponse serve_page(std::string_view path);

// The asset table: plain bytes of a file (decompressed on every call), or
// nullopt; every key; the script hashes of a key.
std::optional<std::string> asset_get(std::string_view key);
std::vector<std::string> asset_keys();

}  // namespace qd::webui
