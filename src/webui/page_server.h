// The pieces of serve_page, separated from the compiled-in table so that the
// tests can serve a small table of their own. Private to the webui module.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webui/webui.h"

namespace qd::webui::detail {

// A content security policy: directives in header order, each with its sources.
using CspPolicy = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The program's base policy (the tag-manager host only when a container is set).
CspPolicy base_policy();
std::string csp_text(const CspPolicy& policy);
// Adds `source` to `directive`, putting "'self'" first when the directive
// lacks it, so an extension never narrows what the directive allowed.
void csp_add_source(CspPolicy& policy, std::string_view directive, std::string source);

// Placeholders an HTML file may carry; each one is replaced by a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QD_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QD_STYLE_NONCE__";

// The table key a request path asks for, before any fallback.
std::string request_key(std::string_view path);

// The content type of a file: by its bytes' signature when they have a known
// one (fonts, raster images; never for SVG), else by the key's extension.
std::string content_type_for(std::string_view key, std::string_view bytes);

// What serving needs of an asset table.
struct PageFiles {
  std::function<bool(std::string_view key)> contains;
  // The plain bytes of a contained key; nullopt when they cannot be produced.
  std::function<std::optional<std::string>(std::string_view key)> get;
  std::function<std::vector<std::string>(std::string_view key)> script_hashes;
};

// Answers a request; `nonce` gives a fresh random nonce per call.
PageResponse serve(std::string_view path, const PageFiles& files, const CspPolicy& policy,
                   const std::function<std::string()>& nonce);

}  // namespace qd::webui::detail
