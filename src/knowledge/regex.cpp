/*
 * Wraps an Oniguruma pattern for UTF-8 text: compile() builds a shared object that owns the
 * compiled pattern, and replace_all() uses it without changing it.
 */
#include "knowledge/regex.h"

#include <oniguruma.h>

#include "core/text.h"

namespace qd::knowledge {

Result<std::shared_ptr<Regex>> Regex::compile(const std::string& pattern) {
  // The library is initialised once, by the first call, even with several threads.
  static const bool initialised = [] {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    onig_initialize(&enc, 1);
    return true;
  }();
  (void)initialised;
  auto r = std::shared_ptr<Regex>(new Regex());
  OnigErrorInfo info;
  regex_t* re = nullptr;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, rc, &info);
    return err("invalid pattern " + pattern + ": " + reinterpret_cast<char*>(msg));
  }
  r->re_ = re;
  return r;
}

Regex::~Regex() {
  if (re_ != nullptr) onig_free(static_cast<regex_t*>(re_));
}

std::string Regex::replace_all(const std::string& s, const std::string& with) const {
  std::string out;
  OnigRegion* region = onig_region_new();
  const auto* start = reinterpret_cast<const OnigUChar*>(s.data());
  const auto* end = start + s.size();
  size_t pos = 0;
  // Position s.size() is still searched, so that a pattern can match empty at the end.
  while (pos <= s.size()) {
    // The search gets the whole string with a moving start, so look-behind sees the text before
    // pos.
    int r = onig_search(static_cast<regex_t*>(re_), start, end, start + pos, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;
    size_t mb = static_cast<size_t>(region->beg[0]);
    size_t me = static_cast<size_t>(region->end[0]);
    out.append(s, pos, mb - pos);
    // The replacement is inserted literally, without group references.
    out += with;
    // Without this step the search would find the same empty match forever. Replacing x* by "-" in
    // "ab" gives "-a-b-".
    if (me == mb) {
      // An empty match: keep one character and move on.
      if (mb >= s.size()) {
        pos = s.size() + 1;
        break;
      }
      char32_t cp = 0;
      size_t n = decode_utf8(s, mb, &cp);
      if (n == 0) n = 1;
      out.append(s, mb, n);
      pos = mb + n;
    } else {
      pos = me;
    }
  }
  if (pos <= s.size()) out.append(s, pos, std::string::npos);
  onig_region_free(region, 1);
  return out;
}

}  // namespace qd::knowledge
