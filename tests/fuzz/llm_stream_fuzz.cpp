// Feeds arbitrary bytes to the chat stream reader. Whatever the bytes, the
// reader must not crash, and cutting the same bytes into different chunks
// must not change the outcome: the same text pieces, the same answer or the
// same error. The quick chunk reader, given the whole text and each line's
// chunk, must read what the strict reader reads whenever it takes a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm.h"
#include "agent/stream_chunk.h"

namespace {

struct Outcome {
  std::string pieces;
  bool failed = false;
  std::string error;
  qd::Message message;
};

Outcome run(std::string_view bytes, size_t step) {
  Outcome out;
  qd::StreamState state;
  for (size_t at = 0; at < bytes.size(); at += step) {
    auto r = qd::feed_stream(state, bytes.substr(at, step));
    if (!r.ok()) {
      out.failed = true;
      out.error = r.error();
      return out;
    }
    for (const auto& p : *r) {
      if (p.empty()) std::abort();  // empty pieces are never handed out
      out.pieces += p;
    }
  }
  if (!qd::is_valid_utf8(out.pieces)) std::abort();
  const std::string sent = out.pieces;
  auto m = qd::finish_stream(state);
  if (!m.ok()) {
    out.failed = true;
    out.error = m.error();
    return out;
  }
  out.message = std::move(*m);
  // Everything sent is the start of the answer's text.
  const std::string content = out.message.content.value_or("");
  if (content.compare(0, sent.size(), sent) != 0) std::abort();
  return out;
}

void check_quick_reader(std::string_view text) {
  qd::StreamChunk quick;
  if (!qd::read_stream_chunk_quick(text, &quick)) return;
  auto strict = qd::read_stream_chunk(text);
  if (!strict.ok() || !(quick == *strict)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = run(bytes, bytes.size() + 1);
  const Outcome cut = run(bytes, step);
  if (whole.failed != cut.failed || whole.error != cut.error) std::abort();
  if (!whole.failed && (whole.pieces != cut.pieces || !(whole.message == cut.message))) std::abort();
  // A single line handed straight to stream_line must not crash either.
  qd::StreamState state;
  auto r = qd::stream_line(state, bytes);
  (void)r;
  check_quick_reader(bytes);
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(at, end - at);
    if (line.substr(0, 5) == "data:") check_quick_reader(line.substr(5));
    at = end + 1;
  }
  return 0;
}
