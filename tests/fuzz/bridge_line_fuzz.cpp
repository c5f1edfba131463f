// Feeds arbitrary bytes through the bridge reader's line splitter in chunks
// of a fuzzer-chosen size and classifies every line. The lines must not
// depend on how the bytes were chunked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/protocol.h"

namespace {

struct Lines {
  std::vector<std::string> lines;
  bool bad = false;
};

Lines split(std::string_view input, size_t chunk) {
  Lines out;
  qd::LineSplitter splitter;
  auto on_line = [&out](std::string_view line) {
    out.lines.emplace_back(line);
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
    if (splitter.feed(input.substr(pos, chunk), on_line) == qd::LineSplitter::Status::kBadLine) {
      out.bad = true;
      return out;
    }
  }
  out.bad = splitter.finish(on_line) == qd::LineSplitter::Status::kBadLine;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 64 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Lines whole = split(input, input.size() + 1);
  Lines pieces = split(input, chunk);
  if (whole.lines != pieces.lines || whole.bad != pieces.bad) std::abort();
  return 0;
}
