// The user's settings: how the AI service is reached and what the bridge
// attaches to. Kept in settings.json in the application-data folder and, while
// the program runs, in the application state behind a mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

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

// Strict readers (object or array form at every level; a missing key or a
// missing trailing array element takes its default; values kept as given).
Status read_settings(const json::Node& n, Settings* out);
// settings.json's text: exactly one JSON value with white space around it.
Result<Settings> parse_settings(std::string_view text);
// A `settings` command argument. The error is the reader's reason, e.g.
// "invalid type: string \"x\", expected struct Settings".
Result<Settings> settings_from_value(const json::Value& v);

// The record as an ordered JSON value (members in declaration order).
json::OrderedValue settings_to_json(const Settings& s);
// The byte-exact pretty form of settings.json (no newline at the end).
std::string settings_file_text(const Settings& s);

// <app_data_dir>/settings.json
std::filesystem::path settings_path(const std::filesystem::path& app_data_dir);
// Reads <dir>/settings.json; any failure gives the defaults, silently. A file
// over 1 MiB, or one that is not a regular file, counts as unreadable (and is
// not read).
Settings load_settings(const std::filesystem::path& app_data_dir);
// Writes <dir>/settings.json atomically: settings.json.tmp (mode 0600, the
// proxy text may carry a password), fsync, rename, fsync of the folder. A
// settings.json that load_settings could not read is first moved aside to
// settings.json.unreadable (replacing an older one), with one "[settings]"
// line on standard error. A folder it creates is 0700. The error is the
// operating system's text for the first step that failed.
Status write_settings_file(const std::filesystem::path& app_data_dir, const Settings& s);

// The settings as the application state holds them. The lock is only ever
// held for a short copy or swap, never across a wait or a file write.
class SharedSettings {
 public:
  SharedSettings() = default;
  explicit SharedSettings(Settings initial) : settings_(std::move(initial)) {}
  SharedSettings(const SharedSettings&) = delete;
  SharedSettings& operator=(const SharedSettings&) = delete;

  Settings get() const;
  AiSettings ai() const;
  BridgeSettings bridge() const;
  // Replaces the whole record; true when the bridge part differs byte for byte.
  bool replace(Settings next);

 private:
  mutable std::mutex mu_;
  Settings settings_;
};

// get_settings: {"settings": {...}}, members in declaration order. Never fails.
json::OrderedValue get_settings_command(const SharedSettings& shared);

// Stops the bridge, hands it the new settings and starts it again; the error
// is the start's error text. Supplied by the bridge module.
using RestartBridge = std::function<Status(const BridgeSettings&)>;

// save_settings: writes the file first (on failure memory and bridge stay as
// they were), swaps the record in memory, and restarts the bridge outside the
// lock when its part changed. Answers null or an error text.
Result<json::Value> save_settings_command(SharedSettings& shared, const std::filesystem::path& app_data_dir,
                                          const Settings& next, const RestartBridge& restart_bridge);

}  // namespace qd
