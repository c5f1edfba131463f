// The reader of a streamed chat answer: server-sent "data:" lines, each one
// JSON chunk of answer text and tool-call fragments, ended by "[DONE]".
#include <optional>

#include "agent/llm.h"
#include "agent/stream_chunk.h"

namespace qd {

namespace {

std::string unreadable(const std::string& error) { return "Unreadable stream chunk: " + error; }

std::string line_too_long() {
  return unreadable("a line is longer than " + std::to_string(kMaxStreamLine) + " bytes");
}

std::string answer_too_long() {
  return "error reading the response body: the answer is longer than " + std::to_string(kMaxStreamAnswer) + " bytes";
}

// Decodes one received line (replacing ill-formed UTF-8), trims it and
// hands it on.
Result<std::optional<std::string>> handle_raw_line(StreamState& state, std::string_view raw) {
  if (is_valid_utf8(raw)) return stream_line(state, trim_unicode(raw));
  const std::string decoded = to_valid_utf8(raw);
  return stream_line(state, trim_unicode(decoded));
}

// Handles every completed line of `bytes`, adding the answer-text pieces.
Status feed_lines(StreamState& state, std::string_view bytes, std::vector<std::string>& pieces) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t lf = bytes.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    if (state.line.size() + (end - pos) > kMaxStreamLine) return err(line_too_long());
    if (lf == std::string_view::npos) {
      state.line.append(bytes.substr(pos));
      break;
    }
    Result<std::optional<std::string>> r = std::optional<std::string>();
    if (state.line.empty()) {
      r = handle_raw_line(state, bytes.substr(pos, lf - pos));
    } else {
      state.line.append(bytes.substr(pos, lf - pos));
      const std::string line = std::move(state.line);
      state.line.clear();
      r = handle_raw_line(state, line);
    }
    if (!r.ok()) return err(std::move(r).error());
    if (r->has_value()) pieces.push_back(std::move(**r));
    pos = lf + 1;
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> stream_line(StreamState& state, std::string_view line) {
  if (line.size() < 5 || line.substr(0, 5) != "data:") return std::optional<std::string>();
  const std::string_view payload = trim_unicode(line.substr(5));
  if (payload == "[DONE]") {
    state.done = true;
    return std::optional<std::string>();
  }
  // Nearly every line has one of a few shapes, read without building a
  // tree; any other line, and every fault, is left to the strict reader.
  StreamChunk chunk;
  if (!read_stream_chunk_quick(payload, &chunk)) {
    auto strict = read_stream_chunk(payload);
    if (!strict.ok()) return err(unreadable(strict.error()));
    chunk = std::move(*strict);
  }

  // A service that fails partway through says so in the stream; what came
  // before is not a complete answer. Nothing of the line is merged.
  if (chunk.error) {
    state.service_error = true;
    return err("the service reported an error: " + *chunk.error);
  }

  // Checked before anything is merged, so a refused line leaves the state as it was.
  size_t grow = 0;
  for (const auto& delta : chunk.deltas) {
    if (delta.content) grow += delta.content->size();
    for (const auto& d : delta.tool_calls) {
      if (!d.function) continue;
      if (d.function->name) grow += d.function->name->size();
      if (d.function->arguments) grow += d.function->arguments->size();
    }
  }
  if (grow > kMaxStreamAnswer - state.answer_bytes) {
    state.too_long = true;
    return err(answer_too_long());
  }
  state.answer_bytes += grow;

  std::string piece;
  for (auto& delta : chunk.deltas) {
    if (delta.content) {
      // Nearly every line carries one choice: take its text rather than copy it.
      if (piece.empty()) {
        piece = std::move(*delta.content);
      } else {
        piece += *delta.content;
      }
    }
    for (auto& d : delta.tool_calls) {
      while (state.tool_calls.size() <= d.index) {
        ToolCall empty;
        empty.type = "function";
        state.tool_calls.push_back(std::move(empty));
      }
      ToolCall& call = state.tool_calls[d.index];
      if (d.id && !d.id->empty()) call.id = std::move(*d.id);
      if (d.function) {
        if (d.function->name) call.function.name += *d.function->name;
        if (d.function->arguments) call.function.arguments += *d.function->arguments;
      }
    }
  }
  if (piece.empty()) return std::optional<std::string>();
  state.content += piece;
  return std::optional<std::string>(std::move(piece));
}

Result<std::vector<std::string>> feed_stream(StreamState& state, std::string_view bytes) {
  std::vector<std::string> pieces;
  auto fed = feed_stream_into(state, bytes, pieces);
  if (!fed.ok()) return err(std::move(fed).error());
  return pieces;
}

Status feed_stream_into(StreamState& state, std::string_view bytes, std::vector<std::string>& pieces) {
  pieces.clear();
  return feed_lines(state, bytes, pieces);
}

std::vector<ToolCall> fill_tool_call_ids(std::vector<ToolCall> calls, const std::set<std::string>& taken,
                                         std::vector<size_t>* generated) {
  std::set<std::string> used = taken;
  for (const auto& c : calls) {
    if (!c.id.empty()) used.insert(c.id);
  }
  uint64_t next = 0;
  for (size_t k = 0; k < calls.size(); ++k) {
    if (!calls[k].id.empty()) continue;
    std::string id;
    do {
      id = "call_" + std::to_string(next++);
    } while (used.count(id) != 0);
    used.insert(id);
    calls[k].id = std::move(id);
    if (generated != nullptr) generated->push_back(k);
  }
  return calls;
}

Result<Message> finish_stream(StreamState& state) {
  const std::string rest = std::move(state.line);
  state.line.clear();
  auto last = handle_raw_line(state, rest);
  if (!last.ok()) return err(std::move(last).error());
  if (!state.done && state.content.empty() && state.tool_calls.empty()) {
    return err("the stream ended before any answer arrived");
  }
  Message m;
  m.role = "assistant";
  if (!(state.content.empty() && !state.tool_calls.empty())) m.content = state.content;
  state.generated_ids.clear();
  if (!state.tool_calls.empty()) {
    m.tool_calls = fill_tool_call_ids(std::move(state.tool_calls), {}, &state.generated_ids);
  }
  return m;
}

}  // namespace qd
