#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/platform.h"

namespace qd {

namespace {

Status read_ai_settings(const json::Node& n, AiSettings* out) {
  AiSettings v;
  Status st = json::read_record(
      n, "AiSettings",
      {{"proxy", false, [&](const json::Node& x) { return json::read_string(x, &v.proxy); }},
       {"use_proxy", false, [&](const json::Node& x) { return json::read_bool(x, &v.use_proxy); }}});
  if (!st.ok()) return st;
  *out = std::move(v);
  return {};
}

Status read_bridge_settings(const json::Node& n, BridgeSettings* out) {
  BridgeSettings v;
  Status st = json::read_record(
      n, "BridgeSettings",
      {{"progid", false, [&](const json::Node& x) { return json::read_string(x, &v.progid); }},
       {"pid", false, [&](const json::Node& x) { return json::read_u32(x, &v.pid); }},
       {"python", false, [&](const json::Node& x) { return json::read_string(x, &v.python); }}});
  if (!st.ok()) return st;
  *out = std::move(v);
  return {};
}

std::string os_error_text(int code) { return std::system_category().message(code); }

// Writes all of `data` to `fd`, retrying short writes and interruptions.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// settings.json is a few hundred bytes; anything beyond this is not ours and
// would only cost time and memory to read.
constexpr size_t kMaxSettingsBytes = size_t{1} << 20;

enum class FileRead { kMissing, kRead, kUnreadable };

// Plain POSIX reads: a folder, a pipe or an unreadable file is a failure, not
// an exception or a hang. At most kMaxSettingsBytes + 1 bytes are read.
FileRead read_bounded_file(const std::filesystem::path& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? FileRead::kMissing : FileRead::kUnreadable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxSettingsBytes) {
    ::close(fd);
    return FileRead::kUnreadable;
  }
  char buf[16384];
  FileRead result = FileRead::kRead;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = FileRead::kUnreadable;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
    // The file grew after fstat.
    if (out->size() > kMaxSettingsBytes) {
      result = FileRead::kUnreadable;
      break;
    }
  }
  ::close(fd);
  return result;
}

// What the file at `path` holds: nothing, a settings record, or something
// that does not read as one (by load_settings' rules).
FileRead read_settings_file(const std::filesystem::path& path, Settings* out) {
  std::string text;
  FileRead r = read_bounded_file(path, &text);
  if (r != FileRead::kRead) return r;
  if (!is_valid_utf8(text)) return FileRead::kUnreadable;
  auto parsed = parse_settings(text);
  if (!parsed.ok()) return FileRead::kUnreadable;
  *out = std::move(parsed).value();
  return FileRead::kRead;
}

// A settings.json that does not read as settings (damaged, edited by hand,
// too large, not readable by us) may be the only copy of what the user had:
// it is moved aside before a save replaces it. A folder in its place is left
// for the save's own rename to fail on.
Status keep_unreadable_settings(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  Settings ignored;
  if (read_settings_file(target, &ignored) != FileRead::kUnreadable) return {};
  std::filesystem::path kept = target;
  kept += ".unreadable";
  if (::rename(target.c_str(), kept.c_str()) != 0) return err(os_error_text(errno));
  log_line("settings", target.string() + " could not be read; it was kept as " + kept.filename().string() +
                           " and replaced by the saved settings");
  return {};
}

int fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Status read_settings(const json::Node& n, Settings* out) {
  Settings v;
  Status st = json::read_record(
      n, "Settings",
      {{"ai", false, [&](const json::Node& x) { return read_ai_settings(x, &v.ai); }},
       {"bridge", false, [&](const json::Node& x) { return read_bridge_settings(x, &v.bridge); }}});
  if (!st.ok()) return st;
  *out = std::move(v);
  return {};
}

Result<Settings> parse_settings(std::string_view text) {
  return json::read_text<Settings>(text, read_settings);
}

