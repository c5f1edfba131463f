// Answers requests to the application's origin from the asset table.

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "core/text.h"
#include "webui/asset_table.h"
#include "webui/page_server.h"
#include "webui/webui.h"

namespace qd::webui {
namespace detail {
namespace {

// -1 marks a character that is no hex digit, which lets percent_decode keep the "%" as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes the byte XY; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the very end is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Steps over the two digits, and the loop's own ++i over the "%". Decoded bytes are not
        // looked at again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool has_prefix(std::string_view bytes, std::string_view magic) {
  // substr shortens itself to what is there, so a file shorter than the signature simply compares
  // unequal.
  return bytes.substr(0, magic.size()) == magic;
}

std::string lower_extension(std::string_view key) {
  size_t slash = key.rfind('/');
  size_t dot = key.rfind('.');
  // A dot in a directory name is no extension: "/v1.2/readme" gives "".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(key.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Replaces every occurrence of `placeholder` by its own fresh nonce and
// returns the nonces used.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder,
                                     const std::function<std::string()>& nonce) {
  std::vector<std::string> used;
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    std::string n = nonce();
    text.replace(pos, placeholder.size(), n);
    // Continues behind the inserted nonce, so replaced text is not searched again.
    pos += n.size();
    used.push_back(std::move(n));
  }
  return used;
}

}  // namespace

// "/a//./b/?x=1" loses its query, then its last "/", and ends up as "/a/b". An empty path or "/"
// asks for "/index.html".
std::string request_key(std::string_view path) {
  // Cut before decoding, so an encoded "%3F" stays part of the name instead of starting a query.
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = to_valid_utf8(percent_decode(path));
  if (decoded.empty()) decoded = "index.html";
  // Normalised: one "/" before every part; empty and "." parts dropped.
  std::string key;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view part(decoded.data() + start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  // Reached with an empty key when only dropped parts were given, such as "/.".
  return key.empty() ? "/" : key;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
  std::string ext = lower_extension(key);
  if (ext != "svg") {
    if (has_prefix(bytes, "wOFF") || has_prefix(bytes, "wOF2")) return "application/font-woff";
    // The length is given because the literal starts with a zero byte. Without it the view would
    // be empty, and an empty prefix matches any file.
    if (has_prefix(bytes, std::string_view("\x00\x01\x00\x00\x00", 5)) || has_prefix(bytes, "OTTO")) {
      return "application/font-sfnt";
    }
    if (has_prefix(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (has_prefix(bytes, "\xff\xd8\xff")) return "image/jpeg";
    if (has_prefix(bytes, "GIF87a") || has_prefix(bytes, "GIF89a")) return "image/gif";
    if (has_prefix(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  }
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

// For "/guide" the candidates are "/guide", "/guide.html", "/guide/index.html" and at last
// "/index.html"; the first one in the table wins. The content type and the policy then follow the
// key found, not the path asked for.
PageResponse serve(std::string_view path, const PageFiles& files, const CspPolicy& policy,
                   const std::function<std::string()>& nonce) {
  std::string key = request_key(path);
  // Every path that names no file gets the start page: the page routes itself.
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (files.contains(candidate)) {
      key = std::move(candidate);
      break;
    }
  }

  PageResponse r;
  std::optional<std::string> body = files.get(key);
  // Also the outcome when not even the start page is in the table: the key is then still the
  // requested one.
  if (!body) {
    r.status = 500;
    r.content_type = "text/plain";
    r.body = "the page's file " + key + " could not be read";
    return r;
  }
  r.body = std::move(*body);
  r.content_type = content_type_for(key, r.body);

  if (ends_with(key, ".html")) {
    // A copy per answer, because the nonces belong to this body alone while the caller's policy is
    // shared between requests.
    CspPolicy prepared = policy;
    // The nonces written into the body are the ones named in the header; a script whose nonce is
    // missing there would not be admitted by it.
    for (auto& n : fill_nonces(r.body, kScriptNoncePlaceholder, nonce)) {
      csp_add_source(prepared, "script-src", "'nonce-" + n + "'");
    }
    for (auto& n : fill_nonces(r.body, kStyleNoncePlaceholder, nonce)) {
      csp_add_source(prepared, "style-src", "'nonce-" + n + "'");
    }
    for (auto& h : files.script_hashes(key)) csp_add_source(prepared, "script-src", std::move(h));
    r.headers.emplace_back("Content-Security-Policy", csp_text(prepared));
  }
  return r;
}

}  // namespace detail

namespace {

// A random 64-bit number from the kernel's generator, as decimal text.
std::string random_nonce() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal (EINTR); in
  // both cases the loop asks for the rest.
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device rd;  // only if getrandom is unavailable
      // Two 32-bit draws fill the 64 bits and overwrite whatever was read before.
      v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
      break;
    }
  }
  return std::to_string(v);
}

}  // namespace

PageResponse serve_page(std::string_view path) {
  // Built on the first call and reused afterwards; C++ makes concurrent first calls wait until the
  // initialisation is finished.
  static const detail::CspPolicy policy = detail::base_policy();
  static const detail::PageFiles files{
      detail::asset_contains,
      [](std::string_view key) { return asset_get(key); },
      asset_script_hashes,
  };
  return detail::serve(path, files, policy, random_nonce);
}

}  // namespace qd::webui
