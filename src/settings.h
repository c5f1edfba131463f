// The user's settings: how the AI service is reached and what the bridge
// attaches to. Kept in settings.json in the application-data folder and, while
// the program runs, in the application state behind a mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/core.h"

namespace qd {

struct AiSettings {
  std::string proxy;       // empty: the system's proxy settings
  bool use_proxy = false;  // false: always connect directly
  bool operator==(const AiSettings&) const = default;
};

struct BridgeSettings {
  std::string progid;  // empty: automatic
  uint32_t pid = 0;    // 0: the only running instance
  std::string python;  // empty: the bridge program shipped with the application
  bool operator==(const BridgeSettings&) const = default;
};

struct Settings {
  AiSettings ai;
  BridgeSettings bridge;
  bool operator==(const Settings&) const = default;
};

// Strict readers (object or array form at every level).
Status read_settings(const json::Node& n, Settings* out);
Result<Settings> parse_settings(std::string_view text);

// The record as an ordered JSON value (members in declaration order).
json::OrderedValue settings_to_json(const Settings& s);
// The byte-exact pretty form of settings.json.
std::string settings_file_text(const Settings& s);

// Reads <dir>/settings.json; any failure gives the defaults, silently.
Settings load_settings(const std::filesystem::path& app_data_dir);
// Writes <dir>/settings.json atomically (settings.json.tmp, fsync, rename).
Status write_settings_file(const std::filesystem::path& app_data_dir, const Settings& s);

}  // namespace qd