Result<Settings> settings_from_value(const json::Value& v) {
  Settings s;
  Status st = read_settings(json::node_from_value(v), &s);
  if (!st.ok()) return err(std::move(st).error());
  return s;
}

json::OrderedValue settings_to_json(const Settings& s) {
  json::OrderedValue ai = json::OrderedValue::object();
  ai["proxy"] = s.ai.proxy;
  ai["use_proxy"] = s.ai.use_proxy;
  json::OrderedValue bridge = json::OrderedValue::object();
  bridge["progid"] = s.bridge.progid;
  bridge["pid"] = s.bridge.pid;
  bridge["python"] = s.bridge.python;
  json::OrderedValue out = json::OrderedValue::object();
  out["ai"] = std::move(ai);
  out["bridge"] = std::move(bridge);
  return out;
}

std::string settings_file_text(const Settings& s) { return json::dump_pretty(settings_to_json(s)); }

std::filesystem::path settings_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "settings.json";
}

Settings load_settings(const std::filesystem::path& app_data_dir) {
  Settings s;
  if (read_settings_file(settings_path(app_data_dir), &s) != FileRead::kRead) return Settings{};
  return s;
}

Status write_settings_file(const std::filesystem::path& app_data_dir, const Settings& s) {
  // The folder holds the user's private data: owner only, whatever the umask.
  if (Status made = platform::create_private_dir(app_data_dir); !made.ok()) return made;

  const std::string text = settings_file_text(s);
  const std::filesystem::path tmp = app_data_dir / "settings.json.tmp";
  const std::filesystem::path target = settings_path(app_data_dir);

  // Born 0600, whatever the umask; one left behind by an older save with a
  // wider mode is narrowed. The rename keeps the mode for settings.json.
  auto opened = platform::open_private_file(tmp, O_WRONLY | O_TRUNC);
  if (!opened.ok()) return err(os_error_text(opened.error()));
  const int fd = *opened;
  int code = write_all(fd, text);
  // Without this the rename can reach the disk before the data, and a crash
  // would leave an empty settings.json.
  if (code == 0) code = fsync_retry(fd);
  if (::close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
  if (code != 0) return err(os_error_text(code));

  if (Status kept = keep_unreadable_settings(target); !kept.ok()) return kept;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return err(os_error_text(errno));

  // Make the rename itself durable. The new file is already in place and is
  // what the next start reads, so a failure here is only printed: answering
  // an error would leave memory and bridge on the old settings while the
  // file holds the new ones.
  int dir = ::open(app_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  code = dir < 0 ? errno : fsync_retry(dir);
  if (dir >= 0) ::close(dir);
  if (code != 0) log_line("settings", "syncing the folder of settings.json failed: " + os_error_text(code));
  return {};
}

Settings SharedSettings::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

AiSettings SharedSettings::ai() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_.ai;
}

BridgeSettings SharedSettings::bridge() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_.bridge;
}

bool SharedSettings::replace(Settings next) {
  std::lock_guard<std::mutex> lock(mu_);
  // Byte-for-byte: a progid that differs only by a trailing blank is a change.
  const bool changed = !(settings_.bridge == next.bridge);
  settings_ = std::move(next);
  return changed;
}

json::OrderedValue get_settings_command(const SharedSettings& shared) {
  json::OrderedValue out = json::OrderedValue::object();
  out["settings"] = settings_to_json(shared.get());
  return out;
}

Result<json::Value> save_settings_command(SharedSettings& shared, const std::filesystem::path& app_data_dir,
                                          const Settings& next, const RestartBridge& restart_bridge) {
  Status written = write_settings_file(app_data_dir, next);
  if (!written.ok()) return err(std::move(written).error());
  const bool bridge_changed = shared.replace(next);
  if (bridge_changed && restart_bridge) {
    Status started = restart_bridge(next.bridge);
    if (!started.ok()) return err(std::move(started).error());
  }
  return json::Value(nullptr);
}

}  // namespace qd
