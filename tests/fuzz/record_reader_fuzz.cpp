// Feeds arbitrary bytes to the strict JSON parser and record reader; every
// accepted text must survive a write and re-read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

namespace {

// Target of read_rec, with one field for each reader used there: string, optional string, unsigned
// number and string list.
struct Rec {
  std::string a;
  std::optional<std::string> b;
  uint64_t c = 0;
  std::vector<std::string> d;
};

// The lambdas write straight into r, so a read that fails part way may leave some fields set.
qd::Status read_rec(const qd::json::Node& n, Rec* r) {
  using namespace qd::json;
  return read_record(n, "Rec",
                     {{"a", true, [&](const Node& v) { return read_string(v, &r->a); }},
                      {"b", false, [&](const Node& v) { return read_opt_string(v, &r->b); }},
                      {"c", false, [&](const Node& v) { return read_u64(v, &r->c); }},
                      {"d", false, [&](const Node& v) { return read_string_list(v, &r->d); }}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = qd::json::parse_node(text);
  if (!node.ok()) return 0;
  const std::string once = qd::json::dump(qd::json::node_to_value(*node));
  // The input's own spacing is not compared: the first dump is the reference, and parsing and
  // dumping it again must give the same text.
  auto again = qd::json::parse_value(once);
  if (!again.ok() || qd::json::dump(*again) != once) std::abort();
  Rec r;
  // Any status is fine, as most accepted JSON is no Rec; the call only has to return.
  qd::Status st = read_rec(*node, &r);
  (void)st;
  return 0;
}
