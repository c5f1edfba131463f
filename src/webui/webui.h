// The compiled-in application configuration and the embedded page: the
// application context the shell is built from, and the answers to requests
// for the page's files (kept Brotli-compressed in the program's read-only data).
#pragma once

#include <cstdint>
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
// Where the shell serves the manuals' files; the page's images may come from it.
inline constexpr std::string_view kBooksOrigin = "books://localhost";

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct WindowConfig {
  std::string label;  // "main"
  std::string title;  // "Quorin Desk"
  std::string url;    // the start page at the application's origin
  int width = 1440;
  int height = 900;
  int min_width = 480;
  int min_height = 600;
  bool center = true;
  bool decorations = false;  // frameless; the page draws its own title bar
  bool resizable = true;
  bool file_drop = false;    // dropped files reach the page as drag-and-drop events
};

struct AppContext {
  std::string identifier;    // "com.quorin.desk"
  std::string product_name;  // "Quorin Desk"
  std::string version;       // "0.6.0"
  Version version_parts;     // the same, parsed
  std::string package_name;  // "quorin-desk"
  std::string authors;
  std::string description;
  WindowConfig main_window;
  // The base policy as a header value; HTML answers of serve_page carry it
  // extended by the page's script hashes.
  std::string content_security_policy;
  // The page project's development server. Set in development builds only
  // (no NDEBUG); the shell grants the microphone to its origin as well.
  std::optional<std::string> dev_url;
  // The shell's own operations the page may call ("window:minimize", ...,
  // "app:version"); every other one is refused.
  std::vector<std::string> allowed_shell_operations;
};

// Assembles the context (on the start-up thread); cannot fail.
AppContext build_app_context();

// True when the page may call the shell operation `name`.
bool shell_operation_allowed(const AppContext& context, std::string_view name);

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// Answers a request to the application's origin; `path` is everything after
// the origin, as the web view gives it (percent-encoded, with query/fragment).
// A path that names no file gets the start page. Status 500 only if a stored
// file fails to decompress.
PageResponse serve_page(std::string_view path);

// The asset table: plain bytes of a file (decompressed on every call), or
// nullopt for an unknown key; every key; the CSP hash sources that an HTML
// file's policy gains (the page's script files, then the key's inline scripts).
std::optional<std::string> asset_get(std::string_view key);
std::vector<std::string> asset_keys();
std::vector<std::string> asset_script_hashes(std::string_view key);

}  // namespace qd::webui
