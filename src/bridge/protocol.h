// The bridge's output as its reader sees it: bytes split into lines,
// and each line classified as a response, a notification or noise. Pure
// functions, so they can be tested and fuzzed without a process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"

namespace qd {

// The longest line the bridge may send. One message is one line, so this
// bounds one answer; a peer that never ends its line can't take all memory.
inline constexpr size_t kMaxBridgeLine = size_t{64} << 20;

// Splits a byte stream into lines ended by "\n" (a "\r" before it is
// dropped). A line that is not valid UTF-8, or longer than the cap, ends the
// stream: the bridge's output can no longer be trusted to be framed as we
// think. Once it ends, the partial line's memory is released.
class LineSplitter {
 public:
  enum class Status { kMore, kBadLine, kTooLong };

  explicit LineSplitter(size_t max_line = kMaxBridgeLine) : max_line_(max_line) {}

  // Calls on_line for every complete line in `data`.
  template <typename F>
  Status feed(std::string_view data, F&& on_line) {
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      if (nl == std::string_view::npos) {
        std::string_view rest = data.substr(start);
        if (rest.size() > max_line_ - partial_.size()) return fail(Status::kTooLong);
        partial_.append(rest);
        return Status::kMore;
      }
      std::string_view piece = data.substr(start, nl - start);
      start = nl + 1;
      if (piece.size() > max_line_ - partial_.size()) return fail(Status::kTooLong);
      if (partial_.empty()) {
        if (!emit(piece, on_line)) return fail(Status::kBadLine);
      } else {
        partial_.append(piece);
        std::string line = std::move(partial_);
        partial_.clear();
        if (!emit(line, on_line)) return fail(Status::kBadLine);
      }
    }
    return Status::kMore;
  }

  // At the end of the stream: an unterminated last line counts as a line.
  template <typename F>
  Status finish(F&& on_line) {
    if (partial_.empty()) return Status::kMore;
    std::string line = std::move(partial_);
    std::string().swap(partial_);
    return emit(line, on_line) ? Status::kMore : Status::kBadLine;
  }

  // Bytes held for a line not yet ended (its allocation, not its length).
  size_t buffered_capacity() const { return partial_.capacity(); }

 private:
  template <typename F>
  static bool emit(std::string_view line, F& on_line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    on_line(line);
    return true;
  }

  Status fail(Status s) {
    std::string().swap(partial_);
    return s;
  }

  size_t max_line_;
  std::string partial_;
};

struct BridgeMessage {
  enum class Kind { kIgnored, kResponse, kNotification };
  Kind kind = Kind::kIgnored;
  // Response
  uint64_t id = 0;
  std::optional<BridgeResult> outcome;
  // Notification
  std::string method;
  json::Value params;
};

// Classifies one line of the bridge's output.
BridgeMessage parse_bridge_line(std::string_view line);

// The error of a response's "error" member (any JSON value, null included).
BridgeError bridge_error_from_wire(const json::Value& error);

}  // namespace qd
