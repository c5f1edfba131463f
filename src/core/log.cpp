#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace qd {

void log_line(std::string_view tag, std::string_view text) {
  static std::mutex mutex;
  std::string line;
  line.reserve(tag.size() + text.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  // One line per diagnostic: fold line breaks so a multi-line error stays one line.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qd
