// Diagnostics: single lines on standard error with a bracketed tag, such as
// "[bridge] the bridge process exited". There are no log levels.
#pragma once

#include <string_view>

namespace qd {

void log_line(std::string_view tag, std::string_view text);

}  // namespace qd
