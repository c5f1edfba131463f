// The "books" URI scheme: any manual file by its relative name, nothing else.
#include "books/books.h"

namespace qd::books {

namespace {

constexpr std::string_view kTextPlain = "text/plain";
constexpr std::string_view kNotInstalled = "manuals not installed";

// Returns -1 for anything but a hex digit, which decode_request_path uses to tell a real escape
// from a plain percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The path of a URI: after "scheme:" and a "//authority" when present, up to
// the query or fragment; "/" when there is none.
std::string_view uri_path(std::string_view uri) {
  size_t colon = uri.find(':');
  // A scheme must start with a letter and come before the first colon, so in "/img:1.png" the
  // colon stays part of the path.
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(uri[0])) {
    bool scheme = true;
    for (size_t i = 1; i < colon; ++i) {
      char c = uri[i];
      if (!(is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) scheme = false;
    }
    if (scheme) uri.remove_prefix(colon + 1);
  }
  if (uri.substr(0, 2) == "//") {
    uri.remove_prefix(2);
    size_t end = uri.find_first_of("/?#");
    uri.remove_prefix(end == std::string_view::npos ? uri.size() : end);
  }
  size_t end = uri.find_first_of("?#");
  if (end != std::string_view::npos) uri = uri.substr(0, end);
  return uri.empty() ? std::string_view("/") : uri;
}

ManualResponse manual_response(int status, std::string_view content_type, std::string body) {
  return ManualResponse{status, std::string(content_type), std::move(body)};
}

}  // namespace

// Leading slashes go before the escapes are decoded, so one written as %2F is still there
// afterwards and makes path_refused reject the path as rooted.
std::string decode_request_path(std::string_view uri) {
  std::string_view path = uri_path(uri);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string bytes;
  bytes.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path; "%4" at the end or "%zz" is copied literally. "%41"
    // gives 4 * 16 + 1 = 65, the letter A. The output is not scanned again, so "%2541" ends as
    // "%41".
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      i += 2;
    } else {
      bytes += path[i];
    }
  }
  // Repair has to wait until all bytes are decoded, since one character may arrive as several
  // escapes, such as %C3%A9.
  std::string text = to_valid_utf8(bytes);
  // Done after decoding so that %5C is covered as well; path_refused splits on '/' alone.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

bool path_refused(std::string_view path) {
  if (path.empty() || path.front() == '/') return true;
  if (path.size() >= 2 && is_ascii_alpha(path[0]) && path[1] == ':') return true;
  if (path.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Whole parts are compared, so "a..b" passes and "a/../b" does not. A single dot is refused
    // only in front: "./a" is, "a/./b" is not.
    if (part == ".." || (first && part == ".")) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
    first = false;
  }
  return false;
}

std::string content_type_for(std::string_view path) {
  size_t dot = path.rfind('.');
  // Without a dot the whole path is taken as the extension, so a file named "png" is served as
  // image/png. In "a.b/c" the extension is "b/c", which matches nothing.
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

// The flag comes first, so closed manuals are never loaded by a request. The load comes before the
// refusal is reported: a refused path gets 404 "manuals not installed" if the load failed and 403
// otherwise. Read errors become an empty 404, without their text.
ManualResponse serve_manual_file(Manuals& manuals, std::string_view uri) {
  if (!manuals.enabled()) return manual_response(403, kTextPlain, "");
  const std::string path = decode_request_path(uri);
  const bool refused = path_refused(path);
  auto source = manuals.source();
  if (!source.ok()) return manual_response(404, kTextPlain, std::string(kNotInstalled));
  if (refused) return manual_response(403, kTextPlain, "");
  auto bytes = read_manual_file(**source, path);
  if (!bytes.ok()) return manual_response(404, kTextPlain, "");
  return manual_response(200, content_type_for(path), std::move(bytes).value());
}

}  // namespace qd::books
