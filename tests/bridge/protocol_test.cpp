// The bridge's output split into lines: framing, bad lines and the line cap.
#include <gtest/gtest.h>

#include "bridge/protocol.h"

namespace qd::testing {
namespace {

// What one run leaves behind: the lines delivered before the end or the first error, the final
// status, and the splitter's remaining buffer capacity.
struct Split {
  std::vector<std::string> lines;
  LineSplitter::Status status = LineSplitter::Status::kMore;
  size_t left_buffered = 0;
};

Split split(const std::vector<std::string>& chunks, size_t cap) {
  Split out;
  LineSplitter splitter(cap);
  // Copies each view into a string of its own, so the collected lines outlive the splitter and its
  // input.
  auto on_line = [&out](std::string_view line) { out.lines.emplace_back(line); };
  for (const auto& c : chunks) {
    out.status = splitter.feed(c, on_line);
    // Later chunks are not fed after an error, so "never" in the UTF-8 case never reaches the
    // splitter.
    if (out.status != LineSplitter::Status::kMore) break;
  }
  // Only a stream still in good order is finished; this delivers an unended last line, as with
  // "1234" then "5678" giving "12345678".
  if (out.status == LineSplitter::Status::kMore) out.status = splitter.finish(on_line);
  out.left_buffered = splitter.buffered_capacity();
  return out;
}

TEST(bridge_lines, CapAndBadLinesEndTheStream) {
  using S = LineSplitter::Status;
  struct Case {
    std::string label;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    S status;
  };
  // A cap of 8 bytes per line (the "\r" of "\r\n" counts, the "\n" not).
  std::vector<Case> cases = {
      {"at the cap", {"12345678\n", "1234567\r\n"}, {"12345678", "1234567"}, S::kMore},
      {"over the cap in one chunk", {"a\n123456789\nb\n"}, {"a"}, S::kTooLong},
      {"over the cap across chunks", {"a\n1234", "5678", "9"}, {"a"}, S::kTooLong},
      {"cr pushes it over", {"12345678\r\n"}, {}, S::kTooLong},
      {"unended at the cap is a line", {"1234", "5678"}, {"12345678"}, S::kMore},
      {"invalid UTF-8", {"ok\n", "\xff\n", "never\n"}, {"ok"}, S::kBadLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Split got = split(c.chunks, 8);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.status, c.status);
    if (got.status != S::kMore) {
      // Compared with a fresh string's capacity, not 0, because an empty std::string may have
      // inline storage.
      EXPECT_EQ(got.left_buffered, std::string().capacity()) << "the partial line's memory is kept";
    }
  }
}

}  // namespace
}  // namespace qd::testing
