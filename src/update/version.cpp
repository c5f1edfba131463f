// The program's own version ordering. It differs from semantic versioning on
// purpose: any number of numeric parts, missing parts count as 0, and
// pre-release texts compare as plain bytes.
#include "update/update.h"
#include "update/update_build_config.h"

namespace qd {
namespace {

// An optional "+", then decimal digits only; anything else (or an overflow) is 0.
uint64_t plain_number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::string running_version() { return kRunningVersion; }

Version parse_version(std::string_view text) {
  text = trim_unicode(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Version v;
  std::string_view core = text;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre_release = std::string(text.substr(dash + 1));
  }
  while (true) {
    size_t dot = core.find('.');
    v.numbers.push_back(plain_number(core.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return v;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  Version va = parse_version(a);
  Version vb = parse_version(b);
  size_t n = std::max(va.numbers.size(), vb.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < va.numbers.size() ? va.numbers[i] : 0;
    uint64_t y = i < vb.numbers.size() ? vb.numbers[i] : 0;
    if (x != y) return x <=> y;
  }
  if (!va.pre_release && !vb.pre_release) return std::strong_ordering::equal;
  if (!va.pre_release) return std::strong_ordering::greater;  // a release is above its pre-releases
  if (!vb.pre_release) return std::strong_ordering::less;
  // std::string compares bytes as unsigned, a prefix first.
  int c = va.pre_release->compare(*vb.pre_release);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace qd
