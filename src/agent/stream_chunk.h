// One chunk of a streamed chat answer (the JSON of a "data:" line) as the
// stream reader merges it, and its two readers. Internal to the AI client;
// exposed for its tests and fuzz target.
//
// The strict reader decides every line: unknown keys are skipped, a key given
// twice and a value of the wrong type make the whole line unreadable, and its
// errors say where. The quick reader goes first on every line: it knows only
// the shapes services send chunk after chunk and gives up on anything else,
// so that the strict reader decides. Whenever it accepts a line, its chunk is
// the one the strict reader would have read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qd {

struct StreamFunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  bool operator==(const StreamFunctionDelta&) const = default;
};

struct StreamToolCallDelta {
  uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<StreamFunctionDelta> function;
  bool operator==(const StreamToolCallDelta&) const = default;
};

struct StreamDelta {
  std::optional<std::string> content;
  std::vector<StreamToolCallDelta> tool_calls;
  bool operator==(const StreamDelta&) const = default;
};

struct StreamChunk {
  std::vector<StreamDelta> deltas;  // one per choice
  // The service's report of a failure partway through the answer (an
  // "error" that is not null): its message, or the error's JSON text when it
  // has no message.
  std::optional<std::string> error;
  bool operator==(const StreamChunk&) const = default;
};

// Reads a chunk's JSON text strictly; a tool-call index above
// kMaxToolCallIndex is refused too. Errors read like "duplicate field
// `content` at line 1 column 40".
Result<StreamChunk> read_stream_chunk(std::string_view text);

// Reads the common shapes of a chunk quickly: false when it does not decide
// the text (then `out` holds nothing of use and the strict reader decides).
bool read_stream_chunk_quick(std::string_view text, StreamChunk* out);

}  // namespace qd
