// Feeds arbitrary bytes to the settings reader. Every accepted text must
// survive the file's pretty form and the command argument form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qd::parse_settings(text);
  if (!parsed.ok()) return 0;
  auto again = qd::parse_settings(qd::settings_file_text(*parsed));
  if (!again.ok() || !(*again == *parsed)) std::abort();
  // The same text as a command argument reads the same record.
  auto value = qd::json::parse_value(text);
  if (!value.ok()) return 0;
  auto argument = qd::settings_from_value(*value);
  if (!argument.ok() || !(*argument == *parsed)) std::abort();
  return 0;
}
