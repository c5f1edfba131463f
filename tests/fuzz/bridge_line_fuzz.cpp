// Feeds arbitrary bytes through the bridge reader's line splitter in chunks
// of a fuzzer-chosen size, with a small line cap, and classifies every line.
// The lines and how the stream ends must not depend on how the bytes were
// chunked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/protocol.h"

namespace {

struct Lines {
  std::vector<std::string> lines;
  qd::LineSplitter::Status end = qd::LineSplitter::Status::kMore;
};

// Where the fast reader of plain answers accepts a line, it must give the
// very value, types included, that the full parser gives.
bool same(const qd::json::Value& a, const qd::json::Value& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

void same_as_full_parse(std::string_view line) {
  qd::json::Value fast;
  if (!qd::json::parse_plain(line, &fast)) return;
  const qd::json::Value full = qd::json::Value::parse(line.begin(), line.end(), nullptr, false);
  if (full.is_discarded() || !same(fast, full)) std::abort();
}

Lines split(std::string_view input, size_t chunk, size_t cap) {
  Lines out;
  qd::LineSplitter splitter(cap);
  auto on_line = [&out](std::string_view line) {
    out.lines.emplace_back(line);
    same_as_full_parse(line);
    qd::BridgeMessage m = qd::parse_bridge_line(line);
    if (m.kind == qd::BridgeMessage::Kind::kResponse) {
      if (!m.outcome) std::abort();
      if (m.outcome->ok()) {
        (void)qd::json::dump(m.outcome->value());
      } else {
        (void)qd::json::dump(qd::bridge_error_json(m.outcome->error()));
      }
    } else if (m.kind == qd::BridgeMessage::Kind::kNotification) {
      (void)qd::json::dump(m.params);
    }
  };
  for (size_t pos = 0; pos < input.size(); pos += chunk) {
    out.end = splitter.feed(input.substr(pos, chunk), on_line);
    if (out.end != qd::LineSplitter::Status::kMore) return out;
  }
  out.end = splitter.finish(on_line);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 64 + 1;
  const size_t cap = 16 + (data[0] / 64) * 100;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Lines whole = split(input, input.size() + 1, cap);
  Lines pieces = split(input, chunk, cap);
  if (whole.lines != pieces.lines || whole.end != pieces.end) std::abort();
  for (const auto& line : whole.lines) {
    if (line.size() > cap) std::abort();
  }
  return 0;
}
